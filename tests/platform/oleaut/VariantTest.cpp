/*
 * Checks conversion between VARIANT types and the one-dimensional SAFEARRAY. Most of it is tables:
 * each row fills a source variant, calls VariantChangeType, and compares the status and either the
 * converted value or an untouched destination. Var owns what a variant holds, so a test that stops
 * early still frees its strings. The array test goes through creation, bounds, element access,
 * deep copy and locking in that order, and leaves the final destruction to the variant that holds
 * the array.
 */
#include "platform/oleaut/Variant.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

// A VARIANT that clears itself.
struct Var : VARIANT {
    Var() { VariantInit(this); }
    // Frees by the type in vt, so vt and the value must match whenever a Var goes out of scope.
    ~Var() { VariantClear(this); }
    // A plain copy would hold the same string pointer, and both destructors would free it.
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    static void Text(Var& v, const std::u16string& s)
    {
        // Frees an earlier value before its pointer is overwritten.
        VariantClear(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    }
};

std::u16string TextOf(const VARIANT& v)
{
    // Valid for VT_BSTR only, since bstrVal shares its memory with the other value fields. A null
    // string reads as empty, and the stored length keeps any NUL inside the text.
    return v.bstrVal != nullptr ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
}

TEST(VariantChangeType, TextToNumbersAndBool)
{
    // Text that is no number at all is a type mismatch, while a number outside the target's range
    // is an overflow, even one too long for 64 bits. Fractions round half to even, so 2.5 gives 2
    // and 3.5 gives 4. A nonzero number counts as true, so 2 becomes VARIANT_TRUE and reads back
    // as -1.
    const struct {
        const char16_t* text;
        VARTYPE vt;
        HRESULT hr;
        double value; // the result read as a number (VARIANT_TRUE is -1)
    } cases[] = {
        {u"true", VT_BOOL, S_OK, -1},
        {u"FALSE", VT_BOOL, S_OK, 0},
        {u"0", VT_BOOL, S_OK, 0},
        {u"-1", VT_BOOL, S_OK, -1},
        {u"2", VT_BOOL, S_OK, -1},
        {u"junk", VT_BOOL, DISP_E_TYPEMISMATCH, 0},
        {u"", VT_BOOL, DISP_E_TYPEMISMATCH, 0},
        {u"42", VT_I4, S_OK, 42},
        {u"  -7 ", VT_I4, S_OK, -7},
        {u"+8", VT_I4, S_OK, 8},
        {u"2.5", VT_I4, S_OK, 2},
        {u"3.5", VT_I4, S_OK, 4},
        {u"1e3", VT_I4, S_OK, 1000},
        {u"2147483647", VT_I4, S_OK, 2147483647},
        {u"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
        {u"-2147483649", VT_I4, DISP_E_OVERFLOW, 0},
        {u"99999999999999999999999", VT_I4, DISP_E_OVERFLOW, 0},
        {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"1 2", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"--1", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"2.5", VT_R8, S_OK, 2.5},
        {u"-0.125", VT_R8, S_OK, -0.125},
        {u"1e400", VT_R8, DISP_E_OVERFLOW, 0},
        {u"abc", VT_R8, DISP_E_TYPEMISMATCH, 0},
        {u"1e39", VT_R4, DISP_E_OVERFLOW, 0},
        {u"300", VT_UI1, DISP_E_OVERFLOW, 0},
        {u"255", VT_UI1, S_OK, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::u16string(c.text).size()) + " to vt " +
                     std::to_string(c.vt));
        Var src, dst;
        Var::Text(src, c.text);
        // A known value in the destination makes it visible if a failed conversion writes to it.
        dst.vt = VT_I4;
        dst.lVal = 1234;
        EXPECT_EQ(c.hr, VariantChangeType(&dst, &src, 0, c.vt));
        if (FAILED(c.hr)) {
            EXPECT_EQ(VT_I4, dst.vt); // left as it was
            EXPECT_EQ(1234, dst.lVal);
            continue;
        }
        ASSERT_EQ(c.vt, dst.vt);
        // A second conversion to VT_R8 lets one column of doubles check results of different
        // types.
        Var number;
        ASSERT_EQ(S_OK, VariantChangeType(&number, &dst, 0, VT_R8));
        EXPECT_EQ(c.value, number.dblVal);
    }
    // A number text of absurd length is refused before it is read.
    Var longText, out;
    // This is a mismatch and not an overflow, unlike the shorter run of nines in the table, so the
    // two limits can be told apart.
    Var::Text(longText, std::u16string(100000, u'1'));
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &longText, 0, VT_R8));
}

