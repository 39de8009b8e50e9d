// SM2 file certificates made with the openssl command line alone (SM2FileCertFixture.h).
#include "SM2FileCertFixture.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/support/TempDir.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>

using namespace formats_test;

namespace {

class SM2PFXTest : public ::testing::Test, protected SM2FileCertMaker {};

// Copies of what DecryptSM2PFX handed back, so tests can compare them after the raw buffers are
// gone. On a refusal the vectors stay empty and only nResult says anything.
struct Opened {
    ErrorCode nResult = VELM_OK;
    Bytes d, x, y, cert;
};

Opened Open(const Bytes& pfx, const char* pszPin)
{
    // Zeroed first, so the null checks on the failure path have a known starting value and
    // FreeSM2KeyPair gets defined pointers even after a refusal.
    SM2_KEY_PAIR pair{};
    BYTE* pbCert = nullptr;
    int cbCert = 0;
    Opened o;
    o.nResult =
        DecryptSM2PFX(pfx.data(), static_cast<int>(pfx.size()), pszPin, &pair, &pbCert, &cbCert);
    // Ownership is taken before the result is looked at, so the buffer is released on both paths;
    // pbCert stays usable for the copy below.
    Owned<BYTE> cert(pbCert);
    if (o.nResult == VELM_OK) {
        o.d.assign(pair.pbyPrivateKey, pair.pbyPrivateKey + pair.nPrivateKeySize);
        o.x.assign(pair.pbyPublicKeyX, pair.pbyPublicKeyX + pair.nPublicKeyXSize);
        o.y.assign(pair.pbyPublicKeyY, pair.pbyPublicKeyY + pair.nPublicKeyYSize);
        o.cert.assign(pbCert, pbCert + cbCert);
    } else {
        // A refused file must hand out nothing. Since the tests open their files through here,
        // each refusal they expect also checks this rule.
        EXPECT_EQ(nullptr, pair.pbyPrivateKey);
        EXPECT_EQ(nullptr, pbCert);
    }
    FreeSM2KeyPair(&pair);
    return o;
}

TEST_F(SM2PFXTest, OpensWithItsPinToTheKeyOpenSSLShows)
{
    SM2Key key = MakeKey("holder");
    ASSERT_EQ(32u, key.d.size());
    // The last PIN consists of six bytes above 0x7F, which shows that a PIN is not limited to
    // ASCII.
    for (const char* pin : {"123456", "", "\xe5\xaf\x86\xe7\xa0\x81"}) {
        SCOPED_TRACE(pin);
        Bytes pfx = MakePFX(key.d, pin, key.certPath);
        Opened o = Open(pfx, pin);
        ASSERT_EQ(VELM_OK, o.nResult);
        EXPECT_EQ(Hex(key.d), Hex(o.d));
        EXPECT_EQ(Hex(key.x), Hex(o.x));
        EXPECT_EQ(Hex(key.y), Hex(o.y));
        EXPECT_EQ(ReadFileBytes(key.certPath), o.cert);
    }
}

TEST_F(SM2PFXTest, ShortKeyIsLeftPaddedAndLongOneRefused)
{
    const std::string dHex = "00" + Times(31, "5a");
    SM2Key key = MakeKeyFromD("short", dHex);
    ASSERT_EQ(dHex, Hex(key.d));
    // Only the 31 bytes after the zero go into the file. Opening it must put the zero back, so o.d
    // is 32 bytes again and equals dHex.
    Bytes shortKey(key.d.begin() + 1, key.d.end());
    Opened o = Open(MakePFX(shortKey, "1111", key.certPath), "1111");
    ASSERT_EQ(VELM_OK, o.nResult);
    EXPECT_EQ(dHex, Hex(o.d));

    // With the extra zero this is the same number written in 33 bytes, and it is refused for its
    // length alone.
    Bytes longKey = key.d;
    longKey.insert(longKey.begin(), 0);
    EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
              Open(MakePFX(longKey, "1111", key.certPath), "1111").nResult);
}

TEST_F(SM2PFXTest, WrongPinOrKeyOfAnotherCertificateIsRefused)
{
    SM2Key key = MakeKey("holder");
    SM2Key other = MakeKey("other");
    Bytes pfx = MakePFX(key.d, "123456", key.certPath);
    // One PIN differs from the right one in its last digit, another continues it by one character.
    for (const char* pin : {"123457", "", "1234567"}) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECRYPT_FAILED, Open(pfx, pin).nResult);
    }
    // Padding and length pass; only the public key tells the keys apart.
    EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
              Open(MakePFX(other.d, "123456", key.certPath), "123456").nResult);
    // The key pair and certificate are optional.
    EXPECT_EQ(VELM_OK, DecryptSM2PFX(pfx.data(), static_cast<int>(pfx.size()), "123456", nullptr,
                                     nullptr, nullptr));
}

TEST_F(SM2PFXTest, ParseCopiesWhatIsAskedFor)
{
    SM2Key key = MakeKey("holder");
    Bytes pfx = MakePFX(key.d, "123456", key.certPath);
    BYTE *pbKey = nullptr, *pbCert = nullptr;
    int cbKey = 0, cbCert = 0;
    ASSERT_EQ(VELM_OK, ParseSM2PFX(pfx.data(), static_cast<int>(pfx.size()), &pbKey, &cbKey,
                                   &pbCert, &cbCert));
    Owned<BYTE> encrypted(pbKey), cert(pbCert);
    // Parsing needs no PIN and does not decrypt: the key part equals the "enc" file as it stands,
    // and only SM4DecryptByPin below turns it into d.
    EXPECT_EQ(ReadFileBytes(Path("enc")), Bytes(pbKey, pbKey + cbKey));
    EXPECT_EQ(ReadFileBytes(key.certPath), Bytes(pbCert, pbCert + cbCert));

    BYTE* pbPlain = nullptr;
    int cbPlain = 0;
    ASSERT_EQ(VELM_OK, SM4DecryptByPin(pbKey, cbKey, "123456", &pbPlain, &cbPlain));
    Owned<BYTE> plain(pbPlain);
    EXPECT_EQ(Hex(key.d), Hex(pbPlain, static_cast<size_t>(cbPlain)));

    // With no outputs requested the call still succeeds, so it can serve as a plain check of the
    // format.
    EXPECT_EQ(VELM_OK, ParseSM2PFX(pfx.data(), static_cast<int>(pfx.size()), nullptr, nullptr,
                                   nullptr, nullptr));
}

TEST_F(SM2PFXTest, NotAnSM2FileCertificateIsADecodeFailure)
{
    SM2Key key = MakeKey("holder");
    Bytes pfx = MakePFX(key.d, "123456", key.certPath);
    Bytes truncated(pfx.begin(), pfx.end() - 1);
    // All of these must give the decode error. That keeps input of the wrong format apart from a
    // wrong PIN or key, which gives the decrypt error.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"certificate", ReadFileBytes(key.certPath)},
        {"truncated", truncated},
        {"text", Bytes{'M', 'I', 'I'}},
        {"zero byte", Bytes{0}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VELM_E_SM2_FILE_CERT_DECODE_FAILED, Open(bytes, "123456").nResult);
    }
}

} // namespace
