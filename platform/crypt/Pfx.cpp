// PKCS#12 import: certificates into a memory store, keys into new software containers or, with
// PKCS12_NO_PERSIST_KEY, into a container that lives only as long as the certificates using it.
#include "platform/core/StringConv.h"
#include "platform/crypt/CertObjects.h"
#include "platform/crypt/FastKdf.h"
#include "platform/crypt/KeyAlgorithms.h"
#include "platform/crypt/SoftProvider.h"

#include <cstring>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

using namespace crypt_detail;

namespace {

using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;
using Pbe2ParamPtr = OpenSslPtr<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2ParamPtr = OpenSslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;
using CipherPtr = OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
struct SafesFree {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const
    {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

// The password as UTF-8, wiped when done.
class Password {
public:
    explicit Password(LPCWSTR password)
    {
        if (password == nullptr) return;
        m_present = true;
        // Straight into the buffer that is wiped: a UTF-16 copy would be freed unwiped.
        int n = WideCharToMultiByte(CP_UTF8, 0, password, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 1) return;
        m_text.assign(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, password, -1, m_text.data(), n, nullptr, nullptr);
        m_text.resize(static_cast<size_t>(n) - 1);
    }
    ~Password() { OPENSSL_cleanse(m_text.data(), m_text.size()); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    const char* Get() const { return m_present ? m_text.c_str() : nullptr; }

private:
    bool m_present = false;
    std::string m_text;
};

Pkcs12Ptr Decode(const CRYPT_DATA_BLOB* pPFX)
{
    if (pPFX == nullptr || pPFX->pbData == nullptr || pPFX->cbData == 0) return nullptr;
    const unsigned char* p = pPFX->pbData;
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(pPFX->cbData)));
}

// The provider of older ciphers, loaded once for the process and unloaded at its end.
bool LegacyProviderLoaded()
{
    struct Holder {
        OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        ~Holder()
        {
            if (provider != nullptr) OSSL_PROVIDER_unload(provider);
        }
    };
    static Holder holder;
    return holder.provider != nullptr;
}

// An empty password also tries the absent one, as files made by other tools differ there.
const char* MatchingPassword(PKCS12* p12, const Password& password)
{
    const char* pass = password.Get();
    if (PKCS12_verify_mac(p12, pass, -1) == 1) return pass != nullptr ? pass : "";
    if ((pass == nullptr || *pass == 0) && PKCS12_verify_mac(p12, nullptr, 0) == 1) return nullptr;
    if (pass == nullptr && PKCS12_verify_mac(p12, "", 0) == 1) return "";
    return reinterpret_cast<const char*>(-1);
}

// Files as OpenSSL makes them by default (a SHA-256 MAC, bags under PBES2 with PBKDF2 and
// HMAC-SHA-256) are read here with the derivations run as plain SHA-256 compressions, where an
// iteration through OpenSSL's generic layers costs several times as much and each file takes
// three times 2,048 of them. OpenSSL still decodes every structure; anything else in a file, a
// MAC that does not match or an empty password leaves the file to PKCS12_parse, whose answer
// stands.

// What the MAC covers: the content octets of the authenticated safe, as the file holds them.
bool AuthSafeContent(const CRYPT_DATA_BLOB* pPFX, const BYTE** ppb, size_t* pcb)
{
    static const BYTE kData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    DerElement pfx, version, info, type, wrapped, octets;
    DerReader top(pPFX->pbData, pPFX->cbData);
    if (!top.Expect(0x30, pfx)) return false;
    DerReader in(pfx);
    if (!in.Expect(0x02, version) || !in.Expect(0x30, info)) return false;
    DerReader content(info);
    if (!content.Expect(0x06, type) || type.length != sizeof kData ||
        std::memcmp(type.content, kData, sizeof kData) != 0 || !content.Expect(0xa0, wrapped)) {
        return false;
    }
    DerReader inner(wrapped);
    if (!inner.Expect(0x04, octets)) return false;
    *ppb = octets.content;
    *pcb = octets.length;
    return true;
}

bool Sha256MacMatches(const CRYPT_DATA_BLOB* pPFX, PKCS12* p12, const char* pass)
{
    const ASN1_OCTET_STRING* mac = nullptr;
    const X509_ALGOR* macAlg = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(&mac, &macAlg, &salt, &iter, p12);
    const ASN1_OBJECT* digest = nullptr;
    if (mac == nullptr || macAlg == nullptr || salt == nullptr) return false;
    X509_ALGOR_get0(&digest, nullptr, nullptr, macAlg);
    const long iterations = iter != nullptr ? ASN1_INTEGER_get(iter) : 1;
    const BYTE* pbData = nullptr;
    size_t cbData = 0;
    if (OBJ_obj2nid(digest) != NID_sha256 || iterations <= 0 ||
        !AuthSafeContent(pPFX, &pbData, &cbData)) {
        return false;
    }
    // The MAC's key comes from the password as the file encodes it: big-endian UTF-16 with
    // its terminating zero.
    unsigned char* uni = nullptr;
    int cbUni = 0;
    if (OPENSSL_utf82uni(pass, -1, &uni, &cbUni) == nullptr) return false;
    SecretBytes key(SHA256_DIGEST_LENGTH);
    bool derived = Pkcs12KdfSha256(
        uni, static_cast<size_t>(cbUni), salt->data, static_cast<size_t>(salt->length),
        PKCS12_MAC_ID, static_cast<uint64_t>(iterations), key.Get().data(), key.Get().size());
    OPENSSL_clear_free(uni, static_cast<size_t>(cbUni));
    BYTE computed[SHA256_DIGEST_LENGTH];
    return derived && HmacSha256(key.Get().data(), key.Get().size(), pbData, cbData, computed) &&
           mac->length == SHA256_DIGEST_LENGTH &&
           CRYPTO_memcmp(computed, mac->data, sizeof computed) == 0;
}

// Bytes encrypted under PBES2 with PBKDF2 and HMAC-SHA-256; false for any other scheme or when
// they do not decrypt.
bool Pbes2Sha256Decrypt(const X509_ALGOR* alg, const char* pass, const unsigned char* pb, int cb,
                        SecretBytes& plain)
{
    if (alg == nullptr || pb == nullptr || cb <= 0 || OBJ_obj2nid(alg->algorithm) != NID_pbes2)
        return false;
    Pbe2ParamPtr pbe2(static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
    if (!pbe2 || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return false;
    Pbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!kdf || kdf->salt->type != V_ASN1_OCTET_STRING || kdf->prf == nullptr ||
        OBJ_obj2nid(kdf->prf->algorithm) != NID_hmacWithSHA256) {
        return false;
    }
    const long iterations = ASN1_INTEGER_get(kdf->iter);
    CipherPtr cipher(
        EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(OBJ_obj2nid(pbe2->encryption->algorithm)), nullptr));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (iterations <= 0 || !cipher || !ctx ||
        EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, nullptr, nullptr, 0) != 1 ||
        EVP_CIPHER_asn1_to_param(ctx.get(), pbe2->encryption->parameter) <= 0) {
        return false;
    }
    const int cbKey = EVP_CIPHER_CTX_get_key_length(ctx.get());
    if (cbKey <= 0 || cbKey > EVP_MAX_KEY_LENGTH ||
        (kdf->keylength != nullptr && ASN1_INTEGER_get(kdf->keylength) != cbKey)) {
        return false;
    }
    SecretBytes key(static_cast<size_t>(cbKey));
    const ASN1_OCTET_STRING* salt = kdf->salt->value.octet_string;
    if (!Pbkdf2HmacSha256(reinterpret_cast<const unsigned char*>(pass), std::strlen(pass),
                          salt->data, static_cast<size_t>(salt->length),
                          static_cast<uint64_t>(iterations), key.Get().data(), key.Get().size()) ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.Get().data(), nullptr, 0) != 1) {
        return false;
    }
    plain.Get().resize(static_cast<size_t>(cb) + EVP_MAX_BLOCK_LENGTH);
    int n = 0, last = 0;
    if (EVP_CipherUpdate(ctx.get(), plain.Get().data(), &n, pb, cb) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), plain.Get().data() + n, &last) != 1) {
        return false;
    }
    plain.Get().resize(static_cast<size_t>(n + last));
    return true;
}

