/*
 * Keeps smart keys on disk under one root folder: a folder per key with its token state and its
 * file system, a marker file per plugged-in key, and a shared list of fault rules. Key state
 * travels from a struct through Writer to a binary file and back through Reader, which refuses
 * anything malformed. KeyFolder::Open comes before the loads and saves of a key, because it takes
 * the lock that keeps other processes out between reading and writing back. The fault rules have a
 * lock of their own at the root, and presence markers are small text files handled without either.
 */
#include "platform/ukey/UKeyStore.h"

#include "platform/core/WinError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ukey {

namespace {

// The token and files names live inside a key's folder and the faults name in the root. The lock
// name serves both places, so a key's lock and the root's lock are different files.
constexpr char kTokenFile[] = "token";
constexpr char kFilesFile[] = "files";
constexpr char kLockFile[] = ".lock";
constexpr char kFaultsFile[] = "faults";
constexpr char kJournalSetting[] = "ZELVANE_UKEY_JOURNAL";
// Exactly four characters of a magic are written and compared, without the closing null, so a new
// one must have four as well.
constexpr char kTokenMagic[] = "ZUKT";
constexpr char kFilesMagic[] = "ZUKF";
// One number covers the token, files and faults formats, and Reader::Magic accepts no other value.
// Raising it makes the existing files of all three unreadable unless the reader learns the old
// layout too.
constexpr uint32_t kFormatVersion = 1;
// Enough to make every guess cost real work; the tries counter is what protects a short PIN.
constexpr uint32_t kPinIterations = 20000;
// The largest files the formats allow: a token is small, the file system holds at most 8 data
// objects, 16 certificates and the key files of 8 containers.
constexpr size_t kMaxTokenFile = 4096;
constexpr size_t kMaxFilesFile = 1024 * 1024;
constexpr size_t kMaxFaultsFile = 64 * 1024;
constexpr size_t kMaxKeyFile = 4096;
// Four key files per container. LoadFiles checks the stored count against this before it reads any
// entry.
constexpr size_t kMaxKeyFiles = 4 * UK_MAX_CONTAINERS;
constexpr char kDeviceNamePrefix[] = "\\\\?\\zukey#";
constexpr char kDeviceNameSuffix[] = "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// Builds a file image in memory. The buffer is a SecureBytes because PIN hashes and private key
// files pass through it.
class Writer {
public:
    void U8(BYTE v) { m_out.Get().push_back(v); }
    // Most significant byte first, whatever the machine: 0x01020304 is stored as 01 02 03 04,
    // which Reader::U32 reassembles in the same order.
    void U32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            U8(static_cast<BYTE>(v >> shift));
    }
    void Bytes(const BYTE* pb, size_t cb) { m_out.Get().insert(m_out.Get().end(), pb, pb + cb); }
    // A 32-bit length and then the bytes, with no terminator: the text "AB" becomes 00 00 00 02 41
    // 42. An empty blob is just four zero bytes.
    void Blob(const BYTE* pb, size_t cb)
    {
        U32(static_cast<uint32_t>(cb));
        Bytes(pb, cb);
    }
    void Text(const std::string& s) { Blob(reinterpret_cast<const BYTE*>(s.data()), s.size()); }
    SecureBytes& Out() { return m_out; }

private:
    SecureBytes m_out;
};

