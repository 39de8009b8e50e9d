/*
 * Builds a PKCS#10 request from the innermost DER element outwards and returns it as Base64 text.
 * PKCS10RequestBase64 drives the work: it rewrites SM2 provider blobs, composes the request info,
 * has the CSP hash and sign those exact bytes, then wraps info, algorithm and signature in one
 * SEQUENCE. The Compose functions share two helpers, Encode for CryptoAPI structures and Wrap for
 * a single tag, and pass pieces along as ByteBuffers joined by Concatenate. One name table serves
 * both the parsing of the DN text and the choice of string types.
 */
#include "agent/enroll/PKCS10Request.h"

#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/encode/CryptEncode.h"
#include "platform/registry/Registry.h"
#include "sdk/access/CryptoAPISigning.h"
#include "sdk/codec/ASN1Engine.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

namespace enroll {

namespace {

constexpr LPCWSTR kModule = u"PKCS10Request";
// Serves twice: as the largest piece given to CryptHashData, and as the size of the buffer for a
// signature that is not RSA.
constexpr DWORD kHashBlockSize = 0x4000;
constexpr DWORD kSM2RawSignatureSize = 64;
constexpr DWORD kSM2CoordinateSize = 32;
// A field is twice as wide as the 32-byte coordinate it holds, so Y starts 64 bytes after X and
// not 32. A provider's blob is thus 8 + 4 + 2 * 64 = 140 bytes.
constexpr DWORD kSM2FieldSize = 64;
constexpr DWORD kBlobHeaderSize = sizeof(BLOBHEADER);
constexpr DWORD kSM2BlobBitLengthSize = 4;
constexpr size_t kBase64LineChars = 64;
constexpr ErrorCode kBadSignatureSize = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
constexpr char kDefaultChallengePassword[] = "730518";

// Returns the code it was given, so a caller can trace and leave in one statement. A failure deep
// down is traced again by callers that also use it, which gives the path in the trace.
ErrorCode Fail(LPCWSTR lpwszStep, LPCWSTR lpwszReason, ErrorCode nCode)
{
    TRACE_FAIL_W(kModule, lpwszStep, lpwszReason, nCode);
    return nCode;
}

// One TLV around the content, through the codec's encoder (which refuses empty contents).
ErrorCode Wrap(BYTE byTag, const ByteBuffer& content, ByteBuffer& encoded)
{
    BYTE* pb = nullptr;
    DWORD cb = 0;
    ErrorCode nResult =
        ASN1Encode(byTag, content.data(), static_cast<DWORD>(content.size()), &pb, &cb);
    // Takes ownership before the result is looked at, so the encoder's buffer is released on the
    // failure path too.
    std::unique_ptr<BYTE[]> owned(pb);
    if (nResult != VELM_OK) return Fail(u"ASN1Encode", u"FAILED(hResult)", nResult);
    encoded.assign(pb, pb + cb);
    return VELM_OK;
}

// Takes pointers because an initializer_list of buffers would copy each one. An empty piece adds
// no bytes, which is how ComposeCertRequestInfo leaves out absent attributes.
ByteBuffer Concatenate(std::initializer_list<const ByteBuffer*> pieces)
{
    ByteBuffer all;
    for (const ByteBuffer* piece : pieces)
        all.insert(all.end(), piece->begin(), piece->end());
    return all;
}

// Runs the CryptoAPI encoder for one structure type and moves the result into a vector. It does
// not trace: the Compose functions do so under their own names. On failure the output is left as
// it was.
ErrorCode Encode(LPCSTR lpszStructType, const void* pvStructInfo, ByteBuffer& encoded)
{
    BYTE* pb = nullptr;
    DWORD cb = 0;
    ErrorCode nResult = EncodeObject(pvStructInfo, &cb, lpszStructType, &pb);
    std::unique_ptr<BYTE[]> owned(pb);
    if (nResult != VELM_OK) return nResult;
    encoded.assign(pb, pb + cb);
    return VELM_OK;
}

// Copies the X and Y fields of a provider's SM2 PUBLICKEYBLOB with each coordinate turned
// big-endian; the other 32 bytes of each field stay as they are.
void ReadSM2Fields(const BYTE* pbBlob, BYTE (&fields)[2 * kSM2FieldSize])
{
    // Reads 8 + 4 + 128 = 140 bytes without a length check, so callers must have made sure that
    // the blob has SM2_PUBLICKEYBLOB_SIZE bytes.
    std::memcpy(fields, pbBlob + kBlobHeaderSize + kSM2BlobBitLengthSize, sizeof fields);
    SwapByteOrder(fields, kSM2CoordinateSize);
    SwapByteOrder(fields + kSM2FieldSize, kSM2CoordinateSize);
}

// Shifts instead of copying memory, so the result does not depend on the machine's byte order:
// 0xB400 becomes 00 B4 00 00.
void PutUint32LittleEndian(BYTE* pb, DWORD value)
{
    for (int i = 0; i < 4; ++i)
        pb[i] = static_cast<BYTE>(value >> (8 * i));
}

// The authority's layout of a provider's blob, into pbOut (SM2_CA_PUBLIC_KEY_BLOB_SIZE bytes).
void WriteSM2CAPublicKeyBlob(const BYTE* pbBlob, BYTE* pbOut)
{
    BYTE fields[2 * kSM2FieldSize];
    ReadSM2Fields(pbBlob, fields);
    std::memset(pbOut, 0, SM2_CA_PUBLIC_KEY_BLOB_SIZE);
    PutUint32LittleEndian(pbOut, SM2_CA_PUBLIC_KEY_MAGIC);
    PutUint32LittleEndian(pbOut + 4, SM2_CA_PUBLIC_KEY_BITS);
    // The two numbers take 8 bytes and the fields 128, which fills the 136 bytes exactly.
    std::memcpy(pbOut + 8, fields, sizeof fields);
}

// The DER string type that a subject value is written as. ComposeSubjectChild maps it to the
// CERT_RDN constants.
enum class StringType { Utf8, Printable, IA5 };

struct NameEntry {
    const char* pszName; // as compared, spaces removed, without regard to case
    const char* pszOID;
    // The string type depends on the edition: eHost is used for EnrollEdition::Host and ePlugIn
    // for any other value. The two differ for the serial number and the jurisdiction country,
    // which are Printable in one and Utf8 in the other.
    StringType eHost;
    StringType ePlugIn;
};

// Searched by name in GetObjectID and by OID in ValueType. Names that share an OID (S and ST, E
// and Email) must carry the same string types, because ValueType stops at the first row with that
// OID and cannot tell which name was used.
constexpr NameEntry kNames[] = {
    {"CN", "2.5.4.3", StringType::Utf8, StringType::Utf8},
    {"SERIALNUMBER", "2.5.4.5", StringType::Printable, StringType::Utf8},
    {"C", "2.5.4.6", StringType::Printable, StringType::Printable},
    {"L", "2.5.4.7", StringType::Utf8, StringType::Utf8},
    {"S", "2.5.4.8", StringType::Utf8, StringType::Utf8},
    {"ST", "2.5.4.8", StringType::Utf8, StringType::Utf8},
    {"STREET", "2.5.4.9", StringType::Utf8, StringType::Utf8},
    {"O", "2.5.4.10", StringType::Utf8, StringType::Utf8},
    {"OU", "2.5.4.11", StringType::Utf8, StringType::Utf8},
    {"businessCategory", "2.5.4.15", StringType::Utf8, StringType::Utf8},
    {"PostalCode", "2.5.4.17", StringType::Utf8, StringType::Utf8},
    {"E", "1.2.840.113549.1.9.1", StringType::IA5, StringType::IA5},
    {"Email", "1.2.840.113549.1.9.1", StringType::IA5, StringType::IA5},
    {"jurisdictionOfIncorporationLocalityName", "1.3.6.1.4.1.311.60.2.1.1", StringType::Utf8,
     StringType::Utf8},
    {"jurisdictionOfIncorporationStateOrProvinceName", "1.3.6.1.4.1.311.60.2.1.2", StringType::Utf8,
     StringType::Utf8},
    {"jurisdictionOfIncorporationCountryName", "1.3.6.1.4.1.311.60.2.1.3", StringType::Printable,
     StringType::Utf8},
};

// Folds only A to Z, so the outcome does not depend on a locale. The final length check makes this
// a whole match and not a prefix match: "ST" runs through the "S" entry without a difference but
// has one character left over, so it is refused there.
bool EqualsName(const std::u16string& wstrName, const char* pszName)
{
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; };
    size_t i = 0;
    for (; pszName[i] != '\0'; ++i)
        if (i >= wstrName.size() ||
            lower(wstrName[i]) != lower(static_cast<char16_t>(static_cast<BYTE>(pszName[i]))))
            return false;
    return i == wstrName.size();
}

// An OID that is not in the table gets UTF-8, with no error raised here.
StringType ValueType(EnrollEdition edition, const std::string& strOID)
{
    for (const NameEntry& entry : kNames)
        if (strOID == entry.pszOID)
            return edition == EnrollEdition::Host ? entry.eHost : entry.ePlugIn;
    return StringType::Utf8;
}

} // namespace