TEST(VariantChangeType, RealsToIntegersRoundHalfToEven)
{
    // The range is checked after rounding. 2147483647.5 rounds to 2147483648 and overflows, while
    // -2147483648.5 rounds to the even -2147483648 and fits. In the same way -0.5 becomes 0 and
    // fits an unsigned byte, but -0.6 becomes -1 and does not.
    const struct {
        double value;
        VARTYPE vt;
        HRESULT hr;
        LONGLONG expected;
    } cases[] = {
        {2.5, VT_I4, S_OK, 2},
        {3.5, VT_I4, S_OK, 4},
        {-2.5, VT_I4, S_OK, -2},
        {-3.5, VT_I4, S_OK, -4},
        {0.5, VT_I4, S_OK, 0},
        {1.4999, VT_I4, S_OK, 1},
        {2147483647.4, VT_I4, S_OK, 2147483647},
        {2147483647.5, VT_I4, DISP_E_OVERFLOW, 0},
        {-2147483648.5, VT_I4, S_OK, -2147483648LL},
        {-2147483649.0, VT_I4, DISP_E_OVERFLOW, 0},
        {1e10, VT_I4, DISP_E_OVERFLOW, 0},
        {std::numeric_limits<double>::quiet_NaN(), VT_I4, DISP_E_OVERFLOW, 0},
        {std::numeric_limits<double>::infinity(), VT_I4, DISP_E_OVERFLOW, 0},
        {32767.5, VT_I2, DISP_E_OVERFLOW, 0},
        {-0.5, VT_UI1, S_OK, 0},
        {-0.6, VT_UI1, DISP_E_OVERFLOW, 0},
        {9.3e18, VT_I8, DISP_E_OVERFLOW, 0},
        {-9.2e18, VT_I8, S_OK, -9200000000000000000LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " to vt " + std::to_string(c.vt));
        Var src, dst;
        src.vt = VT_R8;
        src.dblVal = c.value;
        EXPECT_EQ(c.hr, VariantChangeType(&dst, &src, 0, c.vt));
        if (FAILED(c.hr)) {
            // The destination stays empty, as the constructor left it.
            EXPECT_EQ(VT_EMPTY, dst.vt);
            continue;
        }
        ASSERT_EQ(c.vt, dst.vt);
        // Reads the field that matches the type, since the rest of the union need not hold a
        // meaningful value.
        LONGLONG got = c.vt == VT_I4    ? dst.lVal
                       : c.vt == VT_I2  ? dst.iVal
                       : c.vt == VT_UI1 ? dst.bVal
                                        : dst.llVal;
        EXPECT_EQ(c.expected, got);
    }
}

TEST(VariantChangeType, ValuesToTextAndMismatches)
{
    const struct {
        const char* name;
        VARTYPE vt;
        LONGLONG bits;
        USHORT flags;
        const char16_t* text;
    } toText[] = {
        {"true", VT_BOOL, VARIANT_TRUE, 0, u"-1"},
        {"false", VT_BOOL, VARIANT_FALSE, 0, u"0"},
        {"true as a word", VT_BOOL, VARIANT_TRUE, VARIANT_ALPHABOOL, u"True"},
        {"negative", VT_I4, -12, 0, u"-12"},
        {"empty", VT_EMPTY, 0, 0, u""},
    };
    for (const auto& c : toText) {
        SCOPED_TRACE(c.name);
        Var src, dst;
        src.vt = c.vt;
        src.llVal = c.bits;
        // VARIANT_TRUE is -1 and would fill all 64 bits. The cast keeps 0xFFFF in the low 16 bits,
        // where a little-endian machine finds boolVal, and zeros above.
        if (c.vt == VT_BOOL) src.llVal = static_cast<USHORT>(c.bits);
        ASSERT_EQ(S_OK, VariantChangeType(&dst, &src, c.flags, VT_BSTR));
        EXPECT_EQ(std::u16string(c.text), TextOf(dst));
    }
    // Reals are written with up to 15 significant digits: one third stops after 15 threes, and 0.1
    // does not show its binary error. A whole number gets no decimal point.
    const struct {
        double value;
        const char16_t* text;
    } reals[] = {{2.5, u"2.5"}, {0.1, u"0.1"}, {-3, u"-3"}, {1.0 / 3, u"0.333333333333333"}};
    for (const auto& c : reals) {
        SCOPED_TRACE(c.value);
        Var src, dst;
        src.vt = VT_R8;
        src.dblVal = c.value;
        ASSERT_EQ(S_OK, VariantChangeType(&dst, &src, 0, VT_BSTR));
        EXPECT_EQ(std::u16string(c.text), TextOf(dst));
    }

    // A valid type that has no conversion gives a mismatch. A type that is unknown, or that cannot
    // be a target, such as a reference or VT_VARIANT, gives DISP_E_BADVARTYPE.
    const struct {
        const char* name;
        VARTYPE from;
        VARTYPE to;
        HRESULT hr;
    } refused[] = {
        {"null to a number", VT_NULL, VT_I4, DISP_E_TYPEMISMATCH},
        {"error to a number", VT_ERROR, VT_I4, DISP_E_TYPEMISMATCH},
        {"a number to an object", VT_I4, VT_DISPATCH, DISP_E_TYPEMISMATCH},
        {"a null object to text", VT_DISPATCH, VT_BSTR, DISP_E_TYPEMISMATCH},
        {"an unknown source type", 15, VT_I4, DISP_E_BADVARTYPE},
        {"to a reference", VT_I4, VT_BYREF | VT_I4, DISP_E_BADVARTYPE},
        {"to a VARIANT", VT_I4, VT_VARIANT, DISP_E_BADVARTYPE},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Var src, dst;
        src.vt = c.from;
        EXPECT_EQ(c.hr, VariantChangeType(&dst, &src, 0, c.to));
        EXPECT_EQ(VT_EMPTY, dst.vt);
        src.vt = VT_EMPTY; // nothing of it to free
    }
}

