// The SKF signing path over a fake entry table whose key operations are OpenSSL's own RSA and
// SM2 and which counts every open and close; the signatures are checked with "openssl pkeyutl".
#include "pdf/sdk/SKFSign.h"

#include "platform/loader/LibLoader.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/pdf/sdk/PdfSdkTestSupport.h"
#include "tests/support/DerElements.h"
#include "tests/support/TraceCapture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

using namespace pdfsdk_test;

namespace {

// FakeVerifyPIN accepts this text and no other. It is distinctive enough that finding it in a
// trace cannot be chance.
constexpr char kPIN[] = "Pin-4711-Zelvane";

// What the fake key holds and what it has been asked to do.
struct FakeKey {
    // Borrowed from the fixture, which owns the keys. Resetting the record to FakeKey{} clears
    // this pointer too, so UseKey has to follow such a reset.
    EVP_PKEY* pKey = nullptr;
    bool fSM2 = false;
    int nOpenApplication = 0, nCloseApplication = 0, nVerifyPIN = 0, nClearSecureState = 0;
    int nOpenContainer = 0, nCloseContainer = 0, nSign = 0, nDisconnect = 0;
    // A value other than SAR_OK makes the container open fail. Such an open is not counted, so the
    // balance still holds when no close follows it.
    ULONG rvOpenContainer = SAR_OK;
    std::string lastPIN;
};
// The SKF entry points take no context argument, so the fakes reach the state of the running test
// through this pointer. SetUp has to set it before one of them is called, since they use it
// without a null check.
FakeKey* g_pKey = nullptr;
int g_application = 0, g_container = 0, g_device = 0;

ULONG FakeDisConnectDev(DEVHANDLE)
{
    ++g_pKey->nDisconnect;
    return SAR_OK;
}
ULONG FakeOpenApplication(DEVHANDLE, LPSTR, HAPPLICATION* ph)
{
    ++g_pKey->nOpenApplication;
    *ph = &g_application;
    return SAR_OK;
}
ULONG FakeVerifyPIN(HAPPLICATION, ULONG ulType, LPSTR szPIN, ULONG* pulRetry)
{
    // Counted before the comparison, so a wrong PIN counts as presented. That tells a refusal
    // ahead of the PIN, count 0, from one at the PIN, count 1.
    ++g_pKey->nVerifyPIN;
    g_pKey->lastPIN = szPIN;
    *pulRetry = 3;
    return ulType == USER_TYPE && std::strcmp(szPIN, kPIN) == 0 ? SAR_OK : SAR_PIN_INCORRECT;
}
ULONG FakeClearSecureState(HAPPLICATION)
{
    ++g_pKey->nClearSecureState;
    return SAR_OK;
}
ULONG FakeCloseApplication(HAPPLICATION)
{
    ++g_pKey->nCloseApplication;
    return SAR_OK;
}
ULONG FakeOpenContainer(HAPPLICATION, LPSTR, HCONTAINER* ph)
{
    if (g_pKey->rvOpenContainer != SAR_OK) return g_pKey->rvOpenContainer;
    ++g_pKey->nOpenContainer;
    *ph = &g_container;
    return SAR_OK;
}
ULONG FakeCloseContainer(HCONTAINER)
{
    ++g_pKey->nCloseContainer;
    return SAR_OK;
}
// Raw PKCS#1 v1.5 over the DigestInfo the caller built.
ULONG FakeRSASignData(HCONTAINER, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulLen)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, g_pKey->pKey, nullptr));
    size_t cb = *pulLen;
    // No signature digest is set on the context, so EVP_PKEY_sign pads the input as it stands and
    // adds no hash identifier. The caller must therefore pass a complete DigestInfo; a bare hash
    // would give a signature that openssl's check with a named digest refuses.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), pbSignature, &cb, pbData, ulDataLen) != 1)
        return SAR_FAIL;
    // With a null buffer EVP_PKEY_sign reports the length it needs and signs nothing, so a size
    // query does not count as a signature.
    if (pbSignature != nullptr) ++g_pKey->nSign;
    *pulLen = static_cast<ULONG>(cb);
    return SAR_OK;
}
ULONG FakeECCSignData(HCONTAINER, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    SM2Signer signer{g_pKey->pKey};
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    if (SM2Signer::Sign(&signer, pbData, static_cast<int>(ulDataLen), &pbyRaw, &nRaw) != 0)
        return SAR_FAIL;
    Owned<BYTE> raw(pbyRaw);
    // The blob's r and s are 64-octet fields with the 32-octet number at the right end, so both
    // are written at offsets 32 to 63. pbyRaw holds r in octets 0 to 31 and s in 32 to 63.
    std::memcpy(pSignature->r + 32, pbyRaw, 32);
    std::memcpy(pSignature->s + 32, pbyRaw + 32, 32);
    ++g_pKey->nSign;
    return SAR_OK;
}

