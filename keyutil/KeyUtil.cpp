/*
 * Answers the smart-key calls of a C interface: whether a key is plugged in, the serials of the
 * keys and of their certificates, the state of a key, a PIN change and a fresh initialisation.
 * Except for CheckKeyInsert and GetCSPName, an export takes the same path: make sure the device
 * library is bound, list the keys, open them one at a time and compare or collect their serials,
 * then work on the open handle. OpenKey closes that handle on return, so no export keeps a key
 * open between calls. State that outlasts a call is the device library's binding and the log
 * settings, both set up by LoadKeyUtil.
 */
#include "keyutil/KeyUtil.h"

#include "keyutil/KeyDevice.h"
#include "keyutil/KeyUtilInternal.h"
#include "keyutil/UKeySettings.h"
#include "platform/core/LastError.h"
#include "platform/core/Profile.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptHandles.h"
#include "skf/base/SkfLog.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <string>
#include <vector>

namespace {

// Room the exports give the device library's listings.
constexpr ULONG CONTAINERS_MAX = 8;
// CheckKeyInsert's room for device names.
constexpr ULONG INSERTED_NAMES_MAX = 16;
// Joins the serials in the texts of GetNumis and GetKeyCertSN, so callers split on it.
constexpr char SERIAL_SEPARATOR = '|';

// Text that may hold a PIN: wiped when it goes.
class PinText {
public:
    PinText() = default;
    ~PinText() { Wipe(); }
    // Not copyable, so that no second copy of the PIN is left behind by passing the object around.
    PinText(const PinText&) = delete;
    PinText& operator=(const PinText&) = delete;
    std::string& Get() { return m_text; }
    // OPENSSL_cleanse is used because a plain memset just before destruction may be optimised
    // away. It covers size() bytes, so the text must not be cleared or shortened before the wipe.
    void Wipe() { OPENSSL_cleanse(m_text.data(), m_text.size()); }

private:
    std::string m_text;
};

// Fills the list for OpenListedKey. names.count goes in as the capacity and comes out as the
// number of keys; zero keys is still KEY_OK, and the callers decide what that means.
ULONG EnumTokens(TokenNames& names)
{
    ULONG rv = names.Enum();
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->uk_EnumToken error[%d]", rv);
        return KEY_FAIL;
    }
    // Name(i) writes a terminator into the buffer at entry i, so a count above the capacity would
    // make the callers' loops write past its end.
    names.count = std::min(names.count, KEYS_MAX);
    return KEY_OK;
}

// Opens the key listed at i and reads its serial; the key stays open in `key`.
ULONG OpenListedKey(TokenNames& names, ULONG i, OpenKey& key, char* pszSerial)
{
    ULONG rv = g_FuncList->OpenToken(names.Name(i), &key.h);
    if (rv != UK_OK) {
        // Whatever a failed open left in the handle is dropped, so that OpenKey does not close a
        // key that was not opened.
        key.h = nullptr;
        WriteLog(LOG_LEVEL_ERROR, "g_FuncList->OpenToken error[%d]", rv);
        return KEY_FAIL;
    }
    // A key that opens but does not give its serial counts as not opened: it is closed here and
    // the caller gets KEY_FAIL.
    if (GetDevInfo(pszSerial, key.h) != UK_OK) {
        key.Close();
        return KEY_FAIL;
    }
    return KEY_OK;
}

// Opens the key of that serial. bNoKey tells a failure because no key is plugged in at all.
ULONG FindKey(const char* pszNumis, OpenKey& key, bool& bNoKey)
{
    // Set before the listing, so a failed listing reads as an error and not as "no key"; the flag
    // turns true only after a listing that worked and came back empty.
    bNoKey = false;
    TokenNames names;
    if (EnumTokens(names) != KEY_OK) return KEY_FAIL;
    bNoKey = names.count == 0;
    for (ULONG i = 0; i < names.count; ++i) {
        char serial[KEY_SERIAL_LEN] = {};
        // The search ends at the first key that cannot be opened or read, even if the wanted one
        // is listed after it.
        if (OpenListedKey(names, i, key, serial) != KEY_OK) return KEY_FAIL;
        // On a match the key is left open, and the caller's OpenKey now owns the handle.
        if (std::strcmp(serial, pszNumis) == 0) return KEY_OK;
        // The next round overwrites the handle in `key`, so a key that did not match has to be
        // closed first or its handle would be lost.
        key.Close();
    }
    return KEY_FAIL;
}

