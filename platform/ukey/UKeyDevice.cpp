// The operations of the stand-in's function table. Every call takes the key's lock, reads the
// key's records, and writes back what it changed before it answers; the handle itself holds only
// which insertion of which key it was opened on and its login state.
#include "platform/ukey/UKeyDevice.h"

#include "platform/sync/NamedMutex.h"
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyCrypto.h"
#include "platform/ukey/UKeyStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/rand.h>

using namespace ukey;

namespace {

// ISO 7816 answers of the APDU interface.
constexpr WORD kSwSuccess = 0x9000;
constexpr BYTE kClaVendor = 0xB0;
constexpr BYTE kInsGetSerial = 0x61;
constexpr BYTE kInsResetUserPin = 0x22;
constexpr BYTE kInsClearState = 0x99;
constexpr BYTE kInsCipher = 0x9B;
constexpr size_t kApduHeader = 4;
constexpr size_t kApduFrame = 4; // the 2-byte length before the data and SW1 SW2 after it
constexpr ULONG kFirstHandle = 0x1000;

// The mutex callers take to share one key across processes: "Global\\" and the device name
// without its first five characters, alive while a handle of this process is open on the key.
HANDLE CreateKeyMutex(const char* pszName)
{
    constexpr size_t kSkipped = 5;
    std::u16string name = u"Global\\";
    for (const char* p = pszName + kSkipped; *p != '\0'; ++p)
        name += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return CreateMutexW(nullptr, FALSE, name.c_str());
}

struct Session {
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        if (mutex != nullptr) CloseHandle(mutex);
    }
    HANDLE mutex = nullptr;
    CipherEngine engine; // one per handle: loaded by its own APDUs, never shared
    std::string serial;
    uint32_t generation = 0;
    // The key's epoch at the latest successful login of each type; 0 = logged out.
    uint32_t userEpoch = 0;
    uint32_t adminEpoch = 0;
};

// Handles are never reused, so a closed one can never reach another key. The tables are never
// destroyed: the library that loaded this one closes what is left (Finalize) from its own unload,
// which at process exit comes after this library's statics would have been destroyed.
std::mutex& g_sessionsLock = *new std::mutex;
std::map<ULONG_PTR, std::shared_ptr<Session>>& g_sessions =
    *new std::map<ULONG_PTR, std::shared_ptr<Session>>;
ULONG_PTR g_nextHandle = kFirstHandle;

std::shared_ptr<Session> FindSession(UK_HANDLE hToken)
{
    std::lock_guard<std::mutex> guard(g_sessionsLock);
    auto it = g_sessions.find(reinterpret_cast<ULONG_PTR>(hToken));
    return it == g_sessions.end() ? nullptr : it->second;
}

std::string Hex(const BYTE* pb, size_t cb)
{
    std::string out;
    char buf[3];
    for (size_t i = 0; i < cb; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", pb[i]);
        out += buf;
    }
    return out;
}

// One call through the table: resolves the handle, applies an injected fault, and journals
// the call with the lengths and numbers it was given (never a PIN or data byte).
class Call {
public:
    Call(const char* pszOperation, UK_HANDLE hToken) : m_operation(pszOperation)
    {
        m_session = FindSession(hToken);
        if (m_session) m_serial = m_session->serial;
    }
    Call(const char* pszOperation, std::string serial)
        : m_operation(pszOperation), m_serial(std::move(serial))
    {
    }

    void Note(const char* name, ULONG_PTR value) { NoteText(name, std::to_string(value)); }
    // The journal is a witness, not a step: running out of memory for it fails nothing.
    void NoteText(const char* name, const std::string& text) noexcept
    {
        try {
            m_detail += " " + std::string(name) + "=" + text;
        } catch (...) {
        }
    }

    // The answer an injected fault gives instead of the operation, or UK_OK to go on.
    ULONG Fault()
    {
        std::optional<FaultRule> fault = TakeFault(m_operation, m_serial.empty() ? "-" : m_serial);
        if (!fault) return UK_OK;
        if (!fault->remove) return fault->code;
        if (!m_serial.empty()) UKeyRemove(m_serial);
        return UK_OK;
    }

    ULONG Finish(ULONG rv) noexcept
    {
        char result[16];
        std::snprintf(result, sizeof result, "0x%08X", rv);
        try {
            Journal(m_operation + " serial=" + (m_serial.empty() ? "-" : m_serial) + m_detail +
                    " result=" + result);
        } catch (...) {
        }
        return rv;
    }

    Session* GetSession() const { return m_session.get(); }

private:
    std::string m_operation;
    std::string m_serial;
    std::string m_detail;
    std::shared_ptr<Session> m_session;
};

// The key of a handle, locked, with its token record; fails when the handle is unknown or its
// key is no longer the insertion it was opened on.
class OpenKey {
public:
    ULONG Open(const Call& call)
    {
        Session* session = call.GetSession();
        if (session == nullptr) return UK_ERR_BAD_HANDLE;
        m_session = session;
        m_folder.emplace(session->serial);
        if (m_folder->Open(false) != UK_OK) return UK_ERR_KEY_REMOVED;
        std::optional<PresentKey> present = ReadPresent(session->serial);
        if (!present || present->generation != session->generation) return UK_ERR_KEY_REMOVED;
        ULONG rv = m_folder->LoadToken(token);
        return rv == UK_ERR_NOT_FOUND ? UK_ERR_KEY_REMOVED : rv;
    }
    // The file system exists between InitTokenFile (or creation) and DeleteMF.
    ULONG OpenFiles(const Call& call)
    {
        if (ULONG rv = Open(call)) return rv;
        if (!token.mfPresent) return UK_ERR_NOT_FOUND;
        return m_folder->LoadFiles(files);
    }
    ULONG NeedUser() const
    {
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        return m_session->userEpoch == token.epoch ? UK_OK : UK_ERR_LOGIN_REQUIRED;
    }
    ULONG NeedAdmin() const
    {
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        return m_session->adminEpoch == token.epoch ? UK_OK : UK_ERR_LOGIN_REQUIRED;
    }
    void SetLogin(ULONG ulType, bool loggedIn)
    {
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        uint32_t& epoch = ulType == UK_PIN_ADMIN ? m_session->adminEpoch : m_session->userEpoch;
        epoch = loggedIn ? token.epoch : 0;
    }
    void LogOut()
    {
        SetLogin(UK_PIN_USER, false);
        SetLogin(UK_PIN_ADMIN, false);
    }
    ULONG SaveToken() { return m_folder->SaveToken(token); }
    ULONG SaveFiles() { return m_folder->SaveFiles(files); }
    ULONG RemoveFiles() { return m_folder->RemoveFiles(); }

