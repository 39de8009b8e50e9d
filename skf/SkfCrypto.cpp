// Cryptographic services on the key: random numbers, key pairs, signatures, public keys,
// session keys on the cipher engine, SM3 digests with Z, and the handles of keys and digests.
#include "sdk/codec/sm/SM3.h"
#include "skf/SkfExports.h"
#include "skf/soft/SoftSM2.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>

namespace {

// Byte width of one coordinate field in the caller's ECC public key blob, wider than an SM2
// coordinate. With a 512-bit maximum it is 64 bytes, while SM2 needs only the last 32.
// SKF_DigestInit uses it to find where the significant bytes begin.
constexpr ULONG kEccField = ECC_MAX_XCOORDINATE_BITS_LEN / 8;

// State behind one digest handle. SKF_DigestInit creates it already primed with Z, the digest
// calls add data to sm3, and it ends either in SKF_CloseHandle or through ReleaseHash when the
// device goes.
struct HashCtx {
    DevCtx* pDevCtx = nullptr;
    SM3_CTX sm3{};
};

using HashUse = Use<HashCtx, HandleKind::Hash>;

// The one way a registered digest is destroyed, shared by SKF_CloseHandle and ReleaseHash, so both
// paths wipe the state.
void FreeHash(HashCtx* pHashCtx)
{
    // The running state depends on the data hashed so far. OPENSSL_cleanse is used because a plain
    // memset just before delete may be optimised away.
    OPENSSL_cleanse(&pHashCtx->sm3, sizeof pHashCtx->sm3);
    delete pHashCtx;
}

// A digest still open when its device is disconnected.
void ReleaseHash(void* pv)
{
    FreeHash(static_cast<HashCtx*>(pv));
}

// The common container export: a live container handle, then one step; SAR_BUFFER_TOO_SMALL
// reaches the caller with the length it needs, every other failure is SAR_FAIL.
template <typename Step>
ULONG OnContainer(const char* szCaller, HANDLE h, const char* szStepLine, Step step)
{
    ExportTrace trace(szCaller);
    // The use lasts until the function returns, so the container stays held while the step runs.
    ContainerUse pConCtx(h);
    if (pConCtx == nullptr)
        return NullArgument(szCaller, __LINE__, "hContainer", SAR_INVALIDHANDLEERR);
    ULONG rv = step(pConCtx);
    // SAR_INVALIDPARAMERR and SAR_KEYINFOTYPEERR pass through unchanged as well, which lets the
    // lambdas below report bad arguments and key types by returning them. None of these codes logs
    // the step line; a code missing from this list reaches the caller as SAR_FAIL.
    if (rv == SAR_OK || rv == SAR_BUFFER_TOO_SMALL || rv == SAR_INVALIDPARAMERR ||
        rv == SAR_KEYINFOTYPEERR)
        return rv;
    return StepFailed(szStepLine, rv);
}

// Shared body of SKF_EncryptInit and SKF_DecryptInit, which differ only in bDecrypt. Unlike
// CipherRun it passes no device-layer code on: each DF_CipherInit failure is logged with its code
// and returned as SAR_FAIL.
ULONG CipherInit(const char* szCaller, HANDLE hKey, const BLOCKCIPHERPARAM& param, bool bDecrypt)
{
    ExportTrace trace(szCaller);
    KeyUse pKeyCtx(hKey);
    if (pKeyCtx == nullptr) return NullArgument(szCaller, __LINE__, "hKey", SAR_INVALIDHANDLEERR);
    if (ULONG rv = DF_CipherInit(pKeyCtx, param, bDecrypt))
        return StepFailed(bDecrypt ? "DF_DecryptInit ERR[%#x]" : "DF_EncryptInit ERR[%#x]", rv);
    return SAR_OK;
}

// Encrypt or decrypt; BUFFER_TOO_SMALL and INDATALENERR reach the caller as they are.
template <typename Step>
ULONG CipherRun(const char* szCaller, HANDLE hKey, const char* szStepLine, Step step)
{
    ExportTrace trace(szCaller);
    KeyUse pKeyCtx(hKey);
    if (pKeyCtx == nullptr) return NullArgument(szCaller, __LINE__, "hKey", SAR_INVALIDHANDLEERR);
    ULONG rv = step(pKeyCtx);
    // These results are returned without an error line, so a caller can correct its buffer or
    // input length and call again. Other codes are visible only in the log.
    if (rv == SAR_OK || rv == SAR_BUFFER_TOO_SMALL || rv == SAR_INDATALENERR) return rv;
    return StepFailed(szStepLine, rv);
}

// Finishes a copy of the state, so the handle's own state stays open and more data may follow. For
// example, Update(A), Final, Update(B), Final gives the digest of Z|A first and of Z|A|B second.
// pbOut must have room for SM3_DIGEST_LENGTH bytes; both callers check that first.
ULONG HashOut(HashCtx* pHashCtx, BYTE* pbOut)
{
    SM3_CTX copy = pHashCtx->sm3;
    SM3_Final(pbOut, &copy);
    // The copy holds the same state as the handle and would otherwise remain on the stack.
    OPENSSL_cleanse(&copy, sizeof copy);
    return SAR_OK;
}

} // namespace

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    return OnDevice(__func__, hDev, "hDev", "DF_GenRandom ERR[%#x]",
                    [&](DevCtx* pDevCtx) { return DF_GenRandom(pDevCtx, pbRandom, ulRandomLen); });
}

ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)
{
    return OnContainer(__func__, hContainer, "DF_GenRSAKey err[%#x]", [&](ConCtx* pConCtx) {
        // Checked inside the step, so a bad container handle is reported before a missing blob.
        // OnContainer returns SAR_INVALIDPARAMERR as it is.
        return pBlob == nullptr ? SAR_INVALIDPARAMERR : DF_GenRSAKey(pConCtx, ulBitsLen, pBlob);
    });
}

ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen)
{
    return OnContainer(__func__, hContainer, "DF_SignData_RSA ERR[%#x]", [&](ConCtx* pConCtx) {
        // A null pbSignature is let through to DF_SignData_RSA, while the length pointer is
        // required. The constant is wrapped in ULONG because all returns of a lambda without a
        // declared return type must deduce the same type.
        if (pbData == nullptr || pulSignLen == nullptr) return ULONG{SAR_INVALIDPARAMERR};
        return DF_SignData_RSA(pConCtx, pbData, ulDataLen, pbSignature, pulSignLen);
    });
}

ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                           ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen)
{
    // No argument is checked here; DF_ImportRSAKeyPair receives them as given, and OnContainer
    // decides which of its codes the caller sees.
    return OnContainer(__func__, hContainer, "DF_ImportRSAKeyPair err[%#x]", [&](ConCtx* pConCtx) {
        return DF_ImportRSAKeyPair(pConCtx, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                                   pbEncryptedData, ulEncryptedDataLen);
    });
}

ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob)
{
    return OnContainer(__func__, hContainer, "DF_ImportECCKeyPair ERR[%#x]", [&](ConCtx* pConCtx) {
        return DF_ImportECCKeyPair(pConCtx, pEnvelopedKeyBlob);
    });
}

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)
{
    return OnContainer(__func__, hContainer, "DF_GenKeyPair_ECC ERR[%#x]", [&](ConCtx* pConCtx) {
        // SGD_SM2_1 is the one algorithm accepted. The refusal comes before DF_GenKeyPair_ECC, so
        // a wrong identifier leaves the container's keys as they were.
        if (ulAlgId != SGD_SM2_1) {
            WriteLog(LOG_LEVEL_ERROR, "not support alg [%#x]", ulAlgId);
            return ULONG{SAR_INVALIDPARAMERR};
        }
        return pBlob == nullptr ? SAR_INVALIDPARAMERR : DF_GenKeyPair_ECC(pConCtx, pBlob);
    });
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                      PECCSIGNATUREBLOB pSignature)
{
    return OnContainer(__func__, hContainer, "DF_SignData_ECC ERR[%#x]", [&](ConCtx* pConCtx) {
        if (pbData == nullptr || pSignature == nullptr) return ULONG{SAR_INVALIDPARAMERR};
        return DF_SignData_ECC(pConCtx, pbData, ulDataLen, pSignature);
    });
}

