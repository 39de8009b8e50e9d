/*
 * Carries out the store tool's commands on certificate stores and key containers: listing,
 * importing, registering, deleting and building a demo profile. Data from a PFX, PEM or DER file
 * or from a key container is brought to DER first and then goes into a system store or is attached
 * to the key in its container. RSA certificates go to MY with a property naming their key, while
 * SM2 ones stay with the key until RegisterCommand copies them to MY. The demo path has a fixed
 * order: old demo data is removed, containers and keys are created, the authorities are issued,
 * and then the leaf certificates. Commands return 0 on success, and failures are described on the
 * error stream.
 */
#include "tools/zelvane-store/StoreCommands.h"

#include "platform/core/LastError.h"
#include "platform/core/StateRoot.h"
#include "platform/core/StringConv.h"
#include "platform/core/WideString.h"
#include "platform/core/WinError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/CryptProviders.h"
#include "platform/crypt/OpenSslPtr.h"
#include "platform/crypt/WinCrypt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <memory>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <set>
#include <sstream>
#include <vector>

namespace store_tool {

namespace {

using StorePtr = CertStorePtr;
using ContextPtr = CertContextPtr;
using ProvRelease = CryptProvHandle;
using KeyDestroy = CryptKeyHandle;

// CanonicalStore accepts these names, and ListCommand and InspectProfile walk them. ListCommand
// also uses the position in this array as the index of its per-store thumbprint sets.
constexpr const char* kStoreNames[] = {"MY", "CA", "ROOT", "ADDRESSBOOK"};
// 16 << 20 is 16,777,216 bytes. ReadFile checks it before allocating, and a file of exactly this
// size is still accepted.
constexpr size_t kMaxInputFile = 16u << 20;
// Creation, removal and inspection of the demo profile find the containers by these names. After a
// rename, RemoveDemo would no longer find containers made under the old name.
const char16_t kDemoRsaContainer[] = u"Zelvane Demo RSA";
const char16_t kDemoSm2Container[] = u"Zelvane Demo SM2";

std::string Narrow(const std::u16string& s)
{
    return Utf16ToUtf8String(s);
}

std::u16string Wide(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

// Pads to eight digits, so error 5 comes out as 0x00000005.
std::string Code(DWORD code)
{
    std::ostringstream s;
    s << "0x" << std::hex << std::setw(8) << std::setfill('0') << code;
    return s.str();
}

// Writes the high half of each byte first: 0xA9 becomes "A9" or "a9". No bytes give an empty
// string.
std::string Hex(const BYTE* p, size_t n, bool upper)
{
    static const char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
    const char* digits = upper ? kUpper : kLower;
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xF];
    }
    return out;
}

// Reads the whole file into data. An empty file succeeds with an empty vector, so callers have to
// cope with no content; a short read returns false without a message.
bool ReadFile(const std::string& path, std::vector<BYTE>& data, std::ostream& err)
{
    // Opening at the end makes tellg below give the file size, which is why the position has to be
    // reset before reading.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        err << "zelvane-store: cannot open " << path << "\n";
        return false;
    }
    std::streamoff size = in.tellg();
    // tellg gives -1 on failure. The sign is tested first because the cast to size_t would turn it
    // into a huge number.
    if (size < 0 || static_cast<size_t>(size) > kMaxInputFile) {
        err << "zelvane-store: " << path << " is too large\n";
        return false;
    }
    in.seekg(0);
    data.resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), size);
    return static_cast<bool>(in);
}

// Matches without regard to case and hands back the table's spelling, so "root" yields ROOT. On an
// unknown name store is left untouched.
bool CanonicalStore(const std::string& name, std::u16string& store)
{
    for (const char* known : kStoreNames) {
        if (_wcsicmp(Wide(name).c_str(), Wide(known).c_str()) == 0) {
            store = Wide(known);
            return true;
        }
    }
    return false;
}

// A null result means the store did not open, and callers then read GetLastError for the reason.
// readOnly is for the paths that just look, such as listing and inspection.
StorePtr OpenStore(const std::u16string& name, bool machine, bool readOnly)
{
    DWORD flags = (machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
                  (readOnly ? CERT_STORE_READONLY_FLAG : 0);
    return StorePtr(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name.c_str()));
}

std::string Subject(PCCERT_CONTEXT cert)
{
    // The reverse flag turns the encoded order round. A demo name is encoded as C, O, CN and so
    // prints with CN first.
    DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // With no buffer the call returns the length needed, counting the terminating null.
    DWORD cch = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, type, nullptr, 0);
    std::u16string text(cch, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, type, text.data(), cch);
    // Going through c_str() ends the text at the first null, which drops the terminator counted in
    // cch.
    return Narrow(text.c_str());
}

// Upper-case SHA-1 of the certificate, 40 digits for 20 bytes, or "?" when the property cannot be
// read. ListCommand compares these strings to recognise the same certificate in two stores.
std::string Thumbprint(PCCERT_CONTEXT cert)
{
    BYTE sha1[20];
    DWORD cb = sizeof sha1;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, sha1, &cb)) return "?";
    return Hex(sha1, cb, true);
}

