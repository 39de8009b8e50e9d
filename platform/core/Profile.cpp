/*
 * Reads and edits INI text held whole in memory. Both entry points turn the path into UTF-8, load
 * the text from a named stream or a regular file, and go through it line by line. The reader stops
 * at the first matching key; the writer builds a new text and puts it in place of the old one.
 * Nothing is cached, so each call reads its source afresh.
 */
#include "platform/core/Profile.h"

#include "platform/core/FileStreams.h"
#include "platform/core/LastError.h"
#include "platform/core/StateRoot.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Larger files are not configuration files.
constexpr size_t PROFILE_MAX_BYTES = 64 * 1024;

// Also strips the CR of a CRLF line, and returns a view into the caller's text. The casts matter
// because isspace does not accept the negative values that bytes above 0x7F can have as char.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// The sizes are compared first because std::equal would otherwise read past the end of a shorter
// b.
bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value's text, or false when the section or key is not there.
bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string_view& value)
{
    // Keys above the first section header belong to no section and are not found.
    bool bInSection = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            // A header without its closing bracket ends the current section and opens none, so the
            // keys below it are skipped until the next complete header.
            size_t close = line.find(']');
            bInSection = close != std::string_view::npos &&
                         SameName(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        // The first "=" divides the line, so "key=a=b" has the value "a=b".
        size_t eq = line.find('=');
        if (!bInSection || eq == std::string_view::npos) continue;
        if (SameName(Trim(line.substr(0, eq)), key)) {
            value = Trim(line.substr(eq + 1));
            return true;
        }
    }
    return false;
}

// The file's text: a stream's bytes, or a regular file's (never through a symbolic link).
DWORD ReadProfileText(const std::string& path, std::string& text)
{
    std::string file;
    std::string attribute;
    if (SplitStreamPath(path, file, attribute)) return ReadFileStream(file, attribute, text);
    std::vector<BYTE> data;
    DWORD dwError = ReadSmallFile(path, data, PROFILE_MAX_BYTES);
    if (dwError == ERROR_SUCCESS) text.assign(data.begin(), data.end());
    return dwError;
}

// Expects a trimmed line; name is set only when the result is true.
bool IsSectionLine(std::string_view line, std::string_view& name)
{
    if (line.empty() || line.front() != '[') return false;
    size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    name = Trim(line.substr(1, close - 1));
    return true;
}

// The text with the key set to value in the section (added at the section's end, or with a new
// section at the end of the text); a null value removes the key, a null key the section. New
// lines end in LF, so that a mark stays text to getfattr.
std::string EditProfileText(std::string_view text, const std::string& section, const char* key,
                            const char* value)
{
    std::string out;
    bool inSection = false;
    bool sectionSeen = false;
    bool done = key != nullptr && value == nullptr; // nothing to add when removing a key
    // Writes the pair at most once. The string is built from key and value, so neither may be null
    // here: each call is reached only with a key, and a null value has already set done.
    auto addPair = [&] {
        if (done) return;
        out += std::string(key) + "=" + value + "\n";
        done = true;
    };
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw =
            text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(raw.size());
        std::string_view line = Trim(raw);
        std::string_view name;
        if (IsSectionLine(line, name)) {
            // The next header closes the section, so a key not met by then goes in before it: y=2
            // added to A turns "[A] x=1 [B]" into "[A] x=1 y=2 [B]", each on its own line.
            if (inSection && key != nullptr) addPair();
            inSection = SameName(name, section);
            sectionSeen = sectionSeen || inSection;
        } else if (inSection && key != nullptr && !line.empty() && line.front() != ';') {
            size_t eq = line.find('=');
            // When a key is being removed, addPair writes nothing and skipping the line is what
            // deletes it.
            if (eq != std::string_view::npos && SameName(Trim(line.substr(0, eq)), key)) {
                addPair(); // in the key's place; a second copy of the key goes
                continue;
            }
        }
        // Drops the header as well as the lines and comments below it, in each section of that
        // name.
        if (inSection && key == nullptr) continue;
        out.append(raw);
        // Gives an unfinished last line its LF, so that a pair or header added after it starts on
        // a line of its own.
        if (raw.back() != '\n') out += "\n";
    }
    // Returning before the header is added keeps the removal of a missing key from creating its
    // section.
    if (key == nullptr || done) return out;
    // A section that was seen and left already has its pair, so here the section is either the
    // last one or missing.
    if (!sectionSeen) out += "[" + section + "]\n";
    addPair();
    return out;
}

} // namespace

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName)
{
    const UINT uDefault = static_cast<UINT>(nDefault);
    std::string path;
    if (lpAppName == nullptr || lpKeyName == nullptr || !PathToUtf8(lpFileName, path))
        return uDefault;
    std::string text;
    if (ReadProfileText(path, text) != ERROR_SUCCESS) return uDefault;
    std::string section = Utf16ToUtf8String(lpAppName);
    std::string key = Utf16ToUtf8String(lpKeyName);
    std::string_view value;
    if (!FindValue(text, section, key, value)) return uDefault;
    UINT result = 0;
    // With 429496729 read so far, a next digit 5 gives 4294967295, which still fits; a 6 exceeds
    // the limit, and the result then stays at UINT32_MAX whatever digits follow.
    for (char c : value) {
        if (c < '0' || c > '9') break;
        UINT digit = static_cast<UINT>(c - '0');
        // Saturates rather than wrapping into a small number.
        result = result > (UINT32_MAX - digit) / 10 ? UINT32_MAX : result * 10 + digit;
    }
    return result;
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                LPCWSTR lpFileName)
{
    std::string path;
    if (!PathToUtf8(lpFileName, path)) return FALSE;
    if (lpAppName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text;
    std::string file;
    std::string attribute;
    const bool bStream = SplitStreamPath(path, file, attribute);
    DWORD dwError = bStream ? ReadFileStream(file, attribute, text) : ReadProfileText(path, text);
    // A missing file counts as empty text and is created by the write. Other errors must stop
    // here, or the edit would start from nothing and replace contents that were not read.
    if (dwError != ERROR_SUCCESS && dwError != ERROR_FILE_NOT_FOUND) {
        SetLastError(dwError);
        return FALSE;
    }
    std::string key = lpKeyName != nullptr ? Utf16ToUtf8String(lpKeyName) : std::string();
    std::string value = lpString != nullptr ? Utf16ToUtf8String(lpString) : std::string();
    // Null and empty differ: an empty lpString leaves "key=", a null one removes the key.
    std::string edited = EditProfileText(text, Utf16ToUtf8String(lpAppName),
                                         lpKeyName != nullptr ? key.c_str() : nullptr,
                                         lpString != nullptr ? value.c_str() : nullptr);
    // ReadProfileText refuses a file above this size, so a larger result could not be read back.
    if (edited.size() > PROFILE_MAX_BYTES) {
        SetLastError(ERROR_BADDB);
        return FALSE;
    }
    dwError = bStream ? WriteFileStream(file, attribute, edited)
                      : WriteFileAtomically(path, edited.data(), edited.size());
    SetLastError(dwError);
    return dwError == ERROR_SUCCESS;
}
