/*
 * Implements the Win32 registry calls on a folder tree: a key is a folder, a value is a file
 * inside it, and each hive has its own top folder and lock file. A call first turns its HKEY and
 * subkey string into a hive, a list of names and a set of rights, then maps the names to a folder
 * and works on that. Calls that change the tree hold the hive's lock file while they do so;
 * queries and enumerations take no hive lock. Enumerations on an open handle walk a listing stored
 * in that handle under its own mutex. The set of open handles and the table of overridden
 * predefined keys are process-wide, each guarded by its own mutex, and the two are not held
 * together.
 */
#include "platform/registry/Registry.h"

#include "platform/core/LastError.h"
#include "platform/core/StateRoot.h"
#include "platform/core/WideString.h"
#include "platform/core/WinError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <openssl/sha.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

enum class Hive { CurrentUser, LocalMachine };

// A value file holds this magic (bytes 0-3), the type (4-7), the name's length in bytes (8-11),
// the name as UTF-16 with the low byte first, then the data up to the end of the file. The data
// has no length field, so its size follows from the file's size.
constexpr char kValueMagic[4] = {'Z', 'R', 'V', '1'};
constexpr size_t kValueHeader = 12;
// Counted from the hive's root, so the names of the handle's own path use up part of it.
constexpr size_t kMaxDepth = 512;
// Asking for even one of these rights makes an open fail on a read-only hive; see GrantedAccess.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// The name comes from the key's .name file, not from decoding the folder's name.
struct SubkeyEntry {
    std::u16string name;
    std::string folder;
};

struct StoredValue {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> file; // the whole file; the data starts at dataOffset
    size_t dataOffset = 0;
    // Relies on dataOffset not exceeding the file's size, which ReadValueFile checks before it
    // sets the offset. The two are equal for a value without data, giving 0.
    DWORD DataSize() const { return static_cast<DWORD>(file.size() - dataOffset); }
    const BYTE* Data() const { return file.data() + dataOffset; }
};

struct ValueEntry {
    StoredValue value;
    std::string file;
};

// The entries of a key as one read of its folder saw them, in enumeration order.
struct Snapshot {
    std::vector<SubkeyEntry> subkeys;
    std::vector<ValueEntry> values;
};

// The listings a call works on.
enum Listing : unsigned { kSubkeyListing = 1, kValueListing = 2 };

} // namespace

// What an open HKEY points to. The hive, path and access are fixed when the handle is made, so
// they can be copied out by Resolve; the two listing fields change later and need `lock`. The
// handle stores names rather than an open folder, so each call finds out anew whether the key
// still exists.
struct HKEY__ {
    Hive hive;
    std::vector<std::u16string> path; // names from the hive's root, as the caller wrote them
    REGSAM access;
    std::mutex lock;
    // The listings this handle's enumerations walk (see WithListing); `listed` says which of
    // them have been read.
    unsigned listed = 0;
    Snapshot listing;
};

