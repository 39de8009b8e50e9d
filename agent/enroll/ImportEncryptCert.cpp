/*
 * Installs issued certificates beside their private keys in a CSP container and, for an encryption
 * certificate, first brings in the private key that arrives encrypted in a text package.
 * ImportEncryptCertEx chooses one of two routes, and both parse the certificate and the package
 * before they open the container. The plain route decrypts the session key with the container's
 * exchange key, decrypts the private key under that session key and imports the result as a clear
 * key blob. The encrypted-format route hands the still encrypted key to the provider, first in a
 * trial context and then in the container. On both routes, and in ImportSignCert, the key is
 * compared with the certificate before the container or the certificate store is changed.
 */
#include "agent/enroll/ImportEncryptCert.h"

#include "agent/AgentCommon.h"
#include "agent/enroll/CertificateRequisition.h"
#include "agent/enroll/Misc.h"
#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/CryptProviders.h"
#include "sdk/codec/ASN1Engine.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace enroll {

namespace {

// Looked for as a case-sensitive part of the CSP name. A match sends the certificate to the user's
// MY store, otherwise it is kept with the key through KP_CERTIFICATE, and for RSA a match also
// selects the plain route.
constexpr char16_t kMicrosoft[] = u"Microsoft";
constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";
constexpr char kSymmetricCipherOid[] = "1.3.6.1.4.1.4929.1.7";
constexpr DWORD kOctetStringType = 2; // CERT_RDN_OCTET_STRING
// The package opens with three numbers of fixed width: device type, encryption type and session
// key type. At 16 characters each they take 48, so the first length-prefixed field starts at
// position 48.
constexpr size_t kHeaderFields = 3 * PACKAGE_NUMBER_WIDTH;
// A decrypted session key of 32 bytes is cut to its first 24, the size of a three-key Triple DES
// key.
constexpr size_t kLongSessionKey = 32;
constexpr size_t kTripleDesKey = 24;
// A PKCS#1 v1.5 block: 00 02, at least eight padding bytes, 00.
constexpr DWORD kPkcs1Overhead = 11;
constexpr DWORD kBlobHeader = 20; // BLOBHEADER, magic, bit length, exponent
// The version counts as the first of the nine, so the modulus has index 1 and the CRT coefficient
// index 8.
constexpr size_t kRsaKeyIntegers = 9;
constexpr DWORD kSm2Coordinate = 32;
// Each coordinate has a 64-byte field in the SM2 key blob, of which the first 32 bytes are read. X
// starts at 12, after the 8-byte BLOBHEADER and one DWORD, and Y at 12 + 64 = 76.
constexpr DWORD kSm2Field = 64;
constexpr DWORD kSm2BlobX = 12;
// Vendor RSA keys of this length take the plain route like the Microsoft providers' keys.
constexpr LONG kPlainVendorKeyBits = 1024;

// Blob numbers are least significant byte first: 00 04 00 00 reads as 1024. Each byte is widened
// to DWORD before its shift, since a top byte of 0x80 or more shifted by 24 would not fit a signed
// int.
DWORD GetU32Le(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

void PutU32Le(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Traces the failed step and hands the code back unchanged, so a caller can write "return
// Fail(...)". An argument such as LastErrorCode() is evaluated before the body runs, so the
// tracing cannot disturb the Windows error it reads.
ErrorCode Fail(LPCWSTR lpwszFunction, LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(lpwszFunction, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// Must be called straight after the failing API call, because a further Windows call may overwrite
// the thread's last error.
ErrorCode LastErrorCode()
{
    return ConvertFailureLastError(GetLastError());
}

bool Contains(const std::u16string& wstrText, const char16_t* pwszPart)
{
    return wstrText.find(pwszPart) != std::u16string::npos;
}

// The one test of the algorithm in this code: whatever is not "RSA" in some letter case is handled
// as SM2.
bool IsRSA(const std::u16string& wstrKeyAlgorithm)
{
    return EqualsIgnoreCaseAscii(wstrKeyAlgorithm.c_str(), "RSA");
}

// Owns the tree that DecodeASN1Memory hands out, so that each early return frees it.
struct NodeTree {
    Node* p = nullptr;
    ~NodeTree() { delete p; }
};

// A container's key, exported as a PUBLICKEYBLOB, checked against the certificate.
ErrorCode CheckCertificateForKey(const ByteBuffer& cert, HCRYPTKEY hKey)
{
    // The first call only asks for the size. The second sets cb to the bytes really written, which
    // is why cb and not the buffer's size goes on to the comparison.
    DWORD cb = 0;
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, nullptr, &cb)) return LastErrorCode();
    ByteBuffer blob(cb);
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb)) return LastErrorCode();
    return CheckCertificateKey(cert, blob.data(), cb);
}

// Destroys the key before it releases the context the key belongs to; the order must stay. Handles
// still 0 are skipped, so a function can return after any step.
struct ProviderKeyScope {
    HCRYPTPROV hProv = 0;
    HCRYPTKEY hKey = 0;
    ~ProviderKeyScope()
    {
        if (hKey != 0) CryptDestroyKey(hKey);
        if (hProv != 0) CryptReleaseContext(hProv, 0);
    }
};

// The value octets of an INTEGER node, one leading zero dropped, least significant first.
bool CopyPrivateKeyAttribute(const Node& node, const BYTE* pbDer, DWORD cbDer, ByteBuffer& value)
{
    // Only a definite-length INTEGER that lies wholly inside the input is accepted, because the
    // pointers below are formed from its offset and length without another test.
    if (node.byTag != 0x02 || node.wInfiniteLength != 0 ||
        node.ullValueOffset + node.nValueLength > cbDer)
        return false;
    const BYTE* p = pbDer + node.ullValueOffset;
    size_t n = node.nValueLength;
    // DER puts a 00 before a number whose top bit is set, so a 1024-bit modulus arrives as 129
    // octets and leaves here as 128. The number zero, a single 00, becomes an empty buffer.
    if (n > 0 && p[0] == 0) {
        ++p;
        --n;
    }
    value.assign(std::make_reverse_iterator(p + n), std::make_reverse_iterator(p));
    return true;
}

// The seven values and the public exponent, in blob order, wiped when they go.
struct PrivateKeyValues {
    ByteBuffer values[kRsaKeyIntegers];
    ~PrivateKeyValues()
    {
        for (ByteBuffer& v : values)
            OPENSSL_cleanse(v.data(), v.size());
    }
};

// Whether the parts of a DER RSAPrivateKey belong together: n = p·q, d·e ≡ 1 modulo λ(n) and
// the CRT values those of p and q. The lengths alone let through a key that, imported, would
// take the place of the container's key and decrypt nothing.
bool IsConsistentRsaKey(const BYTE* pbDer, DWORD cbDer)
{
    const unsigned char* p = pbDer;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(cbDer)), EVP_PKEY_free);
    // What the context creation and the check add to OpenSSL's error queue is dropped back to this
    // mark, so a refused key does not leave those entries for a later reader of the queue.
    ERR_set_mark();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
        key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr, EVP_PKEY_CTX_free);
    // Bytes that did not parse as a key leave the context null and count as inconsistent.
    const bool bConsistent = check && EVP_PKEY_pairwise_check(check.get()) == 1;
    ERR_pop_to_mark();
    return bConsistent;
}

} // namespace

// Wipes what the buffer holds at its end. Storage given up by growing earlier is not reached, so
// fill a SecretBuffer once at its final size, as the functions here do.
SecretBuffer::~SecretBuffer()
{
    OPENSSL_cleanse(m_data.data(), m_data.size());
}

// Commas break up the Base64 texts and end each key field; "QUJD,RUY=," becomes "QUJDRUY=". The
// text is changed in place.
void EraseCommaInWstr(std::u16string& wstrText)
{
    wstrText.erase(std::remove(wstrText.begin(), wstrText.end(), u','), wstrText.end());
}