SKFEntryPoints FullTable()
{
    // The braces set the entries not named below to null. EdgeCases takes copies and clears one
    // entry in each to imitate a library without that function.
    SKFEntryPoints t{};
    t.SKF_DisConnectDev = FakeDisConnectDev;
    t.SKF_VerifyPIN = FakeVerifyPIN;
    t.SKF_ClearSecureState = FakeClearSecureState;
    t.SKF_OpenApplication = FakeOpenApplication;
    t.SKF_CloseApplication = FakeCloseApplication;
    t.SKF_OpenContainer = FakeOpenContainer;
    t.SKF_CloseContainer = FakeCloseContainer;
    t.SKF_RSASignData = FakeRSASignData;
    t.SKF_ECCSignData = FakeECCSignData;
    return t;
}

char* Text(const char* psz)
{
    char* p = new char[std::strlen(psz) + 1];
    std::strcpy(p, psz);
    return p;
}

// A module, a device and a certificate record as a loader would have made them, in the
// allocation forms the release functions expect.
struct Records {
    SKFModule* pModule = nullptr;
    SKFDevice* pDevice = nullptr;
    SKFCert* pCert = nullptr;

    Records(const Bytes& cert, const SKFEntryPoints& table)
    {
        // The module gets its own copy of the table, which ~Records deletes, so the caller's table
        // is left alone. Module and device start with one user each, and the null is the library
        // handle.
        pModule = new SKFModule{Text("libfake-skf.so"), 1, nullptr, new SKFEntryPoints(table)};
        pDevice = new SKFDevice{pModule, Text("fake device"), &g_device, new BYTE[8], 1};
        BYTE* pbyCert = new BYTE[cert.size()];
        std::memcpy(pbyCert, cert.data(), cert.size());
        pCert = new SKFCert{pDevice, Text("app"), Text("container"), pbyCert,
                            static_cast<ULONG>(cert.size())};
    }
    // Releasing the certificate also lets go of the device, whose disconnect goes through the
    // module's table, so the module must still be whole at that point. pCert may already be null
    // when a test has freed it.
    ~Records()
    {
        // The module has no library handle here, so the device's release leaves it to us.
        FreeSKFCert(&pCert);
        delete pModule->pstEntryPoints;
        delete[] pModule->pszLibraryPath;
        delete pModule;
    }
};

class SKFSignTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_rsaKey = LoadPrivateKey("rsa-key.pem");
        m_sm2Key = LoadPrivateKey("sm2-key.pem");
        ASSERT_TRUE(m_rsaKey && m_sm2Key);
        g_pKey = &m_key;
    }
    void TearDown() override { g_pKey = nullptr; }
    void UseKey(bool fSM2) { m_key.pKey = fSM2 ? m_sm2Key.get() : m_rsaKey.get(); }

    // Every open has its close, and the device has as many users as before.
    void ExpectBalanced(const Records& r, LONG lRefCount)
    {
        // The counts are compared with each other and not with fixed numbers, so the check also
        // suits calls refused before anything was opened: 0 equals 0.
        EXPECT_EQ(m_key.nOpenApplication, m_key.nCloseApplication);
        EXPECT_EQ(m_key.nOpenContainer, m_key.nCloseContainer);
        EXPECT_EQ(m_key.nCloseApplication, m_key.nClearSecureState);
        EXPECT_EQ(lRefCount, r.pDevice->lRefCount);
        // Has to run while the Records object is alive, since its destructor disconnects the
        // device and would raise this count.
        EXPECT_EQ(0, m_key.nDisconnect);
    }

    EvpPkeyPtr m_rsaKey, m_sm2Key;
    FakeKey m_key;
    TempDir m_dir;
};

} // namespace

