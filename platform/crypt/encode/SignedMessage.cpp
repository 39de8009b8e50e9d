/*
 * Decodes a CMS SignedData message with OpenSSL and answers parameter queries in the layouts
 * crypt32 callers expect. Update gathers pieces in m_bytes and parses them on the final call;
 * GetParam and OpenStore refuse to work until that has set m_cms. A signer query first copies the
 * OpenSSL values into a Signer made of strings and vectors, then a ReturnFlat callback lays them
 * out as one structure through CFlatWriter. Query results are not cached, so each call reads the
 * parsed message again.
 */
#include "platform/crypt/encode/SignedMessage.h"

#include "platform/crypt/CryptInternal.h"
#include "platform/crypt/DerCodec.h"
#include "platform/crypt/encode/CmsDecoding.h"
#include "platform/crypt/encode/CryptEncode.h"
#include "platform/crypt/msg/CryptMsgDefs.h"
#include "platform/crypt/msg/FlatWriter.h"

#include <openssl/err.h>

namespace crypt_detail {

namespace {

struct Algorithm {
    std::string oid;
    std::vector<BYTE> parameters; // DER, empty when absent
};

struct Attribute {
    std::string oid;
    std::vector<std::vector<BYTE>> values;
};

// One signer, in the shapes CMSG_SIGNER_INFO points into.
struct Signer {
    // Stays 1 for a signer named by issuer and serial number; ReadSigner raises it to 3 for one
    // named by key identifier. The version stored in the message is not consulted.
    DWORD version = 1;
    std::vector<BYTE> issuer;
    std::vector<BYTE> serial;
    Algorithm hash, signature;
    std::vector<BYTE> encryptedHash;
    std::vector<Attribute> authenticated, unauthenticated;
};

// The DER an i2d function writes into a buffer of its own.
template <typename T, typename Encode> std::vector<BYTE> Der(const T* value, Encode encode)
{
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer and stores its address there, so owner can take it
    // only after this call. A failed encoding comes back as an empty vector, which callers can't
    // tell from an absent value.
    const int len = encode(value, &der);
    OpenSslBytes owner(der);
    return len > 0 && der != nullptr ? std::vector<BYTE>(der, der + len) : std::vector<BYTE>();
}

Algorithm ReadAlgorithm(const X509_ALGOR* alg)
{
    Algorithm out;
    if (alg == nullptr) return out;
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, alg);
    out.oid = OidText(oid);
    // An absent parameter field leaves the vector empty, whereas an explicit ASN.1 NULL is kept as
    // its two bytes 05 00.
    if (alg->parameter != nullptr) {
        out.parameters = Der(alg->parameter, [](const ASN1_TYPE* v, unsigned char** pp) {
            return i2d_ASN1_TYPE(v, pp);
        });
    }
    return out;
}

Attribute ReadAttribute(X509_ATTRIBUTE* attr)
{
    Attribute out;
    out.oid = OidText(X509_ATTRIBUTE_get0_object(attr));
    for (int i = 0; i < X509_ATTRIBUTE_count(attr); ++i) {
        out.values.push_back(
            Der(X509_ATTRIBUTE_get0_type(attr, i),
                [](const ASN1_TYPE* v, unsigned char** pp) { return i2d_ASN1_TYPE(v, pp); }));
    }
    return out;
}

bool ReadSigner(CMS_SignerInfo* si, Signer& out)
{
    ASN1_OCTET_STRING* keyid = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial) != 1) return false;
    // A CMS signer identifier is a choice between issuer with serial number and a subject key
    // identifier; the pointers of the form not used stay null. The second form has no serial
    // number, so out.serial stays empty there and the identifier travels in the issuer name.
    if (issuer != nullptr && serial != nullptr) {
        out.issuer = Der(
            issuer, [](const X509_NAME* v, unsigned char** pp) { return i2d_X509_NAME(v, pp); });
        out.serial = SerialLittleEndian(serial);
    } else if (keyid != nullptr) {
        out.version = 3;
        out.issuer = KeyIdSignerName(keyid->data, static_cast<size_t>(keyid->length));
    } else {
        return false;
    }
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, &signature);
    out.hash = ReadAlgorithm(digest);
    out.signature = ReadAlgorithm(signature);
    if (const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si))
        out.encryptedHash.assign(value->data, value->data + value->length);
    // OpenSSL reports -1 for a missing attribute set. Comparing as signed integers makes the loop
    // run zero times then.
    for (int i = 0; i < CMS_signed_get_attr_count(si); ++i)
        out.authenticated.push_back(ReadAttribute(CMS_signed_get_attr(si, i)));
    for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i)
        out.unauthenticated.push_back(ReadAttribute(CMS_unsigned_get_attr(si, i)));
    return true;
}

