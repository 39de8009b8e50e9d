// Certificate stores: memory, PKCS#7 and the system stores kept in the registry.
#include "platform/core/StringConv.h"
#include "platform/core/WideString.h"
#include "platform/crypt/CertObjects.h"
#include "platform/crypt/DerCodec.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <unordered_set>

namespace crypt_detail {

// Opens certificate stores, searches them and adds or deletes certificates, writing changes to a
// system store through to the registry. An open call builds a store object, fills it and registers
// it in a process-wide set, against which later calls check their handles. Searches walk the
// store's element list by index, and adds put a copy of the caller's certificate at its end. One
// non-recursive lock guards the set, the lists and the reference counts, so a function holding it
// must not call an exported function that takes it. Each handed-out context counts on both its
// element and its store.
struct StoreLocation {
    HKEY hive;
    std::u16string name;
};

// Owns one reference on each entry of elements, but has no destructor that drops it: a registered
// store has to end through FreeStore. With one open handle and two contexts out, refs is 3.
struct CertStoreObject {
    enum class Kind { Memory, System } kind = Kind::Memory;
    long refs = 1; // open handles and handed-out contexts
    // Adds and deletes are refused with E_ACCESSDENIED; property changes are still accepted but
    // stay in memory.
    bool readOnly = false;
    std::vector<CertElement*> elements; // deleted ones stay until the store goes
    // A system store writes to locations[0]; locations[1] is the machine view of the
    // current user's "CA" and "ROOT".
    std::vector<StoreLocation> locations;
};

namespace {

std::unordered_set<CertStoreObject*>& LiveStores()
{
    static std::unordered_set<CertStoreObject*> stores;
    return stores;
}

// Runs when the last handle or context is gone, so normally only the store's own reference is left
// on each element and ReleaseElement deletes it. The back pointers are cleared first, so an
// element that did outlive the store would be released as a standalone one.
void FreeStore(CertStoreObject* store)
{
    LiveStores().erase(store);
    for (CertElement* el : store->elements) {
        el->store = nullptr;
        el->context.hCertStore = nullptr;
        ReleaseElement(el);
    }
    delete store;
}

void StoreRelease(CertStoreObject* store)
{
    if (--store->refs == 0) FreeStore(store);
}

// The handle is looked up by value and not dereferenced, so the check itself does not read a store
// that has been freed. The caller holds CertLock, which guards the set and keeps the result alive
// while it is used.
CertStoreObject* StoreOf(HCERTSTORE h)
{
    auto* store = static_cast<CertStoreObject*>(h);
    return LiveStores().count(store) != 0 ? store : nullptr;
}

const char16_t kSystemCertificates[] = u"Software\\Microsoft\\SystemCertificates\\";

// The registry key name of a certificate: the 20 bytes of its SHA-1 as 40 hex digits. It depends
// on the DER alone, so two copies of one certificate share an entry and the later write replaces
// the earlier one's properties.
std::u16string Thumbprint(const CertElement& el)
{
    const std::vector<BYTE> hash = Digest("SHA1", el.der.data(), el.der.size());
    return HexUpper(hash.data(), hash.size());
}

std::u16string CertificatesPath(const StoreLocation& location)
{
    return kSystemCertificates + location.name + u"\\Certificates";
}

DWORD WriteElement(const StoreLocation& location, const CertElement& el)
{
    HKEY key = nullptr;
    std::u16string path = CertificatesPath(location) + u"\\" + Thumbprint(el);
    // RegCreateKeyExW opens the key or creates it along with any missing parents. Opening a store
    // creates nothing, so a new store's key first appears with the first certificate written here.
    LSTATUS status = RegCreateKeyExW(location.hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                     &key, nullptr);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    std::vector<BYTE> blob = SerializeElement(el);
    status =
        RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(key);
    return static_cast<DWORD>(status);
}

DWORD EraseElement(const StoreLocation& location, const CertElement& el)
{
    std::u16string path = CertificatesPath(location) + u"\\" + Thumbprint(el);
    LSTATUS status = RegDeleteTreeW(location.hive, path.c_str());
    // An entry that is already gone, perhaps removed by another process, is the result the caller
    // wanted, so it counts as success.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(status);
}

// The entry's "Blob" value, whichever whole version of it is there when it is read.
LSTATUS ReadBlob(HKEY entry, std::vector<BYTE>& blob)
{
    constexpr int kAttempts = 8; // each retry means another writer replaced it meanwhile
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        DWORD cb = 0;
        // The first query gets only the size and the second the data. If the value grew in
        // between, the second reports ERROR_MORE_DATA and the loop starts again with a fresh size;
        // if it shrank, the resize after the read cuts the buffer to what was returned.
        LSTATUS status = RegQueryValueExW(entry, u"Blob", nullptr, nullptr, nullptr, &cb);
        if (status != ERROR_SUCCESS) return status;
        blob.resize(cb);
        status = RegQueryValueExW(entry, u"Blob", nullptr, nullptr, blob.data(), &cb);
        if (status == ERROR_MORE_DATA) continue;
        if (status == ERROR_SUCCESS) blob.resize(cb);
        return status;
    }
    return ERROR_MORE_DATA;
}

// Appends the certificates of one location to a store that is not registered yet, which is why it
// works without the lock. A missing or unreadable key adds nothing and is not an error, so a
// predefined store with no key opens empty.
void LoadLocation(CertStoreObject* store, int index)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(store->locations[index].hive,
                      CertificatesPath(store->locations[index]).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[REG_MAX_KEY_NAME + 1];
        DWORD cch = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        // Another process may delete the entry after the listing named it, or replace its blob
        // between the size query and the read: a vanished entry is passed over, a replaced blob
        // is read again whole.
        HKEY entry = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        std::vector<BYTE> blob;
        if (ReadBlob(entry, blob) != ERROR_SUCCESS) blob.clear();
        RegCloseKey(entry);
        // An entry that does not hold a certificate is passed over, as a damaged one would be.
        CertElement* el = blob.empty() ? nullptr : ParseSerializedElement(blob.data(), blob.size());
        if (el == nullptr) continue;
        // Certificates are the same when their DER is equal. Locations are loaded in index order,
        // so one present in both the user's and the machine's ROOT keeps the user's copy, with
        // location 0 and that copy's properties.
        bool duplicate =
            std::any_of(store->elements.begin(), store->elements.end(),
                        [el](const CertElement* other) { return other->der == el->der; });
        if (duplicate) {
            // Nobody else has seen this element, so it is deleted directly instead of through its
            // reference count.
            delete el;
            continue;
        }
        el->store = store;
        // Remembered so that later property writes and deletes go back to the key the element was
        // read from, which for index 1 is the machine's.
        el->location = index;
        el->context.hCertStore = store;
        store->elements.push_back(el);
    }
    RegCloseKey(key);
}

