// Installing the certificates the authority issued for an enrollment's key pairs: the signing
// certificate for a key the agent generated, and the encryption certificate together with the
// key pair the authority generated and sent encrypted to the container's temporary key.
//
// Either the host decrypts that key itself and imports it in the clear (the plain route, RSA on
// the Microsoft providers and on 1024-bit vendor keys), or it hands the still encrypted key to the
// provider, which decrypts it inside the container (the encrypted-format route). Before anything
// is installed the certificate's public key must be the key's: NTE_BAD_PUBLIC_KEY otherwise.
// Clear session keys, clear private keys and key blobs are wiped and never traced.
#pragma once

#include "agent/enroll/EnrollEdition.h"
#include "agent/enroll/PKCS10Request.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"

#include <string>

namespace enroll {

// Characters of each decimal field of the key package.
inline constexpr size_t PACKAGE_NUMBER_WIDTH = 16;
// The package's session-key type for 3DES; 0 means no session key (encrypted-format route).
inline constexpr long PACKAGE_SESSION_KEY_3DES = 306;
// An SM2 ciphertext C1 (64) || C3 (32) || C2 holds at least one byte of C2.
inline constexpr DWORD SM2_CIPHER_OVERHEAD = 96;

// A buffer of key material, wiped when it goes.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(size_t n) : m_data(n) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer();
    ByteBuffer& Get() { return m_data; }
    const ByteBuffer& Get() const { return m_data; }

private:
    ByteBuffer m_data;
};

// What the package carries, still encrypted.
struct EncryptedKeyPackage {
    bool bHasSessionKey = false;
    ByteBuffer sessionKey; // RSA PKCS#1 v1.5, most significant byte first
    ALG_ID algSession = 0; // CALG_3DES, or 0 without a session key
    ByteBuffer privateKey; // 3DES ciphertext of the PKCS#1 key, or the SM2 ciphertext
};

// Every "," removed in place.
void EraseCommaInWstr(std::u16string& wstrText);
// Base64 text (characters outside the alphabet skipped) to bytes; E_FAIL for an empty text.
ErrorCode DecodeBase64Key(const std::u16string& wstrBase64, ByteBuffer& data);

// A 16-character decimal field as the C library's wide-text-to-long conversion of a 32-bit long
// reads it (blanks, sign, digits up to the first other character), saturated at the long's
// limits; reads nothing past the text.
long ReadPackageNumber(const std::u16string& wstrText, size_t nPos);
// One length-prefixed field from nPos on, commas removed; 0xA0071403 when malformed.
ErrorCode GetBase64KeyFromEncryptedData(const std::u16string& wstrPackage, std::u16string& wstrKey,
                                        size_t& nPos);
// The content of the second element of a two-element constructed DER wrapper.
ErrorCode GetSessionKeyorPrivateKeyFromASN1Obj(const ByteBuffer& wrapper, ByteBuffer& key);
// The whole package; bEx for the encrypted-format route, which also takes session-key type 0.
ErrorCode ParseEncryptCertPrivateKeyData(const std::u16string& wstrPackage, bool bEx,
                                         EncryptedKeyPackage& package);
// The certificate text, commas removed (in place), decoded.
ErrorCode ParseEncryptCertPublicKeyCert(std::u16string& wstrCert, ByteBuffer& cert);

// NTE_BAD_PUBLIC_KEY unless the certificate's public key is the key of the blob (an RSA public
// or private key blob, or an SM2 public key blob): RSA modulus and exponent, SM2 point.
ErrorCode CheckCertificateKey(const ByteBuffer& cert, const BYTE* pbKeyBlob, DWORD cbKeyBlob);

// Adds the certificate to the user's "MY" store (replacing the same one) with its key
// information: the container, the provider and its type (GetProviderType) and the key spec.
ErrorCode AddCertificateToSystemStore(EnrollEdition edition, const std::u16string& wstrCSPName,
                                      HCRYPTPROV hProv, const ByteBuffer& cert, DWORD dwKeySpec,
                                      const std::u16string& wstrContainerName);