// The counterpart of Writer, with bounds checked on every read. It keeps a reference to the input,
// so the vector must outlive it and stay unchanged. After a failed read the position may lie in
// the middle of a value, so callers give up on the whole file rather than carry on.
class Reader {
public:
    explicit Reader(const std::vector<BYTE>& in) : m_in(in) {}
    bool U8(BYTE& v)
    {
        if (m_pos >= m_in.size()) return false;
        v = m_in[m_pos++];
        return true;
    }
    bool U32(uint32_t& v)
    {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            BYTE b;
            if (!U8(b)) return false;
            v = (v << 8) | b;
        }
        return true;
    }
    bool Bytes(BYTE* pb, size_t cb)
    {
        // m_pos never passes the end, so the subtraction cannot wrap. Testing m_pos + cb against
        // the size instead could overflow for a huge cb.
        if (m_in.size() - m_pos < cb) return false;
        std::memcpy(pb, m_in.data() + m_pos, cb);
        m_pos += cb;
        return true;
    }
    bool Blob(std::vector<BYTE>& out, size_t cbMax)
    {
        uint32_t cb;
        // The length comes from the file, so it is held against both the caller's limit and the
        // bytes really left before anything is allocated for it.
        if (!U32(cb) || cb > cbMax || m_in.size() - m_pos < cb) return false;
        out.assign(m_in.begin() + static_cast<ptrdiff_t>(m_pos),
                   m_in.begin() + static_cast<ptrdiff_t>(m_pos + cb));
        m_pos += cb;
        return true;
    }
    bool Text(std::string& s, size_t cchMax)
    {
        std::vector<BYTE> bytes;
        if (!Blob(bytes, cchMax)) return false;
        s.assign(bytes.begin(), bytes.end());
        return true;
    }
    bool Magic(const char* magic)
    {
        BYTE got[4];
        uint32_t version;
        return Bytes(got, 4) && std::memcmp(got, magic, 4) == 0 && U32(version) &&
               version == kFormatVersion;
    }
    // Loaders end with this test, so a file with surplus bytes after the last field is refused
    // like a truncated one.
    bool AtEnd() const { return m_pos == m_in.size(); }

private:
    const std::vector<BYTE>& m_in;
    size_t m_pos = 0;
};

void WriteHash(Writer& w, const PinHash& h)
{
    w.Bytes(h.salt.data(), h.salt.size());
    w.U32(h.iterations);
    w.Bytes(h.hash.data(), h.hash.size());
}

// The fields carry no tags, so the order here has to stay that of WriteHash. The same holds for
// ReadPin and WritePin.
bool ReadHash(Reader& r, PinHash& h)
{
    return r.Bytes(h.salt.data(), h.salt.size()) && r.U32(h.iterations) &&
           r.Bytes(h.hash.data(), h.hash.size());
}

void WritePin(Writer& w, const PinState& pin)
{
    w.U8(pin.set ? 1 : 0);
    WriteHash(w, pin.current);
    WriteHash(w, pin.initial);
    w.U8(pin.triesLeft);
    w.U8(pin.maxTries);
    w.U8(pin.isDefault ? 1 : 0);
}

bool ReadPin(Reader& r, PinState& pin)
{
    BYTE set, isDefault;
    if (!r.U8(set) || !ReadHash(r, pin.current) || !ReadHash(r, pin.initial) ||
        !r.U8(pin.triesLeft) || !r.U8(pin.maxTries) || !r.U8(isDefault)) {
        return false;
    }
    pin.set = set != 0;
    pin.isDefault = isDefault != 0;
    // A counter above its own maximum, such as 9 tries left of 6, means a damaged file. The fields
    // are already filled in by now, so on false the caller must drop the whole PinState.
    return pin.maxTries <= kMaxTries && pin.triesLeft <= pin.maxTries;
}

ULONG FromWin32(DWORD dwError)
{
    return dwError == ERROR_SUCCESS ? UK_OK : UK_ERR_DEVICE;
}

// Keeps "no such file" apart from the other failures, because callers treat it differently:
// LoadFiles and LoadFaults take it as an empty state, while LoadToken passes it on.
ULONG LoadFile(const std::string& path, std::vector<BYTE>& data, size_t cbMax)
{
    DWORD dwError = ReadSmallFile(path, data, cbMax);
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) return UK_ERR_NOT_FOUND;
    return FromWin32(dwError);
}

std::string PresentFolder()
{
    return UKeyRoot() + "/present";
}

std::string PresentPath(const std::string& serial)
{
    return PresentFolder() + "/" +
           EscapeStateName('k', std::u16string(serial.begin(), serial.end()));
}