ErrorCode ConvertSM2TmpPublicKeyStructtoCANeeded(BYTE* pbData, DWORD* pcbData)
{
    TraceHelper th(u"ConvertSM2TmpPublicKeyStructtoCANeeded");
    if (pbData == nullptr || pcbData == nullptr)
        return Fail(u"Invalid parameter.", u"pbyTempPublicKeyData == NULL", E_INVALIDARG);
    // The export is read whole before it is overwritten, so a shorter one cannot be read past.
    if (*pcbData < SM2_PUBLICKEYBLOB_SIZE)
        return Fail(u"Invalid parameter.", u"nTempPublicKeyDataLen < 140", E_INVALIDARG);
    BYTE blob[SM2_PUBLICKEYBLOB_SIZE];
    std::memcpy(blob, pbData, sizeof blob);
    // Clears the caller's full length and not just the new 136 bytes, so the last 4 bytes of a
    // 140-byte export do not keep old key data. This must come after the copy into blob.
    std::memset(pbData, 0, *pcbData);
    WriteSM2CAPublicKeyBlob(blob, pbData);
    *pcbData = SM2_CA_PUBLIC_KEY_BLOB_SIZE;
    return VELM_OK;
}

ErrorCode SM2PublicKeyBlobToPoint(const BYTE* pbBlob, DWORD cbBlob, ByteBuffer& point)
{
    if (pbBlob == nullptr || cbBlob < SM2_PUBLICKEYBLOB_SIZE)
        return Fail(u"SM2PublicKeyBlobToPoint", u"cbBlob < 140", NTE_BAD_KEY);
    BYTE fields[2 * kSM2FieldSize];
    ReadSM2Fields(pbBlob, fields);
    point.assign(1, 0x04);
    point.insert(point.end(), fields, fields + kSM2CoordinateSize);
    // Y is taken from offset 64, which skips the 32 bytes that follow X in its field. The point is
    // then 1 + 32 + 32 = 65 bytes.
    point.insert(point.end(), fields + kSM2FieldSize, fields + kSM2FieldSize + kSM2CoordinateSize);
    return VELM_OK;
}

