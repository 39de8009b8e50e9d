/*
 * Reads the version texts an ELF file carries in a section of its own and presents them as a
 * Windows version block. GetFileVersionInfoSizeW and GetFileVersionInfoW each open and parse the
 * file afresh through BuildBlock and share no state, so a section that grew between the two calls
 * ends in ERROR_INSUFFICIENT_BUFFER. The block is a VS_FIXEDFILEINFO followed by the raw section
 * text. VerQueryValueW reads no file: it returns a pointer into the caller's block, which must
 * outlive that pointer.
 */
#include "platform/loader/Version.h"

#include "platform/core/Descriptor.h"
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Larger tables and sections are not what a module of this system carries.
constexpr size_t kMaxSectionNames = 1 << 20;
constexpr size_t kMaxVersionSection = 64 * 1024;

// Delivers exactly n bytes or fails. pread may return fewer than asked, so the loop carries on
// from where it stopped; reaching the end of the file first (r == 0) is a failure, which catches
// sizes and offsets beyond a truncated file.
bool ReadAt(int fd, void* buf, size_t n, off_t offset)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += r;
    }
    return true;
}

// The texts of the section .zelvane.version of a 64-bit ELF file; false without one.
bool ReadVersionSection(int fd, std::string& text)
{
    Elf64_Ehdr eh{};
    // The entry size must match because the table is read straight into Elf64_Shdr records, and
    // e_shstrndx must be below e_shnum because it serves as a subscript.
    if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
        return false;
    // e_shnum has 16 bits, so this takes at most 65535 * 64 bytes, about 4 MB, whatever the file
    // claims.
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr),
                static_cast<off_t>(eh.e_shoff)))
        return false;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_size == 0 || names.sh_size > kMaxSectionNames) return false;
    std::string table(names.sh_size, '\0');
    if (!ReadAt(fd, table.data(), table.size(), static_cast<off_t>(names.sh_offset))) return false;
    for (const Elf64_Shdr& s : sections) {
        // sh_name is an offset from the file and must lie inside the table. A last name without a
        // zero byte still ends at the string's own terminator.
        if (s.sh_name >= table.size() || s.sh_type != SHT_PROGBITS) continue;
        if (std::strcmp(table.c_str() + s.sh_name, ".zelvane.version") != 0) continue;
        if (s.sh_size > kMaxVersionSection) return false;
        text.assign(s.sh_size, '\0');
        return ReadAt(fd, text.data(), text.size(), static_cast<off_t>(s.sh_offset));
    }
    return false;
}

// "a.b.c.d", each part at most 65535, as two DWORDs.
bool ParseVersion(std::string_view v, DWORD& ms, DWORD& ls)
{
    DWORD parts[4] = {0, 0, 0, 0};
    size_t count = 0;
    // The condition is <= so that a trailing dot, as in "1.", yields an empty part and is refused.
    // Parts not given stay 0.
    for (size_t start = 0; start <= v.size() && count < 4;) {
        size_t end = v.find('.', start);
        if (end == std::string_view::npos) end = v.size();
        std::string_view part = v.substr(start, end - start);
        // Five digits keep n at 99999 or less, so it cannot overflow before the test against
        // 0xFFFF.
        if (part.empty() || part.size() > 5) return false;
        DWORD n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<DWORD>(c - '0');
        }
        if (n > 0xFFFF) return false;
        parts[count++] = n;
        start = end + 1;
        if (end == v.size()) break;
    }
    if (count == 0) return false;
    ms = parts[0] << 16 | parts[1];
    ls = parts[2] << 16 | parts[3];
    return true;
}

// The file's version block: the fixed information, then the section's texts.
DWORD BuildBlock(LPCWSTR lpFileName, std::vector<BYTE>& block)
{
    std::string path;
    if (!PathToUtf8(lpFileName, path)) return GetLastError();
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return Win32ErrorFromErrno(errno);
    std::string text;
    if (!ReadVersionSection(fd.Get(), text)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    VS_FIXEDFILEINFO info{};
    info.dwSignature = VS_FFI_SIGNATURE;
    info.dwStrucVersion = 0x00010000;
    bool hasFileVersion = false;
    // The last text may lack its zero byte; the end of the section ends it then. Texts without '='
    // are skipped, empty ones included.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        std::string_view entry(text.data() + start, end - start);
        start = end + 1;
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = entry.substr(0, eq);
        std::string_view value = entry.substr(eq + 1);
        // With FileVersion given twice the last one decides. A malformed ProductVersion is no
        // error: ParseVersion writes its results only on success, so those fields stay 0.
        if (key == "FileVersion")
            hasFileVersion = ParseVersion(value, info.dwFileVersionMS, info.dwFileVersionLS);
        else if (key == "ProductVersion")
            ParseVersion(value, info.dwProductVersionMS, info.dwProductVersionLS);
    }
    if (!hasFileVersion) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    block.resize(sizeof info + text.size());
    std::memcpy(block.data(), &info, sizeof info);
    std::memcpy(block.data() + sizeof info, text.data(), text.size());
    return ERROR_SUCCESS;
}

} // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle)
{
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    std::vector<BYTE> block;
    DWORD dwError = BuildBlock(lptstrFilename, block);
    SetLastError(dwError);
    return dwError == ERROR_SUCCESS ? static_cast<DWORD>(block.size()) : 0;
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen, LPVOID lpData)
{
    std::vector<BYTE> block;
    DWORD dwError = lpData == nullptr ? ERROR_INVALID_PARAMETER : BuildBlock(lptstrFilename, block);
    // A larger buffer is accepted; the bytes past the block are left as they were.
    if (dwError == ERROR_SUCCESS && dwLen < block.size()) dwError = ERROR_INSUFFICIENT_BUFFER;
    SetLastError(dwError);
    if (dwError != ERROR_SUCCESS) return FALSE;
    std::memcpy(lpData, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen)
{
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr ||
        std::u16string_view(lpSubBlock) != u"\\")
        return FALSE;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(pBlock);
    // Refuses a buffer that does not begin with a block built here. The results are left unwritten
    // on failure.
    if (info->dwSignature != VS_FFI_SIGNATURE) return FALSE;
    *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(info);
    *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}