std::string Serial(PCCERT_CONTEXT cert)
{
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    std::vector<BYTE> be(serial.pbData, serial.pbData + serial.cbData);
    // CryptoAPI keeps the serial number with its lowest byte first, while people write the highest
    // first. Stored bytes 2A 01 therefore print as 012a.
    std::reverse(be.begin(), be.end());
    return Hex(be.data(), be.size(), false);
}

std::string KeySpecName(DWORD spec)
{
    return spec == AT_SIGNATURE ? "signature" : spec == AT_KEYEXCHANGE ? "exchange" : "?";
}

// Describes the key a certificate is linked to, from its provider-info property. "-" means there
// is no such link; the key itself is not opened, so a link to a missing container still prints.
std::string KeyText(PCCERT_CONTEXT cert)
{
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
        return "-";
    }
    // The property comes back as one block: the structure first, then the strings its pointers
    // refer to. The vector must stay alive while info is used.
    std::vector<BYTE> buffer(cb);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb)) {
        return "-";
    }
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
    std::string provider = info->pwszProvName != nullptr ? Narrow(info->pwszProvName) : "?";
    std::string container =
        info->pwszContainerName != nullptr ? Narrow(info->pwszContainerName) : "?";
    return provider + " / " + container + " (" + KeySpecName(info->dwKeySpec) + " key)";
}

void PrintCertificate(std::ostream& out, PCCERT_CONTEXT cert, const std::string& indent,
                      bool withKey = true)
{
    out << indent << "subject:    " << Subject(cert) << "\n"
        << indent << "serial:     " << Serial(cert) << "\n"
        << indent << "thumbprint: " << Thumbprint(cert) << "\n";
    if (withKey) out << indent << "key:        " << KeyText(cert) << "\n";
}

// The providers whose containers are listed: the Microsoft RSA providers share theirs.
std::vector<std::u16string> ContainerProviders()
{
    return {MS_ENH_RSA_AES_PROV_W, GetVendorRsaProviderName(), GetSm2ProviderName()};
}

// The type has to suit the provider name or CryptAcquireContextW refuses it. Any name other than
// the Microsoft AES provider gets PROV_RSA_FULL, including the SM2 provider and a name given to
// RegisterCommand.
DWORD ProviderType(const std::u16string& provider)
{
    return provider == MS_ENH_RSA_AES_PROV_W ? PROV_RSA_AES : PROV_RSA_FULL;
}

// Collects the container names of one provider. A provider that cannot be opened or enumerated
// yields an empty list and no error, so a missing provider looks the same as one without
// containers.
std::vector<std::u16string> Containers(const std::u16string& provider)
{
    std::vector<std::u16string> names;
    ProvRelease prov;
    // CRYPT_VERIFYCONTEXT opens the provider without naming a container, which is enough to
    // enumerate.
    if (!CryptAcquireContextW(&prov.h, nullptr, provider.c_str(), ProviderType(provider),
                              CRYPT_VERIFYCONTEXT)) {
        return names;
    }
    DWORD longest = 0;
    // Without a buffer this reports the size that fits the longest name, so one buffer serves the
    // whole enumeration.
    if (!CryptGetProvParam(prov.h, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST)) return names;
    std::vector<char> buf(longest + 1);
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        // The call overwrites cb with the length of the name it returned. Without the reset, a
        // short name would leave too little room announced for a longer one after it.
        DWORD cb = longest;
        if (!CryptGetProvParam(prov.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &cb,
                               flags)) {
            break;
        }
        names.push_back(Wide(buf.data()));
    }
    return names;
}

// Prints a container's exchange and signature keys with any certificate held beside them. A
// container that cannot be opened gets a line with the error code, and the listing goes on.
void PrintContainer(std::ostream& out, const std::u16string& provider, const std::u16string& name)
{
    out << "    " << Narrow(name) << "\n";
    ProvRelease prov;
    if (!CryptAcquireContextW(&prov.h, name.c_str(), provider.c_str(), ProviderType(provider), 0)) {
        out << "      (cannot be opened: " << Code(GetLastError()) << ")\n";
        return;
    }
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        KeyDestroy key;
        // A container may hold just one of the two keys, so a missing one is skipped.
        if (!CryptGetUserKey(prov.h, spec, &key.h)) continue;
        ALG_ID alg = 0;
        DWORD bits = 0, cb = sizeof alg;
        CryptGetKeyParam(key.h, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &cb, 0);
        // cb is both input and output of CryptGetKeyParam, so it is set again before each query.
        cb = sizeof bits;
        CryptGetKeyParam(key.h, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &cb, 0);
        bool sm2 = alg == CALG_SM2_KEYX || alg == CALG_SM2_SIGN;
        out << "      " << KeySpecName(spec) << " key: " << (sm2 ? "SM2" : "RSA") << " " << bits;
        cb = 0;
        if (CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &cb, 0)) {
            std::vector<BYTE> der(cb);
            CryptGetKeyParam(key.h, KP_CERTIFICATE, der.data(), &cb, 0);
            ContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), cb));
            if (cert) {
                out << ", certificate:\n";
                // The key line is left out because the key was printed just above.
                // PrintCertificate ends its own lines, hence the continue past the newline below.
                PrintCertificate(out, cert.get(), "        ", false);
                continue;
            }
        }
        out << "\n";
    }
}

