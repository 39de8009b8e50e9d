// The local signer for every kind of key, sub-filter code and hash, checked by the openssl command
// line (cms -verify, pkeyutl -verify, asn1parse); the error tables of the signers and of hash
// signing; and the page's answers to the external signer.
#include "pdf/signing/PKCS7Signer.h"

#include "pdf/signing/CertUtils.h"
#include "pdf/signing/HashSigning.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "platform/crypt/CryptProviders.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "tests/pdf/signing/SigningTestSupport.h"
#include "tests/support/TraceCapture.h"

#include <cstring>
#include <functional>
#include <memory>
#include <openssl/objects.h>
#include <regex>
#include <sstream>

namespace signing_test {
namespace {

// Spelled out as a number, so the "no certificate" row below pins the value that callers see.
constexpr ErrorCode kSignerNoCertificate = ZELVANE_HR(0xA0071001);

// One line of `openssl asn1parse`.
struct Asn1Line {
    // Position of the element in the file, in the form that asn1parse -strparse accepts.
    long offset = 0;
    int depth = 0;
    std::string kind; // "SEQUENCE", "cont [ 0 ]", "OBJECT", ...
    // The text after the second colon, empty where openssl prints none, as for a SEQUENCE.
    std::string value;
};

// Turns openssl's listing into records. Lines that do not match the pattern are skipped, so a
// failed parse shows up as missing elements in the checks that follow.
std::vector<Asn1Line> Asn1Parse(const std::string& path)
{
    std::vector<Asn1Line> lines;
    std::istringstream in(Capture("openssl asn1parse -inform DER -in " + path));
    // For example, "4:d=1  hl=2 l=   9 prim: OBJECT   :pkcs7-signedData" gives offset 4, depth 1,
    // kind "OBJECT" and value "pkcs7-signedData". The kind is matched lazily, so the padding after
    // it stays outside the group.
    std::regex pattern(
        R"(^\s*(\d+):d=(\d+)\s+hl=\s*\d+\s+l=\s*\d+\s+(?:prim|cons):\s+([^:]*?)\s*(?::(.*))?$)");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, pattern)) continue;
        std::string kind = m[3];
        // Octet strings come as "OCTET STRING      [HEX DUMP]".
        size_t dump = kind.find(" [HEX DUMP]");
        // Cuts the marker and the padding before it. In "OCTET STRING      [HEX DUMP]" the last
        // character that is not a space stands at index 11, so 12 characters remain.
        if (dump != std::string::npos) kind = kind.substr(0, kind.find_last_not_of(' ', dump) + 1);
        lines.push_back({std::stol(m[1]), std::stoi(m[2]), kind, m[4]});
    }
    return lines;
}

// How openssl shows an object identifier.
std::string Shown(const char* oid)
{
    // The 1 makes OBJ_txt2obj accept dotted numbers only, so a name passed by mistake is not
    // looked up.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(oid, 1),
                                                                  ASN1_OBJECT_free);
    char text[128] = {};
    // The 0 asks for the name where openssl knows the identifier and for the dotted form
    // otherwise. asn1parse makes the same choice, so the texts compare equal whether or not this
    // openssl knows the identifier.
    OBJ_obj2txt(text, sizeof text, obj.get(), 0);
    return text;
}

// The parts of a SignedData as asn1parse shows them, by depth: ContentInfo 0, SignedData 2,
// its fields 3, certificates and SignerInfos 4, SignerInfo fields 5.
struct SignedDataShape {
    // Kept in file order, because the main test relies on the last entry being the signature
    // algorithm.
    std::vector<std::string> objects;
    // Counts the version of the SignedData and that of the SignerInfo together, so one signer with
    // both at 1 gives 2.
    int versionOnes = 0;
    int certificates = 0;
    int signers = 0;
    bool signedAttributes = false;
    bool unsignedAttributes = false;
    long signatureOffset = -1; // the SignerInfo's OCTET STRING
};

