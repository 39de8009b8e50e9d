// A certification authority for the enrollment tests, over OpenSSL alone: it issues
// certificates for the keys of our requests or for keys it generates itself, and sends a generated
// encryption key back as the encrypted key package, encrypted to a temporary public key: RSA (a
// 3DES key wrapped with PKCS#1 v1.5, the PKCS#1 private key under 3DES-ECB) or SM2 (the private
// scalar under SM2, in either component order). Switches make the malformed packages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <utility>
#include <vector>

namespace testca {

using Bytes = std::vector<unsigned char>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline PKey NoKey()
{
    return PKey(nullptr, EVP_PKEY_free);
}

inline PKey GenerateRsa(int bits, unsigned long exponent = RSA_F4)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
        EVP_PKEY_generate(ctx, &key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return PKey(key, EVP_PKEY_free);
}

inline PKey GenerateSm2()
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return PKey(key, EVP_PKEY_free);
}

// An SM2 public key from its point 04 || X || Y.
inline PKey Sm2FromPoint(const Bytes& point)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PKey(key, EVP_PKEY_free);
}

// The temporary public key as the agent hands it out: RSA the DER RSAPublicKey, SM2 the
// authority's 136-byte layout (0xB400, 256, X and Y fields of 64 bytes, big-endian coordinates).
inline PKey TemporaryPublicKey(const Bytes& raw, bool bRSA)
{
    if (bRSA) {
        const unsigned char* p = raw.data();
        return PKey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(raw.size())),
                    EVP_PKEY_free);
    }
    if (raw.size() != 136) return NoKey();
    Bytes point = {0x04};
    point.insert(point.end(), raw.begin() + 8, raw.begin() + 40);
    point.insert(point.end(), raw.begin() + 72, raw.begin() + 104);
    return Sm2FromPoint(point);
}

// The uncompressed point of an SM2 key.
inline Bytes Sm2Point(EVP_PKEY* key)
{
    Bytes point(65);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n);
    point.resize(n);
    return point;
}

inline Bytes Sm2Scalar(EVP_PKEY* key)
{
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    Bytes out(32);
    BN_bn2binpad(d, out.data(), 32);
    BN_clear_free(d);
    return out;
}

