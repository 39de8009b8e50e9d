// The device operations under the SKF exports: each is one fixed sequence of calls into the
// device library's table (or an APDU through it) on the library's handle records. They answer
// 0, a device-library code, a GM/T 0016 code, or one of the library's own two codes below.
#pragma once

#include "platform/ukey/UKeyFunctionList.h"
#include "skf/include/SKFTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The library's own codes: a random length out of range, and a missing handle or argument.
inline constexpr ULONG DF_ERR_RANDOM_LENGTH = 0x10000001;
inline constexpr ULONG DF_ERR_NULL_ARGUMENT = 0x1000000B;

inline constexpr size_t DEV_NAME_MAX = 259;
inline constexpr ULONG DF_FILE_BUFFER_LEN = 30720; // the largest file
inline constexpr ULONG DF_CERT_BUFFER_LEN = 2048;  // the largest certificate
inline constexpr ULONG DF_CONTAINER_ROOM = 16;     // records EnumContainer is offered
inline constexpr ULONG DF_DATAOBJ_ROOM = 8;        // records EnumDataObj is offered
inline constexpr ULONG DF_FILE_LIST_MAX = 1024;
inline constexpr ULONG DF_ENUM_CONTAINER_ENTRY = 129;
inline constexpr ULONG DF_TRANSMIT_BUFFER_LEN = 1024;

