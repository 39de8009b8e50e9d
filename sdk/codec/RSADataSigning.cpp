/*
 * Checks RSA PKCS#1 v1.5 signatures over content that stays in a file, and supplies the algorithm
 * OIDs for writing signed data. For an attached signature file, control runs from taking the file
 * apart, through decoding the DER certificate and hashing the content, to the check of the
 * finished digest with the certificate's key. Hashing starts at the stream's current position, so
 * the caller must seek to the content first. The steps share no state beyond that position and
 * OpenSSL's error queue. Digests are looked up by NID in one place, so the hash of the content and
 * the hash named in the signature check cannot differ.
 */
#include "sdk/codec/RSADataSigning.h"

#include "sdk/codec/CodecResult.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/SMAlgorithms.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SMObjects.h"

#include <algorithm>
#include <cstring>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

namespace {

constexpr size_t kHashBlockSize = 16384;

struct HashAlgorithmRow {
    int nNID;
    const char* pszDigestOID;
};

// Limits GetAlgOIDbyHashNID only. Verification goes through FetchDigestByNID and accepts digests
// that have no row here.
constexpr HashAlgorithmRow kHashAlgorithms[] = {
    {NID_md5, "1.2.840.113549.2.5"},        {NID_sha1, "1.3.14.3.2.26"},
    {NID_sha256, "2.16.840.1.101.3.4.2.1"}, {NID_sha384, "2.16.840.1.101.3.4.2.2"},
    {NID_sha512, "2.16.840.1.101.3.4.2.3"},
};
constexpr char kRSAEncryptionOID[] = "1.2.840.113549.1.1.1";

// Peeks at the newest queued error without removing it, so the queue is unchanged for whoever
// reads it next.
void TraceOpenSSLFailure(const char* pszStep, ErrorCode nCode)
{
    char szReason[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), szReason, sizeof(szReason));
    TRACE_FAIL_A(pszStep, nCode, szReason);
}

// The output arguments are set only after every step has succeeded, so a caller has nothing to
// free after a failure. With cbBytes 0 nothing is read and the result is the digest of empty
// input.
ErrorCode HashStream(const EVP_MD* pMD, FILE* fpFile, uint64_t cbBytes, BYTE** ppbyDigest,
                     int* pnDigestSize)
{
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), pMD, nullptr) != 1) {
        TraceOpenSSLFailure("EVP_DigestInit_ex", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    ByteArray buffer = NewByteArray(kHashBlockSize);
    if (!buffer) {
        TRACE_FAIL_A("new BYTE[BLOCK_SIZE]", CODEC_E_FAILED, "!pbyBuffer");
        return CODEC_E_FAILED;
    }
    // With cbBytes 20000 the first pass hashes 16384 bytes and leaves 3616; the second may read a
    // full block again but hashes only 3616 of it. The stream can therefore end up past the
    // content, and a caller that goes on reading must seek.
    while (cbBytes > 0) {
        // A full buffer is asked for each time; what lies beyond the content is not hashed.
        size_t cbRead = fread(buffer.get(), 1, kHashBlockSize, fpFile);
        // A short read that still yields bytes is hashed and the loop goes on. Content that is cut
        // off is noticed on the following read, which yields nothing while cbBytes is still above
        // zero.
        if (cbRead == 0 || ferror(fpFile) != 0) {
            TRACE_FAIL_A("fread(fpFile)", CODEC_E_READ_FAULT, "0 == nReadSize || ferror(fpFile)");
            return CODEC_E_READ_FAULT;
        }
        // The comparison is made in 64 bits, so a large remainder is not truncated where size_t is
        // narrower. The result is at most one block, which makes the cast lossless.
        size_t cbHash = static_cast<size_t>(std::min<uint64_t>(cbRead, cbBytes));
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), cbHash) != 1) {
            TraceOpenSSLFailure("EVP_DigestUpdate", CODEC_E_FAILED);
            return CODEC_E_FAILED;
        }
        cbBytes -= cbHash;
    }
    int cbDigest = EVP_MD_get_size(pMD);
    // A negative size would turn into a huge allocation once cast to size_t.
    if (cbDigest <= 0) return CODEC_E_FAILED;
    ByteArray digest = NewByteArray(static_cast<size_t>(cbDigest));
    unsigned int cbFinal = 0;
    if (!digest || EVP_DigestFinal_ex(ctx.get(), digest.get(), &cbFinal) != 1) {
        TraceOpenSSLFailure("EVP_DigestFinal_ex", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    *ppbyDigest = digest.release();
    *pnDigestSize = static_cast<int>(cbFinal);
    return VELM_OK;
}

} // namespace