namespace {

// Guards g_handles. Membership is tested before a handle is dereferenced, so a value that is not
// in the set is turned away without reading through it.
std::mutex g_handlesLock;
std::unordered_set<HKEY__*> g_handles;

const char* HiveName(Hive hive)
{
    return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::string HiveFolder(Hive hive)
{
    return GetZelvaneHome() + "/registry/" + HiveName(hive);
}

// The lock file lies beside the hive's folder, not in it, so it is not part of the key tree. Its
// parent folder must exist before the lock is taken, which LockHive sees to.
std::string HiveLockFile(Hive hive)
{
    return HiveFolder(hive) + ".lock";
}

// Only the machine hive can be read-only. An unset or empty variable and exactly "0" leave it
// writable; any other text, even "00" or "no", makes it read-only. The variable is read on each
// call, so handles opened earlier are affected too.
bool HiveReadOnly(Hive hive)
{
    if (hive != Hive::LocalMachine) return false;
    const char* setting = std::getenv("ZELVANE_HKLM_READONLY");
    return setting != nullptr && *setting != 0 && std::strcmp(setting, "0") != 0;
}

// An empty path gives the hive's own folder. The 'k' tells subkey folders from value files, which
// use 'v', and is what ReadSnapshot looks for.
std::string KeyFolder(Hive hive, const std::vector<std::u16string>& path)
{
    std::string folder = HiveFolder(hive);
    for (const std::u16string& name : path)
        folder += "/" + EscapeStateName('k', name);
    return folder;
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not taken for a key. A failed lstat also
    // counts as "no folder".
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the low byte first whatever the host's byte order: U+0141 becomes 41 01. NameFromBytes is
// the inverse.
std::string NameBytes(const std::u16string& name)
{
    std::string bytes;
    bytes.reserve(name.size() * 2);
    for (char16_t c : name) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// Drops an odd last byte, so callers reject odd lengths beforehand.
std::u16string NameFromBytes(const BYTE* p, size_t cb)
{
    std::u16string name(cb / 2, u'\0');
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return name;
}

// Low byte first: 258 is written as 02 01 00 00. GetU32 reads the same order.
void PutU32(std::string& out, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

DWORD GetU32(const BYTE* p)
{
    // The casts come before the shifts because a BYTE is promoted to int, and a top byte of 0x80
    // or more shifted by 24 would reach the sign bit.
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// Reads and checks a whole value file. The type, name and offset are filled in only once all
// checks have passed, so a caller must not use them after a failure.
LSTATUS ReadValueFile(const std::string& path, StoredValue& value)
{
    // The limit is the largest file RegSetValueExW can build: the header, the longest name at two
    // bytes a unit, and the largest data.
    LSTATUS status = static_cast<LSTATUS>(ReadSmallFile(
        path, value.file, kValueHeader + 2 * REG_MAX_VALUE_NAME + REG_MAX_VALUE_DATA));
    if (status != ERROR_SUCCESS) return status;
    const std::vector<BYTE>& f = value.file;
    if (f.size() < kValueHeader || std::memcmp(f.data(), kValueMagic, 4) != 0) return ERROR_BADDB;
    DWORD cbName = GetU32(f.data() + 8);
    // The length is compared with what is left after the header, which cannot wrap because the
    // size was checked above. A 20-byte file has 8 bytes left, so a stored name length of 10 is
    // refused, while 8 is accepted and means empty data.
    if (cbName % 2 != 0 || cbName > 2 * REG_MAX_VALUE_NAME || f.size() - kValueHeader < cbName) {
        return ERROR_BADDB;
    }
    value.type = GetU32(f.data() + 4);
    value.name = NameFromBytes(f.data() + kValueHeader, cbName);
    value.dataOffset = kValueHeader + cbName;
    return ERROR_SUCCESS;
}

LSTATUS ReadKeyName(const std::string& folder, std::u16string& name)
{
    std::vector<BYTE> bytes;
    LSTATUS status =
        static_cast<LSTATUS>(ReadSmallFile(folder + "/.name", bytes, 2 * REG_MAX_KEY_NAME));
    if (status != ERROR_SUCCESS) return status;
    // An empty name is damage, since AppendPath lets no empty name through to be created.
    if (bytes.empty() || bytes.size() % 2 != 0) return ERROR_BADDB;
    name = NameFromBytes(bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

// The leading dot keeps these entries out of ReadSnapshot, so a half-made or half-removed key is
// not listed. The process id separates processes and the counter separates calls within one,
// giving names such as ".new-1234-0".
std::string TempName(const std::string& folder, const char* kind)
{
    static std::atomic<unsigned> s_counter{0};
    return folder + "/." + kind + "-" + std::to_string(getpid()) + "-" +
           std::to_string(s_counter.fetch_add(1));
}

void RemoveTree(const std::string& path)
{
    std::error_code ec;
    // Errors are dropped on purpose: the callers pass folders that already have a dot name, so
    // whatever remains is not seen as a key.
    std::filesystem::remove_all(path, ec);
}

// Takes a key out of the tree in one step, then removes its files at leisure.
LSTATUS DetachAndRemove(Hive hive, const std::string& folder)
{
    // The trash folder sits directly in the hive's folder, so the rename normally stays within one
    // file system. It moves the key with everything below it, so the key's path stops resolving at
    // once, before the slower removal.
    std::string trash = TempName(HiveFolder(hive), "trash");
    if (rename(folder.c_str(), trash.c_str()) != 0) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND
                               : static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
    }
    RemoveTree(trash);
    return ERROR_SUCCESS;
}

// Creates the subkey folder with its name file as one rename. created reports whether this
// call made it.
LSTATUS CreateChild(const std::string& parent, const std::u16string& name, bool& created)
{
    std::string child = parent + "/" + EscapeStateName('k', name);
    created = false;
    // An existing key is a success with created left false.
    if (IsFolder(child)) return ERROR_SUCCESS;
    std::string temp = TempName(parent, "new");
    if (mkdir(temp.c_str(), 0700) != 0) {
        // mkdir reports ENOENT when the parent folder is missing, which here means that the parent
        // key was deleted.
        return errno == ENOENT ? ERROR_KEY_DELETED
                               : static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
    }
    std::string bytes = NameBytes(name);
    // The name is stored before the rename, so the key does not appear under its final name
    // without it. ReadSnapshot would skip such a folder.
    DWORD dwError = WriteFileAtomically(temp + "/.name", bytes.data(), bytes.size());
    if (dwError == ERROR_SUCCESS && rename(temp.c_str(), child.c_str()) == 0) {
        created = true;
        return ERROR_SUCCESS;
    }
    // Saved first because RemoveTree may change errno. It matters only when the rename failed; a
    // failed write is reported through dwError, tested before it.
    int err = errno;
    RemoveTree(temp);
    if (dwError != ERROR_SUCCESS) return static_cast<LSTATUS>(dwError);
    // A folder can be renamed over an empty folder but not over a filled one. A finished key
    // contains at least its .name file, so losing the race ends here, and created stays false.
    if (err == EEXIST || err == ENOTEMPTY) return ERROR_SUCCESS; // made by another writer
    return static_cast<LSTATUS>(Win32ErrorFromErrno(err));
}

// Creates every missing key of the path; the hive's lock must be held.
LSTATUS EnsureKeyPath(Hive hive, const std::vector<std::u16string>& path, bool& createdLast)
{
    std::string folder = HiveFolder(hive);
    LSTATUS status = static_cast<LSTATUS>(CreateDirectoryTree(folder));
    // CreateChild resets this for each name, so at the end it tells about the last one only. It
    // stays false for an empty path, which creates no key.
    createdLast = false;
    for (const std::u16string& name : path) {
        // Tested at the top so that a failure to create the hive's folder also stops the walk.
        // Parents created before a failure are left in place.
        if (status != ERROR_SUCCESS) break;
        status = CreateChild(folder, name, createdLast);
        folder += "/" + EscapeStateName('k', name);
    }
    return status;
}

// The key an operation works on: an open handle, or a predefined root.
struct KeyRef {
    HKEY__* handle = nullptr; // null for a predefined root
    Hive hive = Hive::CurrentUser;
    std::vector<std::u16string> path;
    // The rights the caller holds on this key, already cut down for a read-only hive when the key
    // is a predefined one.
    REGSAM access = 0;
};

bool IsPredefined(HKEY hKey)
{
    return hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CLASSES_ROOT;
}

size_t PredefinedIndex(HKEY hKey)
{
    // The slot in g_overrides. Any other handle would also give 2, so callers check IsPredefined
    // or compare with a predefined key first.
    return hKey == HKEY_CLASSES_ROOT ? 0 : hKey == HKEY_CURRENT_USER ? 1 : 2;
}

// A predefined key that RegOverridePredefKey maps to another key for the whole process.
struct PredefOverride {
    bool active = false;
    Hive hive = Hive::CurrentUser;
    std::vector<std::u16string> path;
    REGSAM access = 0;
};

// Guards g_overrides, one slot for each predefined key.
std::mutex g_overridesLock;
PredefOverride g_overrides[3];

// Where HKEY_CLASSES_ROOT lives, in the machine hive and in the user hive alike. ResolveSubkey can
// therefore switch between them by changing the hive alone.
const std::vector<std::u16string>& ClassesPath()
{
    static const std::vector<std::u16string> path = {u"Software", u"Classes"};
    return path;
}

// Resolves a handle; ERROR_ACCESS_DENIED when it lacks the right the caller needs.
LSTATUS Resolve(HKEY hKey, KeyRef& ref, REGSAM right = 0)
{
    // This branch leaves ref.handle null. Later steps test that to treat a missing folder as an
    // empty key and to read listings afresh.
    if (IsPredefined(hKey)) {
        {
            std::lock_guard<std::mutex> guard(g_overridesLock);
            const PredefOverride& over = g_overrides[PredefinedIndex(hKey)];
            if (over.active) {
                ref.hive = over.hive;
                ref.path = over.path;
                // The override keeps the rights of the handle it was made from, so writing through
                // the predefined key can still be denied.
                ref.access = HiveReadOnly(ref.hive) ? over.access & KEY_READ : over.access;
                // Reached as a predefined key: missing on disk means empty, not deleted.
                return (ref.access & right) == right ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
            }
        }
        ref.hive = hKey == HKEY_CURRENT_USER ? Hive::CurrentUser : Hive::LocalMachine;
        ref.access = HiveReadOnly(ref.hive) ? KEY_READ : KEY_ALL_ACCESS;
        if (hKey == HKEY_CLASSES_ROOT) ref.path = ClassesPath();
        // All bits of `right` must be present. With the default of 0 this passes, and the caller
        // has to check the rights itself.
        return (ref.access & right) == right ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    std::lock_guard<std::mutex> guard(g_handlesLock);
    // The set is searched before hKey is dereferenced, and the fields are copied under the same
    // lock, so RegCloseKey cannot delete the handle in between.
    if (hKey == nullptr || g_handles.count(hKey) == 0) return ERROR_INVALID_HANDLE;
    ref.handle = hKey;
    ref.hive = hKey->hive;
    ref.path = hKey->path;
    ref.access = hKey->access;
    return (ref.access & right) == right ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Splits a "\"-separated path and appends its names.
LSTATUS AppendPath(LPCWSTR lpSubKey, std::vector<std::u16string>& path)
{
    // Null and "" both name the key itself, so nothing is appended.
    if (lpSubKey == nullptr || *lpSubKey == 0) return ERROR_SUCCESS;
    std::u16string sub(lpSubKey);
    // Only one separator is dropped: "A\B\" gives A and B. A leading or doubled separator leaves
    // an empty name, as does "\" alone, and fails below with ERROR_BAD_PATHNAME.
    if (sub.back() == u'\\') sub.pop_back(); // a trailing separator names the same key
    size_t start = 0;
    while (true) {
        size_t end = sub.find(u'\\', start);
        std::u16string name = sub.substr(start, end == std::u16string::npos ? end : end - start);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        // The depth test sees only the names in this vector; ResolveSubkey tests the joined path
        // again.
        if (name.size() > REG_MAX_KEY_NAME || path.size() >= kMaxDepth) {
            return ERROR_INVALID_PARAMETER;
        }
        path.push_back(std::move(name));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

bool HasOverride(HKEY hKey)
{
    std::lock_guard<std::mutex> guard(g_overridesLock);
    return g_overrides[PredefinedIndex(hKey)].active;
}

// The handle's key and the path of lpSubKey below it. Below HKEY_CLASSES_ROOT a key that exists
// among the current user's classes is that one, any other the machine's, as Windows merges them.
LSTATUS ResolveSubkey(HKEY hKey, LPCWSTR lpSubKey, KeyRef& ref, std::vector<std::u16string>& path)
{
    LSTATUS status = Resolve(hKey, ref);
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::u16string> below;
    if ((status = AppendPath(lpSubKey, below)) != ERROR_SUCCESS) return status;
    // The whole path must exist among the user's classes to be taken from there. If the user has
    // ".txt" but not ".txt\shell", a request for ".txt\shell" goes to the machine hive. An
    // override turns the merge off, and HKEY_CLASSES_ROOT itself is not merged.
    if (hKey == HKEY_CLASSES_ROOT && !below.empty() && !HasOverride(hKey)) {
        std::vector<std::u16string> user = ClassesPath();
        user.insert(user.end(), below.begin(), below.end());
        if (IsFolder(KeyFolder(Hive::CurrentUser, user))) {
            ref.hive = Hive::CurrentUser;
            ref.access = KEY_ALL_ACCESS;
        }
    }
    path = ref.path;
    path.insert(path.end(), below.begin(), below.end());
    // Both parts can be within the limit and their sum beyond it: a handle 500 deep with 20 names
    // below it makes 520, over 512.
    return path.size() > kMaxDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Takes the hive's writer lock (creating the registry folder on first use).
LSTATUS LockHive(Hive hive, std::optional<FileLock>& lock)
{
    DWORD dwError = CreateDirectoryTree(GetZelvaneHome() + "/registry");
    if (dwError != ERROR_SUCCESS) return static_cast<LSTATUS>(dwError);
    // The lock is built in the caller's variable so that it outlives this function and covers the
    // caller's work.
    lock.emplace(HiveLockFile(hive));
    return static_cast<LSTATUS>(lock->Error());
}

// Turns a requested mask into the specific rights a handle will carry; granted is set only on
// success.
LSTATUS GrantedAccess(Hive hive, REGSAM samDesired, REGSAM& granted)
{
    // The 32-bit and 64-bit view flags are dropped, so both views reach the same keys.
    REGSAM sam = samDesired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    bool readOnly = HiveReadOnly(hive);
    if (sam & GENERIC_READ) sam |= KEY_READ;
    if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
    // Asking for whatever is allowed adapts to a read-only hive, while asking for writing does
    // not: MAXIMUM_ALLOWED becomes KEY_READ and succeeds, but GENERIC_WRITE becomes KEY_WRITE and
    // is refused below.
    if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) sam |= readOnly ? KEY_READ : KEY_ALL_ACCESS;
    // The generic bits can go only after they have been expanded above; otherwise the request
    // would be lost.
    sam &= ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (readOnly && (sam & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
    granted = sam;
    return ERROR_SUCCESS;
}

LSTATUS NewHandle(Hive hive, std::vector<std::u16string> path, REGSAM access, PHKEY phkResult)
{
    auto* key = new (std::nothrow) HKEY__{hive, std::move(path), access, {}, 0, {}};
    if (key == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::lock_guard<std::mutex> guard(g_handlesLock);
    // The handle is registered before the caller gets it, since Resolve refuses one that is not in
    // the set. It lives until RegCloseKey erases and deletes it.
    g_handles.insert(key);
    *phkResult = key;
    return ERROR_SUCCESS;
}

// Checks that the key is writable and exists, creating HKEY_CLASSES_ROOT's base key or a hive
// on first use. The hive's lock must be held.
LSTATUS PrepareWrite(const KeyRef& ref, REGSAM right)
{
    // The callers test this before they lock; it is repeated here because the read-only setting is
    // read afresh each time.
    if (HiveReadOnly(ref.hive) || (ref.access & right) == 0) return ERROR_ACCESS_DENIED;
    // An overridden predefined key comes this way too, as its ref has no handle, so its path is
    // created again if it is missing. An open handle's key is not recreated.
    if (ref.handle == nullptr) {
        bool created;
        return EnsureKeyPath(ref.hive, ref.path, created);
    }
    return IsFolder(KeyFolder(ref.hive, ref.path)) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Decides what a missing folder means for this ref: an empty key when reached through a predefined
// key, a deleted key when reached through an open handle.
LSTATUS MissingKey(const KeyRef& ref)
{
    // A predefined root that has never been written to is simply empty.
    return ref.handle == nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LSTATUS ValueName(LPCWSTR lpValueName, std::u16string& name)
{
    // Null and "" both name the key's default value, which is stored under an empty name.
    name = lpValueName == nullptr ? std::u16string() : std::u16string(lpValueName);
    return name.size() > REG_MAX_VALUE_NAME ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Two overloads, so that SortByFoldedName works on both kinds of entry.
const std::u16string& EntryName(const SubkeyEntry& entry)
{
    return entry.name;
}

const std::u16string& EntryName(const ValueEntry& entry)
{
    return entry.value.name;
}

template <typename Entry> void SortByFoldedName(std::vector<Entry>& entries)
{
    // readdir promises no order, so sorting is what gives the indexes a meaning. The order ignores
    // case.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return _wcsicmp(EntryName(a).c_str(), EntryName(b).c_str()) < 0;
    });
}

// Reads all subkey names and all values, data included. Entries that cannot be read or fail their
// checks are left out rather than failing the call, which also covers an entry removed during the
// scan. A missing folder gives ERROR_FILE_NOT_FOUND, which callers translate.
LSTATUS ReadSnapshot(const std::string& folder, Snapshot& snap)
{
    snap.subkeys.clear();
    snap.values.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_BADDB;
    while (dirent* e = readdir(dir.get())) {
        std::string entry = e->d_name;
        // Skips ".", "..", the key's own .name file and the entries named by TempName.
        if (entry.size() < 1 || (entry[0] != 'k' && entry[0] != 'v')) continue;
        std::string path = folder + "/" + entry;
        if (entry[0] == 'k') {
            SubkeyEntry sub{{}, path};
            if (IsFolder(path) && ReadKeyName(path, sub.name) == ERROR_SUCCESS) {
                snap.subkeys.push_back(std::move(sub));
            }
        } else {
            ValueEntry value{{}, path};
            if (ReadValueFile(path, value.value) == ERROR_SUCCESS) {
                snap.values.push_back(std::move(value));
            }
        }
    }
    SortByFoldedName(snap.subkeys);
    SortByFoldedName(snap.values);
    return ERROR_SUCCESS;
}

// Calls fn(listing) with the key's entries, the handle's lock held. An open handle keeps the
// listing it read for its enumerations: an index means the same entry until the caller starts
// again (restart: index 0, or a query of the key's counts), whatever other handles and
// processes change meanwhile, so a walk over the indexes neither skips nor repeats an entry.
// Each kind has its own listing, so that walking the values inside a walk over the subkeys
// leaves the subkey indexes alone. A predefined root is read afresh on every call.
template <typename Fn> LSTATUS WithListing(const KeyRef& ref, unsigned kinds, bool restart, Fn fn)
{
    std::string folder = KeyFolder(ref.hive, ref.path);
    struct stat st {};
    // Tested on every call, even when a stored listing would do, so an enumeration of a deleted
    // key ends with ERROR_KEY_DELETED instead of going on with old entries.
    if (stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
        LSTATUS status = MissingKey(ref);
        if (status != ERROR_SUCCESS) return status;
        Snapshot empty;
        return fn(empty);
    }
    if (ref.handle == nullptr) {
        Snapshot fresh;
        LSTATUS status = ReadSnapshot(folder, fresh);
        // The folder can vanish between stat and the read. A predefined root then passes on the
        // cleared snapshot as an empty key.
        if (status == ERROR_FILE_NOT_FOUND) status = MissingKey(ref);
        return status == ERROR_SUCCESS ? fn(fresh) : status;
    }
    std::lock_guard<std::mutex> guard(ref.handle->lock);
    // The kinds to read now: all requested ones on a restart, otherwise those not read yet. If
    // only values (2) are listed and subkeys (1) are wanted, 1 & ~2 = 1 is read; once both are
    // listed, nothing is.
    unsigned stale = restart ? kinds : kinds & ~ref.handle->listed;
    if (stale != 0) {
        Snapshot fresh;
        LSTATUS status = ReadSnapshot(folder, fresh);
        // Returning before the stored listing is touched leaves it intact after a failed read.
        if (status != ERROR_SUCCESS)
            return status == ERROR_FILE_NOT_FOUND ? MissingKey(ref) : status;
        Snapshot& kept = ref.handle->listing;
        // One read of the folder yields both kinds, but only the stale ones are replaced. Storing
        // both would shift the indexes of a walk in progress over the other kind.
        if (stale & kSubkeyListing) kept.subkeys = std::move(fresh.subkeys);
        if (stale & kValueListing) kept.values = std::move(fresh.values);
        ref.handle->listed |= stale;
    }
    // fn runs with the handle's mutex held, and that mutex is not recursive, so fn must not call
    // WithListing on the same handle.
    return fn(ref.handle->listing);
}

// A folder's modification time moves when an entry directly in it is added, removed or renamed,
// not when something deeper changes. A folder that is gone gives a zero time rather than an error.
FILETIME FolderTime(const std::string& folder)
{
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return FILETIME{0, 0};
    return TimespecToFileTime(st.st_mtim);
}

// Copies a name into a caller's buffer of *pcch units (with its NUL).
LSTATUS CopyName(const std::u16string& name, LPWSTR lpName, LPDWORD pcch)
{
    if (lpName == nullptr || pcch == nullptr) return ERROR_INVALID_PARAMETER;
    // The count passed in includes the NUL, the count passed out does not. "Run" needs a buffer of
    // 4; with 3 the test 3 <= 3 gives ERROR_MORE_DATA and leaves *pcch unchanged.
    if (*pcch <= name.size()) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), lpName);
    lpName[name.size()] = 0;
    *pcch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The data part of a two-call query.
LSTATUS CopyData(const StoredValue& value, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    // Set before the size test, so the type is delivered along with ERROR_MORE_DATA as well.
    if (lpType != nullptr) *lpType = value.type;
    if (lpcbData == nullptr) return lpData == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    DWORD cb = value.DataSize();
    // Without a buffer only the size is returned, as a success. With one that is too small nothing
    // is copied: 10 bytes of data and room for 4 give ERROR_MORE_DATA and a size of 10.
    if (lpData != nullptr) {
        if (*lpcbData < cb) {
            *lpcbData = cb;
            return ERROR_MORE_DATA;
        }
        if (cb > 0) std::memcpy(lpData, value.Data(), cb);
    }
    *lpcbData = cb;
    return ERROR_SUCCESS;
}

} // namespace

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR /*lpClass*/,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, PHKEY phkResult,
                        LPDWORD lpdwDisposition)
{
    // REG_OPTION_VOLATILE is accepted, but the option is not used further: the key is stored on
    // disk like any other.
    if (phkResult == nullptr || Reserved != 0 ||
        (dwOptions & ~(REG_OPTION_NON_VOLATILE | REG_OPTION_VOLATILE)) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    std::vector<std::u16string> path;
    LSTATUS status = ResolveSubkey(hKey, lpSubKey, ref, path);
    if (status != ERROR_SUCCESS) return status;
    REGSAM granted;
    // Done before anything is created, so a refused access mask leaves no new key behind.
    if ((status = GrantedAccess(ref.hive, samDesired, granted)) != ERROR_SUCCESS) return status;
    bool created = false;
    // An existing key is opened without the hive's lock and without needing KEY_CREATE_SUB_KEY.
    if (!IsFolder(KeyFolder(ref.hive, path))) {
        // The right is looked up on the parent handle; samDesired only decides what the new handle
        // may do.
        if (HiveReadOnly(ref.hive) || (ref.access & KEY_CREATE_SUB_KEY) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        std::optional<FileLock> lock;
        if ((status = LockHive(ref.hive, lock)) != ERROR_SUCCESS) return status;
        // Checked under the lock: a key that another writer deleted meanwhile must not come
        // back, empty, as the parent of the new one.
        if (ref.handle != nullptr && !IsFolder(KeyFolder(ref.hive, ref.path))) {
            return ERROR_KEY_DELETED;
        }
        // created can still come back false when another writer made the key before the lock was
        // taken. The disposition then says that an existing key was opened.
        if ((status = EnsureKeyPath(ref.hive, path, created)) != ERROR_SUCCESS) return status;
    }
    if ((status = NewHandle(ref.hive, std::move(path), granted, phkResult)) != ERROR_SUCCESS) {
        return status;
    }
    if (lpdwDisposition != nullptr) {
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                      PHKEY phkResult)
{
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    std::vector<std::u16string> path;
    LSTATUS status = ResolveSubkey(hKey, lpSubKey, ref, path);
    if (status != ERROR_SUCCESS) return status;
    REGSAM granted;
    if ((status = GrantedAccess(ref.hive, samDesired, granted)) != ERROR_SUCCESS) return status;
    // An empty path is the hive's root, which has to open even before anything was stored. The
    // result is not needed, because the next test fails if the folder is still missing.
    if (path.empty()) CreateDirectoryTree(HiveFolder(ref.hive));
    if (!IsFolder(KeyFolder(ref.hive, path))) return ERROR_FILE_NOT_FOUND;
    return NewHandle(ref.hive, std::move(path), granted, phkResult);
}

LSTATUS RegOverridePredefKey(HKEY hKey, HKEY hNewHKey)
{
    if (!IsPredefined(hKey)) return ERROR_INVALID_HANDLE;
    PredefOverride over;
    // A null new key leaves `over` inactive, and storing that restores the default mapping.
    if (hNewHKey != nullptr) {
        KeyRef ref;
        LSTATUS status = Resolve(hNewHKey, ref);
        if (status != ERROR_SUCCESS) return status;
        // Hive, path and rights are copied, so the override does not depend on the new key's
        // handle staying open.
        over = {true, ref.hive, std::move(ref.path), ref.access};
    }
    std::lock_guard<std::mutex> guard(g_overridesLock);
    g_overrides[PredefinedIndex(hKey)] = std::move(over);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    // Predefined keys have no HKEY__ object behind them, so there is nothing to free.
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(g_handlesLock);
        // Erasing under the lock lets only one of two simultaneous closes get past this point, so
        // the delete below runs once.
        if (hKey == nullptr || g_handles.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
    }
    delete hKey;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    LSTATUS status = Resolve(hKey, ref, KEY_QUERY_VALUE);
    if (status != ERROR_SUCCESS) return status;
    std::u16string name;
    if ((status = ValueName(lpValueName, name)) != ERROR_SUCCESS) return status;
    std::string folder = KeyFolder(ref.hive, ref.path);
    StoredValue value;
    // Reads the file itself, not the handle's listing, so the answer is the current value even in
    // the middle of an enumeration.
    status = ReadValueFile(folder + "/" + EscapeStateName('v', name), value);
    // A missing file can mean a missing value or a missing key. Looking for the folder afterwards
    // tells them apart for an open handle; under a predefined root both are ERROR_FILE_NOT_FOUND.
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
        return ref.handle != nullptr && !IsFolder(folder) ? ERROR_KEY_DELETED
                                                          : ERROR_FILE_NOT_FOUND;
    }
    if (status != ERROR_SUCCESS) return status;
    return CopyData(value, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData)
{
    // A null lpData is fine as long as cbData is 0, which stores an empty value.
    if (Reserved != 0 || cbData > REG_MAX_VALUE_DATA || (lpData == nullptr && cbData != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    LSTATUS status = Resolve(hKey, ref);
    if (status != ERROR_SUCCESS) return status;
    std::u16string name;
    if ((status = ValueName(lpValueName, name)) != ERROR_SUCCESS) return status;
    if (HiveReadOnly(ref.hive) || (ref.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    // The file's whole content is built before the lock is taken, which keeps the time under the
    // lock short.
    std::string file;
    std::string nameBytes = NameBytes(name);
    file.reserve(kValueHeader + nameBytes.size() + cbData);
    file.append(kValueMagic, sizeof kValueMagic);
    PutU32(file, dwType);
    // The length is in bytes, not characters: "Run" is stored as 6, so its data starts at 12 + 6 =
    // 18.
    PutU32(file, static_cast<DWORD>(nameBytes.size()));
    file += nameBytes;
    if (cbData > 0) file.append(reinterpret_cast<const char*>(lpData), cbData);

    std::optional<FileLock> lock;
    if ((status = LockHive(ref.hive, lock)) != ERROR_SUCCESS) return status;
    // Must run under the lock and before the write: it creates a predefined root's folders or
    // confirms that an open handle's key still exists.
    if ((status = PrepareWrite(ref, KEY_SET_VALUE)) != ERROR_SUCCESS) return status;
    std::string path = KeyFolder(ref.hive, ref.path) + "/" + EscapeStateName('v', name);
    DWORD dwError = WriteFileAtomically(path, file.data(), file.size());
    // A path that is not found at this point means that the key's folder is gone, not the value.
    return dwError == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : static_cast<LSTATUS>(dwError);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    KeyRef ref;
    LSTATUS status = Resolve(hKey, ref);
    if (status != ERROR_SUCCESS) return status;
    std::u16string name;
    if ((status = ValueName(lpValueName, name)) != ERROR_SUCCESS) return status;
    if (HiveReadOnly(ref.hive) || (ref.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::string folder = KeyFolder(ref.hive, ref.path);
    if (!IsFolder(folder)) return ref.handle != nullptr ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    std::optional<FileLock> lock;
    if ((status = LockHive(ref.hive, lock)) != ERROR_SUCCESS) return status;
    // No existence test is needed under the lock, because unlink itself reports a value that is
    // not there.
    if (unlink((folder + "/" + EscapeStateName('v', name)).c_str()) != 0) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND
                               : static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
    }
    return ERROR_SUCCESS;
}

// Deletes a key only if it has no subkeys; its values go with it. An open handle with an empty
// subkey string deletes its own key, and later calls through that handle that look for the folder
// find it missing.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    std::vector<std::u16string> path;
    LSTATUS status = ResolveSubkey(hKey, lpSubKey, ref, path);
    if (status != ERROR_SUCCESS) return status;
    // Equal lengths mean that lpSubKey added no names, so the target would be the predefined key
    // itself. For HKEY_CLASSES_ROOT the path is not empty even then, so testing path.empty() alone
    // would miss it.
    bool predefinedRoot = ref.handle == nullptr && path.size() == ref.path.size();
    if (predefinedRoot || path.empty() || HiveReadOnly(ref.hive)) return ERROR_ACCESS_DENIED;
    std::string folder = KeyFolder(ref.hive, path);
    if (!IsFolder(folder)) return ERROR_FILE_NOT_FOUND;
    std::optional<FileLock> lock;
    if ((status = LockHive(ref.hive, lock)) != ERROR_SUCCESS) return status;
    // Read under the lock because subkeys are created under the same lock: none can appear between
    // this test and the removal.
    Snapshot snap;
    if ((status = ReadSnapshot(folder, snap)) != ERROR_SUCCESS) return status;
    if (!snap.subkeys.empty()) return ERROR_ACCESS_DENIED;
    status = DetachAndRemove(ref.hive, folder);
    return status;
}

// With a subkey name, removes that key and all below it. With null or "", empties the key of the
// handle but keeps the key itself.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    KeyRef ref;
    std::vector<std::u16string> path;
    LSTATUS status = ResolveSubkey(hKey, lpSubKey, ref, path);
    if (status != ERROR_SUCCESS) return status;
    if (HiveReadOnly(ref.hive)) return ERROR_ACCESS_DENIED;
    std::string folder = KeyFolder(ref.hive, path);
    if (!IsFolder(folder)) {
        if (lpSubKey == nullptr || *lpSubKey == 0) return MissingKey(ref);
        return ERROR_FILE_NOT_FOUND;
    }
    std::optional<FileLock> lock;
    if ((status = LockHive(ref.hive, lock)) != ERROR_SUCCESS) return status;
    // A named key disappears in one rename, so there is no need to read what it contains.
    if (lpSubKey != nullptr && *lpSubKey != 0) return DetachAndRemove(ref.hive, folder);
    // Empty the key itself: its subkeys go whole, its values one by one.
    Snapshot snap;
    if ((status = ReadSnapshot(folder, snap)) != ERROR_SUCCESS) return status;
    for (const SubkeyEntry& sub : snap.subkeys) {
        // Stops at the first failure; the subkeys removed before it stay removed.
        if ((status = DetachAndRemove(ref.hive, sub.folder)) != ERROR_SUCCESS) return status;
    }
    for (const ValueEntry& value : snap.values) {
        // ENOENT is passed over because a value that is already gone is the wanted result.
        if (unlink(value.file.c_str()) != 0 && errno != ENOENT) {
            return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
        }
    }
    return ERROR_SUCCESS;
}

LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey)
{
    // RegDeleteTreeW would take null as a request to empty hKey itself, so null is stopped here.
    // An empty string is passed on and does have that effect.
    if (pszSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    return RegDeleteTreeW(hKey, pszSubKey);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime)
{
    if (lpReserved != nullptr || lpName == nullptr || lpcchName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    LSTATUS status = Resolve(hKey, ref, KEY_ENUMERATE_SUB_KEYS);
    if (status != ERROR_SUCCESS) return status;
    // Index 0 reads the subkeys anew and later indexes use the stored listing, so a walk has to
    // begin at 0 to see current entries.
    return WithListing(ref, kSubkeyListing, dwIndex == 0, [&](const Snapshot& snap) -> LSTATUS {
        if (dwIndex >= snap.subkeys.size()) return ERROR_NO_MORE_ITEMS;
        const SubkeyEntry& sub = snap.subkeys[dwIndex];
        // Comes first so that a name buffer that is too small leaves the class and time outputs
        // untouched, and the caller can repeat the same index.
        LSTATUS result = CopyName(sub.name, lpName, lpcchName);
        if (result != ERROR_SUCCESS) return result;
        // Creating a key does not store its class, so an empty one is reported.
        if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = 0;
        if (lpcchClass != nullptr) *lpcchClass = 0;
        // Unlike the name, the time is read from disk now, so it is zero for a subkey deleted
        // since the listing was made.
        if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FolderTime(sub.folder);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpReserved != nullptr || lpValueName == nullptr || lpcchValueName == nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    LSTATUS status = Resolve(hKey, ref, KEY_QUERY_VALUE);
    if (status != ERROR_SUCCESS) return status;
    // Served from the listing, data included: the entry at an index may be gone from the
    // folder by now, and the data must be the one the listing's sizes describe.
    return WithListing(ref, kValueListing, dwIndex == 0, [&](const Snapshot& snap) -> LSTATUS {
        if (dwIndex >= snap.values.size()) return ERROR_NO_MORE_ITEMS;
        const StoredValue& value = snap.values[dwIndex].value;
        LSTATUS nameStatus = CopyName(value.name, lpValueName, lpcchValueName);
        // Runs even when the name did not fit, so the caller learns the type and data size in the
        // same call. If both fail, the name's status is returned.
        LSTATUS dataStatus = CopyData(value, lpType, lpData, lpcbData);
        return nameStatus != ERROR_SUCCESS ? nameStatus : dataStatus;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime)
{
    if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    LSTATUS status = Resolve(hKey, ref, KEY_QUERY_VALUE);
    if (status != ERROR_SUCCESS) return status;
    // Counts start an enumeration: the indexes a caller walks next match them.
    return WithListing(
        ref, kSubkeyListing | kValueListing, true, [&](const Snapshot& snap) -> LSTATUS {
            // The name lengths are in UTF-16 units without the NUL, and the value length is in
            // bytes. For subkeys "Run" and "Version" the longest is 7, so a caller needs a buffer
            // of 8 for RegEnumKeyExW.
            DWORD maxSubKey = 0, maxValueName = 0, maxValue = 0;
            for (const SubkeyEntry& sub : snap.subkeys)
                maxSubKey = std::max(maxSubKey, static_cast<DWORD>(sub.name.size()));
            for (const ValueEntry& entry : snap.values) {
                maxValueName = std::max(maxValueName, static_cast<DWORD>(entry.value.name.size()));
                maxValue = std::max(maxValue, entry.value.DataSize());
            }
            if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = 0;
            if (lpcchClass != nullptr) *lpcchClass = 0;
            if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(snap.subkeys.size());
            if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxSubKey;
            // Classes and security descriptors are not stored, so their sizes are reported as 0.
            if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
            if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(snap.values.size());
            if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxValueName;
            if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxValue;
            if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
            if (lpftLastWriteTime != nullptr) {
                *lpftLastWriteTime = FolderTime(KeyFolder(ref.hive, ref.path));
            }
            return ERROR_SUCCESS;
        });
}
