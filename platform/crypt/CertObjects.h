// The objects behind certificate contexts and stores, shared by the certificate files.
//
// A certificate in a store is one element; every context handed out for it is the element's
// CERT_CONTEXT with one more reference on the element and one on its store, so a store lives
// until its last handle is closed and its last context freed. Elements and store lists are
// guarded by one lock.
#pragma once

#include "platform/crypt/CryptInternal.h"

#include <map>
#include <memory>
#include <mutex>

namespace crypt_detail {

struct CertStoreObject;
struct ProviderBinding;

struct CertElement {
    CERT_CONTEXT context{}; // first: a PCCERT_CONTEXT is the element's address
    CERT_INFO info{};
    long refs = 1;
    CertStoreObject* store = nullptr;
    bool deleted = false;
    X509Ptr x509;
    std::vector<BYTE> der;
    std::vector<BYTE> serial; // least significant byte first
    std::string signatureOid;
    std::string publicKeyOid;
    std::vector<std::string> extensionOids;
    std::vector<CERT_EXTENSION> extensions;
    // Properties in their serialized form (CERT_KEY_PROV_INFO_PROP_ID self-relative).
    std::map<DWORD, std::vector<BYTE>> properties;
    // Where a system store keeps the element (index into the store's locations).
    int location = -1;
    // The private key that came with the certificate and stays in this process only; it
    // follows the certificate into memory stores, never into a store that persists.
    std::shared_ptr<const ProviderBinding> memoryKey;
};

std::mutex& CertLock();

inline CertElement* ElementOf(PCCERT_CONTEXT p)
{
    return reinterpret_cast<CertElement*>(const_cast<CERT_CONTEXT*>(p));
}

// A new element (one reference) for the DER certificate; null with the last error set when
// it does not decode.
CertElement* NewElement(const BYTE* pbDer, DWORD cbDer);
// A new element (one reference) for the same certificate as source, without decoding it again.
CertElement* CopyElement(const CertElement& source);

// With the lock held: one more / one less reference of a handed-out context (the element and
// its store).
void RetainContext(CertElement* element);
void ReleaseContext(CertElement* element);
// With the lock held: drops the store's own reference of an element.
void ReleaseElement(CertElement* element);

// With the lock held: the store writes the element through to where it keeps it.
DWORD PersistElement(CertElement* element);

// The stored-property and certificate encoding of a system store's "Blob" value: entries of
// {u32 property id, u32 1, u32 length} and the data, the certificate (id 32) last.
std::vector<BYTE> SerializeElement(const CertElement& element);
// The certificate and properties of a "Blob"; null with the last error set when it holds no
// certificate or is not well formed (see CertAddSerializedElementToStore).
CertElement* ParseSerializedElement(const BYTE* pb, size_t cb);

// The key identifier: the subject key identifier extension, else the SHA-1 of the public key.
std::vector<BYTE> KeyIdentifier(const CertElement& element);

// Properties that are kept with the certificate (not computed from it, not handles).
bool IsStoredProperty(DWORD dwPropId);

} // namespace crypt_detail
