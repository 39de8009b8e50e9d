/*
 * Implements the automation VARIANT and the one-dimensional SAFEARRAY: initialising, clearing,
 * deep copying, converting between types and access to array elements. A conversion first resolves
 * a BYREF source into a borrowed value, then ChangeType builds the result in a separate variant,
 * mostly by way of the intermediate Number, and only then is the destination cleared and
 * overwritten. Variants and arrays call each other, as a variant may own an array and an array may
 * hold variants; CopyElement and ClearElement are where ownership of strings, objects and nested
 * variants is taken and given up. Failures before that last step leave the destination as it was.
 */
#include "platform/oleaut/Variant.h"

#include "platform/com/ComInterfaces.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The types a variant may hold by value, without flags. VT_VARIANT is absent because a variant
// holds another only by reference or in an array.
bool IsScalarType(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT: return true;
    default: return false;
    }
}

// Decides whether a type word is one this code can clear or copy. VT_BYREF and VT_ARRAY are the
// only flags accepted; VT_VARIANT needs at least one of them, while VT_EMPTY and VT_NULL may have
// neither, as they have no data to point to.
bool IsValidType(VARTYPE vt)
{
    const VARTYPE base = vt & VT_TYPEMASK;
    if ((vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY)) != 0) return false;
    if ((vt & (VT_BYREF | VT_ARRAY)) != 0 && base == VT_VARIANT) return true;
    if ((vt & (VT_BYREF | VT_ARRAY)) != 0 && (base == VT_EMPTY || base == VT_NULL)) return false;
    return IsScalarType(base);
}

