/*
 * Serves the CryptoAPI provider, key and hash calls with OpenSSL keys and digests, keeping key
 * pairs in per-provider container storage. AcquireSoftProvider picks a row of the provider table,
 * opens, creates or deletes a container and records the outcome in a shared ProviderBinding. The
 * keys and hashes made through that context hold the same binding, which is how a later call with
 * just a handle still reaches the container. Key and hash handles are object addresses kept in two
 * locked sets, and the Crypt* functions look them up there before touching the object. A hash
 * accepts data until its value is read, set, signed or verified; from then on it is closed to more
 * input.
 */
#include "platform/crypt/SoftProvider.h"

#include "platform/core/StringConv.h"
#include "platform/core/WideString.h"
#include "platform/crypt/SessionKey.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <span>
#include <unistd.h>
#include <unordered_set>

namespace crypt_detail {

namespace {

constexpr DWORD kDeviceImpType = CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE;

// Row order is part of the contract: GetVendorRsaProviderName and GetSm2ProviderName below use
// indexes 4 and 5, so a row added before them shifts both. The four Microsoft rows share one
// storage name, so a container created through one of them can be opened through the others. The
// second column names an environment variable that can replace the default name, or is null. The
// last column marks a device provider, which changes how verification contexts and session keys
// are treated.
const ProviderEntry kProviders[] = {
    {MS_DEF_PROV_W, nullptr, PROV_RSA_FULL, KeyFamily::Rsa, "microsoft-rsa", CRYPT_IMPL_SOFTWARE,
     false},
    {MS_ENHANCED_PROV_W, nullptr, PROV_RSA_FULL, KeyFamily::Rsa, "microsoft-rsa",
     CRYPT_IMPL_SOFTWARE, false},
    {MS_ENH_RSA_AES_PROV_W, nullptr, PROV_RSA_AES, KeyFamily::Rsa, "microsoft-rsa",
     CRYPT_IMPL_SOFTWARE, false},
    {MS_STRONG_PROV_W, nullptr, PROV_RSA_FULL, KeyFamily::Rsa, "microsoft-rsa", CRYPT_IMPL_SOFTWARE,
     false},
    {ZELVANE_RSA_CSP_DEFAULT_NAME, "ZELVANE_RSA_CSP_NAME", PROV_RSA_FULL, KeyFamily::Rsa,
     "vendor-rsa", kDeviceImpType, true},
    {ZELVANE_SM2_CSP_DEFAULT_NAME, "ZELVANE_SM2_CSP_NAME", PROV_RSA_FULL, KeyFamily::Sm2, "sm2",
     kDeviceImpType, true},
};

// Counted in UTF-16 units, as it is compared with the size of a u16string.
constexpr size_t kMaxContainerName = 1024;

// Owns the live objects of one type and hands out their addresses as handles. An incoming handle
// is compared with the set before anything dereferences it, so an unknown or already destroyed
// value is refused rather than followed. Keys and hashes have separate sets, so a key handle is
// not found where a hash is expected.
template <typename T> class HandleSet {
public:
    // Ownership passes from the unique_ptr to the set here; the object then lives until Remove is
    // called with its handle.
    ULONG_PTR Add(std::unique_ptr<T> object)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        T* p = object.release();
        m_live.insert(p);
        return reinterpret_cast<ULONG_PTR>(p);
    }
    // Returns a borrowed pointer, or null for a handle that is not in the set, zero included. The
    // pointer is valid until Remove is called for that handle.
    T* Find(ULONG_PTR h)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        T* p = reinterpret_cast<T*>(h);
        return m_live.count(p) != 0 ? p : nullptr;
    }
    bool Remove(ULONG_PTR h)
    {
        T* p;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            p = reinterpret_cast<T*>(h);
            // Erasing under the lock decides who deletes: of two calls with the same handle one
            // finds the entry, and the other gets false.
            if (m_live.erase(p) == 0) return false;
        }
        // Deleted after the lock is released, so that the destructor, which may also drop the last
        // reference to a binding, does not hold up other handle calls.
        delete p;
        return true;
    }

private:
    std::mutex m_lock;
    std::unordered_set<T*> m_live;
};

HandleSet<KeyObject>& Keys()
{
    // A function-local static is constructed on first use, and C++ makes that construction
    // thread-safe, so handles work even if asked for during static initialisation.
    static HandleSet<KeyObject> keys;
    return keys;
}

HandleSet<HashObject>& Hashes()
{
    static HandleSet<HashObject> hashes;
    return hashes;
}

BOOL CopyText(const std::string& text, BYTE* pbData, DWORD* pdwDataLen)
{
    // The extra byte is the terminating zero, which counts in the reported size: "abc" takes 4
    // bytes.
    return CopyOut(text.c_str(), text.size() + 1, pbData, pdwDataLen);
}

// Names the container used when the caller gives none: the login name of the process's real user,
// or "default" if the account cannot be looked up.
std::u16string DefaultContainerName()
{
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    // A return of 0 with a null result means that the user has no entry, so both are tested.
    // pw_name points into buf, hence the conversion while buf is still alive.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) {
        return Utf8ToUtf16String(pw.pw_name);
    }
    return u"default";
}

// One algorithm as PP_ENUMALGS and PP_ENUMALGS_EX report it, with sizes in bits. EnumAlgorithms
// copies both names with their terminators into fixed arrays of the output record, so a new name
// must fit there.
struct AlgorithmInfo {
    ALG_ID algId;
    DWORD defaultBits, minBits, maxBits;
    const char* name;
    const char* longName;
};