// Turns UTF-16 Base64 text into bytes by way of UTF-8. The output buffer is assigned only when
// both conversions succeed, so on failure it keeps its former content.
ErrorCode DecodeBase64Key(const std::u16string& wstrBase64, ByteBuffer& data)
{
    constexpr LPCWSTR fn = u"DecodeBase64Key";
    LPSTR pszUTF8 = nullptr;
    DWORD cbUTF8 = 0;
    ErrorCode nResult = UTF16ToUTF8(wstrBase64.c_str(), &pszUTF8, &cbUTF8);
    // Ownership is taken before the result is looked at, so the memory is freed on the failure
    // path too. The decoded bytes below are treated the same way.
    std::unique_ptr<char[]> utf8(pszUTF8);
    if (nResult != VELM_OK)
        return Fail(fn, u"UTF16ToUTF8 (Kernel) FAILED.", u"FAILED(hResult)", nResult);
    BYTE* pbData = nullptr;
    DWORD cbData = 0;
    nResult = Base64DecodeEx(static_cast<int>(cbUTF8), &pbData, pszUTF8, &cbData);
    std::unique_ptr<BYTE[]> decoded(pbData);
    if (nResult != VELM_OK)
        return Fail(fn, u"Base64DecodeEx (Kernel) FAILED.", u"FAILED(hResult)", nResult);
    data.assign(pbData, pbData + cbData);
    return VELM_OK;
}

// Reads one fixed-width number the way the C runtime's text conversions do: blanks, an optional
// sign, then digits up to the first other character. "  12ab" gives 12, and a field without digits
// gives 0, so a blank field cannot be told from a written 0. Reading stops at the end of the text
// or of the field.
long ReadPackageNumber(const std::u16string& wstrText, size_t nPos)
{
    // A Windows long is 32 bits: a longer number saturates instead of wrapping.
    constexpr long long kMax = INT32_MAX;
    constexpr long long kMin = INT32_MIN;
    const size_t nEnd = std::min(wstrText.size(), nPos + PACKAGE_NUMBER_WIDTH);
    size_t i = nPos;
    auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < nEnd && blank(wstrText[i]))
        ++i;
    bool bNegative = false;
    if (i < nEnd && (wstrText[i] == u'+' || wstrText[i] == u'-')) bNegative = wstrText[i++] == u'-';
    long long llValue = 0;
    // The running value is capped at 2147483648 after each digit, so the multiplication cannot
    // overflow however many digits follow. One above the maximum is needed to reach the minimum:
    // "-99999999999" gives -2147483648, while "99999999999" is clamped to 2147483647.
    for (; i < nEnd && wstrText[i] >= u'0' && wstrText[i] <= u'9'; ++i)
        llValue = std::min(llValue * 10 + (wstrText[i] - u'0'), kMax + 1);
    if (bNegative) llValue = -llValue;
    return static_cast<long>(std::clamp(llValue, kMin, kMax));
}

