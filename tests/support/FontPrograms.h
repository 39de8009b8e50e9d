// Font programs of the kinds TeX and other producers embed in PDF files, made from the URW base
// fonts: a Type 1 program with its own encoding, and the bare CFF program of an OpenType font.
#pragma once

#include "tests/support/FileContents.h"

#include <cstdint>
#include <string>

inline constexpr char kUrwType1Dir[] = "/usr/share/fonts/type1/urw-base35/";
inline constexpr char kUrwOpenTypeDir[] = "/usr/share/fonts/opentype/urw-base35/";

// The table of an sfnt file (its bytes), empty when the file has no such table.
inline std::string SfntTable(const std::string& font, const char tag[4])
{
    auto u16 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(font[at]) << 8 |
                                     static_cast<unsigned char>(font[at + 1]));
    };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    if (font.size() < 12) return {};
    const uint32_t tables = u16(4);
    for (uint32_t i = 0; i < tables && 12 + i * 16 + 16 <= font.size(); ++i) {
        const size_t entry = 12 + i * 16;
        if (font.compare(entry, 4, tag, 4) != 0) continue;
        const uint32_t offset = u32(entry + 8), length = u32(entry + 12);
        if (offset > font.size() || length > font.size() - offset) return {};
        return font.substr(offset, length);
    }
    return {};
}

// A Type 1 program whose built-in encoding is the given PostScript encoding array (the
// program's text from "/Encoding" to "def"), the way TeX's fonts carry their own; empty when
// the file is missing.
inline std::string Type1WithEncoding(const std::string& file, const std::string& encoding)
{
    std::string program = ReadFile(file);
    const std::string standard = "/Encoding StandardEncoding def";
    const size_t at = program.find(standard);
    if (at == std::string::npos) return {};
    return program.replace(at, standard.size(), encoding);
}

// The PostScript text of an encoding array: every code .notdef but those given as
// "code /name" pairs, e.g. "12 /fi 13 /fl".
inline std::string EncodingArray(const std::string& pairs)
{
    std::string out = "/Encoding 256 array 0 1 255 {1 index exch /.notdef put} for\n";
    size_t pos = 0;
    while (pos < pairs.size()) {
        const size_t slash = pairs.find('/', pos);
        if (slash == std::string::npos) break;
        size_t end = pairs.find(' ', slash);
        if (end == std::string::npos) end = pairs.size();
        out +=
            "dup " + pairs.substr(pos, slash - pos) + pairs.substr(slash, end - slash) + " put\n";
        pos = end == pairs.size() ? end : end + 1;
    }
    return out + "readonly def";
}