    PinState& Pin(ULONG ulType) { return ulType == UK_PIN_ADMIN ? token.admin : token.user; }

    TokenState token;
    FileSystem files;

private:
    Session* m_session = nullptr;
    std::optional<KeyFolder> m_folder;
};

// Exported entry points never let an exception out: a failed allocation is the device failing.
template <typename Body> ULONG Run(Call& call, Body body)
{
    try {
        if (ULONG rv = call.Fault()) return call.Finish(rv);
        return call.Finish(body());
    } catch (...) {
        return call.Finish(UK_ERR_DEVICE);
    }
}

ULONG CheckPinTypes(ULONG ulType, ULONG ulType2)
{
    return ulType == ulType2 && (ulType == UK_PIN_USER || ulType == UK_PIN_ADMIN)
               ? UK_OK
               : UK_ERR_NO_SUCH_PIN;
}

ULONG CheckPin(const BYTE* pbPin, ULONG ulLen)
{
    if (pbPin == nullptr) return UK_ERR_BAD_ARGUMENT;
    return ulLen >= 1 && ulLen <= UK_PIN_MAX_LEN ? UK_OK : UK_ERR_WRONG_LENGTH;
}

// The try is spent and on disk before the PIN is compared, so a caller that kills the
// process on a wrong answer never gets it back; the right PIN restores the maximum.
ULONG VerifyCounting(OpenKey& key, ULONG ulType, const BYTE* pbPin, ULONG ulLen)
{
    PinState& pin = key.Pin(ulType);
    if (!pin.set) return UK_ERR_NOT_FOUND;
    if (pin.triesLeft == 0) return UK_ERR_PIN_BLOCKED;
    --pin.triesLeft;
    if (ULONG rv = key.SaveToken()) return rv;
    if (!PinMatches(pin.current, pbPin, ulLen)) return UK_ERR_PIN_INCORRECT | pin.triesLeft;
    pin.triesLeft = pin.maxTries;
    return key.SaveToken();
}

// The administrator resets the user PIN (UnblockPIN and its APDU).
ULONG ResetUserPin(OpenKey& key, const BYTE* pbPin, ULONG ulLen)
{
    if (!key.token.mfPresent) return UK_ERR_NOT_FOUND;
    if (ULONG rv = key.NeedAdmin()) return rv;
    if (ULONG rv = SetPin(key.token.user, pbPin, ulLen, key.token.user.maxTries, false)) return rv;
    return key.SaveToken();
}

ULONG ToSw(ULONG rv)
{
    return rv == UK_OK ? kSwSuccess : ((rv & UK_SW_BASE) != 0 ? (rv & 0xFFFF) : 0x6F00);
}

// Bounded lengths of texts the caller gives: longer than cchMax (no terminator within
// cchMax + 1 bytes) counts as cchMax + 1.
size_t BoundedLength(const char* psz, size_t cchMax)
{
    return strnlen(psz, cchMax + 1);
}

UK_CONTAINER_RECORD* FindContainer(FileSystem& files, BYTE number)
{
    for (UK_CONTAINER_RECORD& record : files.containers)
        if (record.Number == number) return &record;
    return nullptr;
}

bool IsCertificateId(const FileSystem& files, uint16_t id)
{
    for (const UK_CONTAINER_RECORD& record : files.containers) {
        if (id == FileId(record.ExchCertId) || id == FileId(record.SignCertId)) return true;
    }
    return false;
}

DataObject* FindObject(FileSystem& files, const UK_DATAOBJ_RECORD& record)
{
    size_t cch = BoundedLength(record.Name, UK_DATAOBJ_NAME_MAX_LEN);
    for (DataObject& object : files.objects)
        if (object.name.size() == cch && std::memcmp(object.name.data(), record.Name, cch) == 0)
            return &object;
    return nullptr;
}

// The two-call length protocol of the read slots: a null buffer asks for the length, a short
// one is told it.
ULONG CopyOut(const BYTE* pbData, size_t cbData, BYTE* pbOut, ULONG* pulLen)
{
    if (pbOut == nullptr) {
        *pulLen = static_cast<ULONG>(cbData);
        return UK_OK;
    }
    if (*pulLen < cbData) {
        *pulLen = static_cast<ULONG>(cbData);
        return UK_ERR_BUFFER_TOO_SMALL;
    }
    if (cbData > 0) std::memcpy(pbOut, pbData, cbData);
    *pulLen = static_cast<ULONG>(cbData);
    return UK_OK;
}

// The count protocol of the listing slots: the count receives the number found; without a
// buffer that is all, a buffer with too little room is told it; otherwise fill(i) writes entry i.
template <typename Fill>
ULONG ListOut(Call& call, size_t cFound, bool bBuffer, ULONG* pulCount, Fill fill)
{
    const ULONG ulRoom = *pulCount;
    *pulCount = static_cast<ULONG>(cFound);
    call.Note("count", cFound);
    if (!bBuffer) return UK_OK;
    if (ulRoom < cFound) return UK_ERR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < cFound; ++i)
        fill(i);
    return UK_OK;
}

void PutU32(BYTE* pb, uint32_t value)
{
    std::memcpy(pb, &value, sizeof value);
}

// The cipher engine's APDUs: a fetch into a short buffer is told the length and keeps its result.
ULONG CipherCommand(Call& call, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbResponse,
                    ULONG* pulResponseLen)
{
    CipherEngine& engine = call.GetSession()->engine;
    const bool fetch = ulCommandLen > 2 && pbCommand[2] == 0x02 && engine.hasPending;
    const size_t cbNeed = kApduFrame + (fetch ? engine.pending.Size() : 0);
    if (pbResponse == nullptr || *pulResponseLen < cbNeed) {
        *pulResponseLen = static_cast<ULONG>(cbNeed);
        return UK_ERR_BUFFER_TOO_SMALL;
    }
    SecureBytes data;
    const WORD sw = CipherApdu(engine, pbCommand, ulCommandLen, data);
    pbResponse[0] = static_cast<BYTE>(data.Size() >> 8);
    pbResponse[1] = static_cast<BYTE>(data.Size());
    if (data.Size() > 0) std::memcpy(pbResponse + 2, data.Data(), data.Size());
    pbResponse[2 + data.Size()] = static_cast<BYTE>(sw >> 8);
    pbResponse[3 + data.Size()] = static_cast<BYTE>(sw);
    *pulResponseLen = static_cast<ULONG>(kApduFrame + data.Size());
    call.Note("out", *pulResponseLen);
    return sw == kSwSuccess ? UK_OK : (UK_SW_BASE | sw);
}

// ---- slots -------------------------------------------------------------------------------

