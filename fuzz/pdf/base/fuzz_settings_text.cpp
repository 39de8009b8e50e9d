// Parses the input as a settings text, reads the preferences record from it and writes it back
// merged with the same text: the tree, the value readers and the merge all see the input.
#include "pdf/base/AppPrefs.h"
#include "pdf/base/SettingsUtil.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    KvTreeParser parser(text, size);
    auto* prefs = static_cast<GlobalPrefs*>(
        DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), nullptr, true));
    size_t len = 0;
    char* written = SerializeSettings(&gGlobalPrefsInfo, prefs, text, size, &len);
    std::free(written);
    DeletePrefs(prefs);
    return 0;
}
