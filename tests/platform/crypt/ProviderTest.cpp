/*
 * Drives the CryptoAPI layer through its public calls and checks the results against the openssl
 * command line, so that a fault shared by both directions of the provider code still shows up. The
 * fixture opens contexts, exports public keys as DER files and makes signatures; the tests then
 * bring the bytes into the order openssl expects and let it verify or encrypt. Containers live as
 * files under the keys directory of the state root, which two tests read or alter directly. Errors
 * are read with GetLastError right after the failing call, before another call can replace them.
 */
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptProviders.h"
#include "tests/platform/crypt/CryptTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <sys/stat.h>

namespace {

// Fixture whose Open records each context for release at teardown. A context acquired by calling
// CryptAcquireContextW directly is not recorded, so a test that gets a handle that way has to
// release it itself, as CertificatePrivateKey does.
class Provider : public StateRootTest {
protected:
    // Contexts are released first, while whatever the base class set up is still in place.
    void TearDown() override
    {
        for (HCRYPTPROV h : m_open)
            CryptReleaseContext(h, 0);
        StateRootTest::TearDown();
    }
    // A failed acquire is only a non-fatal expectation: the test goes on with handle 0, which is
    // not recorded. With flags 0 the container must already exist. The type has to fit the
    // provider, so the RSA and AES provider needs PROV_RSA_AES passed explicitly.
    HCRYPTPROV Open(const std::u16string& provider, const char16_t* container, DWORD flags = 0,
                    DWORD type = PROV_RSA_FULL)
    {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, container, provider.c_str(), type, flags))
            << std::hex << GetLastError();
        if (h != 0) m_open.push_back(h);
        return h;
    }
    // Asks for the size with a null buffer, then fetches the value. A failure comes back as
    // "<fail>", which makes the caller's comparison fail with a readable text.
    std::string ProvParam(HCRYPTPROV h, DWORD param)
    {
        DWORD cb = 0;
        if (!CryptGetProvParam(h, param, nullptr, &cb, 0)) return "<fail>";
        std::string s(cb, '\0');
        if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(s.data()), &cb, 0))
            return "<fail>";
        // Going through c_str() cuts the string at its first NUL. A terminator counted in cb would
        // otherwise stay inside the std::string and make it unequal to the same literal.
        return s.c_str();
    }
    // The DER SubjectPublicKeyInfo of a container key, for openssl.
    std::string PublicKeyFile(HCRYPTPROV h, DWORD spec)
    {
        DWORD cb = 0;
        EXPECT_TRUE(CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, nullptr, &cb));
        // The structure and the OID string and key bytes it points to share this one buffer, so it
        // must stay alive as long as info is used.
        std::vector<BYTE> buffer(cb);
        EXPECT_TRUE(CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING,
                                             reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data()),
                                             &cb));
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
        // The second argument 1 makes OBJ_txt2obj accept only the dotted numeric form, which is
        // what pszObjId holds.
        std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(
            OBJ_txt2obj(info->Algorithm.pszObjId, 1), ASN1_OBJECT_free);
        std::vector<BYTE> alg(static_cast<size_t>(i2d_ASN1_OBJECT(oid.get(), nullptr)));
        // i2d_ASN1_OBJECT moves the pointer it is given past what it wrote, so it gets a copy. The
        // call above with a null output only measured the length.
        unsigned char* p = alg.data();
        i2d_ASN1_OBJECT(oid.get(), &p);
        // The parameters are DER already and follow the OID unchanged; the two together are the
        // content of the AlgorithmIdentifier.
        alg.insert(alg.end(), info->Algorithm.Parameters.pbData,
                   info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData);
        // A BIT STRING starts with the count of unused bits in its last byte. Whole bytes leave
        // none, hence the 0.
        std::vector<BYTE> bits{0x00};
        bits.insert(bits.end(), info->PublicKey.pbData,
                    info->PublicKey.pbData + info->PublicKey.cbData);
        // The algorithm becomes an inner SEQUENCE, the key bits a BIT STRING after it, and the
        // write below wraps both in the outer SEQUENCE.
        std::vector<BYTE> body = Tlv(0x30, alg);
        std::vector<BYTE> bitString = Tlv(0x03, bits);
        body.insert(body.end(), bitString.begin(), bitString.end());
        // The counter gives every export a file of its own, so a test can keep an old and a new
        // public key side by side.
        std::string path = File("pub" + std::to_string(m_files++) + ".der");
        WriteBytes(path, Tlv(0x30, body));
        return path;
    }
    // Encodes one DER element with the shortest length form: 66 bytes of content give the length
    // 42, 200 bytes give 81 C8, and 271 bytes give 82 01 0F. Two length bytes are the most it
    // writes, so content has to stay below 65536 bytes.
    static std::vector<BYTE> Tlv(BYTE tag, const std::vector<BYTE>& content)
    {
        std::vector<BYTE> out{tag};
        size_t n = content.size();
        if (n < 0x80) {
            out.push_back(static_cast<BYTE>(n));
        } else if (n < 0x100) {
            out.push_back(0x81);
            out.push_back(static_cast<BYTE>(n));
        } else {
            out.push_back(0x82);
            out.push_back(static_cast<BYTE>(n >> 8));
            out.push_back(static_cast<BYTE>(n));
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    }
    // Hashes the data in one call and signs with the container's key chosen by spec. The signature
    // is returned in the provider's own byte order; callers reverse it for RSA or convert it with
    // Sm2SignatureDer before openssl sees it, but hand it back to CryptVerifySignatureW untouched.
    std::vector<BYTE> Sign(HCRYPTPROV h, ALG_ID alg, DWORD spec, const std::vector<BYTE>& data)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(h, alg, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
        DWORD cb = 0;
        EXPECT_TRUE(CryptSignHashW(hash, spec, nullptr, 0, nullptr, &cb));
        std::vector<BYTE> sig(cb);
        EXPECT_TRUE(CryptSignHashW(hash, spec, nullptr, 0, sig.data(), &cb))
            << std::hex << GetLastError();
        // The first call gives the room needed, the second the length really written, and only the
        // latter belongs to the signature.
        sig.resize(cb);
        CryptDestroyHash(hash);
        return sig;
    }

    std::vector<HCRYPTPROV> m_open;
    int m_files = 0;
};

