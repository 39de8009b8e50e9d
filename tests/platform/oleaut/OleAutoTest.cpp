/*
 * Checks the BSTR functions: the layout of a string in memory, the answers to null and huge
 * requests, and replacing a string in place. A BSTR points at its text, with the byte length
 * stored in front and a terminator behind, so the layout test reads raw memory on both sides of
 * the pointer.
 */
#include "platform/oleaut/OleAuto.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The 32-bit byte length stored just before the text.
DWORD StoredByteLength(BSTR b)
{
    DWORD cb;
    std::memcpy(&cb, reinterpret_cast<const BYTE*>(b) - 4, 4);
    return cb;
}

TEST(Bstr, LayoutOfEachAllocationForm)
{
    struct Row {
        const char* name;
        BSTR bstr;
        DWORD cbExpected;
        std::string bytes; // the text's bytes, without the terminator
    };
    // Byte strings with zeros inside are built with an explicit length, as a plain literal would
    // stop at the first zero.
    Row rows[] = {
        {"SysAllocString", SysAllocString(u"abc"), 6, std::string("a\0b\0c\0", 6)},
        {"empty", SysAllocString(u""), 0, ""},
        {"embedded NUL", SysAllocStringLen(u"a\0b", 3), 6, std::string("a\0\0\0b\0", 6)},
        {"prefix of a longer text", SysAllocStringLen(u"abcdef", 2), 4, std::string("a\0b\0", 4)},
        {"zero-filled", SysAllocStringLen(nullptr, 2), 4, std::string(4, '\0')},
        {"odd byte length", SysAllocStringByteLen("xyz", 3), 3, "xyz"},
        {"bytes zero-filled", SysAllocStringByteLen(nullptr, 5), 5, std::string(5, '\0')},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(nullptr, row.bstr);
        EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(row.bstr) % 8);
        EXPECT_EQ(row.cbExpected, StoredByteLength(row.bstr));
        EXPECT_EQ(row.cbExpected, SysStringByteLen(row.bstr));
        // The division rounds down, so the 3-byte string counts as one character.
        EXPECT_EQ(row.cbExpected / 2, SysStringLen(row.bstr));
        const auto* p = reinterpret_cast<const char*>(row.bstr);
        EXPECT_EQ(row.bytes, std::string(p, row.cbExpected));
        // A NUL character follows, so the text also reads as a plain wide string.
        EXPECT_EQ(0, p[row.cbExpected]);
        EXPECT_EQ(0, p[row.cbExpected + 1]);
        SysFreeString(row.bstr);
    }
}

TEST(Bstr, NullAndOversizedRequests)
{
    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    EXPECT_EQ(0u, SysStringByteLen(nullptr));
    SysFreeString(nullptr);
    // 0x7FFFFFFF characters are 0xFFFFFFFE bytes, so adding the prefix and the terminator no
    // longer fits in 32 bits.
    EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0x7FFFFFFF));
    EXPECT_EQ(nullptr, SysAllocStringByteLen(nullptr, 0xFFFFFFFF));
}

TEST(Bstr, ReAllocationMayReadFromTheOldString)
{
    BSTR b = SysAllocString(u"hello world");
    ASSERT_NE(nullptr, b);
    // The source lies inside the old string, so it has to be copied before the old block is freed.
    ASSERT_EQ(TRUE, SysReAllocString(&b, b + 6));
    EXPECT_EQ(std::u16string(u"world"), b);
    EXPECT_EQ(5u, SysStringLen(b));
    ASSERT_EQ(TRUE, SysReAllocStringLen(&b, b, 2));
    EXPECT_EQ(std::u16string(u"wo"), std::u16string(b, SysStringLen(b)));
    SysFreeString(b);

    BSTR fresh = nullptr;
    // A null old string is allowed and makes this a plain allocation.
    ASSERT_EQ(TRUE, SysReAllocString(&fresh, u"new"));
    EXPECT_EQ(std::u16string(u"new"), fresh);
    SysFreeString(fresh);
    EXPECT_EQ(FALSE, SysReAllocString(nullptr, u"x"));
}

} // namespace
