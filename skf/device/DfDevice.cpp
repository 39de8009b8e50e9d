// Device and PIN operations, the live-handle set and the PIN cache.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/sync/NamedMutex.h"
#include "platform/sync/Threads.h"
#include "skf/base/DeviceLibrary.h"
#include "skf/base/SkfLog.h"
#include "skf/device/DeviceLayer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Runs the device and PIN commands through the device library's function table, and keeps the set
// of handles that calls may still use. A call takes a HandleUse on its handle; closing marks the
// entry, waits for the other uses to end and then removes it, along with a device's containers and
// keys. One lock guards that set and its counts. Device calls start with CheckDevice, after which
// the context and the table can be used without further tests. PINs the key has accepted are
// cached in the DevCtx and replaced or wiped as later PIN calls succeed or fail.
constexpr BYTE kClaVendor = 0xB0;
constexpr BYTE kApduGetSerial[] = {kClaVendor, 0x61, 0x00, 0x00, 0x3F};
constexpr BYTE kApduClearState[] = {kClaVendor, 0x99, 0x00, 0x00};
// The header alone; DF_UnblockPIN adds the length byte and the new PIN behind it.
constexpr BYTE kApduResetUserPin[] = {kClaVendor, 0x22, 0x00, 0x01};
constexpr ULONG kApduResponseLen = 128;
constexpr size_t kResponseFrame = 4; // the 2-byte length before the data, SW1 SW2 after it
constexpr ULONG kRandomMax = 512;
constexpr ULONG kMaxPinTries = 6;
constexpr size_t kMutexNameSkip = 5; // the device name's first characters the mutex leaves out
constexpr ULONG kTriesMask = 0xFF;

// What the live set knows of one handle. A device's entry names itself as pDevCtx, so that
// HandleUse finds the device in the same way for every kind.
struct LiveHandle {
    HandleKind kind;
    DevCtx* pDevCtx;
    // Run by FinishClose for handles still registered when their device closes; may be null.
    HandleRelease pfnRelease;
    ULONG uses = 0;       // calls holding it; for a device, calls holding any of its handles
    bool closing = false; // no new use is taken
};

// Guards g_live and the counts and flags in its entries. It is not recursive, so no code holding
// it may call a function that takes it.
std::mutex g_liveLock;
std::condition_variable g_liveIdle; // a use ended
// Keyed by address alone: a stale pointer can be looked up without being dereferenced.
std::unordered_map<const void*, LiveHandle> g_live;

// GM/T 0016 PIN type to the device's: 0 administrator, 1 user, anything else no PIN.
ULONG DevicePinType(ULONG ulPINType)
{
    return ulPINType == ADMIN_TYPE ? UK_PIN_ADMIN : ulPINType == USER_TYPE ? UK_PIN_USER : 0;
}

// Null for a type that has no cache, which callers must test for.
CachedPin* CacheOf(DevCtx* pDevCtx, ULONG ulPINType)
{
    return ulPINType == ADMIN_TYPE  ? &pDevCtx->adminPin
           : ulPINType == USER_TYPE ? &pDevCtx->userPin
                                    : nullptr;
}

ULONG PinLength(const char* szPin)
{
    // Stops one past the limit, so an overlong PIN is seen as UK_PIN_MAX_LEN + 1 and not cut to a
    // length that looks valid.
    return static_cast<ULONG>(strnlen(szPin, UK_PIN_MAX_LEN + 1));
}

const BYTE* PinBytes(const char* szPin)
{
    return reinterpret_cast<const BYTE*>(szPin);
}

// The tries left of a PIN, after a failure, go out; the code of GetRetryTimes when it fails.
ULONG ReportTries(DevCtx* pDevCtx, ULONG ulDeviceType, ULONG* pulRetryCount, ULONG rvFailure)
{
    ULONG info = 0;
    ULONG rv = DeviceTable()->GetRetryTimes(pDevCtx->pCtx, ulDeviceType, ulDeviceType, &info);
    if (rv != UK_OK) return rv;
    // The count is the low byte, so an info of 0x105 gives 5 tries; the default-PIN flag is read
    // from the same word by DF_GetPINInfo.
    if (pulRetryCount != nullptr) *pulRetryCount = info & kTriesMask;
    return rvFailure;
}

