// Recipient records from certificates, key unwrapping with OpenSSL keys, and wiped buffers.
#include "platform/core/WinError.h"
#include "platform/crypt/msg/BerReader.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <new>
#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

// The old content is wiped and not carried over, and the new bytes are zero. After a failed
// allocation the buffer is empty with size 0; asking for 0 bytes succeeds and also leaves it
// empty.
bool CSecretBuffer::Resize(size_t cb)
{
    Wipe();
    if (cb == 0) return true;
    m_pb.reset(new (std::nothrow) BYTE[cb]());
    if (!m_pb) return false;
    m_cb = cb;
    return true;
}

void CSecretBuffer::Wipe()
{
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimized away.
    if (m_pb) OPENSSL_cleanse(m_pb.get(), m_cb);
    m_pb.reset();
    m_cb = 0;
}

namespace {

struct EvpPkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter>;

// DER of an OpenSSL object through its i2d function.
template <typename T>
bool EncodeDer(int (*pfnI2d)(const T*, unsigned char**), const T* pObject, std::vector<BYTE>* pDer)
{
    // Called without an output pointer, an i2d function only returns the encoded length.
    const int cb = pfnI2d(pObject, nullptr);
    if (cb <= 0) return false;
    pDer->resize(static_cast<size_t>(cb));
    // i2d moves the pointer it is given past the bytes it wrote, so it gets a copy and not the
    // vector's own pointer.
    unsigned char* p = pDer->data();
    return pfnI2d(pObject, &p) == cb;
}

bool IssuerOf(X509* pCert, std::vector<BYTE>* pIssuer)
{
    return EncodeDer(i2d_X509_NAME, X509_get_issuer_name(pCert), pIssuer);
}

// Encodes the serial and then strips tag and length: serial 0x90 is encoded as 02 02 00 90 and
// stored as 00 90. This is the form ReadKeyTransRecipient keeps.
bool SerialOf(X509* pCert, std::vector<BYTE>* pSerial)
{
    std::vector<BYTE> der;
    if (!EncodeDer(i2d_ASN1_INTEGER, X509_get0_serialNumber(pCert), &der)) return false;
    const BYTE* pb = der.data();
    size_t cb = der.size();
    BerTlv tlv;
    if (FAILED(ReadBerTlv(pb, cb, BER_INTEGER, &tlv))) return false;
    pSerial->assign(tlv.pbContent, tlv.pbContent + tlv.cbContent);
    return true;
}

// Reads the subject key identifier extension only; a certificate without it has no key identifier
// here.
bool KeyIdOf(X509* pCert, std::vector<BYTE>* pKeyId)
{
    const ASN1_OCTET_STRING* pSki = X509_get0_subject_key_id(pCert);
    if (pSki == nullptr) return false;
    const BYTE* pb = ASN1_STRING_get0_data(pSki);
    pKeyId->assign(pb, pb + ASN1_STRING_length(pSki));
    return true;
}

} // namespace

// Fills a local record and moves it out last, so pRecipient is unchanged on failure. The key type
// is not checked here; EncryptKeyTransport refuses a key that is not RSA.
HRESULT CmsRecipientFromCertificate(X509* pCert, DWORD dwIdChoice, CmsKeyTransRecipient* pRecipient)
{
    if (pCert == nullptr || pRecipient == nullptr) return E_INVALIDARG;
    try {
        CmsKeyTransRecipient r;
        r.rid.dwIdChoice = dwIdChoice;
        if (dwIdChoice == CMS_RECIPIENT_ID_ISSUER_SERIAL) {
            if (!IssuerOf(pCert, &r.rid.issuer) || !SerialOf(pCert, &r.rid.serialNumber))
                return CRYPT_E_BAD_ENCODE;
        } else if (dwIdChoice == CMS_RECIPIENT_ID_KEY_IDENTIFIER) {
            if (!KeyIdOf(pCert, &r.rid.keyIdentifier)) return CRYPT_E_NOT_FOUND;
        } else {
            return E_INVALIDARG;
        }
        // X509_get_pubkey returns a new reference, which the record owns and releases.
        r.pPublicKey.reset(X509_get_pubkey(pCert));
        if (!r.pPublicKey) return NTE_BAD_PUBLIC_KEY;
        *pRecipient = std::move(r);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Compares the encoded bytes exactly, so the same name in another encoding does not match. Running
// out of memory is reported as no match.
bool CmsRecipientMatchesCertificate(const CmsRecipientInfo& recipient, X509* pCert)
{
    if (pCert == nullptr || recipient.dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT) return false;
    try {
        std::vector<BYTE> a, b;
        if (recipient.rid.dwIdChoice == CMS_RECIPIENT_ID_ISSUER_SERIAL)
            return IssuerOf(pCert, &a) && a == recipient.rid.issuer && SerialOf(pCert, &b) &&
                   b == recipient.rid.serialNumber;
        if (recipient.rid.dwIdChoice == CMS_RECIPIENT_ID_KEY_IDENTIFIER)
            return KeyIdOf(pCert, &a) && a == recipient.rid.keyIdentifier;
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Takes its own reference, so the caller may free its key afterwards. With a null key m_pKey stays
// empty and DecryptContentKey returns NTE_NO_KEY.
CEvpContentKeyDecryptor::CEvpContentKeyDecryptor(EVP_PKEY* pPrivateKey)
{
    if (pPrivateKey != nullptr && EVP_PKEY_up_ref(pPrivateKey) == 1) m_pKey.reset(pPrivateKey);
}

HRESULT CEvpContentKeyDecryptor::DecryptContentKey(const CmsRecipientInfo& recipient,
                                                   CSecretBuffer* pKey)
{
    if (!m_pKey || pKey == nullptr) return NTE_NO_KEY;
    if (recipient.dwRecipientChoice != CMSG_KEY_TRANS_RECIPIENT ||
        recipient.keyEncryptionAlgorithm.oid != CMS_OID_RSA_ENCRYPTION ||
        EVP_PKEY_is_a(m_pKey.get(), "RSA") != 1)
        return NTE_BAD_ALGID;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_pKey.get(), nullptr));
    size_t cb = 0;
    const std::vector<BYTE>& in = recipient.encryptedKey;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &cb, in.data(), in.size()) != 1)
        return NTE_BAD_DATA;
    // The size query gives an upper bound, the modulus length: 256 bytes for a 2048-bit key even
    // when the session key has 16. The key is therefore decrypted into this buffer and copied into
    // pKey at its true length.
    CSecretBuffer out;
    if (!out.Resize(cb)) return E_OUTOFMEMORY;
    if (EVP_PKEY_decrypt(ctx.get(), out.Data(), &cb, in.data(), in.size()) != 1 || cb == 0)
        return NTE_BAD_DATA;
    if (!pKey->Resize(cb)) return E_OUTOFMEMORY;
    std::copy(out.Data(), out.Data() + cb, pKey->Data());
    return S_OK;
}