// Lists the provider table to its end, follows the configurable SM2 name, then goes through the
// ways an acquire can be refused.
TEST_F(Provider, TableAndEnumeration)
{
    // Must be set before the enumeration, because the name appears in the table. The two checks of
    // GetSm2ProviderName further down show that the variable is read again on later calls: setting
    // and unsetting it both take effect within the process.
    setenv("ZELVANE_SM2_CSP_NAME", "Acme SM2 CSP", 1);
    std::vector<std::pair<std::u16string, DWORD>> seen;
    // There is no bound on the index; the loop ends only when the enumeration reports failure, and
    // the error then has to be the end of the list and nothing else.
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, cb = 0;
        if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &cb)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        // cb counts bytes, not characters. With the terminator, the 12 characters of "Acme SM2
        // CSP" take 26 bytes, which makes 13 UTF-16 units; c_str() below drops the terminator
        // again.
        std::u16string name(cb / 2, u'\0');
        ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &cb));
        seen.emplace_back(name.c_str(), type);
    }
    // Comparing vectors checks the order as well as the content: the names stand in ascending
    // order, which puts the renamed SM2 provider first.
    std::vector<std::pair<std::u16string, DWORD>> expected{
        {u"Acme SM2 CSP", PROV_RSA_FULL},
        {u"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL},
        {u"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL},
        {u"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES},
        {u"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL},
        {u"ZELVANE RSA CSP v1.0", PROV_RSA_FULL},
    };
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(u"Acme SM2 CSP", GetSm2ProviderName());
    unsetenv("ZELVANE_SM2_CSP_NAME");
    EXPECT_EQ(u"ZELVANE SM2 CSP v1.0", GetSm2ProviderName());

    HCRYPTPROV h = 0;
    // Each row breaks one thing: an unknown name, a type that does not fit the provider, a flag
    // that is not accepted, a container that was never created, and a type with no default
    // provider. The container is "x" in all of them, so the row with flags 0 gets as far as
    // looking for it.
    struct Case {
        const char16_t* provider;
        DWORD type;
        DWORD flags;
        HRESULT error;
    } rejected[] = {
        {u"No Such Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
        {MS_ENH_RSA_AES_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NO_MATCH},
        {MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0x00000100, NTE_BAD_FLAGS},
        {MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
        {nullptr, 99, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(testing::Message() << std::hex << c.error);
        EXPECT_FALSE(CryptAcquireContextW(&h, u"x", c.provider, c.type, c.flags));
        EXPECT_EQ(static_cast<DWORD>(c.error), GetLastError());
    }
    // A made-up handle value has to be refused with an error code.
    EXPECT_FALSE(CryptReleaseContext(0x1234, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_UID), GetLastError());
}

// Covers the life of containers: creation, lookup, listing, file permissions and deletion. Names
// are matched without regard to case but keep the spelling they were created with, so "alpha"
// collides with "Alpha", and opening "ALPHA" still reports "Alpha".
TEST_F(Provider, KeySets)
{
    HCRYPTPROV h = Open(MS_ENHANCED_PROV_W, u"Alpha", CRYPT_NEWKEYSET);
    EXPECT_EQ("Microsoft Enhanced Cryptographic Provider v1.0", ProvParam(h, PP_NAME));
    EXPECT_EQ("Alpha", ProvParam(h, PP_CONTAINER));
    HCRYPTPROV again = 0;
    EXPECT_FALSE(
        CryptAcquireContextW(&again, u"alpha", MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(static_cast<DWORD>(NTE_EXISTS), GetLastError());
    // The Microsoft RSA providers share their containers.
    HCRYPTPROV aes = Open(MS_ENH_RSA_AES_PROV_W, u"ALPHA", 0, PROV_RSA_AES);
    EXPECT_EQ("Alpha", ProvParam(aes, PP_CONTAINER));
    DWORD imp = 0, cb = sizeof imp;
    ASSERT_TRUE(CryptGetProvParam(aes, PP_IMPTYPE, reinterpret_cast<BYTE*>(&imp), &cb, 0));
    EXPECT_EQ(CRYPT_IMPL_SOFTWARE, imp);

    std::u16string sm2 = GetSm2ProviderName();
    // The short name is created before the long one, so a size query that looked only at the first
    // container would come out too small. The third name is not ASCII and has to come back as
    // UTF-8.
    Open(sm2, u"c", CRYPT_NEWKEYSET);
    Open(sm2, u"container-with-a-much-longer-name", CRYPT_NEWKEYSET);
    Open(sm2, u"容器", CRYPT_NEWKEYSET);
    // A verify context has no container of its own, yet it can list those of its provider.
    HCRYPTPROV verify = Open(sm2, nullptr, CRYPT_VERIFYCONTEXT);
    cb = sizeof imp;
    ASSERT_TRUE(CryptGetProvParam(verify, PP_IMPTYPE, reinterpret_cast<BYTE*>(&imp), &cb, 0));
    EXPECT_EQ(CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE, imp);
    // Enumeration: the first call without a buffer gives a size that holds every name.
    DWORD longest = 0;
    ASSERT_TRUE(CryptGetProvParam(verify, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST));
    // sizeof counts the terminator: 33 characters and the NUL make 34.
    EXPECT_EQ(sizeof "container-with-a-much-longer-name", longest);
    std::vector<std::string> names;
    std::vector<char> buf(longest);
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        // The call overwrites cb with the length of the name it returned. Without the reset, the 2
        // left after "c" would be taken as the buffer size for the next name.
        cb = longest;
        if (!CryptGetProvParam(verify, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &cb,
                               flags)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        names.emplace_back(buf.data());
    }
    // Sorting makes the check independent of the enumeration order. The comparison treats chars as
    // unsigned, so the UTF-8 name comes after the ASCII ones. "Alpha" is missing from the list
    // because it belongs to the Microsoft providers.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"c", "container-with-a-much-longer-name", "容器"}), names);

    // Containers hold keys: files of the user's alone.
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length in bits. Destroying the handle
    // afterwards leaves the key pair in the container.
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 1024u << 16, &key));
    CryptDestroyKey(key);
    // Walks the files of both providers' containers; the mask keeps the permission bits and drops
    // the file type.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_dir.Path() + "/keys")) {
        if (!e.is_regular_file()) continue;
        struct stat st {};
        ASSERT_EQ(0, stat(e.path().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << e.path();
    }

    // Starts at 1 so that the check for 0 proves the deletion wrote the handle. Nothing is opened
    // by a deletion, so there is nothing to release. The container goes through the Strong
    // provider although the Enhanced one created it, which works because they share containers.
    HCRYPTPROV gone = 1;
    ASSERT_TRUE(
        CryptAcquireContextW(&gone, u"Alpha", MS_STRONG_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(0u, gone);
    EXPECT_FALSE(CryptAcquireContextW(&gone, u"Alpha", MS_STRONG_PROV_W, PROV_RSA_FULL, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
    // The SM2 provider's own deletion flag.
    ASSERT_TRUE(
        CryptAcquireContextW(&gone, u"c", sm2.c_str(), PROV_RSA_FULL, SM2_CSP_DELETEKEYSET));
    EXPECT_FALSE(CryptAcquireContextW(&gone, u"c", sm2.c_str(), PROV_RSA_FULL, 0));
}

// Signs with a container key under five digests and lets openssl verify with the exported public
// key; then covers the provider's own verification, the refusals, and a key replaced behind an
// open handle.
TEST_F(Provider, RsaSignaturesVerifyWithOpenssl)
{
    HCRYPTPROV h = Open(MS_ENH_RSA_AES_PROV_W, u"signer", CRYPT_NEWKEYSET, PROV_RSA_AES);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 2048u << 16, &key));
    DWORD bits = 0, cb = sizeof bits;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &cb, 0));
    EXPECT_EQ(2048u, bits);
    std::string pub = PublicKeyFile(h, AT_SIGNATURE);
    std::vector<BYTE> data(40000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 7);
    WriteBytes(File("data.bin"), data);
    struct Case {
        ALG_ID alg;
        const char* digest;
    } cases[] = {{CALG_SHA1, "sha1"},
                 {CALG_SHA_256, "sha256"},
                 {CALG_SHA_384, "sha384"},
                 {CALG_SHA_512, "sha512"},
                 {CALG_MD5, "md5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        std::vector<BYTE> sig = Sign(h, c.alg, AT_SIGNATURE, data);
        // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
        ASSERT_EQ(256u, sig.size());
        std::reverse(sig.begin(), sig.end()); // CryptoAPI's order is little-endian
        WriteBytes(File("sig.bin"), sig);
        EXPECT_TRUE(RunOpenssl(std::string("dgst -") + c.digest + " -verify " + pub +
                               " -keyform DER -signature " + File("sig.bin") + " " +
                               File("data.bin")));
    }
    // The round trip through CryptVerifySignatureW, and a signature that must fail.
    std::vector<BYTE> sig = Sign(h, CALG_SHA_256, AT_SIGNATURE, data);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
    // The signature goes in as Sign returned it, since both CryptoAPI calls use the same byte
    // order. The hash object is used for two verifications in a row, so the first must leave its
    // value usable.
    EXPECT_TRUE(
        CryptVerifySignatureW(hash, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0));
    sig[10] ^= 1;
    EXPECT_FALSE(
        CryptVerifySignatureW(hash, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), GetLastError());
    CryptDestroyHash(hash);
    // No exchange key in the container.
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    cb = 0;
    // Even the size query fails, because only a signature key was generated in this container.
    EXPECT_FALSE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &cb));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    CryptDestroyHash(hash);
    // SM3 is not among the hashes of this provider, and the refusal comes when the hash is
    // created, not when it is signed.
    EXPECT_FALSE(CryptCreateHash(h, CALG_SM3, 0, 0, &hash));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
    CryptDestroyKey(key);

    // A key replaced through another handle is the one the first handle signs with next.
    HCRYPTPROV other = Open(MS_ENH_RSA_AES_PROV_W, u"signer", 0, PROV_RSA_AES);
    HCRYPTKEY replaced = 0;
    ASSERT_TRUE(CryptGenKey(other, AT_SIGNATURE, 2048u << 16, &replaced));
    CryptDestroyKey(replaced);
    // The public key is exported through the second handle but the signature below is made through
    // the first. That handle has already signed with the old key, so if it held on to that key,
    // openssl would reject the result.
    const std::string newPub = PublicKeyFile(other, AT_SIGNATURE);
    sig = Sign(h, CALG_SHA_256, AT_SIGNATURE, data);
    std::reverse(sig.begin(), sig.end());
    WriteBytes(File("sig.bin"), sig);
    EXPECT_TRUE(RunOpenssl("dgst -sha256 -verify " + newPub + " -keyform DER -signature " +
                           File("sig.bin") + " " + File("data.bin")));
}

// Checks SM2 signing against openssl twice: once with the provider hashing the message, once with
// a hash value that the test sets itself.
TEST_F(Provider, Sm2HashesWithZAndSignsLittleEndianHalves)
{
    std::u16string sm2 = GetSm2ProviderName();
    HCRYPTPROV h = Open(sm2, u"sm2-signer", CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    // A key made with the algorithm CALG_SM2_SIGN and no length lands in the container's signature
    // slot, which the later calls address as AT_SIGNATURE.
    ASSERT_TRUE(CryptGenKey(h, CALG_SM2_SIGN, 0, &key));
    DWORD alg = 0, cb = sizeof alg;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &cb, 0));
    EXPECT_EQ(CALG_SM2_SIGN, alg);
    std::string pub = PublicKeyFile(h, AT_SIGNATURE);
    const std::string message = "message digest";
    std::vector<BYTE> data(message.begin(), message.end());
    WriteBytes(File("data.bin"), data);

    std::vector<BYTE> sig = Sign(h, CALG_SM3, AT_SIGNATURE, data);
    // Two halves of 32 bytes each, with no DER around them; openssl needs them as a DER signature.
    ASSERT_EQ(64u, sig.size());
    WriteBytes(File("sig.der"), Sm2SignatureDer(sig));
    // The distid is the signer ID that goes into Z. Verification succeeds only if the provider
    // hashed in the same ID, so this checks Z along with the signature.
    EXPECT_TRUE(RunOpenssl("dgst -sm3 -verify " + pub +
                           " -keyform DER -sigopt "
                           "distid:1234567812345678 -signature " +
                           File("sig.der") + " " + File("data.bin")));

    // HP_HASHVAL reports e = SM3(Z || M); a value set there is signed as it is.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SM3, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
    std::vector<BYTE> e(32);
    cb = 32;
    // Reading the value finishes the hash; adding even one more byte afterwards is refused with
    // NTE_BAD_HASH_STATE.
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, e.data(), &cb, 0));
    EXPECT_FALSE(CryptHashData(hash, data.data(), 1, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_HASH_STATE), GetLastError());
    CryptDestroyHash(hash);
    ASSERT_TRUE(CryptCreateHash(h, CALG_SM3, 0, 0, &hash));
    // The new hash object receives no data, only the finished value. If signing put Z in front
    // again or hashed the value once more, the verifications below would fail.
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, e.data(), 0));
    cb = 64;
    std::vector<BYTE> second(64);
    ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, second.data(), &cb));
    // SM2 signatures contain a random part, so the second one cannot be compared with the first
    // and has to be verified instead.
    EXPECT_TRUE(CryptVerifySignatureW(hash, second.data(), 64, key, nullptr, 0));
    CryptDestroyHash(hash);
    WriteBytes(File("e.bin"), e);
    WriteBytes(File("sig2.der"), Sm2SignatureDer(second));
    EXPECT_TRUE(RunOpenssl("dgst -sm3 -verify " + pub +
                           " -keyform DER -sigopt "
                           "distid:1234567812345678 -signature " +
                           File("sig2.der") + " " + File("data.bin")));
    // dgst above computed e from the message and the ID; pkeyutl takes e.bin as the finished
    // digest. Both must accept the same signature, which ties the value from HP_HASHVAL to the one
    // openssl computes.
    EXPECT_TRUE(RunOpenssl("pkeyutl -verify -pubin -inkey " + pub + " -keyform DER -in " +
                           File("e.bin") + " -sigfile " + File("sig2.der")));
    CryptDestroyKey(key);
}

