/*
 * Lets OpenSSL's PKCS#7 code work on messages that carry the SM content types. In memory an SM
 * signed message is an ordinary pkcs7-signed structure whose encapsulated content has the SM data
 * type; decoding converts to that form, and encoding recognises it and writes the SM type back. To
 * build one, set the SM content on a signed structure, add the signers, then pass the content
 * through SMPKCS7_dataInit and SMPKCS7_dataFinal.
 */
#include "sdk/codec/sm/SMPKCS7.h"

#include "sdk/codec/sm/SMHandles.h"
#include "sdk/codec/sm/SMObjects.h"

#include <cstring>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace {

using PKCS7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using PKCS7SignedPtr = OpenSslPtr<PKCS7_SIGNED, PKCS7_SIGNED_free>;
using ASN1TypePtr = OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free>;
using SignerInfoPtr = OpenSslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;

int SMDataNID()
{
    return SMObjectToOpenSSLNID(SMNID_SM_PKCS7_DATA);
}

// The NID of the content type. The SM objects are put into OpenSSL's table first: an object
// decoded before then is still found by its octets.
int TypeOf(const PKCS7* p7)
{
    if (p7 == nullptr || p7->type == nullptr || SMDataNID() == NID_undef) return NID_undef;
    return OBJ_obj2nid(p7->type);
}

int SMSignedDataNID()
{
    return SMObjectToOpenSSLNID(SMNID_SM_PKCS7_SIGNED_DATA);
}

// The content octets of an SM data structure: OpenSSL keeps a type it does not know as ANY.
ASN1_OCTET_STRING** SMDataOctets(PKCS7* p7)
{
    if (p7->d.other == nullptr || p7->d.other->type != V_ASN1_OCTET_STRING) return nullptr;
    return &p7->d.other->value.octet_string;
}

// Drops the encapsulated content of a detached signed data when it is data of either kind.
void DropDetachedContent(PKCS7* p7)
{
    PKCS7* contents = p7->d.sign != nullptr ? p7->d.sign->contents : nullptr;
    if (contents == nullptr) return;
    if (TypeOf(contents) == NID_pkcs7_data) {
        ASN1_OCTET_STRING_free(contents->d.data);
        // Cleared after the free, since PKCS7_free would otherwise release it again; a null
        // content also makes the encoder leave the optional field out.
        contents->d.data = nullptr;
    } else if (TypeOf(contents) == SMDataNID()) {
        ASN1_TYPE_free(contents->d.other);
        contents->d.other = nullptr;
    }
}

} // namespace

int SMPKCS7_TypeIsData(const PKCS7* p7)
{
    const int nid = TypeOf(p7);
    return nid != NID_undef && (nid == NID_pkcs7_data || nid == SMDataNID()) ? 1 : 0;
}

int SMPKCS7_TypeIsSigned(const PKCS7* p7)
{
    const int nid = TypeOf(p7);
    // An unknown type and an SM object that failed to register are both NID_undef; without the
    // first test they would compare equal.
    return nid != NID_undef && (nid == NID_pkcs7_signed || nid == SMSignedDataNID()) ? 1 : 0;
}

int SMPKCS7_IsSMSignedData(const PKCS7* p7)
{
    const int smData = SMDataNID();
    return smData != NID_undef && TypeOf(p7) == NID_pkcs7_signed && p7->d.sign != nullptr &&
                   TypeOf(p7->d.sign->contents) == smData
               ? 1
               : 0;
}

PKCS7* SMPKCS7_Decode(const unsigned char** pp, long cbLength)
{
    return SMPKCS7_DecodeEx(pp, cbLength, nullptr, nullptr);
}