// The DER of a PKCS#8 key.
bool Pkcs8Der(const PKCS8_PRIV_KEY_INFO* p8, SecretBytes& der)
{
    unsigned char* p = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    if (n <= 0) return false;
    der.Get().assign(p, p + n);
    OPENSSL_clear_free(p, static_cast<size_t>(n));
    return true;
}

// A key bag's key, or a shrouded one's decrypted, with its PKCS#8 DER; null when it cannot be
// read here. Fast, only PBES2 with HMAC-SHA-256 is decrypted, by the derivation above; otherwise
// by OpenSSL, whatever the scheme.
EvpPkeyPtr KeyOfBag(const PKCS12_SAFEBAG* bag, const char* pass, bool fast, SecretBytes& der)
{
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
        if (!Pkcs8Der(PKCS12_SAFEBAG_get0_p8inf(bag), der)) return nullptr;
    } else if (!fast) {
        P8Ptr decrypted(PKCS12_decrypt_skey(bag, pass, -1));
        if (!decrypted || !Pkcs8Der(decrypted.get(), der)) return nullptr;
    } else {
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* octets = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, &octets);
        if (octets == nullptr || !Pbes2Sha256Decrypt(alg, pass, octets->data, octets->length, der))
            return nullptr;
    }
    const unsigned char* p = der.Get().data();
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.Get().size())));
    const ASN1_OBJECT* type = nullptr;
    if (!p8 || PKCS8_pkey_get0(&type, nullptr, nullptr, nullptr, p8.get()) != 1) return nullptr;
    return KeyFromPkcs8Der(der.Get().data(), der.Get().size(),
                           OBJ_obj2nid(type) == NID_rsaEncryption);
}