// The RSA limits repeat those that GenKey enforces (512 to 16384, default 2048); change both
// together, or callers will be told of sizes that are then refused.
constexpr AlgorithmInfo kRsaAlgorithms[] = {
    {CALG_3DES, 192, 192, 192, "3DES", "Three Key Triple DES"},
    {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"},
    {CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
    {CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"},
    {CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"},
    {CALG_SSL3_SHAMD5, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {CALG_RSA_SIGN, 2048, 512, 16384, "RSA_SIGN", "RSA Signature"},
    {CALG_RSA_KEYX, 2048, 512, 16384, "RSA_KEYX", "RSA Key Exchange"},
};
constexpr AlgorithmInfo kSm2Algorithms[] = {
    {CALG_SM3, 256, 256, 256, "SM3", "SM3 Hash Algorithm"},
    {CALG_SM2_SIGN, 256, 256, 256, "SM2_SIGN", "SM2 Signature"},
    {CALG_SM2_KEYX, 256, 256, 256, "SM2_KEYX", "SM2 Key Exchange"},
};

// The key spec and key algorithm that a CryptGenKey ALG_ID names.
bool KeyKind(KeyFamily family, ALG_ID algId, DWORD& keySpec, ALG_ID& keyAlg)
{
    // Either form is accepted, the AT_ key spec or the CALG_ identifier of the provider's family.
    // An RSA identifier given for the SM2 family, or the reverse, returns false and leaves both
    // outputs untouched.
    ALG_ID keyx = family == KeyFamily::Rsa ? CALG_RSA_KEYX : CALG_SM2_KEYX;
    ALG_ID sign = family == KeyFamily::Rsa ? CALG_RSA_SIGN : CALG_SM2_SIGN;
    if (algId == AT_KEYEXCHANGE || algId == keyx) {
        keySpec = AT_KEYEXCHANGE;
        keyAlg = keyx;
        return true;
    }
    if (algId == AT_SIGNATURE || algId == sign) {
        keySpec = AT_SIGNATURE;
        keyAlg = sign;
        return true;
    }
    return false;
}

// Closes the plain digest and the ones begun with Z, moving their results into plainValue and
// zValues. An OpenSSL context can be finalised just once, so the finished flag makes repeated
// calls return the kept values. The flag is set after all contexts succeed.
bool FinishHash(HashObject& hash)
{
    if (hash.finished) return true;
    auto final = [&hash](EVP_MD_CTX* ctx, std::vector<BYTE>& out) {
        out.assign(EVP_MAX_MD_SIZE, 0);
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) return false;
        out.resize(len);
        // A digest whose length differs from the size announced through HP_HASHSIZE counts as a
        // failure.
        return len == hash.size;
    };
    if (!final(hash.plain.get(), hash.plainValue)) return false;
    for (auto& [spec, ctx] : hash.withZ) {
        if (!final(ctx.get(), hash.zValues[spec])) return false;
    }
    hash.finished = true;
    return true;
}

// The value that represents the hash to its reader: with Z of the signature key, else of the
// exchange key, for SM2 hashes of a container with keys.
const std::vector<BYTE>& ReportedValue(const HashObject& hash)
{
    // A set value skips the search, since it stands for the hash whichever key is used. Otherwise
    // the signature key's digest is preferred, and the plain digest serves RSA hashes and SM2
    // hashes with no container keys. FinishHash or CryptSetHashParam must have run first.
    if (!hash.valueSet) {
        for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
            auto it = hash.zValues.find(spec);
            if (it != hash.zValues.end()) return it->second;
        }
    }
    return hash.plainValue;
}

// The digest a key signs or verifies: the set value, or the hash begun with that key's Z.
HRESULT DigestFor(HashObject& hash, const KeyObject& key, std::vector<BYTE>& digest)
{
    // Finishing the hash here means that signing or verifying closes it to further data.
    if (!FinishHash(hash)) return NTE_BAD_HASH;
    if (hash.valueSet || hash.family == KeyFamily::Rsa) {
        digest = hash.plainValue;
        return S_OK;
    }
    auto it = hash.zValues.find(key.keySpec);
    // An SM2 digest depends on the key's Z, so a key of spec 0, or one whose spec had no running
    // hash, cannot use it. Such a key works with a value set through CryptSetHashParam, which the
    // branch above returns for any key.
    if (key.keySpec == 0 || it == hash.zValues.end()) return NTE_BAD_KEY;
    digest = it->second;
    return S_OK;
}

// Gives the size of the whole DER SEQUENCE, header included. A first length byte below 0x80 is the
// length itself; otherwise its low seven bits count the length bytes that follow. For 30 82 03 10,
// count is 2, length is 0x0310 = 784 and header is 4, so total is 788.
HRESULT ReadDerLength(const BYTE* pb, size_t& total)
{
    // The certificate's length comes from its own DER header: the call carries none.
    if (pb[0] != 0x30) return CRYPT_E_ASN1_BADTAG;
    size_t header = 2, length = pb[1];
    if (length & 0x80) {
        size_t count = length & 0x7F;
        // A count of 0 is the indefinite form, which DER does not allow. Three length bytes cap
        // the content at 16,777,215 bytes.
        if (count == 0 || count > 3) return CRYPT_E_ASN1_BADTAG;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | pb[2 + i];
        header += count;
    }
    total = header + length;
    return S_OK;
}

} // namespace

// The environment is read at each call, so a provider's name follows the current setting. An empty
// setting counts as unset.
std::u16string NameOf(const ProviderEntry& entry)
{
    if (entry.nameSetting != nullptr) {
        const char* setting = std::getenv(entry.nameSetting);
        if (setting != nullptr && *setting != 0) return Utf8ToUtf16String(setting);
    }
    return entry.defaultName;
}

// Compares without regard to case, against the name in force: once a setting renames a provider,
// its default name no longer finds it. The first matching row wins, and null means no match. The
// name must not be null.
const ProviderEntry* FindProvider(LPCWSTR name)
{
    for (const ProviderEntry& entry : kProviders) {
        if (_wcsicmp(NameOf(entry).c_str(), name) == 0) return &entry;
    }
    return nullptr;
}

std::vector<const ProviderEntry*> ProvidersInOrder()
{
    std::vector<const ProviderEntry*> order;
    for (const ProviderEntry& entry : kProviders)
        order.push_back(&entry);
    // Sorted by the names in force, ignoring case. The stable sort keeps table order for equal
    // names, which can occur when settings give two providers the same one.
    std::stable_sort(order.begin(), order.end(),
                     [](const ProviderEntry* a, const ProviderEntry* b) {
                         return _wcsicmp(NameOf(*a).c_str(), NameOf(*b).c_str()) < 0;
                     });
    return order;
}

HCRYPTKEY NewKeyHandle(std::unique_ptr<KeyObject> key)
{
    return Keys().Add(std::move(key));
}

KeyObject* KeyFromHandle(HCRYPTKEY hKey)
{
    return Keys().Find(hKey);
}

HCRYPTHASH NewHashHandle(std::unique_ptr<HashObject> hash)
{
    return Hashes().Add(std::move(hash));
}

HashObject* HashFromHandle(HCRYPTHASH hHash)
{
    return Hashes().Find(hHash);
}

DWORD ProviderBinding::LoadContainer(Container& out) const
{
    if (!memory) return Folder().Load(container, out);
    // The caller gets a copy, so changes to it do not reach the container held in memory.
    out = *memory;
    return ERROR_SUCCESS;
}

HCRYPTPROV NewBoundProvider(BindingPtr binding)
{
    return ToHCRYPTPROV(new SoftProviderContext(std::move(binding)));
}

// Builds a key object for one key of the container, which is loaded anew each time so that its
// flags and key bytes are current. Only the decoded OpenSSL key is cached in the binding. The
// output is assigned on success alone, and the caller still has to set its binding.
HRESULT LoadContainerKey(const ProviderBinding& binding, DWORD dwKeySpec,
                         std::unique_ptr<KeyObject>& key)
{
    if (!binding.hasContainer) return NTE_NO_KEY;
    Container container;
    DWORD dwError = binding.LoadContainer(container);
    if (dwError != ERROR_SUCCESS) return static_cast<HRESULT>(dwError);
    ContainerKey* stored = container.Find(dwKeySpec);
    if (stored == nullptr) return NTE_NO_KEY;
    auto object = std::make_unique<KeyObject>();
    object->family = binding.entry->family;
    object->keySpec = dwKeySpec;
    object->algId = stored->algId;
    object->flags = stored->flags;
    object->hasPrivate = true;
    // Held from the lookup through decoding to the insertion, so that two threads wanting the same
    // key do not both decode it or change the map together.
    std::lock_guard<std::mutex> lock(binding.decodedLock);
    auto cached = binding.decoded.find(dwKeySpec);
    // The cached key counts only if the stored bytes it was decoded from are the same as now. A
    // key replaced under the same spec therefore misses the cache and is decoded afresh.
    if (cached != binding.decoded.end() && cached->second.der.Get() == stored->privateKey.Get()) {
        // The cache and the key object each free their own reference, so one is added before the
        // same pointer is given to a second owner.
        EVP_PKEY_up_ref(cached->second.key.get());
        object->key.reset(cached->second.key.get());
    } else {
        HRESULT hr = DecodePrivateKey(stored->privateKey, object->family, object->key);
        if (FAILED(hr)) return hr;
        // The decoded key gets a second reference for the cache entry made on the next line;
        // without it, destroying the handle would free the key under the cache.
        EVP_PKEY_up_ref(object->key.get());
        binding.decoded[dwKeySpec] = {stored->privateKey, EvpPkeyPtr(object->key.get())};
    }
    key = std::move(object);
    return S_OK;
}

// Stores a key pair as the container's key of that spec, in place of any earlier one.
HRESULT StoreContainerKey(const ProviderBinding& binding, const KeyObject& key)
{
    // A key imported to stay in memory keeps that container as it was made.
    if (binding.memory) return NTE_PERM;
    // The new entry starts without a certificate, so storing a key also drops the certificate that
    // was kept with the earlier key of that spec.
    ContainerKey stored;
    stored.keySpec = key.keySpec;
    stored.algId = key.algId;
    stored.flags = key.flags;
    HRESULT hr = EncodePrivateKey(key.key.get(), stored.privateKey);
    if (FAILED(hr)) return hr;
    DWORD dwError = binding.Folder().Update(binding.container, [&stored](Container& c) -> DWORD {
        // Removing entries of this spec before the push keeps at most one key per spec in the
        // container; keys of the other spec stay.
        c.keys.erase(std::remove_if(
                         c.keys.begin(), c.keys.end(),
                         [&stored](const ContainerKey& k) { return k.keySpec == stored.keySpec; }),
                     c.keys.end());
        c.keys.push_back(stored);
        return ERROR_SUCCESS;
    });
    return static_cast<HRESULT>(dwError);
}

// Answers from the binding and the provider table. Names are held as UTF-16 but leave here as
// UTF-8 with a terminator.
BOOL SoftProviderContext::GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                       DWORD dwFlags)
{
    const ProviderEntry& entry = *m_binding->entry;
    switch (dwParam) {
    case PP_NAME: return CopyText(Utf16ToUtf8String(NameOf(entry)), pbData, pdwDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        if (!m_binding->hasContainer) return Fail(NTE_BAD_KEYSET);
        return CopyText(Utf16ToUtf8String(m_binding->container), pbData, pdwDataLen);
    case PP_IMPTYPE: return CopyOutDword(entry.impType, pbData, pdwDataLen);
    case PP_VERSION: return CopyOutDword(0x0200, pbData, pdwDataLen);
    case PP_PROVTYPE: return CopyOutDword(entry.type, pbData, pdwDataLen);
    // The two specs are combined as bits, 1 | 2 = 3, meaning that the provider supports both kinds
    // of key, not that the container holds both.
    case PP_KEYSPEC: return CopyOutDword(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
    case PP_ENUMCONTAINERS: return EnumContainers(pbData, pdwDataLen, dwFlags);
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: return EnumAlgorithms(dwParam, pbData, pdwDataLen, dwFlags);
    default: return Fail(NTE_BAD_TYPE);
    }
}

// Steps through a snapshot of the container names kept in the context. The snapshot is taken on
// CRYPT_FIRST, or on the first call if that flag is missing, so containers added or deleted later
// show up after the next CRYPT_FIRST.
BOOL SoftProviderContext::EnumContainers(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    if ((dwFlags & CRYPT_FIRST) || !m_enumerating) {
        std::vector<std::u16string> names;
        DWORD dwError = m_binding->Folder().List(names);
        if (dwError != ERROR_SUCCESS) return Fail(dwError);
        m_containers.clear();
        for (const std::u16string& name : names)
            m_containers.push_back(Utf16ToUtf8String(name));
        m_nextContainer = 0;
        m_enumerating = true;
    }
    if (pbData == nullptr) {
        // The size that holds any of the names.
        size_t longest = 0;
        for (const std::string& name : m_containers)
            longest = std::max(longest, name.size() + 1);
        // A size query does not advance the position. With names "a" and "work" it reports 5,
        // which is 4 characters and the terminator, so one buffer serves the whole enumeration.
        if (longest == 0) return Fail(ERROR_NO_MORE_ITEMS);
        *pdwDataLen = static_cast<DWORD>(longest);
        return TRUE;
    }
    if (m_nextContainer >= m_containers.size()) return Fail(ERROR_NO_MORE_ITEMS);
    // A failed copy returns before the increment, so the caller can retry with a larger buffer and
    // get the same name.
    if (!CopyText(m_containers[m_nextContainer], pbData, pdwDataLen)) return FALSE;
    ++m_nextContainer;
    return TRUE;
}

// Returns one algorithm per call, with the position kept in the context. The table is rebuilt each
// time, but its filter depends on the provider alone, so the index means the same entry from call
// to call. Both parameter forms share that index.
BOOL SoftProviderContext::EnumAlgorithms(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                         DWORD dwFlags)
{
    bool rsa = m_binding->entry->family == KeyFamily::Rsa;
    std::vector<const AlgorithmInfo*> table;
    std::span<const AlgorithmInfo> all = rsa ? std::span<const AlgorithmInfo>(kRsaAlgorithms)
                                             : std::span<const AlgorithmInfo>(kSm2Algorithms);
    for (const AlgorithmInfo& info : all) {
        // Session keys are the software providers' own; the devices' stand-ins make none.
        if (info.algId == CALG_3DES && m_binding->entry->vendor) continue;
        table.push_back(&info);
    }
    if (dwFlags & CRYPT_FIRST) m_nextAlgorithm = 0;
    if (m_nextAlgorithm >= table.size()) return Fail(ERROR_NO_MORE_ITEMS);
    const AlgorithmInfo& info = *table[m_nextAlgorithm];
    BOOL ok;
    if (dwParam == PP_ENUMALGS) {
        PROV_ENUMALGS record{};
        record.aiAlgid = info.algId;
        record.dwBitLen = info.defaultBits;
        record.dwNameLen = static_cast<DWORD>(std::strlen(info.name) + 1);
        std::memcpy(record.szName, info.name, record.dwNameLen);
        ok = CopyOut(&record, sizeof record, pbData, pdwDataLen);
    } else {
        PROV_ENUMALGS_EX record{};
        record.aiAlgid = info.algId;
        record.dwDefaultLen = info.defaultBits;
        record.dwMinLen = info.minBits;
        record.dwMaxLen = info.maxBits;
        record.dwNameLen = static_cast<DWORD>(std::strlen(info.name) + 1);
        std::memcpy(record.szName, info.name, record.dwNameLen);
        record.dwLongNameLen = static_cast<DWORD>(std::strlen(info.longName) + 1);
        std::memcpy(record.szLongName, info.longName, record.dwLongNameLen);
        ok = CopyOut(&record, sizeof record, pbData, pdwDataLen);
    }
    // The position moves on only when a record was really delivered; a size query or a failed copy
    // leaves the same algorithm for the next call.
    if (ok && pbData != nullptr) ++m_nextAlgorithm;
    return ok;
}

BOOL SoftProviderContext::SetProvParam(DWORD dwParam, const BYTE* /*pbData*/, DWORD /*dwFlags*/)
{
    // Software keys carry no PIN; a PIN given for them is accepted and not kept.
    if (dwParam == PP_KEYEXCHANGE_PIN || dwParam == PP_SIGNATURE_PIN) return TRUE;
    return Fail(NTE_BAD_TYPE);
}

// Makes a session key, which stays in its handle, or a key pair, which is also stored when the
// context has a container. Storing comes before the handle is created, so a failed store leaves
// the caller without a key.
BOOL SoftProviderContext::GenKey(ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    KeyFamily family = m_binding->entry->family;
    auto key = std::make_unique<KeyObject>();
    if (Algid == CALG_3DES && family == KeyFamily::Rsa && !m_binding->entry->vendor) {
        HRESULT hr = NewSessionKey(Algid, dwFlags, key);
        if (FAILED(hr)) return Fail(hr);
        key->binding = m_binding;
        *phKey = NewKeyHandle(std::move(key));
        return TRUE;
    }
    if (!KeyKind(family, Algid, key->keySpec, key->algId)) return Fail(NTE_BAD_ALGID);
    // The upper 16 bits of the flags carry the key size. With 0x08000001 the shift gives 0x0800 =
    // 2048 bits, and the low bit is CRYPT_EXPORTABLE. Zero asks for the default.
    DWORD bits = dwFlags >> 16;
    if (family == KeyFamily::Rsa) {
        if (bits == 0) bits = 2048;
        if (bits < 512 || bits > 16384 || bits % 8 != 0) return Fail(NTE_BAD_FLAGS);
    } else if (bits != 0 && bits != 256) {
        return Fail(NTE_BAD_FLAGS);
    }
    key->binding = m_binding;
    key->family = family;
    key->flags = dwFlags & (CRYPT_EXPORTABLE | CRYPT_ARCHIVABLE);
    key->hasPrivate = true;
    HRESULT hr = GenerateKeyPair(family, bits, key->key);
    if (SUCCEEDED(hr) && m_binding->hasContainer) hr = StoreContainerKey(*m_binding, *key);
    if (FAILED(hr)) return Fail(hr);
    // Spec 0 marks a key with no container entry. The certificate calls test for it and then use
    // the key object itself instead of loading a container.
    if (!m_binding->hasContainer) key->keySpec = 0;
    *phKey = NewKeyHandle(std::move(key));
    return TRUE;
}

BOOL SoftProviderContext::GetUserKey(DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::unique_ptr<KeyObject> key;
    HRESULT hr = LoadContainerKey(*m_binding, dwKeySpec, key);
    // A container that no longer exists is reported as a missing key, since the caller asked for a
    // key and not for a container.
    if (FAILED(hr)) return Fail(hr == NTE_BAD_KEYSET ? NTE_NO_KEY : hr);
    key->binding = m_binding;
    *phUserKey = NewKeyHandle(std::move(key));
    return TRUE;
}

// Tells three kinds of blob apart, in order: a wrapped session key, an encrypted key pair and a
// plain key blob. The meaning of hPubKey follows the kind: required for the first, optional for
// the second and refused for the third.
BOOL SoftProviderContext::ImportKey(const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                                    DWORD dwFlags, HCRYPTKEY* phKey)
{
    if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (pbData != nullptr && dwDataLen > 0 && pbData[0] == SIMPLEBLOB) {
        KeyObject* exchange = KeyFromHandle(hPubKey);
        if (exchange == nullptr) return Fail(NTE_BAD_KEY);
        std::unique_ptr<KeyObject> session;
        HRESULT hr = UnwrapSimpleBlob(pbData, dwDataLen, *exchange, session, dwFlags);
        if (FAILED(hr)) return Fail(hr);
        session->binding = m_binding;
        *phKey = NewKeyHandle(std::move(session));
        return TRUE;
    }
    if (IsEncryptedKeyBlob(pbData, dwDataLen)) {
        // The container's exchange key decrypts the blob unless another key is named.
        const KeyObject* decryptKey = nullptr;
        // Zero and an unknown handle are different cases: zero leaves decryptKey null, which
        // selects the container's exchange key, while a handle that is not found is an error.
        if (hPubKey != 0 && (decryptKey = KeyFromHandle(hPubKey)) == nullptr)
            return Fail(NTE_BAD_KEY);
        std::unique_ptr<KeyObject> imported;
        HRESULT hr =
            ImportEncryptedKeyBlob(m_binding, pbData, dwDataLen, decryptKey, dwFlags, imported);
        if (FAILED(hr)) return Fail(hr);
        *phKey = NewKeyHandle(std::move(imported));
        return TRUE;
    }
    if (hPubKey != 0) return Fail(NTE_BAD_KEY); // only plain blobs
    auto key = std::make_unique<KeyObject>();
    bool isPrivate = false;
    HRESULT hr = ImportKeyBlob(pbData, dwDataLen, key->key, key->family, key->algId, isPrivate);
    if (FAILED(hr)) return Fail(hr);
    // The family comes from the blob, so an SM2 key offered to an RSA provider, or the reverse, is
    // stopped here before it can reach the container.
    if (key->family != m_binding->entry->family) return Fail(NTE_BAD_ALGID);
    key->binding = m_binding;
    key->hasPrivate = isPrivate;
    key->flags = dwFlags & (CRYPT_EXPORTABLE | CRYPT_ARCHIVABLE);
    // A private key replaces the container's key of the same spec, which KeyKind derives from the
    // blob's algorithm. Public keys, and private keys imported without a container, exist in the
    // handle alone.
    if (isPrivate && m_binding->hasContainer) {
        ALG_ID keyAlg;
        KeyKind(key->family, key->algId, key->keySpec, keyAlg);
        if (FAILED(hr = StoreContainerKey(*m_binding, *key))) return Fail(hr);
    }
    *phKey = NewKeyHandle(std::move(key));
    return TRUE;
}

// Prepares the running digests that CryptHashData feeds. An SM2 provider accepts SM3 alone; an RSA
// provider accepts the other digests that DigestName knows. Keyed hashes are not supported, so
// hKey must be zero.
BOOL SoftProviderContext::CreateHash(ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                     HCRYPTHASH* phHash)
{
    if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (hKey != 0 || dwFlags != 0) return Fail(hKey != 0 ? NTE_BAD_KEY : NTE_BAD_FLAGS);
    KeyFamily family = m_binding->entry->family;
    bool allowed = family == KeyFamily::Sm2 ? Algid == CALG_SM3
                                            : (Algid != CALG_SM3 && DigestName(Algid) != nullptr);
    if (!allowed) return Fail(NTE_BAD_ALGID);
    EvpMdPtr md(EVP_MD_fetch(nullptr, DigestName(Algid), kDefaultProvider));
    if (!md) return Fail(NTE_BAD_ALGID);
    auto hash = std::make_unique<HashObject>();
    hash->binding = m_binding;
    hash->family = family;
    hash->algId = Algid;
    hash->size = static_cast<size_t>(EVP_MD_get_size(md.get()));
    // Starts a digest and feeds it an optional prefix: nothing for the plain hash, Z for an SM2
    // key. An empty pointer signals failure.
    auto start = [&md](std::vector<BYTE> prefix) {
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
            (!prefix.empty() && EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) != 1)) {
            return EvpMdCtxPtr();
        }
        return ctx;
    };
    hash->plain = start({});
    if (!hash->plain) return Fail(NTE_NO_MEMORY);
    if (family == KeyFamily::Sm2 && m_binding->hasContainer) {
        // The provider's SM3 covers Z of the signing key; which key signs is known only at
        // signing time, so there is one running hash per key of the container.
        for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            std::unique_ptr<KeyObject> key;
            std::vector<BYTE> z;
            if (FAILED(LoadContainerKey(*m_binding, spec, key)) ||
                FAILED(Sm2ZValue(key->key.get(), z))) {
                // A spec without a usable key is no error here; it gets no running hash, and
                // DigestFor later answers NTE_BAD_KEY for it. Z is taken now, so the signing key
                // must be in the container before the hash is created.
                continue;
            }
            EvpMdCtxPtr ctx = start(z);
            if (!ctx) return Fail(NTE_NO_MEMORY);
            hash->withZ[spec] = std::move(ctx);
        }
    }
    *phHash = NewHashHandle(std::move(hash));
    return TRUE;
}

