// Distinguished names and alternative names as text.
#include "platform/core/StringConv.h"
#include "platform/crypt/CertObjects.h"

#include <algorithm>

using namespace crypt_detail;

namespace {

// KeyOf searches these entries by OID and returns the key. The OIDs are distinct, so the order of
// the table does not affect the result.
struct KnownAttribute {
    const char* oid;
    const char16_t* key;
};

// The X.500 keys of the attribute types, as the name strings spell them.
constexpr KnownAttribute kAttributes[] = {
    {"2.5.4.3", u"CN"},
    {"2.5.4.7", u"L"},
    {"2.5.4.10", u"O"},
    {"2.5.4.11", u"OU"},
    {"1.2.840.113549.1.9.1", u"E"},
    {"2.5.4.6", u"C"},
    {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},
    {"2.5.4.12", u"T"},
    {"2.5.4.42", u"G"},
    {"2.5.4.43", u"I"},
    {"2.5.4.4", u"SN"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
    {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.13", u"Description"},
    {"2.5.4.17", u"PostalCode"},
    {"2.5.4.18", u"POBox"},
    {"2.5.4.20", u"Phone"},
    {"2.5.4.24", u"X21Address"},
    {"2.5.4.46", u"dnQualifier"},
    {"1.2.840.113549.1.9.2", u"UnstructuredName"},
    {"1.2.840.113549.1.9.8", u"UnstructuredAddress"},
};

struct Attribute {
    std::string oid;
    std::u16string value;
    bool encoded = false; // "#" and hex: never quoted
};
using Rdn = std::vector<Attribute>;

// Widens each byte to the code unit of the same value, so 0xE9 becomes U+00E9. BYTE is unsigned,
// so high bytes are not sign-extended.
std::u16string Latin1(const BYTE* p, size_t n)
{
    return std::u16string(p, p + n);
}

// A conversion without an output buffer, which returns 0 on a malformed sequence because of
// MB_ERR_INVALID_CHARS. Empty input is answered first, as MultiByteToWideChar rejects a length of
// 0.
bool IsValidUtf8(const BYTE* p, size_t n)
{
    return n == 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<LPCCH>(p),
                                         static_cast<int>(n), nullptr, 0) > 0;
}

// The text of one attribute value by its string type; other types as "#" and their DER in hex
// (encoded set).
std::u16string ValueText(const DerElement& v, bool& encoded)
{
    encoded = false;
    switch (v.tag) {
    case 0x0C: // UTF8String
        return Utf8ToUtf16String(std::string(reinterpret_cast<const char*>(v.content), v.length));
    case 0x14: // TeletexString: UTF-8 when it is valid UTF-8, else one byte per character
        if (IsValidUtf8(v.content, v.length)) {
            return Utf8ToUtf16String(
                std::string(reinterpret_cast<const char*>(v.content), v.length));
        }
        return Latin1(v.content, v.length);
    case 0x12: // NumericString
    case 0x13: // PrintableString
    case 0x15: // VideotexString
    case 0x16: // IA5String
    case 0x19: // GraphicString
    case 0x1A: // VisibleString
    case 0x1B: // GeneralString
        return Latin1(v.content, v.length);
    case 0x1E: { // BMPString, big-endian UTF-16
        std::u16string out;
        // Bytes are taken in pairs, high byte first, so 00 41 is A. An odd byte at the end is
        // dropped.
        for (size_t i = 0; i + 1 < v.length; i += 2)
            out += static_cast<char16_t>((v.content[i] << 8) | v.content[i + 1]);
        return out;
    }
    case 0x1C: { // UniversalString, big-endian UCS-4
        std::u16string out;
        for (size_t i = 0; i + 3 < v.length; i += 4) {
            char32_t c = (static_cast<char32_t>(v.content[i]) << 24) |
                         (static_cast<char32_t>(v.content[i + 1]) << 16) |
                         (static_cast<char32_t>(v.content[i + 2]) << 8) | v.content[i + 3];
            if (c >= 0x10000 && c <= 0x10FFFF) {
                // Characters beyond U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose
                // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00. Values above
                // U+10FFFF become U+FFFD.
                c -= 0x10000;
                out += static_cast<char16_t>(0xD800 + (c >> 10));
                out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
            } else {
                out += c <= 0xFFFF ? static_cast<char16_t>(c) : u'\uFFFD';
            }
        }
        return out;
    }
    // The hex covers tag and length as well as content, so the INTEGER 5 becomes #020105. The
    // encoded flag stops NameText from quoting it for its leading #.
    default: encoded = true; return u"#" + HexUpper(v.start, v.encodedLength);
    }
}

// The RDNs of a DER Name in encoded order; false when it does not decode.
bool ParseName(const BYTE* pb, size_t cb, std::vector<Rdn>& rdns)
{
    // A Name is a SEQUENCE of SETs, each holding SEQUENCEs of an OID and one value. An empty Name
    // succeeds with no RDNs. On failure rdns keeps the RDNs completed before the error, so a
    // caller that needs the whole name must check the result.
    DerReader top(pb, cb);
    DerElement name;
    if (!top.Expect(0x30, name) || !top.AtEnd()) return false;
    DerReader r(name);
    DerElement set;
    while (r.Next(set)) {
        if (set.tag != 0x31) return false;
        Rdn rdn;
        DerReader sr(set);
        DerElement atv;
        while (sr.Next(atv)) {
            if (atv.tag != 0x30) return false;
            DerReader ar(atv);
            DerElement oid, value;
            Attribute attribute;
            if (!ar.Expect(0x06, oid) ||
                FAILED(OidFromBer(oid.content, oid.length, &attribute.oid)) || !ar.Next(value) ||
                !ar.AtEnd()) {
                return false;
            }
            attribute.value = ValueText(value, attribute.encoded);
            rdn.push_back(std::move(attribute));
        }
        if (!sr.AtEnd()) return false;
        rdns.push_back(std::move(rdn));
    }
    return r.AtEnd();
}

std::u16string KeyOf(const std::string& oid)
{
    for (const KnownAttribute& a : kAttributes)
        if (oid == a.oid) return a.key;
    // An unlisted type keeps its number: 1.2.3 becomes OID.1.2.3.
    return u"OID." + Utf8ToUtf16String(oid);
}

bool NeedsQuotes(const std::u16string& v)
{
    // Tested first because front and back need a non-empty string. Outer spaces and separator
    // characters need quotes, or the value could not be told from the text around it.
    if (v.empty()) return false;
    if (v.front() == u' ' || v.back() == u' ') return true;
    return v.find_first_of(u",+=\"\r\n<>#;") != std::u16string::npos;
}

std::u16string Quoted(const std::u16string& v)
{
    std::u16string out = u"\"";
    for (char16_t c : v) {
        // A quote inside the value is doubled: a"b becomes "a""b".
        if (c == u'"') out += u'"';
        out += c;
    }
    return out + u"\"";
}

std::u16string NameText(const std::vector<Rdn>& rdns, DWORD dwStrType)
{
    // The low 16 bits select the format and the rest are flags.
    DWORD type = dwStrType & 0xFFFF;
    std::u16string separator = u", ";
    if (dwStrType & CERT_NAME_STR_SEMICOLON_FLAG) separator = u"; ";
    // When both separator flags are set, CRLF wins because it is tested last.
    if (dwStrType & CERT_NAME_STR_CRLF_FLAG) separator = u"\r\n";
    std::u16string plus = (dwStrType & CERT_NAME_STR_NO_PLUS_FLAG) ? separator : u" + ";
    bool quote = (dwStrType & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;
    // Reversal works on pointers, so the RDNs are not copied. Attributes inside one RDN keep their
    // order: CN=A + OU=B, O=C reversed is O=C, CN=A + OU=B.
    std::vector<const Rdn*> order;
    for (const Rdn& rdn : rdns)
        order.push_back(&rdn);
    if (dwStrType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(order.begin(), order.end());
    std::u16string out;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out += separator;
        for (size_t j = 0; j < order[i]->size(); ++j) {
            const Attribute& a = (*order[i])[j];
            if (j > 0) out += plus;
            // With neither of these two types the values are written without a key.
            if (type == CERT_X500_NAME_STR) out += KeyOf(a.oid) + u"=";
            if (type == CERT_OID_NAME_STR) out += Utf8ToUtf16String(a.oid) + u"=";
            out += quote && !a.encoded && NeedsQuotes(a.value) ? Quoted(a.value) : a.value;
        }
    }
    return out;
}

// The Windows text-output rule: the size with the NUL, or as much as fits with a NUL.
DWORD TextOut(const std::u16string& text, LPWSTR psz, DWORD csz)
{
    // For the text abc a size query returns 4. With room for 3 it writes ab and a NUL and returns
    // 3, so a caller detects truncation by comparing with the queried size. Empty text returns 1.
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (psz == nullptr || csz == 0) return needed;
    DWORD n = std::min<DWORD>(csz - 1, static_cast<DWORD>(text.size()));
    std::copy(text.begin(), text.begin() + n, psz);
    psz[n] = 0;
    return n + 1;
}

// The first value of the attribute type, in encoded order.
bool FindAttribute(const std::vector<Rdn>& rdns, const char* oid, std::u16string& value)
{
    // Without a match value is left as it was; CertGetNameStringW relies on this to keep its text
    // empty.
    for (const Rdn& rdn : rdns) {
        for (const Attribute& a : rdn) {
            if (a.oid == oid) {
                value = a.value;
                return true;
            }
        }
    }
    return false;
}

// The first entry of a GeneralNames extension with the given context tag.
bool FindAltName(PCCERT_CONTEXT cert, bool issuer, BYTE tag, std::u16string& value)
{
    // For the issuer this reads the issuer alternative name extension of the same certificate, not
    // the issuer's certificate.
    PCERT_EXTENSION ext =
        CertFindExtension(issuer ? szOID_ISSUER_ALT_NAME2 : szOID_SUBJECT_ALT_NAME2,
                          cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (ext == nullptr) return false;
    DerReader top(ext->Value.pbData, ext->Value.cbData);
    DerElement names, entry;
    if (!top.Expect(0x30, names)) return false;
    DerReader r(names);
    while (r.Next(entry)) {
        if (entry.tag == tag) {
            // The entries asked for here, 0x81 for e-mail and 0x82 for DNS, are implicitly tagged
            // IA5Strings, so the content is the text itself.
            value = Latin1(entry.content, entry.length);
            return true;
        }
    }
    return false;
}

} // namespace

DWORD CertNameToStrW(DWORD /*dwCertEncodingType*/, const CERT_NAME_BLOB* pName, DWORD dwStrType,
                     LPWSTR psz, DWORD csz)
{
    std::vector<Rdn> rdns;
    if (pName == nullptr || !ParseName(pName->pbData, pName->cbData, rdns)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        // A name that does not decode gives an empty string and the return value 1; the last error
        // is what tells it from an empty name.
        return TextOut(u"", psz, csz);
    }
    return TextOut(NameText(rdns, dwStrType), psz, csz);
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                         const void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString)
{
    if (pCertContext == nullptr) return TextOut(u"", pszNameString, cchNameString);
    bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
    const CERT_NAME_BLOB& blob =
        issuer ? pCertContext->pCertInfo->Issuer : pCertContext->pCertInfo->Subject;
    std::vector<Rdn> rdns;
    // The result is not checked: after an error the cases below work with the RDNs read up to that
    // point, which may be none.
    ParseName(blob.pbData, blob.cbData, rdns);
    std::u16string text;
    switch (dwType) {
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
        DWORD cb = 0;
        // The friendly name belongs to the certificate's subject, so it is skipped for the issuer.
        // The first call asks for the size in bytes, and at least one UTF-16 unit is required. A
        // missing or empty name falls through to the simple display name.
        if (!issuer &&
            CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, nullptr,
                                              &cb) &&
            cb >= 2) {
            std::u16string name(cb / 2, u'\0');
            CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, name.data(),
                                              &cb);
            text = name.c_str(); // stored with its NUL
            if (!text.empty()) break;
        }
        [[fallthrough]];
    }
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
        for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME,
                                szOID_ORGANIZATION_NAME, szOID_RSA_emailAddr}) {
            // This break leaves only the for loop. The first type present wins, in the order
            // common name, organizational unit, organization, e-mail; if the text is still empty,
            // an alternative e-mail name is tried.
            if (FindAttribute(rdns, oid, text)) break;
        }
        if (text.empty()) FindAltName(pCertContext, issuer, 0x81, text);
        break;
    case CERT_NAME_EMAIL_TYPE:
        // For e-mail and DNS the alternative name comes first and the subject or issuer attribute
        // is the fallback, the reverse of the simple display order.
        if (!FindAltName(pCertContext, issuer, 0x81, text)) {
            FindAttribute(rdns, szOID_RSA_emailAddr, text);
        }
        break;
    case CERT_NAME_DNS_TYPE:
        if (!FindAltName(pCertContext, issuer, 0x82, text)) {
            FindAttribute(rdns, szOID_COMMON_NAME, text);
        }
        break;
    case CERT_NAME_ATTR_TYPE:
        // pvTypePara is the OID as narrow text here, while the RDN case below reads it as a
        // pointer to a DWORD with the string type and flags.
        if (pvTypePara != nullptr) FindAttribute(rdns, static_cast<LPCSTR>(pvTypePara), text);
        break;
    case CERT_NAME_RDN_TYPE:
        text = NameText(rdns, pvTypePara != nullptr ? *static_cast<const DWORD*>(pvTypePara)
                                                    : CERT_X500_NAME_STR);
        break;
    default: break;
    }
    // All types end here, so one that found nothing, or an unknown dwType, gives an empty string
    // and returns 1.
    return TextOut(text, pszNameString, cchNameString);
}