// d2i_X509 advances the pointer it is given. Here that is the local parameter, so the caller's
// pointer does not move. Returns null when the bytes are not a certificate.
X509Ptr ParseOne(const BYTE* p, size_t n)
{
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(n)));
}

// The certificates of a PEM file (one or more) or a DER file.
std::vector<std::vector<BYTE>> CertificatesOf(const std::vector<BYTE>& data)
{
    std::vector<std::vector<BYTE>> out;
    std::string text(data.begin(), data.end());
    // The PEM header decides the format. Without it the data is tried as a single DER certificate,
    // and data that does not parse gives an empty result.
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        if (ParseOne(data.data(), data.size())) out.push_back(data);
        return out;
    }
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    while (true) {
        X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        // The reader returns null at the end of the input and also on a block it cannot parse, so
        // certificates after a damaged block are not returned.
        if (!x509) break;
        unsigned char* der = nullptr;
        int len = i2d_X509(x509.get(), &der);
        // i2d_X509 allocated der because it was passed as null. The bytes are copied into the
        // vector and the OpenSSL buffer is freed below.
        if (len > 0) out.emplace_back(der, der + len);
        OPENSSL_free(der);
    }
    return out;
}

// A store named on the command line, opened for writing; 0 or the exit code.
int OpenForWriting(const std::string& store, bool machine, std::u16string& name, StorePtr& handle,
                   std::ostream& err)
{
    // A wrong name is a usage error and gives 2, while a store that will not open gives 1.
    // ImportCertCommand and DeleteCommand return these codes unchanged.
    if (!CanonicalStore(store, name)) {
        err << "zelvane-store: unknown store " << store << " (ROOT, CA, MY or ADDRESSBOOK)\n";
        return 2;
    }
    handle = OpenStore(name, machine, false);
    if (!handle) {
        err << "zelvane-store: cannot open " << store << " for writing: " << Code(GetLastError())
            << "\n";
        return 1;
    }
    return 0;
}

// Compares the encoded issuer and subject names byte by byte; the signature plays no part.
// ImportPfxCommand uses it to keep roots out of the CA store.
bool IsSelfSigned(PCCERT_CONTEXT cert)
{
    const CERT_INFO* info = cert->pCertInfo;
    return info->Issuer.cbData == info->Subject.cbData &&
           std::memcmp(info->Issuer.pbData, info->Subject.pbData, info->Subject.cbData) == 0;
}

// --- the demo profile ---------------------------------------------------------------------

std::vector<BYTE> Tlv(BYTE tag, const std::vector<BYTE>& content)
{
    std::vector<BYTE> out;
    const size_t n = content.size();
    out.reserve(4 + n);
    out.push_back(tag);
    if (n >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(n >> 8));
    } else if (n >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<BYTE>(n));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Addresses one key. A container has a signature key and an exchange key, so provider and
// container alone would not tell them apart; spec does.
struct DemoKey {
    std::u16string provider;
    std::u16string container;
    DWORD spec;
};

// Exports the public half of a provider's key and rebuilds it as an OpenSSL key, so that
// IssueCertificate can certify a key whose private half stays in the container. Returns null if
// any step fails.
EvpPkeyPtr PublicKeyOf(const DemoKey& key)
{
    ProvRelease prov;
    if (!CryptAcquireContextW(&prov.h, key.container.c_str(), key.provider.c_str(),
                              ProviderType(key.provider), 0)) {
        return nullptr;
    }
    DWORD cb = 0;
    if (!CryptExportPublicKeyInfo(prov.h, key.spec, X509_ASN_ENCODING, nullptr, &cb))
        return nullptr;
    std::vector<BYTE> buffer(cb);
    // The OID text, parameters and key bits that info points to lie inside buffer, so buffer has
    // to outlive their use below.
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    if (!CryptExportPublicKeyInfo(prov.h, key.spec, X509_ASN_ENCODING, info, &cb)) return nullptr;
    // Back to a DER SubjectPublicKeyInfo for OpenSSL.
    std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>> oid(
        OBJ_txt2obj(info->Algorithm.pszObjId, 1));
    // The first encoding call, without a target, measures the OID; the second writes it. A null
    // oid counts as length 0 and ends the function.
    int oidLength = oid ? i2d_ASN1_OBJECT(oid.get(), nullptr) : 0;
    if (oidLength <= 0) return nullptr;
    std::vector<BYTE> algorithm(static_cast<size_t>(oidLength));
    unsigned char* p = algorithm.data();
    i2d_ASN1_OBJECT(oid.get(), &p);
    // The parameters are already DER, so they are appended as they are after the OID, and Tlv
    // closes both into the algorithm SEQUENCE.
    algorithm.insert(algorithm.end(), info->Algorithm.Parameters.pbData,
                     info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData);
    // The content of a DER BIT STRING starts with the number of unused bits in its last byte, so
    // that count goes before the key bytes.
    std::vector<BYTE> bits{static_cast<BYTE>(info->PublicKey.cUnusedBits)};
    bits.insert(bits.end(), info->PublicKey.pbData,
                info->PublicKey.pbData + info->PublicKey.cbData);
    std::vector<BYTE> body = Tlv(0x30, algorithm), bitString = Tlv(0x03, bits);
    body.insert(body.end(), bitString.begin(), bitString.end());
    std::vector<BYTE> spki = Tlv(0x30, body);
    const unsigned char* q = spki.data();
    return EvpPkeyPtr(d2i_PUBKEY(nullptr, &q, static_cast<long>(spki.size())));
}