// These names count as existing even when the registry has no key for them, so
// CERT_STORE_OPEN_EXISTING_FLAG accepts them on a fresh profile. The comparison ignores case: "my"
// and "MY" are the same store.
bool IsPredefinedStore(const std::u16string& name)
{
    for (const char16_t* known : {u"MY", u"CA", u"ROOT", u"ADDRESSBOOK", u"TRUST", u"DISALLOWED",
                                  u"REQUEST", u"TRUSTEDPEOPLE", u"TRUSTEDPUBLISHER"}) {
        if (_wcsicmp(name.c_str(), known) == 0) return true;
    }
    return false;
}

// Any failure to open the key for reading, not only a missing key, gives false.
bool StoreKeyExists(const StoreLocation& location)
{
    HKEY key = nullptr;
    std::u16string path = kSystemCertificates + location.name;
    if (RegOpenKeyExW(location.hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Makes a finished store visible to StoreOf. It comes last in opening, so the store can be filled
// without the lock and other threads cannot find it half loaded. It takes CertLock itself, so the
// caller must not hold it.
HCERTSTORE Register(CertStoreObject* store)
{
    std::lock_guard<std::mutex> guard(CertLock());
    LiveStores().insert(store);
    return store;
}

HCERTSTORE OpenSystemStore(const std::u16string& name, DWORD dwFlags)
{
    // The name becomes a single component of a registry path. With a backslash in it, "A\B" would
    // address a key below store "A" instead of a store of its own.
    if (name.empty() || name.size() > REG_MAX_KEY_NAME || name.find(u'\\') != name.npos) {
        return FailNull<void>(E_INVALIDARG);
    }
    DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE) {
        return FailNull<void>(E_INVALIDARG);
    }
    HKEY hive = location == CERT_SYSTEM_STORE_CURRENT_USER ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    StoreLocation primary{hive, name};
    // Deleting opens no store, so the result is null on success as well and the caller tells the
    // outcome from the last error. That is why it is set to ERROR_SUCCESS explicitly; a store that
    // was not there also counts as deleted.
    if (dwFlags & CERT_STORE_DELETE_FLAG) {
        std::u16string path = kSystemCertificates + name;
        LSTATUS status = RegDeleteTreeW(hive, path.c_str());
        SetLastError(status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(status));
        return nullptr;
    }
    bool exists = IsPredefinedStore(name) || StoreKeyExists(primary);
    if ((dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) && !exists) {
        return FailNull<void>(static_cast<HRESULT>(ERROR_FILE_NOT_FOUND));
    }
    // Tests the key itself and not exists: a predefined name always counts as existing, and "MY"
    // could otherwise never be created new.
    if ((dwFlags & CERT_STORE_CREATE_NEW_FLAG) && StoreKeyExists(primary)) {
        return FailNull<void>(static_cast<HRESULT>(ERROR_FILE_EXISTS));
    }
    bool readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
    if (!readOnly) {
        // Opening for writing needs write access to the hive, as a user without
        // administrator rights finds for the machine's stores.
        HKEY probe = nullptr;
        LSTATUS status = RegOpenKeyExW(hive, nullptr, 0, KEY_WRITE, &probe);
        if (status == ERROR_SUCCESS) RegCloseKey(probe);
        // Only a denial matters here; other failures of the probe are ignored. With
        // CERT_STORE_MAXIMUM_ALLOWED_FLAG a denial turns the store read-only instead of failing
        // the open.
        if (status == ERROR_ACCESS_DENIED) {
            if ((dwFlags & CERT_STORE_MAXIMUM_ALLOWED_FLAG) == 0) {
                return FailNull<void>(static_cast<HRESULT>(ERROR_ACCESS_DENIED));
            }
            readOnly = true;
        }
    }
    auto* store = new CertStoreObject;
    store->kind = CertStoreObject::Kind::System;
    store->readOnly = readOnly;
    store->locations.push_back(primary);
    // The user's CA and ROOT also show the machine's certificates. The machine location has to
    // come second, because index 0 receives new certificates and wins over duplicates.
    if (hive == HKEY_CURRENT_USER &&
        (_wcsicmp(name.c_str(), u"CA") == 0 || _wcsicmp(name.c_str(), u"ROOT") == 0)) {
        store->locations.push_back(StoreLocation{HKEY_LOCAL_MACHINE, name});
    }
    for (size_t i = 0; i < store->locations.size(); ++i)
        LoadLocation(store, static_cast<int>(i));
    return Register(store);
}

// The certificates of a DER ContentInfo holding SignedData, whatever its content type.
HCERTSTORE OpenPkcs7Store(const CRYPT_DATA_BLOB* blob)
{
    if (blob == nullptr || (blob->pbData == nullptr && blob->cbData > 0)) {
        return FailNull<void>(E_INVALIDARG);
    }
    // Walks down by DER tag: SEQUENCE 0x30 (ContentInfo), OBJECT IDENTIFIER 0x06, explicit [0]
    // 0xA0, then the SignedData SEQUENCE. Inside that come the version 0x02, the digest algorithms
    // SET 0x31 and the encapsulated content 0x30, which are read only to step past them.
    DerReader top(blob->pbData, blob->cbData);
    DerElement info, oid, explicitContent, signedData, e;
    if (!top.Expect(0x30, info)) return FailNull<void>(CRYPT_E_ASN1_BADTAG);
    DerReader ir(info);
    if (!ir.Expect(0x06, oid) || !ir.Expect(0xA0, explicitContent)) {
        return FailNull<void>(CRYPT_E_ASN1_BADTAG);
    }
    DerReader er(explicitContent);
    if (!er.Expect(0x30, signedData)) return FailNull<void>(CRYPT_E_ASN1_BADTAG);
    DerReader sr(signedData);
    if (!sr.Expect(0x02, e) || !sr.Expect(0x31, e) || !sr.Expect(0x30, e)) {
        return FailNull<void>(CRYPT_E_ASN1_BADTAG);
    }
    auto store = std::make_unique<CertStoreObject>();
    DerElement certificates;
    // The certificates field is an optional [0], so a message without it gives an empty store, not
    // an error. The store keeps the default Memory kind, and later changes to it are not written
    // anywhere.
    if (sr.Expect(0xA0, certificates)) {
        DerReader cr(certificates);
        DerElement cert;
        while (cr.Next(cert)) {
            if (cert.tag != 0x30) continue; // attribute certificates and the like
            CertElement* el = NewElement(cert.start, static_cast<DWORD>(cert.encodedLength));
            if (el == nullptr) {
                // The unique_ptr frees only the store object, so the elements gathered so far are
                // deleted by hand. One certificate that does not decode fails the whole open, with
                // the last error left by NewElement.
                for (CertElement* done : store->elements)
                    delete done;
                return nullptr;
            }
            el->store = store.get();
            el->context.hCertStore = store.get();
            store->elements.push_back(el);
        }
    }
    return Register(store.release());
}

// Compares encoded bytes, so two names that read alike but use different DER string types do not
// match. Empty blobs are equal without looking at their pointers, which may be null.
bool SameBlob(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b)
{
    return a.cbData == b.cbData &&
           (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool SameBytes(const std::vector<BYTE>& a, const CRYPT_HASH_BLOB& b)
{
    return a.size() == b.cbData && (a.empty() || std::memcmp(a.data(), b.pbData, a.size()) == 0);
}

// Case-insensitive search in the name's simple string form. The first call returns the length
// including the terminator and the second fills the buffer. An empty text matches any name.
bool NameContains(const CERT_NAME_BLOB& name, LPCWSTR text)
{
    if (text == nullptr) return false;
    DWORD cch = CertNameToStrW(X509_ASN_ENCODING, &name, CERT_SIMPLE_NAME_STR, nullptr, 0);
    std::u16string s(cch, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, &name, CERT_SIMPLE_NAME_STR, s.data(), cch);
    return *text == 0 || StrStrIW(s.c_str(), text) != nullptr;
}

// Tests one element against a search. The find type alone decides what para points to, and it is
// cast unchecked, so the caller must have ruled out null for all types but CERT_FIND_ANY. Digests
// are computed anew for each element tested.
bool Matches(const CertElement& el, DWORD dwFindType, const void* para)
{
    const CERT_INFO& info = el.info;
    switch (dwFindType) {
    case CERT_FIND_ANY: return true;
    case CERT_FIND_SHA1_HASH:
        return SameBytes(Digest("SHA1", el.der.data(), el.der.size()),
                         *static_cast<const CRYPT_HASH_BLOB*>(para));
    case CERT_FIND_MD5_HASH:
        return SameBytes(Digest("MD5", el.der.data(), el.der.size()),
                         *static_cast<const CRYPT_HASH_BLOB*>(para));
    case CERT_FIND_PROPERTY: {
        DWORD id = *static_cast<const DWORD*>(para);
        return el.properties.count(id) != 0;
    }
    case CERT_FIND_ISSUER_NAME:
        return SameBlob(info.Issuer, *static_cast<const CERT_NAME_BLOB*>(para));
    case CERT_FIND_SUBJECT_NAME:
        return SameBlob(info.Subject, *static_cast<const CERT_NAME_BLOB*>(para));
    case CERT_FIND_ISSUER_STR_W: return NameContains(info.Issuer, static_cast<LPCWSTR>(para));
    case CERT_FIND_SUBJECT_STR_W: return NameContains(info.Subject, static_cast<LPCWSTR>(para));
    case CERT_FIND_SUBJECT_CERT: {
        const auto* other = static_cast<const CERT_INFO*>(para);
        // A signer named by subject key identifier carries it in place of the issuer.
        std::vector<BYTE> keyId;
        // An empty serial number marks the case where the issuer field may hold a key identifier.
        // If KeyIdOfSignerName finds none there, the ordinary issuer and serial comparison below
        // decides.
        if (other->SerialNumber.cbData == 0 && other->Issuer.pbData != nullptr &&
            KeyIdOfSignerName(other->Issuer.pbData, other->Issuer.cbData, &keyId))
            return KeyIdentifier(el) == keyId;
        return SameBlob(info.Issuer, other->Issuer) &&
               SameBlob(info.SerialNumber, other->SerialNumber);
    }
    // Compares the encoding and not the address, so a context from another store finds its
    // counterpart here.
    case CERT_FIND_EXISTING: {
        const auto* other = static_cast<PCCERT_CONTEXT>(para);
        return other->cbCertEncoded == el.der.size() &&
               std::memcmp(other->pbCertEncoded, el.der.data(), el.der.size()) == 0;
    }
    case CERT_FIND_KEY_IDENTIFIER:
        return SameBytes(KeyIdentifier(el), *static_cast<const CRYPT_HASH_BLOB*>(para));
    case CERT_FIND_CERT_ID: {
        const auto* id = static_cast<const CERT_ID*>(para);
        switch (id->dwIdChoice) {
        case CERT_ID_ISSUER_SERIAL_NUMBER:
            return SameBlob(info.Issuer, id->IssuerSerialNumber.Issuer) &&
                   SameBlob(info.SerialNumber, id->IssuerSerialNumber.SerialNumber);
        case CERT_ID_KEY_IDENTIFIER: return SameBytes(KeyIdentifier(el), id->KeyId);
        case CERT_ID_SHA1_HASH:
            return SameBytes(Digest("SHA1", el.der.data(), el.der.size()), id->HashId);
        default: return false;
        }
    }
    default: return false;
    }
}

// Has to list the same types as Matches. A type missing here is refused with E_INVALIDARG before
// the search; one missing only in Matches would look like a certificate that is not there.
bool KnownFindType(DWORD t)
{
    switch (t) {
    case CERT_FIND_ANY:
    case CERT_FIND_SHA1_HASH:
    case CERT_FIND_MD5_HASH:
    case CERT_FIND_PROPERTY:
    case CERT_FIND_ISSUER_NAME:
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_SUBJECT_CERT:
    case CERT_FIND_EXISTING:
    case CERT_FIND_KEY_IDENTIFIER:
    case CERT_FIND_CERT_ID: return true;
    default: return false;
    }
}

// The next live element after prev that matches, retained; prev released. Lock held.
PCCERT_CONTEXT FindNext(CertStoreObject* store, PCCERT_CONTEXT prev, DWORD dwFindType,
                        const void* para)
{
    size_t start = 0;
    // The search resumes by position: if prev is element 2, it starts at 3. Deleted elements keep
    // their place in the list, so an enumeration can go on from a certificate deleted meanwhile. A
    // prev from another store is released and refused.
    if (prev != nullptr) {
        CertElement* prevElement = ElementOf(prev);
        auto it = std::find(store->elements.begin(), store->elements.end(), prevElement);
        if (it == store->elements.end()) {
            ReleaseContext(prevElement);
            return FailNull<const CERT_CONTEXT>(E_INVALIDARG);
        }
        start = static_cast<size_t>(it - store->elements.begin()) + 1;
    }
    CertElement* found = nullptr;
    for (size_t i = start; i < store->elements.size() && found == nullptr; ++i) {
        CertElement* el = store->elements[i];
        if (!el->deleted && Matches(*el, dwFindType, para)) found = el;
    }
    if (found != nullptr) RetainContext(found); // before prev: it may hold the last store reference
    if (prev != nullptr) ReleaseContext(ElementOf(prev));
    if (found == nullptr) return FailNull<const CERT_CONTEXT>(CRYPT_E_NOT_FOUND);
    return &found->context;
}

CertElement* FindSame(CertStoreObject* store, const std::vector<BYTE>& der)
{
    for (CertElement* el : store->elements)
        if (!el->deleted && el->der == der) return el;
    return nullptr;
}

} // namespace

// The two counts must move together, because ReleaseContext takes one off each. A standalone
// element has no store and counts only itself.
void RetainContext(CertElement* element)
{
    ++element->refs;
    if (element->store != nullptr) ++element->store->refs;
}

void ReleaseElement(CertElement* element)
{
    if (--element->refs == 0) delete element;
}

void ReleaseContext(CertElement* element)
{
    CertStoreObject* store = element->store;
    if (store == nullptr) {
        ReleaseElement(element);
        return;
    }
    // The element's count cannot reach zero here, so it is not tested. StoreRelease may free the
    // store and with it this element, so neither may be touched after the call.
    --element->refs; // the store still holds the element
    StoreRelease(store);
}

DWORD PersistElement(CertElement* element)
{
    CertStoreObject* store = element->store;
    // A read-only store keeps property changes in memory, as does every non-system store.
    if (store == nullptr || element->deleted || store->kind != CertStoreObject::Kind::System ||
        store->readOnly || element->location < 0) {
        return ERROR_SUCCESS;
    }
    return WriteElement(store->locations[static_cast<size_t>(element->location)], *element);
}

} // namespace crypt_detail

using namespace crypt_detail;

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/,
                         HCRYPTPROV_LEGACY /*hCryptProv*/, DWORD dwFlags, const void* pvPara)
{
    // The provider constants are small integers cast to a string pointer, so they are compared by
    // value and not read as text. A provider given as a real string matches none of them and ends
    // at the last line.
    if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) {
        auto* store = new CertStoreObject;
        store->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
        return Register(store);
    }
    if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W) {
        if (pvPara == nullptr) return FailNull<void>(E_INVALIDARG);
        return OpenSystemStore(static_cast<LPCWSTR>(pvPara), dwFlags);
    }
    if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A) {
        if (pvPara == nullptr) return FailNull<void>(E_INVALIDARG);
        return OpenSystemStore(Utf8ToUtf16String(static_cast<LPCSTR>(pvPara)), dwFlags);
    }
    if (lpszStoreProvider == CERT_STORE_PROV_PKCS7) {
        return OpenPkcs7Store(static_cast<const CRYPT_DATA_BLOB*>(pvPara));
    }
    if (lpszStoreProvider == CERT_STORE_PROV_MSG) return OpenMessageCertStore(pvPara);
    return FailNull<void>(static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)); // no such store provider
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                  PCERT_INFO pCertId)
{
    if (pCertId == nullptr) return FailNull<const CERT_CONTEXT>(E_INVALIDARG);
    return CertFindCertificateInStore(hCertStore, dwCertEncodingType, 0, CERT_FIND_SUBJECT_CERT,
                                      pCertId, nullptr);
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, hProv, CERT_SYSTEM_STORE_CURRENT_USER,
                         szSubsystemProtocol);
}

HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore)
{
    std::lock_guard<std::mutex> guard(CertLock());
    CertStoreObject* store = StoreOf(hCertStore);
    if (store == nullptr) return FailNull<void>(E_INVALIDARG);
    ++store->refs;
    return store;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags)
{
    if (hCertStore == nullptr) return TRUE;
    std::lock_guard<std::mutex> guard(CertLock());
    CertStoreObject* store = StoreOf(hCertStore);
    if (store == nullptr) return Fail(E_INVALIDARG);
    // Contexts still out keep the store alive even with CERT_CLOSE_STORE_FORCE_FLAG, so that
    // they never point at freed memory.
    bool pending = store->refs > 1;
    StoreRelease(store);
    if (pending && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG)) return Fail(CRYPT_E_PENDING_CLOSE);
    return TRUE;
}

// Takes over the caller's reference on the previous context, as the search does, so a loop must
// not free it itself; only a loop left early has a context to free.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext)
{
    return CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr,
                                      pPrevCertContext);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/,
                                          DWORD /*dwFindFlags*/, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext)
{
    std::lock_guard<std::mutex> guard(CertLock());
    CertStoreObject* store = StoreOf(hCertStore);
    bool needsPara = dwFindType != CERT_FIND_ANY;
    if (store == nullptr || !KnownFindType(dwFindType) || (needsPara && pvFindPara == nullptr)) {
        // The previous context is consumed on failure too, so the caller has the same duty
        // whatever the result.
        if (pPrevCertContext != nullptr) ReleaseContext(ElementOf(pPrevCertContext));
        return FailNull<const CERT_CONTEXT>(E_INVALIDARG);
    }
    return FindNext(store, pPrevCertContext, dwFindType, pvFindPara);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext)
{
    if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
    if (pCertContext == nullptr || dwAddDisposition < CERT_STORE_ADD_NEW ||
        dwAddDisposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        return Fail(E_INVALIDARG);
    }
    const CertElement* source = ElementOf(pCertContext);
    CertElement* added = CopyElement(*source);
    if (added == nullptr) return FALSE;
    // Owns the copy until it joins the store; each early return below frees it. Its count is not
    // needed for that, since no one else holds it yet.
    std::unique_ptr<CertElement> fresh(added);

    std::lock_guard<std::mutex> guard(CertLock());
    CertStoreObject* store = StoreOf(hCertStore);
    if (store == nullptr) return Fail(E_INVALIDARG);
    if (store->readOnly) return Fail(E_ACCESSDENIED);
    // Copied under the lock, since another thread may be changing the source's properties.
    fresh->properties = source->properties;
    if (store->kind == CertStoreObject::Kind::Memory) fresh->memoryKey = source->memoryKey;
    CertElement* existing = FindSame(store, fresh->der);
    bool inherit = dwAddDisposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
                   dwAddDisposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
    if (existing != nullptr) {
        switch (dwAddDisposition) {
        case CERT_STORE_ADD_NEW:
        case CERT_STORE_ADD_NEWER: // the same certificate is never newer than itself
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES: return Fail(CRYPT_E_EXISTS);
        case CERT_STORE_ADD_USE_EXISTING: {
            // Properties the stored certificate already has win and only missing ones are added:
            // {2: A} joined with {2: B, 11: C} gives {2: A, 11: C}. If nothing was added the
            // registry is left alone, and if the write fails the old map is put back so that
            // memory and registry agree.
            std::map<DWORD, std::vector<BYTE>> before = existing->properties;
            for (const auto& [id, value] : fresh->properties)
                existing->properties.emplace(id, value);
            if (existing->properties != before) {
                DWORD dwError = PersistElement(existing);
                if (dwError != ERROR_SUCCESS) {
                    existing->properties = std::move(before);
                    return Fail(dwError);
                }
            }
            if (ppStoreContext != nullptr) {
                RetainContext(existing);
                *ppStoreContext = &existing->context;
            }
            return TRUE;
        }
        default: break;
        }
        // Here the new certificate's own values win and the old ones fill the gaps, the reverse of
        // CERT_STORE_ADD_USE_EXISTING.
        if (inherit) {
            for (const auto& [id, value] : existing->properties)
                fresh->properties.emplace(id, value);
        }
    }
    CertElement* el = fresh.release();
    // The store and location must be set before PersistElement, which finds the registry key
    // through them. New certificates go to location 0 even if the same one was loaded from the
    // machine's.
    el->store = store;
    el->context.hCertStore = store;
    el->location = store->kind == CertStoreObject::Kind::System ? 0 : -1;
    DWORD dwError = PersistElement(el);
    if (dwError != ERROR_SUCCESS) {
        // Not in the list yet, so it can be deleted outright. The write comes before any change to
        // the list, so a failure leaves the existing certificate in place.
        delete el;
        return Fail(dwError);
    }
    // The replaced certificate leaves the store. CERT_STORE_ADD_ALWAYS keeps both in memory
    // stores; a system store keeps one registry entry per certificate and location.
    if (existing != nullptr) {
        bool keepBoth = dwAddDisposition == CERT_STORE_ADD_ALWAYS &&
                        (store->kind == CertStoreObject::Kind::Memory || existing->location != 0);
        // Only marked, because contexts may still point at it. No registry entry is erased: at
        // location 0 the write above already replaced it under the same name, and a machine entry
        // stays in its hive.
        if (!keepBoth) existing->deleted = true;
    }
    store->elements.push_back(el);
    if (ppStoreContext != nullptr) {
        RetainContext(el);
        *ppStoreContext = &el->context;
    }
    return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext)
{
    if (ppCertContext != nullptr) *ppCertContext = nullptr;
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    if (cert == nullptr) return FALSE;
    BOOL ok = CertAddCertificateContextToStore(hCertStore, cert, dwAddDisposition, ppCertContext);
    // The last error is saved across the free, which could change it, so that the caller sees the
    // result of the add. The store holds its own copy, so freeing this context does not affect it.
    DWORD dwError = GetLastError();
    CertFreeCertificateContext(cert);
    SetLastError(dwError);
    return ok;
}

