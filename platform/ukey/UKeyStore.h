// The stand-in keys on disk: $ZELVANE_HOME/ukey/keys/<serial>/ holds one key (its token
// record and its files), $ZELVANE_HOME/ukey/present/<serial> marks an inserted key, and
// $ZELVANE_HOME/ukey/faults the faults a test asked for. Every change is atomic and made under
// the key's lock (or the folder's, for markers and faults), so processes share the keys.
#pragma once

#include "platform/core/StateRoot.h"
#include "platform/core/WinTypes.h"
#include "platform/ukey/UKeyFunctionList.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ukey {

// Bytes that may hold a secret: wiped when released.
class SecureBytes {
public:
    SecureBytes() = default;
    SecureBytes(const BYTE* pb, size_t cb) : m_data(pb, pb + cb) {}
    ~SecureBytes() { Wipe(); }
    SecureBytes(const SecureBytes& other) = default;
    SecureBytes(SecureBytes&& other) noexcept : m_data(std::move(other.m_data)) {}
    SecureBytes& operator=(const SecureBytes& other);
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    void Wipe();
    void Resize(size_t cb) { m_data.resize(cb); }
    std::vector<BYTE>& Get() { return m_data; }
    const std::vector<BYTE>& Get() const { return m_data; }
    size_t Size() const { return m_data.size(); }
    BYTE* Data() { return m_data.data(); }
    const BYTE* Data() const { return m_data.data(); }

private:
    std::vector<BYTE> m_data;
};

inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kPinHashLen = 32;
// Tries fit the nibble of the wrong-PIN status word.
inline constexpr ULONG kMaxTries = 15;

// A PIN as the key keeps it: only salted PBKDF2-SHA-256 values, the current one and the one set
// at creation or initialisation (the default, which GetRetryTimes reports).
struct PinHash {
    std::array<BYTE, kSaltLen> salt{};
    uint32_t iterations = 0;
    std::array<BYTE, kPinHashLen> hash{};
};
struct PinState {
    bool set = false;
    PinHash current;
    PinHash initial;
    BYTE triesLeft = 0;
    BYTE maxTries = 0;
    bool isDefault = false;
};

struct TokenState {
    std::string serial; // as created; names compare it without case
    std::string label;
    std::array<BYTE, UK_UNLOCK_DATA_LEN> unlockData{};
    bool mfPresent = false;
    uint32_t epoch = 1;      // changes whenever the file system is wiped or made
    uint32_t insertions = 0; // the generation of the latest insertion
    PinState admin;
    PinState user;
};

struct DataObject {
    std::string name;
    SecureBytes data;
};

// What DeleteMF wipes. Key files carry the key pairs of the containers ({type, number} ids),
// kept here so that a container's deletion and the wipe take them along.
struct FileSystem {
    std::vector<UK_CONTAINER_RECORD> containers;
    std::map<uint16_t, std::vector<BYTE>> certificates;
    std::vector<DataObject> objects;
    std::map<uint16_t, SecureBytes> keyFiles;
};

inline uint16_t FileId(const BYTE* pbId)
{
    return static_cast<uint16_t>((pbId[0] << 8) | pbId[1]);
}

// $ZELVANE_HOME/ukey.
std::string UKeyRoot();
// 1 to 32 characters of [A-Za-z0-9._-].
bool IsValidSerial(std::string_view serial);
// The serial of a stand-in device name, compared without case; nullopt when it is none.
std::optional<std::string> SerialFromDeviceName(std::string_view name);
std::string DeviceName(const std::string& serial);

// One key's folder and lock. Open() takes the lock; every other call needs it held.
class KeyFolder {
public:
    explicit KeyFolder(const std::string& serial);
    // UK_ERR_NOT_FOUND when the key does not exist (and create is false).
    ULONG Open(bool create);
    const std::string& Path() const { return m_path; }
    bool Exists() const;
    ULONG LoadToken(TokenState& token) const;
    ULONG SaveToken(const TokenState& token) const;
    ULONG LoadFiles(FileSystem& files) const;
    ULONG SaveFiles(const FileSystem& files) const;
    ULONG RemoveFiles() const;
    ULONG RemoveAll();

private:
    std::string m_path;
    std::optional<FileLock> m_lock;
};

// Sets a PIN with a fresh salt; initial also makes it the default.
ULONG SetPin(PinState& pin, const BYTE* pbPin, ULONG ulLen, ULONG ulTries, bool initial);
bool PinMatches(const PinHash& stored, const BYTE* pbPin, ULONG ulLen);

// Inserted keys.
struct PresentKey {
    std::string serial;
    uint32_t generation = 0;
};
std::optional<PresentKey> ReadPresent(const std::string& serial);
std::vector<PresentKey> ListPresent();
// The folder of the markers, and the key the marker of that entry name marks, if any.
std::string PresentFolderPath();
std::optional<PresentKey> ReadPresentEntry(const std::string& entryName);
ULONG WritePresent(const PresentKey& key);
ULONG RemovePresent(const std::string& serial);

// Faults a test injects: the call of the operation on the key (or on any key, serial "*")
// answers the code, or finds its key removed, for `times` calls after `after` calls passed.
struct FaultRule {
    std::string operation;
    std::string serial;
    bool remove = false;
    ULONG code = 0;
    uint32_t after = 0;
    uint32_t times = 1;
    uint32_t seen = 0;
    uint32_t fired = 0;
};
ULONG LoadFaults(std::vector<FaultRule>& rules);
ULONG SaveFaults(const std::vector<FaultRule>& rules);
// Counts the call against every matching rule; the first rule that fires decides.
std::optional<FaultRule> TakeFault(const std::string& operation, const std::string& serial);
ULONG ClearFaults();
// The operations a fault may name (the table's).
bool IsOperationName(std::string_view name);

// The lock of the inserted-key markers and the faults.
FileLock LockUKeyRoot();

// One line to the file ZELVANE_UKEY_JOURNAL names, when it names one.
void Journal(const std::string& line);

} // namespace ukey