// Resolves the provider, checks the flags, then deletes, opens or creates the container. Deletion
// returns TRUE with a zero handle, because no context is made for it.
BOOL AcquireSoftProvider(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                         DWORD dwProvType, DWORD dwFlags)
{
    if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    const ProviderEntry* entry = nullptr;
    if (szProvider == nullptr || *szProvider == 0) {
        // An empty provider name selects a default by type, which exists for PROV_RSA_FULL and
        // PROV_RSA_AES. The device providers must be asked for by name.
        if (dwProvType == PROV_RSA_FULL) entry = FindProvider(MS_STRONG_PROV_W);
        if (dwProvType == PROV_RSA_AES) entry = FindProvider(MS_ENH_RSA_AES_PROV_W);
        if (entry == nullptr) return Fail(NTE_PROV_TYPE_NOT_DEF);
    } else if ((entry = FindProvider(szProvider)) == nullptr) {
        return Fail(NTE_KEYSET_NOT_DEF);
    }
    if (entry->type != dwProvType) return Fail(NTE_PROV_TYPE_NO_MATCH);

    // Deletion may be combined with the machine and silent flags only. The SM2 family also has a
    // delete code of its own, which is compared as a whole value and so is exempt from the check
    // for unknown bits below.
    bool deleteKeyset = dwFlags != CRYPT_VERIFYCONTEXT &&
                        ((dwFlags & ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT)) == CRYPT_DELETEKEYSET ||
                         (entry->family == KeyFamily::Sm2 && dwFlags == SM2_CSP_DELETEKEYSET));
    const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                        CRYPT_MACHINE_KEYSET | CRYPT_SILENT | CRYPT_DEFAULT_CONTAINER_OPTIONAL;
    if (!deleteKeyset && (dwFlags & ~known) != 0) return Fail(NTE_BAD_FLAGS);
    // CRYPT_VERIFYCONTEXT spans several bits, so the whole mask is compared; a test for non-zero
    // would accept a part of it.
    bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    if (verify && (dwFlags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))) return Fail(NTE_BAD_FLAGS);

    auto binding = std::make_shared<ProviderBinding>();
    binding->entry = entry;
    binding->machine = !deleteKeyset && (dwFlags & CRYPT_MACHINE_KEYSET) != 0;
    bool named = szContainer != nullptr && *szContainer != 0;
    std::u16string container = named ? std::u16string(szContainer) : DefaultContainerName();
    if (container.size() > kMaxContainerName) return Fail(NTE_BAD_KEYSET_PARAM);
    ContainerFolder folder(entry->storage, binding->machine);

    if (deleteKeyset) {
        DWORD dwError = folder.Delete(container);
        return dwError == ERROR_SUCCESS ? TRUE : Fail(dwError);
    }
    if (verify) {
        // Device providers open the named container even for a verification context, as
        // the callers of vendor providers expect; the Microsoft ones never do.
        Container existing;
        // A container that cannot be loaded is not an error for a verification context; the
        // context is then simply made without one.
        if (entry->vendor && named && folder.Load(container, existing) == ERROR_SUCCESS) {
            binding->hasContainer = true;
            // The name recorded in the container is kept, not the caller's spelling, and
            // PP_CONTAINER later reports it.
            binding->container = existing.name;
        }
    } else {
        // CRYPT_NEWKEYSET creates the container first; the load that follows serves both cases and
        // is what makes opening an absent container fail.
        DWORD dwError = (dwFlags & CRYPT_NEWKEYSET) ? folder.Create(container) : ERROR_SUCCESS;
        Container existing;
        if (dwError == ERROR_SUCCESS) dwError = folder.Load(container, existing);
        if (dwError != ERROR_SUCCESS) return Fail(dwError);
        binding->hasContainer = true;
        binding->container = existing.name;
    }
    // The context takes over the binding, and the handle stands for the context from here on.
    auto* context = new SoftProviderContext(std::move(binding));
    *phProv = ToHCRYPTPROV(context);
    return TRUE;
}

} // namespace crypt_detail