std::string GetChallengePassword()
{
    // The default stays in place on every path that does not end with a converted, non-empty
    // setting: key or value absent, another registry type, a failed read or a failed conversion.
    std::string strPassword = kDefaultChallengePassword;
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zelvane\\CertEnrollment", 0, KEY_READ,
                      &hKey) != ERROR_SUCCESS)
        return strPassword;
    DWORD dwType = 0, cb = 0;
    // The first query asks only for type and size, so that the buffer can be made to fit before
    // the second one reads the text.
    if (RegQueryValueExW(hKey, u"ChallengePassword", nullptr, &dwType, nullptr, &cb) ==
            ERROR_SUCCESS &&
        dwType == REG_SZ && cb >= sizeof(WCHAR)) {
        std::u16string wstrValue(cb / sizeof(WCHAR), u'\0');
        if (RegQueryValueExW(hKey, u"ChallengePassword", nullptr, &dwType,
                             reinterpret_cast<BYTE*>(wstrValue.data()), &cb) == ERROR_SUCCESS) {
            // The value may have become shorter since its size was asked for, so the length from
            // the second call decides.
            wstrValue.resize(std::min<size_t>(wstrValue.size(), cb / sizeof(WCHAR)));
            // REG_SZ data normally counts its terminator, and it may hold several or none.
            // Trailing zeros are removed so that they do not end up inside the password's DER
            // string.
            while (!wstrValue.empty() && wstrValue.back() == u'\0')
                wstrValue.pop_back();
            LPSTR pszUTF8 = nullptr;
            DWORD cbUTF8 = 0;
            if (!wstrValue.empty() && UTF16ToUTF8(wstrValue.c_str(), &pszUTF8, &cbUTF8) == VELM_OK)
                strPassword.assign(pszUTF8, cbUTF8);
            delete[] pszUTF8;
        }
    }
    RegCloseKey(hKey);
    return strPassword;
}