ULONG Initialize(const char* /*pszApplication*/)
{
    Call call("Initialize", std::string());
    return Run(call, [] { return UK_OK; });
}

ULONG Finalize(ULONG /*ulReserved*/)
{
    Call call("Finalize", std::string());
    return Run(call, [] {
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        g_sessions.clear();
        return UK_OK;
    });
}

ULONG EnumToken(char* pszNames, ULONG* pulCount)
{
    Call call("uk_EnumToken", std::string());
    if (pulCount != nullptr) call.Note("room", pszNames != nullptr ? *pulCount : 0);
    return Run(call, [&]() -> ULONG {
        if (pulCount == nullptr) return UK_ERR_BAD_ARGUMENT;
        std::vector<PresentKey> keys = ListPresent();
        return ListOut(call, keys.size(), pszNames != nullptr, pulCount, [&](size_t i) {
            char* entry = pszNames + i * UK_TOKEN_NAME_LEN;
            std::memset(entry, 0, UK_TOKEN_NAME_LEN);
            std::string name = DeviceName(keys[i].serial);
            std::memcpy(entry, name.data(), name.size());
        });
    });
}

ULONG OpenToken(const char* pszName, UK_HANDLE* phToken)
{
    std::optional<std::string> serial;
    if (pszName != nullptr && BoundedLength(pszName, UK_TOKEN_NAME_LEN - 1) < UK_TOKEN_NAME_LEN)
        serial = SerialFromDeviceName(pszName);
    Call call("OpenToken", serial.value_or(std::string()));
    return Run(call, [&]() -> ULONG {
        if (pszName == nullptr || phToken == nullptr || !serial) return UK_ERR_BAD_ARGUMENT;
        KeyFolder folder(*serial);
        if (folder.Open(false) != UK_OK) return UK_ERR_KEY_REMOVED;
        std::optional<PresentKey> present = ReadPresent(*serial);
        TokenState token;
        if (!present || folder.LoadToken(token) != UK_OK ||
            present->generation != token.insertions) {
            return UK_ERR_KEY_REMOVED;
        }
        auto session = std::make_shared<Session>();
        session->serial = token.serial;
        session->generation = present->generation;
        session->mutex = CreateKeyMutex(pszName);
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        ULONG_PTR handle = g_nextHandle++;
        g_sessions[handle] = std::move(session);
        *phToken = reinterpret_cast<UK_HANDLE>(handle);
        return UK_OK;
    });
}

ULONG CloseToken(UK_HANDLE hToken)
{
    Call call("CloseToken", hToken);
    return Run(call, [&]() -> ULONG {
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        return g_sessions.erase(reinterpret_cast<ULONG_PTR>(hToken)) == 1 ? UK_OK
                                                                          : UK_ERR_BAD_HANDLE;
    });
}

