// What the agent's operations share about the texts and the files a page names.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/access/PathSecurity.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/FileStream.h"

#include <vector>

// Whether a text argument of a page is missing or empty.
inline bool IsEmpty(LPCWSTR lpwszText)
{
    return lpwszText == nullptr || *lpwszText == 0;
}

// Opens a file the page names for binary reading, at the place the path checks passed (see
// OpenResolvedForReading): E_INVALIDARG for a path that is no valid text, 0x80070002 when it is
// missing, 0xA0071006 when the place is refused, 0x80070005 when it cannot be opened otherwise.
ErrorCode OpenForReading(LPCWSTR lpwszPath, FilePtr& fp);

// Creates an output the page names (never through an existing file or a link; removed again
// unless committed): one that cannot be made is 0x8007006E, unless the place it would be made
// at is refused (0xA0071006), so that a link put in the path after the check reads as the path
// it is.
ErrorCode CreateAgentOutput(LPCWSTR lpwszPath, CNewOutputFile& output, mode_t mode = 0666);

// A PKCS#12 file a page names holds a few certificates and keys, some KiB; a larger one is
// refused before anything is read into memory, with the code of a file that is no PKCS#12.
inline constexpr uint64_t MAX_PKCS12_FILE_SIZE = 1u << 20;

// The whole of a PKCS#12 file from an open stream: CRYPT_E_BAD_ENCODE for a file larger than
// MAX_PKCS12_FILE_SIZE, 0x8007001E (ERROR_READ_FAULT) when it cannot be measured or read.
ErrorCode ReadPKCS12File(FILE* fp, std::vector<BYTE>& data);
