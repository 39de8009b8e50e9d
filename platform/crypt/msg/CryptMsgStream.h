// Streaming CMS EnvelopedData (RFC 5652) in both directions, with memory that does not grow with
// the content: the engine beneath CryptMsgOpenToEncode / CryptMsgOpenToDecode / CryptMsgUpdate /
// CryptMsgGetParam / CryptMsgControl(CMSG_CTRL_DECRYPT) for enveloped messages.
//
// Recipients and keys are OpenSSL objects behind small records, so that the certificate-store
// layer plugs in certificate contexts and provider keys without touching the engine: a recipient
// to encode for is an identifier plus a public key; opening asks an ICmsContentKeyDecryptor to
// unwrap the content-encryption key of the recipient entry the caller chose.
//
// Every function returns an HRESULT (S_OK or a CRYPT_E_ / NTE_ / E_ code) and throws nothing.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/crypt/msg/CryptMsgDefs.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

// The OIDs the engine knows, under names of its own: the szOID_ names belong to the store layer.
// Content encryption:
inline constexpr char CMS_OID_RC4[] = "1.2.840.113549.3.4";
inline constexpr char CMS_OID_DES_EDE3_CBC[] = "1.2.840.113549.3.7";
inline constexpr char CMS_OID_AES128_CBC[] = "2.16.840.1.101.3.4.1.2";
inline constexpr char CMS_OID_AES192_CBC[] = "2.16.840.1.101.3.4.1.22";
inline constexpr char CMS_OID_AES256_CBC[] = "2.16.840.1.101.3.4.1.42";
// Key transport and content types:
inline constexpr char CMS_OID_RSA_ENCRYPTION[] = "1.2.840.113549.1.1.1";
inline constexpr char CMS_OID_DATA[] = "1.2.840.113549.1.7.1";
inline constexpr char CMS_OID_ENVELOPED_DATA[] = "1.2.840.113549.1.7.3";

// The block size in which the file envelopes read their input.
inline constexpr DWORD ENVELOPE_FILE_BLOCK_SIZE = 0x400000;

// Bytes that are wiped before their memory is released (content-encryption keys).
class CSecretBuffer {
public:
    CSecretBuffer() = default;
    ~CSecretBuffer() { Wipe(); }
    CSecretBuffer(const CSecretBuffer&) = delete;
    CSecretBuffer& operator=(const CSecretBuffer&) = delete;
    // Wipes what was held and makes room for cb bytes (zeroed). False when out of memory.
    bool Resize(size_t cb);
    void Wipe();
    BYTE* Data() { return m_pb.get(); }
    const BYTE* Data() const { return m_pb.get(); }
    size_t Size() const { return m_cb; }

private:
    std::unique_ptr<BYTE[]> m_pb;
    size_t m_cb = 0;
};

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// How a recipient entry names its certificate; the values are CERT_ID's dwIdChoice.
enum CmsRecipientIdChoice : DWORD {
    CMS_RECIPIENT_ID_ISSUER_SERIAL = 1, // CERT_ID_ISSUER_SERIAL_NUMBER
    CMS_RECIPIENT_ID_KEY_IDENTIFIER = 2 // CERT_ID_KEY_IDENTIFIER
};

struct CmsRecipientId {
    DWORD dwIdChoice = CMS_RECIPIENT_ID_KEY_IDENTIFIER;
    std::vector<BYTE> issuer; // encoded Name, exactly as the message (or certificate) holds it
    // INTEGER content bytes, most significant first as in the encoding; CERT_ID holds them
    // reversed (least significant first).
    std::vector<BYTE> serialNumber;
    std::vector<BYTE> keyIdentifier;
};

// One recipient to encode for: RSA key transport (PKCS#1 v1.5) to the public key.
struct CmsKeyTransRecipient {
    CmsRecipientId rid;
    EvpPkeyPtr pPublicKey;
};

// An AlgorithmIdentifier: the OID in dotted text and the encoded parameters (empty when absent).
struct CmsAlgorithm {
    std::string oid;
    std::vector<BYTE> parameters;
};