CRYPT_ALGORITHM_IDENTIFIER WriteAlgorithm(CFlatWriter& w, const Algorithm& a)
{
    const LPSTR psz = w.String(a.oid);
    return CRYPT_ALGORITHM_IDENTIFIER{psz, w.Blob(a.parameters)};
}

CRYPT_ATTRIBUTES WriteAttributes(CFlatWriter& w, const std::vector<Attribute>& attributes)
{
    // The array is taken before the strings and values it refers to. When Take yields null, the
    // loop still makes every String, Take and Blob request and skips only the stores, so the
    // writer sees the same sequence either way.
    auto* rg = static_cast<CRYPT_ATTRIBUTE*>(w.Take(sizeof(CRYPT_ATTRIBUTE) * attributes.size()));
    for (size_t i = 0; i < attributes.size(); ++i) {
        const Attribute& a = attributes[i];
        const LPSTR psz = w.String(a.oid);
        auto* values =
            static_cast<CRYPT_ATTR_BLOB*>(w.Take(sizeof(CRYPT_ATTR_BLOB) * a.values.size()));
        for (size_t v = 0; v < a.values.size(); ++v) {
            const CRYPT_ATTR_BLOB blob = w.Blob(a.values[v]);
            if (values != nullptr) values[v] = blob;
        }
        if (rg != nullptr)
            rg[i] = CRYPT_ATTRIBUTE{psz, static_cast<DWORD>(a.values.size()), values};
    }
    return CRYPT_ATTRIBUTES{static_cast<DWORD>(attributes.size()), rg};
}

} // namespace

HRESULT CSignedMessageDecoder::Update(const BYTE* pbData, DWORD cbData, BOOL fFinal)
{
    if (m_cms) return CRYPT_E_MSG_ERROR; // decoded already: nothing more belongs to it
    if (pbData == nullptr && cbData != 0) return E_INVALIDARG;
    // A null pointer gets here only with a zero count, so a final call without data adds nothing
    // and just triggers the decoding.
    m_bytes.insert(m_bytes.end(), pbData, pbData + cbData);
    if (!fFinal) return S_OK;
    ERR_clear_error();
    const unsigned char* p = m_bytes.data();
    m_cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(m_bytes.size())));
    // OpenSSL's error queue belongs to the thread. Clearing it here keeps a failed decode from
    // being reported by a later, unrelated OpenSSL call.
    ERR_clear_error();
    if (!m_cms) return CRYPT_E_ASN1_BADTAG;
    if (OBJ_obj2nid(CMS_get0_type(m_cms.get())) != NID_pkcs7_signed) {
        // Other CMS types parse too. Dropping the object keeps m_cms set only for SignedData,
        // which GetParam and OpenStore rely on.
        m_cms.reset();
        return CRYPT_E_INVALID_MSG_TYPE;
    }
    return S_OK;
}

