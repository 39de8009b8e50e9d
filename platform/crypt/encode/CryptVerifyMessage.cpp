// CryptVerifyMessageSignature and CryptVerifyDetachedMessageSignature over OpenSSL's CMS
// decoder; the signer's certificate is a context of a store that holds the message's
// certificates.
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/CryptInternal.h"
#include "platform/crypt/DerCodec.h"
#include "platform/crypt/encode/CmsDecoding.h"
#include "platform/crypt/encode/CryptEncode.h"
#include "platform/crypt/encode/DerBuilder.h"

#include <new>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <string>

using namespace crypt_detail;

namespace crypt_detail {

// The last argument of OBJ_obj2txt asks for digits even where OpenSSL knows a name. The call
// returns the length of the full text, which can exceed the buffer, so a text of 127 characters is
// accepted and one of 128 gives an empty string.
std::string OidText(const ASN1_OBJECT* obj)
{
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                        : std::string();
}

// The content octets of an INTEGER, least significant first as CERT_INFO holds serials.
std::vector<BYTE> SerialLittleEndian(const ASN1_INTEGER* serial)
{
    unsigned char* der = nullptr;
    int len = i2d_ASN1_INTEGER(serial, &der);
    OpenSslBytes owner(der);
    // i2d_ASN1_INTEGER writes a whole element, and the reader strips tag and length. Serial 0x0102
    // is 02 02 01 02 and comes back as 02 01; serial 0x80 is 02 02 00 80 and comes back as 80 00,
    // with its sign octet kept. An empty result means failure, which ReadSignerId passes on.
    DerReader reader(der, len > 0 ? static_cast<size_t>(len) : 0);
    DerElement element;
    if (len <= 0 || !reader.Next(element)) return {};
    return std::vector<BYTE>(std::make_reverse_iterator(element.content + element.length),
                             std::make_reverse_iterator(element.content));
}

// A memory store with the message's certificates; those our certificate layer cannot read are
// left out (they cannot be the signer's then).
CertStorePtr MessageStore(CMS_ContentInfo* cms)
{
    CertStorePtr store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    // A message without certificates gives a null stack and so an empty store. A null result
    // therefore means that the store itself could not be opened.
    X509StackPtr certs(CMS_get1_certs(cms));
    for (int i = 0; store && certs && i < sk_X509_num(certs.get()); ++i) {
        unsigned char* der = nullptr;
        int len = i2d_X509(sk_X509_value(certs.get(), i), &der);
        OpenSslBytes owner(der);
        if (len > 0) {
            // CERT_STORE_ADD_USE_EXISTING keeps one context when the message carries the same
            // certificate twice.
            CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der,
                                             static_cast<DWORD>(len), CERT_STORE_ADD_USE_EXISTING,
                                             nullptr);
        }
    }
    return store;
}

} // namespace crypt_detail

