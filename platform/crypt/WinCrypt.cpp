// Provider handles and the CryptoAPI entry points that take one; the certificate-key bridge.
#include "platform/crypt/CertObjects.h"
#include "platform/crypt/SoftProvider.h"

#include <cstring>
#include <mutex>
#include <openssl/rand.h>
#include <unordered_set>

using namespace crypt_detail;

namespace {

// Guards the set alone. FromHandle drops it before the context is used, so a caller must not
// release a handle while another thread's call on it is still running.
std::mutex g_providersLock;
// Built on first use, so a context constructed during static initialization already finds the set
// ready.
std::unordered_set<CryptProviderContext*>& LiveProviders()
{
    static std::unordered_set<CryptProviderContext*> providers;
    return providers;
}

// A handle is the context's address as a number. It is looked up by value and never dereferenced
// here, so zero or an arbitrary number yields null without a read through it.
CryptProviderContext* FromHandle(HCRYPTPROV h)
{
    std::lock_guard<std::mutex> guard(g_providersLock);
    auto* p = reinterpret_cast<CryptProviderContext*>(h);
    return LiveProviders().count(p) != 0 ? p : nullptr;
}

BOOL BadUid()
{
    return Fail(NTE_BAD_UID);
}

// The key information that the same certificate carries in a "MY" store (the user's, then the
// machine's): a certificate registered there with its key is acquirable from any context of it.
bool FindRegisteredKey(PCCERT_CONTEXT pCert, KeyProvInfo& info)
{
    // The store calls below may change the last error; it is put back at the end so that this
    // search leaves no trace of its own.
    DWORD dwError = GetLastError();
    bool found = false;
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         location | CERT_STORE_READONLY_FLAG, u"MY");
        // A location that can't be opened is skipped, so a missing user store still lets the
        // machine store be searched.
        if (store == nullptr) continue;
        PCCERT_CONTEXT same = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, pCert, nullptr);
        // The caller has already asked pCert itself for key information, so only a different
        // context of the same certificate can add anything.
        found = same != nullptr && same != pCert && GetKeyProvInfo(same, info);
        CertFreeCertificateContext(same);
        CertCloseStore(store, 0);
        if (found) break;
    }
    SetLastError(dwError);
    return found;
}

} // namespace

// Registration sits in the base class, so a derived provider gets a valid handle without code of
// its own. The set holds base pointers, hence a handle must be made from the CryptProviderContext
// address.
CryptProviderContext::CryptProviderContext()
{
    std::lock_guard<std::mutex> guard(g_providersLock);
    LiveProviders().insert(this);
}

// Takes g_providersLock, which is not recursive: deleting a context while holding that lock would
// deadlock.
CryptProviderContext::~CryptProviderContext()
{
    std::lock_guard<std::mutex> guard(g_providersLock);
    LiveProviders().erase(this);
}

// This and the four methods below are the defaults for a provider that lacks the operation.
// SoftProviderContext overrides all five.
BOOL CryptProviderContext::SetProvParam(DWORD, const BYTE*, DWORD)
{
    return Fail(NTE_NOT_SUPPORTED);
}
BOOL CryptProviderContext::GenKey(ALG_ID, DWORD, HCRYPTKEY*)
{
    return Fail(NTE_NOT_SUPPORTED);
}
BOOL CryptProviderContext::GetUserKey(DWORD, HCRYPTKEY*)
{
    return Fail(NTE_NOT_SUPPORTED);
}
BOOL CryptProviderContext::ImportKey(const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*)
{
    return Fail(NTE_NOT_SUPPORTED);
}
BOOL CryptProviderContext::CreateHash(ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*)
{
    return Fail(NTE_NOT_SUPPORTED);
}