// Folds only the ASCII letters, so the result does not depend on the process's locale.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Expects a decimal generation on the first line and the serial on the second: "7\nAB12\n" gives
// generation 7 and serial AB12. The final newline may be absent. An empty first line, one over ten
// characters, a non-digit in it or an invalid serial yields nothing.
std::optional<PresentKey> ParsePresent(const std::vector<BYTE>& data)
{
    std::string text(data.begin(), data.end());
    size_t nl = text.find('\n');
    if (nl == std::string::npos || nl == 0 || nl > 10) return std::nullopt;
    PresentKey key;
    for (size_t i = 0; i < nl; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        key.generation = key.generation * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    key.serial = text.substr(nl + 1);
    if (!key.serial.empty() && key.serial.back() == '\n') key.serial.pop_back();
    if (!IsValidSerial(key.serial)) return std::nullopt;
    return key;
}

// The names IsOperationName accepts. The comparison is exact, so case counts, and so does the
// prefix of uk_EnumToken.
const char* const kOperations[] = {
    "Initialize",      "Finalize",        "uk_EnumToken",    "OpenToken",
    "CloseToken",      "SendAPDUCmd",     "GetTokenLabel",   "SetTokenLabel",
    "GetDevInfo",      "ModifyPIN",       "UnblockPIN",      "Login",
    "GetRetryTimes",   "GenRandom",       "CheckDevicePath", "InitTokenFile",
    "DeleteMF",        "SelectAppDF",     "EnumContainer",   "CreateContainer",
    "DeleteContainer", "ReadContainer",   "WriteContainer",  "WriteCert",
    "ReadCert",        "EnumDataObj",     "CreateDataObj",   "DeleteDataObj",
    "ReadDataObj",     "WriteDataObj",    "GenerateKeyPair", "ImportPrivateKey",
    "ImportPublicKey", "ExportPublicKey", "AsymKeyInit",     "AsymKeyFinal",
    "PrikeyDec",       "PrikeySign",
};

} // namespace

