// Paths between the UTF-16 interfaces and the byte names of the file system.
#pragma once

#include "platform/core/WinTypes.h"

#include <string>

// False (last error ERROR_INVALID_NAME) for null or for text that is no valid UTF-16: a lone
// surrogate must not quietly become U+FFFD and so name another file.
bool WidePathToNative(LPCWSTR lpwszPath, std::string& strPath);

// The PKCS#11 module folder as the file system names it (see GetSystemDirectoryW).
std::string Pkcs11ModuleFolder();