// FindKey for the exports that change a key, where no key at all is worth a line of its own.
ULONG FindKeyToChange(const char* pszNumis, OpenKey& key)
{
    bool noKey = false;
    if (FindKey(pszNumis, key, noKey) == KEY_OK) return KEY_OK;
    if (noKey) WriteLog(LOG_LEVEL_ERROR, "There is NO key！");
    return KEY_FAIL;
}

// The binding every export but CheckKeyInsert needs, tried again when it failed at load.
bool DeviceLibraryReady(const char* szExport)
{
    // A binding that succeeded once is reused; otherwise each export call logs a line and tries
    // InitDevEnv again, so a library that becomes available later is picked up without a reload.
    if (g_initTrue != 0) return true;
    WriteLog(LOG_LEVEL_ERROR, "%s InitTrue err", szExport);
    return InitDevEnv() == ERROR_SUCCESS;
}

// Copies a text result: a null buffer asks for the length, a short one gets
// KEY_BUFFER_TOO_SMALL with the length needed.
ULONG CopyText(const std::string& text, uint32_t* pulLen, char* pszOut, const char* szTooSmall)
{
    // The length counts the characters alone. No terminating NUL is counted here or written by the
    // copy below, so the caller must go by the length.
    const auto cch = static_cast<uint32_t>(text.size());
    if (pszOut == nullptr) {
        *pulLen = cch;
        return KEY_OK;
    }
    if (*pulLen < cch) {
        // szTooSmall is the format string itself and must take exactly two integers: the room
        // offered, then the length needed. With a text of 5 characters and room for 4, the line
        // shows 4 and 5 and the caller gets 5 back.
        WriteLog(LOG_LEVEL_ERROR, szTooSmall, *pulLen, cch);
        *pulLen = cch;
        return KEY_BUFFER_TOO_SMALL;
    }
    text.copy(pszOut, cch);
    *pulLen = cch;
    return KEY_OK;
}

// Exports never let an exception out.
template <typename F> uint32_t Guarded(F body)
{
    // Wraps the whole body of an export, since an exception must not cross the C interface. By the
    // time the handler runs, unwinding has already closed the open key and wiped the PIN text.
    try {
        return body();
    } catch (...) {
        WriteLog(LOG_LEVEL_ERROR, "out of memory");
        return KEY_FAIL;
    }
}

// Lists the containers of an open key into a fixed array; count goes in as the capacity and comes
// out as the number found.
ULONG ListContainers(UK_HANDLE h, std::array<UK_CONTAINER_RECORD, CONTAINERS_MAX>& records,
                     ULONG& count)
{
    count = CONTAINERS_MAX;
    ULONG rv = g_FuncList->EnumContainer(h, records.data(), &count);
    // Cut to the array's size, because the callers index records up to count.
    count = std::min(count, CONTAINERS_MAX);
    return rv;
}

// Reads into a buffer of the largest size allowed, then shrinks it to the length the device
// reported. After a failure the vector is empty, so bytes of an earlier certificate do not linger
// in a reused one.
ULONG ReadCertificate(UK_HANDLE h, const BYTE* pbId, std::vector<BYTE>& cert)
{
    cert.assign(UK_CERT_MAX_SIZE, 0);
    ULONG cb = UK_CERT_MAX_SIZE;
    ULONG rv = g_FuncList->ReadCert(h, pbId, cert.data(), &cb);
    cert.resize(rv == UK_OK ? std::min(cb, UK_CERT_MAX_SIZE) : 0);
    return rv;
}

// Appends the serial of the certificate under that id; the step's label goes into each
// failure line.
ULONG AppendCertSerial(UK_HANDLE h, const BYTE* pbId, const char* szStep, std::string& list)
{
    std::vector<BYTE> cert;
    ULONG rv = ReadCertificate(h, pbId, cert);
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, " %s-->ReadCert[%#x]", szStep, rv);
        return KEY_FAIL;
    }
    std::string serial;
    DWORD error = GetCertSN(cert.data(), static_cast<DWORD>(cert.size()), serial);
    if (error != ERROR_SUCCESS) {
        WriteLog(LOG_LEVEL_ERROR, " %s-->GetCertSN[%#x]", szStep, error);
        return KEY_FAIL;
    }
    // The separator depends on the list and not on the container's index, because a container may
    // add no serial, one or two.
    if (!list.empty()) list += SERIAL_SEPARATOR;
    list += serial;
    return KEY_OK;
}

