// Makes the signed PDF files the verification tests read, once per build: a test root, signer
// and time-stamping certificates, and documents signed by appending an incremental update whose
// /Contents is filled by "openssl cms -sign" (RSA) or by the toolkit's SM2 encoder over an SM2
// signature, with tokens from "openssl ts -reply". Then the broken and hostile variants.
// usage: pdf_sig_fixture_maker DIR TSA_CONFIG
#include "pdf/sdk/PKCS7Signature.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/sm/SM2.h"
#include "tests/support/PdfWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// In the file this becomes 16384 hex digits. Sign refuses a longer signature, and what a shorter
// one leaves over stays as zeros.
constexpr size_t kReserved = 8192; // bytes of /Contents
constexpr long kDay = 24 * 3600;

// Path and Shell read this at each call. Make points it at a subfolder for a while so that
// MakeParty writes there, so a path must be built while the right folder is set.
std::string g_dir;
std::string g_tsaConfig;

// Ends the whole run: main catches the exception, prints the text and returns 1, so callers need
// no error codes of their own.
void Fail(const std::string& what)
{
    throw std::runtime_error(what);
}

std::string Path(const std::string& name)
{
    return g_dir + "/" + name;
}

// The tool's error output is appended to maker.log in the folder that is current at the call; any
// exit status but zero stops the maker.
void Shell(const std::string& command)
{
    if (std::system((command + " 2>>" + Path("maker.log")).c_str()) != 0) Fail(command);
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
    if (!out) Fail("write " + path);
}

void WriteFile(const std::string& path, const Bytes& data)
{
    WriteFile(path, std::string(data.begin(), data.end()));
}