ErrorCode ComposeAnyString(DWORD cbValue, DWORD dwValueType, const BYTE* pbValue,
                           ByteBuffer& encoded)
{
    // The structure wants a non-const pointer although the data is only read for encoding, hence
    // the cast.
    CERT_NAME_VALUE value{dwValueType, {cbValue, const_cast<BYTE*>(pbValue)}};
    ErrorCode nResult = Encode(X509_ANY_STRING, &value, encoded);
    if (nResult != VELM_OK) return Fail(u"ComposeAnyString", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode ComposeBITString(DWORD cbValue, const BYTE* pbValue, ByteBuffer& encoded)
{
    CRYPT_BIT_BLOB bits{cbValue, const_cast<BYTE*>(pbValue), 0};
    ErrorCode nResult = Encode(X509_BITS, &bits, encoded);
    if (nResult != VELM_OK) return Fail(u"ComposeBITString", u"FAILED(hResult)", nResult);
    return VELM_OK;
}

ErrorCode ComposeSpecialAttribute(LPCSTR pszOID, const BYTE* pbValue, DWORD cbValue,
                                  ByteBuffer& encoded)
{
    // The attribute encoder writes SEQUENCE { OID, SET {} }; its OID element is what is kept.
    CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>(pszOID), 0, nullptr};
    ByteBuffer der;
    ErrorCode nResult = Encode(PKCS_ATTRIBUTE, &attribute, der);
    if (nResult != VELM_OK)
        return Fail(u"ComposeSpecialAttribute", u"EncodeObject(PKCS_ATTRIBUTE)", nResult);
    // Decoding finds where the OID element lies, so its encoded length need not be worked out
    // here. The unique_ptr takes the tree at once, which frees it on the error return as well.
    Node* pRoot = nullptr;
    nResult = DecodeASN1Memory(&pRoot, der.data(), static_cast<DWORD>(der.size()));
    std::unique_ptr<Node> root(pRoot);
    if (nResult != VELM_OK || !root || root->vetNodes.empty())
        return Fail(u"ComposeSpecialAttribute", u"DecodeASN1Memory", CRYPT_E_ASN1_CORRUPT);
    const Node& oid = *root->vetNodes[0];
    const auto oidStart = static_cast<size_t>(oid.ullValueOffset) - 1 - oid.nLengthOfLength;
    ByteBuffer content(der.begin() + static_cast<long>(oidStart),
                       der.begin() + static_cast<long>(oidStart + oid.nTotalSize));
    if (pbValue == nullptr)
        content.insert(content.end(), {0x05, 0x00});
    else
        content.insert(content.end(), pbValue, pbValue + cbValue);
    return Wrap(0x30, content, encoded);
}

// Keeps empty pieces: "a,,b" gives three and "a," gives two, the last one empty. ParseSubject
// relies on this to refuse a stray comma. Only an empty text gives no pieces at all.
std::vector<std::u16string> SplidWstr(const std::u16string& wstrText, char16_t wcSeparator)
{
    std::vector<std::u16string> pieces;
    if (wstrText.empty()) return pieces;
    size_t start = 0;
    for (size_t i = 0; i < wstrText.size(); ++i)
        if (wstrText[i] == wcSeparator) {
            pieces.push_back(wstrText.substr(start, i - start));
            start = i + 1;
        }
    // The text after the last separator has no separator of its own to end it, so it is added
    // here, even when it is empty.
    pieces.push_back(wstrText.substr(start));
    return pieces;
}

// Removes each occurrence of the character, inner ones included, so a name written as "Postal
// Code" still finds its table entry.
std::u16string ReplaceWchar(const std::u16string& wstrText, char16_t wcRemoved)
{
    std::u16string result;
    for (char16_t c : wstrText)
        if (c != wcRemoved) result += c;
    return result;
}

// Returns the OID of the first entry whose name matches. An unknown name is no error at this
// point: the empty text goes on into the pairs of ParseSubject.
std::string GetObjectID(const std::u16string& wstrName)
{
    for (const NameEntry& entry : kNames)
        if (EqualsName(wstrName, entry.pszName)) return entry.pszOID;
    return {};
}

ErrorCode ParseSubject(const std::u16string& wstrSubjectDN,
                       std::vector<std::pair<std::string, std::u16string>>& pairs)
{
    std::vector<std::pair<std::string, std::u16string>> parsed;
    // Collects into a local list, so a bad piece late in the text leaves the caller's pairs
    // untouched.
    for (const std::u16string& piece : SplidWstr(wstrSubjectDN, u',')) {
        std::vector<std::u16string> parts = SplidWstr(piece, u'=');
        // "CN=" passes, with an empty value, since the split keeps the empty piece after '='. "CN"
        // gives one part and "CN=a=b" three, and both are refused.
        if (parts.size() != 2) return Fail(u"ParseSubject", u"2 != nParts", NTE_BAD_DATA);
        // Spaces are removed from the name only. " O = x" becomes the name "O" with the value "
        // x", its leading space kept.
        parsed.emplace_back(GetObjectID(ReplaceWchar(parts[0], u' ')), parts[1]);
    }
    pairs = std::move(parsed);
    return VELM_OK;
}

ErrorCode ComposeSubjectChild(EnrollEdition edition, const std::string& strOID,
                              const std::u16string& wstrValue, ByteBuffer& encoded)
{
    ByteBuffer value;
    ErrorCode nResult = VELM_OK;
    const StringType eType = ValueType(edition, strOID);
    // For UTF-8 the encoder takes UTF-16 text and converts it itself, so the length is in bytes
    // without a terminator: "abc" is passed as 6. The other two types take single bytes, so there
    // the text is converted first.
    if (eType == StringType::Utf8) {
        nResult = ComposeAnyString(static_cast<DWORD>(wstrValue.size() * sizeof(char16_t)),
                                   CERT_RDN_UTF8_STRING,
                                   reinterpret_cast<const BYTE*>(wstrValue.data()), value);
    } else {
        LPSTR pszUTF8 = nullptr;
        DWORD cbUTF8 = 0;
        nResult = UTF16ToUTF8(wstrValue.c_str(), &pszUTF8, &cbUTF8);
        std::unique_ptr<char[]> utf8(pszUTF8);
        if (nResult != VELM_OK) return Fail(u"ComposeSubjectChild", u"UTF16ToUTF8", nResult);
        nResult = ComposeAnyString(cbUTF8,
                                   eType == StringType::Printable ? CERT_RDN_PRINTABLE_STRING
                                                                  : CERT_RDN_IA5_STRING,
                                   reinterpret_cast<const BYTE*>(pszUTF8), value);
    }
    if (nResult != VELM_OK) return nResult;
    ByteBuffer attribute;
    nResult = ComposeSpecialAttribute(strOID.c_str(), value.data(),
                                      static_cast<DWORD>(value.size()), attribute);
    if (nResult != VELM_OK) return nResult;
    // The SET holds a single attribute, so a DN text cannot produce an RDN of several values.
    return Wrap(0x31, attribute, encoded);
}

ErrorCode ComposeSubject(EnrollEdition edition, const std::u16string& wstrSubjectDN,
                         ByteBuffer& encoded)
{
    std::vector<std::pair<std::string, std::u16string>> pairs;
    ErrorCode nResult = ParseSubject(wstrSubjectDN, pairs);
    if (nResult != VELM_OK) return nResult;
    ByteBuffer rdns;
    // The text names the most specific part first, while the encoded Name starts from the other
    // end: "CN=a,O=b,C=CN" is written as C, then O, then CN.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        ByteBuffer rdn;
        if ((nResult = ComposeSubjectChild(edition, it->first, it->second, rdn)) != VELM_OK)
            return nResult;
        rdns.insert(rdns.end(), rdn.begin(), rdn.end());
    }
    // Wrap cannot produce an empty SEQUENCE because the encoder refuses empty content, so its two
    // bytes are written out directly.
    if (rdns.empty()) {
        encoded = {0x30, 0x00};
        return VELM_OK;
    }
    return Wrap(0x30, rdns, encoded);
}

