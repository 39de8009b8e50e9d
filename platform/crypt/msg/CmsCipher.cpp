/*
 * Looks up content ciphers by OID and sets up OpenSSL contexts that encrypt or decrypt a message
 * body, and wraps the session key to an RSA public key. The table kCiphers drives both directions:
 * its lengths size new keys and IVs and check received ones, and an IV length of 0 marks RC4
 * throughout. To seal, StartContentEncryption makes the key and EncryptKeyTransport then encrypts
 * that key for a recipient. To open, StartContentDecryption takes the parsed algorithm and the
 * already unwrapped key. Both start functions hand over the context only on success.
 */
#include "platform/crypt/msg/CmsCipher.h"

#include "platform/core/WinError.h"
#include "platform/crypt/msg/BerReader.h"
#include "platform/crypt/msg/CmsEncoding.h"

#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace {

// RC4 keeps the 128-bit key of the enhanced providers; the parameters are an empty OCTET STRING
// (a salt of no bytes), which both the stock openssl command and CryptoAPI read as no salt.
constexpr CmsContentCipher kCiphers[] = {
    {CMS_OID_DES_EDE3_CBC, "DES-EDE3-CBC", 24, 8, 8},
    {CMS_OID_RC4, "RC4", 16, 0, 1},
    {CMS_OID_AES128_CBC, "AES-128-CBC", 16, 16, 16},
    {CMS_OID_AES192_CBC, "AES-192-CBC", 24, 16, 16},
    {CMS_OID_AES256_CBC, "AES-256-CBC", 32, 16, 16},
};
// RC4 reads key and salt together; its key schedule takes at most 256 bytes.
constexpr size_t kMaxRc4Key = 256;

struct EvpCipherDeleter {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, EvpCipherDeleter>;
struct EvpPkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter>;

// RC4 lives in OpenSSL's legacy provider. It is loaded once, beside the default provider, and
// stays loaded for the life of the process.
void LoadLegacyProvider()
{
    // The last argument keeps OpenSSL's fallback to the default provider, without which the other
    // ciphers could no longer be fetched. The result is not checked here: if the load fails, the
    // RC4 fetch fails and FetchCipher returns CRYPT_E_UNKNOWN_ALGO.
    static OSSL_PROVIDER* const s_pLegacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    (void)s_pLegacy;
}

HRESULT FetchCipher(const CmsContentCipher& cipher, EvpCipherPtr* pCipher)
{
    if (cipher.cbIv == 0) LoadLegacyProvider();
    pCipher->reset(EVP_CIPHER_fetch(nullptr, cipher.pszName, nullptr));
    return *pCipher ? S_OK : CRYPT_E_UNKNOWN_ALGO;
}

} // namespace

const CmsContentCipher* FindContentCipher(const std::string& oid)
{
    for (const CmsContentCipher& c : kCiphers)
        if (oid == c.pszOid) return &c;
    return nullptr;
}

// On failure pCtx and pAlgorithmId keep their old values, but pKey may already have been resized
// or filled.
HRESULT StartContentEncryption(const CmsContentCipher& cipher, CSecretBuffer* pKey,
                               EvpCipherCtxPtr* pCtx, std::vector<BYTE>* pAlgorithmId)
{
    EvpCipherPtr evp;
    HRESULT hr = FetchCipher(cipher, &evp);
    if (FAILED(hr)) return hr;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !pKey->Resize(cipher.cbKey)) return E_OUTOFMEMORY;
    BYTE rgbIv[EVP_MAX_IV_LENGTH] = {};
    // The order matters. The first init only selects the cipher, the key length must be set before
    // rand_key because that call writes as many bytes as the context's key length, and the last
    // init loads key and IV into the chosen cipher.
    if (EVP_EncryptInit_ex(ctx.get(), evp.get(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(cipher.cbKey)) != 1 ||
        EVP_CIPHER_CTX_rand_key(ctx.get(), pKey->Data()) != 1 ||
        (cipher.cbIv > 0 && RAND_bytes(rgbIv, static_cast<int>(cipher.cbIv)) != 1) ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, pKey->Data(), rgbIv) != 1)
        return NTE_FAIL;

    std::vector<BYTE> oid;
    hr = OidToDer(cipher.pszOid, &oid);
    if (FAILED(hr)) return hr;
    std::vector<BYTE> content;
    DerAppendTlv(content, BER_OID, oid);
    // For AES-128 the parameters are 04 10 and 16 IV bytes, for RC4 just 04 00. With the 11-byte
    // AES OID element the SEQUENCE content is 11 + 18 = 29 bytes.
    DerAppendTlv(content, BER_OCTET_STRING, rgbIv, cipher.cbIv);
    pAlgorithmId->clear();
    DerAppendTlv(*pAlgorithmId, BER_SEQUENCE, content);
    *pCtx = std::move(ctx);
    return S_OK;
}