// Bytes of one element of an array of vt; 0 for a type arrays cannot hold.
ULONG ElementSize(VARTYPE vt)
{
    switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

// An array block: the element type sits in the 4 bytes before the descriptor, as callers that
// read it there expect.
constexpr size_t kArrayPrefix = 16;
// Arrays are kept below 2 GiB of element data.
constexpr size_t kMaxArrayBytes = 0x7FFFFFFF;

// Valid only for descriptors made by SafeArrayCreate, which puts the type in front of them. It is
// copied with memcpy as it lies outside the descriptor.
VARTYPE StoredVartype(const SAFEARRAY* psa)
{
    DWORD vt;
    std::memcpy(&vt, reinterpret_cast<const BYTE*>(psa) - sizeof vt, sizeof vt);
    return static_cast<VARTYPE>(vt);
}

void* ElementAt(SAFEARRAY* psa, ULONG index)
{
    return static_cast<BYTE*>(psa->pvData) + static_cast<size_t>(index) * psa->cbElements;
}

// Releases what the element owns and zeroes it.
void ClearElement(VARTYPE vt, void* pElement)
{
    switch (vt) {
    case VT_BSTR: SysFreeString(*static_cast<BSTR*>(pElement)); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (auto* p = *static_cast<IUnknown**>(pElement)) p->Release();
        break;
    case VT_VARIANT: VariantClear(static_cast<VARIANT*>(pElement)); break;
    default: break;
    }
    // Zeroing leaves a null pointer or an empty variant behind, so clearing the same slot again
    // releases nothing twice.
    std::memset(pElement, 0, ElementSize(vt));
}

// Copies an element into zeroed (or cleared) storage.
HRESULT CopyElement(VARTYPE vt, void* pDest, const void* pSrc)
{
    switch (vt) {
    case VT_BSTR: {
        BSTR src = *static_cast<const BSTR*>(pSrc);
        BSTR copy = nullptr;
        if (src != nullptr) {
            // The copy goes by byte length, not up to a NUL, so embedded NULs and an odd last byte
            // survive.
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(pDest) = copy;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* p = *static_cast<IUnknown* const*>(pSrc);
        if (p != nullptr) p->AddRef();
        *static_cast<IUnknown**>(pDest) = p;
        return S_OK;
    }
    case VT_VARIANT:
        // VariantCopy clears its destination first. Without this, leftover bytes in the caller's
        // buffer would be taken for a value to release.
        VariantInit(static_cast<VARIANT*>(pDest));
        return VariantCopy(static_cast<VARIANT*>(pDest), static_cast<const VARIANT*>(pSrc));
    default: std::memcpy(pDest, pSrc, ElementSize(vt)); return S_OK;
    }
}

HRESULT CheckIndex(SAFEARRAY* psa, const LONG* rgIndices, ULONG& index)
{
    if (psa == nullptr || rgIndices == nullptr) return E_INVALIDARG;
    // The subtraction is done in 64 bits, so extreme bounds cannot overflow. With lower bound 1
    // and 3 elements, index 3 gives offset 2 and passes, while index 4 gives 3 and is refused.
    const LONGLONG offset = static_cast<LONGLONG>(rgIndices[0]) - psa->rgsabound[0].lLbound;
    if (offset < 0 || offset >= static_cast<LONGLONG>(psa->rgsabound[0].cElements))
        return DISP_E_BADINDEX;
    index = static_cast<ULONG>(offset);
    return S_OK;
}

// --- Conversions ---------------------------------------------------------------------------

// A number on its way between types: exact as an integer where it was one.
struct Number {
    // Tells which of the two fields below counts. Integers stay apart because a double has only 53
    // bits of precision: 9007199254740993 would come back as 9007199254740992.
    bool isInteger = true;
    LONGLONG i = 0;
    double d = 0;
    double AsDouble() const { return isInteger ? static_cast<double>(i) : d; }
};

// Text longer than this is no number anyone writes: it is refused before it is read.
constexpr size_t kMaxNumberText = 512;

bool IsBlank(OLECHAR c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Reads text as oleaut reads a number in the English locale.
HRESULT ParseNumber(BSTR text, Number& out)
{
    const UINT length = SysStringLen(text);
    UINT begin = 0, end = length;
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    // Empty or blank text is a type mismatch, not zero; a null BSTR has length 0 and ends here
    // too.
    if (begin == end || end - begin > kMaxNumberText) return DISP_E_TYPEMISMATCH;
    std::string ascii;
    bool digits = false, real = false;
    // Only digits, signs, a point and an exponent letter pass, which keeps out words from_chars
    // would accept, such as "inf" and "nan". Whether the characters stand in a valid order is left
    // to from_chars.
    for (UINT k = begin; k < end; ++k) {
        const OLECHAR c = text[k];
        if (c >= u'0' && c <= u'9') {
            digits = true;
        } else if (c == u'.' || c == u'e' || c == u'E') {
            real = true;
        } else if (c != u'+' && c != u'-') {
            return DISP_E_TYPEMISMATCH;
        }
        ascii += static_cast<char>(c);
    }
    if (!digits) return DISP_E_TYPEMISMATCH;
    const char* first = ascii.data();
    const char* last = first + ascii.size();
    if (*first == '+') ++first; // from_chars takes no plus sign
    if (first == last || *first == '+') return DISP_E_TYPEMISMATCH;
    // Text without a point or exponent is tried as an integer first, to keep all its digits.
    // "9223372036854775808" is one too large for that and falls through to be read as a double.
    if (!real) {
        LONGLONG value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc() && ptr == last) {
            out = Number{true, value, 0};
            return S_OK;
        }
        if (ec != std::errc::result_out_of_range || ptr != last) return DISP_E_TYPEMISMATCH;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // from_chars stops at the first character that does not fit, so "1.2.3" leaves a remainder and
    // is a mismatch. This test comes before the range test so that malformed text is not reported
    // as an overflow.
    if (ptr != last) return DISP_E_TYPEMISMATCH;
    if (ec == std::errc::result_out_of_range || !std::isfinite(value)) return DISP_E_OVERFLOW;
    if (ec != std::errc()) return DISP_E_TYPEMISMATCH;
    out = Number{false, 0, value};
    return S_OK;
}

// Folds only the letters A to Z of text, so ascii must be given in lower case.
bool EqualsIgnoringCase(BSTR text, const char* ascii)
{
    const UINT length = SysStringLen(text);
    if (length != std::strlen(ascii)) return false;
    for (UINT k = 0; k < length; ++k) {
        OLECHAR c = text[k];
        if (c >= u'A' && c <= u'Z') c = static_cast<OLECHAR>(c - u'A' + u'a');
        if (c != static_cast<OLECHAR>(ascii[k])) return false;
    }
    return true;
}

// Half to even, as oleaut rounds reals into integers.
double RoundHalfEven(double d)
{
    // floor makes the fraction non-negative for negative numbers too. 2.5 gives 2 and 3.5 gives 4;
    // -2.5 has floor -3, which is odd, and so becomes -2.
    const double lower = std::floor(d);
    const double fraction = d - lower;
    if (fraction > 0.5) return lower + 1;
    if (fraction < 0.5) return lower;
    return std::fmod(lower, 2) == 0 ? lower : lower + 1;
}

// The source's numeric value; DISP_E_TYPEMISMATCH for types that have none.
HRESULT ToNumber(const VARIANT& v, Number& out)
{
    switch (v.vt) {
    case VT_EMPTY: out = Number{}; return S_OK;
    case VT_I1: out = Number{true, v.cVal, 0}; return S_OK;
    case VT_UI1: out = Number{true, v.bVal, 0}; return S_OK;
    case VT_I2: out = Number{true, v.iVal, 0}; return S_OK;
    case VT_UI2: out = Number{true, v.uiVal, 0}; return S_OK;
    case VT_I4: out = Number{true, v.lVal, 0}; return S_OK;
    case VT_INT: out = Number{true, v.intVal, 0}; return S_OK;
    case VT_UI4: out = Number{true, v.ulVal, 0}; return S_OK;
    case VT_UINT: out = Number{true, v.uintVal, 0}; return S_OK;
    case VT_I8: out = Number{true, v.llVal, 0}; return S_OK;
    case VT_UI8:
        // A value above the signed 64-bit maximum does not fit the integer field and goes on as a
        // double, rounded to the nearest one.
        if (v.ullVal <= static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()))
            out = Number{true, static_cast<LONGLONG>(v.ullVal), 0};
        else
            out = Number{false, 0, static_cast<double>(v.ullVal)};
        return S_OK;
    case VT_R4: out = Number{false, 0, v.fltVal}; return S_OK;
    case VT_R8:
    case VT_DATE: out = Number{false, 0, v.dblVal}; return S_OK;
    // Currency is stored as a count of ten-thousandths: 12345 stands for 1.2345.
    case VT_CY: out = Number{false, 0, static_cast<double>(v.cyVal.int64) / 10000}; return S_OK;
    // True is -1 in automation, whatever nonzero value the variant holds.
    case VT_BOOL: out = Number{true, v.boolVal != 0 ? -1 : 0, 0}; return S_OK;
    case VT_BSTR: return ParseNumber(v.bstrVal, out);
    default: return DISP_E_TYPEMISMATCH;
    }
}

// An integer of the range [low, high], rounding a real half to even.
HRESULT ToInteger(const Number& n, LONGLONG low, ULONGLONG high, ULONGLONG& bits)
{
    if (n.isInteger) {
        // The sign is tested before the cast, as a negative number cast to unsigned would look
        // huge. With low 0, every negative number overflows.
        if (n.i < low || (n.i > 0 && static_cast<ULONGLONG>(n.i) > high)) return DISP_E_OVERFLOW;
        bits = static_cast<ULONGLONG>(n.i);
        return S_OK;
    }
    if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
    // Rounding comes before the range test, so for a byte 255.4 becomes 255 and passes, while
    // 255.5 becomes 256 and overflows.
    const double r = RoundHalfEven(n.d);
    // high + 1 is a power of two, exact as a double; so is low.
    if (r < static_cast<double>(low) || r >= static_cast<double>(high) + 1.0)
        return DISP_E_OVERFLOW;
    // A negative result passes through the signed type first, because casting a negative double
    // straight to unsigned is undefined. The bits are then its two's complement form.
    bits = r < 0 ? static_cast<ULONGLONG>(static_cast<LONGLONG>(r)) : static_cast<ULONGLONG>(r);
    return S_OK;
}

// Integer targets only compute bits in the first switch and are stored in the second; the real,
// currency and boolean targets are finished in the first and return there. A failure leaves out
// untouched.
HRESULT NumberToVariant(const Number& n, VARTYPE vt, VARIANT& out)
{
    ULONGLONG bits = 0;
    HRESULT hr = S_OK;
    constexpr LONGLONG kI8Min = std::numeric_limits<LONGLONG>::min();
    switch (vt) {
    case VT_I1: hr = ToInteger(n, INT8_MIN, INT8_MAX, bits); break;
    case VT_UI1: hr = ToInteger(n, 0, UINT8_MAX, bits); break;
    case VT_I2: hr = ToInteger(n, INT16_MIN, INT16_MAX, bits); break;
    case VT_UI2: hr = ToInteger(n, 0, UINT16_MAX, bits); break;
    case VT_I4:
    case VT_INT: hr = ToInteger(n, INT32_MIN, INT32_MAX, bits); break;
    case VT_UI4:
    case VT_UINT: hr = ToInteger(n, 0, UINT32_MAX, bits); break;
    case VT_I8: hr = ToInteger(n, kI8Min, INT64_MAX, bits); break;
    case VT_UI8: hr = ToInteger(n, 0, UINT64_MAX, bits); break;
    case VT_R4: {
        const double d = n.AsDouble();
        // Only finite values are tested against the float range; an infinity or NaN is passed on
        // as such.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
        out.vt = VT_R4;
        out.fltVal = static_cast<FLOAT>(d);
        return S_OK;
    }
    case VT_R8:
    case VT_DATE:
        out.vt = vt;
        out.dblVal = n.AsDouble();
        return S_OK;
    case VT_CY: {
        // Digits past the fourth decimal are rounded away: 1.23456 scales to about 12345.6 and is
        // stored as 12346, which is 1.2346.
        const double scaled = n.AsDouble() * 10000;
        Number cents{false, 0, scaled};
        hr = ToInteger(cents, kI8Min, INT64_MAX, bits);
        if (FAILED(hr)) return hr;
        out.vt = VT_CY;
        out.cyVal.int64 = static_cast<LONGLONG>(bits);
        return S_OK;
    }
    case VT_BOOL:
        out.vt = VT_BOOL;
        out.boolVal = n.AsDouble() != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    default: return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    out.vt = vt;
    // The narrow stores below write only part of the union; this makes the remaining bytes zero.
    out.ullVal = 0;
    // Signed and unsigned types of one width share storage, so the unsigned member serves both.
    // For VT_I2 the value -1 is cut to 0xFFFF, which iVal reads as -1 again.
    switch (vt) {
    case VT_I1:
    case VT_UI1: out.bVal = static_cast<BYTE>(bits); break;
    case VT_I2:
    case VT_UI2: out.uiVal = static_cast<USHORT>(bits); break;
    case VT_I4:
    case VT_INT:
    case VT_UI4:
    case VT_UINT: out.ulVal = static_cast<ULONG>(bits); break;
    default: out.ullVal = bits; break;
    }
    return S_OK;
}

// Plain widening of each byte, enough for the ASCII that ToText produces. Empty text still gives
// an allocated, empty BSTR, so null means that memory ran out.
BSTR AllocAscii(const char* text)
{
    std::u16string wide;
    for (const char* p = text; *p != 0; ++p)
        wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

HRESULT ToText(const VARIANT& v, USHORT wFlags, VARIANT& out)
{
    char buf[64];
    switch (v.vt) {
    case VT_EMPTY: buf[0] = 0; break;
    case VT_BOOL:
        // Both flags give the same English words; without them true is "-1" and false is "0".
        if ((wFlags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0)
            std::snprintf(buf, sizeof buf, "%s", v.boolVal != 0 ? "True" : "False");
        else
            std::snprintf(buf, sizeof buf, "%d", v.boolVal != 0 ? -1 : 0);
        break;
    case VT_R4: std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(v.fltVal)); break;
    case VT_R8: std::snprintf(buf, sizeof buf, "%.15G", v.dblVal); break;
    case VT_CY: std::snprintf(buf, sizeof buf, "%.15G", v.cyVal.int64 / 10000.0); break;
    // Handled apart from the other integers because ToNumber turns large unsigned values into
    // doubles, which would lose digits.
    case VT_UI8:
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.ullVal));
        break;
    default: {
        Number n;
        // The remaining integer types are printed through Number. Dates have a numeric value but
        // no text form here, so they are refused.
        if (v.vt == VT_DATE || FAILED(ToNumber(v, n)) || !n.isInteger) return DISP_E_TYPEMISMATCH;
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n.i));
        break;
    }
    }
    out.vt = VT_BSTR;
    out.bstrVal = AllocAscii(buf);
    return out.bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToBool(const VARIANT& v, VARIANT& out)
{
    // The two words are tried before numbers and must match whole: " true" with a leading blank
    // goes on to ParseNumber and is a mismatch, while "2" gives true.
    if (v.vt == VT_BSTR) {
        if (EqualsIgnoringCase(v.bstrVal, "true") || EqualsIgnoringCase(v.bstrVal, "false")) {
            out.vt = VT_BOOL;
            out.boolVal = EqualsIgnoringCase(v.bstrVal, "true") ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
    }
    Number n;
    HRESULT hr = ToNumber(v, n);
    return FAILED(hr) ? hr : NumberToVariant(n, VT_BOOL, out);
}

// The value a BYREF variant points to, as a variant that owns nothing.
HRESULT Dereference(const VARIANT* pSrc, VARIANT& value)
{
    // A VARIANT may point at a VARIANT that points at another: a few steps are followed, a
    // loop is not.
    for (int depth = 0; (pSrc->vt & VT_BYREF) != 0; ++depth) {
        // The count starts at 0, so five BYREF levels are followed and a sixth is refused, which
        // also ends a variant that points at itself.
        if (depth > 4 || pSrc->byref == nullptr) return E_INVALIDARG;
        const VARTYPE base = static_cast<VARTYPE>(pSrc->vt & ~VT_BYREF);
        if (base == VT_VARIANT) {
            pSrc = pSrc->pvarVal;
            continue;
        }
        VariantInit(&value);
        value.vt = base;
        if ((base & VT_ARRAY) != 0) {
            // Only the array pointer is taken over; the array still belongs to the variable
            // referred to, so value must not be cleared.
            value.parray = *pSrc->pparray;
            return S_OK;
        }
        const ULONG size = ElementSize(base);
        if (size == 0) return DISP_E_BADVARTYPE;
        // Only the referenced type's own size is read, since the target may be as small as one
        // byte. VariantInit has already zeroed the rest of the union.
        std::memcpy(&value.llVal, pSrc->byref, size);
        return S_OK;
    }
    // A flat copy that borrows the source's string, object or array; callers make their own copies
    // from it and never clear it.
    value = *pSrc;
    return S_OK;
}

// out must come in empty. The order of tests matters: equal types are copied whatever they are,
// arrays and VT_NULL included, and any value may become VT_EMPTY; only after that are null,
// arrays, objects and errors refused or treated specially.
HRESULT ChangeType(VARIANT& out, const VARIANT& v, USHORT wFlags, VARTYPE vt)
{
    if (v.vt == vt) return VariantCopy(&out, &v);
    if (vt == VT_EMPTY) return S_OK;
    if (v.vt == VT_NULL || vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if ((v.vt & VT_ARRAY) != 0) return DISP_E_TYPEMISMATCH;
    if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
        if (v.punkVal == nullptr) return DISP_E_TYPEMISMATCH;
        if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
            void* p = nullptr;
            if (FAILED(v.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                                 &p)))
                return DISP_E_TYPEMISMATCH;
            // QueryInterface has already added the reference that out now owns, so no AddRef
            // follows.
            out.vt = vt;
            out.punkVal = static_cast<IUnknown*>(p);
            return S_OK;
        }
        // An object stands for its value property.
        IDispatch* pDisp = nullptr;
        if ((wFlags & VARIANT_NOVALUEPROP) != 0 ||
            FAILED(v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDisp))))
            return DISP_E_TYPEMISMATCH;
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        VARIANT value;
        VariantInit(&value);
        HRESULT hr = pDisp->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT,
                                   DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
        pDisp->Release();
        // The value is converted with VARIANT_NOVALUEPROP set, and a value that is itself an
        // object is refused, so the lookup goes one object deep. Any failure of Invoke is reported
        // as a type mismatch.
        if (SUCCEEDED(hr))
            hr = (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN)
                     ? DISP_E_TYPEMISMATCH
                     : ChangeType(out, value, wFlags | VARIANT_NOVALUEPROP, vt);
        else
            hr = DISP_E_TYPEMISMATCH;
        // Runs on success and failure alike; by then out holds its own copy of anything it took
        // from value.
        VariantClear(&value);
        return hr;
    }
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN || vt == VT_ERROR || v.vt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_BSTR) return ToText(v, wFlags, out);
    if (vt == VT_BOOL) return ToBool(v, out);
    Number n;
    HRESULT hr = ToNumber(v, n);
    return FAILED(hr) ? hr : NumberToVariant(n, vt, out);
}

} // namespace