TEST_F(SKFSignTest, SM2SignaturesVerifyWithOpenSSL)
{
    UseKey(true);
    const Bytes cert = Fixture("sm2-cert.der");
    Records r(cert, FullTable());
    const Bytes data = Pattern(321, 12);
    const std::string doc = m_dir.Path() + "/doc.bin", sig = m_dir.Path() + "/sig.der";
    WriteFileBytes(doc, data);
    // The hash function signs the value it is given, so it needs the SM2 digest with Z. The data
    // function gets the document and has to arrive at the same value, which the common openssl
    // check over the file shows.
    const Bytes e = SM2DigestOf(cert, data);
    ASSERT_EQ(32u, e.size());
    for (bool fOverData : {false, true}) {
        SCOPED_TRACE(fOverData ? "SkSignPKCS1_SM2" : "SkSignHash_SM2");
        BYTE* pbySignature = nullptr;
        int nSignature = 0;
        ErrorCode nResult =
            fOverData ? SkSignPKCS1_SM2(r.pCert, kPIN, data.data(), static_cast<int>(data.size()),
                                        nullptr, 0, &pbySignature, &nSignature)
                      : SkSignHash_SM2(r.pCert, kPIN, e.data(), 32, &pbySignature, &nSignature);
        Owned<BYTE> signature(pbySignature);
        ASSERT_EQ(VELM_OK, nResult);
        ASSERT_EQ(64, nSignature);
        // The signing path returns bare r || s, while openssl reads the DER SEQUENCE of two
        // integers, so the halves are encoded first.
        auto der = CanonicalSm2Signature(pbySignature, 32, pbySignature + 32, 32);
        WriteFileBytes(sig, Bytes(der.begin(), der.end()));
        EXPECT_EQ(0, RunOpenSSL("pkeyutl -verify -rawin -digest sm3 -certin -inkey " +
                                FixturePath("sm2-cert.pem") + " -in " + doc + " -sigfile " + sig +
                                " -pkeyopt distid:1234567812345678"));
        ExpectBalanced(r, 1);
    }
    EXPECT_EQ(2, m_key.nSign);
    EXPECT_EQ(2, m_key.nVerifyPIN);
    EXPECT_EQ(kPIN, m_key.lastPIN);
}