PKCS7* SMPKCS7_DecodeEx(const unsigned char** pp, long cbLength, OSSL_LIB_CTX* libctx,
                        const char* propq)
{
    if (pp == nullptr || *pp == nullptr || cbLength <= 0) return nullptr;
    // The SM objects go into OpenSSL's table before anything is decoded, so that the decoded
    // content type is one of them.
    const int smSigned = SMSignedDataNID();
    if (smSigned == NID_undef || SMDataNID() == NID_undef) return nullptr;
    // Decoding moves a copy, so *pp advances past the structure only on success and stays put on
    // failure.
    const unsigned char* p = *pp;
    // Decoded into a structure of the library context, which its digests and keys then use.
    PKCS7* into = PKCS7_new_ex(libctx, propq);
    if (into == nullptr) return nullptr;
    PKCS7Ptr p7(d2i_PKCS7(&into, &p, cbLength));
    if (!p7) {
        // A failed d2i may already have freed the structure and nulled into through its address;
        // PKCS7_free then does nothing.
        PKCS7_free(into);
        return nullptr;
    }
    if (TypeOf(p7.get()) == smSigned) {
        // The SignedData under the SM type is the standard one: read it as such.
        const ASN1_TYPE* content = p7->d.other;
        if (content == nullptr || content->type != V_ASN1_SEQUENCE) {
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
            return nullptr;
        }
        // An ANY value keeps the complete DER of the SEQUENCE, tag and length included, so it can
        // be parsed as a SignedData directly.
        const unsigned char* q = ASN1_STRING_get0_data(content->value.sequence);
        const long cb = ASN1_STRING_length(content->value.sequence);
        PKCS7SignedPtr signedData(d2i_PKCS7_SIGNED(nullptr, &q, cb));
        PKCS7Ptr standard(PKCS7_new_ex(libctx, propq));
        if (!signedData || q != ASN1_STRING_get0_data(content->value.sequence) + cb || !standard ||
            PKCS7_set_type(standard.get(), NID_pkcs7_signed) != 1) {
            ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
            return nullptr;
        }
        // PKCS7_set_type has allocated an empty SignedData, which must be freed before the decoded
        // one takes its place.
        PKCS7_SIGNED_free(standard->d.sign);
        standard->d.sign = signedData.release();
        p7 = std::move(standard);
    }
    *pp = p;
    return p7.release();
}

int SMPKCS7_Encode(const PKCS7* p7, unsigned char** ppOut)
{
    if (p7 == nullptr) return -1;
    if (!SMPKCS7_IsSMSignedData(p7)) return i2d_PKCS7(p7, ppOut);
    // ContentInfo { SM signed data, [0] EXPLICIT SignedData }.
    unsigned char* inner = nullptr;
    const int cbInner = i2d_PKCS7_SIGNED(p7->d.sign, &inner);
    OpenSSLBytes ownedInner(inner);
    const ASN1_OBJECT* type = OBJ_nid2obj(SMSignedDataNID());
    const int cbType = i2d_ASN1_OBJECT(type, nullptr);
    if (cbInner <= 0 || cbType <= 0) return -1;
    // Sizes grow from the inside out. For a SignedData of 300 octets, the [0] wrapper adds one tag
    // and three length octets, giving 304; the OID takes 12, so the content is 316 and the whole
    // 320.
    const int cbExplicit = ASN1_object_size(1, cbInner, 0);
    const int cbContent = cbType + cbExplicit;
    const int cbTotal = ASN1_object_size(1, cbContent, V_ASN1_SEQUENCE);
    if (ppOut == nullptr) return cbTotal;
    unsigned char* allocated = nullptr;
    // As with i2d, a null *ppOut asks for a buffer the caller frees with OPENSSL_free; a caller's
    // own buffer must hold cbTotal bytes.
    if (*ppOut == nullptr) {
        allocated = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(cbTotal)));
        if (allocated == nullptr) return -1;
        *ppOut = allocated;
    }
    unsigned char* p = *ppOut;
    ASN1_put_object(&p, 1, cbContent, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    i2d_ASN1_OBJECT(type, &p);
    ASN1_put_object(&p, 1, cbInner, 0, V_ASN1_CONTEXT_SPECIFIC);
    std::memcpy(p, inner, static_cast<size_t>(cbInner));
    p += cbInner;
    // i2d advances a caller's buffer and leaves an allocated one at its start.
    if (allocated == nullptr) *ppOut = p;
    return cbTotal;
}