// Bytes that were plaintext or key: wiped when they go.
class Secret {
public:
    explicit Secret(size_t cb = 0) : m_data(cb) {}
    ~Secret() { Wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    void Wipe();
    void Assign(const BYTE* pb, size_t cb)
    {
        Wipe();
        m_data.clear();
        if (cb > 0) m_data.assign(pb, pb + cb);
    }
    BYTE* Data() { return m_data.data(); }
    size_t Size() const { return m_data.size(); }

private:
    std::vector<BYTE> m_data;
};

// A PIN the key accepted on this connection, kept to log in again before file writes. Wiped
// whenever it is replaced or dropped.
class CachedPin {
public:
    CachedPin() = default;
    ~CachedPin() { Clear(); }
    CachedPin(const CachedPin&) = delete;
    CachedPin& operator=(const CachedPin&) = delete;
    // False (and nothing kept) for a PIN the key could never take.
    bool Set(const char* szPin);
    void Clear();
    bool Empty() const { return m_pin[0] == '\0'; }
    const char* Get() const { return m_pin.data(); }

private:
    std::array<char, UK_PIN_MAX_LEN + 1> m_pin{};
};

// A connected device; the application handle is the same record.
struct DevCtx {
    char szName[DEV_NAME_MAX + 1] = {};
    UK_HANDLE pCtx = nullptr; // the key handle OpenToken gave
    CachedPin userPin;
    CachedPin adminPin;
    // The key has one cipher engine: one session key's load and run at a time, and the serial
    // of the session key whose key and chaining state it holds (0: none known).
    std::mutex engineLock;
    uint64_t engineKey = 0;
};

// An open container: its device and its own copy of the container record.
struct ConCtx {
    DevCtx* pDevCtx = nullptr;
    UK_CONTAINER_RECORD* pContCtx = nullptr;
};

// Live handles: only these are taken for a handle of their kind, so a stale or stray pointer is
// refused rather than followed. Every handle belongs to a device (a device to itself); when the
// device is disconnected, the handles still open on it end with it.
enum class HandleKind { Device, Container, Key, Hash };
using HandleRelease = void (*)(void* pv);
// pfnRelease frees the handle when its device goes first.
void RegisterHandle(void* pv, HandleKind kind, DevCtx* pDevCtx, HandleRelease pfnRelease);
bool IsLiveHandle(const void* pv, HandleKind kind);

// One call's hold on a live handle and on its device: while it lasts, neither is closed,
// disconnected or freed. Empty when the handle is not live, is of another kind, or it or its
// device is being closed.
class HandleUse {
public:
    HandleUse(const void* pv, HandleKind kind);
    ~HandleUse();
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;
    void* Get() const { return m_pv; }
    // Refuses new uses and waits for the other calls holding the handle (for a device: holding
    // any of its handles) to end. False when another close of it is under way.
    bool BeginClose();
    // The close failed: the handle is usable again.
    void CancelClose();
    // Unregisters the handle, and for a device every handle of it, which are freed; the use is
    // empty afterwards, and the caller frees the handle itself.
    void FinishClose();

private:
    void Release();
    void* m_pv = nullptr;
    DevCtx* m_pDevCtx = nullptr;
    bool m_bChild = false;
};

template <typename T, HandleKind K> class Use : public HandleUse {
public:
    explicit Use(const void* pv) : HandleUse(pv, K) {}
    T* get() const { return static_cast<T*>(Get()); }
    T* operator->() const { return get(); }
    operator T*() const { return get(); }
};
using DeviceUse = Use<DevCtx, HandleKind::Device>;
using ContainerUse = Use<ConCtx, HandleKind::Container>;

// The table, or null while the device library is not bound.
UK_FUNCTION_LIST* DeviceTable();
// SAR_FAIL unless the device holds a key handle and the table is bound.
ULONG CheckDevice(const DevCtx* pDevCtx, const char* szCaller);
ULONG CheckContainer(const ConCtx* pConCtx, const char* szCaller);

// Device.
ULONG DF_SetDevLabel(DevCtx* pDevCtx, const char* szLabel);
ULONG DF_GetDevLabel(DevCtx* pDevCtx, char* szLabel, ULONG cbLabel);
ULONG DF_GetDevSN(DevCtx* pDevCtx, char* szSerial, ULONG cbSerial);
ULONG DF_WaitMutex(DevCtx* pDevCtx, ULONG ulTimeOut);
// The two halves of DF_WaitMutex, so that a caller can wait without holding the device; the
// wait closes the handle the open gave.
ULONG DF_OpenMutex(DevCtx* pDevCtx, HANDLE* phMutex);
ULONG DF_WaitOpenedMutex(HANDLE hMutex, ULONG ulTimeOut);
ULONG DF_ReleaseMutex(DevCtx* pDevCtx);
// *pulDataLen gives the room and receives the answer's length.
ULONG DF_Transmit(DevCtx* pDevCtx, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                  ULONG* pulDataLen);
ULONG DF_GenRandom(DevCtx* pDevCtx, BYTE* pbRandom, ULONG ulRandomLen);

// PINs (GM/T types: 0 administrator, 1 user).
ULONG DF_ChangePIN(DevCtx* pDevCtx, ULONG ulPINType, const char* szOldPin, const char* szNewPin,
                   ULONG* pulRetryCount);
ULONG DF_GetPINInfo(DevCtx* pDevCtx, ULONG ulPINType, ULONG* pulMaxRetryCount,
                    ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
ULONG DF_VerifyPIN(DevCtx* pDevCtx, ULONG ulPINType, const char* szPIN, ULONG* pulRetryCount);
ULONG DF_UnblockPIN(DevCtx* pDevCtx, const char* szAdminPIN, const char* szNewUserPIN,
                    ULONG* pulRetryCount);
ULONG DF_ClearSecureState(DevCtx* pDevCtx);

// Containers and certificates.
ULONG DF_CreateContainer(DevCtx* pDevCtx, const char* szName, ConCtx** ppConCtx);
ULONG DF_DeleteContainer(DevCtx* pDevCtx, const char* szName);
ULONG DF_OpenContainer(DevCtx* pDevCtx, const char* szName, ConCtx** ppConCtx);
void DF_FreeContainer(ConCtx* pConCtx);
ULONG DF_EnumContainer(DevCtx* pDevCtx, char* szList, ULONG* pulSize);
ULONG DF_ImportCert(ConCtx* pConCtx, BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen);
ULONG DF_ExportCert(ConCtx* pConCtx, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

// Files.
ULONG DF_CreateFile(DevCtx* pDevCtx, const char* szName, ULONG ulFileSize, ULONG ulReadRights,
                    ULONG ulWriteRights);
ULONG DF_DeleteFile(DevCtx* pDevCtx, const char* szName);
ULONG DF_GetFileInfo(DevCtx* pDevCtx, const char* szName, FILEATTRIBUTE* pFileInfo);
ULONG DF_EnumFiles(DevCtx* pDevCtx, char* szList, ULONG* pulSize);
ULONG DF_ReadFile(DevCtx* pDevCtx, const char* szName, ULONG ulOffset, ULONG ulSize, BYTE* pbOut,
                  ULONG* pulOutLen);
ULONG DF_WriteFile(DevCtx* pDevCtx, const char* szName, ULONG ulOffset, const BYTE* pbData,
                   ULONG ulSize);

// Key pairs, signatures and public keys of a container.
ULONG DF_GenRSAKey(ConCtx* pConCtx, ULONG ulBits, RSAPUBLICKEYBLOB* pBlob);
ULONG DF_GenKeyPair_ECC(ConCtx* pConCtx, ECCPUBLICKEYBLOB* pBlob);
ULONG DF_SignData_RSA(ConCtx* pConCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen);
ULONG DF_SignData_ECC(ConCtx* pConCtx, const BYTE* pbData, ULONG ulDataLen,
                      ECCSIGNATUREBLOB* pSignature);
ULONG DF_ExportPubKey(ConCtx* pConCtx, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);

struct KeyCtx;

// Keys the caller supplies, used on the host.
ULONG DF_Verify_RSA(const RSAPUBLICKEYBLOB* pBlob, const BYTE* pbData, ULONG ulDataLen,
                    const BYTE* pbSignature, ULONG ulSignLen);
ULONG DF_Verify_ECC(const ECCPUBLICKEYBLOB* pBlob, const BYTE* pbData, ULONG ulDataLen,
                    const ECCSIGNATUREBLOB* pSignature);
ULONG DF_ExtECCSign(const ECCPRIVATEKEYBLOB* pBlob, const BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature);
ULONG DF_GenExtRSAKey(ULONG ulBits, RSAPRIVATEKEYBLOB* pBlob);
// *pulOutputLen gives the room and receives the result's length (null output: asks it).
ULONG DF_ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pBlob, const BYTE* pbInput, ULONG ulInputLen,
                               BYTE* pbOutput, ULONG* pulOutputLen);
ULONG DF_ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* pBlob, const BYTE* pbInput,
                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
// The 16-byte session key of a 1024-bit public key, wrapped in PKCS#1 v1.5 type 2 into pbData
// (room *pulDataLen), and its handle.
ULONG DF_RSAExportSessionKey(ConCtx* pConCtx, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey,
                             BYTE* pbData, ULONG* pulDataLen, KeyCtx** ppKeyCtx);
ULONG DF_ECCExportSessionKey(ConCtx* pConCtx, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey,
                             ECCCIPHERBLOB* pCipher, KeyCtx** ppKeyCtx);
// An exchange pair into the container, wrapped for its signature key.
ULONG DF_ImportRSAKeyPair(ConCtx* pConCtx, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                          ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData,
                          ULONG ulEncryptedDataLen);
ULONG DF_ImportECCKeyPair(ConCtx* pConCtx, const ENVELOPEDKEYBLOB* pEnvelope);
ULONG DF_ImportSessionKey(ConCtx* pConCtx, ULONG ulAlgId, const BYTE* pbWrapped, ULONG ulWrappedLen,
                          KeyCtx** ppKeyCtx);
// The payload of a PKCS#1 v1.5 type-2 block of k bytes when it is exactly ulPayloadLen bytes,
// else null.
const BYTE* Pkcs1Type2Payload(const BYTE* pbBlock, ULONG k, ULONG ulPayloadLen);
// Writes CipherLen bytes past the blob's fixed part: the caller's blob must hold them.
ULONG DF_ExtECCEncrypt(const ECCPUBLICKEYBLOB* pBlob, const BYTE* pbPlain, ULONG ulPlainLen,
                       ECCCIPHERBLOB* pCipher);
ULONG DF_ExtECCDecrypt(const ECCPRIVATEKEYBLOB* pBlob, const ECCCIPHERBLOB* pCipher, BYTE* pbPlain,
                       ULONG* pulPlainLen);
// The device's order of an SM2 ciphertext (04, X, Y, C2, C3) from a blob whose CipherLen is
// 1..ulMaxCipherLen.
ULONG EccCipherToDevice(const ECCCIPHERBLOB* pCipher, ULONG ulMaxCipherLen,
                        std::vector<BYTE>& device);

// A session key on the device's cipher engine, with the state of its operation: the direction
// and padding of the last Init, the chaining value (the IV, then the last ciphertext block),
// and the bytes a multi-part operation holds back for its next call. The state changes only
// under the device's engine lock.
struct KeyCtx {
    std::array<BYTE, 16> key{};
    ULONG ulAlgId = 0;
    ULONG ulPadding = 0;
    DevCtx* pDevCtx = nullptr;
    uint64_t serial = 0; // unique in the process, never 0
    enum class Op { None, Encrypt, Decrypt } op = Op::None;
    std::array<BYTE, 16> chain{};
    std::array<BYTE, 16> tail{};
    ULONG tailLen = 0;
    bool partial = false; // an update came since the Init, the last final or one-call run
    ~KeyCtx();
};
inline constexpr ULONG DF_CIPHER_BUFFER_LEN = 20480; // one call's data with its padding
ULONG DF_SetSymmKey(DevCtx* pDevCtx, const BYTE* pbKey, ULONG ulAlgId, KeyCtx** ppKeyCtx);
// The key's handle goes to the caller: live until closed or its device goes.
void RegisterSessionKey(KeyCtx* pKeyCtx);
using KeyUse = Use<KeyCtx, HandleKind::Key>;
ULONG DF_CipherInit(KeyCtx* pKeyCtx, const BLOCKCIPHERPARAM& param, bool bDecrypt);
// One call's data, whole: padded when the padding flag is set or the length is not a multiple
// of 16, then all output into pbOut (room *pulOutLen; null asks the length).
ULONG DF_Encrypt(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen);
// Whole blocks of ciphertext; the padding removed when the flag is set.
ULONG DF_Decrypt(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen);
// A multi-part operation: each update hands out the whole blocks it can and holds back the
// rest (in decryption with padding, also the last whole block); the final pads or checks and
// strips the padding, and hands out nothing when no update came since the Init, the last final
// or the last one-call run. Null output asks the length the call hands out.
ULONG DF_EncryptUpdate(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                       ULONG* pulOutLen);
ULONG DF_EncryptFinal(KeyCtx* pKeyCtx, BYTE* pbOut, ULONG* pulOutLen);
ULONG DF_DecryptUpdate(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                       ULONG* pulOutLen);
ULONG DF_DecryptFinal(KeyCtx* pKeyCtx, BYTE* pbOut, ULONG* pulOutLen);

// The length of the DER element at the start of the bytes (header and contents), 0 when the
// bytes do not start with a definite length that fits in cbData.
ULONG DerElementLength(const BYTE* pbData, ULONG cbData);
