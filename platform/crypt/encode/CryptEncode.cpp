// CryptEncodeObject(Ex) for the PKCS#7 pieces of signed data.
#include "platform/crypt/encode/CryptEncode.h"

#include "platform/core/StringConv.h"
#include "platform/crypt/CryptInternal.h"
#include "platform/crypt/encode/DerBuilder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

using namespace crypt_detail;

namespace {

bool ValidBlob(const CRYPT_INTEGER_BLOB& blob)
{
    return blob.pbData != nullptr || blob.cbData == 0;
}

// A blob that must hold exactly one DER element, referenced in place.
HRESULT AppendElement(DerBuilder& out, const CRYPT_INTEGER_BLOB& blob)
{
    // The pointer is tested first so that IsOneDerElement never gets a null with a length.
    // AppendView only refers to the caller's bytes, so they must stay unchanged until the finished
    // builder is copied out.
    if (!ValidBlob(blob)) return E_INVALIDARG;
    if (!IsOneDerElement(blob.pbData, blob.cbData)) return CRYPT_E_ASN1_CORRUPT;
    out.AppendView(blob.pbData, blob.cbData);
    return S_OK;
}

HRESULT AppendOid(DerBuilder& out, LPCSTR pszObjId)
{
    if (pszObjId == nullptr) return E_INVALIDARG;
    std::vector<BYTE> content;
    HRESULT hr = OidToDer(pszObjId, &content);
    if (FAILED(hr)) return hr;
    out.AppendOwned(DerHeader(0x06, content.size()));
    out.AppendOwned(std::move(content));
    return S_OK;
}

// SEQUENCE { OID, parameters }; NULL stands for parameters that are not given.
HRESULT AppendAlgorithm(DerBuilder& out, const CRYPT_ALGORITHM_IDENTIFIER& alg)
{
    // The parts are gathered in a builder of their own because Wrap puts its header around what
    // the builder holds. A failure on the way leaves out untouched.
    DerBuilder seq;
    HRESULT hr = AppendOid(seq, alg.pszObjId);
    if (FAILED(hr)) return hr;
    if (alg.Parameters.cbData == 0) {
        seq.AppendOwned({0x05, 0x00});
    } else if (FAILED(hr = AppendElement(seq, alg.Parameters))) {
        return hr;
    }
    seq.Wrap(0x30);
    out.Append(std::move(seq));
    return S_OK;
}

// DER orders the members of a SET OF by their encodings, the shorter padded with zeros.
bool DerSetLess(const std::vector<BYTE>& a, const std::vector<BYTE>& b)
{
    size_t n = std::min(a.size(), b.size());
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0;
    const std::vector<BYTE>& longer = a.size() > b.size() ? a : b;
    // After an equal prefix the longer member is greater only if its rest holds a byte other than
    // zero. 04 01 sorts before 04 01 05, but against 04 01 00 neither is less, since padding makes
    // them the same.
    bool restZero = std::all_of(longer.begin() + static_cast<long>(n), longer.end(),
                                [](BYTE x) { return x == 0; });
    return !restZero && a.size() < b.size();
}

// Sorts by whole encodings, so the INTEGER 02 01 05 goes before the OCTET STRING 04 01 00 whatever
// order the caller gave. Members that compare equal keep the caller's order, and duplicates are
// all written.
void AppendSet(DerBuilder& out, BYTE tag, std::vector<std::vector<BYTE>> members)
{
    std::stable_sort(members.begin(), members.end(), DerSetLess);
    DerBuilder set;
    for (std::vector<BYTE>& member : members)
        set.AppendOwned(std::move(member));
    set.Wrap(tag);
    out.Append(std::move(set));
}

HRESULT EncodeAttribute(DerBuilder& out, const CRYPT_ATTRIBUTE& attr)
{
    if (attr.cValue != 0 && attr.rgValue == nullptr) return E_INVALIDARG;
    DerBuilder seq;
    HRESULT hr = AppendOid(seq, attr.pszObjId);
    if (FAILED(hr)) return hr;
    // The values are copied here instead of viewed, because AppendSet reorders them as whole
    // vectors.
    std::vector<std::vector<BYTE>> values;
    for (DWORD i = 0; i < attr.cValue; ++i) {
        const CRYPT_ATTR_BLOB& value = attr.rgValue[i];
        if (!ValidBlob(value)) return E_INVALIDARG;
        if (!IsOneDerElement(value.pbData, value.cbData)) return CRYPT_E_ASN1_CORRUPT;
        values.emplace_back(value.pbData, value.pbData + value.cbData);
    }
    AppendSet(seq, 0x31, std::move(values));
    seq.Wrap(0x30);
    out.Append(std::move(seq));
    return S_OK;
}

// Attributes of a SignerInfo, under an implicit context tag; nothing when there are none.
HRESULT AppendAttributes(DerBuilder& out, BYTE tag, const CRYPT_ATTRIBUTES& attrs)
{
    if (attrs.cAttr == 0) return S_OK;
    if (attrs.rgAttr == nullptr) return E_INVALIDARG;
    // The order in the set depends on the finished bytes, so each attribute is encoded completely
    // before AppendSet sorts them. The context tag takes the place of the SET tag 0x31 and does
    // not enclose it.
    std::vector<std::vector<BYTE>> members;
    for (DWORD i = 0; i < attrs.cAttr; ++i) {
        DerBuilder one;
        HRESULT hr = EncodeAttribute(one, attrs.rgAttr[i]);
        if (FAILED(hr)) return hr;
        members.push_back(one.ToBytes());
    }
    AppendSet(out, tag, std::move(members));
    return S_OK;
}

HRESULT EncodeOctetString(DerBuilder& out, const CRYPT_DATA_BLOB& blob)
{
    if (!ValidBlob(blob)) return E_INVALIDARG;
    out.AppendOwned(DerHeader(0x04, blob.cbData));
    out.AppendView(blob.pbData, blob.cbData);
    return S_OK;
}

HRESULT EncodeContentInfo(DerBuilder& out, const CRYPT_CONTENT_INFO& info)
{
    DerBuilder seq;
    HRESULT hr = AppendOid(seq, info.pszObjId);
    if (FAILED(hr)) return hr;
    // A length of 0 means that the optional content is absent. Otherwise 0xA0 adds a second header
    // around the element's own: 04 01 41 becomes A0 03 04 01 41.
    if (info.Content.cbData != 0) {
        DerBuilder content;
        if (FAILED(hr = AppendElement(content, info.Content))) return hr;
        content.Wrap(0xA0);
        seq.Append(std::move(content));
    }
    seq.Wrap(0x30);
    out.Append(std::move(seq));
    return S_OK;
}

HRESULT EncodeSignerInfo(DerBuilder& out, const CMSG_SIGNER_INFO& info)
{
    // DerIntegerFromLittleEndian gives back no error code, so the serial's pointer has to be
    // checked before that call.
    if (!ValidBlob(info.SerialNumber) || !ValidBlob(info.EncryptedHash)) return E_INVALIDARG;
    DerBuilder seq;
    seq.AppendOwned(DerInteger(info.dwVersion));
    DerBuilder issuerSerial;
    HRESULT hr = AppendElement(issuerSerial, info.Issuer);
    if (FAILED(hr)) return hr;
    issuerSerial.AppendOwned(DerIntegerFromLittleEndian(info.SerialNumber));
    issuerSerial.Wrap(0x30);
    seq.Append(std::move(issuerSerial));
    // A SignerInfo needs its fields in this order. The chain keeps it and stops at the first
    // failure, with that call's code in hr. Absent attribute sets add no bytes.
    if (FAILED(hr = AppendAlgorithm(seq, info.HashAlgorithm)) ||
        FAILED(hr = AppendAttributes(seq, 0xA0, info.AuthAttrs)) ||
        FAILED(hr = AppendAlgorithm(seq, info.HashEncryptionAlgorithm)) ||
        FAILED(hr = EncodeOctetString(seq, info.EncryptedHash)) ||
        FAILED(hr = AppendAttributes(seq, 0xA1, info.UnauthAttrs))) {
        return hr;
    }
    seq.Wrap(0x30);
    out.Append(std::move(seq));
    return S_OK;
}

bool IsPrintableChar(BYTE c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    static constexpr char kPunctuation[] = " '()+,-./:=?";
    for (const char* p = kPunctuation; *p != '\0'; ++p)
        if (c == static_cast<BYTE>(*p)) return true;
    return false;
}

// UTF-16 (native order, cb bytes) to UTF-8; false for an odd length or an unpaired surrogate.
bool Utf16ToUtf8(const BYTE* pb, DWORD cb, std::vector<BYTE>& out)
{
    if (cb % 2 != 0) return false;
    // WideCharToMultiByte returns 0 for a length of 0, which the test below would take for a
    // failure, so empty text is settled here.
    if (cb == 0) return true;
    std::u16string text(cb / 2, u'\0');
    std::memcpy(text.data(), pb, cb); // the caller's bytes need not be aligned for WCHAR
    const int cchText = static_cast<int>(text.size());
    // The first call only measures. WC_ERR_INVALID_CHARS makes it fail on an unpaired surrogate
    // instead of putting a replacement character in its place.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), cchText, nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), cchText,
                        reinterpret_cast<char*>(out.data()), n, nullptr, nullptr);
    return true;
}