TEST_F(SKFSignTest, RSASignaturesVerifyWithOpenSSL)
{
    UseKey(false);
    const Bytes cert = Fixture("rsa-cert.der");
    Records r(cert, FullTable());
    const Bytes data = Pattern(999, 5);
    const std::string doc = m_dir.Path() + "/doc.bin", hashFile = m_dir.Path() + "/hash.bin",
                      sig = m_dir.Path() + "/sig.bin";
    WriteFileBytes(doc, data);
    struct Row {
        int nNID;
        const char* pszName;
    };
    for (Row row : {Row{NID_md5, "md5"}, Row{NID_sha1, "sha1"}, Row{NID_sha256, "sha256"},
                    Row{NID_sha384, "sha384"}, Row{NID_sha512, "sha512"}}) {
        // The reference hash comes from openssl and serves twice: as input for SKSignHash_RSA and
        // as what both signatures are verified against, so SkSignPKCS1_RSA must arrive at the same
        // hash by itself.
        ASSERT_EQ(0, RunOpenSSL(std::string("dgst -") + row.pszName + " -binary -out " + hashFile +
                                " " + doc));
        const Bytes hash = ReadFileBytes(hashFile);
        for (bool fOverData : {false, true}) {
            SCOPED_TRACE(std::string(row.pszName) + (fOverData ? " over data" : " over hash"));
            BYTE* pbySignature = nullptr;
            int nSignature = 0;
            ErrorCode nResult =
                fOverData
                    ? SkSignPKCS1_RSA(r.pCert, kPIN, data.data(), static_cast<int>(data.size()),
                                      row.nNID, &pbySignature, &nSignature)
                    : SKSignHash_RSA(r.pCert, kPIN, hash.data(), static_cast<int>(hash.size()),
                                     row.nNID, &pbySignature, &nSignature);
            Owned<BYTE> signature(pbySignature);
            ASSERT_EQ(VELM_OK, nResult);
            ASSERT_EQ(256, nSignature);
            WriteFileBytes(sig, Bytes(pbySignature, pbySignature + nSignature));
            // Without -rawin the input file is taken as the finished hash, and the digest option
            // makes pkeyutl expect that algorithm's DigestInfo, so a signature under a wrong hash
            // identifier fails.
            EXPECT_EQ(0, RunOpenSSL("pkeyutl -verify -certin -inkey " +
                                    FixturePath("rsa-cert.pem") + " -in " + hashFile +
                                    " -sigfile " + sig + " -pkeyopt digest:" + row.pszName));
            ExpectBalanced(r, 1);
        }
    }
}