// Callers count dwIndex up from 0 until ERROR_NO_MORE_ITEMS. The list is fetched anew on each
// call, so no position is kept between calls. The type is written before the name is copied, so a
// call that only asks for the name's size gets it too.
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName)
{
    if (pdwReserved != nullptr || dwFlags != 0 || pcbProvName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::vector<const ProviderEntry*> providers = ProvidersInOrder();
    if (dwIndex >= providers.size()) return Fail(ERROR_NO_MORE_ITEMS);
    if (pdwProvType != nullptr) *pdwProvType = providers[dwIndex]->type;
    // A name of 10 characters needs (10 + 1) * 2 = 22 bytes.
    std::u16string name = NameOf(*providers[dwIndex]);
    // The size is in bytes, with the NUL.
    return CopyOut(name.c_str(), (name.size() + 1) * sizeof(WCHAR),
                   reinterpret_cast<BYTE*>(szProvName), pcbProvName);
}

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags)
{
    return AcquireSoftProvider(phProv, szContainer, szProvider, dwProvType, dwFlags);
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    CryptProviderContext* context = FromHandle(hProv);
    if (context == nullptr) return BadUid();
    // Refused before the delete, so after this error the handle is still live and must still be
    // released.
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    // Keys and hashes hold their own reference to the binding, so those made through this context
    // keep it alive after the context goes.
    delete context;
    return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags)
{
    CryptProviderContext* context = FromHandle(hProv);
    if (context == nullptr) return BadUid();
    // Checked here for every provider; pbData is passed on as given, null included.
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return context->GetProvParam(dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    CryptProviderContext* context = FromHandle(hProv);
    return context == nullptr ? BadUid() : context->SetProvParam(dwParam, pbData, dwFlags);
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    CryptProviderContext* context = FromHandle(hProv);
    return context == nullptr ? BadUid() : context->GenKey(Algid, dwFlags, phKey);
}

// The handle is only checked for being live: the bytes come from OpenSSL's generator, whichever
// provider it names. A zero length succeeds even with a null buffer.
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer)
{
    if (FromHandle(hProv) == nullptr) return BadUid();
    if (dwLen == 0) return TRUE;
    if (pbBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return RAND_bytes(pbBuffer, static_cast<int>(dwLen)) == 1 ? TRUE : Fail(NTE_FAIL);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    CryptProviderContext* context = FromHandle(hProv);
    return context == nullptr ? BadUid() : context->GetUserKey(dwKeySpec, phUserKey);
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey)
{
    CryptProviderContext* context = FromHandle(hProv);
    return context == nullptr ? BadUid()
                              : context->ImportKey(pbData, dwDataLen, hPubKey, dwFlags, phKey);
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash)
{
    CryptProviderContext* context = FromHandle(hProv);
    return context == nullptr ? BadUid() : context->CreateHash(Algid, hKey, dwFlags, phHash);
}

// Takes RSA keys only. The key is decoded, re-encoded as a public key blob and handed to
// CryptImportKey, which is also where hCryptProv is first checked: with a bad handle and a bad
// key, the key's error is reported.
BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD /*dwCertEncodingType*/,
                              PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey)
{
    if (pInfo == nullptr || phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (pInfo->Algorithm.pszObjId == nullptr ||
        std::strcmp(pInfo->Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
        return Fail(NTE_BAD_ALGID);
    }
    // d2i_PublicKey advances the pointer it is given, so it gets a copy and pInfo stays unchanged.
    const unsigned char* p = pInfo->PublicKey.pbData;
    EvpPkeyPtr key(p != nullptr ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p,
                                                static_cast<long>(pInfo->PublicKey.cbData))
                                : nullptr);
    if (!key) return Fail(NTE_BAD_PUBLIC_KEY);
    std::vector<BYTE> blob;
    const HRESULT hr = ExportPublicKeyBlob(KeyFamily::Rsa, key.get(), CALG_RSA_KEYX, blob);
    if (FAILED(hr)) return Fail(hr);
    return CryptImportKey(hCryptProv, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, phKey);
}

// Fills one block: the structure, then the OID string, the parameters and the key bytes, with the
// structure's pointers aimed into that same block. A byte copy of the block elsewhere would still
// point into the first one. A null pInfo asks for the size.
BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                              DWORD dwKeySpec, DWORD /*dwCertEncodingType*/,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo)
{
    if (pcbInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY hKey = 0;
    if (!CryptGetUserKey(hCryptProvOrNCryptKey, dwKeySpec, &hKey)) return FALSE;
    KeyObject* key = KeyFromHandle(hKey);
    std::vector<BYTE> der;
    HRESULT hr = PublicKeyInfoDer(key->family, key->key.get(), der);
    // der holds the encoding by now, so the key can go before parsing and no later return has to
    // free it.
    CryptDestroyKey(hKey);
    if (FAILED(hr)) return Fail(hr);
    // SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }.
    DerReader top(der.data(), der.size());
    DerElement spki, alg, oid, bits, params;
    std::string dotted;
    if (!top.Expect(0x30, spki)) return Fail(CRYPT_E_ASN1_BADTAG);
    DerReader sr(spki);
    // The first content byte of a BIT STRING counts its unused bits. An empty one has no such
    // byte, and bits.length - 1 below would wrap around.
    if (!sr.Expect(0x30, alg) || !sr.Expect(0x03, bits) || bits.length == 0) {
        return Fail(CRYPT_E_ASN1_BADTAG);
    }
    DerReader ar(alg);
    if (!ar.Expect(0x06, oid) || FAILED(OidFromBer(oid.content, oid.length, &dotted))) {
        return Fail(CRYPT_E_ASN1_BADTAG);
    }
    // Parameters are optional. When present they are copied whole, tag and length included: RSA's
    // NULL is the two bytes 05 00.
    bool hasParams = ar.Next(params);
    size_t paramsSize = hasParams ? params.encodedLength : 0;
    // For a 2048-bit RSA key with exponent 65537: 20 + 1 for "1.2.840.113549.1.1.1", 2 for the
    // NULL and 271 - 1 for the key bits, so 293 bytes after the structure.
    size_t total = sizeof(CERT_PUBLIC_KEY_INFO) + dotted.size() + 1 + paramsSize + bits.length - 1;
    if (pInfo == nullptr) {
        *pcbInfo = static_cast<DWORD>(total);
        return TRUE;
    }
    if (*pcbInfo < total) {
        *pcbInfo = static_cast<DWORD>(total);
        return Fail(ERROR_MORE_DATA);
    }
    auto* base = reinterpret_cast<BYTE*>(pInfo);
    BYTE* p = base + sizeof(CERT_PUBLIC_KEY_INFO);
    // Leaves the Parameters pointer and size zero when the key has none.
    std::memset(pInfo, 0, sizeof(CERT_PUBLIC_KEY_INFO));
    pInfo->Algorithm.pszObjId = reinterpret_cast<LPSTR>(p);
    std::memcpy(p, dotted.c_str(), dotted.size() + 1);
    p += dotted.size() + 1;
    if (hasParams) {
        pInfo->Algorithm.Parameters.pbData = p;
        pInfo->Algorithm.Parameters.cbData = static_cast<DWORD>(paramsSize);
        std::memcpy(p, params.start, paramsSize);
        p += paramsSize;
    }
    pInfo->PublicKey.cUnusedBits = bits.content[0];
    pInfo->PublicKey.cbData = static_cast<DWORD>(bits.length - 1);
    pInfo->PublicKey.pbData = p;
    std::memcpy(p, bits.content + 1, bits.length - 1);
    *pcbInfo = static_cast<DWORD>(total);
    return TRUE;
}

// Finds the key by one of two routes, a container in memory attached to the certificate or key
// information naming a stored one, then opens the key once to prove it is there. The output handle
// is zeroed first and set only on success.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* /*pvParameters*/,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey)
{
    if (pCert == nullptr || phCryptProvOrNCryptKey == nullptr) return Fail(E_INVALIDARG);
    *phCryptProvOrNCryptKey = 0;
    HCRYPTPROV hProv = 0;
    KeyProvInfo info;
    BindingPtr memoryKey;
    {
        // Held just long enough to copy the shared pointer; the copy keeps the binding alive
        // afterwards.
        std::lock_guard<std::mutex> guard(CertLock());
        memoryKey = ElementOf(pCert)->memoryKey;
    }
    if (memoryKey) {
        // Uses the container's first key, so a binding attached to a certificate must hold at
        // least one.
        info.keySpec = memoryKey->memory->keys.front().keySpec;
        hProv = NewBoundProvider(memoryKey);
    } else {
        // The certificate's own key information wins; the "MY" stores are searched only when it
        // has none.
        if (!GetKeyProvInfo(pCert, info) && !FindRegisteredKey(pCert, info)) {
            return Fail(CRYPT_E_NO_KEY_PROPERTY);
        }
        // Of the stored flags only the machine bit is carried over. Silence comes from the
        // caller's dwFlags, not from what was stored.
        DWORD acquireFlags = info.flags & CRYPT_MACHINE_KEYSET;
        if (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) acquireFlags |= CRYPT_SILENT;
        if (!CryptAcquireContextW(&hProv, info.container.c_str(), info.provider.c_str(),
                                  info.provType, acquireFlags)) {
            return FALSE;
        }
    }
    HCRYPTKEY hKey = 0;
    if (!CryptGetUserKey(hProv, info.keySpec, &hKey)) {
        // Saved first, since releasing the provider could overwrite the error to be reported.
        DWORD dwError = GetLastError();
        CryptReleaseContext(hProv, 0);
        return Fail(dwError);
    }
    if (dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
        KeyObject* key = KeyFromHandle(hKey);
        EvpPkeyPtr certKey(X509_get_pubkey(CertX509(pCert)));
        // EVP_PKEY_eq gives 0 for different keys and negative values when it can't compare them,
        // so only 1 counts as a match.
        bool same = certKey && EVP_PKEY_eq(key->key.get(), certKey.get()) == 1;
        if (!same) {
            CryptDestroyKey(hKey);
            CryptReleaseContext(hProv, 0);
            return Fail(NTE_BAD_PUBLIC_KEY);
        }
    }
    // The key handle served only for the checks; the caller opens its own with the returned
    // provider and key spec.
    CryptDestroyKey(hKey);
    *phCryptProvOrNCryptKey = hProv;
    if (pdwKeySpec != nullptr) *pdwKeySpec = info.keySpec;
    // Each success creates a new provider handle and none is cached, so the caller must release
    // it.
    if (pfCallerFreeProvOrNCryptKey != nullptr) *pfCallerFreeProvOrNCryptKey = TRUE;
    return TRUE;
}