HRESULT EncodeAnyString(DerBuilder& out, const CERT_NAME_VALUE& value)
{
    const CERT_RDN_VALUE_BLOB& blob = value.Value;
    if (!ValidBlob(blob)) return E_INVALIDARG;
    switch (value.dwValueType) {
    case CERT_RDN_OCTET_STRING: out.AppendOwned(DerHeader(0x04, blob.cbData)); break;
    case CERT_RDN_PRINTABLE_STRING:
        for (DWORD i = 0; i < blob.cbData; ++i)
            if (!IsPrintableChar(blob.pbData[i])) return CRYPT_E_INVALID_PRINTABLE_STRING;
        out.AppendOwned(DerHeader(0x13, blob.cbData));
        break;
    case CERT_RDN_IA5_STRING:
        for (DWORD i = 0; i < blob.cbData; ++i)
            if (blob.pbData[i] > 0x7F) return CRYPT_E_INVALID_IA5_STRING;
        out.AppendOwned(DerHeader(0x16, blob.cbData));
        break;
    case CERT_RDN_UTF8_STRING: {
        std::vector<BYTE> utf8;
        if (!Utf16ToUtf8(blob.pbData, blob.cbData, utf8)) return CRYPT_E_BAD_ENCODE;
        // The length is that of the converted text: the UTF-16 bytes 41 00 give 0C 01 41.
        // Returning here keeps the UTF-16 bytes from being appended too.
        out.AppendOwned(DerHeader(0x0C, utf8.size()));
        out.AppendOwned(std::move(utf8));
        return S_OK;
    }
    default: return static_cast<HRESULT>(ERROR_FILE_NOT_FOUND);
    }
    out.AppendView(blob.pbData, blob.cbData);
    return S_OK;
}