ErrorCode ComposeSignPublicKeyData(LPCSTR pszPublicKeyOID, LPCSTR pszParametersOID,
                                   const BYTE* pbKey, DWORD cbKey, bool bSM2, ByteBuffer& encoded)
{
    ByteBuffer algorithm;
    ErrorCode nResult = VELM_OK;
    if (bSM2) {
        // The curve goes in as its OBJECT IDENTIFIER alone, taken out of SEQUENCE { OID, NULL }.
        ByteBuffer withNull;
        if ((nResult = ComposeSpecialAttribute(pszParametersOID, nullptr, 0, withNull)) != VELM_OK)
            return nResult;
        // Cuts two bytes from each end: the SEQUENCE tag with its length, and the NULL. An OID
        // with an 8-byte body gives 30 0C, ten bytes of OID, 05 00, and the ten remain. This holds
        // while the length fits in one byte, that is for content below 128 bytes.
        ByteBuffer parameters(withNull.begin() + 2, withNull.end() - 2);
        nResult = ComposeSpecialAttribute(pszPublicKeyOID, parameters.data(),
                                          static_cast<DWORD>(parameters.size()), algorithm);
    } else {
        nResult = ComposeSpecialAttribute(pszPublicKeyOID, nullptr, 0, algorithm);
    }
    if (nResult != VELM_OK) return nResult;
    ByteBuffer key;
    if ((nResult = ComposeBITString(cbKey, pbKey, key)) != VELM_OK) return nResult;
    return Wrap(0x30, Concatenate({&algorithm, &key}), encoded);
}