// A container whose private scalar no longer matches its public point (one byte changed) is
// refused when its key is loaded, before anything is signed with it.
TEST_F(Provider, Sm2KeyThatNoLongerMatchesItsPublicKeyIsRefused)
{
    std::u16string sm2 = GetSm2ProviderName();
    HCRYPTPROV h = Open(sm2, u"sm2-damaged", CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, CALG_SM2_SIGN, 0, &key));
    CryptDestroyKey(key);
    // ECPrivateKey { version 1, privateKey OCTET STRING (32) ... } inside the PKCS#8.
    const std::vector<BYTE> scalarHeader{0x02, 0x01, 0x01, 0x04, 0x20};
    int patched = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(m_dir.Path() + "/keys")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // A match points at the version INTEGER. Five header bytes on, the scalar begins, and 7
        // more reach its eighth byte. Flipping a bit there keeps all lengths intact, so the file
        // still parses and only the fit with the public point is lost.
        auto at = std::search(bytes.begin(), bytes.end(), scalarHeader.begin(), scalarHeader.end());
        if (at == bytes.end()) continue;
        *(at + static_cast<long>(scalarHeader.size()) + 7) ^= 0x01;
        WriteBytes(entry.path().string(), bytes);
        ++patched;
    }
    // Exactly one file must have been changed. With none, the refusals below would prove nothing
    // about the check.
    ASSERT_EQ(1, patched);
    // Opening the container still succeeds; the damage is noticed only when the key itself is
    // needed.
    HCRYPTPROV again = Open(sm2, u"sm2-damaged");
    EXPECT_FALSE(CryptGetUserKey(again, AT_SIGNATURE, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
    HCRYPTHASH hash = 0;
    // Creating the hash and feeding it data succeed as well, so the failure below belongs to the
    // signing step. A full 64-byte buffer is passed there to rule out a size error.
    ASSERT_TRUE(CryptCreateHash(again, CALG_SM3, 0, 0, &hash));
    const BYTE data[] = {'m'};
    ASSERT_TRUE(CryptHashData(hash, data, 1, 0));
    DWORD cb = 64;
    std::vector<BYTE> sig(64);
    EXPECT_FALSE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &cb));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
    CryptDestroyHash(hash);
}