// Makes an authority key in OpenSSL's default provider, not in a key container, so it is gone once
// the returned pointer is released. RSA keys get 2048 bits; SM2 needs its group named instead.
EvpPkeyPtr GenerateCaKey(bool sm2)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "RSA", "provider=default"));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        (sm2 ? EVP_PKEY_CTX_set_group_name(ctx.get(), "SM2")
             : EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

// Builds an extension from its configuration text. "hash" is computed from the certificate's
// public key and "keyid:always" is taken from the issuer's key identifier, so both must be in
// place before the call.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the original is freed whether or not adding it worked.
    // Freeing null does nothing.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for the subject key, signed by the issuer (itself when issuer is null).
X509Ptr IssueCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer,
                         EVP_PKEY* issuerKey, const char* keyUsage, bool sm2)
{
    X509Ptr cert(X509_new());
    BYTE serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // Clearing the top bit keeps the number positive without an extra leading byte in DER: a first
    // byte of F3 becomes 73.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The chain stops at the first failure. Version 2 is the encoded value for X.509 v3, which
    // extensions need. Validity starts one day back, so a clock that is slightly behind still
    // accepts the certificate, and ends after ten years of 365 days.
    ok = ok && X509_set_version(cert.get(), 2) == 1 &&
         X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("Zelvane Demo"), -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(),
                              issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400) != nullptr &&
         X509_set_pubkey(cert.get(), subjectKey) == 1;
    // For an authority the certificate is its own issuer. The public key was set above, so the
    // subject key identifier can be computed; the authority key identifier is added to leaves
    // alone.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    ok = ok &&
         AddExtension(cert.get(), signer, NID_basic_constraints,
                      issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, keyUsage) &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
         (issuer == nullptr ||
          AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always"));
    if (!ok) return nullptr;
    // SM2 signatures carry the default identity, as every party of the system computes Z with.
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    // The key context belongs to md, so it is not freed separately. The SM2 identity has to be set
    // on it before signing because it enters the digest.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), &pctx, sm2 ? "SM3" : "SHA256", nullptr, "provider=default",
                              issuerKey, nullptr) != 1 ||
        (sm2 && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) != 1) ||
        X509_sign_ctx(cert.get(), md.get()) <= 0) {
        return nullptr;
    }
    return cert;
}

// Returns an empty vector when encoding fails; der is then still null and the range has length
// zero.
std::vector<BYTE> Der(X509* cert)
{
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::vector<BYTE> out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Adds a certificate to a store of the current user, with a link to its key when info is given. An
// existing copy is replaced, so repeating an import or a registration renews the link. It prints
// its own error, so callers just count or return.
bool AddToStore(const std::u16string& store, const std::vector<BYTE>& der,
                const CRYPT_KEY_PROV_INFO* info, std::ostream& err)
{
    StorePtr handle = OpenStore(store, false, false);
    ContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size())));
    // The link is set on the context before it is added, so the stored copy carries it.
    bool ok = handle && cert &&
              (info == nullptr || CertSetCertificateContextProperty(
                                      cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, info)) &&
              CertAddCertificateContextToStore(handle.get(), cert.get(),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!ok)
        err << "zelvane-store: cannot add to " << Narrow(store) << ": " << Code(GetLastError())
            << "\n";
    return ok;
}

// Removes an earlier demo profile: its containers and the certificates of "O=Zelvane Demo".
void RemoveDemo()
{
    for (const auto& [provider, container] :
         {std::pair<std::u16string, std::u16string>{MS_ENH_RSA_AES_PROV_W, kDemoRsaContainer},
          {GetSm2ProviderName(), kDemoSm2Container}}) {
        HCRYPTPROV none = 0;
        // The result is ignored because the container may not exist, as on a first run. After a
        // deletion the handle is not usable and needs no release.
        CryptAcquireContextW(&none, container.c_str(), provider.c_str(), ProviderType(provider),
                             CRYPT_DELETEKEYSET);
    }
    for (const char16_t* name : {u"MY", u"ROOT"}) {
        StorePtr store = OpenStore(name, false, false);
        if (!store) continue;
        PCCERT_CONTEXT cert = nullptr;
        // The search matches the text anywhere in the subject, which catches the authorities as
        // well as the leaves. It also frees the context passed in as the previous one.
        while ((cert = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0,
                                                  CERT_FIND_SUBJECT_STR_W, u"Zelvane Demo",
                                                  cert)) != nullptr) {
            // Deleting frees the context it is given. The duplicate is used up here, so cert stays
            // valid as the starting point for the next search.
            CertDeleteCertificateFromStore(CertDuplicateCertificateContext(cert));
        }
    }
}