HRESULT StartContentDecryption(const CmsAlgorithm& algorithm, const CSecretBuffer& key,
                               EvpCipherCtxPtr* pCtx)
{
    const CmsContentCipher* pCipher = FindContentCipher(algorithm.oid);
    if (pCipher == nullptr) return CRYPT_E_UNKNOWN_ALGO;
    EvpCipherPtr evp;
    HRESULT hr = FetchCipher(*pCipher, &evp);
    if (FAILED(hr)) return hr;

    // The block ciphers carry their IV as an OCTET STRING. RC4 has none, or NULL, or an OCTET
    // STRING of salt that CryptoAPI appends to the key.
    std::vector<BYTE> octets;
    // The parameters hold a whole encoded element, as ReadBerAlgorithm stores them, so the tag is
    // read again here. Absent parameters are accepted for RC4 only.
    if (!algorithm.parameters.empty()) {
        const BYTE* pb = algorithm.parameters.data();
        size_t cb = algorithm.parameters.size();
        BerTlv tlv;
        hr = ReadBerTlv(pb, cb, &tlv);
        if (FAILED(hr)) return hr;
        if (tlv.header.Is(BER_OCTET_STRING)) {
            octets.assign(tlv.pbContent, tlv.pbContent + tlv.cbContent);
        } else if (!(pCipher->cbIv == 0 && tlv.header.Is(BER_NULL) && tlv.cbContent == 0)) {
            return CRYPT_E_BAD_ENCODE;
        }
    } else if (pCipher->cbIv != 0) {
        return CRYPT_E_BAD_ENCODE;
    }
    if (pCipher->cbIv != 0 && octets.size() != pCipher->cbIv) return CRYPT_E_BAD_ENCODE;

    CSecretBuffer fullKey;
    const BYTE* pbKey = key.Data();
    size_t cbKey = key.Size();
    // RC4 takes its length from the message and not from the table: a 5-byte key with 11 bytes of
    // salt becomes one 16-byte key, key first. The block ciphers need exactly the table's length.
    if (pCipher->cbIv == 0) {
        if (key.Size() == 0 || key.Size() + octets.size() > kMaxRc4Key) return NTE_BAD_KEY;
        if (!fullKey.Resize(key.Size() + octets.size())) return E_OUTOFMEMORY;
        std::copy(key.Data(), key.Data() + key.Size(), fullKey.Data());
        std::copy(octets.begin(), octets.end(), fullKey.Data() + key.Size());
        pbKey = fullKey.Data();
        cbKey = fullKey.Size();
    } else if (cbKey != pCipher->cbKey) {
        return NTE_BAD_KEY;
    }

    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return E_OUTOFMEMORY;
    if (EVP_DecryptInit_ex(ctx.get(), evp.get(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(cbKey)) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, pbKey,
                           octets.empty() ? nullptr : octets.data()) != 1)
        return NTE_BAD_KEY;
    *pCtx = std::move(ctx);
    return S_OK;
}

// The first EVP_PKEY_encrypt call, with no output buffer, reports the space needed (256 bytes for
// a 2048-bit key), and the second encrypts and sets the length really written. PKCS#1 v1.5 padding
// takes at least 11 bytes, so the key must be that much shorter than the modulus.
HRESULT EncryptKeyTransport(EVP_PKEY* pPublicKey, const CSecretBuffer& key,
                            std::vector<BYTE>* pEncryptedKey)
{
    if (pPublicKey == nullptr || EVP_PKEY_is_a(pPublicKey, "RSA") != 1) return NTE_BAD_KEY;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pPublicKey, nullptr));
    size_t cb = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &cb, key.Data(), key.Size()) != 1)
        return NTE_BAD_KEY;
    pEncryptedKey->resize(cb);
    if (EVP_PKEY_encrypt(ctx.get(), pEncryptedKey->data(), &cb, key.Data(), key.Size()) != 1)
        return NTE_FAIL;
    pEncryptedKey->resize(cb);
    return S_OK;
}