// Walks the lines once and remembers in `section` the latest element at depth 3; deeper lines
// belong to it until the next one at that depth. The same kind means different things in different
// sections, so the counts look at depth and section together.
SignedDataShape Shape(const std::string& path)
{
    SignedDataShape shape;
    std::string section;
    int sets = 0;
    for (const Asn1Line& line : Asn1Parse(path)) {
        if (line.kind == "OBJECT") shape.objects.push_back(line.value);
        if (line.depth == 3) {
            if (line.kind == "INTEGER" && line.value == "01") ++shape.versionOnes;
            // The first SET holds the digest algorithms, the second the SignerInfos.
            if (line.kind == "SET") ++sets;
            // The first SET keeps its plain kind as section name. Without that, the SEQUENCE of a
            // digest algorithm at depth 4 would be counted as a signer.
            section = line.kind == "SET" && sets == 2 ? "signers" : line.kind;
        }
        // The depth 3 "cont [ 0 ]" holds the certificates, one SEQUENCE for each. An embedded
        // content also sits in a "cont [ 0 ]", but at depth 4 under a SEQUENCE, so it is not
        // counted.
        if (line.depth == 4 && section == "cont [ 0 ]" && line.kind == "SEQUENCE")
            ++shape.certificates;
        if (line.depth == 4 && section == "signers" && line.kind == "SEQUENCE") ++shape.signers;
        if (line.depth == 5 && section == "signers") {
            // The certificate's serial number is an INTEGER too, but it lies at depth 6 inside the
            // issuer and serial SEQUENCE and cannot be taken for the version.
            if (line.kind == "INTEGER" && line.value == "01") ++shape.versionOnes;
            if (line.kind == "cont [ 0 ]") shape.signedAttributes = true;
            if (line.kind == "cont [ 1 ]") shape.unsignedAttributes = true;
            if (line.kind == "OCTET STRING") shape.signatureOffset = line.offset;
        }
    }
    return shape;
}

// Answers of the page to NotifySignHash, and what the control passed to it.
struct FakePage {
    std::u16string answer;
    // Makes the callback report success without setting a signature.
    bool none = false;
    ErrorCode failure = VELM_OK;
    std::u16string signAlg, hashAlg, base64Hash, userParam;
    // Starts as neither TRUE nor FALSE, so a callback that was not reached leaves a recognizable
    // value.
    BOOL attached = -1;
    int calls = 0;
};

// Stands in for the page behind the event slot. `pHost` is the FakePage that the test gave to
// ExternalPKCS7Signer. The arguments are recorded before the outcome is chosen, so tests can check
// them for failing answers too; `failure` takes precedence over `none`, and `none` over `answer`.
ErrorCode FireSignHash(void* pHost, LPCWSTR lpwszSignAlg, LPCWSTR lpwszHashAlg,
                       LPCWSTR lpwszBase64Hash, BOOL bAttached, LPCWSTR lpwszUserParam,
                       LPWSTR* ppwszSignature)
{
    FakePage& page = *static_cast<FakePage*>(pHost);
    ++page.calls;
    page.signAlg = lpwszSignAlg;
    page.hashAlg = lpwszHashAlg;
    page.base64Hash = lpwszBase64Hash;
    page.attached = bAttached;
    // Keeps a null parameter distinguishable from an empty string.
    page.userParam = lpwszUserParam != nullptr ? lpwszUserParam : u"<null>";
    if (page.failure != VELM_OK) return page.failure;
    if (page.none) return VELM_OK;
    // Counts the terminating zero: an answer of 4 characters takes 5 WCHARs.
    size_t bytes = (page.answer.size() + 1) * sizeof(WCHAR);
    // The copy is a malloc block that passes to the caller; the page keeps its own `answer` for
    // the next call.
    auto* copy = static_cast<LPWSTR>(malloc(bytes));
    std::memcpy(copy, page.answer.c_str(), bytes);
    *ppwszSignature = copy;
    return VELM_OK;
}

// A slot 14 that hands out a signature of a given size without signing anything.
int g_fakeSignatureSize = 0;
// The slot's parameters have no room for a test setting, so the size comes from the global. The
// buffer is zero-filled and passes to the caller, which lets a test get beyond hash signing and
// reach the checks on the signature that comes back.
ErrorCode FakeSignHash(CertHandle*, int, const BYTE*, int, int, BYTE** ppbySignature,
                       int* pnSignatureSize)
{
    *ppbySignature = new BYTE[static_cast<size_t>(g_fakeSignatureSize)]();
    *pnSignatureSize = g_fakeSignatureSize;
    return VELM_OK;
}

// `cch` goes in as the capacity and comes back as the length written, which resize then applies.
// Without line breaks the result can be compared directly with the strings exchanged with the
// page, and widening character by character is enough because Base64 is ASCII.
std::u16string Base64(const Bytes& data)
{
    size_t cch = Base64EncodeGetRequiredLength(data.size(), ATL_BASE64_FLAG_NOCRLF);
    std::string text(cch, '\0');
    EXPECT_TRUE(Base64Encode(data.data(), data.size(), text.data(), &cch, ATL_BASE64_FLAG_NOCRLF));
    text.resize(cch);
    return std::u16string(text.begin(), text.end());
}

