/*
 * Produces the DER PKCS#7 for a document digest, either by signing with a certificate handle and
 * encoding the result here, or by asking the hosting page and checking its answer. A signer object
 * fixes the hash, the subfilter and the callback; the callback gets the signer's own data as
 * pvParam, so the signer must outlive the signing. The local path signs, adds a time-stamp token
 * when enabled, then encodes. The external path sends the digest as Base64, decodes the reply and
 * has CheckExternalPKCS7 verify it. Output pointers are set only once the last step has succeeded.
 */
#include "pdf/signing/PKCS7Signer.h"

#include "pdf/sdk/PKCS7Signature.h"
#include "pdf/sdk/PKCS7Verify.h"
#include "pdf/signing/CertUtils.h"
#include "pdf/signing/HashSigning.h"
#include "pdf/signing/PdfSignatureWriter.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/TimeStampClient.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/sm/SM2.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <vector>

namespace {

// Each pair gives the type of the outer ContentInfo and of the content inside it;
// LocalSignHashPKCS7 picks both by the same test, so an RSA and an SM2 type never mix.
constexpr char kRsaSignedDataOID[] = "1.2.840.113549.1.7.2";
constexpr char kRsaDataOID[] = "1.2.840.113549.1.7.1";
constexpr char kSM2SignedDataOID[] = "1.2.156.10197.6.1.4.2.2";
constexpr char kSM2DataOID[] = "1.2.156.10197.6.1.4.2.1";
constexpr char kMessageDigestOID[] = "1.2.840.113549.1.9.4";

// A signature shorter than this is no signature of a key the signers accept.
constexpr int kMinSignatureSize = 64;
// The raw SM2 signature is r followed by s, 32 bytes each: 64 bytes in all, with s at offset 32.
constexpr int kSM2HalfSize = 32;
// The page's answer is Base64 of a PKCS#7 with a certificate: never shorter than this.
constexpr size_t kMinAnswerLength = 500;

// The name goes to the page with the digest. A NID outside the list gives null, which
// ExternalSignHashPKCS7 turns into NTE_BAD_ALGID before it fires the event.
const char* HashName(int nHashNID)
{
    switch (nHashNID) {
    case HASH_NID_MD5: return "MD5";
    case HASH_NID_SHA1: return "SHA1";
    case HASH_NID_SHA256: return "SHA256";
    case HASH_NID_SHA384: return "SHA384";
    case HASH_NID_SHA512: return "SHA512";
    case HASH_NID_SM3: return "SM3";
    default: return nullptr;
    }
}

// HASH_NID_SM3 is mapped by hand; other values are looked up as OpenSSL NIDs, and an unknown one
// gives null, which callers must test.
const EVP_MD* DigestOfNid(int nHashNID)
{
    return nHashNID == HASH_NID_SM3 ? EVP_sm3() : EVP_get_digestbynid(nHashNID);
}

// Sizes out for the largest digest first and then cuts it to the length OpenSSL reports, for
// example from 64 to 32 bytes for SHA-256. After a failure out still has the full size and no
// meaning.
bool Digest(const EVP_MD* md, const BYTE* pb, size_t cb, std::vector<BYTE>& out)
{
    unsigned int n = EVP_MAX_MD_SIZE;
    out.resize(n);
    if (md == nullptr || EVP_Digest(pb, cb, out.data(), &n, md, nullptr) != 1) return false;
    out.resize(n);
    return true;
}

// The element at p (DER, definite length): its tag byte, content and total size.
bool ReadElement(const BYTE*& p, long& nLeft, int& nTag, int& nClass, bool& bConstructed,
                 const BYTE*& pContent, long& nContent)
{
    // Reads through a copy, and moves p and nLeft only after the last check, so a failed read
    // leaves the caller's position alone. For 30 03 02 01 05 with nLeft 5, the header is 2 bytes
    // and the content 3, so p moves by 5 and nLeft becomes 0.
    const BYTE* q = p;
    int ret = ASN1_get_object(&q, &nContent, &nTag, &nClass, nLeft);
    if ((ret & 0x80) != 0 || ret == 0x21) return false; // error or indefinite length
    bConstructed = (ret & V_ASN1_CONSTRUCTED) != 0;
    pContent = q;
    long nHeader = static_cast<long>(q - p);
    if (nContent > nLeft - nHeader) return false;
    nLeft -= nHeader + nContent;
    p = q + nContent;
    return true;
}

// The number of SignerInfos of a ContentInfo { type, [0] SignedData }; -1 when it is not one.
int CountSigners(const BYTE* pbyDER, int nDERSize)
{
    // Goes down one level at a time by pointing p and nLeft at the content just read: the outer
    // SEQUENCE, the type OID and the [0] wrapper, the SignedData SEQUENCE, then its elements.
    const BYTE* p = pbyDER;
    long nLeft = nDERSize;
    int nTag = 0, nClass = 0;
    bool bConstructed = false;
    const BYTE* pContent = nullptr;
    long nContent = 0;
    // nLeft must be 0 after the read: bytes that follow the outer SEQUENCE are refused.
    if (!ReadElement(p, nLeft, nTag, nClass, bConstructed, pContent, nContent) ||
        nTag != V_ASN1_SEQUENCE || nLeft != 0) {
        return -1;
    }
    p = pContent;
    nLeft = nContent;
    // The operands run from left to right, so the first read consumes the OID and the second the
    // wrapper behind it. Tag number 0 counts only together with the context-specific class.
    if (!ReadElement(p, nLeft, nTag, nClass, bConstructed, pContent, nContent) ||
        nTag != V_ASN1_OBJECT ||
        !ReadElement(p, nLeft, nTag, nClass, bConstructed, pContent, nContent) || nTag != 0 ||
        nClass != V_ASN1_CONTEXT_SPECIFIC) {
        return -1;
    }
    p = pContent;
    nLeft = nContent;
    if (!ReadElement(p, nLeft, nTag, nClass, bConstructed, pContent, nContent) ||
        nTag != V_ASN1_SEQUENCE) {
        return -1;
    }
    // SignedData: the signer SET is its last element.
    p = pContent;
    nLeft = nContent;
    const BYTE* pLast = nullptr;
    long nLast = 0;
    int nLastTag = -1, nLastClass = 0;
    // Optional certificates and CRLs may stand before the signer set, so its index is not fixed;
    // the loop keeps the last element it sees. An empty SignedData leaves nLastTag at -1 and is
    // refused below.
    while (nLeft > 0) {
        if (!ReadElement(p, nLeft, nTag, nClass, bConstructed, pContent, nContent)) return -1;
        pLast = pContent;
        nLast = nContent;
        nLastTag = nTag;
        nLastClass = nClass;
    }
    if (nLastTag != V_ASN1_SET || nLastClass != V_ASN1_UNIVERSAL) return -1;
    // Each element of the SET counts as one SignerInfo. An empty SET gives 0, which VerifyAnswer
    // refuses just like -1 or 2.
    int nSigners = 0;
    p = pLast;
    nLeft = nLast;
    while (nLeft > 0) {
        if (!ReadElement(p, nLeft, nTag, nClass, bConstructed, pContent, nContent)) return -1;
        ++nSigners;
    }
    return nSigners;
}

// The parts of a signature that the check reads, released together.
struct ParsedSignature {
    // The object owns the arrays, so it is handed on by reference; a copy would delete them a
    // second time.
    ~ParsedSignature()
    {
        delete[] pbyCert;
        delete[] pbySignature;
        delete[] pbyContent;
        delete[] pszDigestAlgOID;
        delete[] pszDigestEncAlgOID;
        delete[] pbySignedAttrs;
        delete[] pbyUnsignedAttrs;
    }
    // Call this once per object: a second call would overwrite pointers that have not been deleted
    // yet.
    ErrorCode Parse(const BYTE* pbyDER, int nDERSize)
    {
        return ParsePKCS7Signature(pbyDER, nDERSize, &pbyCert, &nCert, &pbySignature, &nSignature,
                                   &pbyContent, &nContent, &pszDigestAlgOID, &nDigestAlgOID,
                                   &pszDigestEncAlgOID, &nDigestEncAlgOID, &pbySignedAttrs,
                                   &nSignedAttrs, &pbyUnsignedAttrs, &nUnsignedAttrs);
    }
    BYTE* pbyCert = nullptr;
    int nCert = 0;
    BYTE* pbySignature = nullptr;
    int nSignature = 0;
    BYTE* pbyContent = nullptr;
    int nContent = 0;
    char* pszDigestAlgOID = nullptr;
    int nDigestAlgOID = 0;
    char* pszDigestEncAlgOID = nullptr;
    int nDigestEncAlgOID = 0;
    BYTE* pbySignedAttrs = nullptr;
    int nSignedAttrs = 0;
    BYTE* pbyUnsignedAttrs = nullptr;
    int nUnsignedAttrs = 0;
};

// The messageDigest attribute's OCTET STRING value.
bool MessageDigestAttribute(const ParsedSignature& parsed, std::vector<BYTE>& value)
{
    BYTE* pbyValue = nullptr;
    int nValue = 0;
    if (ParseSignedUnsignedAttributes(parsed.pbySignedAttrs, parsed.nSignedAttrs, kMessageDigestOID,
                                      &pbyValue, &nValue) != VELM_OK) {
        return false;
    }
    // Owns the parser's array from here on, so each later return frees it; value receives its own
    // copy.
    ByteArray owned(pbyValue);
    const BYTE* p = pbyValue;
    long nLeft = nValue;
    int nTag = 0, nClass = 0;
    bool bConstructed = false;
    const BYTE* pContent = nullptr;
    long nContent = 0;
    // The attribute must hold exactly one OCTET STRING. With SHA-256 that is 04 20 and 32 bytes,
    // of which only the 32 go into value; trailing bytes fail the nLeft test.
    if (!ReadElement(p, nLeft, nTag, nClass, bConstructed, pContent, nContent) ||
        nTag != V_ASN1_OCTET_STRING || nLeft != 0) {
        return false;
    }
    value.assign(pContent, pContent + nContent);
    return true;
}

// message is the finished digest, not the data: EVP_PKEY_verify does no hashing, and the md set on
// the context tells it which digest algorithm the PKCS#1 v1.5 padding must name. The key is
// borrowed from pX509 and must not be freed here. A key that is not plain RSA is refused.
bool VerifyRsa(X509* pX509, const EVP_MD* md, const std::vector<BYTE>& message,
               const BYTE* pbySignature, int nSignature)
{
    EVP_PKEY* pKey = X509_get0_pubkey(pX509);
    if (pKey == nullptr || md == nullptr || EVP_PKEY_get_base_id(pKey) != EVP_PKEY_RSA) {
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pKey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
           EVP_PKEY_verify(ctx.get(), pbySignature, static_cast<size_t>(nSignature), message.data(),
                           message.size()) == 1;
}

// e is SM3(Z || data) when bWithZ is set, else data is e itself.
bool VerifySm2(const std::vector<BYTE>& certDer, const BYTE* pbyData, size_t cbData, bool bWithZ,
               const BYTE* pbySignature, int nSignature)
{
    // The length must be exactly 64, since r and s are taken from fixed offsets below.
    if (nSignature != 2 * kSM2HalfSize) return false;
    SM2PublicKeyXY xy;
    if (xy.Read(certDer.data(), static_cast<int>(certDer.size())) != VELM_OK) return false;
    BYTE e[SM2_DIGEST_SIZE];
    // With Z, the hash is computed from the public key's x and y and the data, so the same data
    // gives another e under another key. Without Z, the caller's 32 bytes are used as e unchanged,
    // which is why any other length is refused.
    if (bWithZ) {
        if (CalculateSM3Hash(xy.x.get(), xy.y.get(), pbyData, static_cast<int>(cbData), e) !=
            VELM_OK) {
            return false;
        }
    } else {
        if (cbData != SM2_DIGEST_SIZE) return false;
        std::memcpy(e, pbyData, SM2_DIGEST_SIZE);
    }
    return _SM2_verify_ex(pbySignature, pbySignature + kSM2HalfSize, xy.x.get(), xy.y.get(), e) ==
           1;
}

// Works from the structure inwards: signer count, certificate, embedded content, digest algorithm,
// signed attributes and at last the signature value. Each step relies on the ones before it, and
// the first mismatch ends the check with false. What was signed is rebuilt from pbyHash rather
// than taken from the answer.
bool VerifyAnswer(const BYTE* pbyPKCS7, int nPKCS7Size, int nHashNID, const BYTE* pbyHash,
                  int nHashSize, int nSubFilter, BOOL bSM2, PCCERT_CONTEXT pSignerCert)
{
    // The parser hands back a single certificate and signature, so a second signer would go
    // unchecked.
    if (CountSigners(pbyPKCS7, nPKCS7Size) != 1) return false;
    ParsedSignature parsed;
    if (parsed.Parse(pbyPKCS7, nPKCS7Size) != VELM_OK || parsed.pbyCert == nullptr ||
        parsed.pbySignature == nullptr || parsed.pszDigestAlgOID == nullptr) {
        return false;
    }
    std::vector<BYTE> certDer(parsed.pbyCert, parsed.pbyCert + parsed.nCert);
    // The signer must be the certificate the page named; its key gave the digest's Z value.
    if (pSignerCert != nullptr &&
        (certDer.size() != pSignerCert->cbCertEncoded ||
         std::memcmp(certDer.data(), pSignerCert->pbCertEncoded, certDer.size()) != 0)) {
        return false;
    }
    // For the attached codes the embedded content must be the document digest byte for byte, which
    // ties the answer to this document.
    const bool bAttached = IsAttachedSubFilter(nSubFilter);
    if (bAttached &&
        (parsed.pbyContent == nullptr || parsed.nContent != nHashSize ||
         std::memcmp(parsed.pbyContent, pbyHash, static_cast<size_t>(nHashSize)) != 0)) {
        return false;
    }
    // d2i_X509 advances the pointer it is given, so it gets a separate variable and not the
    // vector's own data.
    const unsigned char* pCert = certDer.data();
    X509Ptr x509(d2i_X509(nullptr, &pCert, static_cast<long>(certDer.size())));
    if (!x509) return false;
    // The 1 makes OBJ_txt2obj accept only dotted numbers, not names such as "SHA256".
    Asn1ObjectPtr digestAlg(OBJ_txt2obj(parsed.pszDigestAlgOID, 1));
    const EVP_MD* md = digestAlg ? EVP_get_digestbyobj(digestAlg.get()) : nullptr;
    if (md == nullptr) return false;
    // What the signer hashed: the document's digest as it stands, or the embedded digest.
    std::vector<BYTE> contentDigest;
    // An attached signature has the digest as its content, so the digest is itself hashed again
    // with the algorithm that the PKCS#7 names.
    if (bAttached) {
        if (!Digest(md, pbyHash, static_cast<size_t>(nHashSize), contentDigest)) return false;
    } else {
        // In the detached case the digest is already final, so the algorithm named in the PKCS#7
        // has to be the one that made it.
        if (DigestOfNid(nHashNID) == nullptr ||
            EVP_MD_get_type(md) != EVP_MD_get_type(DigestOfNid(nHashNID))) {
            return false;
        }
        contentDigest.assign(pbyHash, pbyHash + nHashSize);
    }
    if (parsed.pbySignedAttrs != nullptr && parsed.nSignedAttrs > 0) {
        std::vector<BYTE> messageDigest;
        // The signature below covers only the attributes; this comparison is what links them to
        // the document. Without it, attributes signed for other content would pass.
        if (!MessageDigestAttribute(parsed, messageDigest) || messageDigest != contentDigest)
            return false;
        // The signature covers the attributes as a SET OF.
        std::vector<BYTE> attrs(parsed.pbySignedAttrs, parsed.pbySignedAttrs + parsed.nSignedAttrs);
        // Inside a SignerInfo the attributes carry the tag [0], byte A0, but they are signed with
        // the tag byte 31. Length and content stay as they are, so changing the first byte of the
        // copy is enough.
        attrs[0] = V_ASN1_SET | V_ASN1_CONSTRUCTED;
        if (bSM2) {
            return VerifySm2(certDer, attrs.data(), attrs.size(), true, parsed.pbySignature,
                             parsed.nSignature);
        }
        // The RSA check wants a digest, so the re-tagged attributes are hashed first; VerifySm2
        // above does its own hashing, with Z in front.
        std::vector<BYTE> attrsDigest;
        return Digest(md, attrs.data(), attrs.size(), attrsDigest) &&
               VerifyRsa(x509.get(), md, attrsDigest, parsed.pbySignature, parsed.nSignature);
    }
    if (bSM2) {
        // Detached SM2 digests already hold Z; the attached ones are signed as SM3(Z || digest).
        return VerifySm2(certDer, pbyHash, static_cast<size_t>(nHashSize), bAttached,
                         parsed.pbySignature, parsed.nSignature);
    }
    // With no signed attributes the RSA signature is made directly over the content digest.
    return VerifyRsa(x509.get(), md, contentDigest, parsed.pbySignature, parsed.nSignature);
}

} // namespace

// For SM2 the stored NID is kept but not read: after SetHashNID(HASH_NID_SHA256) an SM2 signer
// still reports HASH_NID_SM3.
int PKCS7Signer::GetHashNID() const
{
    return m_bSM2 ? HASH_NID_SM3 : m_nHashNID;
}

// The compatibility flag chooses between the attached and the detached form, and for SM2 the
// policy chooses the family of codes. An SM2 signer with policy 1 and the flag set gives
// SUBFILTER_SM2_POLICY1_ATTACHED; an RSA signer ignores the policy.
int PKCS7Signer::GetSubFilter() const
{
    if (!m_bSM2) return m_bCompatible2GKey ? SUBFILTER_PKCS7_SHA1 : SUBFILTER_PKCS7_DETACHED;
    if (m_nSubFilterPolicy == 1) {
        return m_bCompatible2GKey ? SUBFILTER_SM2_POLICY1_ATTACHED : SUBFILTER_SM2_POLICY1_DETACHED;
    }
    return m_bCompatible2GKey ? SUBFILTER_SM2_ATTACHED : SUBFILTER_SM2_DETACHED;
}

LocalPKCS7Signer::LocalPKCS7Signer(CertHandle** pphSignCert, int nHashNID, int nPolicy,
                                   int bCompatible2GKey)
{
    if (pphSignCert != nullptr) {
        m_phSignCert = *pphSignCert;
        *pphSignCert = nullptr;
    }
    // Looks at the handle just taken over, so it has to come after the transfer; the result
    // decides the hash and the subfilter from then on.
    m_bSM2 = IsSM2Cert(m_phSignCert);
    m_nHashNID = nHashNID;
    m_nSubFilterPolicy = nPolicy;
    m_bCompatible2GKey = bCompatible2GKey;
    m_pfnSignCallback = LocalSignHashPKCS7;
}

// The cleanup works on what the handle holds, so it must run before the handle itself is deleted.
LocalPKCS7Signer::~LocalPKCS7Signer()
{
    CleanupCertHandle(m_phSignCert);
    delete m_phSignCert;
}

PCCERT_CONTEXT LocalPKCS7Signer::GetSignerCert()
{
    return GetCertContextFromHandle(m_phSignCert);
}

// Asks only whether time stamping is on. The URL that comes back is an array owned by the caller
// and is deleted unused. The answer must be known before the placeholder is written, since the
// signature has to fit into it later.
int LocalPKCS7Signer::Pkcs7Room()
{
    LPWSTR pwszTsaUrl = nullptr;
    if (!IsTimeStampEnabled(&pwszTsaUrl)) return 0;
    delete[] pwszTsaUrl;
    return pdfsign::kPkcs7RoomTimeStamped;
}

// Everything the callback needs is gathered in m_param, whose address GetCallbackParam hands out.
ExternalPKCS7Signer::ExternalPKCS7Signer(void* pHost, BOOL bSM2, int nHashNID, int nPolicy,
                                         int bCompatible2GKey, PCCERT_CONTEXT* ppSignerCert,
                                         LPCWSTR lpwszUserParam)
{
    m_param.pHost = pHost;
    m_param.bSM2 = bSM2;
    m_bSM2 = bSM2;
    if (lpwszUserParam != nullptr) {
        size_t cch = std::char_traits<WCHAR>::length(lpwszUserParam);
        // The nothrow new leaves the copy null when memory runs out; the event then gets a null
        // user parameter, the same as when none was given.
        m_param.wszUserParam = new (std::nothrow) WCHAR[cch + 1];
        if (m_param.wszUserParam != nullptr)
            std::memcpy(m_param.wszUserParam, lpwszUserParam, (cch + 1) * sizeof(WCHAR));
    }
    if (ppSignerCert != nullptr) {
        m_param.pSignerCert = *ppSignerCert;
        *ppSignerCert = nullptr;
    }
    m_nHashNID = nHashNID;
    m_nSubFilterPolicy = nPolicy;
    m_bCompatible2GKey = bCompatible2GKey;
    m_pfnSignCallback = ExternalSignHashPKCS7;
}

// Releases the two members the signer owns, the text copy and the certificate; pHost belongs to
// the host.
ExternalPKCS7Signer::~ExternalPKCS7Signer()
{
    delete[] m_param.wszUserParam;
    CertFreeCertificateContext(m_param.pSignerCert);
}

// Signs through the plug-in table first and wraps the raw signature afterwards. The time stamp
// sits between the two steps because it covers the signature value, yet must be part of the
// encoded PKCS#7 as an unsigned attribute.
ErrorCode LocalSignHashPKCS7(int nHashNID, const BYTE* pbyHashValue, int nHashSize, int nSubFilter,
                             void* pvParam, BYTE** ppbyPKCS7, int* pnPKCS7Size)
{
    static constexpr WCHAR kFunction[] = u"LocalSignHashPKCS7";
    TraceHelper th(kFunction);
    if (pbyHashValue == nullptr || nHashSize <= 0 || ppbyPKCS7 == nullptr ||
        pnPKCS7Size == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"NULL == pbyHashValue", E_INVALIDARG);
        return E_INVALIDARG;
    }
    auto* pHandle = static_cast<CertHandle*>(pvParam);
    PFN_SignHashPKCS1 pfnSign = g_PluginCallbackTable.pfnSignHashPKCS1;
    if (pfnSign == nullptr) {
        TRACE_FAIL_W(kFunction, u"PluginCallbackTable", u"slot 14 empty", E_FAIL);
        return E_FAIL;
    }
    BYTE* pbySignature = nullptr;
    int nSignatureSize = 0;
    ErrorCode nResult = pfnSign(pHandle, nHashNID, pbyHashValue, nHashSize, nSubFilter,
                                &pbySignature, &nSignatureSize);
    // Takes the array over before the result is looked at, so a buffer handed back along with an
    // error is freed as well.
    ByteArray signature(pbySignature);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"SignHashPKCS1", u"", nResult);
        return nResult;
    }
    TRACE_OK_W(kFunction, u"SignHashPKCS1");
    if (!signature || nSignatureSize < kMinSignatureSize) {
        TRACE_FAIL_W(kFunction, u"Check signature", u"nSignatureSize < 64", NTE_BAD_SIGNATURE);
        return NTE_BAD_SIGNATURE;
    }
    // Two independent choices follow from the subfilter: whether the digest is embedded as
    // content, and whether the RSA or the SM2 identifiers are used. SUBFILTER_PKCS7_SHA1 belongs
    // to the RSA family although it is not the detached code.
    const bool bAttached = IsAttachedSubFilter(nSubFilter);
    const bool bRsa = nSubFilter == SUBFILTER_PKCS7_DETACHED || nSubFilter == SUBFILTER_PKCS7_SHA1;
    const char* pszSignedDataOID = bRsa ? kRsaSignedDataOID : kSM2SignedDataOID;
    const char* pszDataOID = bRsa ? kRsaDataOID : kSM2DataOID;
    const int nSignatureType = bRsa ? SIGN_TYPE_RSA_PKCS1 : SIGN_TYPE_SM2_OCTET_Q1;
    // What a time-stamp imprint covers: the RSA signature value, or the DER form of SM2's r and s.
    const BYTE* pbyImprintData = signature.get();
    int nImprintDataSize = nSignatureSize;
    const int nImprintNID = bRsa ? TIMESTAMP_IMPRINT_NID_SHA1 : TIMESTAMP_IMPRINT_NID_SM3;
    // Declared outside the block because pbyImprintData points into it until the time-stamp
    // request is done.
    ByteArray sm2q1;
    if (!bRsa) {
        BYTE* pbySM2Q1 = nullptr;
        int nSM2Q1Size = 0;
        if (nSignatureSize < 2 * kSM2HalfSize) return NTE_BAD_SIGNATURE;
        // Passes r and s separately, at offsets 0 and 32. Only the imprint uses this DER form; the
        // encoder further down still receives the raw signature.
        nResult =
            Encode_SM2Q1(signature.get(), signature.get() + kSM2HalfSize, &pbySM2Q1, &nSM2Q1Size);
        sm2q1.reset(pbySM2Q1);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(kFunction, u"Encode_SM2Q1", u"", nResult);
            return nResult;
        }
        pbyImprintData = sm2q1.get();
        nImprintDataSize = nSM2Q1Size;
    }
    ALG_ID algHash = NidToAlgId(nHashNID);
    if (algHash == 0) {
        TRACE_FAIL_W(kFunction, u"NidToAlgId", u"0 == algHash", E_FAIL);
        return E_FAIL;
    }
    // The hash alone selects both identifiers, the one for the signature and the one for the
    // digest.
    LPCSTR pszSignatureOID = nullptr;
    LPCSTR pszDigestOID = nullptr;
    if (!GetAlgorithmIdentifiers(&pszSignatureOID, &pszDigestOID, algHash)) {
        TRACE_FAIL_W(kFunction, u"GetAlgorithmIdentifiers", u"", NTE_BAD_ALGID);
        return NTE_BAD_ALGID;
    }
    PCCERT_CONTEXT pCertContext = GetCertContextFromHandle(pHandle);
    if (pCertContext == nullptr) {
        TRACE_FAIL_W(kFunction, u"GetCertContextFromHandle", u"NULL", VELM_E_NO_CERT_IN_STORE);
        return VELM_E_NO_CERT_IN_STORE;
    }
    // Once time stamping is on, no signature goes out without its token.
    std::unique_ptr<NodeEx> unsignedAttributes;
    LPWSTR pwszTsaUrl = nullptr;
    if (IsTimeStampEnabled(&pwszTsaUrl)) {
        // Frees the URL on each way out, including the failure of the request.
        std::unique_ptr<WCHAR[]> tsaUrl(pwszTsaUrl);
        NodeEx* pNode = nullptr;
        nResult = RequestTimeStampForPKCS7Signature(tsaUrl.get(), pbyImprintData,
                                                    static_cast<DWORD>(nImprintDataSize),
                                                    nImprintNID, &pNode);
        unsignedAttributes.reset(pNode);
        if (nResult != VELM_OK) {
            TRACE_FAIL_W(kFunction, u"RequestTimeStampForPKCS7Signature", u"", nResult);
            return nResult;
        }
    }
    BYTE* pbyEncoded = nullptr;
    int nEncodedSize = 0;
    // The attached codes embed the digest as content; the detached ones pass null and 0 so that
    // the PKCS#7 carries no content.
    nResult = Encode_PKCS7Signature(
        pCertContext->pbCertEncoded, static_cast<int>(pCertContext->cbCertEncoded),
        bAttached ? pbyHashValue : nullptr, bAttached ? nHashSize : 0, nullptr, bAttached ? 1 : 0,
        pszSignedDataOID, pszDataOID, pszDigestOID, nullptr, pszSignatureOID, signature.get(),
        nSignatureSize, nSignatureType, unsignedAttributes.get(), &pbyEncoded, &nEncodedSize);
    // The attribute node is let go only after success; on failure the unique_ptr still deletes it.
    if (nResult == VELM_OK) unsignedAttributes.release();
    // Any encoding failure is reported as CRYPT_E_ASN1_INTERNAL, so the encoder's own code does
    // not reach the caller.
    if (nResult != VELM_OK || pbyEncoded == nullptr) {
        delete[] pbyEncoded;
        TRACE_FAIL_W(kFunction, u"Encode_PKCS7Signature", u"", CRYPT_E_ASN1_INTERNAL);
        return CRYPT_E_ASN1_INTERNAL;
    }
    *ppbyPKCS7 = pbyEncoded;
    *pnPKCS7Size = nEncodedSize;
    return VELM_OK;
}

