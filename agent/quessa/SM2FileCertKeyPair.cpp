/*
 * Takes a Base64 SM2 file certificate from a stream to DER, opens its key pair with a password,
 * and wraps a finished raw SM2 signature into signed data. The functions share no state: the DER
 * from the first is the input of the second, and the third needs only a signature, a certificate
 * and optional data.
 */
#include "agent/quessa/SM2FileCertKeyPair.h"

#include "pdf/sdk/PKCS7Signature.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/TraceHelper.h"

// The result must be checked before the outputs are used: pDER is replaced even when decoding
// fails, while *pnDERSize is set only on success.
ErrorCode ReadSM2PFXFile(FILE* fpSM2PFX, ByteArray* pDER, int* pnDERSize)
{
    if (fpSM2PFX == nullptr || pDER == nullptr || pnDERSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    uint64_t ullFileSize = 0;
    ErrorCode nResult = GetStreamSize(fpSM2PFX, &ullFileSize);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("GetStreamSize", nResult, "size of the SM2 file certificate");
        return nResult;
    }
    // This test has to come before the narrowing below. A file of 65,536 bytes passes and one of
    // 65,537 is refused, so the size fits both DWORD and int and the allocation stays bounded.
    if (ullFileSize > MAX_SM2_PFX_FILE_SIZE) {
        TRACE_FAIL_A("Check file size", VELM_E_SM2_FILE_CERT_DECODE_FAILED, "nFileSize > 64 KiB");
        return VELM_E_SM2_FILE_CERT_DECODE_FAILED;
    }
    const auto nFileSize = static_cast<DWORD>(ullFileSize);
    // The extra zeroed byte keeps the text NUL-terminated, and an empty file still gets a one-byte
    // buffer.
    std::unique_ptr<char[]> text(new (std::nothrow) char[nFileSize + 1]());
    if (!text) return CODEC_E_FAILED;
    if (ReadExactly(fpSM2PFX, text.get(), nFileSize) != VELM_OK) {
        TRACE_FAIL_A("fread(fpSM2PFX)", CODEC_E_READ_FAULT, "nReadSize != nFileSize");
        return CODEC_E_READ_FAULT;
    }
    BYTE* pbyData = nullptr;
    int nData = 0;
    nResult =
        Base64Utility::Base64DecodeEx(&pbyData, &nData, text.get(), static_cast<int>(nFileSize));
    // Ownership is taken before the result is looked at, so a buffer left by a failed decode is
    // freed too.
    pDER->reset(pbyData);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Base64DecodeEx", nResult, "decoding failed");
        return nResult;
    }
    *pnDERSize = nData;
    return VELM_OK;
}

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
    // This calls the overload with the longer parameter list, not itself. bAttached is reduced to
    // 1 or 0, so a BOOL of 5 arrives as 1.
    return Encode_PKCS7Signature(pbyCertData, nCertDataSize, pbyData, nDataSize, nullptr,
                                 bAttached ? 1 : 0, PKCS7_SM2_SIGNED_DATA_OID, PKCS7_SM2_DATA_OID,
                                 PKCS7_SM3_OID, nullptr, PKCS7_SM2_SIGNATURE_OID, pbyRawSignature,
                                 nRawSignatureSize, SIGN_TYPE_SM2_OCTET_Q1, nullptr, ppbyEncoded,
                                 pnEncodedSize);
}