int SMPKCS7_SetContentSMData(PKCS7* p7)
{
    if (TypeOf(p7) != NID_pkcs7_signed || p7->d.sign == nullptr) return 0;
    PKCS7Ptr content(PKCS7_new());
    ASN1TypePtr value(ASN1_TYPE_new());
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (!content || !value || octets == nullptr) {
        ASN1_OCTET_STRING_free(octets);
        return 0;
    }
    ASN1_TYPE_set(value.get(), V_ASN1_OCTET_STRING, octets);
    content->type = OBJ_dup(OBJ_nid2obj(SMDataNID()));
    if (content->type == nullptr) return 0;
    // The type is set before the value because PKCS7_free picks the member of d by type, so a
    // failure below still frees the value.
    content->d.other = value.release();
    if (PKCS7_set_content(p7, content.get()) != 1) return 0;
    content.release();
    return 1;
}

long SMPKCS7_ctrl(PKCS7* p7, int nCmd, long lArg, char* pArg)
{
    if (TypeOf(p7) != NID_pkcs7_signed) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_OPERATION_NOT_SUPPORTED_ON_THIS_TYPE);
        return 0;
    }
    if (nCmd == PKCS7_OP_SET_DETACHED_SIGNATURE) {
        // Handled here because PKCS7_ctrl would empty pkcs7-data but not SM data. The result is
        // the new flag, so clearing it returns 0.
        p7->detached = lArg;
        if (lArg != 0) DropDetachedContent(p7);
        return lArg;
    }
    return PKCS7_ctrl(p7, nCmd, lArg, pArg);
}

ASN1_OCTET_STRING* SMPKCS7_GetOctetString(PKCS7* p7)
{
    const int nid = TypeOf(p7);
    if (nid == NID_undef) return nullptr;
    if (nid == NID_pkcs7_data) return p7->d.data;
    if (nid == SMSignedDataNID()) return nullptr;
    // For these types d points to a structure of its own, which must not be read as the ASN1_TYPE
    // that SMDataOctets expects.
    switch (nid) {
    case NID_pkcs7_signed:
    case NID_pkcs7_enveloped:
    case NID_pkcs7_signedAndEnveloped:
    case NID_pkcs7_digest:
    case NID_pkcs7_encrypted: return nullptr;
    default: break;
    }
    ASN1_OCTET_STRING** octets = SMDataOctets(p7);
    return octets != nullptr ? *octets : nullptr;
}

ASN1_OCTET_STRING** SMPKCS7_GetStreamOctetString(PKCS7* p7)
{
    if (TypeOf(p7) == NID_pkcs7_data) return &p7->d.data;
    if (TypeOf(p7) == SMDataNID()) return SMDataOctets(p7);
    // The recursion goes one level at most, as the content is already known to be data. Dropped
    // content shows up differently by kind: pkcs7-data gives the address of a null pointer, SM
    // data gives null.
    if (TypeOf(p7) == NID_pkcs7_signed && p7->d.sign != nullptr &&
        SMPKCS7_TypeIsData(p7->d.sign->contents))
        return SMPKCS7_GetStreamOctetString(p7->d.sign->contents);
    return nullptr;
}

BIO* SMPKCS7_dataInit(PKCS7* p7, BIO* bio)
{
    if (TypeOf(p7) != SMDataNID()) return PKCS7_dataInit(p7, bio);
    // SM data on its own: its octets, as OpenSSL does for pkcs7-data.
    if (bio != nullptr) return bio;
    const ASN1_OCTET_STRING* octets = SMPKCS7_GetOctetString(p7);
    // The BIO reads straight from the octets without copying them, so p7 and its content must
    // outlive it.
    if (octets != nullptr && ASN1_STRING_length(octets) > 0)
        return BIO_new_mem_buf(ASN1_STRING_get0_data(octets), ASN1_STRING_length(octets));
    BIO* mem = BIO_new(BIO_s_mem());
    // An empty memory BIO answers a read with -1 (retry) by default; 0 makes the reader see a
    // plain end of data.
    if (mem != nullptr) BIO_set_mem_eof_return(mem, 0);
    return mem;
}