ULONG SendAPDUCmd(UK_HANDLE hToken, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbResponse,
                  ULONG* pulResponseLen)
{
    Call call("SendAPDUCmd", hToken);
    if (pbCommand != nullptr)
        call.NoteText("apdu", Hex(pbCommand, std::min<ULONG>(ulCommandLen, kApduHeader)));
    call.Note("in", ulCommandLen);
    return Run(call, [&]() -> ULONG {
        if (pbCommand == nullptr || pulResponseLen == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        if (ulCommandLen >= kApduHeader && pbCommand[0] == kClaVendor &&
            pbCommand[1] == kInsCipher) {
            return CipherCommand(call, pbCommand, ulCommandLen, pbResponse, pulResponseLen);
        }
        // What the command answers is known before it runs, so a short buffer changes nothing.
        WORD sw = kSwSuccess;
        std::string data;
        if (ulCommandLen < kApduHeader) {
            sw = static_cast<WORD>(UK_ERR_WRONG_LENGTH & 0xFFFF);
        } else if (pbCommand[0] != kClaVendor) {
            sw = static_cast<WORD>(UK_ERR_UNKNOWN_INS & 0xFFFF);
        } else if (pbCommand[1] == kInsGetSerial) {
            if (ulCommandLen != kApduHeader + 1)
                sw = 0x6700;
            else if (pbCommand[2] != 0 || pbCommand[3] != 0)
                sw = 0x6A81;
            else
                data = key.token.serial;
        } else if (pbCommand[1] == kInsClearState) {
            if (ulCommandLen != kApduHeader)
                sw = 0x6700;
            else if (pbCommand[2] != 0 || pbCommand[3] != 0)
                sw = 0x6A81;
        } else if (pbCommand[1] == kInsResetUserPin) {
            ULONG ulPin = ulCommandLen > kApduHeader ? pbCommand[kApduHeader] : 0;
            if (ulCommandLen <= kApduHeader || ulCommandLen != kApduHeader + 1 + ulPin ||
                ulPin == 0 || ulPin > UK_PIN_MAX_LEN) {
                sw = 0x6700;
            } else if (pbCommand[2] != 0 || pbCommand[3] != 1) {
                sw = 0x6A81;
            }
        } else {
            sw = static_cast<WORD>(UK_ERR_UNKNOWN_INS & 0xFFFF);
        }
        const size_t cbNeed = kApduFrame + data.size();
        if (pbResponse == nullptr || *pulResponseLen < cbNeed) {
            *pulResponseLen = static_cast<ULONG>(cbNeed);
            return UK_ERR_BUFFER_TOO_SMALL;
        }
        if (sw == kSwSuccess && pbCommand[1] == kInsClearState) key.LogOut();
        if (sw == kSwSuccess && pbCommand[1] == kInsResetUserPin) {
            sw = static_cast<WORD>(
                ToSw(ResetUserPin(key, pbCommand + kApduHeader + 1, pbCommand[kApduHeader])));
        }
        if (sw != kSwSuccess) data.clear();
        pbResponse[0] = static_cast<BYTE>(data.size() >> 8);
        pbResponse[1] = static_cast<BYTE>(data.size());
        std::memcpy(pbResponse + 2, data.data(), data.size());
        pbResponse[2 + data.size()] = static_cast<BYTE>(sw >> 8);
        pbResponse[3 + data.size()] = static_cast<BYTE>(sw);
        *pulResponseLen = static_cast<ULONG>(kApduFrame + data.size());
        call.Note("out", *pulResponseLen);
        return sw == kSwSuccess ? UK_OK : (UK_SW_BASE | sw);
    });
}

ULONG GetTokenLabel(UK_HANDLE hToken, char* pszLabel, ULONG* pulLen)
{
    Call call("GetTokenLabel", hToken);
    return Run(call, [&]() -> ULONG {
        if (pulLen == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        const size_t cbNeed = key.token.label.size() + 1;
        if (pszLabel == nullptr || *pulLen < cbNeed) {
            ULONG rv = pszLabel == nullptr ? UK_OK : UK_ERR_BUFFER_TOO_SMALL;
            *pulLen = static_cast<ULONG>(cbNeed);
            return rv;
        }
        std::memcpy(pszLabel, key.token.label.c_str(), cbNeed);
        *pulLen = static_cast<ULONG>(key.token.label.size());
        return UK_OK;
    });
}

ULONG SetTokenLabel(UK_HANDLE hToken, const char* pszLabel, ULONG ulLen)
{
    Call call("SetTokenLabel", hToken);
    call.Note("len", ulLen);
    return Run(call, [&]() -> ULONG {
        if (pszLabel == nullptr && ulLen > 0) return UK_ERR_BAD_ARGUMENT;
        if (ulLen > UK_LABEL_MAX_LEN) return UK_ERR_WRONG_LENGTH;
        std::string label(pszLabel, ulLen);
        if (label.find('\0') != std::string::npos) return UK_ERR_BAD_DATA;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        key.token.label = label;
        return key.SaveToken();
    });
}

ULONG GetDevInfo(UK_HANDLE hToken, BYTE* pbRequest)
{
    Call call("GetDevInfo", hToken);
    if (pbRequest != nullptr) call.Note("code", pbRequest[0]);
    return Run(call, [&]() -> ULONG {
        if (pbRequest == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        if (pbRequest[0] == UK_DEVINFO_SERIAL) {
            std::memset(pbRequest + UK_DEVINFO_SERIAL_OFFSET, 0,
                        UK_DEVINFO_SERIAL_LEN_OFFSET + 4 - UK_DEVINFO_SERIAL_OFFSET);
            std::memcpy(pbRequest + UK_DEVINFO_SERIAL_OFFSET, key.token.serial.data(),
                        key.token.serial.size());
            PutU32(pbRequest + UK_DEVINFO_SERIAL_LEN_OFFSET,
                   static_cast<uint32_t>(key.token.serial.size()));
            return UK_OK;
        }
        if (pbRequest[0] == UK_DEVINFO_UNLOCK_DATA) {
            std::memset(pbRequest + UK_DEVINFO_UNLOCK_OFFSET, 0,
                        UK_DEVINFO_UNLOCK_LEN_OFFSET + 4 - UK_DEVINFO_UNLOCK_OFFSET);
            std::memcpy(pbRequest + UK_DEVINFO_UNLOCK_OFFSET, key.token.unlockData.data(),
                        key.token.unlockData.size());
            PutU32(pbRequest + UK_DEVINFO_UNLOCK_LEN_OFFSET, UK_UNLOCK_DATA_LEN);
            return UK_OK;
        }
        return UK_ERR_NOT_SUPPORTED;
    });
}

ULONG ModifyPIN(UK_HANDLE hToken, ULONG ulType, ULONG ulType2, const BYTE* pbOldPin, ULONG ulOldLen,
                const BYTE* pbNewPin, ULONG ulNewLen)
{
    Call call("ModifyPIN", hToken);
    call.Note("type", ulType);
    call.Note("oldlen", ulOldLen);
    call.Note("newlen", ulNewLen);
    return Run(call, [&]() -> ULONG {
        if (ULONG rv = CheckPinTypes(ulType, ulType2)) return rv;
        if (ULONG rv = CheckPin(pbOldPin, ulOldLen)) return rv;
        if (ULONG rv = CheckPin(pbNewPin, ulNewLen)) return rv;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        if (!key.token.mfPresent) return UK_ERR_NOT_FOUND;
        if (ULONG rv = VerifyCounting(key, ulType, pbOldPin, ulOldLen)) return rv;
        PinState& pin = key.Pin(ulType);
        if (ULONG rv = SetPin(pin, pbNewPin, ulNewLen, pin.maxTries, false)) return rv;
        return key.SaveToken();
    });
}

ULONG UnblockPIN(UK_HANDLE hToken, ULONG ulType, ULONG ulType2, const BYTE* pbPin, ULONG ulLen)
{
    Call call("UnblockPIN", hToken);
    call.Note("type", ulType);
    call.Note("len", ulLen);
    return Run(call, [&]() -> ULONG {
        if (ulType != UK_PIN_USER || ulType2 != UK_PIN_USER) return UK_ERR_NO_SUCH_PIN;
        if (ULONG rv = CheckPin(pbPin, ulLen)) return rv;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        return ResetUserPin(key, pbPin, ulLen);
    });
}

ULONG Login(UK_HANDLE hToken, ULONG ulType, ULONG ulType2, const BYTE* pbPin, ULONG ulLen)
{
    Call call("Login", hToken);
    call.Note("type", ulType);
    call.Note("len", ulLen);
    return Run(call, [&]() -> ULONG {
        if (ULONG rv = CheckPinTypes(ulType, ulType2)) return rv;
        if (ULONG rv = CheckPin(pbPin, ulLen)) return rv;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        if (!key.token.mfPresent) return UK_ERR_NOT_FOUND;
        ULONG rv = VerifyCounting(key, ulType, pbPin, ulLen);
        key.SetLogin(ulType, rv == UK_OK);
        return rv;
    });
}

ULONG GetRetryTimes(UK_HANDLE hToken, ULONG ulType, ULONG ulType2, ULONG* pulInfo)
{
    Call call("GetRetryTimes", hToken);
    call.Note("type", ulType);
    return Run(call, [&]() -> ULONG {
        if (pulInfo == nullptr) return UK_ERR_BAD_ARGUMENT;
        if (ULONG rv = CheckPinTypes(ulType, ulType2)) return rv;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        if (!key.token.mfPresent) return UK_ERR_NOT_FOUND;
        const PinState& pin = key.Pin(ulType);
        *pulInfo = pin.triesLeft | (static_cast<ULONG>(pin.maxTries) << 8) |
                   (pin.isDefault ? UK_PIN_DEFAULT_FLAG : 0);
        return UK_OK;
    });
}

ULONG GenRandom(UK_HANDLE hToken, BYTE* pbRandom, ULONG ulLen)
{
    Call call("GenRandom", hToken);
    call.Note("len", ulLen);
    return Run(call, [&]() -> ULONG {
        if (pbRandom == nullptr) return UK_ERR_BAD_ARGUMENT;
        if (ulLen == 0 || ulLen > UK_RANDOM_MAX_LEN) return UK_ERR_WRONG_LENGTH;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        return RAND_bytes(pbRandom, static_cast<int>(ulLen)) == 1 ? UK_OK : UK_ERR_DEVICE;
    });
}

ULONG CheckDevicePath(const char* pszPath, ULONG* pulVendorId, ULONG* pulProductId)
{
    Call call("CheckDevicePath", std::string());
    return Run(call, [&]() -> ULONG {
        if (pszPath == nullptr) return UK_ERR_BAD_ARGUMENT;
        if (BoundedLength(pszPath, UK_TOKEN_NAME_LEN - 1) >= UK_TOKEN_NAME_LEN ||
            !SerialFromDeviceName(pszPath)) {
            return UK_ERR_NOT_FOUND;
        }
        if (pulVendorId != nullptr) *pulVendorId = UK_VENDOR_ID;
        if (pulProductId != nullptr) *pulProductId = UK_PRODUCT_ID;
        return UK_OK;
    });
}

ULONG InitTokenFile(UK_HANDLE hToken, const BYTE* pbAdminPin, ULONG ulAdminLen, ULONG ulAdminTries,
                    const BYTE* pbUserPin, ULONG ulUserLen, ULONG ulUserTries, const char* pszLabel,
                    ULONG /*ulReserved*/)
{
    Call call("InitTokenFile", hToken);
    call.Note("adminlen", pbAdminPin != nullptr ? ulAdminLen : 0);
    call.Note("admintries", ulAdminTries);
    call.Note("userlen", ulUserLen);
    call.Note("usertries", ulUserTries);
    return Run(call, [&]() -> ULONG {
        if (pbAdminPin != nullptr) {
            if (ULONG rv = CheckPin(pbAdminPin, ulAdminLen)) return rv;
        }
        if (ULONG rv = CheckPin(pbUserPin, ulUserLen)) return rv;
        if (ulAdminTries == 0 || ulAdminTries > kMaxTries || ulUserTries == 0 ||
            ulUserTries > kMaxTries) {
            return UK_ERR_BAD_DATA;
        }
        if (pszLabel != nullptr && BoundedLength(pszLabel, UK_LABEL_MAX_LEN) > UK_LABEL_MAX_LEN)
            return UK_ERR_WRONG_LENGTH;
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        if (key.token.mfPresent) return UK_ERR_WRONG_STATE;
        TokenState& token = key.token;
        if (pbAdminPin != nullptr) {
            if (ULONG rv = SetPin(token.admin, pbAdminPin, ulAdminLen, ulAdminTries, true))
                return rv;
        } else {
            // Kept PIN, kept count: a wipe must not hand out fresh guesses at it.
            token.admin.maxTries = static_cast<BYTE>(ulAdminTries);
            token.admin.triesLeft = std::min(token.admin.triesLeft, token.admin.maxTries);
        }
        token.user = PinState{};
        if (ULONG rv = SetPin(token.user, pbUserPin, ulUserLen, ulUserTries, true)) return rv;
        if (pszLabel != nullptr) token.label = pszLabel;
        // An empty file system first: the token's flag is what makes it count.
        if (ULONG rv = key.SaveFiles()) return rv;
        token.mfPresent = true;
        ++token.epoch;
        return key.SaveToken();
    });
}

ULONG DeleteMF(UK_HANDLE hToken)
{
    Call call("DeleteMF", hToken);
    return Run(call, [&]() -> ULONG {
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        if (!key.token.mfPresent) return UK_ERR_NOT_FOUND;
        key.token.mfPresent = false;
        key.token.user = PinState{};
        ++key.token.epoch; // every handle's login ends with the file system it was made on
        key.LogOut();
        if (ULONG rv = key.SaveToken()) return rv;
        return key.RemoveFiles();
    });
}

ULONG SelectAppDF(UK_HANDLE hToken)
{
    Call call("SelectAppDF", hToken);
    return Run(call, [&]() -> ULONG {
        OpenKey key;
        if (ULONG rv = key.Open(call)) return rv;
        return key.token.mfPresent ? UK_OK : UK_ERR_NOT_FOUND;
    });
}

ULONG EnumContainer(UK_HANDLE hToken, UK_CONTAINER_RECORD* pRecords, ULONG* pulCount)
{
    Call call("EnumContainer", hToken);
    return Run(call, [&]() -> ULONG {
        if (pulCount == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        const std::vector<UK_CONTAINER_RECORD>& records = key.files.containers;
        return ListOut(call, records.size(), pRecords != nullptr, pulCount,
                       [&](size_t i) { pRecords[i] = records[i]; });
    });
}

ULONG CreateContainer(UK_HANDLE hToken, UK_CONTAINER_RECORD* pRecord)
{
    Call call("CreateContainer", hToken);
    return Run(call, [&]() -> ULONG {
        if (pRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        size_t cch = BoundedLength(pRecord->Name, UK_CONTAINER_NAME_MAX_LEN);
        if (cch == 0 || cch > UK_CONTAINER_NAME_MAX_LEN) return UK_ERR_WRONG_LENGTH;
        std::string name(pRecord->Name, cch);
        std::vector<UK_CONTAINER_RECORD>& records = key.files.containers;
        for (const UK_CONTAINER_RECORD& record : records)
            if (name == record.Name) return UK_ERR_EXISTS;
        if (records.size() >= UK_MAX_CONTAINERS) return UK_ERR_FULL;
        BYTE number = 1;
        while (FindContainer(key.files, number) != nullptr)
            ++number;
        // Container k: exchange pair and certificate number 2k, signature ones 2k + 1. The
        // key-pair types are the caller's to set when it makes the pair.
        UK_CONTAINER_RECORD record{};
        record.Number = number;
        const auto exch = static_cast<BYTE>(2 * number), sign = static_cast<BYTE>(2 * number + 1);
        record.ExchPubId[1] = record.ExchPriId[1] = exch;
        record.SignPubId[1] = record.SignPriId[1] = sign;
        record.ExchCertId[0] = record.SignCertId[0] = UK_FILE_CERT;
        record.ExchCertId[1] = exch;
        record.SignCertId[1] = sign;
        std::memcpy(record.Name, name.data(), name.size());
        records.push_back(record);
        if (ULONG rv = key.SaveFiles()) return rv;
        *pRecord = record;
        return UK_OK;
    });
}

ULONG DeleteContainer(UK_HANDLE hToken, UK_CONTAINER_RECORD* pRecord)
{
    Call call("DeleteContainer", hToken);
    if (pRecord != nullptr) call.Note("number", pRecord->Number);
    return Run(call, [&]() -> ULONG {
        if (pRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        UK_CONTAINER_RECORD* record = FindContainer(key.files, pRecord->Number);
        if (record == nullptr) return UK_ERR_NOT_FOUND;
        // Its certificates and key pairs go with it.
        key.files.certificates.erase(FileId(record->ExchCertId));
        key.files.certificates.erase(FileId(record->SignCertId));
        const BYTE exch = record->ExchPriId[1], sign = record->SignPriId[1];
        std::erase_if(key.files.keyFiles, [&](const auto& entry) {
            const auto number = static_cast<BYTE>(entry.first & 0xFF);
            return number == exch || number == sign;
        });
        std::erase_if(key.files.containers,
                      [&](const UK_CONTAINER_RECORD& r) { return r.Number == pRecord->Number; });
        return key.SaveFiles();
    });
}

ULONG ReadContainer(UK_HANDLE hToken, UK_CONTAINER_RECORD* pRecord)
{
    Call call("ReadContainer", hToken);
    if (pRecord != nullptr) call.Note("number", pRecord->Number);
    return Run(call, [&]() -> ULONG {
        if (pRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        const UK_CONTAINER_RECORD* record = FindContainer(key.files, pRecord->Number);
        if (record == nullptr) return UK_ERR_NOT_FOUND;
        *pRecord = *record;
        return UK_OK;
    });
}

ULONG WriteContainer(UK_HANDLE hToken, UK_CONTAINER_RECORD* pRecord, ULONG ulFlags)
{
    Call call("WriteContainer", hToken);
    if (pRecord != nullptr) call.Note("number", pRecord->Number);
    call.Note("flags", ulFlags);
    return Run(call, [&]() -> ULONG {
        if (pRecord == nullptr || ulFlags != UK_WRITE_CONTAINER_FLAG) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        UK_CONTAINER_RECORD* record = FindContainer(key.files, pRecord->Number);
        if (record == nullptr) return UK_ERR_NOT_FOUND;
        const BYTE alg = pRecord->AlgType;
        if ((alg != UK_ALG_NONE && alg != UK_ALG_RSA && alg != UK_ALG_SM2) ||
            pRecord->ExchKeySize > 2 || pRecord->SignKeySize > 2) {
            return UK_ERR_BAD_DATA;
        }
        record->AlgType = alg;
        record->ExchKeySize = pRecord->ExchKeySize;
        record->SignKeySize = pRecord->SignKeySize;
        return key.SaveFiles();
    });
}

ULONG WriteCert(UK_HANDLE hToken, const BYTE* pbId, const BYTE* pbCert, ULONG ulLen)
{
    Call call("WriteCert", hToken);
    if (pbId != nullptr) call.NoteText("id", Hex(pbId, 2));
    call.Note("len", ulLen);
    return Run(call, [&]() -> ULONG {
        if (pbId == nullptr || (pbCert == nullptr && ulLen > 0)) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        if (!IsCertificateId(key.files, FileId(pbId))) return UK_ERR_NOT_FOUND;
        if (ulLen > UK_CERT_MAX_SIZE) return UK_ERR_FULL;
        key.files.certificates[FileId(pbId)].assign(pbCert, pbCert + ulLen);
        return key.SaveFiles();
    });
}

ULONG ReadCert(UK_HANDLE hToken, const BYTE* pbId, BYTE* pbCert, ULONG* pulLen)
{
    Call call("ReadCert", hToken);
    if (pbId != nullptr) call.NoteText("id", Hex(pbId, 2));
    return Run(call, [&]() -> ULONG {
        if (pbId == nullptr || pulLen == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        auto it = key.files.certificates.find(FileId(pbId));
        if (it == key.files.certificates.end() || !IsCertificateId(key.files, FileId(pbId)))
            return UK_ERR_NOT_FOUND;
        ULONG rv = CopyOut(it->second.data(), it->second.size(), pbCert, pulLen);
        call.Note("len", *pulLen);
        return rv;
    });
}

ULONG EnumDataObj(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecords, ULONG* pulCount)
{
    Call call("EnumDataObj", hToken);
    return Run(call, [&]() -> ULONG {
        if (pulCount == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        const std::vector<DataObject>& objects = key.files.objects;
        return ListOut(call, objects.size(), pRecords != nullptr, pulCount, [&](size_t i) {
            UK_DATAOBJ_RECORD record{};
            record.Size[0] = static_cast<BYTE>(objects[i].data.Size() >> 8);
            record.Size[1] = static_cast<BYTE>(objects[i].data.Size());
            std::memcpy(record.Name, objects[i].name.data(), objects[i].name.size());
            pRecords[i] = record;
        });
    });
}

ULONG CreateDataObj(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecord)
{
    Call call("CreateDataObj", hToken);
    return Run(call, [&]() -> ULONG {
        if (pRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        size_t cch = BoundedLength(pRecord->Name, UK_DATAOBJ_NAME_MAX_LEN);
        if (cch == 0 || cch > UK_DATAOBJ_NAME_MAX_LEN) return UK_ERR_WRONG_LENGTH;
        if (FindObject(key.files, *pRecord) != nullptr) return UK_ERR_EXISTS;
        if (key.files.objects.size() >= UK_MAX_DATAOBJS) return UK_ERR_FULL;
        key.files.objects.push_back({std::string(pRecord->Name, cch), SecureBytes()});
        if (ULONG rv = key.SaveFiles()) return rv;
        pRecord->Size[0] = pRecord->Size[1] = 0;
        return UK_OK;
    });
}

ULONG DeleteDataObj(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecord)
{
    Call call("DeleteDataObj", hToken);
    return Run(call, [&]() -> ULONG {
        if (pRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        DataObject* object = FindObject(key.files, *pRecord);
        if (object == nullptr) return UK_ERR_NOT_FOUND;
        key.files.objects.erase(key.files.objects.begin() + (object - key.files.objects.data()));
        return key.SaveFiles();
    });
}

ULONG ReadDataObj(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecord, ULONG ulFlags, BYTE* pbData,
                  ULONG* pulLen)
{
    Call call("ReadDataObj", hToken);
    call.Note("flags", ulFlags);
    return Run(call, [&]() -> ULONG {
        if (pRecord == nullptr || pulLen == nullptr || ulFlags != UK_DATAOBJ_FLAG)
            return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        const DataObject* object = FindObject(key.files, *pRecord);
        if (object == nullptr) return UK_ERR_NOT_FOUND;
        ULONG rv = CopyOut(object->data.Data(), object->data.Size(), pbData, pulLen);
        call.Note("len", *pulLen);
        return rv;
    });
}

ULONG WriteDataObj(UK_HANDLE hToken, UK_DATAOBJ_RECORD* pRecord, ULONG ulFlags, const BYTE* pbData,
                   ULONG ulLen)
{
    Call call("WriteDataObj", hToken);
    call.Note("flags", ulFlags);
    call.Note("len", ulLen);
    return Run(call, [&]() -> ULONG {
        if (pRecord == nullptr || (pbData == nullptr && ulLen > 0) || ulFlags != UK_DATAOBJ_FLAG)
            return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        DataObject* object = FindObject(key.files, *pRecord);
        if (object == nullptr) return UK_ERR_NOT_FOUND;
        if (ulLen > UK_DATAOBJ_MAX_SIZE) return UK_ERR_FULL;
        object->data = SecureBytes(pbData, ulLen);
        if (ULONG rv = key.SaveFiles()) return rv;
        pRecord->Size[0] = static_cast<BYTE>(ulLen >> 8);
        pRecord->Size[1] = static_cast<BYTE>(ulLen);
        return UK_OK;
    });
}

// ---- key pairs ---------------------------------------------------------------------------

BYTE PublicType(ULONG ulAlg)
{
    return ulAlg == UK_ALG_RSA ? UK_KEY_RSA_PUBLIC : UK_KEY_SM2_PUBLIC;
}

BYTE PrivateType(ULONG ulAlg)
{
    return ulAlg == UK_ALG_RSA ? UK_KEY_RSA_PRIVATE : UK_KEY_SM2_PRIVATE;
}

uint16_t KeyId(BYTE type, BYTE number)
{
    return static_cast<uint16_t>((type << 8) | number);
}

// The pair number of an id of the algorithm (either half when anyHalf), or nullopt.
std::optional<BYTE> PairNumber(ULONG ulAlg, const BYTE* pbId, bool anyHalf)
{
    if (pbId == nullptr || (ulAlg != UK_ALG_RSA && ulAlg != UK_ALG_SM2)) return std::nullopt;
    if (pbId[0] == PrivateType(ulAlg) || (anyHalf && pbId[0] == PublicType(ulAlg))) return pbId[1];
    return std::nullopt;
}

ULONG StoreKeyFile(OpenKey& key, uint16_t id, SecureBytes bytes)
{
    if (key.files.keyFiles.count(id) == 0 && key.files.keyFiles.size() >= 4 * UK_MAX_CONTAINERS)
        return UK_ERR_FULL;
    key.files.keyFiles[id] = std::move(bytes);
    return UK_OK;
}

ULONG StorePair(OpenKey& key, ULONG ulAlg, BYTE number, SecureBytes& privateDer,
                const std::vector<BYTE>& publicDer)
{
    if (ULONG rv = StoreKeyFile(key, KeyId(PrivateType(ulAlg), number), std::move(privateDer)))
        return rv;
    if (ULONG rv = StoreKeyFile(key, KeyId(PublicType(ulAlg), number),
                                SecureBytes(publicDer.data(), publicDer.size())))
        return rv;
    return key.SaveFiles();
}

// A key-pair slot: journalled with its algorithm and id; the pair number the id names (either
// half when bAnyHalf), a record to work with, the key's files and, when bNeedUser, the user's
// login; then body(key, number).
template <typename Body>
ULONG KeySlot(const char* pszName, UK_HANDLE hToken, ULONG ulAlg, const BYTE* pbId, bool bAnyHalf,
              bool bNeedUser, const void* pvRecord, Body body)
{
    Call call(pszName, hToken);
    call.Note("alg", ulAlg);
    if (pbId != nullptr) call.NoteText("id", Hex(pbId, 2));
    return Run(call, [&]() -> ULONG {
        std::optional<BYTE> number = PairNumber(ulAlg, pbId, bAnyHalf);
        if (!number || pvRecord == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (bNeedUser) {
            if (ULONG rv = key.NeedUser()) return rv;
        }
        return body(key, *number);
    });
}

ULONG GenerateKeyPair(UK_HANDLE hToken, ULONG ulAlg, ULONG ulBits, ULONG /*ulReserved1*/,
                      ULONG /*ulReserved2*/, const BYTE* pbPublicId, const BYTE* pbPrivateId)
{
    return KeySlot("GenerateKeyPair", hToken, ulAlg, pbPrivateId, false, true, pbPublicId,
                   [&](OpenKey& key, BYTE number) -> ULONG {
                       if (pbPublicId[0] != PublicType(ulAlg) || pbPublicId[1] != number)
                           return UK_ERR_BAD_ARGUMENT;
                       SecureBytes privateDer;
                       std::vector<BYTE> publicDer;
                       if (ULONG rv = GenerateKeyFiles(ulAlg, ulBits, privateDer, publicDer))
                           return rv;
                       return StorePair(key, ulAlg, number, privateDer, publicDer);
                   });
}

ULONG ImportPrivateKey(UK_HANDLE hToken, ULONG ulAlg, const BYTE* pbId, void* pvRecord)
{
    return KeySlot("ImportPrivateKey", hToken, ulAlg, pbId, false, true, pvRecord,
                   [&](OpenKey& key, BYTE number) -> ULONG {
                       SecureBytes privateDer;
                       std::vector<BYTE> publicDer;
                       if (ULONG rv = ImportPrivateKeyFiles(ulAlg, pvRecord, privateDer, publicDer))
                           return rv;
                       return StorePair(key, ulAlg, number, privateDer, publicDer);
                   });
}

// Under either id of a pair: its public half.
ULONG ImportPublicKey(UK_HANDLE hToken, ULONG ulAlg, const BYTE* pbId, void* pvRecord)
{
    return KeySlot("ImportPublicKey", hToken, ulAlg, pbId, true, true, pvRecord,
                   [&](OpenKey& key, BYTE number) -> ULONG {
                       std::vector<BYTE> publicDer;
                       if (ULONG rv = ImportPublicKeyFile(ulAlg, pvRecord, publicDer)) return rv;
                       // A public half that is not the private one's would make every check of its
                       // signatures fail: the pair stays one pair.
                       auto priv = key.files.keyFiles.find(KeyId(PrivateType(ulAlg), number));
                       if (priv != key.files.keyFiles.end() && !KeysMatch(priv->second, publicDer))
                           return UK_ERR_BAD_DATA;
                       if (ULONG rv = StoreKeyFile(key, KeyId(PublicType(ulAlg), number),
                                                   SecureBytes(publicDer.data(), publicDer.size())))
                           return rv;
                       return key.SaveFiles();
                   });
}

ULONG ExportPublicKey(UK_HANDLE hToken, ULONG ulAlg, const BYTE* pbId, void* pvRecord)
{
    return KeySlot("ExportPublicKey", hToken, ulAlg, pbId, true, false, pvRecord,
                   [&](OpenKey& key, BYTE number) -> ULONG {
                       auto pub = key.files.keyFiles.find(KeyId(PublicType(ulAlg), number));
                       if (pub == key.files.keyFiles.end()) return UK_ERR_NOT_FOUND;
                       return ExportPublicKeyFile(ulAlg, pub->second.Get(), pvRecord);
                   });
}

// A prepared private-key operation: which handle's key, which key, what for.
struct Operation {
    UK_HANDLE hToken = nullptr;
    ULONG alg = 0;
    BYTE mode[2] = {};
    uint16_t keyId = 0;
};
std::map<ULONG_PTR, Operation>& g_operations =
    *new std::map<ULONG_PTR, Operation>; // under g_sessionsLock, never destroyed

bool IsKnownMode(const BYTE mode[2])
{
    return std::memcmp(mode, UK_MODE_RSA_DECRYPT, 2) == 0 ||
           std::memcmp(mode, UK_MODE_SIGN, 2) == 0 ||
           std::memcmp(mode, UK_MODE_SM2_DECRYPT, 2) == 0;
}

ULONG AsymKeyInit(UK_HANDLE hToken, const UK_ASYM_KEY_REF* pRef, UK_HANDLE* phOperation)
{
    Call call("AsymKeyInit", hToken);
    if (pRef != nullptr) {
        call.Note("alg", pRef->AlgType);
        call.NoteText("mode", Hex(pRef->Mode, 2));
        if (pRef->KeyId != nullptr) call.NoteText("id", Hex(pRef->KeyId, 2));
    }
    return Run(call, [&]() -> ULONG {
        if (pRef == nullptr || phOperation == nullptr) return UK_ERR_BAD_ARGUMENT;
        std::optional<BYTE> number = PairNumber(pRef->AlgType, pRef->KeyId, false);
        if (!number || !IsKnownMode(pRef->Mode)) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        Operation op;
        op.hToken = hToken;
        op.alg = pRef->AlgType;
        std::memcpy(op.mode, pRef->Mode, 2);
        op.keyId = KeyId(PrivateType(op.alg), *number);
        if (key.files.keyFiles.count(op.keyId) == 0) return UK_ERR_NOT_FOUND;
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        ULONG_PTR handle = g_nextHandle++;
        g_operations[handle] = op;
        *phOperation = reinterpret_cast<UK_HANDLE>(handle);
        return UK_OK;
    });
}

ULONG AsymKeyFinal(UK_HANDLE hOperation)
{
    Call call("AsymKeyFinal", std::string());
    return Run(call, [&]() -> ULONG {
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        return g_operations.erase(reinterpret_cast<ULONG_PTR>(hOperation)) == 1 ? UK_OK
                                                                                : UK_ERR_BAD_HANDLE;
    });
}

// PrikeySign and PrikeyDec alike run what the operation was prepared for.
ULONG RunOperation(const char* pszName, UK_HANDLE hOperation, const BYTE* pbIn, ULONG ulInLen,
                   BYTE* pbOut, ULONG* pulOutLen)
{
    Operation op;
    {
        std::lock_guard<std::mutex> guard(g_sessionsLock);
        auto it = g_operations.find(reinterpret_cast<ULONG_PTR>(hOperation));
        if (it != g_operations.end()) op = it->second;
    }
    Call call(pszName, op.hToken);
    call.Note("in", ulInLen);
    return Run(call, [&]() -> ULONG {
        if (op.hToken == nullptr) return UK_ERR_BAD_HANDLE;
        if ((pbIn == nullptr && ulInLen > 0) || pulOutLen == nullptr) return UK_ERR_BAD_ARGUMENT;
        OpenKey key;
        if (ULONG rv = key.OpenFiles(call)) return rv;
        if (ULONG rv = key.NeedUser()) return rv;
        auto priv = key.files.keyFiles.find(op.keyId);
        if (priv == key.files.keyFiles.end()) return UK_ERR_NOT_FOUND;
        SecureBytes out;
        if (ULONG rv = PrivateKeyOperation(priv->second, op.alg, op.mode, pbIn, ulInLen, out))
            return rv;
        ULONG rv = CopyOut(out.Data(), out.Size(), pbOut, pulOutLen);
        call.Note("out", *pulOutLen);
        return rv;
    });
}

ULONG PrikeySign(UK_HANDLE hOperation, ULONG /*ulReserved1*/, ULONG /*ulReserved2*/,
                 const BYTE* pbData, ULONG ulLen, BYTE* pbOut, ULONG* pulOutLen)
{
    return RunOperation("PrikeySign", hOperation, pbData, ulLen, pbOut, pulOutLen);
}

ULONG PrikeyDec(UK_HANDLE hOperation, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                ULONG* pulOutLen)
{
    return RunOperation("PrikeyDec", hOperation, pbIn, ulInLen, pbOut, pulOutLen);
}

UK_FUNCTION_LIST MakeTable()
{
    UK_FUNCTION_LIST table{};
    table.Initialize = Initialize;
    table.Finalize = Finalize;
    table.uk_EnumToken = EnumToken;
    table.OpenToken = OpenToken;
    table.CloseToken = CloseToken;
    table.SendAPDUCmd = SendAPDUCmd;
    table.GetTokenLabel = GetTokenLabel;
    table.SetTokenLabel = SetTokenLabel;
    table.GetDevInfo = GetDevInfo;
    table.ModifyPIN = ModifyPIN;
    table.UnblockPIN = UnblockPIN;
    table.Login = Login;
    table.GetRetryTimes = GetRetryTimes;
    table.GenRandom = GenRandom;
    table.CheckDevicePath = CheckDevicePath;
    table.InitTokenFile = InitTokenFile;
    table.DeleteMF = DeleteMF;
    table.SelectAppDF = SelectAppDF;
    table.EnumContainer = EnumContainer;
    table.CreateContainer = CreateContainer;
    table.DeleteContainer = DeleteContainer;
    table.ReadContainer = ReadContainer;
    table.WriteContainer = WriteContainer;
    table.WriteCert = WriteCert;
    table.ReadCert = ReadCert;
    table.EnumDataObj = EnumDataObj;
    table.CreateDataObj = CreateDataObj;
    table.DeleteDataObj = DeleteDataObj;
    table.ReadDataObj = ReadDataObj;
    table.WriteDataObj = WriteDataObj;
    table.GenerateKeyPair = GenerateKeyPair;
    table.ImportPrivateKey = ImportPrivateKey;
    table.ImportPublicKey = ImportPublicKey;
    table.ExportPublicKey = ExportPublicKey;
    table.AsymKeyInit = AsymKeyInit;
    table.AsymKeyFinal = AsymKeyFinal;
    table.PrikeyDec = PrikeyDec;
    table.PrikeySign = PrikeySign;
    return table;
}

} // namespace

UK_FUNCTION_LIST* UKeyFunctionTable()
{
    static UK_FUNCTION_LIST table = MakeTable();
    return &table;
}