// The low four bits of this code carry the tries left and the rest identifies the error, so they
// are masked off before comparing. UK_ERR_PIN_INCORRECT + 3 is a wrong PIN with 3 tries left;
// ChangePIN gets the 3 by subtraction.
bool IsWrongPinCode(ULONG rv)
{
    return (rv & ~static_cast<ULONG>(0xF)) == UK_ERR_PIN_INCORRECT;
}

// At most the device's PIN length, without reading past it.
bool PinFits(const char* pszPin)
{
    // Looking one character beyond the limit is enough to tell a PIN of full length from a longer
    // one. A null PIN does not fit either, which lets ChangePIN call strlen on both PINs
    // afterwards.
    return pszPin != nullptr && strnlen(pszPin, UK_PIN_MAX_LEN + 1) <= UK_PIN_MAX_LEN;
}

} // namespace

// ---- the library's own operations -------------------------------------------------------

int KeyUtilLogLevel(LPCWSTR szConfigPath)
{
    auto level = static_cast<int>(
        GetPrivateProfileIntW(u"exe_config", u"loglevel", KEYUTIL_LOG_LEVEL_DEFAULT, szConfigPath));
    // A configured level above LOG_LEVEL_WARN is lowered to it; a missing entry gives the default.
    return std::min(level, LOG_LEVEL_WARN);
}

// The log is set up first so that the binding's own lines already follow the settings. The result
// of InitDevEnv is not needed here, as DeviceLibraryReady tries again at the first export that
// needs it.
void LoadKeyUtil(HMODULE hModule)
{
    std::u16string config = ConfigFileBeside(hModule);
    SetLogConfig(config.empty() ? KEYUTIL_LOG_LEVEL_DEFAULT : KeyUtilLogLevel(config.c_str()),
                 KEYUTIL_LOG_TAG, KEYUTIL_LOG_PREFIX);
    InitDevEnv();
}

// Reads a key's serial through one record used both ways: its first byte names the item wanted,
// and the device writes the answer into the same bytes. pszSerial must have room for
// KEY_SERIAL_LEN characters; it is empty after a failure and NUL-terminated either way.
ULONG GetDevInfo(char* pszSerial, UK_HANDLE hToken)
{
    pszSerial[0] = '\0';
    std::array<BYTE, UK_DEVINFO_LEN> request{};
    request[0] = UK_DEVINFO_SERIAL;
    ULONG rv = g_FuncList->GetDevInfo(hToken, request.data());
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "获取设备序列号失败[%#x]", rv);
        return rv;
    }
    uint32_t cb = 0;
    // Copied byte by byte, since the length need not be aligned for a uint32_t inside the record.
    std::memcpy(&cb, request.data() + UK_DEVINFO_SERIAL_LEN_OFFSET, sizeof cb);
    // Within the record's field and the caller's buffer, whatever the length says.
    cb = std::min<uint32_t>(
        {cb, UK_DEVINFO_SERIAL_LEN_OFFSET - UK_DEVINFO_SERIAL_OFFSET, KEY_SERIAL_LEN - 1});
    std::memcpy(pszSerial, request.data() + UK_DEVINFO_SERIAL_OFFSET, cb);
    pszSerial[cb] = '\0';
    return UK_OK;
}

// Turns an encoded certificate into its serial number as lowercase hex text, two digits a byte.
// Returns a Windows error code, not one of the KEY_ codes; AppendCertSerial translates it.
DWORD GetCertSN(const BYTE* pbCert, DWORD cbCert, std::string& serial)
{
    CertContextPtr cert(
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, cbCert));
    if (!cert) {
        // Taken before the log call, which could change the thread's last error. A last error of
        // zero is replaced below, so a failure is not returned as ERROR_SUCCESS.
        DWORD error = GetLastError();
        WriteLog(LOG_LEVEL_ERROR, "CertCreateCertificateContext ERR[%#x]", error);
        return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_INVALID_DATA);
    }
    // The context keeps the serial least significant byte first, with the DER encoding's
    // leading zero of a number whose top bit is set. The text is the number's, as openssl
    // prints it: without such zeros, but one byte at least.
    const CRYPT_INTEGER_BLOB& number = cert->pCertInfo->SerialNumber;
    DWORD cb = number.cbData;
    // Leading zeros stand at the end of the stored bytes. B2 A1 00 is cut from 3 bytes to 2, and
    // the loop below, running backwards, gives "a1b2"; a serial of zero keeps one byte and gives
    // "00".
    while (cb > 1 && number.pbData[cb - 1] == 0)
        --cb;
    serial.clear();
    for (DWORD i = cb; i > 0; --i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", number.pbData[i - 1]);
        serial += hex;
    }
    return ERROR_SUCCESS;
}

