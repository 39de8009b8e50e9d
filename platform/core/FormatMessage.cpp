/*
 * Turns an error code into English text from a table compiled into the program. A call first has
 * its flags, width and language checked, then the code is looked up by binary search, and last the
 * text goes into the caller's buffer or a freshly allocated one. The search depends on the table's
 * order, which is checked at compile time, so an entry added in the wrong place stops the build.
 * Every failure leaves through one helper that sets the last error and returns 0.
 */
#include "platform/core/FormatMessage.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// One row of the table. The text points at a string literal, so it lives as long as the program
// and is not freed.
struct SystemMessage {
    DWORD dwId;
    LPCWSTR lpszText;
};

// A file changed under its open handle; only its text is needed here.
constexpr DWORD ERROR_FILE_INVALID = 1006;

// The cast lets HRESULT constants, which are signed in Win32, fill an unsigned field; inside
// braces a negative constant would otherwise be rejected as a narrowing conversion. It also gives
// the order the table is sorted in: codes with the top bit set come after the plain Win32 errors.
#define MESSAGE(code, text)                                                                        \
    {                                                                                              \
        static_cast<DWORD>(code), text                                                             \
    }

// Codes only the PDF control returns: its window is not ready (21), a removal not authorised
// (1244), the viewer not started (1359).
constexpr DWORD kErrorNotReady = 21;
constexpr DWORD kErrorNotAuthenticated = 1244;
constexpr DWORD kErrorInternalError = 1359;
// The upper half is 0x8028, not 0x8007, so this code is found only by its exact value and its low
// word 9 is not tried as a Win32 error.
constexpr DWORD kErrorOperationFailed = 0x80280009;
// Sorted by code as an unsigned number.
constexpr SystemMessage kSystemMessages[] = {
    MESSAGE(ERROR_SUCCESS, u"The operation completed successfully."),
    MESSAGE(ERROR_INVALID_FUNCTION, u"Incorrect function."),
    MESSAGE(ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."),
    MESSAGE(ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."),
    MESSAGE(ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."),
    MESSAGE(ERROR_ACCESS_DENIED, u"Access is denied."),
    MESSAGE(ERROR_INVALID_HANDLE, u"The handle is invalid."),
    MESSAGE(ERROR_NOT_ENOUGH_MEMORY,
            u"Not enough memory resources are available to process this command."),
    MESSAGE(ERROR_BAD_FORMAT, u"An attempt was made to load a program with an incorrect "
                              u"format."),
    MESSAGE(ERROR_INVALID_DATA, u"The data is invalid."),
    MESSAGE(ERROR_OUTOFMEMORY,
            u"Not enough memory resources are available to complete this operation."),
    MESSAGE(ERROR_NOT_SAME_DEVICE, u"The system cannot move the file to a different disk drive."),
    MESSAGE(ERROR_NO_MORE_FILES, u"There are no more files."),
    MESSAGE(kErrorNotReady, u"The device is not ready."),
    MESSAGE(ERROR_WRITE_FAULT, u"The system cannot write to the specified device."),
    MESSAGE(ERROR_READ_FAULT, u"The system cannot read from the specified device."),
    MESSAGE(ERROR_SHARING_VIOLATION,
            u"The process cannot access the file because it is being used by another "
            u"process."),
    MESSAGE(ERROR_HANDLE_EOF, u"Reached the end of the file."),
    MESSAGE(ERROR_HANDLE_DISK_FULL, u"The disk is full."),
    MESSAGE(ERROR_NOT_SUPPORTED, u"The request is not supported."),
    MESSAGE(ERROR_FILE_EXISTS, u"The file exists."),
    MESSAGE(ERROR_INVALID_PARAMETER, u"The parameter is incorrect."),
    MESSAGE(ERROR_BROKEN_PIPE, u"The pipe has been ended."),
    MESSAGE(ERROR_DISK_FULL, u"There is not enough space on the disk."),
    MESSAGE(ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."),
    MESSAGE(ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."),
    MESSAGE(ERROR_INVALID_NAME,
            u"The filename, directory name, or volume label syntax is incorrect."),
    MESSAGE(ERROR_MOD_NOT_FOUND, u"The specified module could not be found."),
    MESSAGE(ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."),
    MESSAGE(ERROR_NEGATIVE_SEEK, u"An attempt was made to move the file pointer before the "
                                 u"beginning of the file."),
    MESSAGE(ERROR_BAD_PATHNAME, u"The specified path is invalid."),
    MESSAGE(ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."),
    MESSAGE(ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long."),
    MESSAGE(ERROR_FILE_TOO_LARGE, u"The file size exceeds the limit allowed and cannot be saved."),
    MESSAGE(ERROR_MORE_DATA, u"More data is available."),
    MESSAGE(ERROR_NO_MORE_ITEMS, u"No more data is available."),
    MESSAGE(ERROR_DIRECTORY, u"The directory name is invalid."),
    MESSAGE(ERROR_ARITHMETIC_OVERFLOW, u"Arithmetic result exceeded 32 bits."),
    MESSAGE(ERROR_INVALID_FLAGS, u"Invalid flags."),
    MESSAGE(ERROR_FILE_INVALID, u"The volume for a file has been externally altered so that the "
                                u"opened file is no longer valid."),
    MESSAGE(ERROR_BADDB, u"The configuration registry database is corrupt."),
    MESSAGE(ERROR_BADKEY, u"The configuration registry key is invalid."),
    MESSAGE(ERROR_CANTOPEN, u"The configuration registry key could not be opened."),
    MESSAGE(ERROR_CANTREAD, u"The configuration registry key could not be read."),
    MESSAGE(ERROR_CANTWRITE, u"The configuration registry key could not be written."),
    MESSAGE(ERROR_KEY_DELETED, u"Illegal operation attempted on a registry key that has been "
                               u"marked for deletion."),
    MESSAGE(ERROR_NO_UNICODE_TRANSLATION,
            u"No mapping for the Unicode character exists in the target multi-byte code "
            u"page."),
    MESSAGE(ERROR_NOT_FOUND, u"Element not found."),
    MESSAGE(ERROR_CANCELLED, u"The operation was canceled by the user."),
    MESSAGE(kErrorNotAuthenticated, u"The operation being requested was not performed because "
                                    u"the user has not been authenticated."),
    MESSAGE(kErrorInternalError, u"An internal error occurred."),
    MESSAGE(ERROR_INVALID_WINDOW_HANDLE, u"Invalid window handle."),
    MESSAGE(ERROR_TIMEOUT, u"This operation returned because the timeout period expired."),
    MESSAGE(ERROR_UNSUPPORTED_TYPE, u"Data of this type is not supported."),
    MESSAGE(ERROR_INVALID_DATATYPE, u"The specified datatype is invalid."),
    MESSAGE(ERROR_RESOURCE_DATA_NOT_FOUND,
            u"The specified image file did not contain a resource section."),
    MESSAGE(ERROR_RESOURCE_TYPE_NOT_FOUND,
            u"The specified resource type cannot be found in the image file."),
    MESSAGE(ERROR_RESOURCE_NAME_NOT_FOUND,
            u"The specified resource name cannot be found in the image file."),
    MESSAGE(ERROR_RESOURCE_LANG_NOT_FOUND,
            u"The specified resource language ID cannot be found in the image file."),
    MESSAGE(ERROR_ENCRYPTION_FAILED, u"The specified file could not be encrypted."),
    MESSAGE(ERROR_DECRYPTION_FAILED, u"The specified file could not be decrypted."),

    MESSAGE(E_NOTIMPL, u"Not implemented"),
    MESSAGE(E_NOINTERFACE, u"No such interface supported"),
    MESSAGE(E_POINTER, u"Invalid pointer"),
    MESSAGE(E_ABORT, u"Operation aborted"),
    MESSAGE(E_FAIL, u"Unspecified error"),
    MESSAGE(E_UNEXPECTED, u"Catastrophic failure"),

    MESSAGE(NTE_BAD_UID, u"Bad UID."),
    MESSAGE(NTE_BAD_HASH, u"Bad Hash."),
    MESSAGE(NTE_BAD_KEY, u"Bad Key."),
    MESSAGE(NTE_BAD_LEN, u"Bad Length."),
    MESSAGE(NTE_BAD_DATA, u"Bad Data."),
    MESSAGE(NTE_BAD_SIGNATURE, u"Invalid Signature."),
    MESSAGE(NTE_BAD_VER, u"Bad Version of provider."),
    MESSAGE(NTE_BAD_ALGID, u"Invalid algorithm specified."),
    MESSAGE(NTE_BAD_FLAGS, u"Invalid flags specified."),
    MESSAGE(NTE_BAD_TYPE, u"Invalid type specified."),
    MESSAGE(NTE_BAD_KEY_STATE, u"Key not valid for use in specified state."),
    MESSAGE(NTE_BAD_HASH_STATE, u"Hash not valid for use in specified state."),
    MESSAGE(NTE_NO_KEY, u"Key does not exist."),
    MESSAGE(NTE_NO_MEMORY, u"Insufficient memory available for the operation."),
    MESSAGE(NTE_EXISTS, u"Object already exists."),
    MESSAGE(NTE_PERM, u"Access denied."),
    MESSAGE(NTE_NOT_FOUND, u"Object was not found."),
    MESSAGE(NTE_BAD_PROVIDER, u"Invalid provider specified."),
    MESSAGE(NTE_BAD_PROV_TYPE, u"Invalid provider type specified."),
    MESSAGE(NTE_BAD_PUBLIC_KEY, u"Provider's public key is invalid."),
    MESSAGE(NTE_BAD_KEYSET, u"Keyset does not exist"),
    MESSAGE(NTE_PROV_TYPE_NOT_DEF, u"Provider type not defined."),
    MESSAGE(NTE_KEYSET_NOT_DEF, u"The keyset is not defined."),
    MESSAGE(NTE_PROV_TYPE_NO_MATCH, u"Provider type does not match registered value."),
    MESSAGE(NTE_PROV_DLL_NOT_FOUND, u"Provider DLL could not be found."),
    MESSAGE(NTE_BAD_KEYSET_PARAM, u"The Keyset parameter is invalid."),
    MESSAGE(NTE_FAIL, u"An internal error occurred."),
    MESSAGE(NTE_SYS_ERR, u"A base error occurred."),
    MESSAGE(NTE_SILENT_CONTEXT, u"Provider could not perform the action since the context "
                                u"was acquired as silent."),
    MESSAGE(NTE_INVALID_HANDLE, u"The supplied handle is invalid."),
    MESSAGE(NTE_INVALID_PARAMETER, u"The parameter is incorrect."),
    MESSAGE(NTE_BUFFER_TOO_SMALL, u"The buffer supplied to a function was too small."),
    MESSAGE(NTE_NOT_SUPPORTED, u"The requested operation is not supported."),
    MESSAGE(NTE_NO_MORE_ITEMS, u"No more data is available."),
    MESSAGE(NTE_DECRYPTION_FAILURE, u"The specified data could not be decrypted."),
    MESSAGE(NTE_INTERNAL_ERROR, u"An internal consistency check failed."),

    MESSAGE(CRYPT_E_MSG_ERROR, u"An error occurred while performing an operation on a "
                               u"cryptographic message."),
    MESSAGE(CRYPT_E_UNKNOWN_ALGO, u"Unknown cryptographic algorithm."),
    MESSAGE(CRYPT_E_OID_FORMAT, u"The object identifier is poorly formatted."),
    MESSAGE(CRYPT_E_INVALID_MSG_TYPE, u"Invalid cryptographic message type."),
    MESSAGE(CRYPT_E_UNEXPECTED_ENCODING, u"Unexpected cryptographic message encoding."),
    MESSAGE(CRYPT_E_AUTH_ATTR_MISSING, u"The cryptographic message does not contain an "
                                       u"expected authenticated attribute."),
    MESSAGE(CRYPT_E_HASH_VALUE, u"The hash value is not correct."),
    MESSAGE(CRYPT_E_INVALID_INDEX, u"The index value is not valid."),
    MESSAGE(CRYPT_E_ALREADY_DECRYPTED,
            u"The content of the cryptographic message has already been decrypted."),
    MESSAGE(CRYPT_E_NOT_DECRYPTED,
            u"The content of the cryptographic message has not been decrypted yet."),
    MESSAGE(CRYPT_E_RECIPIENT_NOT_FOUND,
            u"The enveloped-data message does not contain the specified recipient."),
    MESSAGE(CRYPT_E_CONTROL_TYPE, u"Invalid control type."),
    MESSAGE(CRYPT_E_ISSUER_SERIALNUMBER, u"Invalid issuer and/or serial number."),
    MESSAGE(CRYPT_E_SIGNER_NOT_FOUND, u"Cannot find the original signer."),
    MESSAGE(CRYPT_E_ATTRIBUTES_MISSING, u"The cryptographic message does not contain all of "
                                        u"the requested attributes."),
    MESSAGE(CRYPT_E_STREAM_MSG_NOT_READY,
            u"The streamed cryptographic message is not ready to return data."),
    MESSAGE(CRYPT_E_STREAM_INSUFFICIENT_DATA, u"The streamed cryptographic message requires "
                                              u"more data to complete the decode operation."),
    MESSAGE(CRYPT_E_BAD_LEN, u"The length specified for the output data was insufficient."),
    MESSAGE(CRYPT_E_BAD_ENCODE, u"An error occurred during encode or decode operation."),
    MESSAGE(CRYPT_E_FILE_ERROR, u"An error occurred while reading or writing to a file."),
    MESSAGE(CRYPT_E_NOT_FOUND, u"Cannot find object or property."),
    MESSAGE(CRYPT_E_EXISTS, u"The object or property already exists."),
    MESSAGE(CRYPT_E_NO_PROVIDER, u"No provider was specified for the store or object."),
    MESSAGE(CRYPT_E_SELF_SIGNED, u"The specified certificate is self signed."),
    MESSAGE(CRYPT_E_DELETED_PREV, u"The previous certificate or CRL context was deleted."),
    MESSAGE(CRYPT_E_NO_MATCH, u"Cannot find the requested object."),
    MESSAGE(CRYPT_E_UNEXPECTED_MSG_TYPE, u"The cryptographic message is not of the expected type."),
    MESSAGE(CRYPT_E_NO_KEY_PROPERTY,
            u"The certificate does not have a property that references a private key."),
    MESSAGE(CRYPT_E_NO_DECRYPT_CERT, u"No certificate was found having a private key "
                                     u"property to use for decrypting."),
    MESSAGE(CRYPT_E_BAD_MSG, u"Not a cryptographic message or the cryptographic message is "
                             u"not formatted correctly."),
    MESSAGE(CRYPT_E_NO_SIGNER, u"The signed cryptographic message does not have a signer for "
                               u"the specified signer index."),
    MESSAGE(CRYPT_E_ASN1_ERROR, u"ASN1 certificate encode/decode error."),
    MESSAGE(CRYPT_E_ASN1_INTERNAL, u"ASN1 internal encode or decode error."),
    MESSAGE(CRYPT_E_ASN1_EOD, u"ASN1 unexpected end of data."),
    MESSAGE(CRYPT_E_ASN1_CORRUPT, u"ASN1 corrupted data."),
    MESSAGE(CRYPT_E_ASN1_LARGE, u"ASN1 value too large."),
    MESSAGE(CRYPT_E_ASN1_BADTAG, u"ASN1 bad tag value met."),

    MESSAGE(TRUST_E_PROVIDER_UNKNOWN, u"Unknown trust provider."),
    MESSAGE(TRUST_E_ACTION_UNKNOWN, u"The trust verification action specified is not "
                                    u"supported by the specified trust provider."),
    MESSAGE(TRUST_E_SUBJECT_FORM_UNKNOWN,
            u"The form specified for the subject is not one supported or known by the "
            u"specified trust provider."),
    MESSAGE(TRUST_E_SUBJECT_NOT_TRUSTED, u"The subject is not trusted for the specified action."),
    MESSAGE(TRUST_E_NOSIGNATURE, u"No signature was present in the subject."),
    MESSAGE(CERT_E_EXPIRED,
            u"A required certificate is not within its validity period when verifying "
            u"against the current system clock or the timestamp in the signed file."),
    MESSAGE(CERT_E_UNTRUSTEDROOT,
            u"A certificate chain processed, but terminated in a root certificate which is "
            u"not trusted by the trust provider."),

    MESSAGE(SCARD_E_NO_SMARTCARD, u"The operation requires a Smart Card, but no Smart Card "
                                  u"is currently in the device."),

    // The text the modules show for a code of their own that has none.
    MESSAGE(kErrorOperationFailed, u"The operation failed."),
};

#undef MESSAGE

// Evaluated by the compiler alone, through the assertion below; it costs nothing at run time.
constexpr bool IsSortedById()
{
    // Starts at 1 because each row is compared with the one before it. The test is >=, so two rows
    // with the same code fail as well as two in the wrong order; with a duplicate, the search
    // would reach only the first of them.
    for (size_t i = 1; i < std::size(kSystemMessages); ++i)
        if (kSystemMessages[i - 1].dwId >= kSystemMessages[i].dwId) return false;
    return true;
}
// Without this order the binary search could miss codes that are in the table, and they would be
// reported as having no text.
static_assert(IsSortedById(), "the system messages must be sorted by code");

// Covers the severity bit along with the facility, so 0x00070005, which is no failure code, does
// not match the value below.
constexpr DWORD kWin32FacilityMask = 0xFFFF0000;
constexpr DWORD kWin32Facility = 0x80070000;

// Returns the table's own text, or null when neither the code nor the Win32 error inside it has a
// row. It leaves the last error alone; the caller chooses what to report.
LPCWSTR FindSystemMessage(DWORD dwId)
{
    // Kept as a lambda because the same search may run twice, first with the full code and then
    // with its low word.
    auto lookup = [](DWORD id) -> LPCWSTR {
        const SystemMessage* end = std::end(kSystemMessages);
        // Finds the first row whose code is not less than id, or end when id is above the last
        // row.
        const SystemMessage* it =
            std::lower_bound(std::begin(kSystemMessages), end, id,
                             [](const SystemMessage& m, DWORD key) { return m.dwId < key; });
        // Both tests are needed. A code above the last row gives end, which must not be read, and
        // a code in a gap gives the next higher row: 7 has no row, so the search stops at 8, whose
        // text would be wrong for it.
        return it != end && it->dwId == id ? it->lpszText : nullptr;
    };
    // The exact code is tried first, so a row for a full 0x8007xxxx value would win over the text
    // of its Win32 error.
    if (LPCWSTR text = lookup(dwId)) return text;
    // For example 0x80070057 has the upper half 0x8007, so its low word 0x57, which is 87, is
    // looked up and gives the text of ERROR_INVALID_PARAMETER. A code from another facility must
    // not get this far, since its low word has a different meaning.
    if ((dwId & kWin32FacilityMask) == kWin32Facility) return lookup(dwId & 0xFFFF);
    return nullptr;
}

// Accepts any English variant, since only the primary language is compared: 0x0409 and 0x0809 both
// have the primary part 9 and pass, while 0x0407 has 7 and is refused.
bool IsEnglishOrNeutral(DWORD dwLanguageId)
{
    if (dwLanguageId == 0) return true;
    // Language identifiers are 16 bits wide. Without this test the cast below would drop the upper
    // bits, and 0x10409 would pass as 0x0409.
    if (dwLanguageId > 0xFFFF) return false;
    WORD primary = PRIMARYLANGID(static_cast<WORD>(dwLanguageId));
    // Neutral is tested here too because a sublanguage can come with a neutral primary part:
    // 0x0400 is not 0, yet its primary part is.
    return primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

// Lets each failing check be a single return statement. No text in the table is empty, so a result
// of 0 cannot be mistaken for a successful call.
DWORD Fail(DWORD dwError)
{
    SetLastError(dwError);
    return 0;
}

} // namespace

// The source and the arguments are unnamed because nothing here reads them. The checks run before
// the lookup, so a call with both a bad parameter and an unknown code reports the bad parameter.
// The flags for ignoring inserts and for an argument array are accepted and change nothing.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID /*lpSource*/, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* /*Arguments*/)
{
    // Needed in both modes: with the allocate flag this is the address of the pointer to fill in,
    // otherwise it is the buffer itself.
    if (lpBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Refused even when the system flag is set as well, because a caller's own format string is
    // not handled.
    if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0) return Fail(ERROR_INVALID_PARAMETER);
    // A module flag on its own fails as a missing message table. Together with the system flag it
    // passes, and the module is ignored in favour of the system's texts.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0)
        return Fail((dwFlags & FORMAT_MESSAGE_FROM_HMODULE) != 0 ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                                                 : ERROR_INVALID_PARAMETER);
    // The width is the low byte of the flags, a number from 0 to 255 and not a set of separate
    // bits.
    DWORD dwWidth = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    // Only the two ends of that range are accepted: 0 keeps the closing line break and 255 drops
    // it. A width such as 80 would need the text wrapped, which is not done here.
    if (dwWidth != 0 && dwWidth != FORMAT_MESSAGE_MAX_WIDTH_MASK)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsEnglishOrNeutral(dwLanguageId)) return Fail(ERROR_RESOURCE_LANG_NOT_FOUND);

    // The code is searched for only once the request itself is known to be valid.
    LPCWSTR lpszText = FindSystemMessage(dwMessageId);
    if (lpszText == nullptr) return Fail(ERROR_MR_MID_NOT_FOUND);
    // Kept apart from the text, so the table holds each message once, without a line break, for
    // both widths.
    const std::u16string_view lineBreak = dwWidth == 0 ? u"\r\n" : u"";
    const std::u16string_view text(lpszText);
    // Counts characters without the NUL, which is why the size checks below add 1. "Access is
    // denied." has 17 characters, so cch is 19 with the line break and 17 without it.
    const size_t cch = text.size() + lineBreak.size();

    // From here on the text is written through this pointer alone, so both modes share the copying
    // code.
    LPWSTR lpOut = lpBuffer;
    // In this mode nSize is a minimum for the allocation and not a limit, so a small value cannot
    // make the call fail.
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // With cch at 19 and nSize 0 this gives 20 characters; with nSize 256 it gives 256.
        size_t cchAlloc = std::max<size_t>(cch + 1, nSize);
        // LMEM_FIXED makes the result a plain pointer that can be written to at once, with no lock
        // call. The size is in bytes, hence the multiplication by the character size.
        lpOut = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, cchAlloc * sizeof(WCHAR)));
        // Leaves before the caller's pointer is written, so that pointer keeps its old value when
        // memory runs out.
        if (lpOut == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        *reinterpret_cast<LPWSTR*>(lpBuffer) = lpOut;
    } else if (cch + 1 > nSize) {
        // Nothing has been copied yet, so a buffer that is too small stays unchanged and does not
        // receive a shortened text. For the 19 characters above, nSize must be at least 20.
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The view's length stops before the literal's NUL, so the line break follows the last
    // character of the text directly.
    std::copy(text.begin(), text.end(), lpOut);
    // Copies nothing when the line break was left out.
    std::copy(lineBreak.begin(), lineBreak.end(), lpOut + text.size());
    // Index cch is inside the block in both modes, because each of them made sure of room for cch
    // + 1 characters.
    lpOut[cch] = 0;
    return static_cast<DWORD>(cch);
}