// Creates a key in a container that must already exist. The upper 16 bits of flags carry the key
// length: 2048u << 16 is 0x08000000. Zero leaves the length to the provider.
bool GenerateKey(const DemoKey& key, ALG_ID alg, DWORD flags)
{
    ProvRelease prov;
    KeyDestroy handle;
    return CryptAcquireContextW(&prov.h, key.container.c_str(), key.provider.c_str(),
                                ProviderType(key.provider), 0) &&
           CryptGenKey(prov.h, alg, flags, &handle.h);
}

bool AttachToContainer(const DemoKey& key, const std::vector<BYTE>& der)
{
    ProvRelease prov;
    // Declared after prov, so the key handle is destroyed before the provider is released.
    KeyDestroy handle;
    return CryptAcquireContextW(&prov.h, key.container.c_str(), key.provider.c_str(),
                                ProviderType(key.provider), 0) &&
           CryptGetUserKey(prov.h, key.spec, &handle.h) &&
           CryptSetKeyParam(handle.h, KP_CERTIFICATE, der.data(), 0);
}

// What the profile under $ZELVANE_HOME holds, as "demo --if-empty" judges it.
enum class ProfileState {
    Empty, // no certificate in any store and no key container
    Demo,  // the demo profile's four certificates with their keys (whatever else is there)
    Other, // the user's own certificates or keys
};

// Looks for a certificate whose subject contains the text, or for any certificate when subject is
// null. A store that does not open counts as having none.
bool HasCertificate(const std::u16string& store, bool machine, const char16_t* subject)
{
    StorePtr handle = OpenStore(store, machine, true);
    if (!handle) return false;
    PCCERT_CONTEXT cert = CertFindCertificateInStore(
        handle.get(), X509_ASN_ENCODING, 0,
        subject != nullptr ? CERT_FIND_SUBJECT_STR_W : CERT_FIND_ANY, subject, nullptr);
    CertFreeCertificateContext(cert);
    // Compares the pointer with null after the release, without touching what it pointed to.
    return cert != nullptr;
}

// Both keys of the container, and for an SM2 container the certificate held with each.
bool HasDemoKeys(const std::u16string& provider, const std::u16string& container, bool withCert)
{
    ProvRelease prov;
    if (!CryptAcquireContextW(&prov.h, container.c_str(), provider.c_str(), ProviderType(provider),
                              0)) {
        return false;
    }
    // One missing key makes the answer false, so a half-built container is not taken for the demo
    // profile.
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        KeyDestroy key;
        DWORD cb = 0;
        if (!CryptGetUserKey(prov.h, spec, &key.h) ||
            (withCert && !CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &cb, 0))) {
            return false;
        }
    }
    return true;
}

// Only reads: an inspected profile is left exactly as it was.
ProfileState InspectProfile()
{
    // The demo test has to come first: a demo profile also has certificates and containers, so the
    // general tests below would report it as Other.
    if (HasCertificate(u"MY", false, u"Zelvane Demo RSA Signing") &&
        HasCertificate(u"MY", false, u"Zelvane Demo RSA Encryption") &&
        HasDemoKeys(MS_ENH_RSA_AES_PROV_W, kDemoRsaContainer, false) &&
        HasDemoKeys(GetSm2ProviderName(), kDemoSm2Container, true)) {
        return ProfileState::Demo;
    }
    for (bool machine : {false, true}) {
        for (const char* store : kStoreNames) {
            if (HasCertificate(Wide(store), machine, nullptr)) return ProfileState::Other;
        }
    }
    for (const std::u16string& provider : ContainerProviders()) {
        if (!Containers(provider).empty()) return ProfileState::Other;
    }
    return ProfileState::Empty;
}

} // namespace