// The key, its certificate and the other certificates of a file, as PKCS12_parse gives them: the
// first key, the first certificate that matches it, the rest in their order. Fast, only bags of
// the kind above are read (false for any other); otherwise OpenSSL decrypts whatever the scheme.
bool ReadBags(PKCS12* p12, const char* pass, bool fast, EvpPkeyPtr& key, SecretBytes& keyDer,
              X509Ptr& cert, X509StackPtr& ca)
{
    SafesPtr safes(PKCS12_unpack_authsafes(p12));
    X509StackPtr certs(sk_X509_new_null());
    if (!safes || !certs) return false;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        BagsPtr bags;
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(safe));
        } else if (type == NID_pkcs7_encrypted && !fast) {
            bags.reset(PKCS12_unpack_p7encdata(safe, pass, -1));
        } else if (type == NID_pkcs7_encrypted && safe->d.encrypted != nullptr &&
                   safe->d.encrypted->enc_data != nullptr &&
                   safe->d.encrypted->enc_data->enc_data != nullptr) {
            const PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
            SecretBytes plain;
            if (!Pbes2Sha256Decrypt(content->algorithm, pass, content->enc_data->data,
                                    content->enc_data->length, plain)) {
                return false;
            }
            const unsigned char* p = plain.Get().data();
            bags.reset(reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(
                ASN1_item_d2i(nullptr, &p, static_cast<long>(plain.Get().size()),
                              ASN1_ITEM_rptr(PKCS12_SAFEBAGS))));
        }
        if (!bags) return false;
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag:
                if (!key) {
                    key = KeyOfBag(bag, pass, fast, keyDer);
                    if (!key) return false;
                }
                break;
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                X509Ptr x509(PKCS12_SAFEBAG_get1_cert(bag));
                if (!x509 || sk_X509_push(certs.get(), x509.get()) <= 0) return false;
                x509.release();
                break;
            }
            case NID_safeContentsBag: return false;
            default: break;
            }
        }
    }
    while (sk_X509_num(certs.get()) > 0) {
        X509Ptr x509(sk_X509_shift(certs.get()));
        if (key && !cert) {
            ERR_set_mark();
            const bool match = X509_check_private_key(x509.get(), key.get()) == 1;
            ERR_pop_to_mark();
            if (match) {
                cert = std::move(x509);
                continue;
            }
        }
        if (!ca) ca.reset(sk_X509_new_null());
        if (!ca || sk_X509_push(ca.get(), x509.get()) <= 0) return false;
        x509.release();
    }
    return true;
}

// A file of the kind above with a MAC that the password matches, read here. False leaves the
// file to PKCS12_parse.
bool ParseSha256File(const CRYPT_DATA_BLOB* pPFX, PKCS12* p12, const char* pass, EvpPkeyPtr& key,
                     SecretBytes& keyDer, X509Ptr& cert, X509StackPtr& ca)
{
    return pass != nullptr && *pass != 0 && PKCS12_mac_present(p12) == 1 &&
           Sha256MacMatches(pPFX, p12, pass) && ReadBags(p12, pass, true, key, keyDer, cert, ca);
}

// Whether what failed was a decryption: in a file without a MAC, the only sign of a wrong
// password. Takes the errors off the queue.
bool FailedDecrypting()
{
    bool failed = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        const int lib = ERR_GET_LIB(e), reason = ERR_GET_REASON(e);
        failed = failed || (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR) ||
                 (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) ||
                 (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT);
    }
    return failed;
}

std::u16string NewContainerName()
{
    BYTE r[16];
    if (RAND_bytes(r, sizeof r) != 1) return {};
    return u"{" + HexUpper(r, 4) + u"-" + HexUpper(r + 4, 2) + u"-" + HexUpper(r + 6, 2) + u"-" +
           HexUpper(r + 8, 2) + u"-" + HexUpper(r + 10, 6) + u"}";
}

