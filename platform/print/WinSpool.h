// The print spooler as far as the viewer asks it: the default printer is CUPS's (the settings
// LPDEST and PRINTER, the user's lpoptions, then the server's default).
#pragma once

#include "platform/core/WinTypes.h"

// *pcchBuffer: the buffer's size in, the characters written with the terminator (or the size
// needed) out. FALSE with ERROR_FILE_NOT_FOUND when there is no default printer,
// ERROR_INSUFFICIENT_BUFFER when the name does not fit.
BOOL GetDefaultPrinterW(LPWSTR pszBuffer, LPDWORD pcchBuffer);