ErrorCode ComposeAttributes(const BYTE* pbExchangeKey, DWORD cbExchangeKey,
                            const std::string& strChallengePassword, ByteBuffer& encoded)
{
    ByteBuffer password, attribute1;
    ErrorCode nResult =
        ComposeAnyString(static_cast<DWORD>(strChallengePassword.size()), CERT_RDN_PRINTABLE_STRING,
                         reinterpret_cast<const BYTE*>(strChallengePassword.data()), password);
    if (nResult != VELM_OK || (nResult = ComposeSpecialAttribute(
                                   szOID_CHALLENGE_PASSWORD, password.data(),
                                   static_cast<DWORD>(password.size()), attribute1)) != VELM_OK)
        return nResult;

    // Built from the inside out: the key in an OCTET STRING, that with the version INTEGER 1 in a
    // SEQUENCE, the SEQUENCE in a second OCTET STRING, and this as the value beside the OID. Each
    // step needs the finished bytes of the one before, as DER puts the length first.
    ByteBuffer inner, sequence, outer, attribute2;
    if ((nResult = ComposeAnyString(cbExchangeKey, CERT_RDN_OCTET_STRING, pbExchangeKey, inner)) !=
        VELM_OK)
        return nResult;
    const ByteBuffer version = {0x02, 0x01, 0x01};
    if ((nResult = Wrap(0x30, Concatenate({&version, &inner}), sequence)) != VELM_OK ||
        (nResult = ComposeAnyString(static_cast<DWORD>(sequence.size()), CERT_RDN_OCTET_STRING,
                                    sequence.data(), outer)) != VELM_OK ||
        (nResult = ComposeSpecialAttribute(szOID_ENCRYPTION_PUBLIC_KEY, outer.data(),
                                           static_cast<DWORD>(outer.size()), attribute2)) !=
            VELM_OK)
        return nResult;
    // 0xA0 is the constructed context tag [0], which stands directly around the two attributes
    // with no SET between them.
    return Wrap(0xA0, Concatenate({&attribute1, &attribute2}), encoded);
}

ErrorCode ComposeSignAlgorithm(LPCSTR pszSignatureOID, ByteBuffer& encoded)
{
    return ComposeSpecialAttribute(pszSignatureOID, nullptr, 0, encoded);
}

ErrorCode ComposeSignature(DWORD cbSignature, const BYTE* pbSignature, bool bSM2,
                           ByteBuffer& encoded)
{
    if (!bSM2) return ComposeBITString(cbSignature, pbSignature, encoded);
    // The length must be exactly 64, because r and s are told apart only by position, 32 bytes
    // each.
    if (pbSignature == nullptr || cbSignature != kSM2RawSignatureSize)
        return Fail(u"ComposeSignature", u"64 != nSignatureLen", kBadSignatureSize);
    BYTE* pbSequence = nullptr;
    DWORD cbSequence = 0;
    ErrorCode nResult =
        SM2EncodeRawSignatureSequence(&cbSequence, pbSignature, cbSignature, &pbSequence);
    std::unique_ptr<BYTE[]> sequence(pbSequence);
    if (nResult != VELM_OK) return Fail(u"SM2EncodeRawSignature", u"FAILED(hResult)", nResult);
    return ComposeBITString(cbSequence, pbSequence, encoded);
}

ErrorCode ComposeCertRequestInfo(EnrollEdition edition, const CertRequestInfoParams& params,
                                 ByteBuffer& encoded)
{
    ByteBuffer subject, publicKey, attributes;
    ErrorCode nResult = ComposeSubject(edition, params.wstrSubjectDN, subject);
    if (nResult != VELM_OK) return Fail(u"ComposeSubject", u"FAILED(hResult)", nResult);
    nResult =
        ComposeSignPublicKeyData(params.pszPublicKeyOID, params.pszParametersOID,
                                 params.pbSubjectKey, params.cbSubjectKey, params.bSM2, publicKey);
    if (nResult != VELM_OK) return Fail(u"ComposeSignPublicKeyData", u"FAILED(hResult)", nResult);
    // The exchange key pointer decides whether this is a double-certificate request. Without one
    // the attributes buffer stays empty and no [0] element is written; the challenge password is
    // left out with it.
    if (params.pbExchangeKey != nullptr) {
        nResult = ComposeAttributes(params.pbExchangeKey, params.cbExchangeKey,
                                    GetChallengePassword(), attributes);
        if (nResult != VELM_OK) return Fail(u"ComposeAttributes", u"FAILED(hResult)", nResult);
    }
    // INTEGER 0, the PKCS#10 version. The order version, subject, public key, attributes is fixed
    // by the standard.
    const ByteBuffer version = {0x02, 0x01, 0x00};
    return Wrap(0x30, Concatenate({&version, &subject, &publicKey, &attributes}), encoded);
}

