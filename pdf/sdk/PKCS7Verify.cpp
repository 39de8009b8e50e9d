/*
 * Checks signatures in layers: data is hashed, the signature is brought to the form its algorithm
 * wants, and the certificate's key is applied. For a signer with signed attributes the content is
 * tied in by two links: its digest must stand in the attribute block, and the signature must cover
 * that block. That path runs from the content hash through the attribute lookup to an RSA or SM2
 * branch. A separate path lets OpenSSL check a parsed PKCS#7 by reading its content through a
 * chain of digest BIOs. Both stop at the first failure.
 */
#include "pdf/sdk/PKCS7Verify.h"

#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/NodeExHelpers.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/RSADataSigning.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/TraceHelper.h"

#include <climits>
#include <cstring>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <vector>

namespace {

// Two 32-octet integers make 2 + 2 * (2 + 32) = 70 octets of DER. Each one with its top bit set
// needs a leading zero octet, hence 72 at most; the lower bound leaves room for four dropped
// leading octets, for example 30 octets each: 2 + 2 * (2 + 30) = 66.
constexpr int kMinSM2Q1Size = 66;
constexpr int kMaxSM2Q1Size = 72;
constexpr size_t kContentChunkSize = 4096;
// The arc under which every SM algorithm lies.
constexpr char kSMAlgorithmArc[] = "1.2.156.10197";
// The messageDigest value is an OCTET STRING TLV with a one-octet length.
constexpr int kMessageDigestHeaderSize = 2;

// i must be below Count(pNode): the vector is indexed without a check, so callers test the count
// first.
const NodeEx* Child(const NodeEx* pNode, size_t i)
{
    return pNode->vetNodes[i].get();
}

size_t Count(const NodeEx* pNode)
{
    return pNode->vetNodes.size();
}

// Peeks at the newest entry of OpenSSL's queue instead of removing it, so the reason is still
// there for the caller after the return.
void TraceOpenSSLFailure(const char* pszStep, ErrorCode nCode)
{
    char szReason[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), szReason, sizeof(szReason));
    TRACE_FAIL_A(pszStep, nCode, szReason);
}

} // namespace

// Walks the block in order, testing each attribute's shape before its type, and stops at the first
// match; attributes behind the match are decoded but their shape is not looked at. The block's own
// tag is not tested here, so [0] and [1] blocks take the same path.
ErrorCode ParseSignedUnsignedAttributes(const BYTE* pbyAttributes, int nAttributesSize,
                                        const char* pszAttributeType, BYTE** ppbyValue,
                                        int* pnValueSize)
{
    TraceHelper th(u"ParseSignedUnsignedAttributes");
    if (pbyAttributes == nullptr || nAttributesSize <= 0 || pszAttributeType == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    NodeEx* pRoot = nullptr;
    ErrorCode nResult =
        DecodeASN1MemoryEx(pbyAttributes, static_cast<DWORD>(nAttributesSize), &pRoot);
    NodeExPtr root(pRoot);
    // Whatever code the decoder gives, the caller sees VELM_E_ASN1_DECODE_FAILED.
    if (nResult != VELM_OK || !root) {
        TRACE_FAIL_A("DecodeASN1MemoryEx()", VELM_E_ASN1_DECODE_FAILED, "not DER");
        return VELM_E_ASN1_DECODE_FAILED;
    }
    if (Count(root.get()) < 1) {
        TRACE_FAIL_A("Check attributes", VELM_E_ASN1_DECODE_FAILED,
                     "pNodeAttributes->vetNodes.size() < 1");
        return VELM_E_ASN1_DECODE_FAILED;
    }
    BYTE* pbyType = nullptr;
    int nType = 0;
    // The wanted type is encoded once, so the loop can compare octets instead of decoding each OID
    // to text. 1.2.840.113549.1.9.4 becomes 2A 86 48 86 F7 0D 01 09 04.
    nResult = Encode_ObjectIdentifier(pszAttributeType, 0, &pbyType, &nType);
    ByteArray type(pbyType);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Encode_ObjectIdentifier()", nResult, "attribute type not encoded");
        return nResult;
    }
    for (const auto& pAttribute : root->vetNodes) {
        if (pAttribute->byTag != 0x30 || Count(pAttribute.get()) != 2) {
            TRACE_FAIL_A("Check attribute node", VELM_E_ASN1_DECODE_FAILED, "not SEQUENCE of 2");
            return VELM_E_ASN1_DECODE_FAILED;
        }
        const NodeEx* pType = Child(pAttribute.get(), 0);
        if (pType->byTag != 0x06 || Count(pType) != 0) {
            TRACE_FAIL_A("Check attrType node", VELM_E_ASN1_DECODE_FAILED, "not an OID");
            return VELM_E_ASN1_DECODE_FAILED;
        }
        // Equal length and equal leading octets together mean equality. Without the length test,
        // 1.2.840.113549.1.9.4.1 would pass for 1.2.840.113549.1.9.4, whose octets it starts with.
        if (pType->nValueLength != static_cast<DWORD>(nType) ||
            !ValueBeginsWith(pType, type.get(), static_cast<DWORD>(nType)))
            continue;
        const NodeEx* pValues = Child(pAttribute.get(), 1);
        if (pValues->byTag != 0x31 || Count(pValues) < 1) {
            TRACE_FAIL_A("Check attrValues node", VELM_E_ASN1_DECODE_FAILED, "no value");
            return VELM_E_ASN1_DECODE_FAILED;
        }
        // With either output pointer null the call is a plain test for presence.
        if (ppbyValue == nullptr || pnValueSize == nullptr) return VELM_OK;
        // The SET's own tag and length are left off, but those of the values inside stay: from 31
        // 22 04 20 and a 32-octet digest the caller gets the 34 octets starting at 04.
        ByteArray value = ReadNodeValue(pValues);
        if (!value) return CODEC_E_FAILED;
        *ppbyValue = value.release();
        *pnValueSize = static_cast<int>(pValues->nValueLength);
        return VELM_OK;
    }
    TRACE_FAIL_A("Find attribute", VELM_E_ASN1_DECODE_FAILED, "!bFoundAttribute");
    return VELM_E_ASN1_DECODE_FAILED;
}