namespace {

// A borrowed range of content. It points into the caller's buffers or into the decoded message,
// which must outlive the hashing.
struct ContentPiece {
    const BYTE* pb;
    size_t cb;
};

struct AlgorithmName {
    const char* oid;
    const char* name;
};

// The digests that are accepted: one not listed ends as CRYPT_E_UNKNOWN_ALGO even if OpenSSL
// offers it. The names are what EVP_MD_fetch is asked for.
constexpr AlgorithmName kDigests[] = {
    {"1.2.840.113549.2.5", "MD5"},        {"1.3.14.3.2.26", "SHA1"},
    {"2.16.840.1.101.3.4.2.4", "SHA224"}, {"2.16.840.1.101.3.4.2.1", "SHA256"},
    {"2.16.840.1.101.3.4.2.2", "SHA384"}, {"2.16.840.1.101.3.4.2.3", "SHA512"},
};

// PKCS#1 v1.5 signatures: plain rsaEncryption or one of the hash-with-RSA identifiers; the
// hash itself is the signer's digest algorithm.
constexpr const char* kRsaSignatures[] = {
    szOID_RSA_RSA,           "1.2.840.113549.1.1.4",  "1.2.840.113549.1.1.5",
    "1.2.840.113549.1.1.14", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12",
    "1.2.840.113549.1.1.13",
};

const char* DigestNameOf(const X509_ALGOR* alg)
{
    std::string oid = OidText(alg->algorithm);
    for (const AlgorithmName& d : kDigests)
        if (oid == d.oid) return d.name;
    return nullptr;
}

bool IsRsaSignature(const X509_ALGOR* alg)
{
    std::string oid = OidText(alg->algorithm);
    for (const char* known : kRsaSignatures)
        if (oid == known) return true;
    return false;
}

// A message that does not decode: truncated, or otherwise malformed.
DWORD DecodeError()
{
    bool truncated = false;
    // Empties the whole queue, because OpenSSL adds errors of the enclosing structures after the
    // first cause, and one sign of truncation among them is enough. VerifyMessage clears the queue
    // before decoding, so older errors do not count.
    while (unsigned long e = ERR_get_error()) {
        // Reason numbers are only meaningful within their library, so this test has to come before
        // the comparisons.
        if (ERR_GET_LIB(e) != ERR_LIB_ASN1) continue;
        int reason = ERR_GET_REASON(e);
        if (reason == ASN1_R_TOO_LONG || reason == ASN1_R_HEADER_TOO_LONG ||
            reason == ASN1_R_NOT_ENOUGH_DATA || reason == ASN1_R_MISSING_EOC) {
            truncated = true;
        }
    }
    return static_cast<DWORD>(truncated ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_BADTAG);
}

// The signer's identifier as the certificate callback receives it.
struct SignerId {
    // Once ReadSignerId has run, info points into the vectors below, so they must not change while
    // it is in use. A copy of the struct would still point into the original.
    CERT_INFO info{};
    std::vector<BYTE> issuer;
    std::vector<BYTE> serial;
    std::vector<BYTE> keyId;
};

bool ReadSignerId(CMS_SignerInfo* si, SignerId& id)
{
    ASN1_OCTET_STRING* keyid = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial) != 1) return false;
    // A signer is named either by key identifier or by issuer and serial. In the first case serial
    // stays empty and issuer becomes a made-up name that carries the identifier.
    if (keyid != nullptr) {
        id.keyId.assign(keyid->data, keyid->data + keyid->length);
        id.issuer = KeyIdSignerName(id.keyId.data(), id.keyId.size());
    } else {
        unsigned char* der = nullptr;
        int len = i2d_X509_NAME(issuer, &der);
        OpenSslBytes owner(der);
        if (len <= 0) return false;
        id.issuer.assign(der, der + len);
        id.serial = SerialLittleEndian(serial);
        if (id.serial.empty()) return false;
    }
    // The pointers are taken last, since filling a vector can move its buffer.
    id.info.Issuer = {static_cast<DWORD>(id.issuer.size()), id.issuer.data()};
    id.info.SerialNumber = {static_cast<DWORD>(id.serial.size()), id.serial.data()};
    return true;
}

PCCERT_CONTEXT FindSigner(const CRYPT_VERIFY_MESSAGE_PARA& para, SignerId& id, HCERTSTORE store)
{
    if (para.pfnGetSignerCertificate != nullptr) {
        // Clearing the last error first shows whether the callback set one of its own. That code
        // is kept; a null result without one becomes CRYPT_E_NOT_FOUND.
        SetLastError(0);
        PCCERT_CONTEXT cert = para.pfnGetSignerCertificate(
            para.pvGetArg, para.dwMsgAndCertEncodingType, &id.info, store);
        if (cert == nullptr && GetLastError() == 0) SetLastError(CRYPT_E_NOT_FOUND);
        return cert;
    }
    DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    if (!id.keyId.empty()) {
        CERT_ID certId{};
        certId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
        certId.KeyId = {static_cast<DWORD>(id.keyId.size()), id.keyId.data()};
        return CertFindCertificateInStore(store, encoding, 0, CERT_FIND_CERT_ID, &certId, nullptr);
    }
    return CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &id.info,
                                      nullptr);
}

// Hashes the pieces as one stream, so "ab" and "c" give the digest of "abc". Empty pieces are
// skipped because their pointer may be null, and with no pieces the result is the digest of empty
// content.
bool DigestPieces(const EVP_MD* md, const std::vector<ContentPiece>& pieces,
                  std::vector<BYTE>& digest)
{
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    for (const ContentPiece& piece : pieces) {
        if (piece.cb != 0 && EVP_DigestUpdate(ctx.get(), piece.pb, piece.cb) != 1) return false;
    }
    digest.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return false;
    digest.resize(len);
    return true;
}

// The authenticated attributes as they were signed: SET OF Attribute in the message's order.
bool SignedAttributesDer(CMS_SignerInfo* si, std::vector<BYTE>& der)
{
    DerBuilder set;
    for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
        unsigned char* one = nullptr;
        int len = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(si, i), &one);
        OpenSslBytes owner(one);
        if (len <= 0) return false;
        set.AppendOwned(std::vector<BYTE>(one, one + len));
    }
    // In the message the attributes stand under a context tag, but the signature is made over them
    // with the SET tag 0x31, so that tag is written here. The members are not sorted as AppendSet
    // does it, since another order would change the digest.
    set.Wrap(0x31);
    der = set.ToBytes();
    return true;
}