// Lets openssl encrypt to exported public keys and decrypts in the container, first for SM2 and
// then for RSA, with a damaged or wrongly sized ciphertext as the counterpart.
TEST_F(Provider, Decryption)
{
    std::u16string sm2 = GetSm2ProviderName();
    HCRYPTPROV h = Open(sm2, u"sm2-decrypter", CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 256u << 16, &key));
    std::string pub = PublicKeyFile(h, AT_KEYEXCHANGE);
    const std::string secret = "a 16-byte key!!!";
    WriteBytes(File("plain.bin"), std::vector<BYTE>(secret.begin(), secret.end()));
    ASSERT_TRUE(RunOpenssl("pkeyutl -encrypt -pubin -inkey " + pub + " -keyform DER -in " +
                           File("plain.bin") + " -out " + File("ct.der")));
    // openssl writes SEQUENCE { x, y, C3, C2 }; the provider takes x1 || y1 || C3 || C2.
    std::vector<BYTE> der = ReadBytes(File("ct.der"));
    const unsigned char* p = der.data();
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object moves p past the header and returns the constructed bit for the outer
    // SEQUENCE. The four fields inside are primitive, so there it returns 0 and p stands on the
    // content.
    ASSERT_EQ(V_ASN1_CONSTRUCTED,
              ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())));
    std::vector<BYTE> raw;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(0, ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())));
        std::vector<BYTE> field(p, p + len);
        // Only x and y are INTEGERs and vary in length. A value with its top bit set has a leading
        // 00 and 33 bytes, which is cut to 32; a small one may have 31 bytes and gets a zero in
        // front. C3 and C2 are octet strings and are copied as they are.
        if (i < 2) {
            while (field.size() > 32 && field[0] == 0)
                field.erase(field.begin());
            field.insert(field.begin(), 32 - field.size(), 0);
        }
        raw.insert(raw.end(), field.begin(), field.end());
        p += len;
    }
    // CryptDecrypt works in place, so raw is kept for the damaged copy below.
    std::vector<BYTE> buffer = raw;
    DWORD cb = static_cast<DWORD>(buffer.size());
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &cb)) << std::hex << GetLastError();
    EXPECT_EQ(secret, std::string(buffer.begin(), buffer.begin() + cb));
    buffer = raw;
    // The coordinates fill bytes 0 to 63 and C3 bytes 64 to 95, so byte 70 lies inside the hash.
    buffer[70] ^= 1; // C3 no longer matches
    cb = static_cast<DWORD>(buffer.size());
    EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &cb));
    // CryptEncrypt produces the same layout.
    std::vector<BYTE> round(200, 0);
    std::copy(secret.begin(), secret.end(), round.begin());
    cb = static_cast<DWORD>(secret.size());
    // Encryption is also in place and makes the data longer, so the last argument gives the whole
    // buffer, 200 bytes, while cb holds the 16 bytes of plaintext.
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, round.data(), &cb, 200));
    // 64 bytes of coordinates and 32 of C3 come before the ciphertext: 96 + 16 = 112.
    EXPECT_EQ(96u + secret.size(), cb);
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, round.data(), &cb));
    EXPECT_EQ(secret, std::string(round.begin(), round.begin() + cb));
    CryptDestroyKey(key);

    HCRYPTPROV rsa = Open(MS_ENHANCED_PROV_W, u"rsa-decrypter", CRYPT_NEWKEYSET);
    ASSERT_TRUE(CryptGenKey(rsa, AT_KEYEXCHANGE, 2048u << 16, &key));
    std::string rsaPub = PublicKeyFile(rsa, AT_KEYEXCHANGE);
    ASSERT_TRUE(RunOpenssl("pkeyutl -encrypt -pubin -inkey " + rsaPub + " -keyform DER -in " +
                           File("plain.bin") + " -out " + File("rsa.bin")));
    buffer = ReadBytes(File("rsa.bin"));
    // openssl writes the RSA ciphertext with the highest byte first, CryptoAPI expects the lowest
    // first.
    std::reverse(buffer.begin(), buffer.end());
    cb = static_cast<DWORD>(buffer.size());
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &cb));
    EXPECT_EQ(secret, std::string(buffer.begin(), buffer.begin() + cb));
    // RSA ciphertext must be as long as the modulus, here 256 bytes; 10 is refused whatever the
    // buffer holds.
    cb = 10;
    EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &cb));
    CryptDestroyKey(key);
}