// Reduces each reason for refusal to NTE_BAD_SIGNATURE, empty input included; the caller cannot
// tell which check failed.
ErrorCode CheckExternalPKCS7(const BYTE* pbyPKCS7, int nPKCS7Size, int nHashNID,
                             const BYTE* pbyHashValue, int nHashSize, int nSubFilter, BOOL bSM2,
                             PCCERT_CONTEXT pSignerCert)
{
    if (pbyPKCS7 == nullptr || nPKCS7Size <= 0 || pbyHashValue == nullptr || nHashSize <= 0)
        return NTE_BAD_SIGNATURE;
    return VerifyAnswer(pbyPKCS7, nPKCS7Size, nHashNID, pbyHashValue, nHashSize, nSubFilter, bSM2,
                        pSignerCert)
               ? VELM_OK
               : NTE_BAD_SIGNATURE;
}

// Runs a chain of conversions: digest to wide Base64, the page's event, wide answer to UTF-8, then
// Base64 to DER. Each intermediate buffer gets an owner before its result code is tested, so the
// early returns leave nothing behind.
ErrorCode ExternalSignHashPKCS7(int nHashNID, const BYTE* pbyHashValue, int nHashSize,
                                int nSubFilter, void* pvParam, BYTE** ppbyPKCS7, int* pnPKCS7Size)
{
    static constexpr WCHAR kFunction[] = u"ExternalSignHashPKCS7";
    TraceHelper th(kFunction);
    auto* pParam = static_cast<ExternalSignerParam*>(pvParam);
    if (pParam == nullptr || pbyHashValue == nullptr || nHashSize <= 0 || ppbyPKCS7 == nullptr ||
        pnPKCS7Size == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    const char* pszHashName = HashName(nHashNID);
    if (pszHashName == nullptr) {
        TRACE_FAIL_W(kFunction, u"Hash name", u"Unknown NID", NTE_BAD_ALGID);
        return NTE_BAD_ALGID;
    }
    LPWSTR pwszBase64 = nullptr;
    ErrorCode nResult = EncodeBase64Wide(pbyHashValue, static_cast<DWORD>(nHashSize), &pwszBase64);
    std::unique_ptr<WCHAR[]> wideBase64(pwszBase64);
    if (nResult != VELM_OK) return nResult;
    // The names are plain ASCII, so widening them char by char gives correct UTF-16.
    std::u16string hashName(pszHashName, pszHashName + std::strlen(pszHashName));
    PFN_FireEvent_SignHash pfnFire = g_PluginCallbackTable.pfnFireEventSignHash;
    if (pfnFire == nullptr) {
        TRACE_FAIL_W(kFunction, u"PluginCallbackTable", u"slot 4 empty", E_FAIL);
        return E_FAIL;
    }
    LPWSTR pwszAnswer = nullptr;
    // The page learns through the TRUE or FALSE argument whether the digest must be embedded;
    // CheckExternalPKCS7 later holds the answer to the same choice.
    nResult =
        pfnFire(pParam->pHost, pParam->bSM2 ? u"SM2" : u"RSA", hashName.c_str(), wideBase64.get(),
                IsAttachedSubFilter(nSubFilter) ? TRUE : FALSE, pParam->wszUserParam, &pwszAnswer);
    // This buffer is released with free, unlike the arrays around it, which use delete[].
    std::unique_ptr<WCHAR, decltype(&free)> answer(pwszAnswer, free);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"FireEvent_SignHash", u"", nResult);
        return nResult;
    }
    // Refuses a missing or very short answer before any conversion. The length counts UTF-16 units
    // of the Base64 text, so 500 of them stand for at most 375 decoded bytes.
    if (!answer || std::char_traits<WCHAR>::length(answer.get()) < kMinAnswerLength) {
        TRACE_FAIL_W(kFunction, u"Check answer", u"length < 500", NTE_BAD_SIGNATURE);
        return NTE_BAD_SIGNATURE;
    }
    LPSTR pszAnswer = nullptr;
    DWORD cbAnswer = 0;
    nResult = UTF16ToUTF8(answer.get(), &pszAnswer, &cbAnswer);
    std::unique_ptr<char[]> answerText(pszAnswer);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"UTF16ToUTF8", u"", nResult);
        return nResult;
    }
    BYTE* pbyDecoded = nullptr;
    DWORD cbDecoded = 0;
    nResult = Base64DecodeEx(static_cast<int>(cbAnswer), &pbyDecoded, answerText.get(), &cbDecoded);
    ByteArray decoded(pbyDecoded);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"Base64DecodeEx", u"", nResult);
        return nResult;
    }
    // The page's PKCS#7 goes into the document only when it really signs this digest.
    nResult = CheckExternalPKCS7(decoded.get(), static_cast<int>(cbDecoded), nHashNID, pbyHashValue,
                                 nHashSize, nSubFilter, pParam->bSM2, pParam->pSignerCert);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kFunction, u"CheckExternalPKCS7", u"", nResult);
        return nResult;
    }
    *ppbyPKCS7 = decoded.release();
    *pnPKCS7Size = static_cast<int>(cbDecoded);
    // The caller now owns the array released from decoded and frees it with delete[].
    return VELM_OK;
}