// Prints the machine's stores, then the user's, then the key containers by provider. A store that
// cannot be opened ends the listing with 1, after whatever was already printed.
int ListCommand(std::ostream& out, std::ostream& err)
{
    out << "Certificates\n";
    std::set<std::string> machineThumbprints[std::size(kStoreNames)];
    // The machine's pass comes first because it fills the thumbprint sets that the user's pass
    // filters against.
    for (bool machine : {true, false}) {
        for (size_t i = 0; i < std::size(kStoreNames); ++i) {
            std::u16string name = Wide(kStoreNames[i]);
            StorePtr store = OpenStore(name, machine, true);
            if (!store) {
                err << "zelvane-store: cannot open " << kStoreNames[i] << ": "
                    << Code(GetLastError()) << "\n";
                return 1;
            }
            // The entries are collected here first, so the heading can be left out when nothing
            // remains to show.
            std::ostringstream section;
            int shown = 0;
            PCCERT_CONTEXT cert = nullptr;
            // Each call frees the previous context, and the loop runs to the end, so nothing has
            // to be released afterwards, even with the continue inside.
            while ((cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
                std::string thumbprint = Thumbprint(cert);
                if (machine) {
                    machineThumbprints[i].insert(thumbprint);
                } else if (machineThumbprints[i].count(thumbprint) != 0) {
                    continue; // the user's view of CA and ROOT shows the machine's too
                }
                PrintCertificate(section, cert, "    ");
                section << "\n";
                ++shown;
            }
            if (shown == 0) continue;
            out << "  " << (machine ? "LocalMachine\\" : "CurrentUser\\") << kStoreNames[i] << "\n"
                << section.str();
        }
    }
    out << "Key containers\n";
    for (const std::u16string& provider : ContainerProviders()) {
        std::vector<std::u16string> containers = Containers(provider);
        if (containers.empty()) continue;
        out << "  " << Narrow(provider) << "\n";
        for (const std::u16string& container : containers)
            PrintContainer(out, provider, container);
    }
    return 0;
}

// Imports a PKCS#12 file and clears the caller's password on the way. Certificates with an SM2 key
// go into the key's container, those with another key into MY, and those without a key into CA
// unless they are roots. One failure does not stop the rest, but it makes the exit code 1.
int ImportPfxCommand(const std::string& file, std::string& password, std::ostream& out,
                     std::ostream& err)
{
    std::vector<BYTE> data;
    std::u16string widePassword = Wide(password);
    OPENSSL_cleanse(password.data(), password.size());
    // Clears the wide copy on every return path. It is declared after widePassword, so it runs
    // while the string still exists.
    struct Wipe {
        std::u16string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size() * sizeof(char16_t)); }
    } wipe{widePassword};
    if (!ReadFile(file, data, err)) return 1;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(data.size()), data.data()};
    // The import puts private keys into the user's key containers, but the returned store is
    // temporary. The loop below has to copy the certificates out of it.
    StorePtr imported(PFXImportCertStore(&blob, widePassword.c_str(), CRYPT_USER_KEYSET));
    if (!imported) {
        DWORD code = GetLastError();
        err << "zelvane-store: " << file << ": "
            << (code == ERROR_INVALID_PASSWORD
                    ? "wrong password"
                    : "not a PKCS#12 file or unsupported key (" + Code(code) + ")")
            << "\n";
        return 1;
    }
    std::u16string sm2 = GetSm2ProviderName();
    int failures = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(imported.get(), cert)) != nullptr) {
        DWORD cb = 0;
        std::vector<BYTE> der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
            std::vector<BYTE> buffer(cb);
            CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb);
            auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
            // Copies the names out of buffer, while info goes on pointing into it and is passed to
            // AddToStore within the same block.
            DemoKey key{info->pwszProvName, info->pwszContainerName, info->dwKeySpec};
            if (key.provider == sm2) {
                // SM2 device providers hold the certificate with the key, not in a store.
                if (!AttachToContainer(key, der)) {
                    err << "zelvane-store: cannot attach the certificate: " << Code(GetLastError())
                        << "\n";
                    ++failures;
                    continue;
                }
                out << "imported " << Subject(cert) << "\n  key and certificate in "
                    << Narrow(key.provider) << " / " << Narrow(key.container) << "\n";
            } else {
                if (!AddToStore(u"MY", der, info, err)) {
                    ++failures;
                    continue;
                }
                out << "imported " << Subject(cert) << " into MY\n  key in " << Narrow(key.provider)
                    << " / " << Narrow(key.container) << "\n";
            }
        } else if (IsSelfSigned(cert)) {
            out << "not installed (a root is trusted only through import-cert ROOT): "
                << Subject(cert) << "\n";
        } else if (AddToStore(u"CA", der, nullptr, err)) {
            out << "imported " << Subject(cert) << " into CA\n";
        } else {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Copies the certificates held in an existing container into MY, each linked to its key. This
// makes an SM2 key imported or created by this tool reachable through the store. Keys without a
// certificate are passed over, and one registered certificate is enough for success if no other
// failed.
int RegisterCommand(const std::string& provider, const std::string& container, std::ostream& out,
                    std::ostream& err)
{
    const std::u16string wideProvider = Wide(provider), wideContainer = Wide(container);
    ProvRelease prov;
    if (!CryptAcquireContextW(&prov.h, wideContainer.c_str(), wideProvider.c_str(),
                              ProviderType(wideProvider), 0)) {
        err << "zelvane-store: cannot open the container " << container << " of " << provider
            << ": " << Code(GetLastError()) << "\n";
        return 1;
    }
    int registered = 0, failures = 0;
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        KeyDestroy key;
        DWORD cb = 0;
        if (!CryptGetUserKey(prov.h, spec, &key.h) ||
            !CryptGetKeyParam(key.h, KP_CERTIFICATE, nullptr, &cb, 0)) {
            continue;
        }
        std::vector<BYTE> der(cb);
        if (!CryptGetKeyParam(key.h, KP_CERTIFICATE, der.data(), &cb, 0)) continue;
        // cb now has the length actually written, which may be less than the size asked for first.
        der.resize(cb);
        // The store certificate names the key by provider and container, so the key is found
        // through the certificate as any store certificate's is.
        std::u16string containerField = wideContainer, providerField = wideProvider;
        // The structure takes writable string pointers, which the const names cannot supply, hence
        // the copies. They live until AddToStore returns.
        CRYPT_KEY_PROV_INFO info{containerField.data(),
                                 providerField.data(),
                                 ProviderType(wideProvider),
                                 0,
                                 0,
                                 nullptr,
                                 spec};
        if (!AddToStore(u"MY", der, &info, err)) {
            ++failures;
            continue;
        }
        ContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), cb));
        out << "registered " << (cert ? Subject(cert.get()) : "?") << " in MY\n  key in "
            << provider << " / " << container << " (" << KeySpecName(spec) << " key)\n";
        ++registered;
    }
    // Covers a container with nothing to register. When adding failed, AddToStore has already
    // printed the reason.
    if (registered == 0 && failures == 0) {
        err << "zelvane-store: the container " << container << " of " << provider
            << " holds no certificate\n";
        return 1;
    }
    return failures == 0 ? 0 : 1;
}