// Fills two fields of the status from one query of the user PIN's state; ulHasCert is left to
// GetKeyStatusInfo.
ULONG IsDefaultPIN(UK_HANDLE hToken, KEY_STATUS_INFO* pStatusInfo)
{
    ULONG info = 0;
    ULONG rv = g_FuncList->GetRetryTimes(hToken, UK_PIN_USER, UK_PIN_USER, &info);
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "GetRetryTimes Err[%#x]", rv);
        return rv;
    }
    // The key sets the top byte while the PIN is still the one it was initialised with.
    pStatusInfo->ulDefaultPIN = (info >> 24) != 0 ? 1 : 0;
    // A flag and not a number: 1 while any try is left, 0 once the PIN is locked. An info of
    // 0x01000006 gives ulDefaultPIN 1 and ulTriesLeft 1.
    pStatusInfo->ulTriesLeft = (info & 0xFF) != 0 ? 1 : 0;
    return UK_OK;
}

// KEY_OK means the key holds at least one certificate and each one its containers announce could
// be read. A listing or read that fails gives the same KEY_FAIL as a key without certificates.
ULONG GetKeyState(UK_HANDLE hToken)
{
    std::array<UK_CONTAINER_RECORD, CONTAINERS_MAX> records{};
    ULONG count = 0;
    ULONG certificates = 0;
    bool failed = ListContainers(hToken, records, count) != UK_OK;
    std::vector<BYTE> cert;
    for (ULONG i = 0; i < count && !failed; ++i) {
        const UK_CONTAINER_RECORD& record = records[i];
        // A container can hold an exchange key, a signing key or both, each with its own
        // certificate; a key size of zero means that half is absent and there is nothing to read.
        if (record.ExchKeySize != 0) {
            failed = ReadCertificate(hToken, record.ExchCertId, cert) != UK_OK;
            if (!failed) ++certificates;
        }
        if (!failed && record.SignKeySize != 0) {
            failed = ReadCertificate(hToken, record.SignCertId, cert) != UK_OK;
            if (!failed) ++certificates;
        }
    }
    if (failed || certificates == 0) {
        WriteLog(LOG_LEVEL_WARN, " USBKey is no cert");
        return KEY_FAIL;
    }
    return KEY_OK;
}

// ---- exports ----------------------------------------------------------------------------

extern "C" uint32_t CheckKeyInsert(void)
{
    // Asks the USB layer directly and not through g_FuncList, which is why this export works
    // without the binding. The names are fetched only because the call returns them; just the
    // count matters.
    return Guarded([]() -> uint32_t {
        std::vector<char> names(INSERTED_NAMES_MAX * UKLR_PATH_LEN);
        ULONG count = INSERTED_NAMES_MAX;
        DWORD rv = UK_USB_EnumDevice(&count, names.data());
        if (rv != UKLR_OK) {
            WriteLog(LOG_LEVEL_ERROR, "EnumDevice Failed...[%#x]", rv);
            return KEY_FAIL;
        }
        return count > 0 ? KEY_OK : KEY_FAIL;
    });
}

