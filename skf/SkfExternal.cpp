// Exports that work with keys the caller supplies: signature checks and signing with an external
// SM2 key. They run on the host; the device handle is only checked where it is taken.
#include "skf/SkfExports.h"

ULONG SKF_RSAVerify(DEVHANDLE /*hDev*/, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                    ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen)
{
    ExportTrace trace(__func__);
    if (ULONG rv = DF_Verify_RSA(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen))
        return StepFailed("DF_Verify_ECC ERR[%#x]", rv);
    return SAR_OK;
}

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

ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    ExportTrace trace(__func__);
    if (AsDevice(hDev) == nullptr)
        return NullArgument(__func__, __LINE__, "hDev", SAR_INVALIDHANDLEERR);
    if (pECCPriKeyBlob == nullptr)
        return NullArgument(__func__, __LINE__, "pECCPriKeyBlob", SAR_INVALIDHANDLEERR);
    if (pbData == nullptr) return NullArgument(__func__, __LINE__, "pbData", SAR_INVALIDHANDLEERR);
    if (ULONG rv = DF_ExtECCSign(pECCPriKeyBlob, pbData, ulDataLen, pSignature))
        return StepFailed("DF_ExtECCSign ERR[%#x]", rv);
    return SAR_OK;
}
