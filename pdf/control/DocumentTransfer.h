// How the control brings a document into its viewer window and sends it back: a local file
// opened in place, a web document downloaded into a "~TS" temporary file with its progress
// painted in the canvas, the shown document uploaded as a form under the modal progress dialog,
// the page's extra request header lines, and the printer names a page may ask for.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"

struct curl_slist;
class WindowInfo;

#pragma GCC visibility push(hidden)

inline constexpr ErrorCode CONTROL_E_OPEN_FAILED = static_cast<ErrorCode>(0x8007006E);
inline constexpr ErrorCode CONTROL_E_DOWNLOAD = static_cast<ErrorCode>(0xA0071605);
inline constexpr ErrorCode CONTROL_E_UPLOAD = static_cast<ErrorCode>(0xA0071606);
inline constexpr ErrorCode CONTROL_E_NO_PRINTER = static_cast<ErrorCode>(0x80070BC4);

// Opens the file in the window, asking for a password over its frame when the document has
// one. The converted system error when the path does not exist, 0x8007006E when the document
// cannot be opened.
ErrorCode OpenLocalFile(WindowInfo* win, const WCHAR* path);

// A new empty file "~TS....TMP" in the user's temporary folder (made exclusively, readable by
// the user alone), its path in buffer (cut to size - 1 characters), opened for writing. Null on
// failure, with the last error set. The folder's download files that killed programs left go
// first.
HANDLE CreateTempFile(WCHAR* buffer, DWORD size);

// Downloads the URL into a new temporary file (a GET, or a POST of body when given, with the
// cookie and the header lines) while the canvas paints the progress, then opens the file.
// 0xA0071605 when the transfer fails or answers outside 200-299: the file is gone again and the
// canvas says so. After a download the file stays, also when opening it fails: its path is
// then in tempFile (MAX_PATH characters; empty otherwise) and the caller deletes it when the
// document goes, and closes *hold (a descriptor that keeps the file locked against the clean-up
// of files killed programs left; -1 when there is none). A download stopped by Escape in the
// viewer, or by the viewer taken away, fails as the transfer does.
ErrorCode OpenWebFileInTemp(WindowInfo* win, const WCHAR* url, const WCHAR* cookie,
                            curl_slist* headers, const WCHAR* body, WCHAR* tempFile, int* hold);

// Uploads the window's document as the form part "fileupload" under the modal progress dialog
// over its canvas; the file is named after the last element of the URL it came from, or after
// its own file name. 0 with the server's answer in *response (null when it was empty);
// 0xA0071606 when the transfer fails or answers outside 200-299. The caller makes sure that a
// document is shown.
ErrorCode UploadFile(WindowInfo* win, const WCHAR* url, const WCHAR* cookie, curl_slist* headers,
                     BSTR* response);

// Whether the text is one header line: a name of token characters, a colon and a value of
// visible characters, blanks and tabs (no CR, LF, NUL or other control character).
bool IsHttpHeaderLine(const char* line);
// Appends the header (length characters) to the list: null adds nothing; a text that is no
// header line is refused with E_INVALIDARG and the list stays as it was.
ErrorCode AddHttpRequestHeader(curl_slist** list, const WCHAR* header, size_t length);

// The default printer's name; 0x80070BC4 when there is none.
ErrorCode GetDefaultPrinter(BSTR* name);
// The printers' names joined by "|"; nFlags 0 or EXCLUDE_VIRTUAL_PRINTER (else
// E_INVALIDARG); 0x80070BC4 when none is left.
ErrorCode GetAllPrinters(LONG nFlags, BSTR* names);

#pragma GCC visibility pop
