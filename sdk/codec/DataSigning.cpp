/*
 * Computes SM2 message digests over memory or an open stream, checks signatures against them and
 * signs a file into an attached SignedData. The attached verifiers parse the signature, read the
 * key from its certificate, read the signer's attributes and only then hash and compare. With
 * signed attributes the check has two links, content to message digest and attributes to
 * signature; without them the signature covers the content directly. Calls share no state except
 * the position of a FILE stream, which hashing moves forward. Arrays handed out by lower steps go
 * into owning pointers before the result is tested, so early returns free them.
 */
#include "sdk/codec/DataSigning.h"

#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/RSADataSigning.h"
#include "sdk/codec/SMAlgorithms.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SM2.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <openssl/obj_mac.h>

namespace {

constexpr size_t kBlockSize = 0x4000;

// SM3 over Z of the public key; the caller feeds the message and finishes.
EvpMdCtxPtr StartSM2Digest(const BYTE* pbyX, const BYTE* pbyY)
{
    // The owning pointer frees the context on each early return below; a null return is the only
    // sign of failure, and both hash functions turn it into CODEC_E_FAILED.
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    const EVP_MD* pSM3 = FetchSM3();
    if (!ctx || pSM3 == nullptr || EVP_DigestInit_ex(ctx.get(), pSM3, nullptr) != 1) {
        TRACE_FAIL_A("SM3_Init", CODEC_E_FAILED, "1 != nResult");
        return nullptr;
    }
    BYTE abyZ[SM2_DIGEST_SIZE];
    // Z binds the digest to this public key, so the same message gives another e under another
    // key. It must go in before any message byte, because e is SM3(Z || M).
    if (_SM2_CalculateDefaultZValue(pbyX, pbyY, abyZ) != 1) {
        TRACE_FAIL_A("_SM2_CalculateDefaultZValue", CODEC_E_FAILED, "1 != nResult");
        return nullptr;
    }
    if (EVP_DigestUpdate(ctx.get(), abyZ, sizeof(abyZ)) != 1) {
        TRACE_FAIL_A("SM3_Update(Z)", CODEC_E_FAILED, "1 != nResult");
        return nullptr;
    }
    // The context is handed back still open, so that the memory and the file variant can each
    // append their message in their own way.
    return ctx;
}

// Closes the digest into pbyDigest, which must have room for 32 bytes. The length is not asked for
// because SM3 output has a fixed size; the context takes no more data afterwards.
ErrorCode FinishDigest(EVP_MD_CTX* pCtx, BYTE* pbyDigest)
{
    if (EVP_DigestFinal_ex(pCtx, pbyDigest, nullptr) != 1) {
        TRACE_FAIL_A("SM3_Final", CODEC_E_FAILED, "1 != nResult");
        return CODEC_E_FAILED;
    }
    return VELM_OK;
}

// Takes a finished e, with Z already in it, and splits the signature in half: r is bytes 0-31 and
// s is bytes 32-63. No length comes in, so CheckRawSignature must have passed first. Every result
// but 1 counts as a failed verification.
ErrorCode VerifyDigest(const BYTE* pbyX, const BYTE* pbyY, const BYTE* pbyDigest,
                       const BYTE* pbySignature)
{
    if (_SM2_verify_ex(pbySignature, pbySignature + SM2_RAW_RS_SIZE / 2, pbyX, pbyY, pbyDigest) !=
        1) {
        TRACE_FAIL_A("_SM2_verify_ex", CODEC_E_FAILED, "signature does not verify");
        return CODEC_E_FAILED;
    }
    TRACE_OK_A("_SM2_verify_ex");
    return VELM_OK;
}

// Guards the split in VerifyDigest. A signature still wrapped as a DER sequence of r and s has
// another length and is refused here with 87.
ErrorCode CheckRawSignature(const BYTE* pbySignature, int nSignatureSize)
{
    if (pbySignature == nullptr || nSignatureSize != SM2_RAW_RS_SIZE) {
        TRACE_FAIL_A("Check SM2 raw signature size", CODEC_E_INVALID_PARAMETER,
                     "SM2_RAW_RS_SIZE != nSignatureSize");
        return CODEC_E_INVALID_PARAMETER;
    }
    return VELM_OK;
}

// The signer's digest must be SM3, the only one the SM2 profile signs with: a SignerInfo that
// names another was altered or was never ours.
ErrorCode CheckSM3Digest(const PKCS7SignerAttributes& attributes)
{
    // The null test comes first because strcmp must not be given a null pointer; a signer without
    // a digest algorithm is refused like one with a wrong algorithm.
    if (!attributes.pszDigestAlgOID ||
        std::strcmp(attributes.pszDigestAlgOID.get(), PKCS7_SM3_OID) != 0) {
        TRACE_FAIL_A("Check digest algorithm", NTE_BAD_ALGID, "not SM3");
        return NTE_BAD_ALGID;
    }
    return VELM_OK;
}

// SM3 of the content alone: the value of the message-digest attribute.
ErrorCode CheckSM3MessageDigest(const PKCS7SignerAttributes& attributes, const BYTE* pbyContent,
                                size_t cbContent)
{
    // Unlike StartSM2Digest, this hash leaves out Z. The message-digest attribute holds plain
    // SM3(content), so adding Z here would make valid signatures fail.
    BYTE abyDigest[SM2_DIGEST_SIZE];
    unsigned int cbDigest = 0;
    const EVP_MD* pSM3 = FetchSM3();
    if (pSM3 == nullptr ||
        EVP_Digest(pbyContent, cbContent, abyDigest, &cbDigest, pSM3, nullptr) != 1) {
        TRACE_FAIL_A("SM3(content)", CODEC_E_FAILED, "1 != nResult");
        return CODEC_E_FAILED;
    }
    return CheckMessageDigest(attributes, abyDigest, static_cast<int>(cbDigest));
}

} // namespace

