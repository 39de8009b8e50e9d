// The device operations under the SKF exports: each is one fixed sequence of calls into the
// device library's table (or an APDU through it) on the library's handle records. They answer
// 0, a device-library code, a GM/T 0016 code, or one of the library's own two codes below.
#pragma once

#include "platform/ukey/UKeyFunctionList.h"
#include "skf/include/SKFTypes.h"

#include <array>
#include <cstddef>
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
};

// An open container: its device and its own copy of the container record.
struct ConCtx {
    DevCtx* pDevCtx = nullptr;
    UK_CONTAINER_RECORD* pContCtx = nullptr;
};

// Live handles: only these are taken for a handle of their kind, so a stale or stray pointer is
// refused rather than followed.
enum class HandleKind { Device, Container, Key, Hash };
void RegisterHandle(const void* pv, HandleKind kind);
void UnregisterHandle(const void* pv);
bool IsLiveHandle(const void* pv, HandleKind kind);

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

// A session key on the device's cipher engine.
struct KeyCtx {
    std::array<BYTE, 16> key{};
    ULONG ulAlgId = 0;
    ULONG ulPadding = 0;
    DevCtx* pDevCtx = nullptr;
    ~KeyCtx();
};
inline constexpr ULONG DF_CIPHER_BUFFER_LEN = 20480; // one call's data with its padding
ULONG DF_SetSymmKey(DevCtx* pDevCtx, const BYTE* pbKey, ULONG ulAlgId, KeyCtx** ppKeyCtx);
ULONG DF_CipherInit(KeyCtx* pKeyCtx, const BLOCKCIPHERPARAM& param, bool bDecrypt);
// The process-wide result buffers of the update and final calls.
enum class CipherResult { EncryptUpdate, EncryptFinal, DecryptUpdate, DecryptFinal };
// The whole output into pbOut (room *pulOutLen; null asks the length), and the result buffers
// filled, under one lock; bUpdate hands out only the whole 128-byte chunks' result.
ULONG DF_Encrypt(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen, bool bUpdate = false);
ULONG DF_Decrypt(KeyCtx* pKeyCtx, const BYTE* pbData, ULONG ulDataLen, BYTE* pbOut,
                 ULONG* pulOutLen);
// Every result buffer emptied and wiped, for a decryption whose plaintext must not stay behind.
void DF_DropCipherResults();
// The result buffers wiped and freed, when the library goes; no call may be running.
void DF_ReleaseCipherResults();
// A result buffer into pbOut (null asks the length).
ULONG DF_CipherResult(CipherResult which, BYTE* pbOut, ULONG* pulOutLen);

// The length of the DER element at the start of the bytes (header and contents), 0 when the
// bytes do not start with a definite length that fits in cbData.
ULONG DerElementLength(const BYTE* pbData, ULONG cbData);
