// Checks on the file paths a page passes, before any file is opened: no system or start-up
// folder, no executable or script extension, no existing target, no missing or empty source.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"
#include "sdk/codec/FileStream.h"

#include <sys/types.h>

// bTargetFile 1: a file the operation creates; 0: one it reads. VELM_OK when the path may be
// used, else the code of the first rule that refuses it.
ErrorCode IsMaliciousFilePathName(LPCWSTR lpwszPath, int bTargetFile);
// 0xA0071006 when the folder lies in a protected folder.
ErrorCode IsMaliciousFileFolder(LPCWSTR lpwszFolder);
// 0xA0071006 for a refused extension (with its dot, compared ignoring case).
ErrorCode IsMaliciousFileExtention(LPCWSTR lpwszExtension);
// VELM_OK when the file opens for reading and holds a byte; 0xA0071007 when empty.
ErrorCode CheckFileAvailability(LPCWSTR lpwszPath);

// The place rule where a file is really opened or made (a PFN_LOCATION_CHECK): the UTF-8 path
// with its links resolved. VELM_OK or 0xA0071006.
ErrorCode CheckResolvedLocation(const char* pszResolvedPath);
// Creates the output file a caller names, new and checked once more at the place it is made
// (see CNewOutputFile), so that a link put in the path after IsMaliciousFilePathName passed it
// cannot lead the file elsewhere. E_INVALIDARG for a path that is no valid text. fStaged: the
// file gets its name only when committed (see CNewOutputFile::Create).
ErrorCode CreateOutput(LPCWSTR lpwszPath, CNewOutputFile& out, mode_t mode = 0666,
                       bool fStaged = false);