// The signature of one signer over the content; S_OK or the last error to set.
// Signed attributes name the type of the content they were made for: exactly one content-type
// attribute, equal to the message's encapsulated content type.
HRESULT CheckContentTypeAttribute(CMS_ContentInfo* cms, CMS_SignerInfo* si)
{
    // The position -3 makes OpenSSL return null unless the attribute occurs once and has a single
    // value. A missing, repeated or multi-valued attribute, or one of another ASN.1 type,
    // therefore counts as missing.
    auto* contentType = static_cast<ASN1_OBJECT*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
    if (contentType == nullptr) return CRYPT_E_AUTH_ATTR_MISSING;
    const ASN1_OBJECT* eContentType = CMS_get0_eContentType(cms);
    if (eContentType == nullptr || OBJ_cmp(contentType, eContentType) != 0)
        return CRYPT_E_UNEXPECTED_MSG_TYPE;
    return S_OK;
}

// Without signed attributes the signature covers the content's digest directly. With them it
// covers the attributes, and only their messageDigest ties these to the content, so both the
// digest comparison and the signature check must succeed. The algorithms and the key type are
// settled before anything is hashed.
HRESULT VerifySigner(CMS_ContentInfo* cms, CMS_SignerInfo* si, PCCERT_CONTEXT cert,
                     const std::vector<ContentPiece>& content)
{
    X509_ALGOR* digestAlg = nullptr;
    X509_ALGOR* signatureAlg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, &signatureAlg);
    const char* digestName = digestAlg != nullptr ? DigestNameOf(digestAlg) : nullptr;
    EVP_PKEY* key = X509_get0_pubkey(CertX509(cert));
    if (digestName == nullptr || signatureAlg == nullptr || !IsRsaSignature(signatureAlg) ||
        key == nullptr || EVP_PKEY_is_a(key, "RSA") != 1) {
        return CRYPT_E_UNKNOWN_ALGO;
    }
    EvpMdPtr md(EVP_MD_fetch(nullptr, digestName, kDefaultProvider));
    if (!md) return CRYPT_E_UNKNOWN_ALGO;
    std::vector<BYTE> digest;
    if (!DigestPieces(md.get(), content, digest)) return NTE_FAIL;
    if (CMS_signed_get_attr_count(si) > 0) {
        if (HRESULT hr = CheckContentTypeAttribute(cms, si); hr != S_OK) return hr;
        auto* messageDigest = static_cast<ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
            si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (messageDigest == nullptr) return CRYPT_E_AUTH_ATTR_MISSING;
        // The lengths are compared first so that memcmp stays within the attribute's bytes.
        if (static_cast<size_t>(messageDigest->length) != digest.size() ||
            std::memcmp(messageDigest->data, digest.data(), digest.size()) != 0) {
            return CRYPT_E_HASH_VALUE;
        }
        std::vector<BYTE> attributes;
        if (!SignedAttributesDer(si, attributes)) return CRYPT_E_ASN1_BADTAG;
        // This overwrites the content's digest, which has been compared by now. From here on
        // digest holds the value that the signature was made over.
        if (!DigestPieces(md.get(), {{attributes.data(), attributes.size()}}, digest)) {
            return NTE_FAIL;
        }
    }
    const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, kDefaultProvider));
    // EVP_PKEY_verify takes a finished digest, not the data. The context must know the padding and
    // the hash beforehand, because a PKCS#1 v1.5 signature also encodes which hash was used.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) {
        return NTE_FAIL;
    }
    // The result can be 0 for a mismatch or negative for an error, so anything other than 1 counts
    // as an invalid signature.
    if (signature == nullptr ||
        EVP_PKEY_verify(ctx.get(), signature->data, static_cast<size_t>(signature->length),
                        digest.data(), digest.size()) != 1) {
        return static_cast<HRESULT>(STATUS_INVALID_SIGNATURE);
    }
    return S_OK;
}