// The three key agreement exports only write their trace lines and refuse. Their parameters are
// unnamed because none is read, so output blobs and handles keep whatever the caller had in them.
ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                                             ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG, HANDLE*)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    return OnContainer(__func__, hContainer, "DF_ExportPubKey ERR[%#x]", [&](ConCtx* pConCtx) {
        const BYTE alg = pConCtx->pContCtx->AlgType;
        // The container's key type is tested before the arguments, so a container with neither an
        // RSA nor an SM2 key answers SAR_KEYINFOTYPEERR even when pulBlobLen is null.
        if (alg != UK_ALG_RSA && alg != UK_ALG_SM2) {
            WriteLog(LOG_LEVEL_ERROR, "The Container not has PubKey [%#x]", alg);
            return ULONG{SAR_KEYINFOTYPEERR};
        }
        if (pulBlobLen == nullptr) return ULONG{SAR_INVALIDPARAMERR};
        // pbBlob may be null at this point. SAR_BUFFER_TOO_SMALL from this call passes through
        // OnContainer, so the caller can size its buffer and repeat.
        return DF_ExportPubKey(pConCtx, bSignFlag, pbBlob, pulBlobLen);
    });
}

// Creates a session key whose handle is the KeyCtx pointer itself. On success the caller owns the
// handle and ends it with SKF_CloseHandle; on failure *phKey is not written.
ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hDev);
    if (pDevCtx == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (pbKey == nullptr || phKey == nullptr)
        return NullArgument(__func__, __LINE__, "pbKey", SAR_INVALIDPARAMERR);
    KeyCtx* pKeyCtx = nullptr;
    if (ULONG rv = DF_SetSymmKey(pDevCtx, pbKey, ulAlgID, &pKeyCtx))
        return StepFailed("DF_Verify_ECC ERR[%#x]", rv);
    // Registration comes before *phKey is set, so the caller never receives a handle that has not
    // been registered.
    RegisterSessionKey(pKeyCtx);
    *phKey = pKeyCtx;
    return SAR_OK;
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    // The update and final calls take only the key handle and buffers, so whatever carries over
    // from here to them has to live in the KeyCtx.
    return CipherInit(__func__, hKey, EncryptParam, false);
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                  ULONG* pulEncryptedLen)
{
    return CipherRun(__func__, hKey, "DF_Encrypt ERR[%#x]", [&](KeyCtx* pKeyCtx) {
        return DF_Encrypt(pKeyCtx, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    });
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                        ULONG* pulEncryptedLen)
{
    // The update and final steps log the same line as the one-shot call. The export name in the
    // surrounding trace lines tells them apart.
    return CipherRun(__func__, hKey, "DF_Encrypt ERR[%#x]", [&](KeyCtx* pKeyCtx) {
        return DF_EncryptUpdate(pKeyCtx, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    });
}

ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)
{
    return CipherRun(__func__, hKey, "DF_Encrypt ERR[%#x]", [&](KeyCtx* pKeyCtx) {
        return DF_EncryptFinal(pKeyCtx, pbEncryptedData, pulEncryptedDataLen);
    });
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    return CipherInit(__func__, hKey, DecryptParam, true);
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                  ULONG* pulDataLen)
{
    return CipherRun(__func__, hKey, "DF_Decrypt ERR[%#x]", [&](KeyCtx* pKeyCtx) {
        return DF_Decrypt(pKeyCtx, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    });
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                        ULONG* pulDataLen)
{
    return CipherRun(__func__, hKey, "DF_Decrypt ERR[%#x]", [&](KeyCtx* pKeyCtx) {
        return DF_DecryptUpdate(pKeyCtx, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    });
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)
{
    return CipherRun(__func__, hKey, "DF_Decrypt ERR[%#x]", [&](KeyCtx* pKeyCtx) {
        return DF_DecryptFinal(pKeyCtx, pbDecryptedData, pulDecryptedDataLen);
    });
}

// Opens an SM3 digest that begins with Z, the SM2 hash of signer ID and public key. Z is computed
// in software, and the device serves as the owner of the handle. Public key and a non-empty ID are
// both required, so a plain SM3 without Z cannot be started here.
ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                     ULONG ulIDLen, HANDLE* phHash)
{
    ExportTrace trace(__func__);
    DeviceUse pDevCtx(hDev);
    if (pDevCtx == nullptr) return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (pucID == nullptr) return NullArgument(__func__, __LINE__, "pucID", SAR_INVALIDPARAMERR);
    if (pPubKey == nullptr)
        return NullArgument(__func__, __LINE__, "pPubKey", SAR_INVALIDHANDLEERR);
    if (phHash == nullptr) return NullArgument(__func__, __LINE__, "phHash", SAR_INVALIDPARAMERR);
    if (ulAlgID != SGD_SM3) {
        WriteLog(LOG_LEVEL_ERROR, "not support alg[%#x]", ulAlgID);
        return SAR_INVALIDPARAMERR;
    }
    if (ulIDLen == 0) {
        WriteLog(LOG_LEVEL_ERROR, "no id value");
        return SAR_INVALIDPARAMERR;
    }
    auto* pHashCtx = new (std::nothrow) HashCtx;
    // SAR_MEMORYERR goes only into the log line; StepFailed returns SAR_FAIL to the caller.
    if (pHashCtx == nullptr) return StepFailed("malloc pHashCtx err[%#x]", SAR_MEMORYERR);
    pHashCtx->pDevCtx = pDevCtx;
    SoftSm2PublicKey key{};
    key.bits = pPubKey->BitLen;
    // Coordinates are right-aligned in the blob's wider fields, so the copy skips the leading
    // padding. With a 64-byte field and 32-byte coordinates it starts at 64 - 32 = 32 and takes
    // bytes 32 to 63.
    std::memcpy(key.X, pPubKey->XCoordinate + kEccField - SOFT_SM2_BYTES, SOFT_SM2_BYTES);
    std::memcpy(key.Y, pPubKey->YCoordinate + kEccField - SOFT_SM2_BYTES, SOFT_SM2_BYTES);
    BYTE z[SOFT_SM2_BYTES];
    if (int rv = soft_SM2_GetZ(&key, pucID, ulIDLen, z)) {
        // The context is not registered yet and has absorbed nothing, so a plain delete is enough
        // here.
        delete pHashCtx;
        return StepFailed("DF_HashInit_SM3 ERR[%#x]", static_cast<ULONG>(rv));
    }
    SM3_Init(&pHashCtx->sm3);
    SM3_Update(&pHashCtx->sm3, z, sizeof z);
    // Registered only once Z has been absorbed, so no call can reach a half-prepared digest
    // through the handle. ReleaseHash lets a disconnect of pDevCtx free it.
    RegisterHandle(pHashCtx, HandleKind::Hash, pDevCtx, ReleaseHash);
    *phHash = pHashCtx;
    return SAR_OK;
}

// Adds the data and returns the digest in one call, on top of anything absorbed earlier. After
// Update(A), Digest(B) covers Z|A|B; the data stays in the handle, so repeating Digest(B) covers
// Z|A|B|B.
ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    ExportTrace trace(__func__);
    HashUse pHashCtx(hHash);
    if (pHashCtx == nullptr) return NullArgument(__func__, __LINE__, "hHash", SAR_INVALIDHANDLEERR);
    if (pulHashLen == nullptr)
        return NullArgument(__func__, __LINE__, "pulHashLen", SAR_INVALIDPARAMERR);
    // The size query returns before pbData is absorbed. Otherwise the usual pair of calls, size
    // first and digest second, would hash the data twice.
    if (pbHashData == nullptr) {
        *pulHashLen = SM3_DIGEST_LENGTH;
        return SAR_OK;
    }
    // Also tested before absorbing, so the caller can repeat the call with a larger buffer and the
    // same data.
    if (*pulHashLen < SM3_DIGEST_LENGTH) {
        WriteLog(LOG_LEVEL_ERROR, "Data len too short...");
        return SAR_INDATALENERR;
    }
    if (pbData != nullptr && ulDataLen > 0) SM3_Update(&pHashCtx->sm3, pbData, ulDataLen);
    *pulHashLen = SM3_DIGEST_LENGTH;
    return HashOut(pHashCtx, pbHashData);
}

ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    ExportTrace trace(__func__);
    HashUse pHashCtx(hHash);
    if (pHashCtx == nullptr) return NullArgument(__func__, __LINE__, "hHash", DF_ERR_NULL_ARGUMENT);
    // Null or empty input is accepted as a no-op and still answers SAR_OK.
    if (pbData != nullptr && ulDataLen > 0) SM3_Update(&pHashCtx->sm3, pbData, ulDataLen);
    return SAR_OK;
}

ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    ExportTrace trace(__func__);
    HashUse pHashCtx(hHash);
    if (pHashCtx == nullptr) return NullArgument(__func__, __LINE__, "hHash", SAR_INVALIDHANDLEERR);
    if (pulHashLen == nullptr)
        return NullArgument(__func__, __LINE__, "pulHashLen", SAR_INVALIDPARAMERR);
    // A size query leaves the state alone and can be made at any time between updates.
    if (pHashData == nullptr) {
        *pulHashLen = SM3_DIGEST_LENGTH;
        return SAR_OK;
    }
    if (*pulHashLen < SM3_DIGEST_LENGTH) {
        WriteLog(LOG_LEVEL_ERROR, "data buffer too short...");
        // SKF_Digest answers SAR_INDATALENERR for the same condition, so code that handles both
        // exports has to expect both values.
        return SAR_BUFFER_TOO_SMALL;
    }
    *pulHashLen = SM3_DIGEST_LENGTH;
    return HashOut(pHashCtx, pHashData);
}