// Gives the serials of the plugged-in keys in listing order, "A1|B2" with length 5 for two keys.
// With no key the text is empty and the call succeeds; one key that cannot be read fails the whole
// call.
extern "C" uint32_t GetNumis(uint32_t* pulNumisLen, char* pszNumis)
{
    return Guarded([&]() -> uint32_t {
        if (!DeviceLibraryReady("GetNumis")) return KEY_NO_DEVICE_LIBRARY;
        if (pulNumisLen == nullptr) return KEY_FAIL;
        TokenNames names;
        if (EnumTokens(names) != KEY_OK) return KEY_FAIL;
        std::string all;
        for (ULONG i = 0; i < names.count; ++i) {
            // Declared inside the loop so that each key is closed before the next is opened.
            OpenKey key;
            char serial[KEY_SERIAL_LEN] = {};
            if (OpenListedKey(names, i, key, serial) != KEY_OK) return KEY_FAIL;
            // Goes by the index, so an empty serial still keeps its place in the list.
            if (i > 0) all += SERIAL_SEPARATOR;
            all += serial;
        }
        return CopyText(all, pulNumisLen, pszNumis,
                        "buffer is too small[pulNumisLen:%d][allLen:%d]");
    });
}

// The name is a constant, so no key needs to be plugged in, but the device library must still be
// bound.
extern "C" uint32_t GetCSPName(uint32_t* pulCSPNameLen, char* pszCSPName)
{
    return Guarded([&]() -> uint32_t {
        if (!DeviceLibraryReady("GetCSPName")) return KEY_NO_DEVICE_LIBRARY;
        if (pulCSPNameLen == nullptr) return KEY_FAIL;
        return CopyText(KEYUTIL_CSP_NAME, pulCSPNameLen, pszCSPName,
                        "buffer is too small[pulCSPNameLen:%d][nameLen:%d]");
    });
}

// Lists the certificate serials of one key, container by container, with the exchange certificate
// before the signing one. A certificate that cannot be read fails the call, so a partial list is
// not handed out.
extern "C" uint32_t GetKeyCertSN(const char* pszNumis, uint32_t* pulKeyCertSNLen,
                                 char* pszKeyCertSN)
{
    return Guarded([&]() -> uint32_t {
        if (!DeviceLibraryReady("GetKeyCertSN")) return KEY_NO_DEVICE_LIBRARY;
        if (pszNumis == nullptr) {
            WriteLog(LOG_LEVEL_ERROR, "pszNumis is null...");
            return KEY_FAIL;
        }
        if (pulKeyCertSNLen == nullptr) return KEY_FAIL;
        OpenKey key;
        bool noKey = false;
        if (FindKey(pszNumis, key, noKey) != KEY_OK) {
            // No key at all is answered as an empty list with success; keys present but none with
            // this serial is a failure.
            if (!noKey) return KEY_FAIL;
            *pulKeyCertSNLen = 0;
            return KEY_OK;
        }
        std::array<UK_CONTAINER_RECORD, CONTAINERS_MAX> records{};
        ULONG count = 0;
        if (ULONG rv = ListContainers(key.h, records, count)) {
            WriteLog(LOG_LEVEL_ERROR, "g_FuncList->EnumContainer[%#x]", rv);
            return KEY_FAIL;
        }
        std::string all;
        for (ULONG i = 0; i < count; ++i) {
            const UK_CONTAINER_RECORD& record = records[i];
            if (record.ExchKeySize != 0 &&
                AppendCertSerial(key.h, record.ExchCertId, "ExKeyLen", all) != KEY_OK) {
                return KEY_FAIL;
            }
            if (record.SignKeySize != 0 &&
                AppendCertSerial(key.h, record.SignCertId, "SignKeyLen", all) != KEY_OK) {
                return KEY_FAIL;
            }
        }
        return CopyText(all, pulKeyCertSNLen, pszKeyCertSN,
                        "cert buffer is too small[pszKeyCertSN:%d][allLen:%d]");
    });
}

extern "C" uint32_t GetKeyStatusInfo(const char* pszNumis, KEY_STATUS_INFO* pStatusInfo)
{
    return Guarded([&]() -> uint32_t {
        if (!DeviceLibraryReady("GetKeyStatusInfo")) return KEY_NO_DEVICE_LIBRARY;
        if (pszNumis == nullptr || pStatusInfo == nullptr) {
            WriteLog(LOG_LEVEL_ERROR, "pszNumis is null...");
            return KEY_FAIL;
        }
        OpenKey key;
        bool noKey = false;
        if (FindKey(pszNumis, key, noKey) != KEY_OK) return noKey ? KEY_OK : KEY_FAIL;
        // Collected in a local record and copied out at the end, so a failed PIN query leaves the
        // caller's record as it was.
        KEY_STATUS_INFO status{};
        if (ULONG rv = IsDefaultPIN(key.h, &status)) {
            WriteLog(LOG_LEVEL_ERROR, "IsDefaultPIN error[%#x]", rv);
            return KEY_FAIL;
        }
        // A failure here does not fail the export; it only becomes ulHasCert 0.
        if (ULONG rv = GetKeyState(key.h)) {
            WriteLog(LOG_LEVEL_WARN, "IsDefaultPIN error[%d]", rv);
            status.ulHasCert = 0;
        } else {
            status.ulHasCert = 1;
        }
        *pStatusInfo = status;
        return KEY_OK;
    });
}