using namespace crypt_detail;

std::u16string GetVendorRsaProviderName()
{
    // Fixed index into kProviders: the device RSA row.
    return NameOf(kProviders[4]);
}

std::u16string GetSm2ProviderName()
{
    // Fixed index into kProviders: the SM2 row.
    return NameOf(kProviders[5]);
}

BOOL CryptDestroyKey(HCRYPTKEY hKey)
{
    return Keys().Remove(hKey) ? TRUE : Fail(NTE_BAD_KEY);
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD /*dwFlags*/)
{
    KeyObject* key = KeyFromHandle(hKey);
    if (key == nullptr) return Fail(NTE_BAD_KEY);
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Session keys have no EVP_PKEY to measure, so they branch off before the asymmetric cases.
    if (key->symmetric) return GetSessionKeyParam(*key, dwParam, pbData, pdwDataLen);
    switch (dwParam) {
    case KP_ALGID: return CopyOutDword(key->algId, pbData, pdwDataLen);
    case KP_KEYLEN:
        return CopyOutDword(static_cast<DWORD>(EVP_PKEY_get_bits(key->key.get())), pbData,
                            pdwDataLen);
    // The length is in bits. For RSA it equals the modulus, so a 2048-bit key reports 2048; SM2 is
    // reported as 0, having no block length.
    case KP_BLOCKLEN:
        return CopyOutDword(key->family == KeyFamily::Rsa
                                ? static_cast<DWORD>(EVP_PKEY_get_bits(key->key.get()))
                                : 0,
                            pbData, pdwDataLen);
    case KP_PERMISSIONS:
        return CopyOutDword(CRYPT_READ | ((key->flags & CRYPT_EXPORTABLE) ? CRYPT_EXPORT : 0),
                            pbData, pdwDataLen);
    case KP_CERTIFICATE: {
        std::vector<BYTE> certificate = key->certificate;
        if (key->keySpec != 0) {
            // Read afresh: another process may have set it since the key was opened.
            Container container;
            DWORD dwError = key->binding->LoadContainer(container);
            if (dwError != ERROR_SUCCESS) return Fail(dwError);
            ContainerKey* stored = container.Find(key->keySpec);
            // The container's entry overrides the copy in the key object; if the key has been
            // removed since, the empty vector leads to NTE_NOT_FOUND.
            certificate = stored != nullptr ? stored->certificate : std::vector<BYTE>();
        }
        if (certificate.empty()) return Fail(NTE_NOT_FOUND);
        return CopyOut(certificate, pbData, pdwDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
    }
}

// Attaches a certificate to a key, or clears it when pbData is null. A key of spec 0 keeps it in
// the handle; for other keys it is written to the container, where other handles to the same key
// see it.
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/)
{
    KeyObject* key = KeyFromHandle(hKey);
    if (key == nullptr) return Fail(NTE_BAD_KEY);
    if (key->symmetric) return SetSessionKeyParam(*key, dwParam, pbData);
    if (dwParam != KP_CERTIFICATE) return Fail(NTE_BAD_TYPE);
    std::vector<BYTE> certificate;
    if (pbData != nullptr) {
        size_t total = 0;
        HRESULT hr = ReadDerLength(pbData, total);
        if (FAILED(hr)) return Fail(hr);
        certificate.assign(pbData, pbData + total);
        // Decoding moves the pointer forward, so a separate one is passed. The parsed certificate
        // is used just to refuse bytes that are not X.509; the original bytes are what is stored.
        const unsigned char* p = certificate.data();
        X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(total)));
        if (!parsed) return Fail(CRYPT_E_ASN1_BADTAG);
    }
    if (key->keySpec == 0) {
        key->certificate = std::move(certificate);
        return TRUE;
    }
    DWORD spec = key->keySpec;
    if (key->binding->memory) return Fail(NTE_PERM);
    DWORD dwError =
        key->binding->Folder().Update(key->binding->container, [&](Container& container) -> DWORD {
            ContainerKey* stored = container.Find(spec);
            // The key is looked up again inside the update, because it may have been removed from
            // the container after this handle was opened.
            if (stored == nullptr) return static_cast<DWORD>(NTE_NO_KEY);
            stored->certificate = certificate;
            return ERROR_SUCCESS;
        });
    return dwError == ERROR_SUCCESS ? TRUE : Fail(dwError);
}