// Sets up the global callback table and a data file, and builds certificate handles from three
// sources: a PKCS#12 file, an SM2 soft certificate and the demo profile. Tests turn the data into
// a digest with DocumentDigest, pass it to a signer's callback through Sign, and let openssl judge
// the DER that comes back.
class Signers : public SigningTest {
protected:
    void SetUp() override
    {
        SigningTest::SetUp();
        g_PluginCallbackTable = {};
        SetupSigningCallbacks(&g_PluginCallbackTable);
        // Placed after SetupSigningCallbacks, which works on the same table and could otherwise
        // replace the fake.
        g_PluginCallbackTable.pfnFireEventSignHash = FireSignHash;
        // The pattern starts 7, 38, 69 and wraps at 256: index 8 gives 255 and index 9 gives 30.
        // As 31 is odd, 256 consecutive bytes contain each value once.
        m_data.resize(5000);
        for (size_t i = 0; i < m_data.size(); ++i)
            m_data[i] = static_cast<BYTE>(i * 31 + 7);
        // The same bytes on disk, because openssl reads the file while the SM3 helper hashes the
        // memory.
        WriteFileBytes(Path("data.bin"), m_data);
    }
    void TearDown() override
    {
        // The table is global, so the fakes are removed before another fixture can see them.
        g_PluginCallbackTable = {};
        SigningTest::TearDown();
    }