ErrorCode PKCS10CalculateHashandSign(HCRYPTPROV hProv, LPCSTR pszPublicKeyOID, const BYTE* pbData,
                                     DWORD cbData, ALG_ID algHash, DWORD dwKeySpec,
                                     ByteBuffer& signature)
{
    constexpr LPCWSTR fn = u"PKCS10CalculateHashandSign";
    TraceHelper th(fn);
    CryptKeyHandle key;
    // The handle is not used again. Opening it makes a container without a key of this kind fail
    // here, before anything is hashed.
    if (!CryptGetUserKey(hProv, dwKeySpec, &key.h))
        return Fail(u"CryptGetUserKey", u"bRetCode == FALSE",
                    ConvertFailureLastError(GetLastError()));
    CryptHashHandle hash;
    if (!CryptCreateHash(hProv, algHash, 0, 0, &hash.h))
        return Fail(u"CryptCreateHash", u"bRetCode == FALSE",
                    ConvertFailureLastError(GetLastError()));
    // 40000 bytes go in as 16384, 16384 and 7232. Pieces do not affect the hash, only their order
    // does.
    for (DWORD offset = 0; offset < cbData; offset += kHashBlockSize) {
        const DWORD cbPiece = std::min(kHashBlockSize, cbData - offset);
        if (!CryptHashData(hash.h, pbData + offset, cbPiece, 0))
            return Fail(u"CryptHashData", u"bRetCode == FALSE",
                        ConvertFailureLastError(GetLastError()));
    }
    DWORD cbSignature = 0;
    // With no buffer the call reports the size needed, which the RSA branch below uses for its
    // allocation.
    if (!CryptSignHashW(hash.h, dwKeySpec, nullptr, 0, nullptr, &cbSignature))
        return Fail(u"CryptSignHash(1)", u"bRetCode == FALSE",
                    ConvertFailureLastError(GetLastError()));
    // Any OID other than RSA is handled as SM2 from here on. ComposeSignature decides by bSM2
    // instead, so the caller's OID and flag must name the same algorithm.
    const bool bRSA = std::strcmp(pszPublicKeyOID, szOID_RSA_RSA) == 0;
    // An SM2 provider's first answer is not relied on: its buffer is a generous fixed size.
    ByteBuffer buffer(bRSA ? cbSignature : kHashBlockSize, 0);
    cbSignature = static_cast<DWORD>(buffer.size());
    if (!CryptSignHashW(hash.h, dwKeySpec, nullptr, 0, buffer.data(), &cbSignature))
        return Fail(u"CryptSignHash(2)", u"bRetCode == FALSE",
                    ConvertFailureLastError(GetLastError()));
    // The second call gives the true length. Cutting the buffer to it must come before the
    // reversal, or unused zero bytes at the end would move to the front of the signature.
    buffer.resize(cbSignature);
    if (bRSA) {
        // CryptoAPI returns an RSA signature little-endian, while the request carries it
        // big-endian.
        std::reverse(buffer.begin(), buffer.end());
    } else {
        if (cbSignature < kSM2RawSignatureSize)
            return Fail(u"CryptSignHash(2)", u"64 != nSignatureLen", kBadSignatureSize);
        // r and s are turned separately. Reversing all 64 bytes at once would also swap the two
        // numbers.
        SwapByteOrder(buffer.data(), kSM2CoordinateSize);
        SwapByteOrder(buffer.data() + kSM2CoordinateSize, kSM2CoordinateSize);
    }
    signature = std::move(buffer);
    return VELM_OK;
}