// PKCS#1 RSAPrivateKey DER.
inline Bytes Pkcs1PrivateKey(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

inline Bytes CertificateDer(X509* cert)
{
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

inline std::string Base64(const Bytes& data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

inline Bytes Base64Decode(const std::string& text)
{
    std::string compact;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ',') compact += c;
    Bytes out(compact.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                            static_cast<int>(compact.size()));
    if (n < 0) return {};
    size_t pad = 0;
    while (pad < compact.size() && compact[compact.size() - 1 - pad] == '=')
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

inline std::u16string Widen(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// PKCS#1 v1.5 (RSA) or SM2 (DER SM2Cipher) encryption with a public key.
inline Bytes Encrypt(EVP_PKEY* key, const Bytes& plain, bool bRSA)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out;
    size_t n = 0;
    if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
        (!bRSA || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
        EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// A DER SM2Cipher { x, y, C3, C2 } as C1 (x || y) || C3 || C2, or C1 || C2 || C3.
inline Bytes Sm2CipherRaw(const Bytes& der, bool bC1C2C3)
{
    const unsigned char* p = der.data();
    long len = 0;
    int tag = 0, cls = 0;
    Bytes parts[4];
    if ((ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80) != 0)
        return {};
    for (Bytes& part : parts) {
        const unsigned char* start = p;
        if ((ASN1_get_object(&p, &len, &tag, &cls, der.data() + der.size() - start) & 0x80) != 0)
            return {};
        part.assign(p, p + len);
        p += len;
    }
    Bytes out;
    for (int i = 0; i < 2; ++i) {
        Bytes v = parts[i];
        while (v.size() > 32 && v[0] == 0)
            v.erase(v.begin());
        out.insert(out.end(), 32 - v.size(), 0);
        out.insert(out.end(), v.begin(), v.end());
    }
    const Bytes& c3 = parts[2];
    const Bytes& c2 = parts[3];
    if (bC1C2C3) {
        out.insert(out.end(), c2.begin(), c2.end());
        out.insert(out.end(), c3.begin(), c3.end());
    } else {
        out.insert(out.end(), c3.begin(), c3.end());
        out.insert(out.end(), c2.begin(), c2.end());
    }
    return out;
}

inline Bytes TripleDesEcb(const unsigned char* key, const Bytes& plain, bool bPad = true)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, bPad ? 1 : 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Whether the data decrypts under the key with valid PKCS#5 padding.
inline bool PaddingHolds(const unsigned char* key, const Bytes& cipher)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(cipher.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
    const bool ok = EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(),
                                      static_cast<int>(cipher.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// How a package is built, and how it may be broken.
struct PackageOptions {
    std::string deviceType = "1";
    std::string encryptType = "1";
    std::string sessionKeyType = "306";
    char numberPad = '0';         // zeros or spaces in front of each number
    size_t sessionKeyLength = 24; // 24 or 32 (the first 24 are the 3DES key)
    bool wrongSessionKey = false; // the private key under another 3DES key
    bool emptySessionField = false;
    bool emptyPrivateField = false;
    std::string sessionLengthText; // replaces the session field's length when set
    std::string privateLengthText; // replaces the private field's length when set
    bool dropFinalComma = false;   // the private field without its final ","
    bool commasInGroups = false;   // "," inside the Base64 groups of both fields
    bool threeElementWrapper = false;
    bool primitiveWrapper = false;
    bool nonDerPlaintext = false; // valid padding over bytes that are not DER
    std::string trailing;         // text after the private field
    bool sm2C1C2C3 = false;
    size_t sm2CipherLimit = 0;      // cut the SM2 ciphertext to this many bytes when set
    Bytes* sessionKeyOut = nullptr; // receives the clear session key when set
};

inline std::string Number(const std::string& text, char pad)
{
    return std::string(16 - std::min<size_t>(16, text.size()), pad) + text.substr(0, 16);
}

// SEQUENCE { INTEGER 0, OCTET STRING data }, or the broken forms.
inline Bytes Wrapper(const Bytes& data, const PackageOptions& o)
{
    Bytes body = {0x02, 0x01, 0x00};
    auto appendOctets = [&body](const Bytes& d) {
        body.push_back(0x04);
        size_t n = d.size();
        if (n < 0x80) {
            body.push_back(static_cast<unsigned char>(n));
        } else {
            body.push_back(0x82);
            body.push_back(static_cast<unsigned char>(n >> 8));
            body.push_back(static_cast<unsigned char>(n));
        }
        body.insert(body.end(), d.begin(), d.end());
    };
    appendOctets(data);
    if (o.threeElementWrapper) body.insert(body.end(), {0x02, 0x01, 0x07});
    Bytes out = {static_cast<unsigned char>(o.primitiveWrapper ? 0x04 : 0x30), 0x82,
                 static_cast<unsigned char>(body.size() >> 8),
                 static_cast<unsigned char>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::string Field(const Bytes& wrapper, const PackageOptions& o, bool empty,
                         const std::string& lengthText)
{
    std::string text;
    if (!empty) {
        const std::string b64 = Base64(wrapper);
        for (size_t i = 0; i < b64.size(); ++i) {
            if (o.commasInGroups && i % 5 == 2) text += ',';
            text += b64[i];
        }
        text += ',';
    }
    return Number(lengthText.empty() ? std::to_string(text.size()) : lengthText, o.numberPad) +
           text;
}

inline std::u16string Assemble(const Bytes& sessionWrapper, const Bytes& privateWrapper,
                               const PackageOptions& o)
{
    std::string text = Number(o.deviceType, o.numberPad) + Number(o.encryptType, o.numberPad) +
                       Number(o.sessionKeyType, o.numberPad);
    text += Field(sessionWrapper, o, o.emptySessionField, o.sessionLengthText);
    std::string privateField = Field(privateWrapper, o, o.emptyPrivateField, o.privateLengthText);
    if (o.dropFinalComma && !o.emptyPrivateField) {
        // Same length, last character a Base64 one instead of ",".
        privateField.back() = 'A';
    }
    return Widen(text + privateField + o.trailing);
}

// An RSA package: the private key DER (PKCS#1) under a fresh 3DES key, wrapped to `temp`.
inline std::u16string RsaPackage(EVP_PKEY* temp, const Bytes& privateKeyDer,
                                 const PackageOptions& o = {})
{
    Bytes sessionKey(o.sessionKeyLength);
    RAND_bytes(sessionKey.data(), static_cast<int>(sessionKey.size()));
    if (o.sessionKeyOut != nullptr) *o.sessionKeyOut = sessionKey;
    Bytes wrapped = Encrypt(temp, sessionKey, true);
    Bytes plain = privateKeyDer;
    if (o.nonDerPlaintext) plain.assign(40, 0xEE);
    Bytes encrypted = TripleDesEcb(sessionKey.data(), plain);
    if (o.wrongSessionKey) {
        // Under another key, chosen so that the right key's padding check must fail.
        Bytes other = sessionKey;
        do {
            ++other[0];
            encrypted = TripleDesEcb(other.data(), plain);
        } while (PaddingHolds(sessionKey.data(), encrypted));
    }
    return Assemble(Wrapper(wrapped, o), Wrapper(encrypted, o), o);
}

// An SM2 package: the 32-byte private scalar under SM2 to `temp`.
inline std::u16string Sm2Package(EVP_PKEY* temp, const Bytes& scalar, const PackageOptions& o = {})
{
    Bytes cipher = Sm2CipherRaw(Encrypt(temp, scalar, false), o.sm2C1C2C3);
    if (o.sm2CipherLimit != 0 && cipher.size() > o.sm2CipherLimit) cipher.resize(o.sm2CipherLimit);
    PackageOptions noSession = o;
    Bytes sessionWrapper = Wrapper(Bytes(8, 0x11), o);
    return Assemble(sessionWrapper, Wrapper(cipher, o), noSession);
}

// The authority itself: a self-signed RSA root that issues end-entity certificates.
class Authority {
public:
    // An SM2 authority signs with SM2 and SM3, so that its certificates count as SM2 ones.
    explicit Authority(bool bSM2 = false)
        : m_key(bSM2 ? GenerateSm2() : GenerateRsa(2048)), m_cert(X509_new(), X509_free),
          m_digest(bSM2 ? EVP_sm3() : EVP_sha256())
    {
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Test Enrollment CA"), -1,
                                   -1, 0);
        Fill(m_cert.get(), name, m_key.get(), 1);
        X509_set_issuer_name(m_cert.get(), name);
        X509_sign(m_cert.get(), m_key.get(), m_digest);
        X509_NAME_free(name);
    }

    // The key usage ("digitalSignature,keyEncipherment", ...) and a subject key identifier go
    // into the certificates issued from now on; an empty text leaves both out.
    void SetKeyUsage(const std::string& keyUsage) { m_keyUsage = keyUsage; }
    // The serial number of the next certificate issued.
    void SetNextSerial(long serial) { m_serial = serial - 1; }
    // The authority's own certificate.
    Bytes Certificate() const { return CertificateDer(m_cert.get()); }

    // A certificate for any public key.
    Bytes Issue(EVP_PKEY* subjectKey, const std::string& cn = "Enrolled User")
    {
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        Fill(cert.get(), name, subjectKey, ++m_serial);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(m_cert.get()));
        AddExtensions(cert.get());
        X509_sign(cert.get(), m_key.get(), m_digest);
        X509_NAME_free(name);
        return CertificateDer(cert.get());
    }

    // A certificate for the key of a PKCS#10 request (its subject kept). A request that OpenSSL
    // does not read (the double request's attributes are not PKCS#9 SETs) gets one for its bare
    // public key, taken from the request's third field.
    Bytes IssueForRequest(const Bytes& requestDer)
    {
        const unsigned char* p = requestDer.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(requestDer.size()));
        if (req == nullptr) {
            PKey key = RequestPublicKey(requestDer);
            return key ? Issue(key.get()) : Bytes();
        }
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        EVP_PKEY* key = X509_REQ_get0_pubkey(req);
        Fill(cert.get(), X509_REQ_get_subject_name(req), key, ++m_serial);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(m_cert.get()));
        AddExtensions(cert.get());
        X509_sign(cert.get(), m_key.get(), m_digest);
        X509_REQ_free(req);
        return CertificateDer(cert.get());
    }

private:
    static PKey RequestPublicKey(const Bytes& der)
    {
        // CertificationRequest { info { version, subject, subjectPKInfo, ... }, ... }
        const unsigned char* p = der.data();
        const unsigned char* end = der.data() + der.size();
        long len = 0;
        int tag = 0, cls = 0;
        for (int depth = 0; depth < 2; ++depth) {
            if ((ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) != 0) return NoKey();
        }
        for (int skip = 0; skip < 2; ++skip) {
            if ((ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) != 0) return NoKey();
            p += len;
        }
        return PKey(d2i_PUBKEY(nullptr, &p, end - p), EVP_PKEY_free);
    }

    static void Fill(X509* cert, X509_NAME* subject, EVP_PKEY* key, long serial)
    {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        X509_set_subject_name(cert, subject);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
        X509_set_pubkey(cert, key);
    }

    void AddExtensions(X509* cert)
    {
        if (m_keyUsage.empty()) return;
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, m_cert.get(), cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair<int, const char*>{NID_key_usage, m_keyUsage.c_str()},
                                  {NID_subject_key_identifier, "hash"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (ext == nullptr) continue;
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }

    PKey m_key;
    std::unique_ptr<X509, decltype(&X509_free)> m_cert;
    const EVP_MD* m_digest;
    long m_serial = 1;
    std::string m_keyUsage;
};

} // namespace testca