    // A handle of kind 1 for the certificate of a PKCS#12 file.
    CertHandle* PfxHandle(const std::string& name, const std::string& algorithm)
    {
        Bytes pfx = MakePfx(name, algorithm);
        CRYPT_DATA_BLOB blob = Blob(pfx);
        PCCERT_CONTEXT cert = nullptr;
        EXPECT_EQ(VELM_OK, CreateCertContextFromPFX(&blob, u"pw", &cert));
        // The new handle takes over the certificate context. It belongs to the caller, who either
        // gives it to a signer or ends it with CleanupCertHandle followed by delete.
        auto* handle = new CertHandle;
        AssignToCertHandle(handle, cert);
        return handle;
    }
    CertHandle* SoftHandle(const std::string& name)
    {
        // The PIN that creates the soft certificate has to be the one that opens it below.
        Bytes file = MakeSoftCert(name, "1234");
        CRYPT_DATA_BLOB blob = Blob(file);
        SM2SoftCert* soft = nullptr;
        EXPECT_EQ(VELM_OK, CreateSM2SoftCertFromSM2(&blob, u"1234", &soft));
        auto* handle = new CertHandle;
        AssignToCertHandle(handle, soft);
        return handle;
    }
    // The demo profile's signing certificates: RSA in "MY", SM2 in its key container.
    CertHandle* DemoHandle(const char16_t* subject)
    {
        std::string command = std::string(ZELVANE_STORE_PROGRAM) + " demo >/dev/null 2>&1";
        EXPECT_EQ(0, std::system(command.c_str()));
        // The provider filter is a list with "||" between the names, so one call can find both the
        // SM2 and the RSA certificate and the subject decides which.
        std::u16string csp = GetSm2ProviderName() + u"||ZELVANE RSA CSP v1.0";
        CertHandle* handle = nullptr;
        EXPECT_EQ(VELM_OK, SelectSignCert(nullptr, subject, nullptr, nullptr, nullptr, csp.c_str(),
                                          &handle));
        return handle;
    }
    // Writes the certificate as DER, as PEM and as a bare public key under the given base name,
    // and returns the PEM path. The context is read through the handle and stays with it, so
    // nothing is freed here.
    std::string CertFile(const CertHandle* handle, const std::string& name)
    {
        PCCERT_CONTEXT cert = GetCertContextFromHandle(handle);
        WriteFileBytes(Path(name + ".der"),
                       Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
        EXPECT_EQ(0, RunOpenSSL("x509 -inform DER -in " + Path(name + ".der") + " -out " +
                                Path(name + ".crt") + " -pubkey"));
        EXPECT_EQ(0, RunOpenSSL("x509 -inform DER -in " + Path(name + ".der") +
                                " -noout -pubkey -out " + Path(name + ".pub")));
        return Path(name + ".crt");
    }
    // The digest the document writer hands the signer for this code and hash.
    Bytes DocumentDigest(const CertHandle* handle, int code, int nid)
    {
        // The detached SM2 codes hash the signer's public key together with the data, so two
        // certificates give different digests for the same document. The attached SM2 codes go on
        // to the plain SM3 digest below.
        if (code == SUBFILTER_SM2_DETACHED || code == SUBFILTER_SM2_POLICY1_DETACHED) {
            PCCERT_CONTEXT cert = GetCertContextFromHandle(handle);
            SM2PublicKeyXY xy;
            EXPECT_EQ(VELM_OK, xy.Read(cert->pbCertEncoded, static_cast<int>(cert->cbCertEncoded)));
            Bytes e(SM2_DIGEST_SIZE);
            EXPECT_EQ(VELM_OK, CalculateSM3Hash(xy.x.get(), xy.y.get(), m_data.data(),
                                                static_cast<int>(m_data.size()), e.data()));
            return e;
        }
        // SUBFILTER_PKCS7_SHA1 fixes the digest as SHA-1 whatever the NID says, so that code gives
        // 20 bytes even with HASH_NID_SHA256. A NID outside the list falls through to sha512.
        const char* name = code == SUBFILTER_PKCS7_SHA1 ? "sha1"
                           : nid == HASH_NID_SM3        ? "sm3"
                           : nid == HASH_NID_MD5        ? "md5"
                           : nid == HASH_NID_SHA1       ? "sha1"
                           : nid == HASH_NID_SHA256     ? "sha256"
                           : nid == HASH_NID_SHA384     ? "sha384"
                                                        : "sha512";
        // openssl computes the digest, independently of the code under test. This branch does not
        // touch the handle, so a null one is allowed here.
        EXPECT_EQ(0, RunOpenSSL(std::string("dgst -") + name + " -binary -out " +
                                Path("digest.bin") + " " + Path("data.bin")));
        return ReadFileBytes(Path("digest.bin"));
    }

    Bytes m_data;
};

// Runs a signing callback and copies its result into a vector. An empty digest is passed as a null
// pointer, which is how the tests ask for that failure. For an expected failure the output pointer
// has to remain null, and the returned vector is empty.
Bytes Sign(PKCS7SignCallback callback, void* param, int nid, const Bytes& digest, int code,
           ErrorCode expected = VELM_OK)
{
    BYTE* der = nullptr;
    int size = 0;
    EXPECT_EQ(expected, callback(nid, digest.empty() ? nullptr : digest.data(),
                                 static_cast<int>(digest.size()), code, param, &der, &size));
    // Takes over the callback's buffer, which is released on return, after the copy has been made.
    formats_test::Owned<BYTE> owned(der);
    if (expected != VELM_OK) {
        EXPECT_EQ(nullptr, der);
    }
    return der != nullptr ? Bytes(der, der + size) : Bytes();
}

TEST_F(Signers, LocalSignaturesVerifyWithOpensslForEveryKindCodeAndHash)
{
    struct Key {
        const char* what;
        // A function and not a ready handle, so a key comes into being only in its own round. The
        // check for leftover key containers depends on that.
        std::function<CertHandle*()> make;
        bool sm2;
        bool fromFile = true;
    };
    const Key keys[] = {
        {"RSA 1024, PKCS#12", [&] { return PfxHandle("rsa1024", "rsa:1024"); }, false},
        {"RSA 3072, PKCS#12", [&] { return PfxHandle("rsa3072", "rsa:3072"); }, false},
        {"SM2, PKCS#12", [&] { return PfxHandle("sm2pfx", "sm2"); }, true},
        {"SM2, soft certificate", [&] { return SoftHandle("sm2soft"); }, true},
        // The demo profile's keys come last: they live in key containers of their own.
        {"RSA, MY store", [&] { return DemoHandle(u"CN=Zelvane Demo RSA Signing"); }, false, false},
        {"SM2, key container", [&] { return DemoHandle(u"CN=Zelvane Demo SM2 Signing"); }, true,
         false},
    };
    bool demoMade = false;
    for (const Key& key : keys) {
        SCOPED_TRACE(key.what);
        // Signing with the keys of files left no key container behind.
        if (!demoMade) {
            // Runs in the first five rounds. In the fifth it still precedes the demo command, so
            // it covers the fourth key as well; the sixth round skips it because the demo profile
            // has containers by then.
            EXPECT_EQ(0u, ContainerFiles());
        }
        demoMade = demoMade || !key.fromFile;
        CertHandle* handle = key.make();
        ASSERT_NE(nullptr, handle);
        // Has to come before the signer is built, since the constructor takes the handle and sets
        // the variable to null.
        CertFile(handle, "signer");
        std::string pub = Path("signer.pub");
        // The signer takes the handle over and reads its algorithm from the certificate.
        LocalPKCS7Signer signer(&handle, HASH_NID_SHA256, 0, 0);
        EXPECT_EQ(nullptr, handle);
        // SHA-256 was requested for every key, but an SM2 certificate overrides the request with
        // SM3.
        EXPECT_EQ(key.sm2 ? HASH_NID_SM3 : HASH_NID_SHA256, signer.GetHashNID());
        EXPECT_EQ(LocalSignHashPKCS7, signer.GetSignCallback());
        EXPECT_NE(nullptr, signer.GetSignerCert());
        // Borrowed from the signer, which stays alive until the end of the round.
        auto* param = static_cast<CertHandle*>(signer.GetCallbackParam());
        // An RSA key gets seven rows: code 1 with five hashes and code 2 with two. An SM2 key gets
        // its four codes, each with SM3.
        std::vector<std::pair<int, int>> rows; // code, hash NID
        if (key.sm2) {
            for (int code : {4, 5, 6, 7})
                rows.push_back({code, HASH_NID_SM3});
        } else {
            for (int nid :
                 {HASH_NID_MD5, HASH_NID_SHA1, HASH_NID_SHA256, HASH_NID_SHA384, HASH_NID_SHA512})
                rows.push_back({1, nid});
            for (int nid : {HASH_NID_SHA1, HASH_NID_SHA256})
                rows.push_back({2, nid});
        }
        for (auto [code, nid] : rows) {
            SCOPED_TRACE("code " + std::to_string(code) + ", NID " + std::to_string(nid));
            Bytes digest = DocumentDigest(param, code, nid);
            Bytes der = Sign(LocalSignHashPKCS7, param, nid, digest, code);
            ASSERT_FALSE(der.empty());
            std::string sig = Path("sig.der");
            WriteFileBytes(sig, der);
            SignedDataShape shape = Shape(sig);
            EXPECT_EQ(2, shape.versionOnes);
            EXPECT_EQ(1, shape.certificates);
            EXPECT_EQ(1, shape.signers);
            // Without signed attributes the signature covers the content directly, so the
            // verifications below need nothing but the content and the key.
            EXPECT_FALSE(shape.signedAttributes);
            EXPECT_FALSE(shape.unsignedAttributes);
            ALG_ID alg = NidToAlgId(nid);
            const char* digestOid = nullptr;
            const char* signatureOid = nullptr;
            // Fills the signature identifier first and the digest identifier second.
            ASSERT_TRUE(GetAlgorithmIdentifiers(&signatureOid, &digestOid, alg));
            // The attached codes embed the digest as the content of the SignedData; the others
            // leave the content out.
            bool attached = code == 2 || code == 5 || code == 7;
            std::vector<std::string> expected{
                Shown(key.sm2 ? "1.2.156.10197.6.1.4.2.2" : "1.2.840.113549.1.7.2"),
                Shown(digestOid),
                Shown(key.sm2 ? "1.2.156.10197.6.1.4.2.1" : "1.2.840.113549.1.7.1")};
            for (const std::string& oid : expected)
                EXPECT_NE(shape.objects.end(),
                          std::find(shape.objects.begin(), shape.objects.end(), oid))
                    << oid;
            // The signature algorithm follows the certificate and the digest algorithm in the
            // SignerInfo, and without unsigned attributes no identifier comes after it.
            EXPECT_EQ(Shown(signatureOid), shape.objects.back());
            if (!key.sm2) {
                if (attached) {
                    // -noverify leaves out the check of the certificate chain, while the signature
                    // itself is still checked. The extracted content has to be the digest, 20
                    // bytes of SHA-1 for either hash NID.
                    EXPECT_EQ(0, RunOpenSSL("cms -verify -binary -inform DER -in " + sig +
                                            " -noverify -out " + Path("content.bin")));
                    EXPECT_EQ(digest, ReadFileBytes(Path("content.bin")));
                    EXPECT_EQ(20u, digest.size());
                } else {
                    // A detached signature carries no content, so the original data is supplied
                    // separately and openssl hashes it itself.
                    EXPECT_EQ(0, RunOpenSSL("cms -verify -binary -inform DER -in " + sig +
                                            " -content " + Path("data.bin") + " -noverify"));
                }
                continue;
            }
            // SM2: the signature value as openssl reads it, verified over the data (detached:
            // the digest already holds Z) or over the embedded digest.
            ASSERT_GE(shape.signatureOffset, 0);
            // Unpacks the OCTET STRING at the recorded offset, so rs.der holds the bare signature
            // value in the form that pkeyutl reads.
            ASSERT_EQ(0, RunOpenSSL("asn1parse -inform DER -in " + sig + " -noout -strparse " +
                                    std::to_string(shape.signatureOffset) + " -out " +
                                    Path("rs.der")));
            WriteFileBytes(Path("embedded.bin"), digest);
            std::string message = attached ? Path("embedded.bin") : Path("data.bin");
            EXPECT_EQ(0, RunOpenSSL("pkeyutl -verify -pubin -inkey " + pub +
                                    " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " +
                                    message + " -sigfile " + Path("rs.der")));
        }
    }
}

// The RSA code is 1, plus 1 when compatible. The SM2 code starts at 4, or at 6 for policy 1, plus
// 1 when compatible: policy 1 with compatible 1 gives 2 and 7. Policy 5 gives the same codes as
// policy 0.
TEST_F(Signers, SubFilterCodesAndHashFollowTheKeyAndSettings)
{
    CertHandle* rsa = PfxHandle("rsa", "rsa:1024");
    CertHandle* sm2 = SoftHandle("sm2");
    LocalPKCS7Signer rsaSigner(&rsa, HASH_NID_SHA1, 0, 0);
    LocalPKCS7Signer sm2Signer(&sm2, HASH_NID_SHA1, 0, 0);
    const struct {
        int policy, compatible, rsaCode, sm2Code;
    } rows[] = {{0, 0, 1, 4}, {0, 1, 2, 5}, {1, 0, 1, 6}, {1, 1, 2, 7}, {5, 0, 1, 4}, {5, 1, 2, 5}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.policy) + "/" + std::to_string(row.compatible));
        for (PKCS7Signer* s :
             {static_cast<PKCS7Signer*>(&rsaSigner), static_cast<PKCS7Signer*>(&sm2Signer)}) {
            // The setters are applied again for each row on the same two signers, so the codes
            // must follow the current settings and not those given at construction.
            s->SetSubFilter(row.policy);
            s->SetCompatible2GKey(row.compatible);
        }
        EXPECT_EQ(row.rsaCode, rsaSigner.GetSubFilter());
        EXPECT_EQ(row.sm2Code, sm2Signer.GetSubFilter());
    }
    rsaSigner.SetHashNID(HASH_NID_SHA512);
    // An SM2 signer ignores the new hash and keeps SM3, while the RSA signer accepts its own.
    sm2Signer.SetHashNID(HASH_NID_SHA256);
    EXPECT_EQ(HASH_NID_SHA512, rsaSigner.GetHashNID());
    EXPECT_EQ(HASH_NID_SM3, sm2Signer.GetHashNID());
}

