// Exports that work with keys the caller supplies: signature checks, RSA key pairs and raw RSA,
// SM2 signing, encryption and decryption. They run on the host; the device handle is only
// checked where it is taken.
#include "skf/SkfExports.h"

// hDev is left unnamed because nothing reads it: the check needs only the caller's public key, so
// it also runs with a null or closed handle. A nonzero code from DF_Verify_RSA goes through
// StepFailed, so the caller learns that the check failed but not the underlying code.
ULONG SKF_RSAVerify(DEVHANDLE /*hDev*/, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                    ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen)
{
    ExportTrace trace(__func__);
    if (ULONG rv = DF_Verify_RSA(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen))
        return StepFailed("DF_Verify_ECC ERR[%#x]", rv);
    return SAR_OK;
}

// Hands back the code of DF_Verify_ECC unchanged, while SKF_ExtECCVerify runs the same check and
// turns a failure into the result of StepFailed. Callers can see that difference, so merging the
// two would change what one of them returns.
ULONG SKF_ECCVerify(DEVHANDLE /*hDev*/, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                    ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    ExportTrace trace(__func__);
    return DF_Verify_ECC(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

ULONG SKF_ExtECCVerify(DEVHANDLE /*hDev*/, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                       ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    ExportTrace trace(__func__);
    if (ULONG rv = DF_Verify_ECC(pECCPubKeyBlob, pbData, ulDataLen, pSignature))
        return StepFailed("DF_ExtECCVerify ERR[%#x]", rv);
    return SAR_OK;
}

namespace {

// The export over a caller's key: the device handle, the key and the input present (each
// SAR_INVALIDHANDLEERR), then the step; SAR_BUFFER_TOO_SMALL reaches the caller with the length
// it needs, every other failure is SAR_FAIL.
template <typename Step>
ULONG OnExternalKey(const char* szCaller, HANDLE hDev, const void* pKey, const char* szKeyName,
                    const void* pInput, const char* szInputName, const char* szStepLine, Step step)
{
    ExportTrace trace(szCaller);
    // The use lasts until this function returns, so the device cannot be disconnected or freed
    // while the step runs, although no step here is given the device. It is empty for a stale
    // handle or one of another kind as well as for null, so all of these are answered as a bad
    // hDev.
    DeviceUse device(hDev);
    if (device == nullptr) return NullArgument(szCaller, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    // Key and input are tested before the step because the lambdas pass them straight on. Lengths
    // and output pointers are not looked at here; they reach the DF_ function as the caller gave
    // them.
    if (pKey == nullptr) return NullArgument(szCaller, __LINE__, szKeyName, SAR_INVALIDHANDLEERR);
    if (pInput == nullptr)
        return NullArgument(szCaller, __LINE__, szInputName, SAR_INVALIDHANDLEERR);
    // The step runs inside this call and is not kept, which is what lets the exports' lambdas
    // capture their parameters by reference.
    ULONG rv = step();
    if (rv == SAR_OK || rv == SAR_BUFFER_TOO_SMALL) return rv;
    return StepFailed(szStepLine, rv);
}

} // namespace

ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    // __func__ has to stand here in the export's body: inside the lambda it would name the
    // lambda's call operator, and the trace and error lines would lose the export's name.
    return OnExternalKey(__func__, hDev, pECCPriKeyBlob, "pECCPriKeyBlob", pbData, "pbData",
                         "DF_ExtECCSign ERR[%#x]", [&] {
                             return DF_ExtECCSign(pECCPriKeyBlob, pbData, ulDataLen, pSignature);
                         });
}

// There is no input apart from the blob to fill, so pBlob takes both the key and the input place
// and the second test repeats the first. DF_GenExtRSAKey alone judges ulBitsLen.
ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)
{
    return OnExternalKey(__func__, hDev, pBlob, "pBlob", pBlob, "pBlob", "DF_GenRSAKey err[%#x]",
                         [&] { return DF_GenExtRSAKey(ulBitsLen, pBlob); });
}

// *pulOutputLen carries the room in and the result's length out. A null pbOutput asks for that
// length, which is why the output is not among the pointers the helper tests. A raw result under a
// 2048-bit key, for example, can take 256 bytes.
ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    return OnExternalKey(__func__, hDev, pRSAPubKeyBlob, "pRSAPubKeyBlob", pbInput, "pbInput",
                         "DF_ExtRSAPubKeyOperation ERR[%#x]", [&] {
                             return DF_ExtRSAPubKeyOperation(pRSAPubKeyBlob, pbInput, ulInputLen,
                                                             pbOutput, pulOutputLen);
                         });
}