// Hashes in one step and sets the outputs after success only. A null pointer is accepted with size
// 0 and gives the digest of empty input. A negative size must be refused up front, since the cast
// to size_t would turn it into a huge length.
ErrorCode CalculateDataHash(const BYTE* pbyData, int nDataSize, int nHashNID, BYTE** ppbyHash,
                            int* pnHashSize)
{
    TraceHelper th(u"CalculateDataHash");
    if ((pbyData == nullptr && nDataSize != 0) || nDataSize < 0 || ppbyHash == nullptr ||
        pnHashSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    EvpMdPtr md = FetchDigestByNID(nHashNID);
    if (!md) {
        TRACE_FAIL_A("EVP_get_digestbynid", NTE_BAD_ALGID, "no digest for the NID");
        return NTE_BAD_ALGID;
    }
    int nSize = EVP_MD_get_size(md.get());
    if (nSize <= 0) {
        TRACE_FAIL_A("EVP_MD_size", CODEC_E_FAILED, "0 == nHashSize");
        return CODEC_E_FAILED;
    }
    // EVP_Digest is not told the array's capacity, so the array has to be sized from the digest
    // itself.
    ByteArray hash = NewByteArray(static_cast<size_t>(nSize));
    unsigned int cbHash = 0;
    if (!hash || EVP_Digest(pbyData, static_cast<size_t>(nDataSize), hash.get(), &cbHash, md.get(),
                            nullptr) != 1) {
        TraceOpenSSLFailure("EVP_Digest", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    *ppbyHash = hash.release();
    *pnHashSize = static_cast<int>(cbHash);
    return VELM_OK;
}

ErrorCode RSA_VerifyDataSignature_PKCS1_ByX509(const BYTE* pbyData, int nDataSize, X509* pX509,
                                               int nHashNID, const BYTE* pbySignature,
                                               int nSignatureSize)
{
    TraceHelper th(u"RSA_VerifyDataSignature_PKCS1_ByX509");
    BYTE* pbyHash = nullptr;
    int nHash = 0;
    // Each hashing failure becomes -1 here, an unknown NID included, so this caller does not see
    // NTE_BAD_ALGID.
    if (CalculateDataHash(pbyData, nDataSize, nHashNID, &pbyHash, &nHash) != VELM_OK) {
        TRACE_FAIL_A("CalculateDataHash", CODEC_E_FAILED, "no digest");
        return CODEC_E_FAILED;
    }
    ByteArray hash(pbyHash);
    // The NID goes along with the digest because PKCS#1 v1.5 signs an identifier of the hash
    // algorithm together with the hash value.
    return RSA_VerifyDigest_PKCS1_ByX509(pX509, nHashNID, hash.get(), nHash, pbySignature,
                                         nSignatureSize);
}

ErrorCode RSA_VerifyDataSignature_DERPKCS1_ByDERCert(const BYTE* pbyData, int nDataSize,
                                                     const BYTE* pbyCertData, int nCertDataSize,
                                                     int nHashNID, const BYTE* pbySignature,
                                                     int nSignatureSize)
{
    TraceHelper th(u"RSA_VerifyDataSignature_DERPKCS1_ByDERCert");
    if (pbyCertData == nullptr || nCertDataSize <= 0) {
        TRACE_FAIL_A("d2i_X509", CODEC_E_FAILED, "NULL == pPubCert");
        return CODEC_E_FAILED;
    }
    // d2i_X509 moves the pointer it is given past the certificate, so it gets a copy.
    const unsigned char* p = pbyCertData;
    X509Ptr x509(d2i_X509(nullptr, &p, nCertDataSize));
    if (!x509) {
        TraceOpenSSLFailure("d2i_X509", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    return RSA_VerifyDataSignature_PKCS1_ByX509(pbyData, nDataSize, x509.get(), nHashNID,
                                                pbySignature, nSignatureSize);
}

// The size alone selects the form: 64 octets are taken as r || s, 66 to 72 are decoded as DER, and
// anything else, 65 included, is refused.
ErrorCode GetRawSM2Signature(const BYTE* pbySignature, int nSignatureSize, BYTE** ppbyRawSignature)
{
    TraceHelper th(u"GetRawSM2Signature");
    if (pbySignature == nullptr || ppbyRawSignature == nullptr) return CODEC_E_INVALID_PARAMETER;
    if (nSignatureSize == SM2_RAW_RS_SIZE) {
        ByteArray raw = NewByteArray(SM2_RAW_RS_SIZE);
        if (!raw) return CODEC_E_FAILED;
        // Copied even though the form is already right, so that the caller frees the result the
        // same way in both cases.
        std::memcpy(raw.get(), pbySignature, SM2_RAW_RS_SIZE);
        *ppbyRawSignature = raw.release();
        return VELM_OK;
    }
    if (nSignatureSize < kMinSM2Q1Size || nSignatureSize > kMaxSM2Q1Size) {
        TRACE_FAIL_A("Check signature size", NTE_BAD_SIGNATURE,
                     "Invalid SM2 PKCS#1 signature size.");
        return NTE_BAD_SIGNATURE;
    }
    BYTE* pbyDecoded = nullptr;
    int nDecoded = 0;
    ErrorCode nResult = Decode_SM2Q1(pbySignature, nSignatureSize, &pbyDecoded, &nDecoded);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Decode_SM2Q1", nResult, "not an SM2 signature");
        return nResult;
    }
    *ppbyRawSignature = pbyDecoded;
    return VELM_OK;
}

ErrorCode VerifySignature_DERPKCS1_ByCert(const BYTE* pbyData, int nDataSize,
                                          const BYTE* pbyCertData, int nCertDataSize,
                                          const BYTE* pbySignature, int nSignatureSize)
{
    TraceHelper th(u"VerifySignature_DERPKCS1_ByCert");
    BYTE* pbyRaw = nullptr;
    ErrorCode nResult = GetRawSM2Signature(pbySignature, nSignatureSize, &pbyRaw);
    ByteArray raw(pbyRaw);
    if (nResult != VELM_OK) return nResult;
    SM2PublicKeyXY key;
    nResult = key.Read(pbyCertData, nCertDataSize);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("GetPublicKeyXYFromSM2Cert", nResult, "no SM2 public key");
        return nResult;
    }
    // Both signature forms have become r || s by now, hence the fixed length. The data is passed
    // unhashed because SM2 hashes it behind Z, a value that depends on the public key.
    return VerifySignature_Raw(key.x.get(), key.y.get(), pbyData, nDataSize, raw.get(),
                               SM2_RAW_RS_SIZE);
}

// Works in two steps that need each other. The content's digest is compared with the messageDigest
// attribute, then the signature is checked over the attributes. The signature covers the attribute
// block and not the content, so without the comparison a changed content would go unnoticed.
ErrorCode VerifySignature_PKCS7WithSignedAttributes(
    const BYTE* pbyCertData, int nCertDataSize, const BYTE* pbySignature, int nSignatureSize,
    const BYTE* pbyContent, int nContentSize, const char* pszDigestAlgOID, int nDigestAlgOIDLength,
    const char* pszDigestEncAlgOID, int nDigestEncAlgOIDLength, const BYTE* pbySignedAttrs,
    int nSignedAttrsSize)
{
    TraceHelper th(u"VerifySignature_PKCS7WithSignedAttributes");
    (void)nDigestAlgOIDLength;
    (void)nDigestEncAlgOIDLength;
    if (pbyCertData == nullptr || nCertDataSize <= 0) {
        TRACE_FAIL_A("Check signer certificate", CODEC_E_INVALID_PARAMETER, "NULL == pbyCertData");
        return CODEC_E_INVALID_PARAMETER;
    }
    if (pszDigestAlgOID == nullptr || pszDigestEncAlgOID == nullptr || pbySignedAttrs == nullptr ||
        nSignedAttrsSize <= 0)
        return CODEC_E_INVALID_PARAMETER;
    // This digest serves for the content and, on the RSA branch, for the attribute block as well;
    // the SM2 branch does not take it.
    const int nHashNID = OBJ_txt2nid(pszDigestAlgOID);
    if (nHashNID == NID_undef) {
        TRACE_FAIL_A("OBJ_txt2nid", NTE_BAD_ALGID, "NID_undef == nHashNID");
        return NTE_BAD_ALGID;
    }
    BYTE* pbyHash = nullptr;
    int nHash = 0;
    ErrorCode nResult = CalculateDataHash(pbyContent, nContentSize, nHashNID, &pbyHash, &nHash);
    ByteArray hash(pbyHash);
    if (nResult != VELM_OK) return nResult;

    BYTE* pbyDigestValue = nullptr;
    int nDigestValue = 0;
    nResult =
        ParseSignedUnsignedAttributes(pbySignedAttrs, nSignedAttrsSize,
                                      MESSAGE_DIGEST_ATTRIBUTE_OID, &pbyDigestValue, &nDigestValue);
    ByteArray digestValue(pbyDigestValue);
    if (nResult != VELM_OK) return nResult;
    // The attribute value is 04, a length octet and the digest, so a 32-octet hash needs 34 octets
    // and the comparison starts at the third. The length is tested first, which keeps memcmp
    // inside the array; a SET with two such digests has 68 octets and fails.
    if (nDigestValue != nHash + kMessageDigestHeaderSize ||
        std::memcmp(digestValue.get() + kMessageDigestHeaderSize, hash.get(),
                    static_cast<size_t>(nHash)) != 0) {
        TRACE_FAIL_A("Compare signed attributes message digest", NTE_BAD_DATA, "digest differs");
        return NTE_BAD_DATA;
    }

    // The signature covers the block as the SET OF it is, not as the [0] it is stored under.
    ByteArray signedSet = NewByteArray(static_cast<size_t>(nSignedAttrsSize));
    if (!signedSet) return CODEC_E_FAILED;
    std::memcpy(signedSet.get(), pbySignedAttrs, static_cast<size_t>(nSignedAttrsSize));
    if (signedSet[0] != 0xA0) {
        TRACE_FAIL_A("Check signed attributes", VELM_E_INVALID_PKCS7_FORMAT,
                     "0xA0 != pbySignedAttrsDup[0]");
        return VELM_E_INVALID_PKCS7_FORMAT;
    }
    // Both tags take one octet and the length does not change, so replacing the first octet gives
    // the signed encoding without building it anew. It is done on a copy because the caller's
    // block is const.
    signedSet[0] = 0x31;
    // Compares the first 13 characters, leaving out the terminating null, so an OID below the arc
    // such as 1.2.156.10197.1.501 takes the SM2 branch.
    if (std::strncmp(pszDigestEncAlgOID, kSMAlgorithmArc, sizeof(kSMAlgorithmArc) - 1) == 0)
        return VerifySignature_DERPKCS1_ByCert(signedSet.get(), nSignedAttrsSize, pbyCertData,
                                               nCertDataSize, pbySignature, nSignatureSize);
    return RSA_VerifyDataSignature_DERPKCS1_ByDERCert(signedSet.get(), nSignedAttrsSize,
                                                      pbyCertData, nCertDataSize, nHashNID,
                                                      pbySignature, nSignatureSize);
}

// Reads the content once through a BIO chain that computes the digests, then checks the signers
// one after another against that chain. A single failing signer fails the whole call, and the
// chain is taken down on each way out.
ErrorCode VerifyPKCS7SignerInfos(PKCS7* pPKCS7, BIO* pContent)
{
    TraceHelper th(u"VerifyPKCS7SignerInfos");
    if (pPKCS7 == nullptr || !PKCS7_type_is_signed(pPKCS7) || pPKCS7->d.sign == nullptr) {
        TRACE_FAIL_A("Check PKCS#7", CODEC_E_FAILED, "not signed data");
        return CODEC_E_FAILED;
    }
    // The content must come from exactly one place. Detached data without a stream has nothing to
    // hash, and attached data with a stream would leave two candidates, so both are refused.
    const bool fDetached = PKCS7_get_detached(pPKCS7) != 0;
    if (fDetached && pContent == nullptr) {
        // Raised before the trace, which prints the newest queue entry, so trace and caller get
        // the same reason.
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        TraceOpenSSLFailure("Check content", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    if (!fDetached && pContent != nullptr) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_CONTENT_AND_DATA_PRESENT);
        TraceOpenSSLFailure("Check content", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    // The caller's stream ends the chain the digests are computed through; it is taken out
    // again before the chain is freed, together with any stage it reads from, and those
    // stages are chained behind it again as the caller had them.
    auto release = [pContent](BIO* pChain) {
        if (pContent != nullptr) {
            std::vector<BIO*> vecStages;
            // BIO_pop joins the neighbours of the stage it removes. With digest -> C -> S, popping
            // C leaves digest -> S, and freeing the chain would then free the caller's S, so each
            // stage behind pContent is popped too. The next pointer is read first because the pop
            // clears it.
            for (BIO* pStage = pContent; pStage != nullptr;) {
                BIO* pNext = BIO_next(pStage);
                BIO_pop(pStage);
                vecStages.push_back(pStage);
                pStage = pNext;
            }
            // Starts at 1 since entry 0 is pContent itself. BIO_push appends at the end of the
            // chain, so going forward restores the old order.
            for (size_t i = 1; i < vecStages.size(); ++i)
                BIO_push(pContent, vecStages[i]);
        }
        BIO_free_all(pChain);
    };
    // unique_ptr does not run its deleter on null, so when PKCS7_dataInit fails the release step
    // is skipped.
    std::unique_ptr<BIO, decltype(release)> chain(PKCS7_dataInit(pPKCS7, pContent), release);
    if (!chain) {
        TraceOpenSSLFailure("PKCS7_dataInit", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    BYTE abyChunk[kContentChunkSize];
    for (;;) {
        // The octets read are dropped; reading is what feeds the digests. 10000 octets of attached
        // content come as 4096, 4096 and 1808, and the next read ends the loop. This has to finish
        // before the first signer is checked, or the digests would cover part of the content.
        int nRead = BIO_read(chain.get(), abyChunk, sizeof(abyChunk));
        if (nRead <= 0) break;
    }
    STACK_OF(PKCS7_SIGNER_INFO)* pSignerInfos = PKCS7_get_signer_info(pPKCS7);
    const int nSigners = pSignerInfos != nullptr ? sk_PKCS7_SIGNER_INFO_num(pSignerInfos) : 0;
    // Without this test the loop below would run zero times and data with no signer would count as
    // verified.
    if (nSigners <= 0) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_SIGNATURES_ON_DATA);
        TraceOpenSSLFailure("PKCS7_get_signer_info", CODEC_E_FAILED);
        return CODEC_E_FAILED;
    }
    for (int i = 0; i < nSigners; ++i) {
        PKCS7_SIGNER_INFO* pSignerInfo = sk_PKCS7_SIGNER_INFO_value(pSignerInfos, i);
        PKCS7_ISSUER_AND_SERIAL* pIssuerAndSerial = pSignerInfo->issuer_and_serial;
        // The certificate is looked up among those embedded in the PKCS#7, so a signer whose
        // certificate was left out fails even if the caller has it elsewhere.
        X509* pSigner = X509_find_by_issuer_and_serial(
            pPKCS7->d.sign->cert, pIssuerAndSerial->issuer, pIssuerAndSerial->serial);
        if (pSigner == nullptr) {
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_SIGNER_CERTIFICATE_NOT_FOUND);
            TraceOpenSSLFailure("X509_find_by_issuer_and_serial", CODEC_E_FAILED);
            return CODEC_E_FAILED;
        }
        // OpenSSL returns 0 for a signature that does not match and a negative value for an error,
        // so a plain test for zero would let errors through. It works on a copy of the chain's
        // digest state, which lets several signers share one reading of the content.
        if (PKCS7_signatureVerify(chain.get(), pPKCS7, pSignerInfo, pSigner) <= 0) {
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_SIGNATURE_FAILURE);
            TraceOpenSSLFailure("PKCS7_signatureVerify", CODEC_E_FAILED);
            return CODEC_E_FAILED;
        }
    }
    TRACE_OK_A("VerifyPKCS7SignerInfos");
    return VELM_OK;
}