// SM2 keys of certificates that only sign go under AT_SIGNATURE, as the SM2 providers hold
// them; every other key is an exchange key, as PKCS#12 import makes it.
DWORD KeySpecFor(KeyFamily family, X509* cert)
{
    if (family != KeyFamily::Sm2 || cert == nullptr) return AT_KEYEXCHANGE;
    uint32_t usage = X509_get_key_usage(cert);
    if (usage == UINT32_MAX) return AT_KEYEXCHANGE; // no key-usage extension
    const uint32_t encryption = KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT;
    return (usage & encryption) == 0 ? AT_SIGNATURE : AT_KEYEXCHANGE;
}

bool AddToStore(HCERTSTORE store, X509* x509, const CRYPT_KEY_PROV_INFO* info,
                const BindingPtr& memoryKey)
{
    unsigned char* der = nullptr;
    int len = i2d_X509(x509, &der);
    if (len <= 0) return false;
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(len));
    OPENSSL_free(der);
    if (cert == nullptr) return false;
    if (memoryKey) {
        std::lock_guard<std::mutex> guard(CertLock());
        ElementOf(cert)->memoryKey = memoryKey;
    }
    bool ok = (info == nullptr ||
               CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, info)) &&
              CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_ALWAYS, nullptr);
    DWORD dwError = GetLastError();
    CertFreeCertificateContext(cert);
    SetLastError(dwError);
    return ok;
}

// The store of what a file held: its certificates, and its key in a new container (kept with
// the certificates only, under PKCS12_NO_PERSIST_KEY).
HCERTSTORE ImportParsed(EvpPkeyPtr key, X509Ptr cert, X509StackPtr ca, DWORD dwFlags,
                        const SecretBytes* keyDer = nullptr)
{
    std::unique_ptr<void, BOOL (*)(HCERTSTORE)> store(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr),
        [](HCERTSTORE h) { return CertCloseStore(h, 0); });
    if (!store) return nullptr;

    std::u16string containerName, providerName;
    CRYPT_KEY_PROV_INFO info{};
    std::shared_ptr<ProviderBinding> binding;
    bool persist = (dwFlags & PKCS12_NO_PERSIST_KEY) == 0;
    if (key && cert) {
        KeyFamily family;
        if (!FamilyOf(key.get(), family)) return FailNull<void>(NTE_BAD_ALGID);
        const ProviderEntry* entry = FindProvider(
            family == KeyFamily::Rsa ? MS_ENH_RSA_AES_PROV_W : GetSm2ProviderName().c_str());
        auto object = std::make_unique<KeyObject>();
        object->family = family;
        object->keySpec = KeySpecFor(family, cert.get());
        object->algId = family == KeyFamily::Rsa
                            ? (object->keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX)
                            : (object->keySpec == AT_SIGNATURE ? CALG_SM2_SIGN : CALG_SM2_KEYX);
        object->flags = dwFlags & CRYPT_EXPORTABLE;
        if (family == KeyFamily::Sm2) {
            if (FAILED(AsSm2Key(key.get(), object->key))) return FailNull<void>(NTE_BAD_KEY);
        } else {
            object->key = std::move(key);
        }
        binding = std::make_shared<ProviderBinding>();
        binding->entry = entry;
        binding->machine = (dwFlags & CRYPT_MACHINE_KEYSET) != 0;
        binding->hasContainer = true;
        binding->container = containerName = NewContainerName();
        if (containerName.empty()) return FailNull<void>(NTE_FAIL);
        if (persist) {
            DWORD dwError = binding->Folder().Create(containerName);
            if (dwError != ERROR_SUCCESS) return FailNull<void>(static_cast<HRESULT>(dwError));
            HRESULT hr = StoreContainerKey(*binding, *object);
            if (FAILED(hr)) {
                binding->Folder().Delete(containerName);
                return FailNull<void>(hr);
            }
            providerName = NameOf(*entry);
            info.pwszContainerName = containerName.data();
            info.pwszProvName = providerName.data();
            info.dwProvType = entry->type;
            info.dwFlags = dwFlags & CRYPT_MACHINE_KEYSET;
            info.dwKeySpec = object->keySpec;
        } else {
            auto memory = std::make_shared<Container>();
            memory->name = containerName;
            ContainerKey& held = memory->keys.emplace_back();
            held.keySpec = object->keySpec;
            held.algId = object->algId;
            held.flags = object->flags;
            // An RSA key read from the file is kept as the file held it, and as it was
            // decoded: its first use needs no second decoding.
            if (keyDer != nullptr && family == KeyFamily::Rsa) {
                held.privateKey = *keyDer;
                EVP_PKEY_up_ref(object->key.get());
                binding->decoded[held.keySpec] = {held.privateKey, EvpPkeyPtr(object->key.get())};
            } else {
                HRESULT hr = EncodePrivateKey(object->key.get(), held.privateKey);
                if (FAILED(hr)) return FailNull<void>(hr);
            }
            binding->memory = std::move(memory);
        }
    }
    const CRYPT_KEY_PROV_INFO* stored = binding && persist ? &info : nullptr;
    BindingPtr memoryKey = binding && !persist ? binding : nullptr;
    bool ok = cert == nullptr || AddToStore(store.get(), cert.get(), stored, memoryKey);
    for (int i = 0; ok && ca && i < sk_X509_num(ca.get()); ++i)
        ok = AddToStore(store.get(), sk_X509_value(ca.get(), i), nullptr, nullptr);
    if (!ok) {
        DWORD dwError = GetLastError();
        if (binding && persist) binding->Folder().Delete(containerName);
        SetLastError(dwError);
        return nullptr;
    }
    return store.release();
}