// A public key can be exported from any key pair or public key handle. A private key must be RSA,
// be present and carry CRYPT_EXPORTABLE from its generation, import or stored entry; SM2 private
// keys have no export.
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD /*dwFlags*/,
                    BYTE* pbData, DWORD* pdwDataLen)
{
    KeyObject* key = KeyFromHandle(hKey);
    if (key == nullptr || hExpKey != 0) return Fail(NTE_BAD_KEY);
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Session keys never leave the provider.
    if (key->symmetric) return Fail(NTE_BAD_KEY_STATE);
    if (dwBlobType == PUBLICKEYBLOB) {
        std::vector<BYTE> blob;
        HRESULT hr = ExportPublicKeyBlob(key->family, key->key.get(), key->algId, blob);
        return FAILED(hr) ? Fail(hr) : CopyOut(blob, pbData, pdwDataLen);
    }
    if (dwBlobType == PRIVATEKEYBLOB) {
        if (key->family != KeyFamily::Rsa) return Fail(NTE_BAD_TYPE);
        if (!key->hasPrivate || (key->flags & CRYPT_EXPORTABLE) == 0) {
            return Fail(NTE_BAD_KEY_STATE);
        }
        SecretBytes blob;
        HRESULT hr = ExportRsaPrivateKeyBlob(key->key.get(), key->algId, blob);
        return FAILED(hr) ? Fail(hr) : CopyOut(blob.Get(), pbData, pdwDataLen);
    }
    return Fail(NTE_BAD_TYPE);
}