HRESULT EncodeBits(DerBuilder& out, const CRYPT_BIT_BLOB& bits)
{
    if (bits.pbData == nullptr && bits.cbData != 0) return E_INVALIDARG;
    if (bits.cUnusedBits > 7 || (bits.cbData == 0 && bits.cUnusedBits != 0)) return E_INVALIDARG;
    // The content is one octet with the count of unused bits, followed by the bits. Widening
    // before the addition keeps the sum from being computed in 32 bits where size_t is larger.
    out.AppendOwned(DerHeader(0x03, size_t{bits.cbData} + 1));
    out.AppendOwned({static_cast<BYTE>(bits.cUnusedBits)});
    // An empty bit string is complete as 03 01 00, and value.back() below needs at least one byte.
    if (bits.cbData == 0) return S_OK;
    // DER wants the unused bits zero; the caller's bytes are left as they are.
    std::vector<BYTE> value(bits.pbData, bits.pbData + bits.cbData);
    // With 3 unused bits the low byte of the mask is F8, so a last byte of AF is written as A8.
    value.back() = static_cast<BYTE>(value.back() & (0xFF << bits.cUnusedBits));
    out.AppendOwned(std::move(value));
    return S_OK;
}

// The type is compared as a pointer value, not as text. It alone decides how pvStructInfo is read,
// so the caller must pass the structure that belongs to it.
HRESULT Encode(LPCSTR lpszStructType, const void* pvStructInfo, DerBuilder& out)
{
    if (lpszStructType == X509_ANY_STRING) {
        return EncodeAnyString(out, *static_cast<const CERT_NAME_VALUE*>(pvStructInfo));
    }
    if (lpszStructType == X509_BITS) {
        return EncodeBits(out, *static_cast<const CRYPT_BIT_BLOB*>(pvStructInfo));
    }
    if (lpszStructType == PKCS_ATTRIBUTE) {
        return EncodeAttribute(out, *static_cast<const CRYPT_ATTRIBUTE*>(pvStructInfo));
    }
    if (lpszStructType == X509_OCTET_STRING) {
        return EncodeOctetString(out, *static_cast<const CRYPT_DATA_BLOB*>(pvStructInfo));
    }
    if (lpszStructType == PKCS_CONTENT_INFO) {
        return EncodeContentInfo(out, *static_cast<const CRYPT_CONTENT_INFO*>(pvStructInfo));
    }
    if (lpszStructType == PKCS7_SIGNER_INFO_TYPE) {
        return EncodeSignerInfo(out, *static_cast<const CMSG_SIGNER_INFO*>(pvStructInfo));
    }
    return static_cast<HRESULT>(ERROR_FILE_NOT_FOUND); // no encoder for the type
}

} // namespace