// One RecipientInfo of a message being opened. Only key-transport entries carry rid,
// keyEncryptionAlgorithm and encryptedKey; other kinds are listed with their choice.
struct CmsRecipientInfo {
    DWORD dwRecipientChoice = CMSG_KEY_TRANS_RECIPIENT;
    DWORD dwVersion = 0;
    CmsRecipientId rid;
    CmsAlgorithm keyEncryptionAlgorithm;
    std::vector<BYTE> encryptedKey; // as the message holds it (big-endian for RSA)
};

// A recipient record for a certificate: its issuer and serial number or its subject key
// identifier (CRYPT_E_NOT_FOUND without that extension), and its public key.
HRESULT CmsRecipientFromCertificate(X509* pCert, DWORD dwIdChoice,
                                    CmsKeyTransRecipient* pRecipient);
// Whether a recipient entry names the certificate (encoded issuer bytes and serial, or key id).
bool CmsRecipientMatchesCertificate(const CmsRecipientInfo& recipient, X509* pCert);

// Unwraps the content-encryption key of the recipient entry chosen for decryption.
class ICmsContentKeyDecryptor {
public:
    virtual ~ICmsContentKeyDecryptor() = default;
    // S_OK with the key in *pKey; NTE_BAD_ALGID for a key-encryption algorithm it does not
    // serve; NTE_BAD_DATA when the key does not open the entry.
    virtual HRESULT DecryptContentKey(const CmsRecipientInfo& recipient, CSecretBuffer* pKey) = 0;
};

// RSA PKCS#1 v1.5 key transport with a private key OpenSSL holds.
class CEvpContentKeyDecryptor : public ICmsContentKeyDecryptor {
public:
    explicit CEvpContentKeyDecryptor(EVP_PKEY* pPrivateKey); // takes a reference of its own
    HRESULT DecryptContentKey(const CmsRecipientInfo& recipient, CSecretBuffer* pKey) override;

private:
    EvpPkeyPtr m_pKey;
};

struct CmsEnvelopeEncodeInfo {
    std::string contentEncryptionOid = CMS_OID_DES_EDE3_CBC;
    std::vector<CmsKeyTransRecipient> recipients; // at least one, encoded in this order
};

// Encodes EnvelopedData as the plaintext arrives. With a stream record, output leaves through
// its function as it is made: cbContent CMSG_INDEFINITE_LENGTH gives indefinite-length BER with
// the ciphertext in OCTET STRING pieces, a known cbContent gives definite lengths (the updates
// must then bring exactly that many bytes). Without a stream record the whole DER message is
// kept and read with Content() after the final update.
class CEnvelopeStreamEncoder {
public:
    // Makes the session key and encrypts it for every recipient: CRYPT_E_UNKNOWN_ALGO for a
    // content algorithm not offered, E_INVALIDARG without recipients, NTE_BAD_KEY for a
    // recipient key that is not RSA.
    static HRESULT Create(const CmsEnvelopeEncodeInfo& info, const CMSG_STREAM_INFO* pStreamInfo,
                          std::unique_ptr<CEnvelopeStreamEncoder>* ppEncoder);
    ~CEnvelopeStreamEncoder();
    CEnvelopeStreamEncoder(const CEnvelopeStreamEncoder&) = delete;
    CEnvelopeStreamEncoder& operator=(const CEnvelopeStreamEncoder&) = delete;

    // Encrypts cbData bytes; fFinal closes the message. A failure ends the message: later calls
    // return the same code.
    HRESULT Update(const BYTE* pbData, DWORD cbData, BOOL fFinal);
    // The encoded message of a message without stream record, complete after the final update
    // (CRYPT_E_STREAM_MSG_NOT_READY before).
    HRESULT GetContent(const BYTE** ppbContent, size_t* pcbContent) const;

private:
    struct State;
    explicit CEnvelopeStreamEncoder(std::unique_ptr<State> pState);
    std::unique_ptr<State> m_p;
};

class CEnvelopeStreamDecoder;

// Told once, from inside the update that completed them, that the recipient entries and the
// content algorithm can be read: decrypting from here keeps no ciphertext waiting at all.
class ICmsEnvelopeHeaderObserver {
public:
    virtual ~ICmsEnvelopeHeaderObserver() = default;
    // A failure fails the update.
    virtual HRESULT OnHeaderReady(CEnvelopeStreamDecoder& decoder) = 0;
};

