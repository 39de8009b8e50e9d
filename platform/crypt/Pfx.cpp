// PKCS#12 import: certificates into a memory store, keys into new software containers or, with
// PKCS12_NO_PERSIST_KEY, into a container that lives only as long as the certificates using it.
#include "platform/core/StringConv.h"
#include "platform/crypt/CertObjects.h"
#include "platform/crypt/FastKdf.h"
#include "platform/crypt/SoftProvider.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

using namespace crypt_detail;

namespace {

using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;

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

// Makes a library context the current thread's default while in scope.
class LibraryContextScope {
public:
    explicit LibraryContextScope(OSSL_LIB_CTX* libctx)
        : m_previous(libctx != nullptr ? OSSL_LIB_CTX_set0_default(libctx) : nullptr)
    {
    }
    ~LibraryContextScope()
    {
        if (m_previous != nullptr) OSSL_LIB_CTX_set0_default(m_previous);
    }
    LibraryContextScope(const LibraryContextScope&) = delete;
    LibraryContextScope& operator=(const LibraryContextScope&) = delete;

private:
    OSSL_LIB_CTX* m_previous;
};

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
HCERTSTORE ImportParsed(EvpPkeyPtr key, X509Ptr cert, X509StackPtr ca, DWORD dwFlags)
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
            HRESULT hr = EncodePrivateKey(object->key.get(), held.privateKey);
            if (FAILED(hr)) return FailNull<void>(hr);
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
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    // The parse checks the MAC with the password itself, taking an empty one as absent when
    // that is what the MAC was made with, as MatchingPassword does: a file with a MAC that
    // opens needs no check of its own beforehand, which would run the MAC's key derivation, the
    // slowest step of an import, twice. Any other file goes the long way, so that a wrong password
    // is told from a damaged file. The derivations run in a context of their own, where those
    // with SHA-256 take a fraction of the time; what the import keeps of the key and certificates
    // is their encoding.
    const char* pass = nullptr;
    bool parsed = false;
    {
        LibraryContextScope scope(KeyFileLibraryContext());
        parsed = PKCS12_mac_present(p12.get()) == 1 &&
                 PKCS12_parse(p12.get(), password.Get(), &rawKey, &rawCert, &rawCa) == 1;
        if (!parsed) {
            ERR_clear_error();
            pass = MatchingPassword(p12.get(), password);
            if (pass == reinterpret_cast<const char*>(-1)) {
                return FailNull<void>(static_cast<HRESULT>(ERROR_INVALID_PASSWORD));
            }
            parsed = PKCS12_parse(p12.get(), pass, &rawKey, &rawCert, &rawCa) == 1;
        }
    }
    // Files from older tools protect their contents with ciphers of the legacy provider.
    if (!parsed) {
        ERR_clear_error();
        if (!LegacyProviderLoaded() ||
            PKCS12_parse(p12.get(), pass, &rawKey, &rawCert, &rawCa) != 1) {
            return FailNull<void>(CRYPT_E_BAD_ENCODE);
        }
    }
    return ImportParsed(EvpPkeyPtr(rawKey), X509Ptr(rawCert), X509StackPtr(rawCa), dwFlags);
}