// The signing certificate (or a single certificate's exchange certificate) for the container's
// key of dwKeySpec: into "MY" for providers named "Microsoft...", else into the container.
ErrorCode ImportSignCert(EnrollEdition edition, const std::u16string& wstrKeyAlgorithm,
                         std::u16string& wstrCert, DWORD dwKeySpec,
                         const std::u16string& wstrCSPName,
                         const std::u16string& wstrContainerName);

// The encryption-key import as the agent hands it over.
struct EncryptCertImport {
    std::u16string wstrCSPName;
    std::u16string wstrContainerName;
    std::u16string wstrKeyAlgorithm;
    std::u16string wstrPackage;
    std::u16string wstrCert;
    LONG lKeyLength = 0;
    LONG lImportFlags = 0;
};

// Where the encrypted-format route puts a key: the request's container, its temporary exchange
// key, and a provider context of no container in which the key is tried first.
struct EncryptedKeyTarget {
    HCRYPTPROV hContainer = 0;
    HCRYPTKEY hTempKey = 0;
    HCRYPTPROV hTrial = 0;
};

// Imports an SM2 ciphertext through the provider and sets the certificate on the new key.
// bDecrypted tells whether the provider took the ciphertext: then no other order is tried.
using SM2ImportStep = ErrorCode (*)(const ByteBuffer& cert, const BYTE* pbCipher, DWORD cbCipher,
                                    const EncryptedKeyTarget& target, LONG lImportFlags,
                                    bool& bDecrypted);
ErrorCode ImportEncryptCertEx_SM2(const ByteBuffer& cert, const BYTE* pbCipher, DWORD cbCipher,
                                  const EncryptedKeyTarget& target, LONG lImportFlags,
                                  bool& bDecrypted);

// The dispatch between the two routes.
ErrorCode ImportEncryptCertEx(EnrollEdition edition, const EncryptCertImport& request);
// The plain route.
ErrorCode ImportEncryptCert(EnrollEdition edition, const EncryptCertImport& request);
// The encrypted-format route; SM2 ciphertexts are tried as received, then in the other order.
ErrorCode ImportEncryptCertByEncryptedFormat(EnrollEdition edition,
                                             const EncryptCertImport& request,
                                             SM2ImportStep importSM2 = ImportEncryptCertEx_SM2);

// The pieces of the plain route.
// The PRIVATEKEYBLOB of a DER RSAPrivateKey for a key of dwKeyBits, with the key's own public
// exponent: a SEQUENCE of at least nine INTEGERs, the modulus of exactly that size, the other
// values no longer than their fields (shorter ones zero-extended), the exponent of 32 bits at
// most; 0xA0071403 else.
ErrorCode GetMicrosoftSoftPkcs1PrivateKeyBlob_RSA(const BYTE* pbDer, DWORD cbDer, DWORD dwKeyBits,
                                                  SecretBuffer& blob);
// The 3DES key of the package, decrypted with the container's exchange key (32 bytes give their
// first 24). *phProv gets the container's provider, also on failure; the caller releases it.
ErrorCode DecryptSessionKeywithTempKey(EnrollEdition edition, const EncryptCertImport& request,
                                       HCRYPTPROV* phProv, const ByteBuffer& encryptedKey,
                                       SecretBuffer& sessionKey);
// The DER private key under the session key (3DES-ECB, PKCS#5), decrypted inside a temporary
// container of the Microsoft Enhanced provider that is deleted again on every path.
ErrorCode DecryptPrivateKeywithSessionKey(ALG_ID algSession, const SecretBuffer& sessionKey,
                                          const ByteBuffer& encryptedKey, SecretBuffer& der);

// The pieces of the encrypted-format route.
ErrorCode ComposeObjectIdentifier(LPCSTR pszOID, ByteBuffer& encoded);
ErrorCode ComposeRSAEVPPrivateKey(const EncryptedKeyPackage& package, ByteBuffer& encoded);
ErrorCode ConvertC1C3C2ToC1C2C3(const BYTE* pbIn, DWORD cbIn, ByteBuffer& out);
ErrorCode ConvertC1C2C3ToC1C3C2(const BYTE* pbIn, DWORD cbIn, ByteBuffer& out);

} // namespace enroll
