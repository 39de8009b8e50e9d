// The system's SM2 as provider algorithms, in a library context of its own beside OpenSSL's
// default provider: messages signed with SM3 (Z of the identifier first) verify across the two,
// both ways.
#include "sdk/codec/sm/SM2.h"
#include "sdk/codec/sm/SMProvider.h"
#include "tests/sdk/codec/sm/SMTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>

namespace {

using LibCtxPtr = OpenSslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;

class SMProviderSM2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_libctx.reset(OSSL_LIB_CTX_new());
        ASSERT_TRUE(m_libctx);
        ASSERT_EQ(1, OSSL_PROVIDER_add_builtin(m_libctx.get(), ZELVANE_SM_PROVIDER_NAME,
                                               ZelvaneSM_ModuleProviderInit));
        m_default = OSSL_PROVIDER_load(m_libctx.get(), "default");
        m_ours = OSSL_PROVIDER_load(m_libctx.get(), ZELVANE_SM_PROVIDER_NAME);
        ASSERT_TRUE(m_default != nullptr && m_ours != nullptr);
        // A key of OpenSSL's default provider, as the stock command would hold it.
        m_key.reset(EVP_PKEY_Q_keygen(m_libctx.get(), "provider=default", "SM2"));
        ASSERT_TRUE(m_key);
    }
    void TearDown() override
    {
        m_key.reset();
        if (m_ours != nullptr) OSSL_PROVIDER_unload(m_ours);
        if (m_default != nullptr) OSSL_PROVIDER_unload(m_default);
        ERR_clear_error();
    }

    // A message signature with the digest by the provider the query names, with the standard's
    // default identity.
    Bytes Sign(const char* propq, const char* md, const Bytes& msg)
    {
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        size_t cb = 0;
        if (!ctx ||
            EVP_DigestSignInit_ex(ctx.get(), &pctx, md, m_libctx.get(), propq, m_key.get(),
                                  nullptr) != 1 ||
            EVP_PKEY_CTX_set1_id(pctx, SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LENGTH) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &cb, msg.data(), msg.size()) != 1)
            return {};
        Bytes sig(cb);
        if (EVP_DigestSign(ctx.get(), sig.data(), &cb, msg.data(), msg.size()) != 1) return {};
        sig.resize(cb);
        return sig;
    }
    bool Verify(const char* propq, const char* md, const Bytes& msg, const Bytes& sig,
                bool fSetId = true)
    {
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        return ctx &&
               EVP_DigestVerifyInit_ex(ctx.get(), &pctx, md, m_libctx.get(), propq, m_key.get(),
                                       nullptr) == 1 &&
               (!fSetId ||
                EVP_PKEY_CTX_set1_id(pctx, SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LENGTH) == 1) &&
               EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    }

    LibCtxPtr m_libctx;
    OSSL_PROVIDER *m_default = nullptr, *m_ours = nullptr;
    EvpPkeyPtr m_key;
};

constexpr char kOurs[] = "provider=zelvane_sm";
constexpr char kDefault[] = "provider=default";

TEST_F(SMProviderSM2, DigestSignaturesVerifyAcrossProvidersBothWays)
{
    const Bytes msg = RandomBytes(1000);
    Bytes other = msg;
    other[0] ^= 1;
    const Bytes ours = Sign(kOurs, "SM3", msg), theirs = Sign(kDefault, "SM3", msg);
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(theirs.empty());
    EXPECT_TRUE(Verify(kDefault, "SM3", msg, ours));
    EXPECT_TRUE(Verify(kOurs, "SM3", msg, theirs));
    EXPECT_TRUE(Verify(kOurs, "SM3", msg, ours));
    EXPECT_FALSE(Verify(kOurs, "SM3", other, theirs));
    EXPECT_FALSE(Verify(kDefault, "SM3", other, ours));
    // A SHA-2 digest is one of ours (OpenSSL's SM2 signs with SM3 only): Z and the message go
    // through SHA-256.
    const Bytes sha = Sign(kOurs, "SHA256", msg);
    ASSERT_FALSE(sha.empty());
    EXPECT_TRUE(Verify(kOurs, "SHA256", msg, sha));
    EXPECT_FALSE(Verify(kOurs, "SM3", msg, sha));
    EXPECT_FALSE(Verify(kOurs, "SHA256", other, sha));
    // Without an identifier ours takes the default identity; OpenSSL's takes an empty one.
    EXPECT_TRUE(Verify(kOurs, "SM3", msg, ours, false));
    EXPECT_FALSE(Verify(kDefault, "SM3", msg, ours, false));
    // MD5 is no signing digest.
    EXPECT_TRUE(Sign(kOurs, "MD5", msg).empty());
}

} // namespace