// The old contents are wiped before the vector replaces them, since it may free or reuse that
// memory without clearing it. The self-assignment test is essential: without it the wipe would
// zero the very bytes about to be copied.
SecureBytes& SecureBytes::operator=(const SecureBytes& other)
{
    if (this != &other) {
        Wipe();
        m_data = other.m_data;
    }
    return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept
{
    if (this != &other) {
        Wipe();
        m_data = std::move(other.m_data);
    }
    return *this;
}

// Zeroes the bytes but keeps the size. OPENSSL_cleanse is used because a compiler may drop a plain
// memset on memory that is not read again.
void SecureBytes::Wipe()
{
    if (!m_data.empty()) OPENSSL_cleanse(m_data.data(), m_data.size());
}

std::string UKeyRoot()
{
    return GetZelvaneHome() + "/ukey";
}

// The permitted characters are ASCII only and include neither a slash nor a newline. PresentPath
// and the KeyFolder constructor rely on the first when widening a serial char by char, and the
// line-based marker text relies on the second.
bool IsValidSerial(std::string_view serial)
{
    if (serial.empty() || serial.size() > UK_SERIAL_MAX_LEN) return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::optional<std::string> SerialFromDeviceName(std::string_view name)
{
    const std::string_view prefix(kDeviceNamePrefix), suffix(kDeviceNameSuffix);
    // The prefix has 10 characters and the suffix 39, so 49 or fewer leave no room for a serial,
    // and a name of 53 holds one of 4. The test also keeps the lengths in the substr calls below
    // from wrapping around.
    if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
    if (!EqualNoCase(name.substr(0, prefix.size()), prefix) ||
        !EqualNoCase(name.substr(name.size() - suffix.size()), suffix)) {
        return std::nullopt;
    }
    std::string serial(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!IsValidSerial(serial)) return std::nullopt;
    return serial;
}

// The inverse of SerialFromDeviceName. The serial is not checked here.
std::string DeviceName(const std::string& serial)
{
    return kDeviceNamePrefix + serial + kDeviceNameSuffix;
}

KeyFolder::KeyFolder(const std::string& serial)
    : m_path(UKeyRoot() + "/keys/" +
             EscapeStateName('k', std::u16string(serial.begin(), serial.end())))
{
}

// Takes the key's lock and holds it in m_lock until RemoveAll or the end of this object. With
// create false, a missing folder is UK_ERR_NOT_FOUND and nothing is made on disk.
ULONG KeyFolder::Open(bool create)
{
    if (create) {
        if (CreateDirectoryTree(m_path, 0700) != ERROR_SUCCESS) return UK_ERR_DEVICE;
    } else if (!Exists()) {
        return UK_ERR_NOT_FOUND;
    }
    m_lock.emplace(m_path + "/" + kLockFile);
    if (m_lock->Error() != ERROR_SUCCESS) {
        m_lock.reset();
        // The folder can vanish between the check above and the locking, when another process
        // removes the key. Looking again reports that as a missing key and not as a device error.
        return Exists() ? UK_ERR_DEVICE : UK_ERR_NOT_FOUND;
    }
    // A process killed while it saved the key leaves its temporary copy, every private key in
    // it, beside the files: gone once its process is.
    RemoveStaleTemporaries(m_path);
    return UK_OK;
}

// lstat does not follow links, so a symbolic link in the folder's place does not count as a key.
bool KeyFolder::Exists() const
{
    struct stat st {};
    return lstat(m_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the fields in the order SaveToken writes them. They go straight into the caller's token,
// so after an error it may be half filled and must not be used.
ULONG KeyFolder::LoadToken(TokenState& token) const
{
    std::vector<BYTE> data;
    if (ULONG rv = LoadFile(m_path + "/" + kTokenFile, data, kMaxTokenFile)) return rv;
    Reader r(data);
    BYTE mf;
    std::vector<BYTE> unlock;
    bool ok = r.Magic(kTokenMagic) && r.Text(token.serial, UK_SERIAL_MAX_LEN) &&
              r.Text(token.label, UK_LABEL_MAX_LEN) && r.Blob(unlock, UK_UNLOCK_DATA_LEN) &&
              unlock.size() == UK_UNLOCK_DATA_LEN && r.U8(mf) && r.U32(token.epoch) &&
              r.U32(token.insertions) && ReadPin(r, token.admin) && ReadPin(r, token.user) &&
              r.AtEnd() && IsValidSerial(token.serial);
    if (!ok) return UK_ERR_DEVICE;
    std::copy(unlock.begin(), unlock.end(), token.unlockData.begin());
    token.mfPresent = mf != 0;
    return UK_OK;
}

ULONG KeyFolder::SaveToken(const TokenState& token) const
{
    Writer w;
    w.Bytes(reinterpret_cast<const BYTE*>(kTokenMagic), 4);
    w.U32(kFormatVersion);
    w.Text(token.serial);
    w.Text(token.label);
    w.Blob(token.unlockData.data(), token.unlockData.size());
    w.U8(token.mfPresent ? 1 : 0);
    w.U32(token.epoch);
    w.U32(token.insertions);
    WritePin(w, token.admin);
    WritePin(w, token.user);
    return FromWin32(
        WriteFileAtomically(m_path + "/" + kTokenFile, w.Out().Data(), w.Out().Size(), 0600));
}

// A key without a files file is a valid one with an empty file system, hence UK_OK. On an error
// the structure may hold the entries read so far.
ULONG KeyFolder::LoadFiles(FileSystem& files) const
{
    files = FileSystem{};
    SecureBytes data;
    ULONG rv = LoadFile(m_path + "/" + kFilesFile, data.Get(), kMaxFilesFile);
    if (rv == UK_ERR_NOT_FOUND) return UK_OK;
    if (rv != UK_OK) return rv;
    Reader r(data.Get());
    uint32_t count;
    if (!r.Magic(kFilesMagic) || !r.U32(count) || count > UK_MAX_CONTAINERS) return UK_ERR_DEVICE;
    for (uint32_t i = 0; i < count; ++i) {
        UK_CONTAINER_RECORD record{};
        // The record is stored as the raw bytes of the struct, so its layout is part of the file
        // format: changing a member's size or order calls for a new format version.
        if (!r.Bytes(reinterpret_cast<BYTE*>(&record), sizeof record)) return UK_ERR_DEVICE;
        // Forces a terminator, so code that treats the name as a C string stops inside the array
        // even if the file held none.
        record.Name[sizeof record.Name - 1] = 0;
        files.containers.push_back(record);
    }
    if (!r.U32(count) || count > 2 * UK_MAX_CONTAINERS) return UK_ERR_DEVICE;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        std::vector<BYTE> cert;
        // Ids take 32 bits in the file but 16 in the map. Without the range test 0x10001 would be
        // cut to 1 and replace another certificate. If an id occurs twice, the later entry wins.
        if (!r.U32(id) || id > 0xFFFF || !r.Blob(cert, UK_CERT_MAX_SIZE)) return UK_ERR_DEVICE;
        files.certificates[static_cast<uint16_t>(id)] = std::move(cert);
    }
    if (!r.U32(count) || count > UK_MAX_DATAOBJS) return UK_ERR_DEVICE;
    for (uint32_t i = 0; i < count; ++i) {
        DataObject object;
        if (!r.Text(object.name, UK_DATAOBJ_NAME_MAX_LEN) || object.name.empty() ||
            !r.Blob(object.data.Get(), UK_DATAOBJ_MAX_SIZE)) {
            return UK_ERR_DEVICE;
        }
        files.objects.push_back(std::move(object));
    }
    if (!r.U32(count) || count > kMaxKeyFiles) return UK_ERR_DEVICE;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        SecureBytes key;
        if (!r.U32(id) || id > 0xFFFF || !r.Blob(key.Get(), kMaxKeyFile)) return UK_ERR_DEVICE;
        files.keyFiles[static_cast<uint16_t>(id)] = std::move(key);
    }
    return r.AtEnd() ? UK_OK : UK_ERR_DEVICE;
}

// Sections follow one another as a count and its entries: containers, certificates, data objects,
// key files. LoadFiles depends on that order. The limits are checked only on loading, so callers
// have to keep the structure within them or the saved file will be refused.
ULONG KeyFolder::SaveFiles(const FileSystem& files) const
{
    Writer w;
    w.Bytes(reinterpret_cast<const BYTE*>(kFilesMagic), 4);
    w.U32(kFormatVersion);
    w.U32(static_cast<uint32_t>(files.containers.size()));
    for (const UK_CONTAINER_RECORD& record : files.containers)
        w.Bytes(reinterpret_cast<const BYTE*>(&record), sizeof record);
    w.U32(static_cast<uint32_t>(files.certificates.size()));
    for (const auto& [id, cert] : files.certificates) {
        w.U32(id);
        w.Blob(cert.data(), cert.size());
    }
    w.U32(static_cast<uint32_t>(files.objects.size()));
    for (const DataObject& object : files.objects) {
        w.Text(object.name);
        w.Blob(object.data.Data(), object.data.Size());
    }
    w.U32(static_cast<uint32_t>(files.keyFiles.size()));
    for (const auto& [id, key] : files.keyFiles) {
        w.U32(id);
        w.Blob(key.Data(), key.Size());
    }
    return FromWin32(
        WriteFileAtomically(m_path + "/" + kFilesFile, w.Out().Data(), w.Out().Size(), 0600));
}

// A file that is already absent counts as removed. The next LoadFiles then returns an empty file
// system, while the token stays as it is.
ULONG KeyFolder::RemoveFiles() const
{
    std::string path = m_path + "/" + kFilesFile;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return UK_ERR_DEVICE;
    return UK_OK;
}

// Ends with the lock released, so the object needs another Open before further use. If the token
// or files file cannot be removed, it returns early with the lock still held. The closing rmdir
// succeeds only on an empty folder, so a stray file in it makes the call fail.
ULONG KeyFolder::RemoveAll()
{
    // The lock file goes last, while the lock is still held, so no writer slips in between.
    for (const char* name : {kFilesFile, kTokenFile}) {
        std::string path = m_path + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return UK_ERR_DEVICE;
    }
    std::string lock = m_path + "/" + kLockFile;
    unlink(lock.c_str());
    m_lock.reset();
    if (rmdir(m_path.c_str()) != 0 && errno != ENOENT) return UK_ERR_DEVICE;
    return UK_OK;
}

// Derives a salted hash of the PIN and refills the tries counter. Nothing in pin changes until the
// derivation has succeeded, so a failure leaves the old PIN in force. ulTries has to stay within
// kMaxTries, as it is narrowed to a byte and ReadPin refuses more.
ULONG SetPin(PinState& pin, const BYTE* pbPin, ULONG ulLen, ULONG ulTries, bool initial)
{
    PinHash fresh;
    fresh.iterations = kPinIterations;
    if (RAND_bytes(fresh.salt.data(), static_cast<int>(fresh.salt.size())) != 1 ||
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pbPin), static_cast<int>(ulLen),
                          fresh.salt.data(), static_cast<int>(fresh.salt.size()),
                          static_cast<int>(fresh.iterations), EVP_sha256(),
                          static_cast<int>(fresh.hash.size()), fresh.hash.data()) != 1) {
        return UK_ERR_DEVICE;
    }
    // Worked out before the fields below are overwritten. Set 1234 as initial and the PIN is the
    // default; change it to 5678 and it is not; change it back to 1234 and it is again. The
    // pin.set test avoids comparing with an initial hash that was never filled in.
    bool isDefault = initial || (pin.set && PinMatches(pin.initial, pbPin, ulLen));
    pin.current = fresh;
    if (initial) pin.initial = fresh;
    pin.isDefault = isDefault;
    pin.set = true;
    pin.maxTries = static_cast<BYTE>(ulTries);
    pin.triesLeft = pin.maxTries;
    return UK_OK;
}

