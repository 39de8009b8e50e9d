#include "agent/quessa/SM2FileCertKeyPair.h"

#include "pdf/sdk/PKCS7Signature.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/TraceHelper.h"

ErrorCode DecryptKeyPairFromSM2PFX(const char* pszPassword, SM2_KEY_PAIR* pKeyPair,
                                   const BYTE* pbySM2PFX, int nSM2PFXSize)
{
    TraceHelper th(u"DecryptKeyPairFromSM2PFX");
    if (pszPassword == nullptr || pKeyPair == nullptr) return CODEC_E_INVALID_PARAMETER;
    // The file certificate's own reader already refuses a key that does not belong to the
    // certificate, so a wrong password never passes for a good one here.
    ErrorCode nResult =
        DecryptSM2PFX(pbySM2PFX, nSM2PFXSize, pszPassword, pKeyPair, nullptr, nullptr);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("DecryptSM2PFX", nResult, "SM2 file certificate not opened");
        return nResult;
    }
    TRACE_OK_A("DecryptSM2PFX");
    return VELM_OK;
}

ErrorCode Encode_PKCS7Signature(const BYTE* pbyRawSignature, int nRawSignatureSize,
                                const BYTE* pbyCertData, int nCertDataSize, const BYTE* pbyData,
                                int nDataSize, BOOL bAttached, BYTE** ppbyEncoded,
                                int* pnEncodedSize)
{
    TraceHelper th(u"Encode_PKCS7Signature");
    if (ppbyEncoded == nullptr || pnEncodedSize == nullptr) return CODEC_E_INVALID_PARAMETER;
    return Encode_PKCS7Signature(pbyCertData, nCertDataSize, pbyData, nDataSize, nullptr,
                                 bAttached ? 1 : 0, PKCS7_SM2_SIGNED_DATA_OID, PKCS7_SM2_DATA_OID,
                                 PKCS7_SM3_OID, nullptr, PKCS7_SM2_SIGNATURE_OID, pbyRawSignature,
                                 nRawSignatureSize, SIGN_TYPE_SM2_OCTET_Q1, nullptr, ppbyEncoded,
                                 pnEncodedSize);
}