ErrorCode TransformBase64EncodedDatatoHoldCRLFPer64Chars(const char* pszText, DWORD cchText,
                                                         std::string& strResult)
{
    std::string out;
    // Reserves for one line break per 64 characters and one to spare: 130 characters reserve 130 +
    // 3 * 2 = 136, and the result takes 134.
    out.reserve(cchText + (cchText / kBase64LineChars + 1) * 2);
    size_t nInLine = 0;
    for (DWORD i = 0; i < cchText; ++i) {
        const char c = pszText[i];
        if (c == '\r' || c == '\n') continue;
        // The break is written only when a further character follows a full line. So 64 characters
        // get none and 128 get one, and the text does not end in a break.
        if (nInLine == kBase64LineChars) {
            out += "\r\n";
            nInLine = 0;
        }
        out += c;
        ++nInLine;
    }
    strResult = std::move(out);
    return VELM_OK;
}

// Takes params by value, as the key pointers are redirected below to converted copies and the
// caller's structure must keep its own. signing.algHash and signing.pszSignatureOID are not
// compared here, so the caller has to choose a matching pair.
ErrorCode PKCS10RequestBase64(EnrollEdition edition, const RequestSigning& signing,
                              CertRequestInfoParams params, std::string& strRequest)
{
    constexpr LPCWSTR fn = u"PKCS10RequestBase64";
    TraceHelper th(fn);
    // Declared outside the SM2 branch because params points into point and exchangeBlob until
    // ComposeCertRequestInfo has copied them into requestInfo.
    ByteBuffer point;
    BYTE exchangeBlob[SM2_CA_PUBLIC_KEY_BLOB_SIZE];
    ErrorCode nResult = VELM_OK;
    if (params.bSM2) {
        if ((nResult = SM2PublicKeyBlobToPoint(params.pbSubjectKey, params.cbSubjectKey, point)) !=
            VELM_OK)
            return nResult;
        params.pbSubjectKey = point.data();
        params.cbSubjectKey = static_cast<DWORD>(point.size());
        if (params.pbExchangeKey != nullptr) {
            // WriteSM2CAPublicKeyBlob does not check lengths itself, so the check has to stand
            // before the call.
            if (params.cbExchangeKey < SM2_PUBLICKEYBLOB_SIZE)
                return Fail(u"SM2 exchange key", u"cbExchangeKey < 140", NTE_BAD_KEY);
            WriteSM2CAPublicKeyBlob(params.pbExchangeKey, exchangeBlob);
            params.pbExchangeKey = exchangeBlob;
            params.cbExchangeKey = SM2_CA_PUBLIC_KEY_BLOB_SIZE;
        }
    }
    ByteBuffer requestInfo, algorithm, signature, signatureBits, request;
    if ((nResult = ComposeCertRequestInfo(edition, params, requestInfo)) != VELM_OK)
        return Fail(u"ComposeCertRequestInfo", u"FAILED(hResult)", nResult);
    if ((nResult = ComposeSignAlgorithm(signing.pszSignatureOID, algorithm)) != VELM_OK)
        return Fail(u"ComposeSignAlgorithm", u"FAILED(hResult)", nResult);
    // Signs the finished encoding of the request info. The same buffer goes into the request
    // below, so it must not be changed or composed anew after this step, or the signature would no
    // longer match.
    if ((nResult =
             PKCS10CalculateHashandSign(signing.hProv, params.pszPublicKeyOID, requestInfo.data(),
                                        static_cast<DWORD>(requestInfo.size()), signing.algHash,
                                        signing.dwKeySpec, signature)) != VELM_OK)
        return Fail(u"PKCS10CalculateHashandSign", u"FAILED(hResult)", nResult);
    if ((nResult = ComposeSignature(static_cast<DWORD>(signature.size()), signature.data(),
                                    params.bSM2, signatureBits)) != VELM_OK)
        return Fail(u"ComposeSignature", u"FAILED(hResult)", nResult);
    if ((nResult = Wrap(0x30, Concatenate({&requestInfo, &algorithm, &signatureBits}), request)) !=
        VELM_OK)
        return nResult;
    LPSTR pszBase64 = nullptr;
    DWORD cchBase64 = 0;
    nResult = Base64EncodeEx(0, &pszBase64, request.data(), static_cast<DWORD>(request.size()),
                             &cchBase64);
    std::unique_ptr<char[]> base64(pszBase64);
    if (nResult != VELM_OK) return Fail(u"Base64EncodeEx", u"FAILED(hResult)", nResult);
    // Drops line breaks the encoder may have put in and sets its own. base64 still owns the text
    // while this runs, since it is released only after the call returns.
    return TransformBase64EncodedDatatoHoldCRLFPer64Chars(pszBase64, cchBase64, strRequest);
}

} // namespace enroll