// Feeds the same bytes to the plain digest and to the one of each container key, so that whichever
// key signs later finds its digest complete. An empty piece succeeds even with a null pointer, but
// not on a finished hash.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD /*dwFlags*/)
{
    HashObject* hash = HashFromHandle(hHash);
    if (hash == nullptr) return Fail(NTE_BAD_HASH);
    if (hash->finished) return Fail(NTE_BAD_HASH_STATE);
    if (dwDataLen == 0) return TRUE;
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (EVP_DigestUpdate(hash->plain.get(), pbData, dwDataLen) != 1) return Fail(NTE_FAIL);
    for (auto& [spec, ctx] : hash->withZ) {
        if (EVP_DigestUpdate(ctx.get(), pbData, dwDataLen) != 1) return Fail(NTE_FAIL);
    }
    return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD /*dwFlags*/)
{
    HashObject* hash = HashFromHandle(hHash);
    if (hash == nullptr) return Fail(NTE_BAD_HASH);
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    switch (dwParam) {
    case HP_ALGID: return CopyOutDword(hash->algId, pbData, pdwDataLen);
    case HP_HASHSIZE: return CopyOutDword(static_cast<DWORD>(hash->size), pbData, pdwDataLen);
    case HP_HASHVAL:
        // Asking for the size leaves the hash open, so more data may still follow.
        if (pbData == nullptr) {
            *pdwDataLen = static_cast<DWORD>(hash->size);
            return TRUE;
        }
        // Reading the value ends the hash even if the copy then fails for lack of room; the value
        // stays in the object, so a second read can succeed.
        if (!FinishHash(*hash)) return Fail(NTE_BAD_HASH);
        return CopyOut(ReportedValue(*hash), pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
    }
}

// Replaces whatever has been hashed with a ready-made digest. pbData must point to hash->size
// bytes, for example 32 for SHA-256.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/)
{
    HashObject* hash = HashFromHandle(hHash);
    if (hash == nullptr) return Fail(NTE_BAD_HASH);
    if (dwParam != HP_HASHVAL) return Fail(NTE_BAD_TYPE);
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // The value has the algorithm's size; the call carries no length.
    hash->plainValue.assign(pbData, pbData + hash->size);
    // Digests made with Z would no longer match the set value. With valueSet on, DigestFor and
    // ReportedValue both return plainValue, and the finished flag keeps the running contexts from
    // being finalised over it.
    hash->zValues.clear();
    hash->finished = true;
    hash->valueSet = true;
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hHash)
{
    return Hashes().Remove(hHash) ? TRUE : Fail(NTE_BAD_HASH);
}

// Signs with the key of dwKeySpec from the container that the hash was created under, not with a
// key handle. The size answers come before the digest is finished, so a size query or a short
// buffer leaves the hash open.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR /*szDescription*/, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen)
{
    HashObject* hash = HashFromHandle(hHash);
    if (hash == nullptr) return Fail(NTE_BAD_HASH);
    if (pdwSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~CRYPT_NOHASHOID) != 0) return Fail(NTE_BAD_FLAGS);
    std::unique_ptr<KeyObject> key;
    HRESULT hr = LoadContainerKey(*hash->binding, dwKeySpec, key);
    if (FAILED(hr)) return Fail(hr == NTE_BAD_KEYSET ? NTE_NO_KEY : hr);
    // An RSA signature is as long as the modulus, 256 bytes for 2048 bits; an SM2 signature is two
    // 32-byte numbers, 64 bytes together.
    DWORD size =
        hash->family == KeyFamily::Rsa ? static_cast<DWORD>(EVP_PKEY_get_size(key->key.get())) : 64;
    if (pbSignature == nullptr) {
        *pdwSigLen = size;
        return TRUE;
    }
    if (*pdwSigLen < size) {
        *pdwSigLen = size;
        return Fail(ERROR_MORE_DATA);
    }
    std::vector<BYTE> digest, signature;
    if (FAILED(hr = DigestFor(*hash, *key, digest)) ||
        FAILED(hr = SignDigest(hash->family, key->key.get(), hash->algId, digest,
                               (dwFlags & CRYPT_NOHASHOID) != 0, signature))) {
        return Fail(hr);
    }
    return CopyOut(signature, pbSignature, pdwSigLen);
}