// An APDU answered into a fixed buffer: the data between the frame's length and status word.
ULONG SendApdu(DevCtx* pDevCtx, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbResponse,
               ULONG* pulResponseLen)
{
    ULONG rv = DeviceTable()->SendAPDUCmd(pDevCtx->pCtx, pbCommand, ulCommandLen, pbResponse,
                                          pulResponseLen);
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "SendAPDUCmd err[%#x]", rv);
        return rv;
    }
    // Callers subtract kResponseFrame from this length, and the unsigned result would wrap on a
    // shorter answer.
    if (*pulResponseLen < kResponseFrame) return SAR_FAIL;
    return SAR_OK;
}

// Copies text into a caller's field of cbField bytes, cut to fit with its terminator.
void CopyTerminated(char* szField, size_t cbField, const char* pchText, size_t cchText)
{
    if (cbField == 0) return;
    // Leaves a byte for the terminator: a field of 8 takes 7 characters of a 10-character text.
    size_t cch = std::min(cchText, cbField - 1);
    std::memcpy(szField, pchText, cch);
    szField[cch] = '\0';
}

// The name must match the existing mutex exactly. A device name ABCDEFG1 gives Global\FG1, and one
// of five characters or fewer gives the bare prefix.
std::u16string MutexName(const DevCtx* pDevCtx)
{
    std::u16string name = u"Global\\";
    size_t cch = strnlen(pDevCtx->szName, DEV_NAME_MAX);
    // Going through unsigned char keeps bytes from 0x80 up at their own value instead of
    // sign-extending them.
    for (size_t i = kMutexNameSkip; i < cch; ++i)
        name += static_cast<char16_t>(static_cast<unsigned char>(pDevCtx->szName[i]));
    return name;
}

// The mutex the device library made for the key; the system's error when there is none.
DWORD OpenKeyMutex(const DevCtx* pDevCtx, HANDLE& h)
{
    h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, MutexName(pDevCtx).c_str());
    if (h != nullptr) return ERROR_SUCCESS;
    // Read before logging, which may itself change the thread's last error.
    DWORD error = GetLastError();
    WriteLog(LOG_LEVEL_ERROR, "OpenMutex ERR[%#x]", error);
    return error;
}

} // namespace

// The old PIN is wiped first, so a refused one leaves the cache empty. For the same reason szPin
// must not point into this cache.
bool CachedPin::Set(const char* szPin)
{
    Clear();
    size_t cch = strnlen(szPin, m_pin.size());
    // The length must stay below the array's size, so a zero from the wipe always follows the
    // copied text.
    if (cch == 0 || cch >= m_pin.size()) return false;
    std::memcpy(m_pin.data(), szPin, cch);
    return true;
}

void CachedPin::Clear()
{
    // Unlike a plain memset, this wipe is not dropped by the optimiser.
    OPENSSL_cleanse(m_pin.data(), m_pin.size());
}

// A device must be registered with itself as pDevCtx, or HandleUse will not find it. An address
// that is registered again starts anew, with no uses and not closing.
void RegisterHandle(void* pv, HandleKind kind, DevCtx* pDevCtx, HandleRelease pfnRelease)
{
    std::lock_guard guard(g_liveLock);
    g_live.insert_or_assign(pv, LiveHandle{kind, pDevCtx, pfnRelease});
}

// Tells the state at this moment and takes no use, so the handle may go right after. One that is
// being closed still counts as live until FinishClose removes it.
bool IsLiveHandle(const void* pv, HandleKind kind)
{
    std::lock_guard guard(g_liveLock);
    auto it = g_live.find(pv);
    return it != g_live.end() && it->second.kind == kind;
}

// Each refusal returns before m_pv is set, and a use without m_pv does nothing in the other
// methods. A handle is refused if it is unknown, of another kind or closing, or if its device is
// closing.
HandleUse::HandleUse(const void* pv, HandleKind kind)
{
    if (pv == nullptr) return;
    std::lock_guard guard(g_liveLock);
    auto it = g_live.find(pv);
    if (it == g_live.end() || it->second.kind != kind || it->second.closing) return;
    auto device = g_live.find(it->second.pDevCtx);
    if (device == g_live.end() || device->second.closing) return;
    m_bChild = kind != HandleKind::Device;
    // A container or key is counted on its own entry and on its device, so that closing the device
    // waits for calls on its handles too. Two calls on a container and one on the device make 2
    // and 3.
    if (m_bChild) ++it->second.uses;
    ++device->second.uses;
    m_pv = const_cast<void*>(pv);
    m_pDevCtx = it->second.pDevCtx;
}