ErrorCode CalculateSM3Hash(const BYTE* pbyX, const BYTE* pbyY, const BYTE* pbyData, int nDataSize,
                           BYTE* pbyDigest)
{
    TraceHelper th(u"CalculateSM3Hash");
    // Null data is accepted only with size 0, and e is then SM3(Z). The negative check must stand
    // before the cast to size_t below, which would turn -1 into a huge length.
    if (pbyX == nullptr || pbyY == nullptr || pbyDigest == nullptr || nDataSize < 0 ||
        (pbyData == nullptr && nDataSize != 0))
        return CODEC_E_INVALID_PARAMETER;
    EvpMdCtxPtr ctx = StartSM2Digest(pbyX, pbyY);
    if (!ctx) return CODEC_E_FAILED;
    if (EVP_DigestUpdate(ctx.get(), pbyData, static_cast<size_t>(nDataSize)) != 1) {
        TRACE_FAIL_A("SM3_Update(Source)", CODEC_E_FAILED, "1 != nResult");
        return CODEC_E_FAILED;
    }
    return FinishDigest(ctx.get(), pbyDigest);
}

// Hashes from the current position and leaves the stream just behind the last byte read, so the
// caller must seek first. With nBytes 0 nothing is read and e is SM3(Z).
ErrorCode CalculateSM3FileHash(const BYTE* pbyX, const BYTE* pbyY, FILE* fpSourceFile,
                               uint64_t nBytes, BYTE* pbyDigest)
{
    TraceHelper th(u"CalculateSM3FileHash");
    if (pbyX == nullptr || pbyY == nullptr || pbyDigest == nullptr || fpSourceFile == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    EvpMdCtxPtr ctx = StartSM2Digest(pbyX, pbyY);
    ByteArray block = NewByteArray(kBlockSize);
    if (!ctx || !block) return CODEC_E_FAILED;
    while (nBytes > 0) {
        // The minimum is taken in 64 bits, so a large count is not cut before the comparison; the
        // result is at most 0x4000 and fits size_t. A stretch of 40000 bytes is read as 16384,
        // 16384 and 7232.
        size_t cbRead = static_cast<size_t>(std::min<uint64_t>(nBytes, kBlockSize));
        // A short read ends the whole call, so a file with fewer than nBytes left never yields a
        // digest of just its first part.
        if (ReadExactly(fpSourceFile, block.get(), cbRead) != VELM_OK) {
            TRACE_FAIL_A("fread(fpSourceFile)", CODEC_E_READ_FAULT,
                         "ulOnceReadSize != ulBytesToRead || ferror(fpSourceFile) != 0");
            return CODEC_E_READ_FAULT;
        }
        if (EVP_DigestUpdate(ctx.get(), block.get(), cbRead) != 1) {
            TRACE_FAIL_A("SM3_Update(file block)", CODEC_E_FAILED, "1 != nResult");
            return CODEC_E_FAILED;
        }
        nBytes -= cbRead;
    }
    return FinishDigest(ctx.get(), pbyDigest);
}

ErrorCode VerifySignature_Raw(const BYTE* pbyX, const BYTE* pbyY, const BYTE* pbyData,
                              int nDataSize, const BYTE* pbySignature, int nSignatureSize)
{
    TraceHelper th(u"VerifySignature_Raw");
    // The size is checked before hashing, as VerifyDigest relies on it. The key and data pointers
    // are checked inside CalculateSM3Hash.
    ErrorCode nResult = CheckRawSignature(pbySignature, nSignatureSize);
    if (nResult != VELM_OK) return nResult;
    BYTE abyDigest[SM2_DIGEST_SIZE];
    nResult = CalculateSM3Hash(pbyX, pbyY, pbyData, nDataSize, abyDigest);
    if (nResult != VELM_OK) return nResult;
    return VerifyDigest(pbyX, pbyY, abyDigest, pbySignature);
}

ErrorCode VerifySM2Signer(const PKCS7SignerAttributes& attributes, const BYTE* pbyX,
                          const BYTE* pbyY, const BYTE* pbySignature, int nSignatureSize,
                          const BYTE* pbyContent, int nContentSize)
{
    TraceHelper th(u"VerifySM2Signer");
    ErrorCode nResult = CheckSM3Digest(attributes);
    if (nResult != VELM_OK) return nResult;
    // A null signed set means the signer has no signed attributes, so the signature is over the
    // content and no message digest is compared.
    if (!attributes.pbySignedSet)
        return VerifySignature_Raw(pbyX, pbyY, pbyContent, nContentSize, pbySignature,
                                   nSignatureSize);
    // This branch hashes the content without CalculateSM3Hash, so it needs its own argument check
    // before the size is cast to size_t.
    if (nContentSize < 0 || (pbyContent == nullptr && nContentSize != 0))
        return CODEC_E_INVALID_PARAMETER;
    // The content is vouched for by the message digest; the signature covers the attributes.
    nResult = CheckSM3MessageDigest(attributes, pbyContent, static_cast<size_t>(nContentSize));
    if (nResult != VELM_OK) return nResult;
    // The attribute set now takes the place of the message: e is SM3(Z || SET). Both steps are
    // needed, since this one alone says nothing about the content bytes.
    return VerifySignature_Raw(pbyX, pbyY, attributes.pbySignedSet.get(),
                               static_cast<int>(attributes.nSignedSetSize), pbySignature,
                               nSignatureSize);
}

ErrorCode VerifySM2SignerOverStream(const PKCS7SignerAttributes& attributes, const BYTE* pbyX,
                                    const BYTE* pbyY, const BYTE* pbySignature, int nSignatureSize,
                                    FILE* fpContent, uint64_t nBytes)
{
    TraceHelper th(u"VerifySM2SignerOverStream");
    ErrorCode nResult = CheckSM3Digest(attributes);
    // Tested before the stream is touched, so a signature of the wrong size fails without reading
    // what may be a large file.
    if (nResult == VELM_OK) nResult = CheckRawSignature(pbySignature, nSignatureSize);
    if (nResult != VELM_OK) return nResult;
    if (fpContent == nullptr) return CODEC_E_INVALID_PARAMETER;
    BYTE abyDigest[SM2_DIGEST_SIZE];
    // The stream is read once in either case. With attributes it gets the plain SM3 for the
    // message digest, and e is then computed from the set in memory; otherwise e comes from the
    // stream itself.
    if (attributes.pbySignedSet) {
        BYTE* pbyContentDigest = nullptr;
        int nContentDigest = 0;
        nResult =
            CalculateFileDataHash(&pbyContentDigest, &nContentDigest, fpContent, nBytes, NID_sm3);
        ByteArray contentDigest(pbyContentDigest);
        if (nResult == VELM_OK)
            nResult = CheckMessageDigest(attributes, contentDigest.get(), nContentDigest);
        if (nResult == VELM_OK)
            nResult = CalculateSM3Hash(pbyX, pbyY, attributes.pbySignedSet.get(),
                                       static_cast<int>(attributes.nSignedSetSize), abyDigest);
    } else {
        // Here the content is the signed message, so Z has to go in front of it.
        nResult = CalculateSM3FileHash(pbyX, pbyY, fpContent, nBytes, abyDigest);
    }
    if (nResult != VELM_OK) return nResult;
    return VerifyDigest(pbyX, pbyY, abyDigest, pbySignature);
}

ErrorCode VerifySignature_DERPKCS7Attached(const BYTE* pbyDER, int nDERSize, BYTE** ppbyContent,
                                           int* pnContentSize, BYTE** ppbyCertData,
                                           int* pnCertDataSize)
{
    TraceHelper th(u"VerifySignature_DERPKCS7Attached");
    BYTE *pbyCert = nullptr, *pbySignature = nullptr, *pbyContent = nullptr;
    int nCert = 0, nSignature = 0, nContent = 0;
    ErrorCode nResult = ParsePKCS7Signature(pbyDER, nDERSize, &pbyCert, &nCert, &pbySignature,
                                            &nSignature, &pbyContent, &nContent);
    // Ownership is taken before the result is looked at, so whatever the parser handed out is
    // freed on failure too.
    ByteArray certificate(pbyCert), signature(pbySignature), content(pbyContent);
    if (nResult != VELM_OK) return nResult;
    // A detached signature has nothing to check against here, and attached content of length 0 is
    // refused in the same way.
    if (!content || nContent == 0) {
        TRACE_FAIL_A("Check P7 is source attached?", VELM_E_INVALID_PKCS7_FORMAT,
                     "no attached content");
        return VELM_E_INVALID_PKCS7_FORMAT;
    }
    SM2PublicKeyXY key;
    nResult = key.Read(certificate.get(), nCert);
    if (nResult != VELM_OK) return nResult;
    PKCS7SignerAttributes attributes;
    nResult = ReadPKCS7SignerAttributes(pbyDER, nDERSize, &attributes);
    if (nResult == VELM_OK)
        nResult = VerifySM2Signer(attributes, key.x.get(), key.y.get(), signature.get(), nSignature,
                                  content.get(), nContent);
    if (nResult != VELM_OK) return nResult;
    // Results leave only after the signature has verified; on failure the caller's variables are
    // not written. Each pair needs both pointers: with one of them null, nothing is handed out and
    // the array is freed on return. Released arrays belong to the caller.
    if (ppbyContent != nullptr && pnContentSize != nullptr) {
        *ppbyContent = content.release();
        *pnContentSize = nContent;
    }
    if (ppbyCertData != nullptr && pnCertDataSize != nullptr) {
        *ppbyCertData = certificate.release();
        *pnCertDataSize = nCert;
    }
    return VELM_OK;
}

ErrorCode VerifySignature_PKCS7Attached(const char* pszBase64, int nBase64Length)
{
    TraceHelper th(u"VerifySignature_PKCS7Attached");
    BYTE* pbyDER = nullptr;
    int nDER = 0;
    ErrorCode nResult = Base64Utility::Base64DecodeEx(&pbyDER, &nDER, pszBase64, nBase64Length);
    // The decoded DER only needs to live through the call below, because no content or certificate
    // is asked for.
    ByteArray der(pbyDER);
    if (nResult != VELM_OK) return nResult;
    return VerifySignature_DERPKCS7Attached(der.get(), nDER, nullptr, nullptr, nullptr, nullptr);
}

ErrorCode VerifyFileSignature_PKCS7Attached(FILE* fpSignatureFile)
{
    TraceHelper th(u"VerifyFileSignature_PKCS7Attached");
    BYTE *pbyCert = nullptr, *pbySignature = nullptr;
    int nCert = 0, nSignature = 0;
    // The parser reports where the content lies instead of loading it, so memory use does not grow
    // with the file. The offset has 64 bits, the content length 32.
    ULONGLONG ullContentOffset = 0;
    DWORD nContentLength = 0;
    ErrorCode nResult = ParsePKCS7AttachedSignatureFile(
        fpSignatureFile, &pbyCert, &nCert, &pbySignature, &nSignature, &ullContentOffset,
        &nContentLength, nullptr, nullptr, nullptr, nullptr);
    ByteArray certificate(pbyCert), signature(pbySignature);
    if (nResult != VELM_OK) return nResult;
    SM2PublicKeyXY key;
    nResult = key.Read(certificate.get(), nCert);
    if (nResult != VELM_OK) return nResult;
    PKCS7SignerAttributes attributes;
    nResult = ReadPKCS7SignerAttributesFile(fpSignatureFile, &attributes);
    if (nResult != VELM_OK) return nResult;
    // Hashing starts at the current position, and the steps above work on the same stream, so this
    // seek has to be the last step before verification.
    if (!SeekStream(fpSignatureFile, ullContentOffset)) {
        TRACE_FAIL_A("fseek(content)", CODEC_E_FAILED, "content offset not reachable");
        return CODEC_E_FAILED;
    }
    return VerifySM2SignerOverStream(attributes, key.x.get(), key.y.get(), signature.get(),
                                     nSignature, fpSignatureFile, nContentLength);
}

ErrorCode SignFileToPKCS7Attached(int nHashNID, const BYTE* pbyCertData, int nCertDataSize,
                                  FILE* fpSourceFile, PFN_SIGN_DIGEST pfnSign, void* pvContext,
                                  FILE* fpSignedFile, DWORD* pnEncodedSize)
{
    TraceHelper th(u"SignFileToPKCS7Attached");
    if (pfnSign == nullptr || fpSourceFile == nullptr || fpSignedFile == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    uint64_t ullSize = 0;
    ErrorCode nResult = GetStreamSize(fpSourceFile, &ullSize);
    if (nResult != VELM_OK) return nResult;

    // The digest comes from the stream that the signature will carry.
    ByteArray digest;
    int nDigest = 0;
    std::unique_ptr<char[]> digestOID, encryptionOID;
    // The SM2 digest depends on the certificate's key through Z, so the certificate is read before
    // anything is hashed. The key behind pfnSign has to belong to this certificate, or the
    // signature will not verify.
    if (nHashNID == SIGN_PROFILE_SM2) {
        SM2PublicKeyXY key;
        nResult = key.Read(pbyCertData, nCertDataSize);
        if (nResult != VELM_OK) return nResult;
        digest = NewByteArray(SM2_DIGEST_SIZE);
        if (!digest) return CODEC_E_FAILED;
        nResult =
            CalculateSM3FileHash(key.x.get(), key.y.get(), fpSourceFile, ullSize, digest.get());
        nDigest = SM2_DIGEST_SIZE;
    } else {
        char *pszDigest = nullptr, *pszEncryption = nullptr;
        // An NID without a matching algorithm pair ends the call here, before the file is read.
        // Both strings are owned first and must live until the encoder has used them.
        nResult = GetAlgOIDbyHashNID(nHashNID, &pszDigest, &pszEncryption);
        digestOID.reset(pszDigest);
        encryptionOID.reset(pszEncryption);
        if (nResult != VELM_OK) return nResult;
        BYTE* pbyDigest = nullptr;
        // The RSA profile signs the plain file hash, which does not depend on the certificate.
        nResult = CalculateFileDataHash(&pbyDigest, &nDigest, fpSourceFile, ullSize, nHashNID);
        digest.reset(pbyDigest);
    }
    // Catches a failed hash from either branch, so the signer never receives an unfinished digest.
    if (nResult != VELM_OK) return nResult;

    BYTE* pbySignature = nullptr;
    int nSignature = 0;
    // The private key stays behind the callback: it gets the digest, not the file, and pvContext
    // is passed through unchanged. The array it returns is owned here and freed after encoding.
    nResult = pfnSign(pvContext, digest.get(), nDigest, &pbySignature, &nSignature);
    ByteArray signature(pbySignature);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Sign digest", nResult, "the signer failed");
        return nResult;
    }
    // The SM2 profile uses fixed object identifiers and its own signature form; the RSA profile
    // below uses the pair looked up from nHashNID.
    if (nHashNID == SIGN_PROFILE_SM2)
        return Encode_PKCS7Signature(
            PKCS7_SM2_SIGNED_DATA_OID, PKCS7_SM2_DATA_OID, pbyCertData, nCertDataSize, fpSourceFile,
            PKCS7_SM3_OID, PKCS7_SM2_SIGNATURE_OID, signature.get(), nSignature,
            PKCS7_SIGNATURE_SM2Q1_OCTET_STRING, fpSignedFile, pnEncodedSize);
    return Encode_PKCS7Signature(PKCS7_RSA_SIGNED_DATA_OID, PKCS7_RSA_DATA_OID, pbyCertData,
                                 nCertDataSize, fpSourceFile, digestOID.get(), encryptionOID.get(),
                                 signature.get(), nSignature, PKCS7_SIGNATURE_OCTET_STRING,
                                 fpSignedFile, pnEncodedSize);
}