// A file without a MAC has nothing to check a password against: its bags decrypt or they do not.
// OpenSSL's parse asks for a MAC whenever it is given a password, so the bags are read here; a
// file whose bags are not encrypted opens with any password, as nothing in it tells. An absent
// password is the empty one.
HCERTSTORE ImportUnauthenticated(PKCS12* p12, const Password& password, DWORD dwFlags)
{
    const char* pass = password.Get() != nullptr ? password.Get() : "";
    for (bool legacyTried = false;; legacyTried = true) {
        EvpPkeyPtr key;
        SecretBytes keyDer;
        X509Ptr cert;
        X509StackPtr ca;
        ERR_clear_error();
        if (ReadBags(p12, pass, false, key, keyDer, cert, ca))
            return ImportParsed(std::move(key), std::move(cert), std::move(ca), dwFlags, &keyDer);
        const bool wrong = FailedDecrypting();
        // Files from older tools protect their contents with ciphers of the legacy provider.
        if (wrong || legacyTried || !LegacyProviderLoaded()) {
            return FailNull<void>(wrong ? static_cast<HRESULT>(ERROR_INVALID_PASSWORD)
                                        : CRYPT_E_BAD_ENCODE);
        }
    }
}

} // namespace

BOOL PFXIsPFXBlob(const CRYPT_DATA_BLOB* pPFX)
{
    return Decode(pPFX) ? TRUE : FALSE;
}

HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags)
{
    Pkcs12Ptr p12 = Decode(pPFX);
    if (!p12) return FailNull<void>(CRYPT_E_BAD_ENCODE);
    Password password(szPassword);
    if (PKCS12_mac_present(p12.get()) != 1)
        return ImportUnauthenticated(p12.get(), password, dwFlags);
    {
        EvpPkeyPtr key;
        SecretBytes keyDer;
        X509Ptr cert;
        X509StackPtr ca;
        if (ParseSha256File(pPFX, p12.get(), password.Get(), key, keyDer, cert, ca)) {
            return ImportParsed(std::move(key), std::move(cert), std::move(ca), dwFlags, &keyDer);
        }
        ERR_clear_error();
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    // The parse checks the MAC with the password itself, taking an empty one as absent when
    // that is what the MAC was made with, as MatchingPassword does: a file that opens needs no
    // check of its own beforehand, which would run the MAC's key derivation, the slowest step of
    // an import, twice. Any other goes the long way, so that a wrong password is told from a
    // damaged file.
    if (PKCS12_parse(p12.get(), password.Get(), &rawKey, &rawCert, &rawCa) == 1) {
        return ImportParsed(EvpPkeyPtr(rawKey), X509Ptr(rawCert), X509StackPtr(rawCa), dwFlags);
    }
    ERR_clear_error();
    const char* pass = MatchingPassword(p12.get(), password);
    if (pass == reinterpret_cast<const char*>(-1)) {
        return FailNull<void>(static_cast<HRESULT>(ERROR_INVALID_PASSWORD));
    }
    if (PKCS12_parse(p12.get(), pass, &rawKey, &rawCert, &rawCa) != 1) {
        // Files from older tools protect their contents with ciphers of the legacy provider.
        if (!LegacyProviderLoaded() ||
            PKCS12_parse(p12.get(), pass, &rawKey, &rawCert, &rawCa) != 1) {
            return FailNull<void>(CRYPT_E_BAD_ENCODE);
        }
    }
    return ImportParsed(EvpPkeyPtr(rawKey), X509Ptr(rawCert), X509StackPtr(rawCa), dwFlags);
}