HandleUse::~HandleUse()
{
    Release();
}

// Does nothing the second time or after FinishClose, as m_pv is null by then, so the destructor
// can always call it.
void HandleUse::Release()
{
    if (m_pv == nullptr) return;
    {
        std::lock_guard guard(g_liveLock);
        if (m_bChild) {
            auto it = g_live.find(m_pv);
            if (it != g_live.end()) --it->second.uses;
        }
        auto device = g_live.find(m_pDevCtx);
        if (device != g_live.end()) --device->second.uses;
    }
    m_pv = nullptr;
    // Wakes every waiter, because closers of different handles share this one condition and each
    // has to test its own count.
    g_liveIdle.notify_all();
}

// False means there is no use or another call is already closing the handle; the caller must not
// go on to FinishClose then. After true, exactly one of CancelClose or FinishClose should follow.
// The calling thread must hold no other use of the handle, nor for a device of any of its handles,
// or the wait never ends.
bool HandleUse::BeginClose()
{
    if (m_pv == nullptr) return false;
    std::unique_lock lock(g_liveLock);
    // The reference outlasts the wait, during which the lock is free: unordered_map keeps
    // references valid when it rehashes, and our own use keeps the entry from being erased.
    LiveHandle& entry = g_live.at(m_pv);
    if (entry.closing) return false;
    // Set before waiting, so new calls are turned away and the count can only fall.
    entry.closing = true;
    // This use is the one left.
    g_liveIdle.wait(lock, [&] { return entry.uses == 1; });
    return true;
}

// For a close that did not go through: new uses are taken again, while this one lasts until
// Release.
void HandleUse::CancelClose()
{
    if (m_pv == nullptr) return;
    std::lock_guard guard(g_liveLock);
    g_live.at(m_pv).closing = false;
}

// Ends the use and the handle's registration together, after BeginClose has returned true. The
// closed handle's own memory is left to the caller, since its pfnRelease is not run here.
void HandleUse::FinishClose()
{
    if (m_pv == nullptr) return;
    std::vector<std::pair<void*, HandleRelease>> orphans;
    {
        std::lock_guard guard(g_liveLock);
        if (m_bChild) {
            g_live.erase(m_pv);
            auto device = g_live.find(m_pDevCtx);
            // The child's count went with its entry, but its device still counts this use and may
            // have a closer waiting for it.
            if (device != g_live.end()) --device->second.uses;
        } else {
            // The device's containers and keys leave the set in the same locked pass, so none can
            // be taken once the device is gone. No call still uses them, as their uses count on
            // the device too.
            for (auto it = g_live.begin(); it != g_live.end();) {
                if (it->second.pDevCtx == m_pDevCtx && it->first != m_pv) {
                    orphans.emplace_back(const_cast<void*>(it->first), it->second.pfnRelease);
                    it = g_live.erase(it);
                } else {
                    ++it;
                }
            }
            g_live.erase(m_pv);
        }
    }
    m_pv = nullptr;
    g_liveIdle.notify_all();
    // Run after the lock is given up, so a release function may take it or be slow without
    // blocking other calls.
    for (auto& [pv, pfnRelease] : orphans)
        if (pfnRelease != nullptr) pfnRelease(pv);
}

UK_FUNCTION_LIST* DeviceTable()
{
    return g_FuncList;
}

// Reads pDevCtx without asking the live set, so the caller must already know that the pointer is
// valid.
ULONG CheckDevice(const DevCtx* pDevCtx, const char* szCaller)
{
    if (pDevCtx == nullptr || pDevCtx->pCtx == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "[%s(%d)]Null Pointer: pDevCtx->pCtx", szCaller, __LINE__);
        return SAR_FAIL;
    }
    if (DeviceTable() == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "[%s(%d)]Null Pointer: g_FuncList", szCaller, __LINE__);
        return SAR_FAIL;
    }
    return SAR_OK;
}

