// The software providers: the provider table, provider contexts, key and hash objects.
#pragma once

#include "platform/crypt/CryptProviders.h"
#include "platform/crypt/KeyAlgorithms.h"
#include "platform/crypt/KeyContainer.h"

#include <map>
#include <mutex>

namespace crypt_detail {

struct ProviderEntry {
    LPCWSTR defaultName;
    const char* nameSetting; // environment variable naming it, or null
    DWORD type;
    KeyFamily family;
    const char* storage; // key-container folder; shared by the Microsoft RSA providers
    DWORD impType;
    bool vendor; // stands in for a key device's provider
};

std::u16string NameOf(const ProviderEntry& entry);
const ProviderEntry* FindProvider(LPCWSTR name);
// In the order of their names, as CryptEnumProvidersW lists them.
std::vector<const ProviderEntry*> ProvidersInOrder();

// What a provider handle is bound to; shared with the keys and hashes made through it.
struct ProviderBinding {
    const ProviderEntry* entry = nullptr;
    bool machine = false;
    bool hasContainer = false;
    std::u16string container;
    // A container that lives only in this process (keys imported without persisting them):
    // never written anywhere, its keys wiped when the last provider, key, hash or certificate
    // bound to it goes.
    std::shared_ptr<const Container> memory;
    ContainerFolder Folder() const { return ContainerFolder(entry->storage, machine); }
    // The container's keys, from memory or from its file.
    DWORD LoadContainer(Container& out) const;
    // The key of each spec last decoded through this binding, with the stored bytes it came
    // from: read again while those bytes are unchanged it is shared, not decoded again (a
    // signature asked for its size and then made decodes once).
    struct DecodedKey {
        SecretBytes der;
        EvpPkeyPtr key;
    };
    mutable std::mutex decodedLock;
    mutable std::map<DWORD, DecodedKey> decoded;
};
using BindingPtr = std::shared_ptr<const ProviderBinding>;

struct KeyObject {
    BindingPtr binding;
    KeyFamily family = KeyFamily::Rsa;
    DWORD keySpec = 0; // the container key it is, 0 for a key of no container
    ALG_ID algId = 0;
    DWORD flags = 0;
    EvpPkeyPtr key;
    bool hasPrivate = false;
    std::vector<BYTE> certificate; // for keys of no container
    // A session key (3DES): its bytes, never stored anywhere, wiped with the key object.
    bool symmetric = false;
    SecretBytes secret;
    DWORD mode = CRYPT_MODE_CBC;
    std::vector<BYTE> iv;    // KP_IV, zeros until set
    std::vector<BYTE> chain; // the CBC vector carried between calls without Final
};

struct HashObject {
    BindingPtr binding;
    KeyFamily family = KeyFamily::Rsa;
    ALG_ID algId = 0;
    size_t size = 0;
    EvpMdCtxPtr plain;
    // SM2: one running hash per container key, each begun with that key's Z.
    std::map<DWORD, EvpMdCtxPtr> withZ;
    bool finished = false;
    bool valueSet = false; // HP_HASHVAL was set: that value is what gets signed
    std::vector<BYTE> plainValue;
    std::map<DWORD, std::vector<BYTE>> zValues;
};

HCRYPTKEY NewKeyHandle(std::unique_ptr<KeyObject> key);
KeyObject* KeyFromHandle(HCRYPTKEY hKey);
HCRYPTHASH NewHashHandle(std::unique_ptr<HashObject> hash);
HashObject* HashFromHandle(HCRYPTHASH hHash);

class SoftProviderContext final : public CryptProviderContext {
public:
    explicit SoftProviderContext(BindingPtr binding) : m_binding(std::move(binding)) {}
    BOOL GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) override;
    BOOL SetProvParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags) override;
    BOOL GenKey(ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) override;
    BOOL GetUserKey(DWORD dwKeySpec, HCRYPTKEY* phUserKey) override;
    BOOL ImportKey(const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                   HCRYPTKEY* phKey) override;
    BOOL CreateHash(ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) override;

private:
    BOOL EnumContainers(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
    BOOL EnumAlgorithms(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
    BindingPtr m_binding;
    std::vector<std::string> m_containers;
    size_t m_nextContainer = 0;
    bool m_enumerating = false;
    size_t m_nextAlgorithm = 0;
};

// A new provider handle bound to the binding (an in-memory container's).
HCRYPTPROV NewBoundProvider(BindingPtr binding);

// CryptAcquireContextW for the software providers.
BOOL AcquireSoftProvider(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                         DWORD dwProvType, DWORD dwFlags);

// The container key of a binding, decoded (NTE_NO_KEY when there is none).
HRESULT LoadContainerKey(const ProviderBinding& binding, DWORD dwKeySpec,
                         std::unique_ptr<KeyObject>& key);

// Stores a key pair as the container's key of key.keySpec, in place of any earlier one.
HRESULT StoreContainerKey(const ProviderBinding& binding, const KeyObject& key);

} // namespace crypt_detail