// The key may be a public one, but its family must match that of the hash. For an SM2 hash without
// a set value, the key's spec also selects which Z digest is compared. CRYPT_NOHASHOID has to be
// given just as it was when signing.
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR /*szDescription*/, DWORD dwFlags)
{
    HashObject* hash = HashFromHandle(hHash);
    KeyObject* key = KeyFromHandle(hPubKey);
    if (hash == nullptr) return Fail(NTE_BAD_HASH);
    if (key == nullptr || key->symmetric || key->family != hash->family) return Fail(NTE_BAD_KEY);
    if (pbSignature == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> digest;
    HRESULT hr = DigestFor(*hash, *key, digest);
    if (SUCCEEDED(hr)) {
        hr = VerifyDigest(key->family, key->key.get(), hash->algId, digest,
                          (dwFlags & CRYPT_NOHASHOID) != 0, pbSignature, dwSigLen);
    }
    return FAILED(hr) ? Fail(hr) : TRUE;
}

// Decrypts in place: *pdwDataLen is the ciphertext length on entry and the plaintext length on
// success. Session keys accept a message in several calls, with Final on the last.
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen)
{
    KeyObject* key = KeyFromHandle(hKey);
    if (key == nullptr) return Fail(NTE_BAD_KEY);
    if (hHash != 0) return Fail(NTE_BAD_HASH);
    if (pbData == nullptr || pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (key->symmetric) {
        HRESULT hr = SessionDecrypt(*key, Final, pbData, pdwDataLen);
        return FAILED(hr) ? Fail(hr) : TRUE;
    }
    if (!Final) return Fail(NTE_BAD_DATA); // asymmetric keys decrypt in one piece
    if (!key->hasPrivate) return Fail(NTE_BAD_KEY);
    SecretBytes plain;
    HRESULT hr = DecryptData(key->family, key->key.get(), pbData, *pdwDataLen, dwFlags, plain);
    if (FAILED(hr)) return Fail(hr);
    // The plaintext is never longer than the ciphertext it replaces.
    std::memcpy(pbData, plain.Get().data(), plain.Get().size());
    *pdwDataLen = static_cast<DWORD>(plain.Get().size());
    return TRUE;
}

// Encrypts in place, with *pdwDataLen as the plaintext length on entry and the ciphertext length
// on success. dwBufLen is the room in pbData, which must allow for the growth. A null pbData asks
// for the size alone.
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen)
{
    KeyObject* key = KeyFromHandle(hKey);
    if (key == nullptr) return Fail(NTE_BAD_KEY);
    if (hHash != 0) return Fail(NTE_BAD_HASH);
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (key->symmetric) {
        // With Final, padding always adds at least one byte, so 5 bytes become 8 and 8 bytes
        // become 16. The check precedes SessionEncrypt, so a size query or short buffer leaves the
        // key's message state alone.
        const size_t total = SessionEncryptedSize(Final, *pdwDataLen);
        if (pbData == nullptr || dwBufLen < total) {
            *pdwDataLen = static_cast<DWORD>(total);
            return pbData == nullptr ? TRUE : Fail(ERROR_MORE_DATA);
        }
        HRESULT hr = SessionEncrypt(*key, Final, pbData, pdwDataLen, dwBufLen);
        return FAILED(hr) ? Fail(hr) : TRUE;
    }
    if (!Final) return Fail(NTE_BAD_DATA);
    size_t needed = EncryptedSize(key->family, key->key.get(), *pdwDataLen);
    if (pbData == nullptr) {
        *pdwDataLen = static_cast<DWORD>(needed);
        return TRUE;
    }
    // The needed size is written back before failing, so the caller can enlarge the buffer,
    // restore the plaintext length in *pdwDataLen and call again.
    if (dwBufLen < needed) {
        *pdwDataLen = static_cast<DWORD>(needed);
        return Fail(ERROR_MORE_DATA);
    }
    // The result goes to a separate vector because pbData still holds the plaintext while
    // EncryptData reads it; on failure the caller's data stays as it was.
    std::vector<BYTE> cipher;
    HRESULT hr = EncryptData(key->family, key->key.get(), pbData, *pdwDataLen, dwFlags, cipher);
    if (FAILED(hr)) return Fail(hr);
    std::memcpy(pbData, cipher.data(), cipher.size());
    *pdwDataLen = static_cast<DWORD>(cipher.size());
    return TRUE;
}
