// Chains are built by OpenSSL's verifier with a callback that lets it go on past every fault,
// so that the chain it reaches is returned with each fault recorded on the element it concerns,
// as CryptoAPI reports them, instead of stopping at the first.
#include "platform/crypt/CertChain.h"

#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/CryptInternal.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <string>
#include <vector>

using namespace crypt_detail;

namespace {

// One allocation behind everything the caller receives. The context points to simplePointer, that
// to simple, and simple to the elements, all inside this object or its vectors, so it must stay at
// one address and must not be copied.
struct ChainObject {
    CERT_CHAIN_CONTEXT context{}; // first: a PCCERT_CHAIN_CONTEXT is the object's address
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simplePointer = nullptr;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> elementPointers;
    ~ChainObject()
    {
        // Releases one reference for each element; this also runs when building stops halfway and
        // the unique_ptr drops the object.
        for (CERT_CHAIN_ELEMENT& e : elements)
            CertFreeCertificateContext(e.pCertContext);
    }
};

using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;

// The faults the verifier met, by depth (0 = the certificate asked about).
struct Faults {
    // Grows only as far as the deepest fault, so it may be shorter than the chain; readers must
    // check the size.
    std::vector<DWORD> byDepth;
    void Add(int depth, DWORD status)
    {
        if (depth < 0) depth = 0;
        if (static_cast<size_t>(depth) >= byDepth.size()) byDepth.resize(depth + 1, 0);
        // One certificate can have several faults, so the bits add up.
        byDepth[depth] |= status;
    }
};

// Several OpenSSL errors share one CryptoAPI bit. An error not listed becomes
// CERT_TRUST_INVALID_EXTENSION, so an unfamiliar one still marks the chain as faulty.
DWORD StatusOfVerifyError(int error)
{
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED: return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    // The chain ended in a self-signed certificate that is not among the anchors, or in one not
    // trusted.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return CERT_TRUST_IS_UNTRUSTED_ROOT;
    // The issuer was not found, so the chain stops short of an anchor.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    default: return CERT_TRUST_INVALID_EXTENSION;
    }
}

// The slot number is reserved once for the process, on first use, and C++ makes that
// initialization thread-safe. Setting and reading the Faults pointer must both use it.
int ex_data_index()
{
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The verifier also calls this with ok = 1 for checks that pass, which record nothing. Returning 1
// tells it to carry on, which is how later faults come to be seen.
int CollectFault(int ok, X509_STORE_CTX* ctx)
{
    if (ok == 0) {
        auto* faults = static_cast<Faults*>(X509_STORE_CTX_get_ex_data(ctx, ex_data_index()));
        if (faults != nullptr)
            faults->Add(X509_STORE_CTX_get_error_depth(ctx),
                        StatusOfVerifyError(X509_STORE_CTX_get_error(ctx)));
    }
    return 1;
}

// Every certificate of a store, for OpenSSL.
bool AddStoreCertificates(HCERTSTORE store, X509_STORE* trusted, STACK_OF(X509) * untrusted)
{
    // Each call releases the certificate passed in and returns the next, so a loop that runs to
    // the end leaves nothing to free, while leaving early means freeing cert by hand.
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        X509* x509 = CertX509(cert);
        if (x509 == nullptr) continue;
        if (trusted != nullptr && X509_STORE_add_cert(trusted, x509) != 1) {
            // A certificate found twice is no fault.
            ERR_clear_error();
        }
        // The stack gets its own X509, because cert is released by the next enumeration step while
        // the stack is used until verification ends.
        if (untrusted != nullptr && !sk_X509_push(untrusted, X509_dup(x509))) {
            CertFreeCertificateContext(cert);
            return false;
        }
    }
    return true;
}

bool AddSystemStore(const char16_t* name, X509_STORE* trusted, STACK_OF(X509) * untrusted)
{
    CertStorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG |
                                         CERT_STORE_OPEN_EXISTING_FLAG,
                                     name));
    // A user without the store simply has nothing in it.
    return store == nullptr || AddStoreCertificates(store.get(), trusted, untrusted);
}