// Builds the whole encoding before it looks at the output arguments, so a size query reports
// errors in the structure too. The builder can refer to the caller's memory, hence the copy before
// returning.
BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                         DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded,
                         DWORD* pcbEncoded)
{
    if ((dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0 ||
        lpszStructType == nullptr || pvStructInfo == nullptr || pcbEncoded == nullptr) {
        return Fail(E_INVALIDARG);
    }
    try {
        DerBuilder der;
        HRESULT hr = Encode(lpszStructType, pvStructInfo, der);
        // The test is for S_OK and not FAILED, because ERROR_FILE_NOT_FOUND is a positive number
        // as an HRESULT and FAILED would let it pass.
        if (hr != S_OK) return Fail(hr);
        if (der.Size() > 0xFFFFFFFFu) return Fail(ERROR_ARITHMETIC_OVERFLOW);
        auto cb = static_cast<DWORD>(der.Size());
        if ((dwFlags & CRYPT_ENCODE_ALLOC_FLAG) != 0) {
            // In this mode pvEncoded is the address of a pointer, and the incoming *pcbEncoded is
            // not read. Both outputs are written only once the allocation has succeeded, and the
            // block then belongs to the caller.
            if (pvEncoded == nullptr) return Fail(E_INVALIDARG);
            void* p = pEncodePara != nullptr && pEncodePara->pfnAlloc != nullptr
                          ? pEncodePara->pfnAlloc(cb)
                          : LocalAlloc(LMEM_FIXED, cb);
            if (p == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
            der.CopyTo(static_cast<BYTE*>(p));
            *static_cast<BYTE**>(pvEncoded) = static_cast<BYTE*>(p);
            *pcbEncoded = cb;
            return TRUE;
        }
        auto* pbEncoded = static_cast<BYTE*>(pvEncoded);
        if (pbEncoded != nullptr) {
            // A short buffer stays untouched while the needed size is stored: for an encoding of
            // 20 bytes and a given size of 16, *pcbEncoded becomes 20.
            if (*pcbEncoded < cb) {
                *pcbEncoded = cb;
                return Fail(ERROR_MORE_DATA);
            }
            der.CopyTo(pbEncoded);
        }
        *pcbEncoded = cb;
        return TRUE;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded)
{
    // Flags of 0 ensure that pbEncoded is taken as the buffer itself and not as the address of a
    // pointer.
    return CryptEncodeObjectEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr,
                               pbEncoded, pcbEncoded);
}