TEST_F(Signers, FailuresOfLocalSigningAndHashSigning)
{
    CertHandle* rsa = PfxHandle("rsa", "rsa:1024");
    CertHandle container;
    PUNREGISTERED_CERT_CONTEXT record = nullptr;
    // The record names a container that does not exist, so an attempt to open it would fail with
    // an error other than the E_INVALIDARG that the table expects.
    ASSERT_EQ(VELM_OK, CertCreateUnregisteredCertContext(
                           u"no such container", GetSm2ProviderName().c_str(),
                           GetCertContextFromHandle(rsa), AT_SIGNATURE, &record));
    AssignToCertHandle(&container, record);
    CertHandle unknown;
    // A kind that the signing code refuses with E_HANDLE. No certificate or key is attached, so
    // there is nothing to clean up.
    unknown.Type = 7;
    CertHandle empty;
    const Bytes digest(32, 0x5A);
    // Rows with a fake size of 0 fail inside the real hash signing. The others replace that step,
    // so the failure comes from building the PKCS#7. NID 675 shows the difference: E_INVALIDARG
    // from the real slot, E_FAIL once a fake signature of 128 bytes gets past it.
    const struct {
        const char* what;
        CertHandle* handle;
        int nid;
        bool nullDigest;
        int fakeSize; // 0: the real slot 14
        ErrorCode code;
    } rows[] = {
        {"null digest", rsa, HASH_NID_SHA256, true, 0, E_INVALIDARG},
        {"hash NID 675", rsa, 675, false, 0, E_INVALIDARG},
        {"kind 7", &unknown, HASH_NID_SHA256, false, 0, E_HANDLE},
        {"container key with NID 672, before its container opens", &container, HASH_NID_SHA256,
         false, 0, E_INVALIDARG},
        {"a signature of 63 bytes", rsa, HASH_NID_SHA256, false, 63, NTE_BAD_SIGNATURE},
        {"NID 675 without an algorithm", rsa, 675, false, 128, E_FAIL},
        {"no certificate", &empty, HASH_NID_SHA256, false, 128, kSignerNoCertificate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        g_fakeSignatureSize = row.fakeSize;
        // Assigned in each round, so a fake does not carry over into a row that expects the real
        // function.
        g_PluginCallbackTable.pfnSignHashPKCS1 =
            row.fakeSize != 0 ? FakeSignHash : ReaderDefaultHandler_SignHashPKCS1;
        Sign(LocalSignHashPKCS7, row.handle, row.nid, row.nullDigest ? Bytes() : digest, 1,
             row.code);
    }
    // The container was never opened: opening it now fails with the provider's own code.
    BYTE* signature = nullptr;
    int size = 0;
    EXPECT_NE(E_INVALIDARG, ReaderDefaultHandler_SignHashPKCS1(
                                &container, HASH_NID_SM3, digest.data(), 32, 4, &signature, &size));
    EXPECT_EQ(nullptr, signature);
    // This handle is on the stack, so its contents are released but the object is not deleted; the
    // RSA handle below came from new and needs both.
    CleanupCertHandle(&container);
    CleanupCertHandle(rsa);
    delete rsa;
}

// Signs twice for each setting. A PIN that is kept must be there again, in masked form, after both
// signatures; one marked for clearing must be gone after the first, and the second signature still
// has to succeed without it.
TEST_F(Signers, CachedPinServesItsSignatureAndNeverReachesTheTrace)
{
    CertHandle* handle = PfxHandle("pin", "rsa:1024");
    const char kPin[] = "S3cret-PIN-4711";
    const Bytes digest = DocumentDigest(handle, 1, HASH_NID_SHA256);
    TraceCapture trace(0xFF);
    for (BOOL clearAfterUse : {FALSE, TRUE}) {
        SCOPED_TRACE(clearAfterUse);
        // CachePin receives the address of the pointer, so the PIN goes in as a malloc block of
        // its own and the test does not free it.
        char* pin = static_cast<char*>(malloc(sizeof kPin));
        std::memcpy(pin, kPin, sizeof kPin);
        CachePin(handle, &pin, clearAfterUse);
        for (int i = 0; i < 2; ++i) {
            Sign(LocalSignHashPKCS7, handle, HASH_NID_SHA256, digest, 1);
            // Masked again, or wiped after its one signature.
            if (clearAfterUse) {
                EXPECT_EQ(nullptr, handle->pszPin);
            } else {
                ASSERT_NE(nullptr, handle->pszPin);
                EXPECT_NE(0, std::memcmp(handle->pszPin, kPin, handle->nPinLen));
                // Returns the PIN in clear text. The call after the comparison puts the mask back,
                // so that the next round starts from a masked PIN again.
                const char* clear = RestorePin(handle);
                // The constant has 15 characters, so nPinLen must leave out the terminating zero.
                EXPECT_EQ(std::string(kPin), std::string(clear, handle->nPinLen));
                RestorePin(handle);
            }
        }
        ClearPin(handle);
    }
    std::string text = trace.Text();
    // Shows that the trace did record the signing; without this, the two searches below would also
    // pass on an empty trace.
    EXPECT_NE(std::string::npos, text.find("LocalSignHashPKCS7"));
    EXPECT_EQ(std::string::npos, text.find(kPin));
    // The shorter search also catches a PIN that was cut off before its end.
    EXPECT_EQ(std::string::npos, text.find("S3cret"));
    CleanupCertHandle(handle);
    delete handle;
}

TEST_F(Signers, ExternalAnswersAreTakenOnlyWhenTheyVerifyOverTheDigest)
{
    // RSA: openssl signs the data (detached) or the digest (attached), with or without
    // signed attributes.
    MakePfx("page", "rsa:2048");
    // The PKCS#12 results are ignored: what counts here are the .pem and .key files of the same
    // names, which the cms commands below read.
    MakePfx("stranger", "rsa:2048");
    // No handle is needed, because code 1 takes the digest from the data file alone.
    const Bytes digest = DocumentDigest(nullptr, 1, HASH_NID_SHA256);
    WriteFileBytes(Path("other.bin"), Bytes(100, 0x42));
    // Produces one answer of the page. The output file is overwritten by each call, which works
    // because its bytes are read back before the next one.
    auto cms = [&](const std::string& signer, const std::string& in, const std::string& extra) {
        EXPECT_EQ(0, RunOpenSSL("cms -sign -binary -md sha256 -in " + in + " -signer " +
                                Path(signer + ".pem") + " -inkey " + Path(signer + ".key") +
                                " -outform DER -out " + Path("answer.der") + " " + extra));
        return Base64(ReadFileBytes(Path("answer.der")));
    };
    const std::string data = Path("data.bin");
    // In the attached form the signed content is the digest itself, so openssl has to sign a file
    // that holds those 32 bytes.
    WriteFileBytes(Path("digest-content.bin"), digest);
    FakePage page;
    // The four NTE_BAD_SIGNATURE rows made by openssl are well-formed, verifiable messages: what
    // is wrong is the content, the form or the signer. The last two rows are no signatures at all.
    const struct {
        const char* what;
        std::u16string answer;
        int code;
        bool pinned; // the signer names the page's certificate
        ErrorCode result;
    } rows[] = {
        {"detached, signed attributes", cms("page", data, ""), 1, false, VELM_OK},
        {"detached, no attributes", cms("page", data, "-noattr"), 1, false, VELM_OK},
        {"attached digest", cms("page", Path("digest-content.bin"), "-nodetach"), 2, false,
         VELM_OK},
        {"attached digest, no attributes",
         cms("page", Path("digest-content.bin"), "-nodetach -noattr"), 2, false, VELM_OK},
        {"named certificate", cms("page", data, ""), 1, true, VELM_OK},
        {"another digest", cms("page", Path("other.bin"), ""), 1, false, NTE_BAD_SIGNATURE},
        {"another digest, no attributes", cms("page", Path("other.bin"), "-noattr"), 1, false,
         NTE_BAD_SIGNATURE},
        {"attached, but detached asked", cms("page", data, ""), 2, false, NTE_BAD_SIGNATURE},
        {"another certificate than the named one", cms("stranger", data, ""), 1, true,
         NTE_BAD_SIGNATURE},
        {"600 characters of Base64 noise", std::u16string(600, u'A') + u"QUJD", 1, false,
         NTE_BAD_SIGNATURE},
        {"499 characters", std::u16string(499, u'A'), 1, false, NTE_BAD_SIGNATURE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PCCERT_CONTEXT named = nullptr;
        if (row.pinned) {
            Bytes der;
            EXPECT_EQ(0, RunOpenSSL("x509 -in " + Path("page.pem") + " -outform DER -out " +
                                    Path("page.der")));
            der = ReadFileBytes(Path("page.der"));
            named = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()));
        }
        // Takes over the certificate context and sets the variable to null. With no named
        // certificate the answer's own certificate is used, so the check then rests on the
        // signature and the digest.
        ExternalPKCS7Signer signer(&page, FALSE, HASH_NID_SHA256, 0, row.code == 2, &named,
                                   u"user parameter");
        EXPECT_EQ(nullptr, named);
        EXPECT_EQ(row.code, signer.GetSubFilter());
        page.answer = row.answer;
        Bytes der = Sign(signer.GetSignCallback(), signer.GetCallbackParam(), HASH_NID_SHA256,
                         digest, row.code, row.result);
        // Checked for refused answers too, since the page is asked before its answer can be
        // judged.
        EXPECT_EQ(u"RSA", page.signAlg);
        EXPECT_EQ(u"SHA256", page.hashAlg);
        EXPECT_EQ(Base64(digest), page.base64Hash);
        EXPECT_EQ(row.code == 2, page.attached == TRUE);
        EXPECT_EQ(u"user parameter", page.userParam);
        if (row.result == VELM_OK) {
            // An accepted answer comes back byte for byte, not rebuilt.
            EXPECT_EQ(Base64(der), row.answer);
        }
    }
}

