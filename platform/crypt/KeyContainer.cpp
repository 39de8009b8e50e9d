/*
 * Stores each named key container as one file in a folder chosen by storage kind and by machine or
 * user. Serialize and Parse are the two halves of the file format and must change together.
 * Create, Delete and Update take turns through one lock file in the folder, and Update runs load,
 * change and write under it. Load and List read without the lock. File contents are held in
 * buffers that wipe themselves, because they include private keys.
 */
#include "platform/crypt/KeyContainer.h"

#include "platform/core/StateRoot.h"
#include "platform/core/WideString.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <unistd.h>

namespace crypt_detail {

namespace {

constexpr char kMagic[4] = {'Z', 'K', 'C', '1'};
// Limits how much Load and List will read from one file.
constexpr size_t kMaxContainerFile = 1u << 20;
// Parse refuses a larger count, before it reads any key.
constexpr size_t kMaxKeys = 16;

// Reads forward through a buffer it does not own: the vector must outlive it and keep its size.
// Each read tests the bytes left first. A failed Bytes may already have passed its length field,
// so parsing must stop at the first false.
class Cursor {
public:
    explicit Cursor(const std::vector<BYTE>& data)
        : m_p(data.data()), m_end(data.data() + data.size())
    {
    }
    bool U32(DWORD& v)
    {
        if (m_end - m_p < 4) return false;
        v = GetU32(m_p);
        m_p += 4;
        return true;
    }
    bool Bytes(std::vector<BYTE>& out)
    {
        DWORD n;
        // The stored length is compared with what is left, not added to the pointer, so a huge
        // value cannot move it past the end.
        if (!U32(n) || static_cast<size_t>(m_end - m_p) < n) return false;
        out.assign(m_p, m_p + n);
        m_p += n;
        return true;
    }
    bool Skip(size_t n)
    {
        if (static_cast<size_t>(m_end - m_p) < n) return false;
        m_p += n;
        return true;
    }
    bool AtEnd() const { return m_p == m_end; }

private:
    const BYTE* m_p;
    const BYTE* m_end;
};

SecretBytes Serialize(const Container& container)
{
    SecretBytes file;
    std::vector<BYTE>& out = file.Get();
    // Sized once: a buffer that grew would leave copies of the keys behind, unwiped.
    size_t size = 4 + 4 + container.name.size() * 2 + 4;
    // Each key adds five 4-byte fields (three attributes and two lengths) besides its data. A
    // three-character name with no keys gives 4 + 4 + 6 + 4 = 18 bytes. A new field must be
    // counted here as well.
    for (const ContainerKey& key : container.keys)
        size += 5 * 4 + key.privateKey.Get().size() + key.certificate.size();
    out.reserve(size);
    out.insert(out.end(), kMagic, kMagic + 4);
    // The length counts bytes, two per UTF-16 unit.
    PutU32(out, static_cast<DWORD>(container.name.size() * 2));
    for (char16_t c : container.name) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    PutU32(out, static_cast<DWORD>(container.keys.size()));
    for (const ContainerKey& key : container.keys) {
        PutU32(out, key.keySpec);
        PutU32(out, key.algId);
        PutU32(out, key.flags);
        PutU32(out, static_cast<DWORD>(key.privateKey.Get().size()));
        out.insert(out.end(), key.privateKey.Get().begin(), key.privateKey.Get().end());
        PutU32(out, static_cast<DWORD>(key.certificate.size()));
        out.insert(out.end(), key.certificate.begin(), key.certificate.end());
    }
    return file;
}

// On failure the container may already have a new name and some of the keys, so it must not be
// used.
bool Parse(const std::vector<BYTE>& data, Container& container)
{
    if (data.size() < 4 || std::memcmp(data.data(), kMagic, 4) != 0) return false;
    Cursor c(data);
    c.Skip(4);
    std::vector<BYTE> name;
    DWORD count;
    // An odd byte count cannot be UTF-16, and the loop below reads bytes in pairs.
    if (!c.Bytes(name) || name.size() % 2 != 0 || !c.U32(count) || count > kMaxKeys) return false;
    container.name.clear();
    for (size_t i = 0; i < name.size(); i += 2)
        container.name += static_cast<char16_t>(name[i] | (name[i + 1] << 8));
    container.keys.clear();
    for (DWORD i = 0; i < count; ++i) {
        ContainerKey key;
        if (!c.U32(key.keySpec) || !c.U32(key.algId) || !c.U32(key.flags) ||
            !c.Bytes(key.privateKey.Get()) || !c.Bytes(key.certificate)) {
            return false;
        }
        container.keys.push_back(std::move(key));
    }
    // Bytes left over after the last key make the file invalid.
    return c.AtEnd();
}

// A missing file means that the container does not exist; other errors pass unchanged.
DWORD AsError(DWORD win32)
{
    return win32 == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(NTE_BAD_KEYSET) : win32;
}

} // namespace

// The pointer leads into the keys vector, so adding or removing keys makes it invalid. With
// several keys of one keySpec the first is returned.
ContainerKey* Container::Find(DWORD keySpec)
{
    for (ContainerKey& key : keys)
        if (key.keySpec == keySpec) return &key;
    return nullptr;
}

ContainerFolder::ContainerFolder(const char* storage, bool machine)
    : m_folder(GetZelvaneHome() + "/keys/" + storage + (machine ? "/machine" : "/user"))
{
}

// List picks out files by the same letter 'c', so the two must agree.
std::string ContainerFolder::Path(const std::u16string& name) const
{
    return m_folder + "/" + EscapeStateName('c', name);
}

DWORD ContainerFolder::Load(const std::u16string& name, Container& container) const
{
    SecretBytes data;
    DWORD dwError = ReadSmallFile(Path(name), data.Get(), kMaxContainerFile);
    if (dwError != ERROR_SUCCESS) return AsError(dwError);
    if (!Parse(data.Get(), container)) return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
    return ERROR_SUCCESS;
}

DWORD ContainerFolder::Write(const Container& container) const
{
    SecretBytes file = Serialize(container);
    return WriteFileAtomically(Path(container.name), file.Get().data(), file.Get().size(), 0600);
}

DWORD ContainerFolder::Create(const std::u16string& name) const
{
    // The folder must exist first, because the lock file lies inside it.
    DWORD dwError = CreateDirectoryTree(m_folder, 0700);
    if (dwError != ERROR_SUCCESS) return dwError;
    FileLock lock(m_folder + "/.lock");
    if (lock.Error() != ERROR_SUCCESS) return lock.Error();
    // Tested under the lock, so that two callers creating the same name cannot both find it free.
    if (access(Path(name).c_str(), F_OK) == 0) return static_cast<DWORD>(NTE_EXISTS);
    Container container;
    container.name = name;
    return Write(container);
}

DWORD ContainerFolder::Delete(const std::u16string& name) const
{
    FileLock lock(m_folder + "/.lock");
    if (lock.Error() != ERROR_SUCCESS) return AsError(lock.Error());
    if (unlink(Path(name).c_str()) != 0) return AsError(Win32ErrorFromErrno(errno));
    return ERROR_SUCCESS;
}

// The lock is held from load to write, so concurrent updates do not lose each other's changes. If
// change returns an error nothing is written. The file is chosen by container.name when writing,
// so change must leave the name alone.
DWORD ContainerFolder::Update(const std::u16string& name,
                              const std::function<DWORD(Container&)>& change) const
{
    FileLock lock(m_folder + "/.lock");
    if (lock.Error() != ERROR_SUCCESS) return AsError(lock.Error());
    Container container;
    DWORD dwError = Load(name, container);
    if (dwError != ERROR_SUCCESS) return dwError;
    if ((dwError = change(container)) != ERROR_SUCCESS) return dwError;
    return Write(container);
}

DWORD ContainerFolder::List(std::vector<std::u16string>& names) const
{
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(m_folder.c_str()), closedir);
    // No folder yet simply means no containers.
    if (!dir) return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
    std::vector<std::string> files;
    while (dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == 'c') files.emplace_back(e->d_name);
    }
    // readdir gives no fixed order; sorting by file name keeps the list stable.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        SecretBytes data;
        Container container;
        // The name comes from inside the file, so each one is read in full. Files that cannot be
        // read or parsed are left out and do not fail the listing.
        if (ReadSmallFile(m_folder + "/" + file, data.Get(), kMaxContainerFile) == ERROR_SUCCESS &&
            Parse(data.Get(), container)) {
            names.push_back(container.name);
        }
    }
    return ERROR_SUCCESS;
}

} // namespace crypt_detail
