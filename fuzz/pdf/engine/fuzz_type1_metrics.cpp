// The text-only Type 1 reader over arbitrary bytes: it takes or refuses a program without a
// crash, a hang or a sanitizer report, and what it takes is whole: a box, a name per glyph, an
// advance per glyph, and an encoding that names only what it holds.
#include "pdf/engine/TextRunFonts.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 18)) return 0;
    Type1Metrics m;
    if (!ReadType1Metrics(data, size, &m)) return 0;
    Check(m.xMin < m.xMax && m.yMin < m.yMax);
    Check(!m.names.empty() && m.names.size() == m.advances.size());
    Check(m.byName.size() == m.names.size() && m.names[0] == ".notdef");
    for (const std::string& name : m.encoding) {
        const int index = name.empty() ? 0 : m.IndexOf(name.c_str());
        Check(index >= 0 && static_cast<size_t>(index) < m.names.size());
    }
    return 0;
}