// Offers one and the same valid answer to two signers, one that names the certificate it was made
// with and one that names another. The second has to refuse it, which shows that a correct
// signature is not enough when a certificate was named.
TEST_F(Signers, ExternalSm2AnswersMustComeFromTheNamedCertificate)
{
    CertHandle* own = SoftHandle("sm2page");
    CertHandle* other = SoftHandle("sm2other");
    FakePage page;
    for (int code : {4, 5, 6, 7}) {
        SCOPED_TRACE(code);
        // What the page answers: a PKCS#7 the local signer made with the page's key.
        Bytes digest = DocumentDigest(own, code, HASH_NID_SM3);
        Bytes answer = Sign(LocalSignHashPKCS7, own, HASH_NID_SM3, digest, code);
        page.answer = Base64(answer);
        for (CertHandle* named : {own, other}) {
            // The signer takes over the context it is given, so it gets a duplicate and the handle
            // keeps its own reference for the later rounds.
            PCCERT_CONTEXT cert = CertDuplicateCertificateContext(GetCertContextFromHandle(named));
            // The arguments rebuild the code from its parts: 7 is policy 1 with compatible 1, and
            // 4 is both at 0. SHA-1 is passed on purpose, because the SM2 flag has to turn it into
            // SM3.
            ExternalPKCS7Signer signer(&page, TRUE, HASH_NID_SHA1, code >= 6,
                                       code == 5 || code == 7, &cert, nullptr);
            EXPECT_EQ(code, signer.GetSubFilter());
            EXPECT_EQ(HASH_NID_SM3, signer.GetHashNID());
            EXPECT_EQ(GetCertContextFromHandle(named)->cbCertEncoded,
                      signer.GetSignerCert()->cbCertEncoded);
            Sign(signer.GetSignCallback(), signer.GetCallbackParam(), HASH_NID_SM3, digest, code,
                 named == own ? VELM_OK : NTE_BAD_SIGNATURE);
            EXPECT_EQ(u"SM2", page.signAlg);
            EXPECT_EQ(u"SM3", page.hashAlg);
            EXPECT_EQ(u"<null>", page.userParam);
        }
    }
    CleanupCertHandle(own);
    CleanupCertHandle(other);
    delete own;
    delete other;
}