// Decodes EnvelopedData given in pieces of any size, definite or indefinite lengths, with the
// ciphertext primitive or in (nested) constructed OCTET STRINGs. Plaintext leaves through the
// stream function as it is decrypted, the last call with fFinal set; without a stream record
// it is kept for Content(). Ciphertext that arrives before Decrypt waits, up to
// cbMaxWaiting bytes (beyond: CRYPT_E_NOT_DECRYPTED), and is released by Decrypt.
class CEnvelopeStreamDecoder {
public:
    static constexpr size_t DEFAULT_MAX_WAITING = 64u << 20;

    // pStreamInfo may be null (content kept in memory, no limit on waiting ciphertext).
    explicit CEnvelopeStreamDecoder(const CMSG_STREAM_INFO* pStreamInfo,
                                    size_t cbMaxWaiting = DEFAULT_MAX_WAITING);
    ~CEnvelopeStreamDecoder();
    CEnvelopeStreamDecoder(const CEnvelopeStreamDecoder&) = delete;
    CEnvelopeStreamDecoder& operator=(const CEnvelopeStreamDecoder&) = delete;

    void SetHeaderObserver(ICmsEnvelopeHeaderObserver* pObserver);

    // Feeds the next piece. A final update of a message whose header is incomplete fails with
    // CRYPT_E_STREAM_MSG_NOT_READY, one whose content is incomplete with
    // CRYPT_E_STREAM_INSUFFICIENT_DATA (reported by Decrypt when the content was waiting).
    // Malformed input fails with a CRYPT_E_ASN1_ code, CRYPT_E_INVALID_MSG_TYPE or
    // CRYPT_E_BAD_ENCODE; a failure ends the message and later calls return the same code.
    HRESULT Update(const BYTE* pbData, DWORD cbData, BOOL fFinal);

    // The header: CRYPT_E_STREAM_MSG_NOT_READY until the recipients and the content algorithm
    // have been read.
    bool IsHeaderReady() const;
    HRESULT GetVersion(DWORD* pdwVersion) const;
    HRESULT GetRecipientCount(DWORD* pcRecipients) const;
    // CRYPT_E_INVALID_INDEX past the end.
    HRESULT GetRecipient(DWORD dwIndex, const CmsRecipientInfo** ppRecipient) const;
    HRESULT GetContentEncryptionAlgorithm(const CmsAlgorithm** ppAlgorithm) const;
    HRESULT GetInnerContentType(const std::string** ppOid) const;

    // CMSG_CTRL_DECRYPT: unwraps the session key of the entry at dwRecipientIndex and decrypts
    // the content that waited and all that follows. CRYPT_E_ALREADY_DECRYPTED when done before,
    // CRYPT_E_INVALID_INDEX, CRYPT_E_UNKNOWN_ALGO for a content algorithm not offered, the
    // decryptor's code, NTE_BAD_KEY for a key of the wrong length, NTE_BAD_DATA for ciphertext
    // that does not decrypt (wrong key, bad padding).
    HRESULT Decrypt(DWORD dwRecipientIndex, ICmsContentKeyDecryptor& decryptor);

    // Whether the whole message has been read and its plaintext delivered.
    bool IsComplete() const;
    // The plaintext of a decoder without stream record, complete once IsComplete().
    HRESULT GetContent(const BYTE** ppbContent, size_t* pcbContent) const;

private:
    struct State;
    std::unique_ptr<State> m_p;
};

// Feeds a file descriptor's bytes from its current position to cbSize in blocks of cbBlock:
// each block goes to pfnBlock(pvArg, data, length, final), the block that reaches cbSize marked
// final; an empty file gives one final block of 0 bytes. A read that returns no bytes before
// cbSize is reached fails with HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) instead of trying again.
using PFN_ENVELOPE_BLOCK = HRESULT (*)(void* pvArg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
HRESULT FeedFileInBlocks(int fd, ULONGLONG cbSize, DWORD cbBlock, PFN_ENVELOPE_BLOCK pfnBlock,
                         void* pvArg);