TEST(VariantChangeType, ReferencesAndInPlace)
{
    LONG n = 17;
    Var ref, dst;
    ref.vt = VT_BYREF | VT_I4;
    // The variant only points at n, so n must outlive it and clearing the variant frees nothing.
    ref.plVal = &n;
    ASSERT_EQ(S_OK, VariantChangeType(&dst, &ref, 0, VT_BSTR));
    EXPECT_EQ(u"17", TextOf(dst));
    // A VARIANT reference is followed.
    Var inner;
    inner.vt = VT_R8;
    inner.dblVal = 4.5;
    Var outer;
    outer.vt = VT_BYREF | VT_VARIANT;
    // inner is declared before outer and so is destroyed after it, which keeps this pointer valid.
    // 4.5 then rounds to the even 4.
    outer.pvarVal = &inner;
    ASSERT_EQ(S_OK, VariantChangeType(&dst, &outer, 0, VT_I4));
    EXPECT_EQ(4, dst.lVal);
    // The same variant as source and destination.
    Var same;
    Var::Text(same, u"12");
    // The text must be read before the destination is cleared, because here both are one object.
    ASSERT_EQ(S_OK, VariantChangeType(&same, &same, 0, VT_I2));
    EXPECT_EQ(VT_I2, same.vt);
    EXPECT_EQ(12, same.iVal);
    ASSERT_EQ(S_OK, VariantChangeType(&same, &same, 0, VT_BSTR));
    EXPECT_EQ(u"12", TextOf(same));
}

TEST(SafeArray, OneDimensionalArrayOfTexts)
{
    // The lower bound is 1 and the count is 3, so valid indexes run from 1 to 3.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, 3);
    ASSERT_NE(nullptr, psa);
    EXPECT_EQ(1u, SafeArrayGetDim(psa));
    EXPECT_EQ(sizeof(BSTR), SafeArrayGetElemsize(psa));
    VARTYPE vt = 0;
    EXPECT_EQ(S_OK, SafeArrayGetVartype(psa, &vt));
    EXPECT_EQ(VT_BSTR, vt);
    LONG low = 0, high = 0;
    EXPECT_EQ(S_OK, SafeArrayGetLBound(psa, 1, &low));
    EXPECT_EQ(S_OK, SafeArrayGetUBound(psa, 1, &high));
    EXPECT_EQ(1, low);
    EXPECT_EQ(3, high);
    // Dimensions are counted from 1, so a vector has no dimension 2.
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(psa, 2, &high));

    std::u16string word = u"two";
    BSTR text = SysAllocString(word.c_str());
    LONG index = 2;
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &index, text));
    SysFreeString(text); // the array keeps its own copy
    for (LONG bad : {0, 4, -2147483647 - 1}) {
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(psa, &bad, text));
        BSTR out = nullptr;
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(psa, &bad, &out));
    }

    // A variant holding the array copies it deeply.
    Var holder, copy;
    holder.vt = VT_ARRAY | VT_BSTR;
    // holder now owns the array, and its destructor will clear it.
    holder.parray = psa;
    ASSERT_EQ(S_OK, VariantCopy(&copy, &holder));
    ASSERT_NE(psa, copy.parray);
    BSTR got = nullptr;
    // The element comes back as a string of the caller's own, freed below.
    ASSERT_EQ(S_OK, SafeArrayGetElement(copy.parray, &index, &got));
    EXPECT_EQ(word, std::u16string(got));
    SysFreeString(got);

    void* data = nullptr;
    // Access locks the array and gives a pointer to its first element. With a lower bound of 1,
    // the element at index 2 is therefore data[1].
    ASSERT_EQ(S_OK, SafeArrayAccessData(psa, &data));
    EXPECT_EQ(u"two", std::u16string(static_cast<BSTR*>(data)[1]));
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(psa));
    // The lock has to go before holder is destroyed, since a locked array refuses destruction. One
    // unlock undoes one access, so the second call finds nothing to undo.
    EXPECT_EQ(S_OK, SafeArrayUnaccessData(psa));
    EXPECT_EQ(E_UNEXPECTED, SafeArrayUnaccessData(psa));

    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_I4, 0, 0xFFFFFFFF)); // too large
    // Two dimensions of one element each: small enough to allocate, so the refusal is about the
    // number of dimensions.
    SAFEARRAYBOUND two[2] = {{1, 0}, {1, 0}};
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_I4, 2, two));
}

} // namespace