// The length protocol is that of SKF_ExtRSAPubKeyOperation, but the blob holds the private key, so
// neither it nor the output may be written to the log.
ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)
{
    return OnExternalKey(__func__, hDev, pRSAPriKeyBlob, "pRSAPriKeyBlob", pbInput, "pbInput",
                         "DF_ExtRSAPubKeyOperation ERR[%#x]", [&] {
                             return DF_ExtRSAPriKeyOperation(pRSAPriKeyBlob, pbInput, ulInputLen,
                                                             pbOutput, pulOutputLen);
                         });
}

// No parameter gives the room in pCipherText. SM2 ciphertext is as long as its plaintext, so for
// 100 plaintext bytes the caller must have allocated 100 cipher bytes past the blob's fixed part.
ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                        ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText)
{
    return OnExternalKey(
        __func__, hDev, pECCPubKeyBlob, "pECCPubKeyBlob", pbPlainText, "pbPlainText",
        "DF_ExtECCEncrypt ERR[%#x]",
        [&] { return DF_ExtECCEncrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText); });
}

ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                        PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen)
{
    // A null output asks the plaintext's length.
    return OnExternalKey(__func__, hDev, pECCPriKeyBlob, "pECCPriKeyBlob", pCipherText,
                         "pCipherText", "SKF_ExtECCDecrypt ERR[%#x]", [&] {
                             return DF_ExtECCDecrypt(pECCPriKeyBlob, pCipherText, pbPlainText,
                                                     pulPlainTextLen);
                         });
}

namespace {

// A session key's handle to the caller, once the step made it.
template <typename Step>
ULONG SessionKeyOut(const char* szCaller, HANDLE hContainer, const void* pPubKey, ULONG rvNoKey,
                    const char* szStepLine, HANDLE* phKey, Step step)
{
    ExportTrace trace(szCaller);
    // Holds the container and its device until the return, so the device cannot go away between
    // the step making a key and the key being registered on it.
    ContainerUse pConCtx(hContainer);
    if (pConCtx == nullptr)
        return NullArgument(szCaller, __LINE__, "hContainer", SAR_INVALIDHANDLEERR);
    if (pPubKey == nullptr) return NullArgument(szCaller, __LINE__, "pPubKey", rvNoKey);
    // Tested before the step, so no session key is made that the caller would have no handle to
    // use or close.
    if (phKey == nullptr) return NullArgument(szCaller, __LINE__, "phKey", SAR_INVALIDPARAMERR);
    KeyCtx* pKeyCtx = nullptr;
    ULONG rv = step(pConCtx, &pKeyCtx);
    // Returned before StepFailed can replace it, so the caller can tell a short buffer from a real
    // failure and call again with more room.
    if (rv == SAR_BUFFER_TOO_SMALL) return rv;
    if (rv != SAR_OK) return StepFailed(szStepLine, rv);
    // A step may succeed without making a key; *phKey then keeps its old value, so callers should
    // not read it as a new handle.
    if (pKeyCtx != nullptr) {
        // Registration comes before the handle is given out because KeyUse accepts only live
        // handles: an unregistered key would be refused by later calls and would not be freed with
        // its device.
        RegisterSessionKey(pKeyCtx);
        *phKey = pKeyCtx;
    }
    return SAR_OK;
}

} // namespace

// A missing public key is SAR_INVALIDPARAMERR here but SAR_INVALIDHANDLEERR in
// SKF_ECCExportSessionKey; the helper takes the code as an argument to keep the two apart.
ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                              BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey)
{
    return SessionKeyOut(
        __func__, hContainer, pPubKey, SAR_INVALIDPARAMERR, "DF_RSAExportSessionKey ERR[%#x]",
        phSessionKey, [&](ConCtx* pConCtx, KeyCtx** ppKeyCtx) {
            return DF_RSAExportSessionKey(pConCtx, ulAlgId, pPubKey, pbData, pulDataLen, ppKeyCtx);
        });
}

ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                              PECCCIPHERBLOB pData, HANDLE* phSessionKey)
{
    return SessionKeyOut(
        __func__, hContainer, pPubKey, SAR_INVALIDHANDLEERR, "DF_ECCExportSessionKey ERR[%#x]",
        phSessionKey, [&](ConCtx* pConCtx, KeyCtx** ppKeyCtx) {
            return DF_ECCExportSessionKey(pConCtx, ulAlgId, pPubKey, pData, ppKeyCtx);
        });
}

// The wrapped bytes take the helper's pPubKey place, so its null test covers them. ulWrapedLen is
// left to DF_ImportSessionKey.
ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                           ULONG ulWrapedLen, HANDLE* phKey)
{
    return SessionKeyOut(
        __func__, hContainer, pbWrapedData, SAR_INVALIDPARAMERR, "DF_ImportSessionKey ERR[%#x]",
        phKey, [&](ConCtx* pConCtx, KeyCtx** ppKeyCtx) {
            return DF_ImportSessionKey(pConCtx, ulAlgId, pbWrapedData, ulWrapedLen, ppKeyCtx);
        });
}