// Converts 100 ns ticks since 1601 to whole seconds since 1970, dropping the fraction: 15,000,000
// ticks past the epoch give 1.
time_t TimeOf(const FILETIME* pTime)
{
    // Declared outside the null test because the reference below may bind to it. The current time
    // comes from the clock that tests can fix, so chain validity follows that clock too.
    FILETIME now{};
    if (pTime == nullptr) GetSystemTimeAsFileTime(&now);
    const FILETIME& at = pTime != nullptr ? *pTime : now;
    constexpr ULONGLONG kUnixEpochTicks = 116444736000000000ULL;
    ULONGLONG ticks = FileTimeToTicks(at);
    // The subtraction is unsigned and would wrap to a huge time for a date before 1970.
    if (ticks < kUnixEpochTicks) return 0;
    return static_cast<time_t>((ticks - kUnixEpochTicks) / FILETIME_TICKS_PER_SECOND);
}

// Without the extension a certificate serves every usage.
bool AllowsUsage(X509* x509, const CERT_USAGE_MATCH& match)
{
    if (match.Usage.cUsageIdentifier == 0) return true;
    int critical = 0;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(x509, NID_ext_key_usage, &critical, nullptr));
    // OpenSSL sets critical to -1 only when the extension is absent. An extension that cannot be
    // decoded or occurs more than once also gives null, but then the usage is refused.
    if (usages == nullptr) return critical == -1;
    auto has = [usages](const char* oid) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
            char text[128];
            // The final 1 asks for dotted decimal rather than a name, the form in which the
            // requested identifiers are compared.
            OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages, i), 1);
            if (oid != nullptr && std::string(text) == oid) return true;
        }
        return false;
    };
    // Starting values for an OR and an AND over at least one identifier, as zero returned above.
    // Two requested with one present gives any = true and all = false.
    bool any = false;
    bool all = true;
    for (DWORD i = 0; i < match.Usage.cUsageIdentifier; ++i) {
        bool found = has(match.Usage.rgpszUsageIdentifier[i]);
        any = any || found;
        all = all && found;
    }
    EXTENDED_KEY_USAGE_free(usages);
    // A dwType other than USAGE_MATCH_TYPE_OR is treated as AND.
    return match.dwType == USAGE_MATCH_TYPE_OR ? any : all;
}

// A certificate's validity must lie within its issuer's.
bool TimeNested(X509* subject, X509* issuer)
{
    // Equal bounds count as nested.
    return ASN1_TIME_compare(X509_get0_notBefore(subject), X509_get0_notBefore(issuer)) >= 0 &&
           ASN1_TIME_compare(X509_get0_notAfter(subject), X509_get0_notAfter(issuer)) <= 0;
}

} // namespace