TEST_F(Signers, FailuresOfTheExternalSigner)
{
    FakePage page;
    ExternalPKCS7Signer signer(&page, FALSE, HASH_NID_SHA256, 0, 0, nullptr, nullptr);
    const Bytes digest(32, 1);
    // A NID without a usable algorithm is refused before the page is asked, which the call count
    // of 0 confirms.
    Sign(signer.GetSignCallback(), signer.GetCallbackParam(), 675, digest, 1, NTE_BAD_ALGID);
    EXPECT_EQ(0, page.calls);
    // A failure reported by the page has to reach the caller with its own code, not replaced by a
    // general one.
    page.failure = ZELVANE_HR(0x80020009);
    Sign(signer.GetSignCallback(), signer.GetCallbackParam(), HASH_NID_SHA256, digest, 1,
         page.failure);
    page.failure = VELM_OK;
    // Success without a signature counts as a bad signature, so the caller does not get VELM_OK
    // with nothing to embed.
    page.none = true;
    Sign(signer.GetSignCallback(), signer.GetCallbackParam(), HASH_NID_SHA256, digest, 1,
         NTE_BAD_SIGNATURE);
    // Two of the three attempts reached the page.
    EXPECT_EQ(2, page.calls);
    EXPECT_EQ(u"<null>", page.userParam);
}

} // namespace
} // namespace signing_test
