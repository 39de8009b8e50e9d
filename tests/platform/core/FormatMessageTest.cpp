/*
 * Checks the texts, failure codes and buffer rules of FormatMessageW, and the LocalAlloc and
 * LocalFree memory behind its allocating mode. Message turns a call into a string for the tests
 * that compare texts; the tests of buffers and refused requests call FormatMessageW directly.
 * Wherever the last error is checked it is set to 0 beforehand, so that a code left by an earlier
 * call cannot make a test pass.
 */
#include "platform/core/FormatMessage.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace {

// No arguments are passed in these tests, so inserts such as %1 have to be left as they stand.
constexpr DWORD kFromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

std::u16string Message(DWORD dwCode, DWORD dwFlags = kFromSystem, DWORD dwLanguage = 0)
{
    WCHAR buf[512] = {0};
    DWORD n = FormatMessageW(dwFlags, nullptr, dwCode, dwLanguage, buf, 511, nullptr);
    return n == 0 ? u"<none>" : std::u16string(buf, n);
}

TEST(FormatMessage, SystemTexts)
{
    struct Row {
        DWORD code;
        std::u16string text;
    };
    // In a Win32-facility HRESULT the low word is the error: 0x80070002 holds 2,
    // ERROR_FILE_NOT_FOUND, and so has the text of the second row. In the same way 0x800704C7
    // holds 1223 and 0x800700B7 holds 183.
    const Row rows[] = {
        {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
        {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
        // A rename across file systems says what Windows says of one across drives.
        {Win32ErrorFromErrno(EXDEV), u"The system cannot move the file to a different disk "
                                     u"drive.\r\n"},
        // Win32-facility HRESULTs read as their Win32 error.
        {0x80070002, u"The system cannot find the file specified.\r\n"},
        {static_cast<DWORD>(E_INVALIDARG), u"The parameter is incorrect.\r\n"},
        {0x800704C7, u"The operation was canceled by the user.\r\n"},
        {0x800700B7, u"Cannot create a file when that file already exists.\r\n"},
        {0x800703EE, u"The volume for a file has been externally altered so that the opened file "
                     u"is no longer valid.\r\n"},
        {static_cast<DWORD>(E_NOTIMPL), u"Not implemented\r\n"},
        {static_cast<DWORD>(NTE_BAD_SIGNATURE), u"Invalid Signature.\r\n"},
        {static_cast<DWORD>(NTE_INTERNAL_ERROR), u"An internal consistency check failed.\r\n"},
        {static_cast<DWORD>(CRYPT_E_NOT_FOUND), u"Cannot find object or property.\r\n"},
        // Written as numbers: the named constants are what these rows check.
        {0x80093100, u"ASN1 certificate encode/decode error.\r\n"},
        {0x80093101, u"ASN1 internal encode or decode error.\r\n"},
        {0x80093102, u"ASN1 unexpected end of data.\r\n"},
        {0x8009310B, u"ASN1 bad tag value met.\r\n"},
        {static_cast<DWORD>(TRUST_E_NOSIGNATURE), u"No signature was present in the subject.\r\n"},
        {static_cast<DWORD>(SCARD_E_NO_SMARTCARD),
         u"The operation requires a Smart Card, but no Smart Card is currently in the "
         u"device.\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.code);
        EXPECT_EQ(row.text, Message(row.code));
    }
}

TEST(FormatMessage, CodesWithoutText)
{
    // Own codes, unknown facilities and Win32-facility codes of unknown errors.
    for (DWORD code : {0xA0071001u, 0xA0073204u, 0x12345678u, 0x8007FFFEu, 10001u}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        SetLastError(0);
        WCHAR buf[16] = {u'x'};
        // The facility alone does not give a text: 0x8007FFFE is a Win32 one, but its low word,
        // 65534, names no known error.
        EXPECT_EQ(0u, FormatMessageW(kFromSystem, nullptr, code, 0, buf, 16, nullptr));
        EXPECT_EQ(ERROR_MR_MID_NOT_FOUND, GetLastError());
    }
}

TEST(FormatMessage, MaxWidthLeavesTheLineBreakOut)
{
    // Without the width flag the same code gives "Access is denied.\r\n". The exact comparison
    // also shows that no space is left where the break was.
    EXPECT_EQ(u"Access is denied.",
              Message(ERROR_ACCESS_DENIED, kFromSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK));
}

TEST(FormatMessage, Languages)
{
    // Language 1033 and the neutral default give the same text as language 0 does. For 2052 the
    // call fails with an error of its own and does not fall back to this text.
    EXPECT_EQ(u"Access is denied.\r\n", Message(ERROR_ACCESS_DENIED, kFromSystem, 1033));
    EXPECT_EQ(u"Access is denied.\r\n",
              Message(ERROR_ACCESS_DENIED, kFromSystem, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)));
    SetLastError(0);
    EXPECT_EQ(u"<none>", Message(ERROR_ACCESS_DENIED, kFromSystem, 2052));
    EXPECT_EQ(ERROR_RESOURCE_LANG_NOT_FOUND, GetLastError());
}

TEST(FormatMessage, CallerBufferMustHoldTheTextAndItsNul)
{
    const std::u16string text = u"Access is denied.\r\n";
    WCHAR buf[64];
    // The text has 19 units, so 20 are needed with the NUL. The return value is 19, as it leaves
    // the NUL out, and a buffer of 19 is refused although the text alone would fit.
    DWORD exact = static_cast<DWORD>(text.size() + 1);
    EXPECT_EQ(text.size(),
              FormatMessageW(kFromSystem, nullptr, ERROR_ACCESS_DENIED, 0, buf, exact, nullptr));
    EXPECT_EQ(text, buf);
    SetLastError(0);
    EXPECT_EQ(
        0u, FormatMessageW(kFromSystem, nullptr, ERROR_ACCESS_DENIED, 0, buf, exact - 1, nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
}

TEST(FormatMessage, AllocatedBuffer)
{
    // In this mode the buffer argument is the address of a pointer that receives the block, hence
    // the cast. The size of 0 is then only a minimum, and the caller frees the block with
    // LocalFree.
    LPWSTR lpText = nullptr;
    DWORD n =
        FormatMessageW(kFromSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                       ERROR_INVALID_PARAMETER, 0, reinterpret_cast<LPWSTR>(&lpText), 0, nullptr);
    ASSERT_NE(nullptr, lpText);
    EXPECT_EQ(std::u16string(u"The parameter is incorrect.\r\n"), std::u16string(lpText, n));
    EXPECT_EQ(0, lpText[n]);
    EXPECT_EQ(nullptr, LocalFree(lpText));
}

TEST(FormatMessage, RejectedRequests)
{
    struct Row {
        const char* name;
        DWORD flags;
        DWORD error;
    };
    // The message code used below has a system text, so each failure comes from the flags. The
    // third row includes the system source and must still fail. In the last, the low byte of the
    // flags is a line width: 40 is refused, while 0 and the full mask are accepted in the tests
    // above.
    const Row rows[] = {
        {"no source", FORMAT_MESSAGE_IGNORE_INSERTS, ERROR_INVALID_PARAMETER},
        {"module without a message table", FORMAT_MESSAGE_FROM_HMODULE,
         ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"string source", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM,
         ERROR_INVALID_PARAMETER},
        {"line width", kFromSystem | 40, ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WCHAR buf[64];
        SetLastError(0);
        EXPECT_EQ(0u, FormatMessageW(row.flags, nullptr, ERROR_ACCESS_DENIED, 0, buf, 64, nullptr));
        EXPECT_EQ(row.error, GetLastError());
    }
}

TEST(LocalMemory, ZeroInitialisedAndZeroSizedBlocks)
{
    auto* p = static_cast<BYTE*>(LocalAlloc(LPTR, 32));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(0, p[i]);
    EXPECT_EQ(nullptr, LocalFree(p));
    // A block of size 0 is still a real block with an address of its own, so null keeps meaning
    // failure. LocalFree returns null on success, and freeing null counts as success.
    HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(nullptr, empty);
    LocalFree(empty);
    EXPECT_EQ(nullptr, LocalFree(nullptr));
}

} // namespace