ULONG CheckContainer(const ConCtx* pConCtx, const char* szCaller)
{
    if (pConCtx == nullptr || pConCtx->pContCtx == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "[%s(%d)]Null Pointer: pConCtx->pContCtx", szCaller, __LINE__);
        return SAR_FAIL;
    }
    // A container outlives nothing: once its device is disconnected it is no longer usable.
    if (!IsLiveHandle(pConCtx->pDevCtx, HandleKind::Device)) {
        WriteLog(LOG_LEVEL_ERROR, "[%s(%d)]Null Pointer: pConCtx->pDevCtx", szCaller, __LINE__);
        return SAR_FAIL;
    }
    // Reached only after the device's address was found in the live set, since this call
    // dereferences it.
    return CheckDevice(pConCtx->pDevCtx, szCaller);
}

ULONG DF_SetDevLabel(DevCtx* pDevCtx, const char* szLabel)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szLabel == nullptr) return SAR_INVALIDPARAMERR;
    size_t cch = strnlen(szLabel, UK_LABEL_MAX_LEN + 1);
    if (cch > UK_LABEL_MAX_LEN) {
        WriteLog(LOG_LEVEL_ERROR, "len err");
        return SAR_NAMELENERR;
    }
    return DeviceTable()->SetTokenLabel(pDevCtx->pCtx, szLabel, static_cast<ULONG>(cch));
}

ULONG DF_GetDevLabel(DevCtx* pDevCtx, char* szLabel, ULONG cbLabel)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szLabel == nullptr) return SAR_INVALIDPARAMERR;
    // One byte more than the library is told of, and zeroed, so even a full label is terminated.
    char label[UK_LABEL_BUFFER_LEN + 1] = {};
    ULONG len = UK_LABEL_BUFFER_LEN;
    if (ULONG rv = DeviceTable()->GetTokenLabel(pDevCtx->pCtx, label, &len)) {
        WriteLog(LOG_LEVEL_ERROR, "GetTokenLabel err[%#x]", rv);
        return rv;
    }
    CopyTerminated(szLabel, cbLabel, label, strnlen(label, UK_LABEL_BUFFER_LEN));
    return SAR_OK;
}

ULONG DF_GetDevSN(DevCtx* pDevCtx, char* szSerial, ULONG cbSerial)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szSerial == nullptr) return SAR_INVALIDPARAMERR;
    BYTE response[kApduResponseLen] = {};
    ULONG len = sizeof response;
    if (ULONG rv = SendApdu(pDevCtx, kApduGetSerial, sizeof kApduGetSerial, response, &len))
        return rv;
    // Data starts behind the 2-byte length and ends before the status word: an answer of 24 bytes
    // holds a serial of 20. A smaller field gets it cut, without an error.
    CopyTerminated(szSerial, cbSerial, reinterpret_cast<const char*>(response + 2),
                   len - kResponseFrame);
    return SAR_OK;
}

// The caller owns the handle. DF_WaitOpenedMutex closes it, so it must not be closed again after
// that call.
ULONG DF_OpenMutex(DevCtx* pDevCtx, HANDLE* phMutex)
{
    if (pDevCtx == nullptr || phMutex == nullptr) return DF_ERR_NULL_ARGUMENT;
    return OpenKeyMutex(pDevCtx, *phMutex);
}

ULONG DF_WaitMutex(DevCtx* pDevCtx, ULONG ulTimeOut)
{
    HANDLE h = nullptr;
    if (ULONG error = DF_OpenMutex(pDevCtx, &h)) return error;
    return DF_WaitOpenedMutex(h, ulTimeOut);
}

ULONG DF_WaitOpenedMutex(HANDLE h, ULONG ulTimeOut)
{
    DWORD rv = WaitForSingleObject(h, ulTimeOut);
    CloseHandle(h); // the key's own handle keeps the mutex, and our ownership, alive
    if (rv != WAIT_OBJECT_0) {
        WriteLog(LOG_LEVEL_ERROR, "WaitForSingleObject ERR[%#x]", rv);
        return rv == WAIT_FAILED ? GetLastError() : rv;
    }
    return SAR_OK;
}

