// The time-stamp client against a loopback authority that runs `openssl ts -reply`; tokens it
// accepts are checked again with `openssl ts -verify`.
#include "pdf/signing/TimeStampClient.h"

#include "pdf/signing/HttpTransfer.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/registry/Registry.h"
#include "tests/support/LoopbackTsa.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>

namespace {

// Sends digests and signature values through the client's request calls to a local authority and
// checks the error code, the returned buffer and the token. Other tests set the server URL through
// registry values or SetTimestampServer and read back what IsTimeStampEnabled makes of it. The
// plugin mode, the server and the timeouts are set through free functions and outlive a test, so
// the fixture puts known values in place before each of its tests. The fixture's helpers take over
// each buffer the client hands out, so the test bodies see only vectors and strings.
constexpr char kSha1OID[] = "1.3.14.3.2.26";
constexpr char kSm3OID[] = "1.2.156.10197.1.401";

std::vector<BYTE> Digest(const char* name, const std::string& data)
{
    std::vector<BYTE> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // The buffer starts at the largest size OpenSSL may write, and the call reports the real
    // length, so the resize leaves 20 bytes for SHA1 and 32 for SM3.
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_get_digestbyname(name), nullptr);
    out.resize(length);
    return out;
}

std::string Hex(const std::vector<BYTE>& bytes)
{
    std::string hex;
    for (BYTE b : bytes) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

class TimeStampClient : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZELVANE_HOME", m_home.Path().c_str(), 1);
        // The stall limit is kept short so that an authority that never answers ends in a failure
        // soon; TearDown sets it back to 0.
        SetHttpStallSeconds(1);
        SetViewerPluginMode(false);
        SetTimestampServer(nullptr);
    }
    void TearDown() override
    {
        SetHttpStallSeconds(0);
        unsetenv("ZELVANE_HOME");
    }

    // The token for the digest, or the failure.
    ErrorCode Request(const char* oid, const std::vector<BYTE>& digest, std::vector<BYTE>& token)
    {
        std::u16string url = Utf8ToUtf16String(m_tsa.Url());
        BYTE* pbyToken = nullptr;
        DWORD cbToken = 0;
        ErrorCode result =
            RequestTimeStampToken(url.c_str(), oid, digest.data(),
                                  static_cast<DWORD>(digest.size()), &pbyToken, &cbToken);
        // Ownership is taken before any check, so the array is freed on every path. The bytes are
        // copied into token only on success; after a failure token stays as the caller passed it.
        std::unique_ptr<BYTE[]> owned(pbyToken);
        if (result == VELM_OK) token.assign(pbyToken, pbyToken + cbToken);
        // Holds the client to its contract: a buffer comes back exactly when the result is
        // VELM_OK.
        EXPECT_EQ(result == VELM_OK, pbyToken != nullptr);
        return result;
    }

    // What openssl says of the token for the digest.
    bool OpensslAccepts(const std::vector<BYTE>& token, const std::vector<BYTE>& digest)
    {
        const std::string path = m_home.Path() + "/token.der";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before openssl opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(token.data()), token.size());
        const std::string folder = m_tsa.Folder();
        return RunCommandLine("openssl ts -verify -digest " + Hex(digest) + " -in '" + path +
                              "' -token_in -CAfile '" + folder + "/tsaca.pem' -untrusted '" +
                              folder + "/tsa.pem' >/dev/null 2>&1")
                   .status == 0;
    }

    // Returns void because ASSERT_EQ needs that; a failed assertion leaves only this helper and
    // the calling test goes on.
    void SetSetting(const char16_t* name, const char16_t* value)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_CURRENT_USER, TIMESTAMP_SETTINGS_KEY, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr));
        // A null value deletes the entry, which lets a table row stand for a missing setting. The
        // size is in bytes and counts the terminator: u"true" gives (4 + 1) * 2 = 10.
        if (value != nullptr)
            RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           static_cast<DWORD>((std::u16string(value).size() + 1) * 2));
        else
            RegDeleteValueW(key, name);
        RegCloseKey(key);
    }

    std::u16string Enabled()
    {
        LPWSTR url = nullptr;
        const bool on = IsTimeStampEnabled(&url);
        // Frees the returned URL after the return value has been built from it.
        std::unique_ptr<WCHAR[]> owned(url);
        EXPECT_EQ(on, url != nullptr);
        return on ? std::u16string(url) : u"(off)";
    }

    TempDir m_home;
    // Built anew with the fixture for each test, so a mode set in one test does not reach the
    // next.
    LoopbackTsa m_tsa{ZELVANE_TSA_FILES};
};

