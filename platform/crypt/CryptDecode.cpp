// CryptDecodeObjectEx for the certificate extensions the modules read.
#include "platform/crypt/CryptInternal.h"

#include <cstdint>

using namespace crypt_detail;

namespace {

enum class Kind { Bits, Octets, BasicConstraints, EnhancedKeyUsage, Unknown };

// The type argument is either a small integer cast to a pointer or the address of an OID text.
// Values up to 0xFFFF must be sorted out first, because reading one as a string would dereference
// an invalid address. Both spellings end in the same Kind, so Decode needs no knowledge of which
// was used.
Kind KindOf(LPCSTR lpszStructType)
{
    auto id = reinterpret_cast<ULONG_PTR>(lpszStructType);
    if (id <= 0xFFFF) {
        if (lpszStructType == X509_KEY_USAGE || lpszStructType == X509_BITS) return Kind::Bits;
        if (lpszStructType == X509_OCTET_STRING) return Kind::Octets;
        if (lpszStructType == X509_BASIC_CONSTRAINTS2) return Kind::BasicConstraints;
        if (lpszStructType == X509_ENHANCED_KEY_USAGE) return Kind::EnhancedKeyUsage;
        return Kind::Unknown;
    }
    std::string oid(lpszStructType);
    if (oid == szOID_KEY_USAGE) return Kind::Bits;
    if (oid == szOID_SUBJECT_KEY_IDENTIFIER) return Kind::Octets;
    if (oid == szOID_BASIC_CONSTRAINTS2) return Kind::BasicConstraints;
    if (oid == szOID_ENHANCED_KEY_USAGE) return Kind::EnhancedKeyUsage;
    return Kind::Unknown;
}

// The decoded form before it is laid out: a fixed structure followed by variable data.
struct Decoded {
    // Doubles as the offset at which the variable part starts, since the layouts place it directly
    // behind the structure.
    size_t structSize = 0;
    std::vector<BYTE> data;           // bytes behind the structure
    std::vector<std::string> strings; // NUL-terminated texts behind the data
    // Set by Decode once parsing has succeeded. It stores pointers computed from base, so it must
    // run on the final buffer and not on a temporary that is copied later.
    void (*layout)(BYTE* base, const Decoded&) = nullptr;
    // Scalars of the fixed part.
    DWORD a = 0, b = 0, c = 0;
};

// Must cover what the layout functions write: the structure, one pointer for each string, the
// data, and each text with its terminator. With 8-byte pointers, a usage list holding only "1.2.3"
// takes 16 + 8 + 6 = 30 bytes.
size_t TotalSize(const Decoded& d)
{
    size_t total = d.structSize + d.strings.size() * sizeof(LPSTR) + d.data.size();
    for (const std::string& s : d.strings)
        total += s.size() + 1;
    return total;
}

void LayoutBits(BYTE* base, const Decoded& d)
{
    auto* blob = reinterpret_cast<CRYPT_BIT_BLOB*>(base);
    blob->cbData = static_cast<DWORD>(d.data.size());
    // Empty data gets a null pointer, as there is no byte behind the structure to point at.
    blob->pbData = d.data.empty() ? nullptr : base + d.structSize;
    blob->cUnusedBits = d.a;
    if (!d.data.empty()) std::memcpy(blob->pbData, d.data.data(), d.data.size());
}

void LayoutOctets(BYTE* base, const Decoded& d)
{
    auto* blob = reinterpret_cast<CRYPT_DATA_BLOB*>(base);
    blob->cbData = static_cast<DWORD>(d.data.size());
    blob->pbData = d.data.empty() ? nullptr : base + d.structSize;
    if (!d.data.empty()) std::memcpy(blob->pbData, d.data.data(), d.data.size());
}

void LayoutBasicConstraints(BYTE* base, const Decoded& d)
{
    auto* info = reinterpret_cast<CERT_BASIC_CONSTRAINTS2_INFO*>(base);
    info->fCA = static_cast<BOOL>(d.a);
    info->fPathLenConstraint = static_cast<BOOL>(d.b);
    info->dwPathLenConstraint = d.c;
}

// Places the pointer array right behind the structure and the texts back to back after it. The
// array starts at structSize because this kind leaves d.data empty; bytes there would need an
// offset of their own.
void LayoutUsage(BYTE* base, const Decoded& d)
{
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(base);
    auto* array = reinterpret_cast<LPSTR*>(base + d.structSize);
    auto* text = reinterpret_cast<char*>(array + d.strings.size());
    usage->cUsageIdentifier = static_cast<DWORD>(d.strings.size());
    usage->rgpszUsageIdentifier = d.strings.empty() ? nullptr : array;
    for (size_t i = 0; i < d.strings.size(); ++i) {
        array[i] = text;
        // size() + 1 takes the terminating NUL along, matching the count in TotalSize.
        std::memcpy(text, d.strings[i].c_str(), d.strings[i].size() + 1);
        text += d.strings[i].size() + 1;
    }
}

// Parses into d without touching the caller's output, so the full size is known before a byte is
// written. After a false return d may be half filled and must not be laid out.
bool Decode(Kind kind, const BYTE* pb, DWORD cb, Decoded& d)
{
    DerReader top(pb, cb);
    DerElement e;
    switch (kind) {
    case Kind::Bits:
        // The first content byte counts the unused low bits of the last data byte: 0 to 7, and 0
        // when no data follows. Content 05 A0 gives a = 5 and the single data byte A0.
        if (!top.Expect(0x03, e) || e.length == 0 || e.content[0] > 7 ||
            (e.length == 1 && e.content[0] != 0)) {
            return false;
        }
        d.structSize = sizeof(CRYPT_BIT_BLOB);
        d.a = e.content[0];
        d.data.assign(e.content + 1, e.content + e.length);
        d.layout = LayoutBits;
        return true;
    case Kind::Octets:
        if (!top.Expect(0x04, e)) return false;
        d.structSize = sizeof(CRYPT_DATA_BLOB);
        d.data.assign(e.content, e.content + e.length);
        d.layout = LayoutOctets;
        return true;
    case Kind::BasicConstraints: {
        if (!top.Expect(0x30, e)) return false;
        DerReader r(e);
        DerElement item;
        // Both fields are optional. A failed Expect consumes nothing, so an absent field keeps its
        // zero default and an empty SEQUENCE means no CA and no path length. A malformed field
        // stays unread and is caught by the AtEnd test.
        if (r.Expect(0x01, item)) {
            if (item.length != 1) return false;
            d.a = item.content[0] != 0;
        }
        if (r.Expect(0x02, item)) {
            // Five bytes are allowed because a positive number with its top bit set carries a
            // leading zero: 00 FF FF FF FF is 0xFFFFFFFF. A set top bit in the first byte means a
            // negative number and is refused.
            if (item.length == 0 || item.length > 5 || (item.content[0] & 0x80) != 0) return false;
            std::uint64_t v = 0;
            for (size_t i = 0; i < item.length; ++i)
                v = (v << 8) | item.content[i];
            // Five bytes can still exceed 32 bits, as 01 00 00 00 00 does.
            if (v > 0xFFFFFFFFu) return false;
            d.b = TRUE;
            d.c = static_cast<DWORD>(v);
        }
        if (!r.AtEnd()) return false;
        d.structSize = sizeof(CERT_BASIC_CONSTRAINTS2_INFO);
        d.layout = LayoutBasicConstraints;
        return true;
    }
    case Kind::EnhancedKeyUsage: {
        if (!top.Expect(0x30, e)) return false;
        DerReader r(e);
        DerElement oid;
        while (r.Next(oid)) {
            std::string dotted;
            // One element of another type or one malformed identifier fails the whole list.
            if (oid.tag != 0x06 || FAILED(OidFromBer(oid.content, oid.length, &dotted)))
                return false;
            d.strings.push_back(std::move(dotted));
        }
        d.structSize = sizeof(CERT_ENHKEY_USAGE);
        d.layout = LayoutUsage;
        return true;
    }
    default: return false;
    }
}

} // namespace