// Two uppercase digits a byte, high half first: 0x3A gives "3A". Make also uses it to search
// /Contents, so both sides share the same letter case.
std::string Hex(const Bytes& data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// ---- certificates ----------------------------------------------------------------------------

struct Party {
    std::string name; // files NAME.pem, NAME-key.pem, NAME.der
    // A plain pointer, like cert: copies of a Party share both objects, and only the entry in
    // Parties() is used to free them.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// Every party lives until the maker ends.
std::vector<Party>& Parties()
{
    static std::vector<Party> parties;
    return parties;
}

// The copies that MakeParty returned point at the same keys and certificates, so this may run only
// when none of them is used any more. Clearing the list makes a second call harmless.
void FreeParties()
{
    for (Party& p : Parties()) {
        EVP_PKEY_free(p.key);
        X509_free(p.cert);
    }
    Parties().clear();
}

// The conditions run in order and stop at the first failure. The 2048-bit size is set for RSA
// alone, since an SM2 key has its curve fixed by its type.
EVP_PKEY* NewKey(bool sm2)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
        (!sm2 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1) ||
        EVP_PKEY_generate(ctx, &key) != 1)
        Fail("key");
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// A certificate valid from..to (seconds from now), issued by issuer (null: self-signed).
Party MakeParty(const std::string& name, const std::string& cn, bool sm2, const Party* issuer,
                long from, long to, const std::vector<std::pair<int, std::string>>& extensions)
{
    Party p{name, NewKey(sm2), X509_new()};
    // Counts across every call, so the first certificate gets 101. Fewer than 28 certificates keep
    // all serials at 127 or below, which SignSm2 needs when it looks for a one-byte INTEGER.
    static long serial = 100;
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(p.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p.cert), ++serial);
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_subject_name(p.cert, subject);
    // With no issuer the subject serves as issuer too, and the same choice below signs with the
    // party's own key.
    X509_set_issuer_name(p.cert, issuer != nullptr ? X509_get_subject_name(issuer->cert) : subject);
    X509_NAME_free(subject);
    // The offsets count from the moment of the run, so negative values lie in the past. The
    // fixtures stay valid relative to their build, not to a fixed date.
    X509_gmtime_adj(X509_getm_notBefore(p.cert), from);
    X509_gmtime_adj(X509_getm_notAfter(p.cert), to);
    X509_set_pubkey(p.cert, p.key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer->cert : p.cert, p.cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        if (ext == nullptr) Fail("extension " + value);
        // X509_add_ext stores a copy, so the extension made here is freed right after. All
        // extensions must be in place before the signing below, which covers them.
        X509_add_ext(p.cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Every issuer here is RSA, so no certificate needs an SM2 identity to be checked.
    if (X509_sign(p.cert, issuer != nullptr ? issuer->key : p.key, EVP_sha256()) <= 0)
        Fail("sign " + name);
    FILE* f = std::fopen(Path(name + ".pem").c_str(), "w");
    PEM_write_X509(f, p.cert);
    std::fclose(f);
    // Written without encryption, so the openssl commands and SignSm2 can read it without a
    // passphrase.
    f = std::fopen(Path(name + "-key.pem").c_str(), "w");
    PEM_write_PrivateKey(f, p.key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    // A null output pointer makes OpenSSL allocate the buffer, which is why OPENSSL_free releases
    // it.
    int n = i2d_X509(p.cert, &der);
    WriteFile(Path(name + ".der"), Bytes(der, der + n));
    OPENSSL_free(der);
    Parties().push_back(p);
    return p;
}

// Both roots use these. Without CA:TRUE and keyCertSign, chains ending in them would not verify.
const std::vector<std::pair<int, std::string>> kCaExt = {
    {NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
const std::vector<std::pair<int, std::string>> kSignerExt = {
    {NID_basic_constraints, "CA:FALSE"}, {NID_key_usage, "digitalSignature,nonRepudiation"}};
// OpenSSL's time-stamping check wants this extended usage, and wants it critical. The "tsa-noeku"
// party gets kSignerExt instead, which has no extended usage at all.
const std::vector<std::pair<int, std::string>> kTsaExt = {
    {NID_basic_constraints, "CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "critical,timeStamping"}};

// ---- signatures ------------------------------------------------------------------------------

Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    // Large enough for the longest digest OpenSSL has; the result is cut to the n bytes written,
    // 20 for SHA-1 and 32 for SM3.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return Bytes(out, out + n);
}

// The time-stamp authority's token over the bytes, made from the folder of that authority.
// Without `withCert` the request does not ask for the authority's certificate, and the token
// carries none.
Bytes Token(const std::string& tsa, const Bytes& value, bool withCert = true)
{
    // The ts-* names are fixed, so each token overwrites the files of the one before. Tokens must
    // be made one at a time and read back before the next.
    WriteFile(Path("ts-value.bin"), value);
    Shell("openssl ts -query -data " + Path("ts-value.bin") + " -sha256" +
          (withCert ? " -cert" : "") + " -no_nonce -out " + Path("ts.tsq"));
    // One configuration serves both authorities; the folder handed over in the environment tells
    // them apart. With -token_out the output is the bare token, the form a signature attribute
    // holds, and not a whole time-stamp response.
    Shell("ZELVANE_TSA_DIR=" + Path(tsa) + " openssl ts -reply -config " + g_tsaConfig +
          " -queryfile " + Path("ts.tsq") + " -token_out -out " + Path("ts.tst"));
    return ReadFile(Path("ts.tst"));
}

// A token whose TSTInfo is signed again by the party (files NAME.pem and NAME-key.pem), as
// "openssl ts" would refuse to: one without the time-stamping usage, or without signed
// attributes (options "-noattr").
Bytes TokenSignedBy(const std::string& party, const Bytes& value, const std::string& options = "",
                    const std::string& key = "")
{
    // Starts from a genuine token by the "tsa" authority, so the TSTInfo and its imprint of the
    // value are right and only the signature around them differs.
    Bytes good = Token("tsa", value);
    WriteFile(Path("ts-good.tst"), good);
    // Unwraps the TSTInfo. The signature is still checked, but -noverify leaves out the
    // certificate chain, which this command is given no root for.
    Shell("openssl cms -verify -noverify -inform DER -in " + Path("ts-good.tst") + " -out " +
          Path("tstinfo.der"));
    // The content type must be given as TSTInfo, since plain "data" would not make a time-stamp
    // token, and -nodetach keeps the TSTInfo inside the result.
    Shell("openssl cms -sign -binary -nodetach -nosmimecap -econtent_type 1.2.840.113549.1.9.16.1.4"
          " -md sha256 -outform DER " +
          options + " -in " + Path("tstinfo.der") + " -signer " + Path(party + ".pem") +
          " -inkey " + Path(key.empty() ? party + "-key.pem" : key) + " -out " +
          Path("ts-other.tst"));
    return ReadFile(Path("ts-other.tst"));
}

// The defaults describe a plain detached RSA signature with signed attributes and no time stamp;
// each fixture names only what it changes. The signer's key type must match the sub-filter code,
// because Sign picks the RSA or SM2 path by the code alone.
struct SignOptions {
    std::string signer = "rsa";
    // A code for SubFilterName: 4 to 7 go to SignSm2, the rest to SignRsa. Codes 2, 5 and 7 embed
    // a digest as the content.
    int subFilter = 1;
    bool signedAttributes = true;
    std::string tsa = {};      // folder of the authority whose token is added, or ""
    bool tokenOfOther = false; // the token stamps another value
    // For RSA this flag, like tokenNoAttr, adds a token even while tsa is empty; the SM2 path
    // looks at tsa alone.
    bool tokenNoEku = false;
    bool tokenNoAttr = false;     // the token's signer info has no signed attributes
    bool tokenNoCert = false;     // the token carries no certificate
    // A file name under the fixture folder, used by SignRsa only.
    std::string extraCert = {};   // a further certificate the signature carries, or ""
    bool foreignUnsigned = false; // an unsigned attribute that is no token
    bool sm2WithRsaOid = false;
    const char* sm2DigestOid = PKCS7_SM3_OID; // what the signer info says was digested
    bool sm2OtherSerial = false;              // the signer info names another certificate
};

// Decodes the signature, lets the callback change its first signer info, and encodes it again.
// Unsigned attributes lie outside what the signer signed, so the signature value still holds
// afterwards.
Bytes AddUnsigned(const Bytes& der, const std::function<bool(PKCS7_SIGNER_INFO*)>& add)
{
    // d2i_PKCS7 moves the pointer it is given forward, hence a separate variable.
    const unsigned char* p = der.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    if (p7 == nullptr) Fail("d2i_PKCS7");
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    if (!add(si)) Fail("unsigned attribute");
    unsigned char* out = nullptr;
    int n = i2d_PKCS7(p7, &out);
    Bytes result(out, out + n);
    OPENSSL_free(out);
    PKCS7_free(p7);
    return result;
}

// tokenNoAttr is looked at first, then tokenNoEku, and only then the named authority. The first
// two therefore ignore tsa and tokenNoCert.
Bytes TokenFor(const SignOptions& o, const Bytes& value)
{
    Bytes stamped = o.tokenOfOther ? Bytes{'o', 't', 'h', 'e', 'r'} : value;
    // The key is named separately because Make renames it to tsa-key.pem, so the usual
    // "NAME-key.pem" rule finds no file for tsa-cert.
    if (o.tokenNoAttr) return TokenSignedBy("tsa/tsa-cert", stamped, "-noattr", "tsa/tsa-key.pem");
    return o.tokenNoEku ? TokenSignedBy("tsa-noeku", stamped)
                        : Token(o.tsa, stamped, !o.tokenNoCert);
}

// What gets signed depends on the code: 2 embeds the 20-byte SHA-1 digest, 8 signs the Base64 text
// of that digest detached, and every other code signs the bytes themselves detached. A token, if
// wanted, is added last because it stamps the finished signature value.
Bytes SignRsa(const Bytes& signedBytes, const SignOptions& o)
{
    Bytes content = signedBytes;
    std::string md = "sha256", detach;
    if (o.subFilter == 2) {
        content = Digest(EVP_sha1(), signedBytes);
        md = "sha1";
        detach = " -nodetach";
    } else if (o.subFilter == 8) {
        Bytes d = Digest(EVP_sha1(), signedBytes);
        unsigned char text[64] = {};
        // Twenty digest bytes become 28 characters. The returned length leaves out the closing
        // NUL, so that byte is not signed.
        int n = EVP_EncodeBlock(text, d.data(), static_cast<int>(d.size()));
        content.assign(text, text + n);
    }
    WriteFile(Path("content.bin"), content);
    // -binary keeps openssl from rewriting line ends as it would for mail text; with changed bytes
    // the signature would not match the PDF.
    Shell("openssl cms -sign -binary -nosmimecap -outform DER -md " + md + detach +
          (o.signedAttributes ? "" : " -noattr") +
          (o.extraCert.empty() ? "" : " -certfile " + Path(o.extraCert)) + " -in " +
          Path("content.bin") + " -signer " + Path(o.signer + ".pem") + " -inkey " +
          Path(o.signer + "-key.pem") + " -out " + Path("sig.der"));
    Bytes der = ReadFile(Path("sig.der"));
    if (!o.tsa.empty() || o.tokenNoEku || o.tokenNoAttr) {
        der = AddUnsigned(der, [&](PKCS7_SIGNER_INFO* si) {
            // The time stamp covers the signature value, not the document, so it can be requested
            // only after signing.
            const ASN1_OCTET_STRING* sig = si->enc_digest;
            Bytes token = TokenFor(o, Bytes(sig->data, sig->data + sig->length));
            // The token is already a complete DER SEQUENCE; storing it with the type
            // V_ASN1_SEQUENCE puts its bytes in as they are, without another wrapper. The
            // attribute takes over the string, so it is not freed here.
            ASN1_STRING* value = ASN1_STRING_new();
            ASN1_STRING_set(value, token.data(), static_cast<int>(token.size()));
            return PKCS7_add_attribute(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                       value) == 1;
        });
    }
    if (o.foreignUnsigned) {
        der = AddUnsigned(der, [](PKCS7_SIGNER_INFO* si) {
            ASN1_TIME* t = ASN1_TIME_set(nullptr, std::time(nullptr));
            // Signing time is a well-formed attribute that normally stands among the signed ones.
            // Here a reader looking for a token must pass over it.
            return PKCS7_add_attribute(si, NID_pkcs9_signingTime, V_ASN1_UTCTIME, t) == 1;
        });
    }
    return der;
}

// Signs in the toolkit's own steps instead of calling openssl: it reads the key as a raw scalar,
// takes the public point from the certificate, digests, signs, and has the toolkit encode the
// PKCS#7.
Bytes SignSm2(const Bytes& signedBytes, const SignOptions& o)
{
    Bytes cert = ReadFile(Path(o.signer + ".der"));
    const bool embedded = o.subFilter == 5 || o.subFilter == 7;
    // For codes 5 and 7 the SM3 digest of the document becomes the signed content and is embedded;
    // it is then digested once more below together with the public point. Codes 4 and 6 sign the
    // document bytes directly.
    Bytes data = embedded ? Digest(EVP_sm3(), signedBytes) : signedBytes;
    FILE* f = std::fopen(Path(o.signer + "-key.pem").c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, "priv", &d);
    unsigned char scalar[32] = {};
    // Pads on the left to the full 32 bytes. A private value with a leading zero byte would
    // otherwise be shorter and shift the scalar.
    BN_bn2binpad(d, scalar, sizeof scalar);
    BN_free(d);
    EVP_PKEY_free(key);
    SM2PublicKeyXY xy;
    if (xy.Read(cert.data(), static_cast<int>(cert.size())) != 0) Fail("sm2 point");
    // r fills the first 32 bytes of rs and s the last 32; the encoder below gets them as one
    // 64-byte value.
    unsigned char e[32], rs[64];
    if (SM2_DigestWithDefaultZ(xy.x.get(), xy.y.get(), data.data(), data.size(), e) != 1 ||
        _SM2_sign_ex(e, scalar, rs, rs + 32) != 1)
        Fail("sm2 sign");
    NodeEx* unsignedAttrs = nullptr;
    if (!o.tsa.empty()) {
        BYTE* q1 = nullptr;
        int q1Size = 0;
        // The token stamps the Encode_SM2Q1 form of r and s, not the raw 64 bytes, so the imprint
        // depends on this encoding. The buffer comes from the toolkit and is released with
        // delete[].
        Encode_SM2Q1(rs, rs + 32, &q1, &q1Size);
        Bytes value(q1, q1 + q1Size);
        delete[] q1;
        Bytes token = TokenFor(o, value);
        if (ConstructNode_UnsignedAttributes_SingleItem(TIMESTAMP_TOKEN_ATTRIBUTE_OID, token.data(),
                                                        static_cast<int>(token.size()),
                                                        &unsignedAttrs) != 0)
            Fail("token attribute");
    }
    BYTE* out = nullptr;
    int outSize = 0;
    // Content pointer, size and the flag after them change together: digest, its length and 1 when
    // embedded, otherwise null, 0 and 0. The OIDs taken from the options only change what the
    // structure says; the signature value was computed above either way.
    if (Encode_PKCS7Signature(
            cert.data(), static_cast<int>(cert.size()), embedded ? data.data() : nullptr,
            embedded ? static_cast<int>(data.size()) : 0, nullptr, embedded ? 1 : 0,
            "1.2.156.10197.6.1.4.2.2", "1.2.156.10197.6.1.4.2.1", o.sm2DigestOid, nullptr,
            o.sm2WithRsaOid ? "1.2.840.113549.1.1.11" : PKCS7_SM2_SIGNATURE_OID, rs, 64,
            SIGN_TYPE_SM2_OCTET_Q1, unsignedAttrs, &out, &outSize) != 0)
        Fail("sm2 pkcs7");
    Bytes der(out, out + outSize);
    delete[] out;
    if (o.sm2OtherSerial) {
        // The signer info follows the certificate: the last INTEGER of the serial's value.
        const unsigned char* p = cert.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
        if (x == nullptr) Fail("sm2 certificate");
        const long serial = ASN1_INTEGER_get(X509_get_serialNumber(x));
        X509_free(x);
        const unsigned char integer[] = {0x02, 0x01, static_cast<unsigned char>(serial)};
        // The search takes the last match because the certificate carries the same serial earlier
        // on. The "sm2" party is the fourth made, so its serial is 104: the bytes 02 01 68 become
        // 02 01 69.
        auto at = std::find_end(der.begin(), der.end(), integer, integer + 3);
        // A serial above 127 would need a leading zero byte in DER and so would not fit the
        // three-byte pattern.
        if (serial > 127 || at == der.end()) Fail("signer serial");
        at[2] ^= 0x01;
    }
    return der;
}

// ---- documents -------------------------------------------------------------------------------

// One page with three signature fields (objects 4, 5 and 7) and an AcroForm.
std::string BaseDocument()
{
    // The fields have no /V yet; Sign fills one in by defining its widget again. Names and
    // rectangles here must agree with those Sign writes, or signing would also move or rename the
    // field.
    PdfWriter w = PdfWriter::Pages(1, "/AcroForm << /Fields [4 0 R 5 0 R 7 0 R] /SigFlags 3 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R 5 0 R 7 0 R] "
             "/Contents 6 0 R >>");
    w.Set(4, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sig1) /Rect [50 50 200 100] /F 4 "
             "/P 3 0 R >>");
    w.Set(5, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sig2) /Rect [250 50 400 100] /F 4 "
             "/P 3 0 R >>");
    // Object 6 is the page content, which the "between" and "changed" fixtures replace in later
    // revisions.
    w.SetStream(6, "<< >>", "BT /F1 12 Tf 72 700 Td (Signed text) Tj ET");
    w.Set(7, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sig3) /Rect [450 50 600 100] /F 4 "
             "/P 3 0 R >>");
    return w.Build();
}

// Each revision adds its own startxref, so the last one in the file belongs to the newest. The
// number is read from behind the nine letters of the keyword; stol skips the line break.
long LastStartXref(const std::string& file)
{
    size_t at = file.rfind("startxref");
    if (at == std::string::npos) Fail("startxref");
    return std::stol(file.substr(at + 9));
}

// /Size is one more than the highest object number, which makes it the next free number too. The
// newest trailer comes last, hence rfind.
int SizeOf(const std::string& file)
{
    size_t at = file.rfind("/Size ");
    return std::stoi(file.substr(at + 6));
}

// Appends a revision that defines the given objects; returns the new file.
std::string AppendRevision(const std::string& file,
                           const std::vector<std::pair<int, std::string>>& objects,
                           const std::string& gap = "")
{
    // The old bytes stay untouched in front, so earlier signatures keep matching their ranges.
    // Offsets are taken from the growing string and therefore include the gap.
    std::string out = file + gap;
    std::vector<std::pair<int, size_t>> offsets;
    int size = SizeOf(file);
    for (const auto& [num, body] : objects) {
        offsets.emplace_back(num, out.size());
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        // Redefining an old object leaves the size alone, while a new object 8 in a file of size 8
        // raises it to 9.
        if (num + 1 > size) size = num + 1;
    }
    size_t xref = out.size();
    out += "xref\n0 1\n0000000000 65535 f \n";
    char line[32];
    for (const auto& [num, ofs] : offsets) {
        // Every object gets a subsection of its own, so numbers need not be consecutive. The entry
        // must be exactly 20 bytes: ten digits, five digits, the letter n, the blanks and the line
        // feed.
        std::snprintf(line, sizeof line, "%d 1\n%010zu 00000 n \n", num, ofs);
        out += line;
    }
    // /Prev leads to the cross-reference table of the revision before, through which a reader
    // finds all objects not defined again here.
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev " +
           std::to_string(LastStartXref(file)) + " >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

// Any code not listed gets the CAdES name. FieldOptions::subFilterName can replace the result
// without changing how the signature is made.
const char* SubFilterName(int code)
{
    switch (code) {
    case 1: return "adbe.pkcs7.detached";
    case 2: return "adbe.pkcs7.sha1";
    case 4: return "velm.sm2.pkcs7.detached";
    case 5: return "velm.pkcs7.sm3";
    case 6: return "sm2.pkcs7.detached";
    case 7: return "sm2.pkcs7.sm3";
    case 8: return "sha1.base64.rsa.signature";
    default: return "ETSI.CAdES.detached";
    }
}

// Thirty-six characters, as wide as the text Sign writes over it, so filling in the numbers moves
// no byte that they describe.
const std::string kRangePlaceholder = "[0 0000000000 0000000000 0000000000]";

// A /M date the given number of seconds ago, in UTC.
std::string PdfDate(long secondsAgo)
{
    char text[32];
    time_t t = std::time(nullptr) - secondsAgo;
    struct tm tm {};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S+00'00'", &tm);
    return text;
}

// Widget and name belong together: object 4 is Sig1, 5 is Sig2 and 7 is Sig3.
struct FieldOptions {
    int widget = 4;
    std::string name = "Sig1";
    std::string subFilterName = {}; // overrides the code's name
    // Worked out when the options are created, ten minutes back, so the default time is already
    // past when a test reads the file and lies within the valid signers' one-day head start.
    std::string date = PdfDate(600);
    bool noDate = false;
    std::string gapBefore = {}; // bytes between the file and the appended revision
};

// Signs field opts.widget with a new value dictionary in an appended revision.
std::string Sign(const std::string& file, const SignOptions& s, const FieldOptions& f = {})
{
    // The next free number, so the new value dictionary replaces no object. In a file whose
    // highest object is 7 it becomes object 8.
    int sigNum = SizeOf(file);
    std::string rect = f.widget == 4   ? "[50 50 200 100]"
                       : f.widget == 5 ? "[250 50 400 100]"
                                       : "[450 50 600 100]";
    std::string widget = "<< /Type /Annot /Subtype /Widget /FT /Sig /T (" + f.name + ") /Rect " +
                         rect + " /F 4 /P 3 0 R /V " + std::to_string(sigNum) + " 0 R >>";
    std::string subFilter = f.subFilterName.empty() ? SubFilterName(s.subFilter) : f.subFilterName;
    std::string value = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /" + subFilter +
                        (f.noDate ? "" : " /M (" + f.date + ")") + " /Reason (Test) /ByteRange " +
                        kRangePlaceholder + " /Contents <" + std::string(2 * kReserved, '0') +
                        "> >>";
    std::string out = AppendRevision(file, {{f.widget, widget}, {sigNum, value}}, f.gapBefore);
    // Earlier signatures already had their placeholders overwritten, so the last match is the one
    // just appended.
    size_t rangeAt = out.rfind(kRangePlaceholder);
    size_t lt = out.find('<', out.find("/Contents <", rangeAt) + 1);
    // lt is the '<' and gt the matching '>'. With lt at 2000, gt is 2000 + 16384 + 1 = 18385.
    size_t gt = lt + 2 * kReserved + 1;
    char range[64];
    // The ranges leave out the hex string with both its brackets. For lt 2000, gt 18385 and a file
    // of 19000 bytes they read 0, 2000, 18386 and 614, and 18386 + 614 is the end of the file.
    std::snprintf(range, sizeof range, "[0 %010zu %010zu %010zu]", lt, gt + 1, out.size() - gt - 1);
    // Must come before the signed bytes are collected, because the /ByteRange text itself lies in
    // the first range.
    out.replace(rangeAt, kRangePlaceholder.size(), range);
    Bytes signedBytes(out.begin(), out.begin() + static_cast<long>(lt));
    signedBytes.insert(signedBytes.end(), out.begin() + static_cast<long>(gt) + 1, out.end());
    Bytes der =
        s.subFilter >= 4 && s.subFilter <= 7 ? SignSm2(signedBytes, s) : SignRsa(signedBytes, s);
    // The digits may only fill the reserved space; a longer value would overwrite the closing
    // bracket and the bytes already signed.
    if (der.size() > kReserved) Fail("signature too large");
    std::string hex = Hex(der);
    // Replaces as many zeros as there are digits, so the file keeps its length and the offsets and
    // ranges written earlier stay true.
    out.replace(lt + 1, hex.size(), hex);
    return out;
}

// The same file with another /ByteRange text of the same width (spaces fill the rest).
std::string WithByteRange(const std::string& file, const std::string& range)
{
    // Changes the newest signature only, as the last /ByteRange is its own. Nothing is signed
    // again, so the signature still belongs to the old text.
    size_t at = file.rfind("/ByteRange [");
    size_t end = file.find(']', at);
    std::string out = file;
    std::string text = range;
    // "/ByteRange [" has 12 characters, so at + 11 is the opening bracket and the width counts
    // both brackets.
    size_t width = end + 1 - (at + 11);
    if (text.size() > width) Fail("range too wide: " + range);
    // The blanks go in front of the closing bracket: "[0 100 100 50]" has 14 characters and gets
    // 22 blanks to reach 36. Nothing after it moves, /Contents included.
    text.insert(text.size() - 1, std::string(width - text.size(), ' '));
    out.replace(at + 11, width, text);
    return out;
}

// Offset and length of the first range, then of the second; b is thus the position of the '<' of
// /Contents and c the first byte after its '>'.
struct Range {
    long a, b, c, d;
};
Range ReadRange(const std::string& file)
{
    // Starts behind the bracket in the newest signature. The leading zeros do no harm, since the
    // stream reads decimal.
    size_t at = file.rfind("/ByteRange [") + 12;
    std::istringstream in(file.substr(at, 64));
    Range r{};
    in >> r.a >> r.b >> r.c >> r.d;
    return r;
}

// Writes the values as given, in any number and with any sign: 0, 100, -5 gives "[0 100 -5]".
// WithByteRange adds the padding.
std::string RangeText(std::initializer_list<long> values)
{
    std::string out = "[";
    for (long v : values)
        out += (out.size() > 1 ? " " : "") + std::to_string(v);
    return out + "]";
}

void Make()
{
    // Valid from 1000 days ago, which covers the expired signer's whole lifetime, so at a date
    // inside it only that signer's own validity matters.
    Party root =
        MakeParty("root", "Zelvane Test Root", false, nullptr, -1000 * kDay, 3650 * kDay, kCaExt);
    Party stranger =
        MakeParty("stranger-root", "Stranger Root", false, nullptr, -kDay, 3650 * kDay, kCaExt);
    MakeParty("rsa", "RSA Signer", false, &root, -kDay, 365 * kDay, kSignerExt);
    MakeParty("sm2", "SM2 Signer", true, &root, -kDay, 365 * kDay, kSignerExt);
    // Valid from 800 to 400 days ago. "expired-m" claims a date 600 days ago, in the middle of
    // this, while "expired-now" gives no date.
    MakeParty("expired", "Expired Signer", false, &root, -800 * kDay, -400 * kDay, kSignerExt);
    MakeParty("stranger", "Stranger Signer", false, &stranger, -kDay, 365 * kDay, kSignerExt);
    MakeParty("tsa-noeku", "No Usage TSA", false, &root, -kDay, 365 * kDay, kSignerExt);
    // The null issuer makes the second authority's certificate self-signed, so it leads to neither
    // root.
    for (const auto& [dir, issuer] : std::vector<std::pair<std::string, const Party*>>{
             {"tsa", &root}, {"tsa-untrusted", nullptr}}) {
        Shell("mkdir -p " + Path(dir));
        // MakeParty writes through g_dir, so switching it puts the authority's files into its own
        // folder. It must be put back before the next round, or the second folder would end up
        // inside the first.
        std::string saved = g_dir;
        g_dir = Path(dir);
        MakeParty("tsa-cert", dir == "tsa" ? "Zelvane Test TSA" : "Untrusted TSA", false, issuer,
                  -kDay, 365 * kDay, kTsaExt);
        Shell("mv " + Path("tsa-cert-key.pem") + " " + Path("tsa-key.pem"));
        WriteFile(Path("serial"), std::string("01\n"));
        g_dir = saved;
    }

    const std::string base = BaseDocument();
    WriteFile(Path("base.pdf"), base);
    // Signs a fresh copy of the unsigned base each time, so the fixtures made here do not build on
    // one another. The returned text serves as raw material for the variants below.
    auto make = [&](const std::string& name, const SignOptions& s, const FieldOptions& f = {}) {
        std::string file = Sign(base, s, f);
        WriteFile(Path(name + ".pdf"), file);
        return file;
    };
    SignOptions rsa;
    std::string rsa1 = make("rsa1", rsa);
    std::string noAttr = make("rsa1-noattr", SignOptions{.signedAttributes = false});
    // Without signed attributes nothing signs the certificate in /Contents: another signer's
    // name there leaves the signed bytes and the signature value as they were.
    {
        const std::string name = Hex(Bytes{'R', 'S', 'A', ' ', 'S', 'i', 'g', 'n', 'e', 'r'});
        const std::string forged = Hex(Bytes{'R', 'S', 'A', ' ', 'F', 'o', 'r', 'g', 'e', 'r'});
        // The search begins at /Contents so that it hits the certificate inside the signature.
        // Both names are ten letters long, which keeps every DER length and file offset right.
        size_t at = noAttr.find(name, noAttr.rfind("/Contents <"));
        if (at == std::string::npos) Fail("signer name in /Contents");
        noAttr.replace(at, forged.size(), forged);
        WriteFile(Path("forged-signer.pdf"), noAttr);
    }
    // The SHA-1 digest itself is the embedded content here, so a reader must compare it with the
    // document as well as check the signature.
    make("rsa2", SignOptions{.subFilter = 2});
    make("rsa8", SignOptions{.subFilter = 8});
    for (int code : {4, 5, 6, 7}) {
        make("sm2-" + std::to_string(code), SignOptions{.signer = "sm2", .subFilter = code});
        make("sm2-" + std::to_string(code) + "-ts",
             SignOptions{.signer = "sm2", .subFilter = code, .tsa = "tsa"});
    }
    make("rsa1-ts", SignOptions{.tsa = "tsa"});
    make("rsa2-ts", SignOptions{.subFilter = 2, .tsa = "tsa"});
    make("stranger", SignOptions{.signer = "stranger"});
    make("expired-m", SignOptions{.signer = "expired"}, FieldOptions{.date = PdfDate(600 * kDay)});
    make("expired-now", SignOptions{.signer = "expired"}, FieldOptions{.noDate = true});
    make("ts-untrusted", SignOptions{.tsa = "tsa-untrusted"});
    // The token comes from the trusted authority but stamps the bytes "other", so its imprint does
    // not match this signature's value.
    make("ts-copied", SignOptions{.tsa = "tsa", .tokenOfOther = true});
    // Two faults at once: an authority outside the test root and a token over another value.
    make("ts-both", SignOptions{.tsa = "tsa-untrusted", .tokenOfOther = true});
    make("ts-noeku", SignOptions{.tokenNoEku = true});
    make("ts-noattr", SignOptions{.tokenNoAttr = true});
    // Tokens without the authority's certificate: found among the signature's certificates, or
    // in the user's stores, or nowhere.
    make("ts-nocert-inside",
         SignOptions{.tsa = "tsa", .tokenNoCert = true, .extraCert = "tsa/tsa-cert.pem"});
    make("ts-nocert", SignOptions{.tsa = "tsa", .tokenNoCert = true});
    make("unsigned-attr", SignOptions{.foreignUnsigned = true});
    // Built exactly like "rsa1"; only the spelling of the sub-filter name differs, and "cades"
    // below likewise changes the name alone.
    make("capitals", rsa, FieldOptions{.subFilterName = "ADBE.PKCS7.DETACHED"});
    make("cades", rsa, FieldOptions{.subFilterName = "ETSI.CAdES.detached"});
    make("sm2-rsa-oid", SignOptions{.signer = "sm2", .subFilter = 6, .sm2WithRsaOid = true});
    make("sm2-sha256-named",
         SignOptions{.signer = "sm2", .subFilter = 6, .sm2DigestOid = "2.16.840.1.101.3.4.2.1"});
    make("sm2-other-serial", SignOptions{.signer = "sm2", .subFilter = 6, .sm2OtherSerial = true});
    // A detached signature under the sub-filter that wants the digest embedded.
    make("sha1-detached", rsa, FieldOptions{.subFilterName = "adbe.pkcs7.sha1"});

    // Signed by other programs: mutool with a PKCS#12 file, pdfsig from an NSS database (this
    // pdfsig signs with SHA-256 only).
    Shell("openssl pkcs12 -export -in " + Path("rsa.pem") + " -inkey " + Path("rsa-key.pem") +
          " -certfile " + Path("root.pem") + " -out " + Path("rsa.p12") + " -passout pass:fixture");
    // The number 4 is the object of the field to sign, Sig1 in the base document.
    Shell("mutool sign -s " + Path("rsa.p12") + " -P fixture -o " + Path("mutool.pdf") + " " +
          Path("base.pdf") + " 4 >/dev/null");
    // The database has to exist and hold the signer before pdfsig runs, because pdfsig looks the
    // signer up there by nickname.
    Shell("mkdir -p " + Path("nss") + " && certutil -N -d sql:" + Path("nss") +
          " --empty-password && pk12util -i " + Path("rsa.p12") + " -d sql:" + Path("nss") +
          " -W fixture >/dev/null");
    Shell("pdfsig -add-signature -nssdir sql:" + Path("nss") +
          " -nick 'RSA Signer' -digest SHA256 -reason Test " + Path("base.pdf") + " " +
          Path("pdfsig.pdf"));

    // Bytes after the signed range: up to two are tolerated.
    for (int n : {1, 2, 3})
        WriteFile(Path("trailing" + std::to_string(n) + ".pdf"), rsa1 + std::string(n, '\n'));
    // Two signatures, and the same with an unsigned revision between them.
    std::string two = Sign(rsa1, SignOptions{.signer = "sm2", .subFilter = 6},
                           FieldOptions{.widget = 5, .name = "Sig2"});
    WriteFile(Path("two.pdf"), two);
    // For removal: three signatures; a previous revision ending in CR LF; blank lines between
    // the previous "%%EOF" and the signature's revision.
    WriteFile(Path("three.pdf"),
              Sign(two, SignOptions{}, FieldOptions{.widget = 7, .name = "Sig3"}));
    // The same, but the middle signature's /ByteRange ends 100 bytes early, inside its own
    // revision: no place to cut the newest signature off at.
    {
        // Takes the numbers of the second signature, the newest in this file. The third is then
        // made over the altered text, so its own range is right while the one below it ends early.
        Range r2 = ReadRange(two);
        WriteFile(Path("lying-range.pdf"),
                  Sign(WithByteRange(two, RangeText({0, r2.b, r2.c, r2.d - 100})), SignOptions{},
                       FieldOptions{.widget = 7, .name = "Sig3"}));
    }
    {
        std::string crlf = base;
        // Relies on the base ending in one line feed. Only the very end changes, so the offsets in
        // its cross-reference table stay right.
        crlf.replace(crlf.size() - 1, 1, "\r\n");
        WriteFile(Path("crlf-base.pdf"), crlf);
        WriteFile(Path("crlf.pdf"), Sign(crlf, rsa));
        WriteFile(Path("blank-lines.pdf"),
                  Sign(base, rsa, FieldOptions{.gapBefore = "\n\n\n\n\n\n"}));
    }

    // Object 6 becomes "q Q", three bytes that draw nothing. The second signature is made after
    // this revision and covers it; the first one's range ends before it.
    std::string between = AppendRevision(rsa1, {{6, "<< /Length 3 >>\nstream\nq Q\nendstream"}});
    WriteFile(Path("between.pdf"), Sign(between, SignOptions{.signer = "sm2", .subFilter = 6},
                                        FieldOptions{.widget = 5, .name = "Sig2"}));
    // The first signature's widget defined again after the second signature.
    std::string value = rsa1.substr(rsa1.rfind("4 0 obj"));
    // Cuts the signed widget's dictionary out of rsa1, from "<<" up to "endobj", with its /V still
    // in it. The new revision thus defines object 4 with the same content as before.
    value = value.substr(0, value.find("endobj"));
    value = value.substr(value.find("<<"));
    WriteFile(Path("redefined.pdf"), AppendRevision(two, {{4, value}}));
    // The page content changed after signing.
    WriteFile(Path("changed.pdf"),
              AppendRevision(
                  rsa1, {{6, "<< /Length 23 >>\nstream\nBT (Changed text) Tj ET\nendstream"}}));
    // A blank field only.
    WriteFile(Path("blank.pdf"), base);
    // Signed over a file whose cross-reference offsets are all wrong: read by repair.
    {
        std::string broken = base;
        // Three bytes after the first line push all that follows back by three, so each old offset
        // points too early. Sign then adds a revision with correct offsets of its own, whose /Prev
        // still carries the old, wrong number.
        broken.insert(broken.find('\n') + 1, "XX\n");
        WriteFile(Path("repaired.pdf"), Sign(broken, rsa));
    }
    // Cut inside and after the update.
    WriteFile(Path("cut-inside.pdf"), rsa1.substr(0, rsa1.size() - 200));
    // The last seven bytes are a line feed, "%%EOF" and another line feed; the eighth is the last
    // digit of the startxref number.
    WriteFile(Path("cut-end.pdf"), rsa1.substr(0, rsa1.size() - 8));

    // Byte ranges that lie.
    Range r = ReadRange(rsa1);
    // Length of the left-out part with both brackets: 2 * 8192 + 2 = 16386.
    long gap = r.c - r.b;
    // Each text is laid over the unchanged rsa1. The first leaves no gap, as 0 + 100 meets 100;
    // the second widens the gap by one byte but ends at the same place; the overlap one lists the
    // second range twice.
    const std::vector<std::pair<std::string, std::string>> ranges = {
        {"range-short-gap", "[0 100 100 50]"},
        {"range-off-by-one", RangeText({0, r.b, r.c + 1, r.d - 1})},
        {"range-reversed", RangeText({r.c, r.d, 0, r.b})},
        {"range-overlap", RangeText({0, r.b, r.c, r.d, r.c, r.d})},
        {"range-negative", RangeText({0, r.b, r.c, r.d, -5, 10})},
        {"range-past-end", RangeText({0, r.b, r.c, r.d + 10})},
        {"range-odd", RangeText({0, r.b, r.c})},
    };
    for (const auto& [name, text] : ranges)
        WriteFile(Path(name + ".pdf"), WithByteRange(rsa1, text));
    // The gap moved onto a copy of the /Contents string that a later update carries, with the
    // real /Contents inside the "signed" bytes.
    {
        size_t lt = static_cast<size_t>(r.b);
        std::string hexString = rsa1.substr(lt, static_cast<size_t>(gap));
        std::string padded = rsa1 + "%" + hexString + "\n";
        // One past the old end, to skip the '%' that makes the copied string a PDF comment. The
        // last range then holds only the final line feed: the padded size less copyAt less the gap
        // is 1.
        size_t copyAt = rsa1.size() + 1;
        std::string moved = WithByteRange(
            padded, RangeText({0, static_cast<long>(copyAt), static_cast<long>(copyAt) + gap,
                               static_cast<long>(padded.size() - copyAt) - gap}));
        WriteFile(Path("range-gap-copy.pdf"), moved);
    }
    // /Contents beginning with a zero byte and /Contents that is no DER.
    {
        std::string zero = rsa1;
        // r.b is the '<', so one further lies the first pair of digits, the DER tag of the outer
        // SEQUENCE.
        zero.replace(static_cast<size_t>(r.b) + 1, 2, "00");
        WriteFile(Path("contents-zero.pdf"), zero);
        std::string junk = rsa1;
        junk.replace(static_cast<size_t>(r.b) + 1, 8, "01020304");
        WriteFile(Path("contents-junk.pdf"), junk);
        // A byte other than zero in the filling after the DER.
        std::string tail = rsa1;
        // r.c - 1 is the '>', so r.c - 3 and r.c - 2 are the two digits of the last reserved byte,
        // far behind the end of a signature that does not fill the space.
        tail.replace(static_cast<size_t>(r.c) - 3, 2, "01");
        WriteFile(Path("contents-tail.pdf"), tail);
    }
}

} // namespace

// Returns 2 for wrong arguments, 1 when a step fails and 0 when all fixtures are written, so a
// build can stop on failure.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pdf_sig_fixture_maker DIR TSA_CONFIG\n");
        return 2;
    }
    g_dir = argv[1];
    g_tsaConfig = argv[2];
    try {
        // DIR is deleted with all its contents first, so no file of an earlier run survives. It
        // must exist before Make, since the first file and the log go straight into it.
        std::system(("rm -rf '" + g_dir + "' && mkdir -p '" + g_dir + "'").c_str());
        Make();
        FreeParties();
    } catch (const std::exception& e) {
        // If a step fails while Make has switched folders, g_dir still names the authority's
        // folder, which is where that step's log was written.
        std::fprintf(stderr, "pdf_sig_fixture_maker: %s failed (see %s/maker.log)\n", e.what(),
                     g_dir.c_str());
        return 1;
    }
    return 0;
}