TEST_F(TimeStampClient, TokensOpensslVerifiesOverTheDigest)
{
    for (const char* oid : {kSha1OID, kSm3OID}) {
        SCOPED_TRACE(oid);
        // Comparing the pointers is enough here, as the loop runs over these same two arrays.
        const std::vector<BYTE> digest =
            Digest(oid == kSha1OID ? "SHA1" : "SM3", "the signature value");
        std::vector<BYTE> token;
        ASSERT_EQ(VELM_OK, Request(oid, digest, token));
        EXPECT_TRUE(OpensslAccepts(token, digest));
        std::vector<BYTE> other = digest;
        // One flipped bit must make openssl refuse the token, which shows that the acceptance
        // above depends on the digest.
        other[0] ^= 1;
        EXPECT_FALSE(OpensslAccepts(token, other));
    }
}

TEST_F(TimeStampClient, EachMisbehaviourOfTheAuthorityHasItsCode)
{
    const std::vector<BYTE> digest = Digest("SHA1", "value");
    struct Case {
        LoopbackTsa::Mode mode;
        ErrorCode result;
    } cases[] = {
        {LoopbackTsa::Mode::GrantedWithMods, VELM_OK},
        {LoopbackTsa::Mode::NotFound, VELM_E_TIMESTAMP_REQUEST_FAILED},
        {LoopbackTsa::Mode::ServerError, VELM_E_TIMESTAMP_REQUEST_FAILED},
        {LoopbackTsa::Mode::Reject, VELM_E_TIMESTAMP_REQUEST_FAILED},
        {LoopbackTsa::Mode::Cut, VELM_E_TIMESTAMP_REQUEST_FAILED},
        {LoopbackTsa::Mode::Noise, VELM_E_TIMESTAMP_REQUEST_FAILED},
        {LoopbackTsa::Mode::Silent, VELM_E_TIMESTAMP_REQUEST_FAILED},
        {LoopbackTsa::Mode::OtherImprint, NTE_BAD_DATA},
        {LoopbackTsa::Mode::OtherNonce, NTE_BAD_DATA},
        {LoopbackTsa::Mode::BadSignature, NTE_BAD_DATA},
    };
    // Transport errors, refusals and unreadable replies share one code, while a reply that does
    // not match the request or its signature gives NTE_BAD_DATA.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        m_tsa.SetMode(c.mode);
        std::vector<BYTE> token;
        EXPECT_EQ(c.result, Request(kSha1OID, digest, token));
    }
}