int SMPKCS7_dataFinal(PKCS7* p7, BIO* bio)
{
    // Must come first: PKCS7_dataFinal itself drops detached content for pkcs7-data but not for SM
    // data.
    if (TypeOf(p7) == NID_pkcs7_signed && p7->detached != 0) DropDetachedContent(p7);
    return PKCS7_dataFinal(p7, bio);
}

int SMPKCS7_SetSignerDigestEncryption(PKCS7_SIGNER_INFO* si)
{
    if (si == nullptr) return 0;
    X509_ALGOR *digest = nullptr, *encryption = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &digest, &encryption);
    const ASN1_OBJECT* digestObject = nullptr;
    if (digest == nullptr || encryption == nullptr) return 0;
    X509_ALGOR_get0(&digestObject, nullptr, nullptr, digest);
    const int digestNid = OBJ_obj2nid(digestObject);
    int signatureNid = NID_undef;
    // A digest other than SM3 is paired with an EC key, so SHA-256 gives ecdsa-with-SHA256. The
    // NID_undef test keeps an unknown digest from matching an unregistered SM3.
    if (digestNid != NID_undef && digestNid == SMObjectToOpenSSLNID(SMNID_SM3)) {
        // SM3: the SM2 signature of the SM PKCS#7 profile, not the signature-algorithm table's.
        signatureNid = SMObjectToOpenSSLNID(SMNID_SM2_SM3_PKCS7);
    } else if (OBJ_find_sigid_by_algs(&signatureNid, digestNid, NID_X9_62_id_ecPublicKey) != 1) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_UNKNOWN_DIGEST_TYPE);
        return 0;
    }
    ASN1_OBJECT* object = OBJ_dup(OBJ_nid2obj(signatureNid));
    if (object == nullptr) return 0;
    // V_ASN1_UNDEF leaves the parameters out altogether. The algorithm takes over object only on
    // success, hence the free on failure.
    if (X509_ALGOR_set0(encryption, object, V_ASN1_UNDEF, nullptr) != 1) {
        ASN1_OBJECT_free(object);
        return 0;
    }
    return 1;
}

// Fills a signer from the certificate's issuer and serial number, the key and the digest. On
// success p7 owns it and the returned pointer is borrowed. The signature is computed later, in
// PKCS7_dataFinal, and the certificate itself is not added to p7.
PKCS7_SIGNER_INFO* SMPKCS7_AddSignature(PKCS7* p7, X509* x509, EVP_PKEY* pkey, const EVP_MD* md)
{
    if (p7 == nullptr || x509 == nullptr || pkey == nullptr || md == nullptr) return nullptr;
    SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x509));
    if (!si || serial == nullptr || ASN1_INTEGER_set(si->version, 1) != 1 ||
        X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(x509)) != 1) {
        ASN1_INTEGER_free(serial);
        return nullptr;
    }
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    // Freeing the signer drops a key reference, so it needs one of its own beside the caller's.
    if (EVP_PKEY_up_ref(pkey) != 1) return nullptr;
    si->pkey = pkey;
    // The digest by its object, with NULL parameters as OpenSSL writes them.
    const int digestNid = EVP_MD_get_type(md);
    // The digest algorithm has to be set first, because SMPKCS7_SetSignerDigestEncryption derives
    // the signature algorithm from it.
    if (digestNid == NID_undef ||
        X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(digestNid), V_ASN1_NULL, nullptr) != 1 ||
        !SMPKCS7_SetSignerDigestEncryption(si.get()) || PKCS7_add_signer(p7, si.get()) != 1)
        return nullptr;
    return si.release();
}