int ImportCertCommand(const std::string& store, const std::string& file, bool machine,
                      std::ostream& out, std::ostream& err)
{
    std::u16string name;
    StorePtr handle;
    // The store is opened before the file is read, so an unknown store name gives 2 even if the
    // file is missing as well.
    if (int code = OpenForWriting(store, machine, name, handle, err)) return code;
    std::vector<BYTE> data;
    if (!ReadFile(file, data, err)) return 1;
    std::vector<std::vector<BYTE>> certificates = CertificatesOf(data);
    if (certificates.empty()) {
        err << "zelvane-store: " << file << " holds no certificate (PEM or DER)\n";
        return 1;
    }
    for (const std::vector<BYTE>& der : certificates) {
        PCCERT_CONTEXT added = nullptr;
        // USE_EXISTING keeps a certificate that is already there, so importing twice succeeds and
        // prints the same lines. If a later certificate fails, those added before it stay in the
        // store.
        if (!CertAddEncodedCertificateToStore(handle.get(), X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_USE_EXISTING, &added)) {
            err << "zelvane-store: cannot add to " << store << ": " << Code(GetLastError()) << "\n";
            return 1;
        }
        out << "imported into " << Narrow(name) << ": " << Subject(added) << "\n  thumbprint "
            << Thumbprint(added) << "\n";
        // The store returned an extra reference for printing, and it has to be released for each
        // certificate.
        CertFreeCertificateContext(added);
    }
    return 0;
}

// Finds a certificate by its SHA-1 thumbprint and deletes it. Colons and spaces are dropped, so
// both "AB:CD..." and "ab cd..." forms work.
int DeleteCommand(const std::string& store, const std::string& thumbprint, bool machine,
                  std::ostream& out, std::ostream& err)
{
    std::u16string name;
    StorePtr handle;
    if (int code = OpenForWriting(store, machine, name, handle, err)) return code;
    std::vector<BYTE> sha1;
    std::string digits;
    for (char c : thumbprint) {
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            // Emptying the digits sends a bad character to the same length check and message as a
            // thumbprint of the wrong size.
            digits.clear();
            break;
        }
        digits += c;
    }
    if (digits.size() != 40) {
        err << "zelvane-store: a thumbprint is 40 hex digits (the certificate's SHA-1)\n";
        return 2;
    }
    // Two digits make one byte, so "a9" becomes 169 and 40 digits fill the 20 bytes of the hash.
    // The earlier checks ensure that stoi gets valid hex.
    for (size_t i = 0; i < 40; i += 2)
        sha1.push_back(static_cast<BYTE>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    CRYPT_HASH_BLOB hash{20, sha1.data()};
    PCCERT_CONTEXT cert = CertFindCertificateInStore(handle.get(), X509_ASN_ENCODING, 0,
                                                     CERT_FIND_SHA1_HASH, &hash, nullptr);
    if (cert == nullptr) {
        err << "zelvane-store: no certificate " << digits << " in " << Narrow(name) << "\n";
        return 1;
    }
    // The subject is read first because deletion frees the context, even when it fails.
    std::string subject = Subject(cert);
    if (!CertDeleteCertificateFromStore(cert)) {
        err << "zelvane-store: cannot delete: " << Code(GetLastError()) << "\n";
        return 1;
    }
    out << "deleted from " << Narrow(name) << ": " << subject << "\n";
    return 0;
}