BOOL CertAddSerializedElementToStore(HCERTSTORE hCertStore, const BYTE* pbElement, DWORD cbElement,
                                     DWORD dwAddDisposition, DWORD /*dwFlags*/,
                                     DWORD dwContextTypeFlags, DWORD* pdwContextType,
                                     const void** ppvContext)
{
    if (ppvContext != nullptr) *ppvContext = nullptr;
    if ((dwContextTypeFlags & CERT_STORE_CERTIFICATE_CONTEXT_FLAG) == 0 ||
        (pbElement == nullptr && cbElement != 0))
        return Fail(E_INVALIDARG);
    CertElement* el = ParseSerializedElement(pbElement, cbElement);
    if (el == nullptr) return FALSE;
    if (pdwContextType != nullptr) *pdwContextType = CERT_STORE_CERTIFICATE_CONTEXT;
    PCCERT_CONTEXT cert = &el->context;
    // Without a store the parsed certificate itself is handed out, and its single reference
    // becomes the caller's. If the caller wants no context either, the call only checks that the
    // element parses.
    if (hCertStore == nullptr) {
        if (ppvContext != nullptr)
            *ppvContext = cert;
        else
            CertFreeCertificateContext(cert);
        return TRUE;
    }
    PCCERT_CONTEXT added = nullptr;
    BOOL ok = CertAddCertificateContextToStore(hCertStore, cert, dwAddDisposition,
                                               ppvContext != nullptr ? &added : nullptr);
    DWORD dwError = GetLastError();
    CertFreeCertificateContext(cert);
    SetLastError(dwError);
    // Stays null when the add fails, so the caller then has nothing to free.
    if (ppvContext != nullptr) *ppvContext = added;
    return ok;
}

// Uses up the caller's reference whether or not the delete succeeds; a caller that still needs the
// context must duplicate it first.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext)
{
    if (pCertContext == nullptr) return Fail(E_INVALIDARG);
    std::lock_guard<std::mutex> guard(CertLock());
    CertElement* el = ElementOf(pCertContext);
    CertStoreObject* store = el->store;
    DWORD dwError = ERROR_SUCCESS;
    if (store == nullptr) {
        dwError = static_cast<DWORD>(E_INVALIDARG);
    } else if (store->readOnly) {
        dwError = static_cast<DWORD>(E_ACCESSDENIED);
    } else if (!el->deleted) {
        if (store->kind == CertStoreObject::Kind::System && el->location >= 0) {
            dwError = EraseElement(store->locations[static_cast<size_t>(el->location)], *el);
        }
        if (dwError == ERROR_SUCCESS) el->deleted = true;
    }
    // May free both the element and its store, so only the local error code is used afterwards.
    ReleaseContext(el);
    return dwError == ERROR_SUCCESS ? TRUE : Fail(dwError);
}