// Changes the user PIN of the key with that serial. pulRetryCount gets the tries left after a
// wrong old PIN, the full number after success and 0 when the key is not found; other failures
// leave it untouched.
extern "C" uint32_t ChangePIN(const char* pszNumis, const char* pszOldPIN, const char* pszNewPIN,
                              uint32_t* pulRetryCount)
{
    return Guarded([&]() -> uint32_t {
        if (!DeviceLibraryReady("ChangePIN")) return KEY_NO_DEVICE_LIBRARY;
        if (pszNumis == nullptr || pulRetryCount == nullptr) return KEY_FAIL;
        // The device takes PINs of at most its length: a longer one never reaches it.
        if (!PinFits(pszOldPIN) || !PinFits(pszNewPIN)) {
            WriteLog(LOG_LEVEL_ERROR, "PIN length error");
            return KEY_FAIL;
        }
        OpenKey key;
        if (FindKeyToChange(pszNumis, key) != KEY_OK) {
            *pulRetryCount = 0;
            return KEY_FAIL;
        }
        ULONG rv = g_FuncList->ModifyPIN(
            key.h, UK_PIN_USER, UK_PIN_USER, reinterpret_cast<const BYTE*>(pszOldPIN),
            static_cast<ULONG>(std::strlen(pszOldPIN)), reinterpret_cast<const BYTE*>(pszNewPIN),
            static_cast<ULONG>(std::strlen(pszNewPIN)));
        if (rv != UK_OK) {
            WriteLog(LOG_LEVEL_ERROR, "g_FuncList->ModifyPIN[%#x]", rv);
            if (IsWrongPinCode(rv)) *pulRetryCount = rv - UK_ERR_PIN_INCORRECT;
            return KEY_FAIL;
        }
        *pulRetryCount = KEYUTIL_PIN_TRIES;
        return KEY_OK;
    });
}

// Erases the key with that serial and sets it up again with the configured default user PIN.
extern "C" uint32_t InitializeUSBKey(const char* pszNumis)
{
    return Guarded([&]() -> uint32_t {
        if (!DeviceLibraryReady("InitializeUSBKey")) return KEY_NO_DEVICE_LIBRARY;
        if (pszNumis == nullptr) {
            WriteLog(LOG_LEVEL_ERROR, "pszNumis is null...");
            return KEY_FAIL;
        }
        OpenKey key;
        if (FindKeyToChange(pszNumis, key) != KEY_OK) return KEY_FAIL;
        // Read before the wipe: a key is never left without the PIN it should get.
        PinText pin;
        if (DWORD error = GetDefaultUserPIN(pin.Get())) {
            WriteLog(LOG_LEVEL_ERROR, "UserPIN setting err[%#x]", error);
            return KEY_FAIL;
        }
        // The key's contents are changed from here on, so any check that may refuse the request
        // belongs above this line.
        if (ULONG rv = g_FuncList->DeleteMF(key.h)) {
            WriteLog(LOG_LEVEL_ERROR, "g_FuncList->DeleteMF[%#x]", rv);
            return KEY_FAIL;
        }
        // The try limit is the same constant that ChangePIN reports after a success, so the two
        // must stay in step.
        if (ULONG rv = g_FuncList->InitTokenFile(key.h, nullptr, 0, KEYUTIL_PIN_TRIES,
                                                 reinterpret_cast<const BYTE*>(pin.Get().data()),
                                                 static_cast<ULONG>(pin.Get().size()),
                                                 KEYUTIL_PIN_TRIES, KEYUTIL_TOKEN_LABEL, 0)) {
            WriteLog(LOG_LEVEL_ERROR, "g_FuncList->InitTokenFile[%#x]", rv);
            return KEY_FAIL;
        }
        return KEY_OK;
    });
}