// Decodes, measures, then delivers in one of three ways: into a new block, into the caller's
// buffer, or as a size only when pvStructInfo is null. Structure and variable data share one
// block, so the pointers inside hold only while that block stays in place, and freeing it releases
// everything.
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, CRYPT_DECODE_PARA* pDecodePara,
                         void* pvStructInfo, DWORD* pcbStructInfo)
{
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || lpszStructType == nullptr ||
        pcbStructInfo == nullptr || (pbEncoded == nullptr && cbEncoded > 0)) {
        return Fail(E_INVALIDARG);
    }
    Kind kind = KindOf(lpszStructType);
    if (kind == Kind::Unknown) return Fail(ERROR_FILE_NOT_FOUND); // no decoder for the type
    Decoded decoded;
    if (!Decode(kind, pbEncoded, cbEncoded, decoded)) return Fail(CRYPT_E_ASN1_BADTAG);
    size_t total = TotalSize(decoded);
    if (total > 0xFFFFFFFFu) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    if (dwFlags & CRYPT_DECODE_ALLOC_FLAG) {
        // With the allocation flag pvStructInfo is the address of a pointer that receives the
        // block, so null cannot serve as a size query here.
        if (pvStructInfo == nullptr) return Fail(E_INVALIDARG);
        void* p = pDecodePara != nullptr && pDecodePara->pfnAlloc != nullptr
                      ? pDecodePara->pfnAlloc(total)
                      : LocalAlloc(LPTR, total);
        if (p == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        // A caller's allocator need not return zeroed memory, and the layouts do not write the
        // padding between fields.
        std::memset(p, 0, total);
        decoded.layout(static_cast<BYTE*>(p), decoded);
        *static_cast<void**>(pvStructInfo) = p;
        *pcbStructInfo = static_cast<DWORD>(total);
        return TRUE;
    }
    if (pvStructInfo != nullptr) {
        if (*pcbStructInfo < total) {
            *pcbStructInfo = static_cast<DWORD>(total);
            return Fail(ERROR_MORE_DATA);
        }
        std::memset(pvStructInfo, 0, total);
        decoded.layout(static_cast<BYTE*>(pvStructInfo), decoded);
    }
    *pcbStructInfo = static_cast<DWORD>(total);
    return TRUE;
}