// Repeats the derivation with the stored salt and iteration count, so hashes made with another
// count than kPinIterations still verify. The tries counter is not touched; that is up to the
// caller.
bool PinMatches(const PinHash& stored, const BYTE* pbPin, ULONG ulLen)
{
    std::array<BYTE, kPinHashLen> got{};
    bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pbPin), static_cast<int>(ulLen),
                                stored.salt.data(), static_cast<int>(stored.salt.size()),
                                static_cast<int>(stored.iterations), EVP_sha256(),
                                static_cast<int>(got.size()), got.data()) == 1 &&
              CRYPTO_memcmp(got.data(), stored.hash.data(), got.size()) == 0;
    OPENSSL_cleanse(got.data(), got.size());
    return ok;
}

// Looks a marker up by serial and trusts its contents as parsed. Unlike ReadPresentEntry, it does
// not compare the serial inside with the file name or check that the key's folder exists.
std::optional<PresentKey> ReadPresent(const std::string& serial)
{
    std::vector<BYTE> data;
    if (ReadSmallFile(PresentPath(serial), data, 64) != ERROR_SUCCESS) return std::nullopt;
    return ParsePresent(data);
}

std::string PresentFolderPath()
{
    return PresentFolder();
}

std::optional<PresentKey> ReadPresentEntry(const std::string& entryName)
{
    // Markers are named 'k...'; hidden temporaries, the lock and anything else are none.
    if (entryName.empty() || entryName[0] != 'k' || entryName.find('/') != std::string::npos)
        return std::nullopt;
    std::vector<BYTE> data;
    if (ReadSmallFile(PresentFolder() + "/" + entryName, data, 64) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<PresentKey> key = ParsePresent(data);
    // A marker whose name is not its serial's, or whose key is gone, marks nothing.
    if (!key || PresentPath(key->serial) != PresentFolder() + "/" + entryName ||
        !KeyFolder(key->serial).Exists()) {
        return std::nullopt;
    }
    return key;
}

std::vector<PresentKey> ListPresent()
{
    std::vector<PresentKey> keys;
    DIR* dir = opendir(PresentFolder().c_str());
    if (dir == nullptr) return keys;
    while (dirent* entry = readdir(dir)) {
        if (std::optional<PresentKey> key = ReadPresentEntry(entry->d_name)) keys.push_back(*key);
    }
    closedir(dir);
    // readdir returns entries in no particular order; sorting by serial gives callers the same
    // sequence on every call.
    std::sort(keys.begin(), keys.end(),
              [](const PresentKey& a, const PresentKey& b) { return a.serial < b.serial; });
    return keys;
}

// Writes the two lines ParsePresent expects: generation 3 of AB12 becomes "3\nAB12\n". An existing
// marker for the same serial is replaced, since the path depends on the serial alone.
ULONG WritePresent(const PresentKey& key)
{
    if (CreateDirectoryTree(PresentFolder(), 0700) != ERROR_SUCCESS) return UK_ERR_DEVICE;
    std::string text = std::to_string(key.generation) + "\n" + key.serial + "\n";
    return FromWin32(WriteFileAtomically(PresentPath(key.serial), text.data(), text.size(), 0600));
}

ULONG RemovePresent(const std::string& serial)
{
    if (unlink(PresentPath(serial).c_str()) != 0 && errno != ENOENT) return UK_ERR_DEVICE;
    return UK_OK;
}

// Takes no lock itself. A caller that means to change the rules and save them should hold
// LockUKeyRoot across both steps, as TakeFault does, or another process's counts could be lost.
ULONG LoadFaults(std::vector<FaultRule>& rules)
{
    rules.clear();
    std::vector<BYTE> data;
    ULONG rv = LoadFile(UKeyRoot() + "/" + kFaultsFile, data, kMaxFaultsFile);
    if (rv == UK_ERR_NOT_FOUND) return UK_OK;
    if (rv != UK_OK) return rv;
    Reader r(data);
    uint32_t count;
    // The same limit as for the other formats applies in spirit: a count over 256 is refused
    // before the loop. The magic must match the one in SaveFaults.
    if (!r.Magic("ZUKE") || !r.U32(count) || count > 256) return UK_ERR_DEVICE;
    for (uint32_t i = 0; i < count; ++i) {
        FaultRule rule;
        BYTE remove;
        if (!r.Text(rule.operation, 64) || !r.Text(rule.serial, UK_SERIAL_MAX_LEN) ||
            !r.U8(remove) || !r.U32(rule.code) || !r.U32(rule.after) || !r.U32(rule.times) ||
            !r.U32(rule.seen) || !r.U32(rule.fired)) {
            return UK_ERR_DEVICE;
        }
        rule.remove = remove != 0;
        rules.push_back(std::move(rule));
    }
    return r.AtEnd() ? UK_OK : UK_ERR_DEVICE;
}

ULONG SaveFaults(const std::vector<FaultRule>& rules)
{
    if (CreateDirectoryTree(UKeyRoot(), 0700) != ERROR_SUCCESS) return UK_ERR_DEVICE;
    Writer w;
    w.Bytes(reinterpret_cast<const BYTE*>("ZUKE"), 4);
    w.U32(kFormatVersion);
    w.U32(static_cast<uint32_t>(rules.size()));
    for (const FaultRule& rule : rules) {
        w.Text(rule.operation);
        w.Text(rule.serial);
        w.U8(rule.remove ? 1 : 0);
        w.U32(rule.code);
        w.U32(rule.after);
        w.U32(rule.times);
        w.U32(rule.seen);
        w.U32(rule.fired);
    }
    return FromWin32(
        WriteFileAtomically(UKeyRoot() + "/" + kFaultsFile, w.Out().Data(), w.Out().Size(), 0600));
}

// Counts this call against the matching rules and returns the one that fires, if any. A rule with
// after 2 and times 1 lets two calls pass, fires on the third and then stays quiet. Rules that
// cannot be locked or read count as none, so the operation proceeds normally.
std::optional<FaultRule> TakeFault(const std::string& operation, const std::string& serial)
{
    // Most runs inject nothing: one stat, no lock.
    struct stat st {};
    if (stat((UKeyRoot() + "/" + kFaultsFile).c_str(), &st) != 0) return std::nullopt;
    FileLock lock = LockUKeyRoot();
    if (lock.Error() != ERROR_SUCCESS) return std::nullopt;
    std::vector<FaultRule> rules;
    if (LoadFaults(rules) != UK_OK) return std::nullopt;
    std::optional<FaultRule> fired;
    bool changed = false;
    for (FaultRule& rule : rules) {
        if (rule.operation != operation ||
            (rule.serial != "*" && !EqualNoCase(rule.serial, serial))) {
            continue;
        }
        // A match changes the rule's seen count even when nothing fires, so the list has to be
        // saved for the count to reach the next call or process.
        changed = true;
        // Only one rule fires per call, but the later ones still count it. With two rules of after
        // 0 and times 1, the first call fires the first rule and the second call the second. The
        // increment must stay first in the condition, or short-circuiting would skip it.
        if (++rule.seen > rule.after && rule.fired < rule.times && !fired) {
            ++rule.fired;
            fired = rule;
        }
    }
    if (changed) SaveFaults(rules);
    return fired;
}

// The folder is created first because the lock file lives in it. The caller has to keep the
// returned object for as long as it works on the shared files.
FileLock LockUKeyRoot()
{
    CreateDirectoryTree(UKeyRoot(), 0700);
    return FileLock(UKeyRoot() + "/" + kLockFile);
}

ULONG ClearFaults()
{
    FileLock lock = LockUKeyRoot();
    std::string path = UKeyRoot() + "/" + kFaultsFile;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return UK_ERR_DEVICE;
    return UK_OK;
}

bool IsOperationName(std::string_view name)
{
    return std::any_of(std::begin(kOperations), std::end(kOperations),
                       [&](const char* op) { return name == op; });
}

// Does nothing unless the setting names a file, and drops the line silently if that file cannot be
// opened, so journaling never makes an operation fail. The setting is read again on each call.
void Journal(const std::string& line)
{
    const char* path = std::getenv(kJournalSetting);
    if (path == nullptr || *path == 0) return;
    // O_APPEND places each write at the current end of the file, even with several processes
    // writing. O_NOFOLLOW makes the open fail if the path's last component is a symbolic link.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = line + "\n";
    // One write per line: lines of several processes never interleave.
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

} // namespace ukey
