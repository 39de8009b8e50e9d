// Names and files of one enrollment run: GUID texts (which also name new key containers) and
// files with fresh GUID names in the user's temporary folder.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

#include <string>

namespace enroll {

// A new GUID in registry form, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
ErrorCode CreateGUIDStr(std::u16string& wstrGUID);
// The user's temporary folder, ending in "/".
ErrorCode GetTempDirPath(std::u16string& wstrPath);
// Writes the bytes to a new file of that path, readable by its owner only. A file that is
// already there is never replaced or followed: 0x80070050 (ERROR_FILE_EXISTS) then. A write that
// fails removes the file again.
ErrorCode WriteDataToFile(const std::u16string& wstrPath, const BYTE* pbData, DWORD cbData);
// Writes the bytes to <temporary folder><new GUID>.VELM; wstrPath is set only on success.
// Failures are only traced.
void DumpDatatoTempFile(std::u16string& wstrPath, const BYTE* pbData, DWORD cbData);

} // namespace enroll