TEST_F(SKFSignTest, EdgeCases)
{
    UseKey(true);
    const Bytes sm2Cert = Fixture("sm2-cert.der");
    const Bytes noUsage = Fixture("rsa-no-key-usage.der");
    const Bytes hash = Pattern(32, 1);
    const Bytes sha1Hash = Pattern(20, 1);
    SKFEntryPoints noECC = FullTable();
    noECC.SKF_ECCSignData = nullptr;
    SKFEntryPoints noRSA = FullTable();
    noRSA.SKF_RSASignData = nullptr;
    SKFEntryPoints noOpenContainer = FullTable();
    noOpenContainer.SKF_OpenContainer = nullptr;

    // Names the link to cut in the chain from certificate to device to module to entry table.
    enum Break { NONE, NO_DEVICE, NO_MODULE, NO_TABLE };
    enum Op { SM2_HASH, RSA_HASH };
    struct Row {
        const char* pszName;
        const Bytes* pCert;
        const SKFEntryPoints* pTable;
        Break brk;
        Op op;
        const char* pszPIN;
        int nNID;
        const Bytes* pHash;
        ErrorCode nExpected;
        // 0 where the call has to be refused before the PIN is presented; 1 for the wrong PIN,
        // which the key itself must reject.
        int nPINsPresented;
    };
    const SKFEntryPoints full = FullTable();
    // The RSA rows can use the SM2 certificate because they have to fail before a key operation.
    // The SHA-256 row gives 20 octets where that NID calls for 32; the NID_sha224 row asks for a
    // digest outside the five that the RSA test signs with.
    const Row rows[] = {
        {"no device", &sm2Cert, &full, NO_DEVICE, SM2_HASH, kPIN, 0, &hash, 87, 0},
        {"no module", &sm2Cert, &full, NO_MODULE, SM2_HASH, kPIN, 0, &hash, 87, 0},
        {"no table", &sm2Cert, &full, NO_TABLE, RSA_HASH, kPIN, NID_sha256, &hash, 87, 0},
        {"no SKF_ECCSignData", &sm2Cert, &noECC, NONE, SM2_HASH, kPIN, 0, &hash,
         VELM_E_SKF_FUNCTION_MISSING, 0},
        {"no SKF_RSASignData", &sm2Cert, &noRSA, NONE, RSA_HASH, kPIN, NID_sha256, &hash,
         VELM_E_SKF_FUNCTION_MISSING, 0},
        {"no SKF_OpenContainer", &sm2Cert, &noOpenContainer, NONE, SM2_HASH, kPIN, 0, &hash,
         VELM_E_SKF_FUNCTION_MISSING, 0},
        {"SHA-256 NID with a SHA-1 hash", &sm2Cert, &full, NONE, RSA_HASH, kPIN, NID_sha256,
         &sha1Hash, 87, 0},
        {"unknown NID", &sm2Cert, &full, NONE, RSA_HASH, kPIN, NID_sha224, &hash, 87, 0},
        {"certificate without digitalSignature", &noUsage, &full, NONE, SM2_HASH, kPIN, 0, &hash,
         VELM_E_INVALID_KEY_USAGE, 0},
        {"wrong PIN", &sm2Cert, &full, NONE, SM2_HASH, "1234", 0, &hash,
         ConvertSKFError(SAR_PIN_INCORRECT), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        m_key = FakeKey{};
        UseKey(true);
        Records r(*row.pCert, *row.pTable);
        // These are kept because the breaks below overwrite the links, and the chain has to be
        // whole again before r goes out of scope.
        SKFDevice* pDevice = r.pDevice;
        SKFEntryPoints* pTable = r.pModule->pstEntryPoints;
        if (row.brk == NO_DEVICE) r.pCert->pstDevice = nullptr;
        if (row.brk == NO_MODULE) pDevice->pstSKFModule = nullptr;
        if (row.brk == NO_TABLE) r.pModule->pstEntryPoints = nullptr;
        BYTE* pbySignature = nullptr;
        int nSignature = 0;
        ErrorCode nResult =
            row.op == SM2_HASH
                ? SkSignHash_SM2(r.pCert, row.pszPIN, row.pHash->data(),
                                 static_cast<int>(row.pHash->size()), &pbySignature, &nSignature)
                : SKSignHash_RSA(r.pCert, row.pszPIN, row.pHash->data(),
                                 static_cast<int>(row.pHash->size()), row.nNID, &pbySignature,
                                 &nSignature);
        Owned<BYTE> signature(pbySignature);
        EXPECT_EQ(row.nExpected, nResult);
        EXPECT_EQ(nullptr, pbySignature);
        EXPECT_EQ(row.nPINsPresented, m_key.nVerifyPIN);
        EXPECT_EQ(0, m_key.nSign);
        // Put the records back together for their release.
        r.pCert->pstDevice = pDevice;
        pDevice->pstSKFModule = r.pModule;
        r.pModule->pstEntryPoints = pTable;
        ExpectBalanced(r, 1);
    }

    // A failing container open closes the application it opened.
    m_key = FakeKey{};
    UseKey(true);
    {
        Records r(sm2Cert, FullTable());
        m_key.rvOpenContainer = SAR_FAIL;
        BYTE* pbySignature = nullptr;
        int nSignature = 0;
        EXPECT_EQ(ConvertSKFError(SAR_FAIL),
                  SkSignHash_SM2(r.pCert, kPIN, hash.data(), 32, &pbySignature, &nSignature));
        // Shows that the failure struck after the application was open; the balance check then
        // requires that it was closed and its secure state cleared.
        EXPECT_EQ(1, m_key.nOpenApplication);
        ExpectBalanced(r, 1);
    }

    // A certificate for signing only (no keyEncipherment) is what this path wants.
    m_key = FakeKey{};
    UseKey(true);
    {
        Records r(Fixture("sm2-sign-only.der"), FullTable());
        BYTE* pbySignature = nullptr;
        int nSignature = 0;
        EXPECT_EQ(VELM_OK,
                  SkSignHash_SM2(r.pCert, kPIN, hash.data(), 32, &pbySignature, &nSignature));
        delete[] pbySignature;
        ExpectBalanced(r, 1);
    }

    // Null out pointers: success, nothing handed out.
    m_key = FakeKey{};
    UseKey(true);
    {
        Records r(sm2Cert, FullTable());
        EXPECT_EQ(VELM_OK, SkSignHash_SM2(r.pCert, kPIN, hash.data(), 32, nullptr, nullptr));
        EXPECT_EQ(1, m_key.nSign);
        ExpectBalanced(r, 1);
    }
}

TEST_F(SKFSignTest, ReleasingRecords)
{
    UseKey(true);
    FreeSKFCert(nullptr);
    SKFCert* pNull = nullptr;
    FreeSKFCert(&pNull);
    EXPECT_EQ(nullptr, pNull);

    // A device with a second user survives the certificate's release.
    const Bytes cert = Fixture("sm2-cert.der");
    {
        Records r(cert, FullTable());
        r.pDevice->lRefCount = 2;
        SKFDevice* pDevice = r.pDevice;
        FreeSKFCert(&r.pCert);
        EXPECT_EQ(nullptr, r.pCert);
        EXPECT_EQ(1, pDevice->lRefCount);
        EXPECT_EQ(0, m_key.nDisconnect);
        // The last holder disconnects; the module, without a library handle, stays.
        SKFDevice* pHolder = pDevice;
        EXPECT_EQ(VELM_OK, SkDisconnectDevice(&pHolder));
        EXPECT_EQ(nullptr, pHolder);
        EXPECT_EQ(1, m_key.nDisconnect);
    }

    // A loaded library is released with its last device; a shared one only loses a user.
    HMODULE hLibrary = LoadLibraryW(u"libm.so.6");
    ASSERT_NE(nullptr, hLibrary);
    // The count of 2 has to match the two devices made below: each release takes one off, and the
    // module goes with the last.
    auto* pModule = new SKFModule{Text("libm.so.6"), 2, hLibrary, new SKFEntryPoints(FullTable())};
    auto* pFirst = new SKFDevice{pModule, Text("first"), &g_device, nullptr, 1};
    auto* pSecond = new SKFDevice{pModule, Text("second"), &g_device, nullptr, 1};
    SKFDevice* pHolder = pFirst;
    EXPECT_EQ(VELM_OK, SkDisconnectDevice(&pHolder));
    EXPECT_EQ(1, pModule->lRefCount);
    pHolder = pSecond;
    EXPECT_EQ(VELM_OK, SkDisconnectDevice(&pHolder)); // frees the module: the sanitizer watches
    // One disconnect in the block above and one for each of the two devices here.
    EXPECT_EQ(3, m_key.nDisconnect);

    // A device without its module cannot be released.
    SKFDevice orphan{nullptr, nullptr, &g_device, nullptr, 1};
    SKFDevice* pOrphan = &orphan;
    EXPECT_EQ(87, SkDisconnectDevice(&pOrphan));
}

TEST_F(SKFSignTest, PINNeverReachesTheTrace)
{
    const Bytes sm2Cert = Fixture("sm2-cert.der");
    const Bytes rsaCert = Fixture("rsa-cert.der");
    TraceCapture trace(TRACE_FLAG_FAIL_A | TRACE_FLAG_FAIL_W | TRACE_FLAG_INFO |
                       TRACE_FLAG_FUNCTION);
    const Bytes data = Pattern(64);
    // The right PIN leads through to a signature and the wrong one into the failure path, so the
    // trace holds the lines of both.
    for (const char* pszPIN : {kPIN, "Wrong-PIN-0815"}) {
        for (bool fSM2 : {true, false}) {
            UseKey(fSM2);
            Records r(fSM2 ? sm2Cert : rsaCert, FullTable());
            BYTE* pbySignature = nullptr;
            int nSignature = 0;
            if (fSM2)
                SkSignPKCS1_SM2(r.pCert, pszPIN, data.data(), 64, nullptr, 0, &pbySignature,
                                &nSignature);
            else
                SkSignPKCS1_RSA(r.pCert, pszPIN, data.data(), 64, NID_sha256, &pbySignature,
                                &nSignature);
            delete[] pbySignature;
        }
    }
    const std::string text = trace.Text();
    // Finding the names proves that the trace was recording; without that, the absence of the PINs
    // below would prove nothing.
    EXPECT_NE(std::string::npos, text.find("SkSignPKCS1_SM2"));
    EXPECT_NE(std::string::npos, text.find("SKF_VerifyPIN"));
    EXPECT_EQ(std::string::npos, text.find(kPIN));
    EXPECT_EQ(std::string::npos, text.find("Wrong-PIN-0815"));
}