EvpMdPtr FetchDigestByNID(int nNID)
{
    if (nNID == NID_sm3 || nNID == SMNID_SM3) {
        const EVP_MD* pMD = FetchSM3();
        // The returned pointer releases one reference when it is destroyed. Taking an extra one
        // here keeps the digest behind FetchSM3's pointer alive after that.
        if (pMD == nullptr || EVP_MD_up_ref(const_cast<EVP_MD*>(pMD)) != 1) return nullptr;
        return EvpMdPtr(const_cast<EVP_MD*>(pMD));
    }
    const char* pszName = OBJ_nid2sn(nNID);
    if (pszName == nullptr) return nullptr;
    // A failed fetch queues errors. Popping to the mark drops those and keeps older entries, so an
    // unknown digest shows up only as a null result.
    ERR_set_mark();
    EvpMdPtr md(EVP_MD_fetch(nullptr, pszName, nullptr));
    ERR_pop_to_mark();
    return md;
}

ErrorCode GetAlgOIDbyHashNID(int nHashNID, char** ppszDigestAlgOID, char** ppszDigestEncAlgOID)
{
    TraceHelper th(u"GetAlgOIDbyHashNID");
    if (ppszDigestAlgOID == nullptr || ppszDigestEncAlgOID == nullptr) return CODEC_E_FAILED;
    const HashAlgorithmRow* pRow =
        std::find_if(std::begin(kHashAlgorithms), std::end(kHashAlgorithms),
                     [nHashNID](const HashAlgorithmRow& row) { return row.nNID == nHashNID; });
    if (pRow == std::end(kHashAlgorithms)) {
        TRACE_FAIL_A("Check hash NID", CODEC_E_FAILED, "The algorithm is not supported");
        return CODEC_E_FAILED;
    }
    // Both arrays are allocated before either output is set, so a failure leaves the caller's
    // pointers untouched and leaks nothing.
    std::unique_ptr<char[]> digest(new (std::nothrow) char[ALG_OID_BUFFER_SIZE]());
    std::unique_ptr<char[]> encryption(new (std::nothrow) char[ALG_OID_BUFFER_SIZE]());
    if (!digest || !encryption) return CODEC_E_FAILED;
    // The terminator is not copied; it comes from the zeroed array. The SHA-256 text, for example,
    // fills 22 characters and the 23rd is already NUL.
    std::memcpy(digest.get(), pRow->pszDigestOID, std::strlen(pRow->pszDigestOID));
    std::memcpy(encryption.get(), kRSAEncryptionOID, sizeof(kRSAEncryptionOID) - 1);
    *ppszDigestAlgOID = digest.release();
    *ppszDigestEncAlgOID = encryption.release();
    return VELM_OK;
}