BOOL CSignedMessageDecoder::GetParam(DWORD dwParamType, DWORD dwIndex, void* pvData,
                                     DWORD* pcbData) const
{
    if (!m_cms) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
    CMS_ContentInfo* cms = m_cms.get();
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    const DWORD cSigners =
        signers != nullptr ? static_cast<DWORD>(sk_CMS_SignerInfo_num(signers)) : 0;
    switch (dwParamType) {
    case CMSG_TYPE_PARAM: {
        const DWORD dwType = CMSG_SIGNED;
        return ReturnBytes(&dwType, sizeof dwType, pvData, pcbData);
    }
    case CMSG_CONTENT_PARAM: {
        ASN1_OCTET_STRING** ppContent = CMS_get0_content(cms);
        // A detached signature carries no content; the query is then answered with zero bytes and
        // not treated as an error.
        const ASN1_OCTET_STRING* content = ppContent != nullptr ? *ppContent : nullptr;
        return content != nullptr ? ReturnBytes(content->data, static_cast<size_t>(content->length),
                                                pvData, pcbData)
                                  : ReturnBytes(nullptr, 0, pvData, pcbData);
    }
    case CMSG_INNER_CONTENT_TYPE_PARAM: {
        const std::string oid = OidText(CMS_get0_eContentType(cms));
        if (oid.empty()) return Fail(CRYPT_E_ASN1_BADTAG);
        // The extra byte is the terminating zero, so 1.2.840.113549.1.7.1 takes 21 bytes.
        return ReturnBytes(oid.c_str(), oid.size() + 1, pvData, pcbData);
    }
    case CMSG_SIGNER_COUNT_PARAM: return ReturnBytes(&cSigners, sizeof cSigners, pvData, pcbData);
    case CMSG_SIGNER_INFO_PARAM:
    case CMSG_SIGNER_CERT_INFO_PARAM: {
        if (dwIndex >= cSigners) return Fail(CRYPT_E_INVALID_INDEX);
        Signer signer;
        if (!ReadSigner(sk_CMS_SignerInfo_value(signers, static_cast<int>(dwIndex)), signer))
            return Fail(CRYPT_E_ASN1_BADTAG);
        if (dwParamType == CMSG_SIGNER_CERT_INFO_PARAM) {
            return ReturnFlat(pvData, pcbData, [&](CFlatWriter& w) {
                auto* info = static_cast<CERT_INFO*>(w.Take(sizeof(CERT_INFO)));
                const CRYPT_INTEGER_BLOB serial = w.Blob(signer.serial);
                const CERT_NAME_BLOB issuer = w.Blob(signer.issuer);
                if (info == nullptr) return;
                *info = CERT_INFO{};
                info->SerialNumber = serial;
                info->Issuer = issuer;
            });
        }
        return ReturnFlat(pvData, pcbData, [&](CFlatWriter& w) {
            auto* info = static_cast<CMSG_SIGNER_INFO*>(w.Take(sizeof(CMSG_SIGNER_INFO)));
            // The structure is put together in a local and stored last, because its pointers come
            // from writer calls that must run even when info is null.
            CMSG_SIGNER_INFO out{};
            out.dwVersion = signer.version;
            out.Issuer = w.Blob(signer.issuer);
            out.SerialNumber = w.Blob(signer.serial);
            out.HashAlgorithm = WriteAlgorithm(w, signer.hash);
            out.HashEncryptionAlgorithm = WriteAlgorithm(w, signer.signature);
            out.EncryptedHash = w.Blob(signer.encryptedHash);
            out.AuthAttrs = WriteAttributes(w, signer.authenticated);
            out.UnauthAttrs = WriteAttributes(w, signer.unauthenticated);
            if (info != nullptr) *info = out;
        });
    }
    case CMSG_CERT_COUNT_PARAM:
    case CMSG_CERT_PARAM: {
        // get1 returns a new stack with its own references, which X509StackPtr has to release; the
        // get0 results elsewhere belong to m_cms and must not be freed.
        X509StackPtr certs(CMS_get1_certs(cms));
        const DWORD cCerts = certs ? static_cast<DWORD>(sk_X509_num(certs.get())) : 0;
        if (dwParamType == CMSG_CERT_COUNT_PARAM)
            return ReturnBytes(&cCerts, sizeof cCerts, pvData, pcbData);
        if (dwIndex >= cCerts) return Fail(CRYPT_E_INVALID_INDEX);
        const std::vector<BYTE> cert =
            Der(sk_X509_value(certs.get(), static_cast<int>(dwIndex)),
                [](const X509* v, unsigned char** pp) { return i2d_X509(v, pp); });
        return ReturnBytes(cert.data(), cert.size(), pvData, pcbData);
    }
    default: return Fail(CRYPT_E_INVALID_MSG_TYPE);
    }
}

HCERTSTORE CSignedMessageDecoder::OpenStore() const
{
    if (!m_cms) return FailNull<void>(CRYPT_E_STREAM_MSG_NOT_READY);
    // release gives up the local owner, so closing the returned store falls to the caller.
    return MessageStore(m_cms.get()).release();
}

} // namespace crypt_detail