// Both entry points: the attached form passes no pieces and takes the message's content.
BOOL VerifyMessage(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex, const BYTE* pb,
                   DWORD cb, const std::vector<ContentPiece>* pDetached, BYTE* pbDecoded,
                   DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert)
{
    if (ppSignerCert != nullptr) *ppSignerCert = nullptr;
    if (pVerifyPara == nullptr || pVerifyPara->cbSize != sizeof(CRYPT_VERIFY_MESSAGE_PARA) ||
        (pVerifyPara->dwMsgAndCertEncodingType & PKCS_7_ASN_ENCODING) == 0 ||
        (pb == nullptr && cb != 0)) {
        return Fail(E_INVALIDARG);
    }
    if (cb == 0) return Fail(CRYPT_E_ASN1_EOD);
    // What OpenSSL reports goes into the last error; its queue is left empty for the next user.
    struct ErrorQueueReset {
        // The destructor covers every return and also an exception. Being declared before cms, it
        // runs after the message has been freed.
        ~ErrorQueueReset() { ERR_clear_error(); }
    } reset;
    ERR_clear_error();
    // The decoder advances the pointer it is given, so it gets a copy.
    const unsigned char* p = pb;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cb)));
    if (!cms) return Fail(DecodeError());
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return Fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || dwSignerIndex >= static_cast<DWORD>(sk_CMS_SignerInfo_num(signers))) {
        return Fail(CRYPT_E_NO_SIGNER);
    }
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, static_cast<int>(dwSignerIndex));

    std::vector<ContentPiece> content;
    // CMS_get0_content returns the address of the content pointer, and that pointer is null when
    // the message carries none. The attached form then verifies over empty content.
    ASN1_OCTET_STRING** ppEmbedded = CMS_get0_content(cms.get());
    const ASN1_OCTET_STRING* embedded = ppEmbedded != nullptr ? *ppEmbedded : nullptr;
    if (pDetached != nullptr) {
        content = *pDetached;
    } else if (embedded != nullptr) {
        content.push_back({embedded->data, static_cast<size_t>(embedded->length)});
    }

    CertStorePtr store = MessageStore(cms.get());
    // The last error stays as the failing store call left it; Fail would overwrite it. The same
    // holds for the signer lookup below.
    if (!store) return FALSE;
    SignerId id;
    if (!ReadSignerId(si, id)) return Fail(CRYPT_E_ASN1_BADTAG);
    CertContextPtr signer(FindSigner(*pVerifyPara, id, store.get()));
    if (!signer) return FALSE;
    HRESULT hr = VerifySigner(cms.get(), si, signer.get(), content);
    if (hr != S_OK) return Fail(hr);

    // Content is handed out only after the signature has verified. If the buffer is too short, the
    // function returns here and the certificate is not passed on.
    if (pDetached == nullptr && pcbDecoded != nullptr) {
        size_t cbContent = embedded != nullptr ? static_cast<size_t>(embedded->length) : 0;
        if (!CopyOut(embedded != nullptr ? embedded->data : nullptr, cbContent, pbDecoded,
                     pcbDecoded)) {
            return FALSE;
        }
    }
    // Ownership passes to the caller as the last step, after which nothing can fail. On the
    // earlier returns CertContextPtr releases the context.
    if (ppSignerCert != nullptr) *ppSignerCert = signer.release();
    return TRUE;
}

} // namespace

BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                 const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded,
                                 DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert)
{
    try {
        return VerifyMessage(pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob, nullptr,
                             pbDecoded, pcbDecoded, ppSignerCert);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                         DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob,
                                         DWORD cbDetachedSignBlob, DWORD cToBeSigned,
                                         const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                         PCCERT_CONTEXT* ppSignerCert)
{
    // The argument checks below return before VerifyMessage is reached, so the output is cleared
    // here as well.
    if (ppSignerCert != nullptr) *ppSignerCert = nullptr;
    if (cToBeSigned != 0 && (rgpbToBeSigned == nullptr || rgcbToBeSigned == nullptr)) {
        return Fail(E_INVALIDARG);
    }
    try {
        std::vector<ContentPiece> pieces;
        for (DWORD i = 0; i < cToBeSigned; ++i) {
            if (rgpbToBeSigned[i] == nullptr && rgcbToBeSigned[i] != 0) return Fail(E_INVALIDARG);
            pieces.push_back({rgpbToBeSigned[i], rgcbToBeSigned[i]});
        }
        // The address of pieces is passed even when the list is empty, and this is what marks the
        // detached form. With cToBeSigned 0 the signature is checked over empty content, not over
        // content in the message.
        return VerifyMessage(pVerifyPara, dwSignerIndex, pbDetachedSignBlob, cbDetachedSignBlob,
                             &pieces, nullptr, nullptr, ppSignerCert);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