ErrorCode CalculateFileDataHash(BYTE** ppbyDigest, int* pnDigestSize, FILE* fpFile,
                                uint64_t cbBytes, int nHashNID)
{
    TraceHelper th(u"CalculateFileDataHash");
    if (ppbyDigest == nullptr || pnDigestSize == nullptr || fpFile == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    EvpMdPtr md = FetchDigestByNID(nHashNID);
    if (!md) {
        TRACE_FAIL_A("EVP_get_digestbynid", NTE_BAD_ALGID, "no digest for the NID");
        return NTE_BAD_ALGID;
    }
    return HashStream(md.get(), fpFile, cbBytes, ppbyDigest, pnDigestSize);
}

ErrorCode RSA_VerifyFileData_PKCS1_ByX509(FILE* fpFile, const BYTE* pbySignature,
                                          uint64_t cbContent, X509* pX509, int nHashNID,
                                          int nSignatureSize,
                                          const PKCS7SignerAttributes* pAttributes)
{
    TraceHelper th(u"RSA_VerifyFileData_PKCS1_ByX509");
    if (pX509 == nullptr || pbySignature == nullptr || nSignatureSize <= 0) return CODEC_E_FAILED;
    BYTE* pbyDigest = nullptr;
    int cbDigest = 0;
    ErrorCode nResult = CalculateFileDataHash(&pbyDigest, &cbDigest, fpFile, cbContent, nHashNID);
    if (nResult != VELM_OK) return nResult;
    // Owned from here on, so each later return frees the digest.
    ByteArray digest(pbyDigest);
    // The attached-file path always passes a structure, so there it is pbySignedSet that decides.
    // Without a signed set the content digest itself goes to the signature check.
    if (pAttributes != nullptr && pAttributes->pbySignedSet) {
        // The content is vouched for by the message digest; the signature covers the attributes.
        nResult = CheckMessageDigest(*pAttributes, digest.get(), cbDigest);
        if (nResult != VELM_OK) return nResult;
        EvpMdPtr md = FetchDigestByNID(nHashNID);
        unsigned int cbSetDigest = 0;
        // The set's digest overwrites the content's in the same array. It fits because both come
        // from nHashNID: for SHA-256, 32 octets replace 32. The content digest must have been
        // compared before this point, since it is gone afterwards.
        if (!md || EVP_Digest(pAttributes->pbySignedSet.get(), pAttributes->nSignedSetSize,
                              digest.get(), &cbSetDigest, md.get(), nullptr) != 1) {
            TraceOpenSSLFailure("EVP_Digest(authenticatedAttributes)", CODEC_E_FAILED);
            return CODEC_E_FAILED;
        }
        cbDigest = static_cast<int>(cbSetDigest);
    }
    return RSA_VerifyDigest_PKCS1_ByX509(pX509, nHashNID, digest.get(), cbDigest, pbySignature,
                                         nSignatureSize);
}

ErrorCode RSA_VerifyDigest_PKCS1_ByX509(X509* pX509, int nHashNID, const BYTE* pbyDigest,
                                        int nDigestSize, const BYTE* pbySignature,
                                        int nSignatureSize)
{
    TraceHelper th(u"RSA_VerifyDigest_PKCS1_ByX509");
    if (pX509 == nullptr || pbyDigest == nullptr || nDigestSize <= 0 || pbySignature == nullptr ||
        nSignatureSize <= 0)
        return CODEC_E_FAILED;
    // The key is borrowed from the certificate and not freed here, so pX509 must outlive the call.
    EVP_PKEY* pKey = X509_get0_pubkey(pX509);
    if (pKey == nullptr || !EVP_PKEY_is_a(pKey, "RSA")) {
        TRACE_FAIL_A("EVP_PKEY_get1_RSA", CODEC_E_FAILED, "no RSA public key");
        return CODEC_E_FAILED;
    }
    EvpMdPtr md = FetchDigestByNID(nHashNID);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pKey, nullptr));
    // Padding and digest can be set only after the verify initialisation. Naming the digest makes
    // OpenSSL compare the full DigestInfo, hash identifier included, so a signature made with
    // another hash does not match.
    if (!md || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) {
        TraceOpenSSLFailure("EVP_PKEY_verify_init", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    // A mismatch queues OpenSSL errors. They are dropped so that a later trace, which reports the
    // newest entry, does not show this one as its reason.
    ERR_set_mark();
    int nVerified = EVP_PKEY_verify(ctx.get(), pbySignature, static_cast<size_t>(nSignatureSize),
                                    pbyDigest, static_cast<size_t>(nDigestSize));
    ERR_pop_to_mark();
    // Any result but 1 counts as a mismatch, negative ones included.
    if (nVerified != 1) {
        TRACE_FAIL_A("EVP_PKEY_verify", NTE_BAD_SIGNATURE, "signature does not match");
        return NTE_BAD_SIGNATURE;
    }
    TRACE_OK_A("EVP_PKEY_verify");
    return VELM_OK;
}

ErrorCode RSA_VerifyFileData_PKCS1_ByDERCertContent(const BYTE* pbyCertData, FILE* fpFile,
                                                    uint64_t cbContent, int nCertDataSize,
                                                    int nHashNID, const BYTE* pbySignature,
                                                    int nSignatureSize,
                                                    const PKCS7SignerAttributes* pAttributes)
{
    TraceHelper th(u"RSA_VerifyFileData_PKCS1_ByDERCertContent");
    if (pbyCertData == nullptr || nCertDataSize <= 0) return CODEC_E_FAILED;
    // d2i_X509 advances the pointer it is given, so it works on a copy.
    const unsigned char* p = pbyCertData;
    X509Ptr x509(d2i_X509(nullptr, &p, nCertDataSize));
    if (!x509) {
        TraceOpenSSLFailure("d2i_X509", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    return RSA_VerifyFileData_PKCS1_ByX509(fpFile, pbySignature, cbContent, x509.get(), nHashNID,
                                           nSignatureSize, pAttributes);
}

ErrorCode VerifyFileRSASignature_PKCS7Attached(FILE* fpSignatureFile)
{
    TraceHelper th(u"VerifyFileRSASignature_PKCS7Attached");
    if (fpSignatureFile == nullptr) return E_INVALIDARG;
    BYTE *pbyCert = nullptr, *pbySignature = nullptr;
    int nCert = 0, nSignature = 0;
    ULONGLONG ullContentOffset = 0;
    DWORD nContentLength = 0;
    char* pszDigestOID = nullptr;
    int nDigestOID = 0;
    ErrorCode nResult = ParsePKCS7AttachedSignatureFile(
        fpSignatureFile, &pbyCert, &nCert, &pbySignature, &nSignature, &ullContentOffset,
        &nContentLength, &pszDigestOID, &nDigestOID, nullptr, nullptr);
    // Ownership is taken before the result is examined, so whatever the parser handed out is freed
    // on the error returns too.
    ByteArray certificate(pbyCert), signature(pbySignature);
    std::unique_ptr<char[]> digestOID(pszDigestOID);
    if (nResult == CODEC_E_FAILED) return VELM_E_INVALID_PKCS7_FORMAT;
    if (nResult != VELM_OK) return ConvertLastError(static_cast<DWORD>(nResult));
    if (!certificate || !signature) {
        TRACE_FAIL_A("Check signer", VELM_E_INVALID_PKCS7_FORMAT, "no certificate or signature");
        return VELM_E_INVALID_PKCS7_FORMAT;
    }
    PKCS7SignerAttributes attributes;
    nResult = ReadPKCS7SignerAttributesFile(fpSignatureFile, &attributes);
    if (nResult == CODEC_E_FAILED) return VELM_E_INVALID_PKCS7_FORMAT;
    if (nResult != VELM_OK) return nResult;
    // Succeeds for any object OpenSSL knows, not just digests. An OID of another kind gets past
    // this check and ends as NTE_BAD_ALGID when the digest is fetched.
    int nHashNID = OBJ_txt2nid(digestOID.get());
    if (nHashNID == NID_undef) {
        TRACE_FAIL_A("OBJ_txt2nid", E_FAIL, "NID_undef");
        return E_FAIL;
    }
    // The two parsing passes read from the same stream. The seek has to come after both, directly
    // before hashing, or the wrong bytes would be digested.
    if (!SeekStream(fpSignatureFile, ullContentOffset)) {
        TRACE_FAIL_A("fseek(content)", CODEC_E_FAILED, "content offset not reachable");
        return CODEC_E_FAILED;
    }
    nResult = RSA_VerifyFileData_PKCS1_ByDERCertContent(certificate.get(), fpSignatureFile,
                                                        nContentLength, nCert, nHashNID,
                                                        signature.get(), nSignature, &attributes);
    // Hashing reports a short read as the plain number 30; the conversion turns it into
    // 0x8007001E.
    return ConvertLastError(static_cast<DWORD>(nResult));
}