// Must run on the thread that waited, because Windows ties a mutex's ownership to the thread. That
// is also why a freshly opened handle can release it.
ULONG DF_ReleaseMutex(DevCtx* pDevCtx)
{
    if (pDevCtx == nullptr) return DF_ERR_NULL_ARGUMENT;
    HANDLE h = nullptr;
    if (DWORD error = OpenKeyMutex(pDevCtx, h)) return error;
    BOOL released = ReleaseMutex(h);
    // Saved before CloseHandle and the logging, either of which may replace it.
    DWORD error = released ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (!released) WriteLog(LOG_LEVEL_ERROR, "ReleaseMutex ERR[%#x]", error);
    return error;
}

ULONG DF_Transmit(DevCtx* pDevCtx, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                  ULONG* pulDataLen)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (pbCommand == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    BYTE response[DF_TRANSMIT_BUFFER_LEN] = {};
    ULONG len = sizeof response;
    if (ULONG rv = SendApdu(pDevCtx, pbCommand, ulCommandLen, response, &len)) return rv;
    const ULONG cbData = len - static_cast<ULONG>(kResponseFrame);
    // The command has already run here, so asking for the length with a null pbData and then
    // calling again sends it twice. The same holds after a buffer that was too small.
    if (pbData == nullptr || *pulDataLen < cbData) {
        ULONG rv = pbData == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
        *pulDataLen = cbData;
        return rv;
    }
    std::memcpy(pbData, response + 2, cbData);
    *pulDataLen = cbData;
    return SAR_OK;
}

ULONG DF_GenRandom(DevCtx* pDevCtx, BYTE* pbRandom, ULONG ulRandomLen)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (pbRandom == nullptr) {
        WriteLog(LOG_LEVEL_ERROR, "GenRandom ERR[pbRandom]");
        return DF_ERR_RANDOM_LENGTH;
    }
    // Longer requests are refused, not split, so a caller wanting more than kRandomMax bytes has
    // to call repeatedly.
    if (ulRandomLen == 0 || ulRandomLen > kRandomMax) {
        WriteLog(LOG_LEVEL_ERROR, "GenRandom ERR[ulRandomLen] [%d]", static_cast<int>(ulRandomLen));
        return DF_ERR_RANDOM_LENGTH;
    }
    return DeviceTable()->GenRandom(pDevCtx->pCtx, pbRandom, ulRandomLen);
}

ULONG DF_ChangePIN(DevCtx* pDevCtx, ULONG ulPINType, const char* szOldPin, const char* szNewPin,
                   ULONG* pulRetryCount)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szOldPin == nullptr || szNewPin == nullptr) return DF_ERR_NULL_ARGUMENT;
    const ULONG type = DevicePinType(ulPINType);
    ULONG rv =
        DeviceTable()->ModifyPIN(pDevCtx->pCtx, type, type, PinBytes(szOldPin), PinLength(szOldPin),
                                 PinBytes(szNewPin), PinLength(szNewPin));
    if (rv == UK_OK) {
        // The key takes the new PIN from now on; a cached old one would only burn tries.
        if (CachedPin* cache = CacheOf(pDevCtx, ulPINType)) cache->Set(szNewPin);
        return SAR_OK;
    }
    WriteLog(LOG_LEVEL_ERROR, "ModifyPIN err[%#x]", rv);
    // The cache is left alone, as the key still has its old PIN. The caller gets SAR_FAIL if the
    // tries could be read, not ModifyPIN's own code.
    return ReportTries(pDevCtx, type, pulRetryCount, SAR_FAIL);
}

ULONG DF_GetPINInfo(DevCtx* pDevCtx, ULONG ulPINType, ULONG* pulMaxRetryCount,
                    ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr)
        return DF_ERR_NULL_ARGUMENT;
    const ULONG type = DevicePinType(ulPINType);
    ULONG info = 0;
    if (ULONG rv = DeviceTable()->GetRetryTimes(pDevCtx->pCtx, type, type, &info)) {
        WriteLog(LOG_LEVEL_ERROR, "GetRetryTimes err[%#x]", rv);
        return rv;
    }
    *pulRemainRetryCount = info & kTriesMask;
    *pbDefaultPin = (info & UK_PIN_DEFAULT_FLAG) != 0 ? TRUE : FALSE;
    // The maximum is this file's constant and is not asked of the key; for any other PIN type the
    // caller's value stays untouched.
    if (ulPINType == ADMIN_TYPE || ulPINType == USER_TYPE) *pulMaxRetryCount = kMaxPinTries;
    return SAR_OK;
}

