// Chains over a PKI the openssl command line made: a root put into the user's "ROOT" store, an
// intermediate found in the additional store or in the user's "CA" store.
#include "platform/crypt/CertChain.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/platform/crypt/CryptTestSupport.h"

namespace {

// Reads a certificate by its short name from the folder set at build time and returns it in binary
// form.
std::vector<BYTE> TlsDer(const std::string& name)
{
    return PemCertificateDer(std::string(ZELVANE_TLS_CERTS) + "/" + name + ".pem");
}

ContextPtr TlsContext(const std::string& name)
{
    // The bytes are gone when the function returns, so the context has to hold its own copy.
    std::vector<BYTE> der = TlsDer(name);
    return ContextPtr(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size())));
}

// ASSERT_TRUE needs a function returning void, and its failure leaves only this function; the
// caller goes on. Adding a certificate that is already in the store is not an error.
void AddTo(HCERTSTORE store, const std::string& name)
{
    std::vector<BYTE> der = TlsDer(name);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr));
}

// Lets unique_ptr give a chain back through the API that made it; a null chain is never passed on.
struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT p) const { CertFreeCertificateChain(p); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// The arrays are writable because the usage list takes pointers to non-const characters.
char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
char kServerGatedCrypto[] = "1.3.6.1.4.1.311.10.3.3";
char kNetscapeGatedCrypto[] = "2.16.840.1.113730.4.1";

class CertChain : public StateRootTest {
protected:
    void SetUp() override
    {
        StateRootTest::SetUp();
        // This handle is closed when SetUp ends, so the root must stay in the user's store for the
        // chain engine to find it later. The intermediate is left out on purpose, and each test
        // supplies it where needed.
        CertStorePtr root(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT"));
        ASSERT_TRUE(root);
        AddTo(root.get(), "root");
    }

    // The chain of a certificate with the additional store holding the named certificates,
    // for any of the server usages.
    ChainPtr Build(const std::string& leaf, const std::vector<std::string>& additional)
    {
        // The store and the certificate are released on return, yet callers read the chain's
        // elements afterwards, so the chain has to keep what it refers to.
        CertStorePtr extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        for (const std::string& name : additional)
            AddTo(extra.get(), name);
        ContextPtr cert = TlsContext(leaf);
        // EXPECT is used because ASSERT cannot be used in a function that returns a value. A
        // failure yields a null chain, which the callers check.
        EXPECT_TRUE(cert);
        LPSTR usages[] = {kServerAuth, kServerGatedCrypto, kNetscapeGatedCrypto};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        // With OR, one of the three usages is enough; AND would demand them together.
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
        para.RequestedUsage.Usage.cUsageIdentifier = 3;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        para.dwUrlRetrievalTimeout = 5000;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        EXPECT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, cert.get(), nullptr, extra.get(),
                                            &para, 0, nullptr, &chain));
        return ChainPtr(chain);
    }
};

TEST_F(CertChain, StatusOfEachKindOfServer)
{
    // The element count shows how far building got: 3 is leaf, intermediate and root, and 1 is a
    // leaf whose issuer was not found. With "stranger" the chain is complete at 2 elements, but
    // its root is not in the ROOT store.
    struct Case {
        const char* leaf;
        std::vector<std::string> additional;
        DWORD status; // the bits that must be set; 0: none at all
        DWORD elements;
    } cases[] = {
        {"server", {"inter"}, 0, 3},
        // The root the server sent itself is ignored: only ROOT anchors.
        {"server", {"inter", "stranger"}, 0, 3},
        {"server", {}, CERT_TRUST_IS_PARTIAL_CHAIN, 1},
        {"clientonly", {"inter"}, CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 3},
        {"expired", {"inter"}, CERT_TRUST_IS_NOT_TIME_VALID, 3},
        {"strangerleaf", {"stranger"}, CERT_TRUST_IS_UNTRUSTED_ROOT, 2},
        {"strangerleaf", {}, CERT_TRUST_IS_PARTIAL_CHAIN, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf + std::string(" with ") + std::to_string(c.additional.size()));
        ChainPtr chain = Build(c.leaf, c.additional);
        ASSERT_TRUE(chain);
        DWORD status = chain->TrustStatus.dwErrorStatus;
        // Masking with 0 would always give 0 and prove nothing, so a row without expected errors
        // compares the whole status.
        if (c.status == 0)
            EXPECT_EQ(0u, status);
        else
            EXPECT_EQ(c.status, status & c.status) << std::hex << status;
        // No error beyond the expected one may appear, except that validity periods need not be
        // nested.
        EXPECT_EQ(0u, status & ~(c.status | CERT_TRUST_IS_NOT_TIME_NESTED)) << std::hex << status;
        // With a single simple chain, index 0 below holds the whole path.
        ASSERT_EQ(1u, chain->cChain);
        EXPECT_EQ(c.elements, chain->rgpChain[0]->cElement);
    }
}

TEST_F(CertChain, ElementsRunFromTheCertificateToTheRoot)
{
    ChainPtr chain = Build("server", {"inter"});
    ASSERT_TRUE(chain);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    ASSERT_EQ(3u, simple->cElement);
    const char* names[] = {"server", "inter", "root"};
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        std::vector<BYTE> der = TlsDer(names[i]);
        PCCERT_CONTEXT cert = simple->rgpElement[i]->pCertContext;
        ASSERT_NE(nullptr, cert);
        // Comparing the encoded bytes proves that it is the very certificate, not just one with
        // the same subject.
        EXPECT_EQ(
            der, std::vector<BYTE>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
    }
    // Other information bits may be set as well, so only this one is tested.
    EXPECT_EQ(CERT_TRUST_IS_SELF_SIGNED,
              simple->rgpElement[2]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
}

TEST_F(CertChain, IntermediateFromTheUsersCaStore)
{
    CertStorePtr ca(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"CA"));
    ASSERT_TRUE(ca);
    // Without this step the same call gives a partial chain, as the table above shows for "server"
    // with no additional certificates.
    AddTo(ca.get(), "inter");
    ChainPtr chain = Build("server", {});
    ASSERT_TRUE(chain);
    EXPECT_EQ(0u, chain->TrustStatus.dwErrorStatus);
}

TEST_F(CertChain, NoUsageAskedAcceptsAnyUsage)
{
    // The same certificate fails in the table above when server usages are requested; here the
    // null parameter asks for none, so the status must be 0.
    ContextPtr cert = TlsContext("clientonly");
    CertStorePtr extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    AddTo(extra.get(), "inter");
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, cert.get(), nullptr, extra.get(),
                                        nullptr, 0, nullptr, &chain));
    // Takes ownership right after the check, and the raw pointer stays valid for as long as this
    // object lives.
    ChainPtr owned(chain);
    EXPECT_EQ(0u, chain->TrustStatus.dwErrorStatus);
}

TEST_F(CertChain, RefusesAnotherEngineOrNoCertificate)
{
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_FALSE(CertGetCertificateChain(HCCE_CURRENT_USER, nullptr, nullptr, nullptr, nullptr, 0,
                                         nullptr, &chain));
    // E_INVALIDARG is a negative HRESULT, while the last error is unsigned, hence the cast.
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), GetLastError());
    // A failed call must not leave a pointer that a caller might free.
    EXPECT_EQ(nullptr, chain);
}

} // namespace
