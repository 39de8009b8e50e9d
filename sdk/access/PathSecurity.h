// Checks on the file paths a page passes, before any file is opened: no system or start-up
// folder, no executable or script extension, no existing target, no missing or empty source.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ErrorCode.h"

// bTargetFile 1: a file the operation creates; 0: one it reads. VELM_OK when the path may be
// used, else the code of the first rule that refuses it.
ErrorCode IsMaliciousFilePathName(LPCWSTR lpwszPath, int bTargetFile);
// 0xA0071006 when the folder lies in a protected folder.
ErrorCode IsMaliciousFileFolder(LPCWSTR lpwszFolder);
// 0xA0071006 for a refused extension (with its dot, compared ignoring case).
ErrorCode IsMaliciousFileExtention(LPCWSTR lpwszExtension);
// VELM_OK when the file opens for reading and holds a byte; 0xA0071007 when empty.
ErrorCode CheckFileAvailability(LPCWSTR lpwszPath);