// Moves keys between containers as blobs, checks the layout of those blobs and stores a
// certificate beside a key.
TEST_F(Provider, KeyBlobsAndCertificates)
{
    HCRYPTPROV h = Open(GetVendorRsaProviderName(), u"vendor", CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    DWORD cb = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &cb));
    std::vector<BYTE> blob(cb);
    ASSERT_TRUE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &cb));
    // A 1024-bit key gives 20 bytes of headers, 128 of modulus, five values of 64 (two primes, two
    // exponents, the coefficient) and 128 of private exponent: 596 in all.
    EXPECT_EQ(20u + 128 + 5 * 64 + 128, cb);
    HCRYPTPROV other = Open(MS_ENHANCED_PROV_W, u"imported", CRYPT_NEWKEYSET);
    HCRYPTKEY imported = 0;
    // Flags 0 import the key without CRYPT_EXPORTABLE, although it was exportable where it came
    // from. The refused export below depends on that.
    ASSERT_TRUE(CryptImportKey(other, blob.data(), cb, 0, 0, &imported));
    std::vector<BYTE> data{1, 2, 3};
    // RSA signatures with PKCS#1 v1.5 padding have no random part, so equal bytes mean that both
    // containers hold the same key.
    EXPECT_EQ(Sign(h, CALG_SHA1, AT_KEYEXCHANGE, data),
              Sign(other, CALG_SHA1, AT_KEYEXCHANGE, data));
    OPENSSL_cleanse(blob.data(), blob.size());
    // Not exportable: the private key stays inside.
    EXPECT_FALSE(CryptExportKey(imported, 0, PRIVATEKEYBLOB, 0, nullptr, &cb));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY_STATE), GetLastError());
    std::vector<BYTE> bad(blob.begin(), blob.begin() + 30);
    EXPECT_FALSE(
        CryptImportKey(other, bad.data(), static_cast<DWORD>(bad.size()), 0, 0, &imported));

    // SM2 public keys: 140 bytes, each coordinate little-endian in its 64-byte field.
    HCRYPTPROV sm2 = Open(GetSm2ProviderName(), u"sm2", CRYPT_NEWKEYSET);
    HCRYPTKEY sm2Key = 0;
    ASSERT_TRUE(CryptGenKey(sm2, CALG_SM2_KEYX, 0, &sm2Key));
    ASSERT_TRUE(CryptExportKey(sm2Key, 0, PUBLICKEYBLOB, 0, nullptr, &cb));
    ASSERT_EQ(SM2_PUBLICKEYBLOB_SIZE, cb);
    std::vector<BYTE> pub(cb);
    ASSERT_TRUE(CryptExportKey(sm2Key, 0, PUBLICKEYBLOB, 0, pub.data(), &cb));
    DWORD infoSize = 0;
    ASSERT_TRUE(
        CryptExportPublicKeyInfo(sm2, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &infoSize));
    std::vector<BYTE> infoBuf(infoSize);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(infoBuf.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(sm2, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &infoSize));
    EXPECT_STREQ(szOID_ECC_PUBLIC_KEY, info->Algorithm.pszObjId);
    ASSERT_EQ(65u, info->PublicKey.cbData);
    // After the 12-byte header, x has the field from 12 to 75 and y the one from 76 to 139. The
    // 32-byte values fill the low ends, 12 to 43 and 76 to 107, and are reversed for the
    // comparison.
    std::vector<BYTE> x(pub.begin() + 12, pub.begin() + 44), y(pub.begin() + 76, pub.begin() + 108);
    std::reverse(x.begin(), x.end());
    std::reverse(y.begin(), y.end());
    // The 65 bytes are the uncompressed point: the marker byte, then x at 1 to 32 and y at 33 to
    // 64, highest byte first.
    EXPECT_EQ(x, std::vector<BYTE>(info->PublicKey.pbData + 1, info->PublicKey.pbData + 33));
    EXPECT_EQ(y, std::vector<BYTE>(info->PublicKey.pbData + 33, info->PublicKey.pbData + 65));
    EXPECT_FALSE(CryptExportKey(sm2Key, 0, PRIVATEKEYBLOB, 0, nullptr, &cb));

    // A certificate kept with a key, seen through a new handle.
    std::vector<BYTE> cert = FixtureDer("carol-sm2.pem");
    // No certificate has been stored yet, so even asking for its size fails.
    EXPECT_FALSE(CryptGetKeyParam(sm2Key, KP_CERTIFICATE, nullptr, &cb, 0));
    // No length is passed for the certificate; it has to come from the DER encoding itself.
    ASSERT_TRUE(CryptSetKeyParam(sm2Key, KP_CERTIFICATE, cert.data(), 0));
    // The spelling differs from the creation on purpose: SM2 containers are matched without regard
    // to case as well.
    HCRYPTPROV reopened = Open(GetSm2ProviderName(), u"SM2");
    HCRYPTKEY again = 0;
    ASSERT_TRUE(CryptGetUserKey(reopened, AT_KEYEXCHANGE, &again));
    ASSERT_TRUE(CryptGetKeyParam(again, KP_CERTIFICATE, nullptr, &cb, 0));
    std::vector<BYTE> read(cb);
    ASSERT_TRUE(CryptGetKeyParam(again, KP_CERTIFICATE, read.data(), &cb, 0));
    EXPECT_EQ(cert, read);
    HCRYPTKEY none = 0;
    EXPECT_FALSE(CryptGetUserKey(reopened, AT_SIGNATURE, &none));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    // Well-formed DER, a SEQUENCE holding the INTEGER 1, but no certificate; correct encoding
    // alone must not be enough.
    const BYTE notCert[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_FALSE(CryptSetKeyParam(again, KP_CERTIFICATE, notCert, 0));
    for (HCRYPTKEY k : {key, imported, sm2Key, again})
        CryptDestroyKey(k);
    // The handle was destroyed in the loop just above, so a second destruction has to report a bad
    // key.
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), GetLastError());
}