// Builds the demo profile anew: two authorities in ROOT, two RSA leaves in MY and two SM2 leaves
// in their container. With ifEmpty set, an existing demo profile is kept and returns 0, and a
// profile with other content is left alone and returns kProfileNotEmpty.
int DemoCommand(bool ifEmpty, std::ostream& out, std::ostream& err)
{
    if (ifEmpty) {
        switch (InspectProfile()) {
        case ProfileState::Empty: break;
        case ProfileState::Demo:
            out << "The demo profile is already in " << GetZelvaneHome() << "\n";
            return 0;
        case ProfileState::Other:
            out << "Left " << GetZelvaneHome()
                << " as it is: it holds certificates or keys of its own\n";
            return kProfileNotEmpty;
        }
    }
    // Has to run before the containers are created, since CRYPT_NEWKEYSET fails on a name that is
    // already taken.
    RemoveDemo();
    const std::u16string rsaProvider = MS_ENH_RSA_AES_PROV_W, sm2Provider = GetSm2ProviderName();
    const DemoKey rsaSign{rsaProvider, kDemoRsaContainer, AT_SIGNATURE};
    const DemoKey rsaEncrypt{rsaProvider, kDemoRsaContainer, AT_KEYEXCHANGE};
    const DemoKey sm2Sign{sm2Provider, kDemoSm2Container, AT_SIGNATURE};
    const DemoKey sm2Encrypt{sm2Provider, kDemoSm2Container, AT_KEYEXCHANGE};
    auto fail = [&err](const std::string& step) {
        err << "zelvane-store: demo: " << step << " failed (" << Code(GetLastError()) << ")\n";
        return 1;
    };
    for (const auto& [provider, container] :
         {std::pair<std::u16string, std::u16string>{rsaProvider, kDemoRsaContainer},
          {sm2Provider, kDemoSm2Container}}) {
        // Opened just to create the empty container and released at the end of the round.
        // GenerateKey opens it again by name.
        ProvRelease prov;
        if (!CryptAcquireContextW(&prov.h, container.c_str(), provider.c_str(),
                                  ProviderType(provider), CRYPT_NEWKEYSET)) {
            return fail("creating the container " + Narrow(container));
        }
    }
    if (!GenerateKey(rsaSign, AT_SIGNATURE, 2048u << 16) ||
        !GenerateKey(rsaEncrypt, AT_KEYEXCHANGE, 2048u << 16) ||
        !GenerateKey(sm2Sign, CALG_SM2_SIGN, 0) || !GenerateKey(sm2Encrypt, CALG_SM2_KEYX, 0)) {
        return fail("key generation");
    }
    // The demo authorities' keys live only for this run: nothing more is ever issued.
    EvpPkeyPtr rsaCaKey = GenerateCaKey(false), sm2CaKey = GenerateCaKey(true);
    if (!rsaCaKey || !sm2CaKey) return fail("generating the demo CA keys");
    X509Ptr rsaCa = IssueCertificate("Zelvane Demo CA", rsaCaKey.get(), nullptr, rsaCaKey.get(),
                                     "critical,keyCertSign,cRLSign", false);
    X509Ptr sm2Ca = IssueCertificate("Zelvane Demo SM2 CA", sm2CaKey.get(), nullptr, sm2CaKey.get(),
                                     "critical,keyCertSign,cRLSign", true);
    if (!rsaCa || !sm2Ca) return fail("issuing the demo CA certificates");
    // key is a reference to one of the DemoKey constants above, which outlive the array. The usage
    // text matches the key's role: signing keys sign, exchange keys encipher.
    struct Leaf {
        const DemoKey& key;
        const char* name;
        const char* usage;
    } leaves[] = {
        {rsaSign, "Zelvane Demo RSA Signing", "critical,digitalSignature,nonRepudiation"},
        {rsaEncrypt, "Zelvane Demo RSA Encryption", "critical,keyEncipherment,dataEncipherment"},
        {sm2Sign, "Zelvane Demo SM2 Signing", "critical,digitalSignature,nonRepudiation"},
        {sm2Encrypt, "Zelvane Demo SM2 Encryption",
         "critical,keyEncipherment,dataEncipherment,keyAgreement"},
    };
    if (!AddToStore(u"ROOT", Der(rsaCa.get()), nullptr, err) ||
        !AddToStore(u"ROOT", Der(sm2Ca.get()), nullptr, err)) {
        // AddToStore has already reported the error, so fail is not used here; it would print a
        // second message.
        return 1;
    }
    out << "ROOT: Zelvane Demo CA, Zelvane Demo SM2 CA\n";
    for (const Leaf& leaf : leaves) {
        bool sm2 = leaf.key.provider == sm2Provider;
        // The key pair was generated in the container earlier. The certificate is issued for its
        // public half and signed by the authority of the same algorithm.
        EvpPkeyPtr key = PublicKeyOf(leaf.key);
        X509Ptr cert =
            key ? IssueCertificate(leaf.name, key.get(), sm2 ? sm2Ca.get() : rsaCa.get(),
                                   sm2 ? sm2CaKey.get() : rsaCaKey.get(), leaf.usage, sm2)
                : nullptr;
        if (!cert) return fail(std::string("issuing ") + leaf.name);
        std::vector<BYTE> der = Der(cert.get());
        if (sm2) {
            if (!AttachToContainer(leaf.key, der)) return fail(std::string("storing ") + leaf.name);
            out << Narrow(sm2Provider) << " / " << Narrow(leaf.key.container) << ": " << leaf.name
                << "\n";
            continue;
        }
        std::u16string container = leaf.key.container, provider = leaf.key.provider;
        // PROV_RSA_AES is what ProviderType gives for this provider. The name, type and key spec
        // together let a program that finds the certificate in MY open its key.
        CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_AES, 0, 0,
                                 nullptr,          leaf.key.spec};
        if (!AddToStore(u"MY", der, &info, err)) return 1;
        out << "MY: " << leaf.name << " (key in " << Narrow(provider) << " / " << Narrow(container)
            << ")\n";
    }
    return 0;
}

} // namespace store_tool