// Takes one field at nPos: a number of fixed width, then that many characters, the last of them a
// comma. The length counts the commas, which are removed afterwards: length 10 with "QUJD,RUY=,"
// yields "QUJDRUY=" and moves nPos by 16 + 10 = 26, to the start of the next field. After a
// failure nPos may already stand behind the number, so parsing cannot go on from there.
ErrorCode GetBase64KeyFromEncryptedData(const std::u16string& wstrPackage, std::u16string& wstrKey,
                                        size_t& nPos)
{
    constexpr LPCWSTR fn = u"GetBase64KeyFromEncryptedData";
    wstrKey.clear();
    // The comparison comes before the subtraction because the sizes are unsigned: a position past
    // the end would otherwise wrap to a huge remainder.
    const size_t nRemain = nPos < wstrPackage.size() ? wstrPackage.size() - nPos : 0;
    if (nRemain < PACKAGE_NUMBER_WIDTH)
        return Fail(fn, u"Check encrypted data size.", u"0 == nRemainLen || nRemainLen < 16",
                    VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    const long lLength = ReadPackageNumber(wstrPackage, nPos);
    nPos += PACKAGE_NUMBER_WIDTH;
    // The sign is tested first, since a negative length cast to size_t would turn into a huge one.
    // A length beyond the rest of the text is refused here because substr would silently shorten
    // it.
    if (lLength < 0 || static_cast<size_t>(lLength) > wstrPackage.size() - nPos)
        return Fail(fn, u"GetBase64KeyFromEncryptedData-key's length is wrong", u"out of range",
                    VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    // An empty field is valid at this point and gives an empty key, as a package without a session
    // key may have. If the key is needed, the empty wrapper is refused at the latest by
    // GetSessionKeyorPrivateKeyFromASN1Obj.
    if (lLength == 0) return VELM_OK;
    std::u16string wstrField = wstrPackage.substr(nPos, static_cast<size_t>(lLength));
    if (wstrField.back() != u',')
        return Fail(fn, u"Check endl character", u"L',' != keyBase64Encoded[nKeyLength - 1]",
                    VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    EraseCommaInWstr(wstrField);
    wstrKey = std::move(wstrField);
    nPos += static_cast<size_t>(lLength);
    return VELM_OK;
}

// Unwraps an encrypted key from an ASN.1 structure of exactly two elements and returns the content
// octets of the second. From 30 06 02 01 01 04 01 AA it takes the single byte AA, at offset 7. The
// first element's value is not used.
ErrorCode GetSessionKeyorPrivateKeyFromASN1Obj(const ByteBuffer& wrapper, ByteBuffer& key)
{
    constexpr LPCWSTR fn = u"GetSessionKeyorPrivateKeyFromASN1Obj";
    NodeTree tree;
    if (wrapper.empty() ||
        DecodeASN1Memory(&tree.p, wrapper.data(), static_cast<DWORD>(wrapper.size())) != VELM_OK ||
        tree.p == nullptr)
        return Fail(fn, u"DecodeASN1Memory", u"FAILED(hResult)", VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    if (tree.p->vetNodes.size() != 2)
        return Fail(fn, u"Level 1: 2 nodes(INTEGER and OCTET STRING can not be found", u"",
                    VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    const Node& value = *tree.p->vetNodes[1];
    // Offsets count from the start of the wrapper. An indefinite length or a value reaching past
    // the end is refused before iterators are formed from them.
    if (value.wInfiniteLength != 0 || value.ullValueOffset + value.nValueLength > wrapper.size())
        return Fail(fn, u"DecodeASN1Memory", u"value outside the wrapper",
                    VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    key.assign(wrapper.begin() + static_cast<ptrdiff_t>(value.ullValueOffset),
               wrapper.begin() + static_cast<ptrdiff_t>(value.ullValueOffset + value.nValueLength));
    return VELM_OK;
}

// Splits the package into three header numbers, then the session key field and the private key
// field, each Base64 of an ASN.1 wrapper. Both keys are still encrypted when they leave here. The
// parts are gathered in a local result and moved to the caller at the end, so a failed parse
// leaves the caller's package as it was. bEx is set by the encrypted-format route and also admits
// session key type 0.
ErrorCode ParseEncryptCertPrivateKeyData(const std::u16string& wstrPackage, bool bEx,
                                         EncryptedKeyPackage& package)
{
    constexpr LPCWSTR fn = u"ParseEncryptCertPrivateKeyData";
    TraceHelper th(fn);
    TraceLengthW(fn, u"EncryptedPrivateKeyData", wstrPackage.size());
    // Nothing is read past a package shorter than its three header fields.
    if (wstrPackage.size() < kHeaderFields)
        return Fail(fn, u"Check encrypted data size.", u"nLength < 48",
                    VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    // The device type is checked for its range and then dropped; it does not influence the import.
    // The encryption type below is handled likewise.
    const long lDevice = ReadPackageNumber(wstrPackage, 0);
    if (lDevice < 0 || lDevice > 2)
        return Fail(fn, u"Invalid device type of generating encrypt cert key.", u"not 0, 1 or 2",
                    VELM_E_INVALID_ENCRYPT_KEY_DEVICE);
    const long lEncrypt = ReadPackageNumber(wstrPackage, PACKAGE_NUMBER_WIDTH);
    if (lEncrypt != 1 && lEncrypt != 2)
        return Fail(fn, u"Invalid encrypt type used for encrypting private key.", u"not 1 or 2",
                    VELM_E_INVALID_ENCRYPT_KEY_ENC_TYPE);
    const long lSession = ReadPackageNumber(wstrPackage, 2 * PACKAGE_NUMBER_WIDTH);
    // Type 0 means that the package carries no session key. The plain route cannot work without
    // one, so it is accepted only with bEx.
    if (lSession != PACKAGE_SESSION_KEY_3DES && !(bEx && lSession == 0))
        return Fail(fn, u"Invalid session key type used for encrypting private key.",
                    u"not accepted", VELM_E_INVALID_SESSION_KEY_TYPE);
    EncryptedKeyPackage result;
    result.bHasSessionKey = lSession == PACKAGE_SESSION_KEY_3DES;
    result.algSession = result.bHasSessionKey ? CALG_3DES : 0;
    size_t nPos = kHeaderFields;
    std::u16string wstrSessionKey, wstrPrivateKey;
    // The session key field is read even when the type says there is none, because the private key
    // field begins where this one ends.
    ErrorCode nResult = GetBase64KeyFromEncryptedData(wstrPackage, wstrSessionKey, nPos);
    if (nResult != VELM_OK)
        return Fail(fn, u"get session key encoded with base64", u"FAILED(hResult)", nResult);
    if ((nResult = GetBase64KeyFromEncryptedData(wstrPackage, wstrPrivateKey, nPos)) != VELM_OK)
        return Fail(fn, u"get private key encoded with base64", u"FAILED(hResult)", nResult);
    ByteBuffer sessionWrapper, privateWrapper;
    if (result.bHasSessionKey &&
        (nResult = DecodeBase64Key(wstrSessionKey, sessionWrapper)) != VELM_OK)
        return Fail(fn, u"base64 decode session key FAILED.", u"FAILED(hResult)", nResult);
    if ((nResult = DecodeBase64Key(wstrPrivateKey, privateWrapper)) != VELM_OK)
        return Fail(fn, u"base64 decode private key FAILED.", u"FAILED(hResult)", nResult);
    if (result.bHasSessionKey && (nResult = GetSessionKeyorPrivateKeyFromASN1Obj(
                                      sessionWrapper, result.sessionKey)) != VELM_OK)
        return Fail(fn, u"get session key from ASN1 Obj(GetSessionKeyorPrivateKeyFromASN1Obj)",
                    u"FAILED(hResult)", nResult);
    if ((nResult = GetSessionKeyorPrivateKeyFromASN1Obj(privateWrapper, result.privateKey)) !=
        VELM_OK)
        return Fail(fn, u"get private key from ASN1 Obj(GetSessionKeyorPrivateKeyFromASN1Obj)",
                    u"FAILED(hResult)", nResult);
    package = std::move(result);
    return VELM_OK;
}

// Strips the commas from the caller's text itself, so a caller that needs the original must pass a
// copy, as ParseImport does.
ErrorCode ParseEncryptCertPublicKeyCert(std::u16string& wstrCert, ByteBuffer& cert)
{
    EraseCommaInWstr(wstrCert);
    ErrorCode nResult = DecodeBase64Key(wstrCert, cert);
    if (nResult != VELM_OK)
        return Fail(u"ParseEncryptCertPublicKeyCert", u"base64 decode public key FAILED.",
                    u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// Compares the certificate's public key with the one in a CryptoAPI key blob. A clear RSA
// PRIVATEKEYBLOB works as well as a PUBLICKEYBLOB, since both hold bit length, exponent and
// modulus at the same offsets. An algorithm other than the four tested, or a certificate with
// another kind of key, ends as a mismatch with NTE_BAD_PUBLIC_KEY.
ErrorCode CheckCertificateKey(const ByteBuffer& cert, const BYTE* pbKeyBlob, DWORD cbKeyBlob)
{
    constexpr LPCWSTR fn = u"CheckCertificateKey";
    const unsigned char* p = cert.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &p, static_cast<long>(cert.size())), X509_free);
    // The key is borrowed from the certificate: it is not freed here and is valid only while x509
    // lives.
    EVP_PKEY* pKey = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    if (pKey == nullptr) return Fail(fn, u"d2i_X509", u"not a certificate", CRYPT_E_ASN1_BADTAG);
    if (pbKeyBlob == nullptr || cbKeyBlob < sizeof(BLOBHEADER) + sizeof(DWORD))
        return Fail(fn, u"Check key blob", u"too short", NTE_BAD_PUBLIC_KEY);
    bool bSame = false;
    const ALG_ID algKey = GetU32Le(pbKeyBlob + 4);
    if (algKey == CALG_RSA_KEYX || algKey == CALG_RSA_SIGN) {
        // OpenSSL allocates a number for each pointer that is null on entry, so both need an
        // owner. With a certificate that holds no RSA key they stay null, and the comparison is
        // skipped.
        BIGNUM *pN = nullptr, *pE = nullptr;
        EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &pN);
        EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_E, &pE);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> n(pN, BN_free), e(pE, BN_free);
        if (n && e && cbKeyBlob >= kBlobHeader) {
            const DWORD dwBits = GetU32Le(pbKeyBlob + 12);
            const DWORD dwExponent = GetU32Le(pbKeyBlob + 16);
            // The blob must really contain the modulus its bit length announces: for 2048 bits at
            // least 20 + 256 = 276 bytes.
            if (dwBits % 8 == 0 && cbKeyBlob >= kBlobHeader + dwBits / 8) {
                std::unique_ptr<BIGNUM, decltype(&BN_free)> modulus(
                    BN_lebin2bn(pbKeyBlob + kBlobHeader, static_cast<int>(dwBits / 8), nullptr),
                    BN_free);
                // The blob has only 32 bits for the exponent, so a wider one in the certificate
                // cannot match and is ruled out before BN_get_word, which gives all ones for a
                // number too large for its word.
                bSame = modulus && BN_cmp(modulus.get(), n.get()) == 0 &&
                        BN_num_bits(e.get()) <= 32 && BN_get_word(e.get()) == dwExponent;
            }
        }
    } else if (algKey == CALG_SM2_KEYX || algKey == CALG_SM2_SIGN) {
        BYTE point[SM2_POINT_SIZE] = {};
        size_t cbPoint = 0;
        // Both 64-byte fields must be present, 12 + 128 = 140 bytes, before they are read. The
        // certificate must give its point uncompressed, as 04, X and Y.
        if (cbKeyBlob >= kSm2BlobX + 2 * kSm2Field &&
            EVP_PKEY_get_octet_string_param(pKey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &cbPoint) == 1 &&
            cbPoint == SM2_POINT_SIZE && point[0] == 0x04) {
            BYTE expected[SM2_POINT_SIZE] = {0x04};
            // The blob keeps coordinates least significant byte first and the certificate most
            // significant first, so each is reversed into its place behind the 04.
            std::reverse_copy(pbKeyBlob + kSm2BlobX, pbKeyBlob + kSm2BlobX + kSm2Coordinate,
                              expected + 1);
            std::reverse_copy(pbKeyBlob + kSm2BlobX + kSm2Field,
                              pbKeyBlob + kSm2BlobX + kSm2Field + kSm2Coordinate,
                              expected + 1 + kSm2Coordinate);
            bSame = std::memcmp(point, expected, sizeof point) == 0;
        }
    }
    if (!bSame)
        return Fail(fn, u"Compare public keys", u"the certificate is for another key",
                    NTE_BAD_PUBLIC_KEY);
    return VELM_OK;
}

// Puts the certificate into the current user's MY store and links it to its key by naming
// container, provider, provider type and key spec. Programs that later find the certificate reach
// the private key through this link, so the four values must describe the container that really
// holds the key.
ErrorCode AddCertificateToSystemStore(EnrollEdition edition, const std::u16string& wstrCSPName,
                                      HCRYPTPROV hProv, const ByteBuffer& cert, DWORD dwKeySpec,
                                      const std::u16string& wstrContainerName)
{
    constexpr LPCWSTR fn = u"AddCertificateToSystemStore";
    TraceHelper th(fn);
    // CERT_STORE_NO_CRYPT_RELEASE_FLAG keeps the closing of the store from releasing hProv, which
    // still belongs to the caller.
    CertStorePtr store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, hProv,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG, u"MY"));
    if (!store) return Fail(fn, u"CertOpenStore", u"hCertStore == NULL", LastErrorCode());
    PCCERT_CONTEXT pAdded = nullptr;
    // A copy of the same certificate already in the store is replaced, so a repeated import does
    // not fail. The property below is set on the context returned here, which is the one in the
    // store; set on a separate context it would not be saved.
    if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                          cert.data(), static_cast<DWORD>(cert.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &pAdded))
        return Fail(fn, u"CertAddEncodedCertificateToStore", u"FALSE", LastErrorCode());
    CertContextPtr added(pAdded);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(wstrContainerName.c_str());
    info.pwszProvName = const_cast<LPWSTR>(wstrCSPName.c_str());
    info.dwProvType = GetProviderType(edition, wstrCSPName);
    info.dwKeySpec = dwKeySpec;
    if (!CertSetCertificateContextProperty(added.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return Fail(fn, u"CertSetCertificateContextProperty", u"FALSE", LastErrorCode());
    return VELM_OK;
}

// Attaches a certificate to a key pair that the container already holds under dwKeySpec; no key is
// imported. The caller's certificate text loses its commas on the way.
ErrorCode ImportSignCert(EnrollEdition edition, const std::u16string& wstrKeyAlgorithm,
                         std::u16string& wstrCert, DWORD dwKeySpec,
                         const std::u16string& wstrCSPName, const std::u16string& wstrContainerName)
{
    constexpr LPCWSTR fn = u"ImportSignCert";
    TraceHelper th(fn);
    TraceValueW(fn, u"KeyAlgorithm", wstrKeyAlgorithm.c_str());
    TraceNumberW(fn, u"KeySpec", dwKeySpec);
    TraceValueW(fn, u"CSPName", wstrCSPName.c_str());
    TraceValueW(fn, u"ContainerName", wstrContainerName.c_str());
    EraseCommaInWstr(wstrCert);
    ByteBuffer cert;
    ErrorCode nResult = DecodeBase64Key(wstrCert, cert);
    if (nResult != VELM_OK)
        return Fail(fn, u"base64 decode public key FAILED.", u"FAILED(hResult)", nResult);
    std::u16string wstrPath;
    // The dump serves only the trace: its outcome does not influence the import.
    DumpDatatoTempFile(wstrPath, cert.data(), static_cast<DWORD>(cert.size()));
    if (!wstrPath.empty()) TraceValueW(fn, u"TempFile", wstrPath.c_str());
    ProviderKeyScope scope;
    const bool bRSA = IsRSA(wstrKeyAlgorithm);
    // RSA opens the named container in the usual way with the provider type found for the CSP. Any
    // other algorithm names the container too, but with PROV_RSA_FULL and CRYPT_VERIFYCONTEXT, the
    // combination GetCSPHandleofTempPublickey uses for the encryption certificate.
    if (!CryptAcquireContextW(&scope.hProv, wstrContainerName.c_str(), wstrCSPName.c_str(),
                              bRSA ? GetProviderType(edition, wstrCSPName) : PROV_RSA_FULL,
                              bRSA ? 0 : CRYPT_VERIFYCONTEXT))
        return Fail(fn, bRSA ? u"RSA CryptAcquireContext" : u"SM2 CryptAcquireContext", u"FALSE",
                    LastErrorCode());
    if (!CryptGetUserKey(scope.hProv, dwKeySpec, &scope.hKey))
        return Fail(fn, u"CryptGetUserKey", u"FALSE", LastErrorCode());
    // This has to come before both branches below, so that a certificate for another key changes
    // neither the store nor the container.
    if ((nResult = CheckCertificateForKey(cert, scope.hKey)) != VELM_OK)
        return Fail(fn, u"CheckCertificateKey", u"FAILED(hResult)", nResult);
    if (Contains(wstrCSPName, kMicrosoft)) {
        nResult = AddCertificateToSystemStore(edition, wstrCSPName, scope.hProv, cert, dwKeySpec,
                                              wstrContainerName);
        if (nResult != VELM_OK)
            return Fail(fn, u"AddCertificateToSystemStore", u"FAILED(hResult)", nResult);
    } else if (!CryptSetKeyParam(scope.hKey, KP_CERTIFICATE, cert.data(), 0)) {
        // Only the pointer is passed, without a length: the DER encoding states its own size in
        // its first bytes.
        return Fail(fn, u"non-microsoft's CSP: CryptSetKeyParam", u"FALSE", LastErrorCode());
    }
    return VELM_OK;
}

// --- The plain route ---------------------------------------------------------------------------

ErrorCode GetMicrosoftSoftPkcs1PrivateKeyBlob_RSA(const BYTE* pbDer, DWORD cbDer, DWORD dwKeyBits,
                                                  SecretBuffer& blob)
{
    constexpr LPCWSTR fn = u"getMicrosoftSoftPkcs1PrivateKeyBlob_RSA";
    constexpr ErrorCode kBad = VELM_E_IMPORT_ENCRYPT_CERT_FAILED;
    NodeTree tree;
    // The outer element must be a SEQUENCE with at least nine children, because the loop below
    // indexes the first nine without a further test.
    if (pbDer == nullptr || cbDer == 0 || DecodeASN1Memory(&tree.p, pbDer, cbDer) != VELM_OK ||
        tree.p == nullptr || tree.p->byTag != 0x30 || tree.p->vetNodes.size() < kRsaKeyIntegers)
        return Fail(fn, u"getMicrosoftSoftPkcs1PrivateKeyBlob_RSA-DecodePrivateKey",
                    u"not a SEQUENCE of nine INTEGERs", kBad);
    // version, modulus, public exponent, private exponent, prime1, prime2, exponent1,
    // exponent2, coefficient.
    PrivateKeyValues values;
    for (size_t i = 0; i < kRsaKeyIntegers; ++i) {
        if (!CopyPrivateKeyAttribute(*tree.p->vetNodes[i], pbDer, cbDer, values.values[i]))
            return Fail(fn, u"getMicrosoftSoftPkcs1PrivateKeyBlob_RSA-DecodePrivateKey",
                        u"element is not an INTEGER", kBad);
    }
    const ByteBuffer& modulus = values.values[1];
    const ByteBuffer& exponent = values.values[2];
    const ByteBuffer& privateExponent = values.values[3];
    // Field widths in bytes: for a 2048-bit key the modulus and the private exponent take 256, and
    // the primes and the other CRT values 128 each.
    const size_t n = dwKeyBits / 8, half = dwKeyBits / 16;
    // The modulus fixes the key's size; the other values are numbers below it that may well
    // be a byte or more shorter (about one key in a hundred), and the blob holds them
    // zero-extended in fields of fixed width.
    bool bFits = dwKeyBits != 0 && dwKeyBits % 16 == 0 && modulus.size() == n &&
                 privateExponent.size() <= n && !exponent.empty() &&
                 exponent.size() <= sizeof(DWORD);
    // Indexes 4 to 8 are the two primes, their exponents and the coefficient. A value wider than
    // half the modulus would run into the next field of the blob.
    for (size_t i = 4; i < kRsaKeyIntegers; ++i)
        bFits = bFits && values.values[i].size() <= half;

    if (!bFits) return Fail(fn, u"PKCS1 RSA private key length", u"length mismatch", kBad);
    if (!IsConsistentRsaKey(pbDer, cbDer))
        return Fail(fn, u"PKCS1 RSA private key check", u"the parts are not of one key", kBad);
    DWORD dwExponent = 0;
    // The exponent is stored least significant byte first, so the loop runs from its last byte: 01
    // 00 01 gives 65537.
    for (size_t i = exponent.size(); i-- > 0;)
        dwExponent = (dwExponent << 8) | exponent[i];
    ByteBuffer& out = blob.Get();
    // For 2048 bits this is 20 + 256 + 5 * 128 + 256 = 1172 bytes. Filling with zeros also
    // supplies the reserved header bytes and the upper bytes of short values.
    out.assign(kBlobHeader + n + 5 * half + n, 0);
    out[0] = PRIVATEKEYBLOB;
    out[1] = CUR_BLOB_VERSION;
    PutU32Le(out.data() + 4, CALG_RSA_KEYX);
    PutU32Le(out.data() + 8, RSA2_MAGIC);
    PutU32Le(out.data() + 12, dwKeyBits);
    PutU32Le(out.data() + 16, dwExponent);
    BYTE* p = out.data() + kBlobHeader;
    // The blob's order differs from that of the DER key: the private exponent, fourth in the DER
    // key, comes last here.
    for (size_t i : {1, 4, 5, 6, 7, 8, 3}) {
        const ByteBuffer& v = values.values[i];
        std::copy(v.begin(), v.end(), p);
        p += (i == 1 || i == 3) ? n : half; // a short value keeps its high bytes zero
    }
    return VELM_OK;
}

// Opens the container and decrypts the session key with its exchange key, the pair whose public
// half the sender encrypted to. The container handle goes out through phProv and stays open for
// the later import. The caller owns it, even when a step after the opening fails.
ErrorCode DecryptSessionKeywithTempKey(EnrollEdition edition, const EncryptCertImport& request,
                                       HCRYPTPROV* phProv, const ByteBuffer& encryptedKey,
                                       SecretBuffer& sessionKey)
{
    constexpr LPCWSTR fn = u"DecryptSessionKeywithTempKey";
    TraceHelper th(fn);
    if (!CryptAcquireContextW(phProv, request.wstrContainerName.c_str(),
                              request.wstrCSPName.c_str(),
                              GetProviderType(edition, request.wstrCSPName), 0))
        return Fail(fn, u"RSA CryptAcquireContext", u"FALSE", LastErrorCode());
    CryptKeyHandle key;
    if (!CryptGetUserKey(*phProv, AT_KEYEXCHANGE, &key.h))
        return Fail(fn, u"CryptGetUserKey", u"FALSE", LastErrorCode());
    // The authority sends the key most significant byte first; CryptoAPI wants it reversed.
    SecretBuffer clear(encryptedKey.size());
    std::reverse_copy(encryptedKey.begin(), encryptedKey.end(), clear.Get().begin());
    DWORD cb = static_cast<DWORD>(clear.Get().size());
    // CryptDecrypt works in place: cb goes in as the ciphertext length and comes back as the
    // length without the PKCS#1 padding. An empty input gets its own code, because no call was
    // made that could have set the last error.
    if (cb == 0 || !CryptDecrypt(key.h, 0, TRUE, 0, clear.Get().data(), &cb))
        return Fail(fn, u"CryptDecrypt", u"FALSE", cb == 0 ? NTE_BAD_DATA : LastErrorCode());
    TraceLengthW(fn, u"SessionKey", cb);
    // 32 bytes are shortened to 24; any other length is kept as decrypted.
    if (cb == kLongSessionKey) cb = kTripleDesKey;
    sessionKey.Get().assign(clear.Get().begin(), clear.Get().begin() + cb);
    return VELM_OK;
}

namespace {

// Makes an RSA key whose operations leave a block unchanged. CryptoAPI takes a session key only in
// wrapped form, and with this key ImportPlainSessionBlob can pass a known one without real
// encryption. An exportable key pair is generated, its exponents are overwritten in the exported
// blob and the blob is imported again; modulus, primes and coefficient stay as generated.
bool CreatePrivateExponentOneKey(HCRYPTPROV hProv, HCRYPTKEY* phKey)
{
    CryptKeyHandle generated;
    if (!CryptGenKey(hProv, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &generated.h)) return false;
    DWORD cb = 0;
    if (!CryptExportKey(generated.h, 0, PRIVATEKEYBLOB, 0, nullptr, &cb)) return false;
    SecretBuffer blob(cb);
    if (!CryptExportKey(generated.h, 0, PRIVATEKEYBLOB, 0, blob.Get().data(), &cb)) return false;
    BYTE* p = blob.Get().data();
    if (cb < kBlobHeader) return false;
    const DWORD m = GetU32Le(p + 12);
    // The offsets below hold only for this exact layout, so any other size is refused. For 1024
    // bits the blob must have 20 + 576 = 596 bytes.
    if (m == 0 || m % 16 != 0 || cb != kBlobHeader + 9 * m / 16) return false;
    // Public exponent, exponent1, exponent2 and private exponent become 1: the key encrypts
    // and decrypts to the block itself.
    PutU32Le(p + 16, 1);
    // Numbers are least significant byte first, so the value 1 is a first byte of 1 followed by
    // zeros.
    auto setOne = [p](size_t offset, size_t n) {
        std::memset(p + offset, 0, n);
        p[offset] = 1;
    };
    // Modulus and primes fill the first 4 * m / 16 bytes after the header. With 1024 bits
    // exponent1 is at 276, exponent2 at 340 and the private exponent at 468; the coefficient
    // between them, at 404, is not touched.
    setOne(kBlobHeader + 4 * m / 16, m / 16);
    setOne(kBlobHeader + 5 * m / 16, m / 16);
    setOne(kBlobHeader + 7 * m / 16, m / 8);
    return CryptImportKey(hProv, p, cb, 0, 0, phKey) != FALSE;
}

// Gets a session key whose bytes are known into the provider by building the SIMPLEBLOB by hand.
// The provider decrypts the block with the exponent-one key, which returns it unchanged, and takes
// the key out of its padding.
bool ImportPlainSessionBlob(HCRYPTPROV hProv, HCRYPTKEY hExponentOneKey, ALG_ID algSession,
                            const SecretBuffer& sessionKey, HCRYPTKEY* phKey)
{
    PROV_ENUMALGS_EX algorithm{};
    bool bFound = false;
    // CRYPT_FIRST starts the enumeration and 0 asks for the next entry. The call fails after the
    // last one, which ends the loop with bFound still false.
    for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = 0) {
        DWORD cb = sizeof algorithm;
        if (!CryptGetProvParam(hProv, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&algorithm), &cb,
                               dwFlags))
            break;
        if (algorithm.aiAlgid == algSession) {
            bFound = true;
            break;
        }
    }
    if (!bFound) return false;
    const DWORD k = static_cast<DWORD>(sessionKey.Get().size());
    {
        // A throwaway key shows which length the provider gives this algorithm. A key of 24 bytes
        // needs at least 192 bits here, otherwise the import is not tried.
        CryptKeyHandle probe;
        DWORD dwBits = 0, cb = sizeof dwBits;
        if (!CryptGenKey(hProv, algSession, 0, &probe.h) ||
            !CryptGetKeyParam(probe.h, KP_KEYLEN, reinterpret_cast<BYTE*>(&dwBits), &cb, 0) ||
            dwBits < 8 * k)
            return false;
    }
    ALG_ID algExchange = 0;
    DWORD m = 0, cb = sizeof algExchange;
    if (!CryptGetKeyParam(hExponentOneKey, KP_ALGID, reinterpret_cast<BYTE*>(&algExchange), &cb, 0))
        return false;
    cb = sizeof m;
    if (!CryptGetKeyParam(hExponentOneKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&m), &cb, 0))
        return false;
    const DWORD cbBlock = m / 8;
    // The block must have room for the key and 11 bytes of padding: a 1024-bit key has 128 bytes,
    // and a 24-byte session key needs 35.
    if (k == 0 || cbBlock < k + kPkcs1Overhead) return false;
    // The reversed PKCS#1 v1.5 type-2 block 00 02 PS 00 key.
    SecretBuffer blob(cbBlock + 12);
    BYTE* p = blob.Get().data();
    p[0] = SIMPLEBLOB;
    p[1] = CUR_BLOB_VERSION;
    // The session key's algorithm goes to offset 4 and that of the wrapping key to offset 8; the
    // wrapped block begins at 12.
    PutU32Le(p + 4, algSession);
    PutU32Le(p + 8, algExchange);
    // The block lies reversed. With 128 bytes and a 24-byte key, the key fills 12 to 35, the zero
    // separator is at 36, 101 padding bytes fill 37 to 137, the 2 is at 138 and the leading zero
    // at 139. Neither zero is written: both rely on the new buffer being zero.
    std::reverse_copy(sessionKey.Get().begin(), sessionKey.Get().end(), p + 12);
    const DWORD cbPadding = cbBlock - k - 3;
    if (!CryptGenRandom(hProv, cbPadding, p + 13 + k)) return false;
    // A zero inside the padding would be taken for the separator and end the padding too early, so
    // zeros from the random generator become ones.
    std::replace(p + 13 + k, p + 13 + k + cbPadding, BYTE{0}, BYTE{1});
    p[10 + cbBlock] = 2;
    return CryptImportKey(hProv, p, cbBlock + 12, hExponentOneKey, CRYPT_EXPORTABLE, phKey) !=
           FALSE;
}

// A temporary container of the Enhanced provider, named by a fresh GUID, deleted when it goes.
class TemporaryContainer {
public:
    // Tries to open the container first and creates it when that fails, which is the normal course
    // for a fresh name. m_bOpened is set only once a handle is held, so after a failure the
    // destructor neither releases nor deletes anything.
    ErrorCode Open()
    {
        ErrorCode nResult = CreateGUIDStr(m_wstrName);
        if (nResult != VELM_OK) return nResult;
        if (CryptAcquireContextW(&m_hProv, m_wstrName.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                 0)) {
            m_bOpened = true;
            return VELM_OK;
        }
        TraceNumberW(u"TemporaryContainer", u"LastError", GetLastError());
        if (!CryptAcquireContextW(&m_hProv, m_wstrName.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                  CRYPT_NEWKEYSET))
            return LastErrorCode();
        m_bOpened = true;
        return VELM_OK;
    }
    HCRYPTPROV Handle() const { return m_hProv; }
    ~TemporaryContainer()
    {
        if (!m_bOpened) return;
        // The handle is released before the container is deleted. CRYPT_DELETEKEYSET gives no
        // usable handle, so hDelete is not released.
        CryptReleaseContext(m_hProv, 0);
        HCRYPTPROV hDelete = 0;
        CryptAcquireContextW(&hDelete, m_wstrName.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                             CRYPT_DELETEKEYSET);
    }

private:
    std::u16string m_wstrName;
    HCRYPTPROV m_hProv = 0;
    bool m_bOpened = false;
};

} // namespace

// Decrypts the private key in a temporary container of the Enhanced provider, so the user's own
// container takes no part in this step. The clear session key is brought in through an
// exponent-one key, and the result is the DER form of the RSA key.
ErrorCode DecryptPrivateKeywithSessionKey(ALG_ID algSession, const SecretBuffer& sessionKey,
                                          const ByteBuffer& encryptedKey, SecretBuffer& der)
{
    constexpr LPCWSTR fn = u"DecryptPrivateKeywithSessionKey";
    TraceHelper th(fn);
    TemporaryContainer container;
    ErrorCode nResult = container.Open();
    if (nResult != VELM_OK) return Fail(fn, u"CryptAcquireContext", u"FALSE == bResult", nResult);
    // Destroyed before the container goes.
    CryptKeyHandle exponentOne, session;
    if (!CreatePrivateExponentOneKey(container.Handle(), &exponentOne.h))
        return Fail(fn, u"CreatePrivateExponentOneKey", u"FALSE",
                    VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    if (!ImportPlainSessionBlob(container.Handle(), exponentOne.h, algSession, sessionKey,
                                &session.h))
        return Fail(fn, u"ImportPlainSessionBlob", u"FALSE", VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    // A new block cipher key starts in CBC mode with Microsoft's providers, so ECB has to be set
    // before the first decryption.
    const DWORD dwMode = CRYPT_MODE_ECB;
    if (!CryptSetKeyParam(session.h, KP_MODE, reinterpret_cast<const BYTE*>(&dwMode), 0))
        return Fail(fn, u"CryptSetKeyParam", u"FALSE", LastErrorCode());
    // CryptDecrypt overwrites its input, so it gets a copy that is wiped later. With the final
    // flag set it also checks and removes the block padding and lowers cb to the length of the key
    // itself.
    SecretBuffer clear(encryptedKey.size());
    std::copy(encryptedKey.begin(), encryptedKey.end(), clear.Get().begin());
    DWORD cb = static_cast<DWORD>(clear.Get().size());
    if (!CryptDecrypt(session.h, 0, TRUE, 0, clear.Get().data(), &cb))
        return Fail(fn, u"CryptDecrypt", u"FALSE", LastErrorCode());
    TraceLengthW(fn, u"PrivateKey", cb);
    der.Get().assign(clear.Get().begin(), clear.Get().begin() + cb);
    return VELM_OK;
}

namespace {

// The certificate and the package of an import; nothing is touched before both parse.
ErrorCode ParseImport(LPCWSTR fn, const EncryptCertImport& request, bool bEx, ByteBuffer& cert,
                      EncryptedKeyPackage& package)
{
    // A copy, because the parser strips the commas from the text it is given and the request is
    // const.
    std::u16string wstrCert = request.wstrCert;
    ErrorCode nResult = ParseEncryptCertPublicKeyCert(wstrCert, cert);
    if (nResult != VELM_OK)
        return Fail(fn, u"ParseEncryptCertPublicKeyCert", u"FAILED(hResult)", nResult);
    if ((nResult = ParseEncryptCertPrivateKeyData(request.wstrPackage, bEx, package)) != VELM_OK)
        return Fail(fn,
                    bEx ? u"ParseEncryptCertPrivateKeyDataEx" : u"ParseEncryptCertPrivateKeyData",
                    u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// Turns the decrypted DER key into a blob, checks it against the certificate, imports it and
// attaches the certificate. The check must stay ahead of CryptImportKey, which puts the new key in
// the place of the container's exchange key. The request's key length must be the real one: a
// 1024-bit key requested as 2048 is refused while the blob is built.
ErrorCode ImportEncryptCert_RSA(EnrollEdition edition, const EncryptCertImport& request,
                                const ByteBuffer& cert, HCRYPTPROV hProv, const SecretBuffer& der)
{
    constexpr LPCWSTR fn = u"ImportEncryptCert_RSA";
    TraceHelper th(fn);
    SecretBuffer blob;
    ErrorCode nResult = GetMicrosoftSoftPkcs1PrivateKeyBlob_RSA(
        der.Get().data(), static_cast<DWORD>(der.Get().size()),
        static_cast<DWORD>(request.lKeyLength), blob);
    if (nResult != VELM_OK)
        return Fail(fn, u"getMicrosoftSoftPkcs1PrivateKeyBlob_RSA", u"FAILED(hResult)", nResult);
    // The blob starts as the public key does: header, magic, length, exponent, modulus.
    if ((nResult = CheckCertificateKey(cert, blob.Get().data(),
                                       static_cast<DWORD>(blob.Get().size()))) != VELM_OK)
        return Fail(fn, u"CheckCertificateKey", u"FAILED(hResult)", nResult);
    const bool bMicrosoft = Contains(request.wstrCSPName, kMicrosoft);
    CryptKeyHandle key;
    // No decryption key is passed because the blob is in the clear. Its CALG_RSA_KEYX makes the
    // key the container's exchange key, which is why the certificate is linked with AT_KEYEXCHANGE
    // below.
    if (!CryptImportKey(hProv, blob.Get().data(), static_cast<DWORD>(blob.Get().size()), 0,
                        static_cast<DWORD>(request.lImportFlags), &key.h))
        return Fail(fn,
                    bMicrosoft ? u"Microsoft CSP: CryptImportKey"
                               : u"non-Microsoft's CSP: CryptImportKey",
                    u"FALSE == bResult", LastErrorCode());
    if (bMicrosoft) {
        nResult = AddCertificateToSystemStore(edition, request.wstrCSPName, hProv, cert,
                                              AT_KEYEXCHANGE, request.wstrContainerName);
        if (nResult != VELM_OK)
            return Fail(fn, u"AddCertificateToSystemStore", u"FAILED(hResult)", nResult);
    } else if (!CryptSetKeyParam(key.h, KP_CERTIFICATE, cert.data(), 0)) {
        return Fail(fn, u"non-Microsoft's CSP: CryptSetKeyParam", u"FALSE", LastErrorCode());
    }
    return VELM_OK;
}

} // namespace

// Runs the plain route: parse, decrypt the session key, decrypt the private key, import. The parse
// is done without bEx, so a package without a session key stops here. One container handle serves
// both the first decryption and the final import, and the two secret buffers are wiped on every
// way out.
ErrorCode ImportEncryptCert(EnrollEdition edition, const EncryptCertImport& request)
{
    constexpr LPCWSTR fn = u"ImportEncryptCert";
    TraceHelper th(fn);
    ByteBuffer cert;
    EncryptedKeyPackage package;
    ErrorCode nResult = ParseImport(fn, request, false, cert, package);
    if (nResult != VELM_OK) return nResult;
    CryptProvHandle container;
    SecretBuffer sessionKey, der;
    if ((nResult = DecryptSessionKeywithTempKey(edition, request, &container.h, package.sessionKey,
                                                sessionKey)) != VELM_OK)
        return Fail(fn, u"DecryptSessionKeywithTempKey", u"FAILED(hResult)", nResult);
    if ((nResult = DecryptPrivateKeywithSessionKey(package.algSession, sessionKey,
                                                   package.privateKey, der)) != VELM_OK)
        return Fail(fn, u"DecryptPrivateKeywithSessionKey", u"FAILED(hResult)", nResult);
    if ((nResult = ImportEncryptCert_RSA(edition, request, cert, container.h, der)) != VELM_OK)
        return Fail(fn, u"ImportEncryptCert_RSA", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

// --- The encrypted-format route ----------------------------------------------------------------

ErrorCode ComposeObjectIdentifier(LPCSTR pszOID, ByteBuffer& encoded)
{
    ByteBuffer attribute;
    ErrorCode nResult = ComposeSpecialAttribute(pszOID, nullptr, 0, attribute);
    if (nResult != VELM_OK)
        return Fail(u"ComposeObjectIdentifier", u"ComposeSpecialAttribute", u"FAILED(hResult)",
                    nResult);
    // SEQUENCE { OID, NULL }: the OID element sits between the two-byte headers.
    if (attribute.size() < 6) return Fail(u"ComposeObjectIdentifier", u"New buffer", u"", E_FAIL);
    // For the RSA identifier the attribute is 30 0D, the 11-byte identifier element and 05 00;
    // dropping two bytes at each end leaves those 11. This works as long as the SEQUENCE length
    // fits one byte.
    encoded.assign(attribute.begin() + 2, attribute.end() - 2);
    return VELM_OK;
}

// Repacks the two encrypted keys into the structure the vendor provider gets: a SEQUENCE of
// INTEGER 1, the identifiers of the RSA and the symmetric algorithm, the session key and the
// private key, both as octet strings. Nothing is decrypted here.
ErrorCode ComposeRSAEVPPrivateKey(const EncryptedKeyPackage& package, ByteBuffer& encoded)
{
    constexpr LPCWSTR fn = u"ComposeRSAEVPPrivateKey";
    ByteBuffer asym, sym, sessionKey, privateKey;
    ErrorCode nResult = ComposeObjectIdentifier(kRsaEncryptionOid, asym);
    if (nResult != VELM_OK)
        return Fail(fn, u"ComposeObjectIdentifier -- AsymAlgID", u"FAILED(hResult)", nResult);
    if ((nResult = ComposeObjectIdentifier(kSymmetricCipherOid, sym)) != VELM_OK)
        return Fail(fn, u"ComposeObjectIdentifier -- SymAlgID", u"FAILED(hResult)", nResult);
    if ((nResult = ComposeAnyString(static_cast<DWORD>(package.sessionKey.size()), kOctetStringType,
                                    package.sessionKey.data(), sessionKey)) != VELM_OK)
        return Fail(fn, u"ComposeAnyString -- pbEncryptedSessionKey", u"FAILED(hResult)", nResult);
    if ((nResult = ComposeAnyString(static_cast<DWORD>(package.privateKey.size()), kOctetStringType,
                                    package.privateKey.data(), privateKey)) != VELM_OK)
        return Fail(fn, u"ComposeAnyString -- pbEncryptedPrivateKey", u"FAILED(hResult)", nResult);
    // The complete DER element INTEGER 1. The parts appended after it are complete elements too,
    // so their order in the loop is the order in the SEQUENCE.
    ByteBuffer content = {0x02, 0x01, 0x01};
    for (const ByteBuffer* part : {&asym, &sym, &sessionKey, &privateKey})
        content.insert(content.end(), part->begin(), part->end());
    BYTE* pb = nullptr;
    DWORD cb = 0;
    nResult = ASN1Encode(0x30, content.data(), static_cast<DWORD>(content.size()), &pb, &cb);
    std::unique_ptr<BYTE[]> owned(pb);
    if (nResult != VELM_OK) return Fail(fn, u"ASN1Encode", u"FAILED(hResult)", nResult);
    encoded.assign(pb, pb + cb);
    return VELM_OK;
}

ErrorCode ConvertC1C3C2ToC1C2C3(const BYTE* pbIn, DWORD cbIn, ByteBuffer& out)
{
    // The input must hold more than the 64 bytes of C1 and the 32 of C3, so that C2 has at least
    // one byte.
    if (pbIn == nullptr || cbIn <= SM2_CIPHER_OVERHEAD) return VELM_E_IMPORT_ENCRYPT_CERT_FAILED;
    // One byte longer than the ciphertext, as the providers have always been handed it.
    out.assign(cbIn + 1, 0);
    std::copy(pbIn, pbIn + 64, out.begin());
    // With 100 bytes, C2 moves from 96..99 to 64..67 and C3 from 64..95 to 68..99; byte 100 of the
    // output stays zero.
    std::copy(pbIn + 96, pbIn + cbIn, out.begin() + 64);
    std::copy(pbIn + 64, pbIn + 96, out.begin() + (cbIn - 32));
    return VELM_OK;
}

ErrorCode ConvertC1C2C3ToC1C3C2(const BYTE* pbIn, DWORD cbIn, ByteBuffer& out)
{
    if (pbIn == nullptr || cbIn <= SM2_CIPHER_OVERHEAD) return VELM_E_IMPORT_ENCRYPT_CERT_FAILED;
    // The reverse of the conversion above, with the same extra zero byte. With 100 bytes, C3 moves
    // from 68..99 to 64..95 and C2 from 64..67 to 96..99.
    out.assign(cbIn + 1, 0);
    std::copy(pbIn, pbIn + 64, out.begin());
    std::copy(pbIn + (cbIn - 32), pbIn + cbIn, out.begin() + 64);
    std::copy(pbIn + 64, pbIn + (cbIn - 32), out.begin() + 96);
    return VELM_OK;
}

namespace {

// The key is first taken into the trial context, decrypted there with the temporary key, and
// checked against the certificate; only a key that belongs to the certificate goes into the
// container, so a wrong certificate leaves the temporary key in place for the right one.
ErrorCode ImportCheckedKey(LPCWSTR fn, const ByteBuffer& cert, const BYTE* pbBlob, DWORD cbBlob,
                           const EncryptedKeyTarget& target, LONG lImportFlags, bool& bDecrypted,
                           LPCWSTR lpwszImportStep, LPCWSTR lpwszSetStep)
{
    // Tells the caller whether the provider could take the key at all. It turns true after the
    // trial import and stays true when a later step fails, so the SM2 retry loop can tell a wrong
    // byte order from a wrong certificate.
    bDecrypted = false;
    CryptKeyHandle trial;
    if (!CryptImportKey(target.hTrial, pbBlob, cbBlob, target.hTempKey,
                        static_cast<DWORD>(lImportFlags), &trial.h))
        return Fail(fn, lpwszImportStep, u"FALSE", LastErrorCode());
    bDecrypted = true;
    ErrorCode nResult = CheckCertificateForKey(cert, trial.h);
    if (nResult != VELM_OK) return Fail(fn, u"CheckCertificateKey", u"FAILED(hResult)", nResult);
    CryptKeyHandle key;
    // The same blob again, now into the container and without a key handle. Only from here on is
    // the container changed.
    if (!CryptImportKey(target.hContainer, pbBlob, cbBlob, 0, static_cast<DWORD>(lImportFlags),
                        &key.h))
        return Fail(fn, lpwszImportStep, u"FALSE", LastErrorCode());
    if (!CryptSetKeyParam(key.h, KP_CERTIFICATE, cert.data(), 0))
        return Fail(fn, lpwszSetStep, u"FALSE", LastErrorCode());
    return VELM_OK;
}

// Hands the RSA key to the vendor provider still encrypted, described by a blob that points at the
// composed structure.
ErrorCode ImportEncryptCertEx_RSA(const ByteBuffer& cert, const EncryptedKeyPackage& package,
                                  const EncryptedKeyTarget& target, LONG lKeyLength,
                                  LONG lImportFlags)
{
    constexpr LPCWSTR fn = u"ImportEncryptCertEx_RSA";
    TraceHelper th(fn);
    if (target.hContainer == 0)
        return Fail(fn, u"Invalid parameter.", u"hCryptProv == NULL", E_INVALIDARG);
    ByteBuffer structure;
    ErrorCode nResult = ComposeRSAEVPPrivateKey(package, structure);
    if (nResult != VELM_OK) return nResult;
    ENCRYPTED_RSA_KEY_BLOB blob{};
    blob.hdr = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, ENCRYPTED_KEY_BLOB_RESERVED, CALG_RSA_KEYX};
    blob.aiAlgid = CALG_RSA_KEYX;
    blob.dwKeyBits = static_cast<DWORD>(lKeyLength);
    // The blob counts the data in bits, while the size passed on is that of the blob struct alone.
    // The data is reached through pbData, so the structure buffer must live until the import
    // returns.
    blob.dwDataBits = static_cast<DWORD>(structure.size() * 8);
    blob.pbData = structure.data();
    // Needed for the call only: the RSA structure has a single form, so there is no second attempt
    // to decide on.
    bool bDecrypted = false;
    return ImportCheckedKey(fn, cert, reinterpret_cast<const BYTE*>(&blob), sizeof blob, target,
                            lImportFlags, bDecrypted,
                            u"ImportEncryptCertEx_RSA non-microsoft's CSP: CryptImportKey",
                            u"ImportEncryptCertEx_RSA non-microsoft's CSP: CryptSetKeyParam");
}

// Opens the container that holds the temporary key pair. On success the handle belongs to the
// caller.
ErrorCode GetCSPHandleofTempPublickey(const EncryptCertImport& request, HCRYPTPROV* phProv)
{
    const bool bRSA = IsRSA(request.wstrKeyAlgorithm);
    if (!CryptAcquireContextW(phProv, request.wstrContainerName.c_str(),
                              request.wstrCSPName.c_str(), PROV_RSA_FULL,
                              bRSA ? 0 : CRYPT_VERIFYCONTEXT))
        return Fail(u"GetCSPHandleofTempPublickey",
                    bRSA ? u"RSA CryptAcquireContext" : u"SM2 CryptAcquireContext", u"FALSE",
                    LastErrorCode());
    return VELM_OK;
}

constexpr LPCWSTR kEmptyArgument =
    u"(wstrEncryptedPrivateKeyData == L\"\" || wstrEncryptPublicCert == L\"\" || "
    u"wstrCSPName == L\"\" || wstrContainerName == L\"\" || wstrKeyAlgorithm == L\"\")";

// Covers the five texts only; key length and import flags are not looked at.
bool AnyEmpty(const EncryptCertImport& request)
{
    return request.wstrPackage.empty() || request.wstrCert.empty() || request.wstrCSPName.empty() ||
           request.wstrContainerName.empty() || request.wstrKeyAlgorithm.empty();
}

} // namespace

// Makes one attempt with one byte order of the ciphertext. The blob only points at pbCipher, which
// must stay valid during the call, and bDecrypted reports whether the provider accepted this
// order.
ErrorCode ImportEncryptCertEx_SM2(const ByteBuffer& cert, const BYTE* pbCipher, DWORD cbCipher,
                                  const EncryptedKeyTarget& target, LONG lImportFlags,
                                  bool& bDecrypted)
{
    constexpr LPCWSTR fn = u"ImportEncryptCertEx_SM2";
    TraceHelper th(fn);
    ENCRYPTED_SM2_KEY_BLOB blob{};
    blob.hdr = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, ENCRYPTED_KEY_BLOB_RESERVED, CALG_SM2_KEYX};
    blob.aiAlgid = CALG_SM2_KEYX;
    blob.dwDataBits = cbCipher * 8;
    blob.pbData = pbCipher;
    return ImportCheckedKey(fn, cert, reinterpret_cast<const BYTE*>(&blob), sizeof blob, target,
                            lImportFlags, bDecrypted, u"CryptImportKey", u"CryptSetKeyParam");
}

// Imports a key that the provider itself decrypts, so no clear private key appears in this code.
// Parsing and the SM2 length check come before the container is opened. RSA has one attempt; SM2
// has up to three, each made through importSM2, so a caller can supply another step with the same
// signature.
ErrorCode ImportEncryptCertByEncryptedFormat(EnrollEdition /*edition*/,
                                             const EncryptCertImport& request,
                                             SM2ImportStep importSM2)
{
    constexpr LPCWSTR fn = u"ImportEncryptCertByEncryptedFormat";
    TraceHelper th(fn);
    if (AnyEmpty(request)) return Fail(fn, u"Invalid parameter.", kEmptyArgument, E_INVALIDARG);
    ByteBuffer cert;
    EncryptedKeyPackage package;
    ErrorCode nResult = ParseImport(fn, request, true, cert, package);
    if (nResult != VELM_OK) return nResult;
    const bool bRSA = IsRSA(request.wstrKeyAlgorithm);
    // Too short to hold C1, C3 and any C2: no attempt is worth making.
    if (!bRSA && package.privateKey.size() <= SM2_CIPHER_OVERHEAD)
        return Fail(fn, u"Check SM2 cipher length", u"nLength < 97",
                    VELM_E_IMPORT_ENCRYPT_CERT_FAILED);
    // The handles are declared so that the temporary key is destroyed before the context it
    // belongs to.
    CryptProvHandle provider, trial;
    CryptKeyHandle tempKey;
    if ((nResult = GetCSPHandleofTempPublickey(request, &provider.h)) != VELM_OK)
        return Fail(fn, u"GetCSPHandleofTempPublickey", u"FAILED(hResult)", nResult);
    if (!CryptGetUserKey(provider.h, AT_KEYEXCHANGE, &tempKey.h))
        return Fail(fn, u"CryptGetUserKey", u"FALSE", LastErrorCode());
    // A context without a container: what is imported here is not kept, so the container still has
    // its temporary key if the check against the certificate fails. It uses the same CSP because
    // the temporary key's handle has to work with it.
    if (!CryptAcquireContextW(&trial.h, nullptr, request.wstrCSPName.c_str(), PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT))
        return Fail(fn, u"CryptAcquireContext(trial)", u"FALSE", LastErrorCode());
    // Only lends the handles: the three objects above still own them.
    const EncryptedKeyTarget target{provider.h, tempKey.h, trial.h};
    if (bRSA) {
        nResult = ImportEncryptCertEx_RSA(cert, package, target, request.lKeyLength,
                                          request.lImportFlags);
        if (nResult != VELM_OK)
            return Fail(fn, u"ImportEncryptCertEx_RSA", u"FAILED(hResult)", nResult);
        return VELM_OK;
    }
    TraceValueW(fn, u"Check dwNeedRetry", u"");
    // As received, then C1 || C3 || C2 read as C1 || C2 || C3, then the other way round. Only
    // an order the provider refused leads to the next: once it decrypted the key, the answer
    // about that key (a certificate for another key, say) is the route's.
    const DWORD cbCipher = static_cast<DWORD>(package.privateKey.size());
    const struct {
        ErrorCode (*reorder)(const BYTE*, DWORD, ByteBuffer&);
        LPCWSTR lpwszStep;
    } attempts[] = {{nullptr, u"attempt 1"},
                    {ConvertC1C3C2ToC1C2C3, u"ConvertC1C3C2ToC1C2C3"},
                    {ConvertC1C2C3ToC1C3C2, u"ConvertC1C2C3ToC1C3C2"}};
    ByteBuffer reordered;
    for (const auto& attempt : attempts) {
        const BYTE* pbCipher = package.privateKey.data();
        if (attempt.reorder != nullptr) {
            TraceNumberW(fn, u"previous attempt", nResult);
            // Each conversion starts from the bytes as received, not from the result of the
            // attempt before.
            if ((nResult = attempt.reorder(package.privateKey.data(), cbCipher, reordered)) !=
                VELM_OK)
                return Fail(fn, attempt.lpwszStep, u"FAILED(hResult)", nResult);
            // The buffer has one byte more than the ciphertext, but cbCipher stays the original
            // length, so the data bits in the blob do not count the extra byte.
            pbCipher = reordered.data();
        }
        bool bDecrypted = false;
        nResult = importSM2(cert, pbCipher, cbCipher, target, request.lImportFlags, bDecrypted);
        if (nResult == VELM_OK) return VELM_OK;
        // For a certificate of another key, the first order the provider accepts ends in
        // NTE_BAD_PUBLIC_KEY and the loop stops with that code. If no order is accepted, the code
        // of the last attempt is returned.
        if (bDecrypted) break;
    }
    return Fail(fn, u"ImportEncryptCertEx_SM2", u"FAILED(hResult)", nResult);
}

// Entry point for encryption certificates: traces the request, refuses empty texts and picks the
// route. Of the package and the certificate only the lengths are traced, not the content.
ErrorCode ImportEncryptCertEx(EnrollEdition edition, const EncryptCertImport& request)
{
    constexpr LPCWSTR fn = u"ImportEncryptCertEx";
    TraceHelper th(fn);
    TraceValueW(fn, u"CSPName", request.wstrCSPName.c_str());
    TraceValueW(fn, u"ContainerName", request.wstrContainerName.c_str());
    TraceValueW(fn, u"KeyAlgorithm", request.wstrKeyAlgorithm.c_str());
    TraceLengthW(fn, u"EncryptedPrivateKeyData", request.wstrPackage.size());
    TraceLengthW(fn, u"EncryptPublicCert", request.wstrCert.size());
    TraceNumberW(fn, u"KeyLength", request.lKeyLength);
    TraceNumberW(fn, u"ImportFlag", request.lImportFlags);
    if (AnyEmpty(request)) return Fail(fn, u"Invalid parameter.", kEmptyArgument, E_INVALIDARG);
    // RSA with a Microsoft CSP takes the plain route at any length, and RSA with another CSP only
    // at 1024 bits. RSA with 2048 bits in another CSP, and SM2 whatever the CSP is called, go
    // through the encrypted format.
    const bool bPlain =
        IsRSA(request.wstrKeyAlgorithm) &&
        (Contains(request.wstrCSPName, kMicrosoft) || request.lKeyLength == kPlainVendorKeyBits);
    if (!bPlain) {
        ErrorCode nResult = ImportEncryptCertByEncryptedFormat(edition, request);
        if (nResult != VELM_OK)
            return Fail(fn, u"ImportEncryptCertByEncryptedFormat", u"FAILED(hResult)", nResult);
        return VELM_OK;
    }
    ErrorCode nResult = ImportEncryptCert(edition, request);
    if (nResult != VELM_OK)
        return Fail(fn, u"ImportEncryptCertEx-ImportEncryptCert", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

} // namespace enroll
