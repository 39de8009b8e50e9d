// Every PKCS#7 verifier of the hosts and the extended plug-in against one table of signed data:
// SM2 (the codec's attached verifiers, the plug-in's detached kernels) and RSA (the CryptoAPI
// message verifiers, the CryptoAPI file verifier, the codec's attached file verifier), each
// over the same forms: no attributes, attributes added to a signature over the content,
// RFC 5652 attributes, a digest algorithm the signature was not made with, a second signer
// whose signature is garbage, a content-type attribute that is not the content's type, and a
// signer naming another serial number. The signatures are made here with OpenSSL's signing
// (SM2 with the default identity), and OpenSSL's CMS verifier confirms the RSA ones.
#include "agent/quessa/SM2SignatureKernels.h"
#include "platform/crypt/CryptHandles.h"
#include "sdk/access/CryptoAPIFileSigning.h"
#include "sdk/access/CryptoAPISigning.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/RSADataSigning.h"
#include "tests/sdk/codec/FormatsTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace formats_test;

namespace {

// Writes the shortest length form, as DER demands: 13 bytes give 0D, 200 give 81 C8, and the
// 20000-byte content gives 82 4E 20. The longest form has three length bytes, so a value must stay
// below 16 MiB.
Bytes Tlv(BYTE tag, const Bytes& value)
{
    Bytes out{tag};
    const size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<BYTE>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<BYTE>(n >> 16), static_cast<BYTE>(n >> 8),
                               static_cast<BYTE>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// An empty part adds nothing, which is how Build leaves out optional fields: it passes Bytes{} in
// their place.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 1 makes OBJ_txt2obj accept dotted numbers only, so identifiers that OpenSSL has no name for
// work too. i2d allocates the buffer because der starts null, and it must be released with
// OPENSSL_free.
Bytes Oid(const char* dotted)
{
    ASN1_OBJECT* object = OBJ_txt2obj(dotted, 1);
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_OBJECT(object, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ASN1_OBJECT_free(object);
    return out;
}

// The bytes 05 00 are an explicit NULL as the algorithm's parameters.
Bytes Algorithm(const char* dotted)
{
    return Tlv(0x30, Cat({Oid(dotted), {0x05, 0x00}}));
}

// Encodes without taking ownership: the caller still frees the item, or leaves it to its owner, as
// with the serial number and issuer name that belong to the certificate. A failed encoding gives
// an empty result.
template <typename T, typename F> Bytes Der(T* item, F i2d)
{
    unsigned char* der = nullptr;
    const int n = i2d(item, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

constexpr char kSHA256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kSHA512[] = "2.16.840.1.101.3.4.2.3";
constexpr char kSM3[] = "1.2.156.10197.1.401";
constexpr char kContentTypeAttr[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigestAttr[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTimeAttr[] = "1.2.840.113549.1.9.5";

// What tells the two profiles apart.
struct Profile {
    const char* name;
    // Also serves as the wrong value in the WrongContentType form, being a real identifier of the
    // profile that is not the content's type.
    const char* signedDataType;
    const char* dataType;
    const char* digest;
    const char* signatureAlgorithm;
    const char* certFile;
    const char* keyFile;
};
constexpr Profile kRSA = {"RSA",        "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.1",
                          kSHA256,      "1.2.840.113549.1.1.1", "rsa-cert.pem",
                          "rsa-key.pem"};
// Sign and Build recognise SM2 by comparing addresses with this object. A copy of it would be
// treated as RSA, so profiles have to be passed by reference or pointer.
constexpr Profile kSM2 = {"SM2",        "1.2.156.10197.6.1.4.2.2", "1.2.156.10197.6.1.4.2.1",
                          kSM3,         "1.2.156.10197.1.301.1",   "sm2-cert.pem",
                          "sm2-key.pem"};

// Owns both OpenSSL objects and frees them at the end of its scope; both free functions accept
// null, so a half-loaded signer is fine. Pass it by reference, because a copy would free the same
// objects twice.
struct Signer {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~Signer()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Returns void because the ASSERT macros require it, and hands its results out through s. Each
// file is closed before the loaded objects are checked.
void Load(const Profile& p, Signer& s)
{
    FILE* f = fopen(FixturePath(p.certFile).c_str(), "r");
    ASSERT_NE(nullptr, f);
    s.cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen(FixturePath(p.keyFile).c_str(), "r");
    ASSERT_NE(nullptr, f);
    s.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_TRUE(s.cert != nullptr && s.key != nullptr);
}

// OpenSSL's signature over the bytes: PKCS#1 v1.5 with SHA-256, or SM2 with SM3 and the
// default identity (DER SEQUENCE { r, s }).
Bytes Sign(const Profile& p, EVP_PKEY* key, const Bytes& tbs)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    const bool sm2 = &p == &kSM2;
    Bytes out;
    if (EVP_DigestSignInit_ex(ctx, &pctx, sm2 ? "SM3" : "SHA256", nullptr, nullptr, key, nullptr) ==
        1) {
        // The identity is hashed together with the public key ahead of the message, so it has to
        // be set after the initialisation and before the signing call.
        if (sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        size_t n = 0;
        if (EVP_DigestSign(ctx, nullptr, &n, tbs.data(), tbs.size()) == 1) {
            // The first call reports an upper bound and the second the real length. An SM2
            // signature varies with the sizes of r and s, so the buffer is cut again afterwards;
            // otherwise stray bytes would follow the DER. A failure gives an empty result.
            out.resize(n);
            if (EVP_DigestSign(ctx, out.data(), &n, tbs.data(), tbs.size()) == 1)
                out.resize(n);
            else
                out.clear();
        }
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// Starts with room for the largest digest and cuts to the length reported, 32 bytes for both
// SHA-256 and SM3.
Bytes Digest(const char* name, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

// SEQUENCE { type, SET { value } }, with the value already encoded by the caller.
Bytes Attribute(const char* type, const Bytes& value)
{
    return Tlv(0x30, Cat({Oid(type), Tlv(0x31, value)}));
}

// Plain and Attributes are the well-formed cases. The others start from one of these two and
// change one thing, so a refusal can be traced to that change.
enum class SignedForm {
    Plain,
    ForgedAttributes,
    Attributes,
    WrongDigest,
    TwoSigners,
    WrongContentType,
    OtherSerial
};

// A SignedData of the profile over the content, in the form asked for; attached or detached.
// An attached content as one OCTET STRING, or in BER as a constructed one of pieces.
Bytes ContentOctets(const Bytes& content, size_t pieces)
{
    if (pieces <= 1) return Tlv(0x04, content);
    Bytes out;
    // Adding 1 keeps the step above zero and the number of pieces within the request: 3000 bytes
    // in two give 1501 and 1499, and in three 1001, 1001 and 998.
    const size_t step = content.size() / pieces + 1;
    for (size_t at = 0; at < content.size(); at += step) {
        const size_t end = std::min(content.size(), at + step);
        out = Cat({out, Tlv(0x04, Bytes(content.begin() + static_cast<long>(at),
                                        content.begin() + static_cast<long>(end)))});
    }
    // 0x24 is the OCTET STRING tag 0x04 with the constructed bit 0x20 set; its value is the row of
    // smaller OCTET STRINGs.
    return Tlv(0x24, out);
}

Bytes Build(const Profile& p, const Signer& s, SignedForm form, const Bytes& content, bool attached,
            size_t pieces = 1)
{
    // The message is assembled from the inside out, since every enclosing TLV needs the finished
    // length of its value. The digest and attributes come first, then the signature, the
    // SignerInfo, and last the outer wrapping.
    const bool sm2 = &p == &kSM2;
    const Bytes contentDigest = Digest(sm2 ? "SM3" : "SHA256", content);
    // A fixed UTCTime, so the attributes are the same bytes on each run.
    const Bytes signingTime =
        Attribute(kSigningTimeAttr,
                  Tlv(0x17, {'9', '9', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}));
    // DER sorts the members of a SET OF by their encoded bytes. Here the length byte after the
    // common 0x30 decides: 0x18, 0x1C and 0x2F for RSA. A verifier that encodes the set again
    // would hash other bytes if the order were wrong.
    auto attributes = [&](const char* contentType, const Bytes& messageDigest) {
        // In DER order: content type, signing time, message digest.
        return Cat({Attribute(kContentTypeAttr, Oid(contentType)), signingTime,
                    Attribute(kMessageDigestAttr, Tlv(0x04, messageDigest))});
    };
    Bytes signedAttrs, signature;
    switch (form) {
    case SignedForm::Plain:
    case SignedForm::OtherSerial: signature = Sign(p, s.key, content); break;
    case SignedForm::ForgedAttributes:
        // The signature is genuine over the content, but the message digest attribute is all
        // zeros. A verifier that overlooked the attributes would accept this, while one that
        // honours them has to report a hash mismatch.
        signature = Sign(p, s.key, content);
        signedAttrs = attributes(p.dataType, Bytes(contentDigest.size(), 0));
        break;
    case SignedForm::WrongContentType:
        // The wrong type is itself signed and the message digest is right, so the signature holds
        // and just the comparison of the types can refuse it.
        signedAttrs = attributes(p.signedDataType, contentDigest);
        signature = Sign(p, s.key, Tlv(0x31, signedAttrs));
        break;
    // Covers Attributes, WrongDigest and TwoSigners. The signature is made over the attributes
    // under the SET tag 0x31, although the message carries the same bytes under 0xA0; a verifier
    // has to swap the tag back before hashing.
    default:
        signedAttrs = attributes(p.dataType, contentDigest);
        signature = Sign(p, s.key, Tlv(0x31, signedAttrs));
    }
    // Changes just the algorithm named in the message. The signature and the message digest
    // attribute are still made with the profile's own digest, so name and value disagree.
    const char* digest = form != SignedForm::WrongDigest ? p.digest : sm2 ? kSHA256 : kSHA512;
    Bytes serial = Der(X509_get0_serialNumber(s.cert), i2d_ASN1_INTEGER);
    // Flips the lowest bit of the number and leaves its tag and length intact. The embedded
    // certificate keeps the real serial, so no certificate matches the signer.
    if (form == SignedForm::OtherSerial) serial.back() ^= 1;
    // Version 1 goes with naming the signer by issuer and serial number. Without attributes the
    // 0xA0 field is left out entirely, because an empty one would mean something else.
    auto signerInfo = [&](const Bytes& sig) {
        return Tlv(0x30,
                   Cat({{0x02, 0x01, 0x01},
                        Tlv(0x30, Cat({Der(X509_get_issuer_name(s.cert), i2d_X509_NAME), serial})),
                        Algorithm(digest),
                        signedAttrs.empty() ? Bytes{} : Tlv(0xA0, signedAttrs),
                        Algorithm(p.signatureAlgorithm),
                        Tlv(0x04, sig)}));
    };
    Bytes signers = signerInfo(signature);
    // The garbage signer comes second and has the same identity, digest and attributes as the
    // first, with a signature of the same length. A verifier that stops after the first signer
    // will therefore accept the message.
    if (form == SignedForm::TwoSigners) {
        Bytes garbage = signature;
        for (BYTE& b : garbage)
            b ^= 0x5A;
        signers = Cat({signers, signerInfo(garbage)});
    }
    // A detached message keeps the content type and leaves out the content field, which differs
    // from carrying an empty content.
    const Bytes encapsulated =
        Tlv(0x30,
            Cat({Oid(p.dataType), attached ? Tlv(0xA0, ContentOctets(content, pieces)) : Bytes{}}));
    const Bytes signedData = Tlv(0x30, Cat({{0x02, 0x01, 0x01},
                                            Tlv(0x31, Algorithm(digest)),
                                            encapsulated,
                                            Tlv(0xA0, Der(s.cert, i2d_X509)),
                                            Tlv(0x31, signers)}));
    return Tlv(0x30, Cat({Oid(p.signedDataType), Tlv(0xA0, signedData)}));
}

// OpenSSL's own CMS verification of an RSA SignedData; true when it verifies.
bool OpenSSLVerifies(const Bytes& der, const Bytes& content, bool attached)
{
    // d2i moves the pointer it is given past what it read, so it works on a copy.
    const unsigned char* q = der.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(der.size()));
    if (cms == nullptr) return false;
    // Attached content is taken from the message itself, so no data is passed for it.
    BIO* data =
        attached ? nullptr : BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // The signer's certificate is not checked against a trust store, so the result speaks for the
    // signature and digests alone. CMS_BINARY keeps OpenSSL from translating line ends in the
    // content.
    const bool ok = CMS_verify(cms, nullptr, nullptr, data, nullptr,
                               CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    BIO_free(data);
    CMS_ContentInfo_free(cms);
    return ok;
}

// The function pointer accepts only lambdas without captures, so the temporary directory is passed
// in as an argument. Attached routes ignore the content argument and use what the message carries.
struct Route {
    const char* name;
    bool attached;
    bool file; // the detached file routes, which take one signer only
    ErrorCode (*verify)(const std::string& dir, const Bytes& der, const Bytes& content);
};

std::string WriteCase(const std::string& dir, const char* name, const Bytes& data)
{
    const std::string path = dir + "/" + name;
    WriteFileBytes(path, data);
    return path;
}

// Widens byte by byte, which is right for ASCII paths only.
std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

const Route kSM2Routes[] = {
    {"codec attached", true, false,
     [](const std::string&, const Bytes& der, const Bytes&) {
         return VerifySignature_DERPKCS7Attached(der.data(), static_cast<int>(der.size()), nullptr,
                                                 nullptr, nullptr, nullptr);
     }},
    {"codec attached file", true, false,
     [](const std::string& dir, const Bytes& der, const Bytes&) {
         // The attached file routes read the DER message itself from a file. The detached ones
         // write the content to a file and receive the signature in memory.
         FilePtr fp = Open(WriteCase(dir, "signed", der), "rb");
         return VerifyFileSignature_PKCS7Attached(fp.get());
     }},
    {"plug-in detached", false, false,
     [](const std::string&, const Bytes& der, const Bytes& content) {
         return VerifySignature_DERPKCS7Detached(der.data(), static_cast<int>(der.size()),
                                                 content.data(), static_cast<int>(content.size()),
                                                 nullptr, nullptr);
     }},
    {"plug-in detached file", false, true,
     [](const std::string& dir, const Bytes& der, const Bytes& content) {
         char* pszText = nullptr;
         int nText = 0;
         // This kernel takes the signature as Base64 text, unlike its neighbours, so the DER is
         // encoded first. The guard keeps the text alive until the call returns.
         Base64Utility::Base64EncodeEx(&nText, der.data(), static_cast<int>(der.size()), &pszText);
         Owned<char> text(pszText);
         FilePtr fp = Open(WriteCase(dir, "content", content), "rb");
         return SM2_VerifyFileSignature_PKCS7Detached(pszText, nText, fp.get());
     }},
};

const Route kRSARoutes[] = {
    {"CryptoAPI attached", true, false,
     [](const std::string&, const Bytes& der, const Bytes&) {
         // For an attached message the verifier allocates the content, which is released with
         // delete[]. It is not compared here; the route reports just the result code.
         BYTE* pbContent = nullptr;
         DWORD cbContent = 0;
         PCCERT_CONTEXT pSigner = nullptr;
         ErrorCode n = VerifySignature(der.data(), static_cast<DWORD>(der.size()),
                                       VERIFY_PKCS7_ATTACHED, &pbContent, &cbContent, &pSigner);
         delete[] pbContent;
         CertContextPtr signer(pSigner);
         return n;
     }},
    {"CryptoAPI detached", false, false,
     [](const std::string&, const Bytes& der, const Bytes& content) {
         // The same parameter is an output for attached messages and an input for detached ones,
         // hence the cast. The buffer belongs to content and must not be deleted here.
         auto* pbContent = const_cast<BYTE*>(content.data());
         DWORD cbContent = static_cast<DWORD>(content.size());
         PCCERT_CONTEXT pSigner = nullptr;
         ErrorCode n = VerifySignature(der.data(), static_cast<DWORD>(der.size()),
                                       VERIFY_PKCS7_DETACHED, &pbContent, &cbContent, &pSigner);
         CertContextPtr signer(pSigner);
         return n;
     }},
    {"CryptoAPI detached file", false, true,
     [](const std::string& dir, const Bytes& der, const Bytes& content) {
         const std::u16string path = Wide(WriteCase(dir, "content", content));
         return VerifyFileSignature(der.data(), static_cast<DWORD>(der.size()), path.c_str());
     }},
    {"codec attached file", true, false,
     [](const std::string& dir, const Bytes& der, const Bytes&) {
         FilePtr fp = Open(WriteCase(dir, "signed", der), "rb");
         return VerifyFileRSASignature_PKCS7Attached(fp.get());
     }},
};

// The two expected codes stand side by side because the profiles may differ, as they do for
// another digest algorithm: SM2 refuses the name itself, RSA finds that the hash does not match.
struct Row {
    const char* name;
    SignedForm form;
    ErrorCode sm2;
    ErrorCode rsa;
};

// One answer per form and profile, the same on every route; two signers are refused by the
// file routes, which take exactly one, while the message routes verify the first.
const Row kRows[] = {
    {"plain", SignedForm::Plain, VELM_OK, VELM_OK},
    {"attributes added to a signature over the content", SignedForm::ForgedAttributes,
     CRYPT_E_HASH_VALUE, CRYPT_E_HASH_VALUE},
    {"RFC 5652 attributes", SignedForm::Attributes, VELM_OK, VELM_OK},
    // SM2 is signed with SM3 only; an RSA digest changed no longer matches the message digest.
    {"another digest algorithm", SignedForm::WrongDigest, NTE_BAD_ALGID, CRYPT_E_HASH_VALUE},
    {"a second, garbage signer", SignedForm::TwoSigners, VELM_OK, VELM_OK},
    {"a content type that is not the content's", SignedForm::WrongContentType,
     CRYPT_E_UNEXPECTED_MSG_TYPE, CRYPT_E_UNEXPECTED_MSG_TYPE},
    {"a signer naming another serial number", SignedForm::OtherSerial, CRYPT_E_NOT_FOUND,
     CRYPT_E_NOT_FOUND},
};

TEST(VerifierTable, EveryRouteGivesTheSameAnswerForEachForm)
{
    TempDir dir;
    Bytes content(20000);
    // 7 is odd, so the sequence runs through all 256 byte values before repeating, zero bytes and
    // line ends included.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<BYTE>(i * 7 + 3);
    for (const Profile* p : {&kSM2, &kRSA}) {
        Signer signer;
        Load(*p, signer);
        const bool sm2 = p == &kSM2;
        for (const Row& row : kRows) {
            // The conditional yields an array only if both tables have the same type, which
            // includes their length. A route added to one table needs a counterpart in the other,
            // or this loop no longer compiles.
            for (const Route& route : sm2 ? kSM2Routes : kRSARoutes) {
                SCOPED_TRACE(std::string(p->name) + " / " + row.name + " / " + route.name);
                const Bytes der = Build(*p, signer, row.form, content, route.attached);
                ErrorCode expected = sm2 ? row.sm2 : row.rsa;
                // The only answer that depends on the route. The table holds the result of the
                // message routes, and the detached file routes override it here.
                if (row.form == SignedForm::TwoSigners && route.file)
                    expected = VELM_E_TOO_MANY_SIGNERS;
                // The codes are compared as hex of their bytes in memory, so on a little-endian
                // machine a failure prints the low byte first.
                EXPECT_EQ(Hex(reinterpret_cast<const BYTE*>(&expected), sizeof expected), [&] {
                    const ErrorCode n = route.verify(dir.Path(), der, content);
                    return Hex(reinterpret_cast<const BYTE*>(&n), sizeof n);
                }());
                // The RSA forms as OpenSSL's CMS verifier judges them.
                if (!sm2 && row.form != SignedForm::TwoSigners &&
                    row.form != SignedForm::WrongContentType) {
                    // A cross-check of the table itself. Two signers are left out because
                    // CMS_verify wants every signer to hold, so the garbage one fails there
                    // although the message routes return VELM_OK.
                    EXPECT_EQ(expected == VELM_OK, OpenSSLVerifies(der, content, route.attached));
                }
            }
        }
    }
}

// OpenSSL's CMS signer with its default attributes, attached and detached: every RSA route
// verifies it, and refuses it once the content changes.
TEST(VerifierTable, OpenSSLCMSSignaturesVerifyOnEveryRSARoute)
{
    TempDir dir;
    Signer signer;
    Load(kRSA, signer);
    Bytes content(5000, 0x41);
    for (const Route& route : kRSARoutes) {
        SCOPED_TRACE(route.name);
        BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        // OpenSSL adds its default signed attributes here, so the routes meet attributes that
        // Build did not write. CMS_DETACHED leaves the content out of the message.
        CMS_ContentInfo* cms = CMS_sign(signer.cert, signer.key, nullptr, in,
                                        CMS_BINARY | (route.attached ? 0 : CMS_DETACHED));
        BIO_free(in);
        ASSERT_NE(nullptr, cms);
        const Bytes der = Der(cms, i2d_CMS_ContentInfo);
        CMS_ContentInfo_free(cms);
        EXPECT_EQ(VELM_OK, route.verify(dir.Path(), der, content));
        // An attached route takes the content from the message, so changing the argument would
        // have no effect on it.
        if (route.attached) continue;
        Bytes changed = content;
        changed[4999] ^= 1;
        // Any refusal will do here; the exact codes are the business of the table test.
        EXPECT_NE(VELM_OK, route.verify(dir.Path(), der, changed));
    }
}

// Attached content in BER pieces, as streaming signers write it: the message routes of both
// profiles take the pieces' values joined.
TEST(VerifierTable, AttachedContentInPiecesVerifies)
{
    TempDir dir;
    Bytes content(3000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<BYTE>(i);
    for (const SignedForm form : {SignedForm::Plain, SignedForm::Attributes}) {
        for (const size_t pieces : {2, 3}) {
            SCOPED_TRACE(std::to_string(pieces) + " pieces");
            Signer sm2, rsa;
            Load(kSM2, sm2);
            Load(kRSA, rsa);
            // The pieces change just the wrapping: Build signs and hashes the whole content before
            // splitting it. A verifier that hashed the inner tags and lengths as well would get
            // another digest.
            Bytes der = Build(kSM2, sm2, form, content, true, pieces);
            BYTE* pbContent = nullptr;
            int nContent = 0;
            EXPECT_EQ(VELM_OK,
                      VerifySignature_DERPKCS7Attached(der.data(), static_cast<int>(der.size()),
                                                       &pbContent, &nContent, nullptr, nullptr));
            Owned<BYTE> got(pbContent);
            // The returned content must be the joined values, with no piece headers among them.
            // The guard on null keeps a failed call from reading nContent bytes through a null
            // pointer.
            EXPECT_EQ(content, Bytes(pbContent, pbContent + (pbContent != nullptr ? nContent : 0)));
            der = Build(kRSA, rsa, form, content, true, pieces);
            // Index 0 has to remain the in-memory attached route of the RSA table; reordering that
            // table would send this message down another path. Here the result code is checked,
            // not the content.
            EXPECT_EQ(VELM_OK, kRSARoutes[0].verify(dir.Path(), der, content));
        }
    }
}

} // namespace