void VariantInit(VARIANTARG* pvarg)
{
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof *pvarg);
}

// Releases what the variant owns and leaves it VT_EMPTY. A BYREF variant owns nothing, so only its
// fields are reset. On failure, for an unknown type or a locked array, the variant keeps its
// contents.
HRESULT VariantClear(VARIANTARG* pvarg)
{
    if (pvarg == nullptr) return E_INVALIDARG;
    if (!IsValidType(pvarg->vt)) return DISP_E_BADVARTYPE;
    if ((pvarg->vt & VT_BYREF) == 0) {
        if ((pvarg->vt & VT_ARRAY) != 0) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            if (FAILED(hr)) return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if ((pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) &&
                   pvarg->punkVal != nullptr) {
            pvarg->punkVal->Release();
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc)
{
    if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if (!IsValidType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    if (pvargDest == pvargSrc) return S_OK;
    // The new value is completed in a local before the destination is cleared. This keeps the
    // source alive if it lies inside something the destination owns, and leaves the destination
    // unchanged when copying fails.
    VARIANT copy = *pvargSrc;
    if ((copy.vt & VT_BYREF) == 0) {
        if ((copy.vt & VT_ARRAY) != 0 && copy.parray != nullptr) {
            HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
            if (FAILED(hr)) return hr;
        } else if (copy.vt == VT_BSTR || copy.vt == VT_DISPATCH || copy.vt == VT_UNKNOWN) {
            // BSTR and interface pointers lie in the same union storage as llVal, so its address
            // serves for each of them.
            HRESULT hr = CopyElement(copy.vt, &copy.llVal, &pvargSrc->llVal);
            if (FAILED(hr)) return hr;
        }
    }
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        // The destination could not be cleared, for example because its array is locked; the
        // finished copy has no owner and is released here.
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc)
{
    if (pvarDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    VARIANT value;
    HRESULT hr = Dereference(pvargSrc, value);
    if (FAILED(hr)) return hr;
    // VariantCopy checks the type of the resolved value and takes a deep copy, so value itself
    // needs no clearing.
    return VariantCopy(pvarDest, &value);
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt)
{
    // The locale is passed on for form only: the Ex version ignores it and converts by the same
    // rules for every locale.
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID /*lcid*/,
                            USHORT wFlags, VARTYPE vt)
{
    if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
    if (!IsValidType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
    // An array type passes as a target, but ChangeType can satisfy it only when the source has
    // exactly that type.
    if ((vt & VT_BYREF) != 0 || vt == VT_VARIANT || ((vt & VT_ARRAY) == 0 && !IsScalarType(vt)))
        return DISP_E_BADVARTYPE;
    VARIANT value;
    HRESULT hr = Dereference(pvarSrc, value);
    if (FAILED(hr)) return hr;
    VARIANT out;
    VariantInit(&out);
    hr = ChangeType(out, value, wFlags, vt);
    if (FAILED(hr)) return hr;
    // pvargDest may be the source: out owns copies of all it needs.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    *pvargDest = out;
    return S_OK;
}

// Makes a zero-filled array of one dimension; any other count gives null, as do an unsupported
// type, too much data and lack of memory. Zeroed elements are valid as they stand: null strings
// and objects, empty variants.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound)
{
    const ULONG size = ElementSize(vt);
    if (cDims != 1 || rgsabound == nullptr || size == 0) return nullptr;
    // Multiplied as size_t so that a 64-bit build sees the true size: 0x40000000 elements of 4
    // bytes make 0x100000000 and are refused, where 32 bits would wrap to 0.
    const size_t bytes = static_cast<size_t>(rgsabound[0].cElements) * size;
    if (bytes > kMaxArrayBytes) return nullptr;
    auto* pBlock = static_cast<BYTE*>(std::calloc(1, kArrayPrefix + sizeof(SAFEARRAY)));
    if (pBlock == nullptr) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(pBlock + kArrayPrefix);
    const DWORD storedVt = vt;
    std::memcpy(pBlock + kArrayPrefix - sizeof storedVt, &storedVt, sizeof storedVt);
    psa->cDims = 1;
    psa->cbElements = size;
    psa->fFeatures = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) psa->fFeatures |= FADF_BSTR;
    if (vt == VT_UNKNOWN) psa->fFeatures |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH) psa->fFeatures |= FADF_DISPATCH;
    if (vt == VT_VARIANT) psa->fFeatures |= FADF_VARIANT;
    psa->rgsabound[0] = rgsabound[0];
    // An array without elements still gets one byte, so null here always means that memory ran
    // out.
    psa->pvData = std::calloc(bytes > 0 ? bytes : 1, 1);
    if (psa->pvData == nullptr) {
        std::free(pBlock);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements)
{
    SAFEARRAYBOUND bound = {cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa)
{
    if (psa == nullptr) return S_OK;
    // Tested before anything is released, so a locked array stays whole and the caller can try
    // again after unlocking.
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    const VARTYPE vt = StoredVartype(psa);
    for (ULONG k = 0; k < psa->rgsabound[0].cElements; ++k)
        ClearElement(vt, ElementAt(psa, k));
    std::free(psa->pvData);
    // The allocation begins at the prefix, not at the descriptor callers hold, so free needs the
    // pointer moved back.
    std::free(reinterpret_cast<BYTE*>(psa) - kArrayPrefix);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa)
{
    return psa != nullptr ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa)
{
    return psa != nullptr ? psa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt)
{
    if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
    *pvt = StoredVartype(psa);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound)
{
    if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
    if (nDim != 1) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

// The last valid index, computed in 64 bits: lower bound 1 with 3 elements gives 3, and an empty
// array with lower bound 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound)
{
    if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
    if (nDim != 1) return DISP_E_BADINDEX;
    *plUbound = static_cast<LONG>(static_cast<LONGLONG>(psa->rgsabound[0].lLbound) +
                                  psa->rgsabound[0].cElements - 1);
    return S_OK;
}

// Locks are counted, and each needs its own unlock. While any is held, SafeArrayDestroy refuses,
// and so does VariantClear on a variant that owns the array.
HRESULT SafeArrayLock(SAFEARRAY* psa)
{
    if (psa == nullptr) return E_INVALIDARG;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa)
{
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

// Takes a lock along with the pointer, so the data cannot be destroyed until SafeArrayUnaccessData
// gives it back.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData)
{
    if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa)
{
    return SafeArrayUnlock(psa);
}

// pv receives a copy the caller owns and must release. Whatever pv held before is overwritten, not
// released.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv)
{
    ULONG index = 0;
    HRESULT hr = CheckIndex(psa, rgIndices, index);
    if (FAILED(hr)) return hr;
    if (pv == nullptr) return E_INVALIDARG;
    return CopyElement(StoredVartype(psa), pv, ElementAt(psa, index));
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv)
{
    ULONG index = 0;
    HRESULT hr = CheckIndex(psa, rgIndices, index);
    if (FAILED(hr)) return hr;
    const VARTYPE vt = StoredVartype(psa);
    // A BSTR element is passed as the string itself, the others by address.
    const void* pSrc = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH ? &pv : pv;
    // Null can occur only for types passed by address. For strings and objects pSrc is the address
    // of pv itself, so a null pv is stored as a null element.
    if (pSrc == nullptr) return E_INVALIDARG;
    alignas(VARIANT) BYTE copy[sizeof(VARIANT)] = {};
    // Copying before clearing keeps the old element if the copy fails, and makes it possible to
    // put an element's own string or object back into its slot.
    hr = CopyElement(vt, copy, pSrc);
    if (FAILED(hr)) return hr;
    ClearElement(vt, ElementAt(psa, index));
    // Moves the finished copy into the slot as plain bytes; the array now owns it, so the local
    // buffer is not cleared.
    std::memcpy(ElementAt(psa, index), copy, psa->cbElements);
    return S_OK;
}

// Copies every element in depth; the new array starts without locks. A null source is no error and
// gives a null result.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut)
{
    if (ppsaOut == nullptr) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (psa == nullptr) return S_OK;
    const VARTYPE vt = StoredVartype(psa);
    SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
    if (copy == nullptr) return E_OUTOFMEMORY;
    for (ULONG k = 0; k < psa->rgsabound[0].cElements; ++k) {
        HRESULT hr = CopyElement(vt, ElementAt(copy, k), ElementAt(psa, k));
        if (FAILED(hr)) {
            // Elements not yet reached are still zero, so destroying the partly filled copy
            // releases only what was copied.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}