TEST_F(TimeStampClient, AttributeOverTheSignatureValue)
{
    const std::string signature = "an RSA signature value";
    NodeEx* node = nullptr;
    std::u16string url = Utf8ToUtf16String(m_tsa.Url());
    ASSERT_EQ(VELM_OK,
              RequestTimeStampForPKCS7Signature(
                  url.c_str(), reinterpret_cast<const BYTE*>(signature.data()),
                  static_cast<DWORD>(signature.size()), TIMESTAMP_IMPRINT_NID_SHA1, &node));
    // Keeps the first node alive on its own, because node is passed again to the failing calls
    // below.
    std::unique_ptr<NodeEx> owned(node);
    ASSERT_NE(nullptr, node);
    // In DER this is the context-specific, constructed tag 1, which a PKCS#7 SignerInfo uses for
    // its unauthenticated attributes.
    EXPECT_EQ(0xA1, node->byTag);
    EXPECT_EQ(E_INVALIDARG, RequestTimeStampForPKCS7Signature(
                                url.c_str(), reinterpret_cast<const BYTE*>(signature.data()),
                                static_cast<DWORD>(signature.size()), 999, &node));
    m_tsa.SetMode(LoopbackTsa::Mode::OtherImprint);
    EXPECT_EQ(NTE_BAD_DATA,
              RequestTimeStampForPKCS7Signature(
                  url.c_str(), reinterpret_cast<const BYTE*>(signature.data()),
                  static_cast<DWORD>(signature.size()), TIMESTAMP_IMPRINT_NID_SHA1, &node));
    // The variable held the first node's address before the failing calls, so null here shows that
    // it was overwritten.
    EXPECT_EQ(nullptr, node);
}

TEST_F(TimeStampClient, SettingsFromTheRegistry)
{
    struct Case {
        const char16_t* enable;
        const char16_t* url;
        std::u16string expected;
    } cases[] = {
        {u"true", u"http://tsa.example/", u"http://tsa.example/"},
        {u"True", u"http://tsa.example/", u"(off)"},
        {u"true ", u"http://tsa.example/", u"(off)"},
        {nullptr, u"http://tsa.example/", u"(off)"},
        {u"true", nullptr, u"(off)"},
    };
    EXPECT_EQ(u"(off)", Enabled()); // no key at all
    // Both values are written or deleted in every round, so no row inherits a setting from the row
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enable != nullptr ? Utf16ToUtf8String(c.enable) : "no Enable");
        SetSetting(u"Enable", c.enable);
        SetSetting(u"URL", c.url);
        EXPECT_EQ(c.expected, Enabled());
    }
}

TEST_F(TimeStampClient, PluginModeTakesOnlyTheControlsServer)
{
    SetSetting(u"Enable", u"true");
    SetSetting(u"URL", u"http://registry.example/");
    SetViewerPluginMode(true);
    EXPECT_EQ(u"(off)", Enabled());
    EXPECT_EQ(VELM_OK, SetTimestampServer(u"https://tsa.example:8443/stamp?x=1"));
    EXPECT_EQ(u"https://tsa.example:8443/stamp?x=1", Enabled());
    EXPECT_EQ(VELM_OK, SetTimestampServer(u""));
    EXPECT_EQ(u"(off)", Enabled());
    // A refused URL also drops the one before.
    EXPECT_EQ(VELM_OK, SetTimestampServer(u"http://tsa.example/"));
    // The host has 300 + 8 = 308 characters, more than the 253 a DNS name may have.
    const std::u16string longHost = u"http://" + std::u16string(300, u'a') + u".example/";
    for (const std::u16string& bad :
         {std::u16string(u"not a url"), std::u16string(u"ftp://tsa.example/"),
          std::u16string(u"file:///etc/passwd"), longHost}) {
        SCOPED_TRACE(Utf16ToUtf8String(bad));
        EXPECT_EQ(E_INVALIDARG, SetTimestampServer(bad.c_str()));
        EXPECT_EQ(u"(off)", Enabled());
    }
    // The registry values written at the start are still there: plugin mode passed over them
    // without removing them.
    SetViewerPluginMode(false);
    EXPECT_EQ(u"http://registry.example/", Enabled());
}

TEST(TimeStampSettings, ConnectTimeoutOfTheControl)
{
    // Zero and positive values are taken as given; a negative one, whatever its size, selects
    // 5000.
    const struct {
        LONG set;
        LONG taken;
    } rows[] = {{1234, 1234}, {0, 0}, {-1, 5000}, {-5000, 5000}, {250, 250}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.set);
        SetConnectTimeout(row.set);
        EXPECT_EQ(row.taken, GetHttpConnectTimeout());
    }
    // Puts the default back, since this test has no fixture to do it.
    SetConnectTimeout(-1);
}

} // namespace