// TRUE means that a chain was built, not that it is good: the caller must read
// TrustStatus.dwErrorStatus. On success the caller owns the result and gives it back to
// CertFreeCertificateChain.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                             LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                             PCERT_CHAIN_PARA pChainPara, DWORD /*dwFlags*/, void* /*pvReserved*/,
                             PCCERT_CHAIN_CONTEXT* ppChainContext)
{
    // Cleared before any check, so a failing call leaves null there.
    if (ppChainContext != nullptr) *ppChainContext = nullptr;
    X509* leaf = CertX509(pCertContext);
    if (hChainEngine != HCCE_CURRENT_USER || leaf == nullptr || ppChainContext == nullptr)
        return Fail(E_INVALIDARG);

    X509StorePtr trusted(X509_STORE_new());
    X509StackPtr untrusted(sk_X509_new_null());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!trusted || !untrusted || !ctx) return Fail(E_OUTOFMEMORY);
    // Only "ROOT" goes into the trusted set. Certificates from "CA" and the additional store can
    // link the chain but cannot anchor it.
    if (!AddSystemStore(u"ROOT", trusted.get(), nullptr) ||
        !AddSystemStore(u"CA", nullptr, untrusted.get()) ||
        (hAdditionalStore != nullptr &&
         !AddStoreCertificates(hAdditionalStore, nullptr, untrusted.get())))
        return Fail(E_OUTOFMEMORY);
    // The system bundle may be missing; then only the user's roots anchor chains.
    X509_STORE_set_default_paths(trusted.get());
    // A bundle that failed to load may leave entries in OpenSSL's error queue, which would
    // otherwise surface in some later, unrelated call.
    ERR_clear_error();

    if (X509_STORE_CTX_init(ctx.get(), trusted.get(), leaf, untrusted.get()) != 1)
        return Fail(E_OUTOFMEMORY);
    Faults faults;
    // The slot, callback and time are set after X509_STORE_CTX_init, which resets the context. The
    // context keeps only a pointer to faults, so faults must outlive the verification.
    X509_STORE_CTX_set_ex_data(ctx.get(), ex_data_index(), &faults);
    X509_STORE_CTX_set_verify_cb(ctx.get(), CollectFault);
    X509_STORE_CTX_set_time(ctx.get(), 0, TimeOf(pTime));
    // The result is not needed, since the callback has already noted each fault.
    X509_verify_cert(ctx.get());
    ERR_clear_error();

    // Borrowed from ctx: not freed here, and valid only while ctx lives.
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    int count = built != nullptr ? sk_X509_num(built) : 0;
    // Without a chain from the verifier the caller still gets one element, the certificate itself,
    // marked as partial.
    if (count == 0) {
        count = 1;
        faults.Add(0, CERT_TRUST_IS_PARTIAL_CHAIN);
    }

    auto chain = std::make_unique<ChainObject>();
    // Sized once, before the loop stores pointers to the elements; growing the vector later would
    // leave those dangling.
    chain->elements.resize(count);
    DWORD all = 0;
    for (int i = 0; i < count; ++i) {
        X509* x509 = built != nullptr && sk_X509_num(built) > i ? sk_X509_value(built, i) : leaf;
        CERT_CHAIN_ELEMENT& e = chain->elements[i];
        e.cbSize = sizeof e;
        if (i == 0) {
            // The first element refers to the caller's own context through an added reference, so
            // the caller may free its own while the chain lives.
            e.pCertContext = CertDuplicateCertificateContext(pCertContext);
        } else {
            // With a null pointer i2d_X509 allocates the buffer itself, so it is released with
            // OPENSSL_free once the context has been created from it.
            unsigned char* der = nullptr;
            int length = i2d_X509(x509, &der);
            e.pCertContext =
                length > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, der, length) : nullptr;
            OPENSSL_free(der);
            if (e.pCertContext == nullptr) return FALSE;
        }
        DWORD status = static_cast<size_t>(i) < faults.byDepth.size() ? faults.byDepth[i] : 0;
        // The last element has no issuer in the chain to compare with.
        if (i + 1 < count && !TimeNested(x509, sk_X509_value(built, i + 1)))
            status |= CERT_TRUST_IS_NOT_TIME_NESTED;
        // Only the certificate asked about is held to the requested usage; its issuers are not.
        if (i == 0 && pChainPara != nullptr && !AllowsUsage(x509, pChainPara->RequestedUsage))
            status |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        // This is information and not a fault, so it stays out of the combined error status.
        if (X509_check_issued(x509, x509) == X509_V_OK)
            e.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
        e.TrustStatus.dwErrorStatus = status;
        all |= status;
        chain->elementPointers.push_back(&e);
    }

    chain->simple.cbSize = sizeof chain->simple;
    chain->simple.TrustStatus.dwErrorStatus = all;
    chain->simple.cElement = static_cast<DWORD>(count);
    // Taken after the loop, because push_back may move the array.
    chain->simple.rgpElement = chain->elementPointers.data();
    // rgpChain is an array of pointers, and this member serves as its single entry.
    chain->simplePointer = &chain->simple;
    chain->context.cbSize = sizeof chain->context;
    chain->context.TrustStatus.dwErrorStatus = all;
    chain->context.cChain = 1;
    chain->context.rgpChain = &chain->simplePointer;
    *ppChainContext = &chain.release()->context;
    return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    // The cast back works because context is the first member, so only pointers from
    // CertGetCertificateChain may be passed. Null does nothing. Element contexts go with the chain
    // unless the caller duplicated them.
    delete reinterpret_cast<const ChainObject*>(pChainContext);
}