// Goes from a certificate to its private key by way of the key provider property, which names the
// provider, the container and the key slot.
TEST_F(Provider, CertificatePrivateKey)
{
    HCRYPTPROV h = Open(MS_ENH_RSA_AES_PROV_W, u"{cert-key}", CRYPT_NEWKEYSET, PROV_RSA_AES);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 1024u << 16, &key));
    CryptDestroyKey(key);
    // The fixture certificate was not issued for the key generated above. The plain acquire does
    // not notice that; the one with the compare flag has to.
    ContextPtr cert = FixtureContext("alice-rsa.pem");
    HCRYPTPROV acquired = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    EXPECT_FALSE(
        CryptAcquireCertificatePrivateKey(cert.get(), 0, nullptr, &acquired, &spec, &callerFree));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY), GetLastError());

    std::u16string container = u"{cert-key}", provider = MS_ENH_RSA_AES_PROV_W;
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_AES, 0, 0,
                             nullptr,          AT_KEYEXCHANGE};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_TRUE(
        CryptAcquireCertificatePrivateKey(cert.get(), 0, nullptr, &acquired, &spec, &callerFree));
    EXPECT_EQ(AT_KEYEXCHANGE, spec);
    // callerFree tells the caller to release the context. It did not come from Open, so teardown
    // would not do it.
    EXPECT_TRUE(callerFree);
    EXPECT_EQ("{cert-key}", ProvParam(acquired, PP_CONTAINER));
    CryptReleaseContext(acquired, 0);
    // The key does not belong to the certificate.
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert.get(), CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                   nullptr, &acquired, &spec, &callerFree));
    // The property is set again with the other key slot. The container has only an exchange key,
    // so the lookup now ends with NTE_NO_KEY.
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(
        CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_FALSE(
        CryptAcquireCertificatePrivateKey(cert.get(), 0, nullptr, &acquired, &spec, &callerFree));
    EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
}

} // namespace