// The four MAC exports refuse in the same way as key agreement: trace lines only, with no argument
// read and no output written.
ULONG SKF_MacInit(HANDLE, BLOCKCIPHERPARAM*, HANDLE*)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_Mac(HANDLE, BYTE*, ULONG, BYTE*, ULONG*)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_MacUpdate(HANDLE, BYTE*, ULONG)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_MacFinal(HANDLE, BYTE*, ULONG*)
{
    ExportTrace trace(__func__);
    return SAR_NOTSUPPORTYETERR;
}

// Closes session keys and digests, trying the handle first as one and then as the other. A handle
// that neither branch takes changes nothing and still gets SAR_OK.
ULONG SKF_CloseHandle(HANDLE hHandle)
{
    ExportTrace trace(__func__);
    // A call still using the handle ends first.
    if (KeyUse key(hHandle); key.BeginClose()) {
        // The raw pointer is taken out while the use still refers to the object. The delete comes
        // after FinishClose, when the close is complete.
        KeyCtx* pKeyCtx = key;
        key.FinishClose();
        delete pKeyCtx;
    } else if (HashUse hash(hHandle); hash.BeginClose()) {
        HashCtx* pHashCtx = hash;
        hash.FinishClose();
        FreeHash(pHashCtx);
    }
    return SAR_OK;
}