ULONG DF_VerifyPIN(DevCtx* pDevCtx, ULONG ulPINType, const char* szPIN, ULONG* pulRetryCount)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szPIN == nullptr) return DF_ERR_NULL_ARGUMENT;
    const ULONG type = DevicePinType(ulPINType);
    CachedPin* cache = CacheOf(pDevCtx, ulPINType);
    ULONG rv = DeviceTable()->Login(pDevCtx->pCtx, type, type, PinBytes(szPIN), PinLength(szPIN));
    if (rv == UK_OK) {
        // Only a PIN the key took is kept, and only for this connection.
        if (cache != nullptr) cache->Set(szPIN);
        return SAR_OK;
    }
    WriteLog(LOG_LEVEL_ERROR, "Login err[%#x]", rv);
    // A failed login also drops a PIN cached earlier, so it is not presented again from here on.
    if (cache != nullptr) cache->Clear();
    // Unlike DF_ChangePIN, hands back the library's own login code once the tries are read.
    return ReportTries(pDevCtx, type, pulRetryCount, rv);
}

ULONG DF_UnblockPIN(DevCtx* pDevCtx, const char* szAdminPIN, const char* szNewUserPIN,
                    ULONG* pulRetryCount)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    if (szAdminPIN == nullptr || szNewUserPIN == nullptr) return DF_ERR_NULL_ARGUMENT;
    const ULONG cchNew = PinLength(szNewUserPIN);
    // Tested before the login, so a bad new PIN costs no administrator try. It also keeps the copy
    // below within the command buffer and the length within its single byte.
    if (cchNew == 0 || cchNew > UK_PIN_MAX_LEN) return SAR_INVALIDPARAMERR;
    ULONG rv = DeviceTable()->Login(pDevCtx->pCtx, UK_PIN_ADMIN, UK_PIN_ADMIN, PinBytes(szAdminPIN),
                                    PinLength(szAdminPIN));
    // With no such PIN there are no tries to report, so the code goes straight back.
    if (rv == UK_ERR_NO_SUCH_PIN) {
        WriteLog(LOG_LEVEL_ERROR, "not exist so pin (6981)");
        return rv;
    }
    if (rv != UK_OK) {
        WriteLog(LOG_LEVEL_ERROR, "Login err[%#x]", rv);
        return ReportTries(pDevCtx, UK_PIN_ADMIN, pulRetryCount, rv);
    }
    // Header, length byte, then the PIN: a new PIN of 6 characters makes a command of 4 + 1 + 6 =
    // 11 bytes.
    BYTE command[sizeof kApduResetUserPin + 1 + UK_PIN_MAX_LEN] = {};
    std::memcpy(command, kApduResetUserPin, sizeof kApduResetUserPin);
    command[sizeof kApduResetUserPin] = static_cast<BYTE>(cchNew);
    std::memcpy(command + sizeof kApduResetUserPin + 1, szNewUserPIN, cchNew);
    BYTE response[kApduResponseLen] = {};
    ULONG len = sizeof response;
    rv = SendApdu(pDevCtx, command, static_cast<ULONG>(sizeof kApduResetUserPin + 1 + cchNew),
                  response, &len);
    // The command holds the PIN in clear, so it is wiped whether or not the key took it. The
    // cached user PIN is dropped in both cases as well.
    OPENSSL_cleanse(command, sizeof command);
    // The user PIN is new: an old one kept for file writes would only burn tries.
    pDevCtx->userPin.Clear();
    return rv;
}

ULONG DF_ClearSecureState(DevCtx* pDevCtx)
{
    if (ULONG rv = CheckDevice(pDevCtx, __func__)) return rv;
    BYTE response[kApduResponseLen] = {};
    ULONG len = sizeof response;
    // The answer's data is not used; the buffer is there because SendApdu needs room for the
    // frame.
    return SendApdu(pDevCtx, kApduClearState, sizeof kApduClearState, response, &len);
}
