// The print spooler as far as the viewer asks it, over CUPS (CUPS_SERVER and the user's client
// settings name the server): the default printer is CUPS's (the settings LPDEST and PRINTER,
// the user's lpoptions, then the server's default).
#pragma once

#include "platform/core/WinTypes.h"

// *pcchBuffer: the buffer's size in, the characters written with the terminator (or the size
// needed) out. FALSE with ERROR_FILE_NOT_FOUND when there is no default printer,
// ERROR_INSUFFICIENT_BUFFER when the name does not fit.
BOOL GetDefaultPrinterW(LPWSTR pszBuffer, LPDWORD pcchBuffer);
// The print server's own words on the calling thread's last document that it did not take (the
// answer to the refused request, and the queue's state message when the queue has one): the
// characters copied into pszBuffer (cut to cchBuffer - 1, terminated), or the length needed with
// a null buffer. 0 when the last document was taken, given up, or refused without a word.
DWORD GetPrintServerMessageW(LPWSTR pszBuffer, DWORD cchBuffer);

// The server's queues, level 2 only: name, driver (make and model), port (device URI),
// comment, location, status and attributes (PRINTER_ATTRIBUTE_LOCAL, and SHARED). Strings lie in
// the buffer after the structures. With a buffer too small: FALSE, ERROR_INSUFFICIENT_BUFFER and
// *pcbNeeded; with no queue at all TRUE and *pcReturned 0. RPC_S_SERVER_UNAVAILABLE when the
// server cannot be asked.
inline constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
inline constexpr DWORD PRINTER_STATUS_PAUSED = 0x00000001;
inline constexpr DWORD PRINTER_STATUS_PRINTING = 0x00000400;
inline constexpr DWORD PRINTER_ATTRIBUTE_SHARED = 0x00000008;
inline constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
struct DEVMODEW;
struct PRINTER_INFO_2W {
    LPWSTR pServerName;
    LPWSTR pPrinterName;
    LPWSTR pShareName;
    LPWSTR pPortName;
    LPWSTR pDriverName;
    LPWSTR pComment;
    LPWSTR pLocation;
    DEVMODEW* pDevMode;
    LPWSTR pSepFile;
    LPWSTR pPrintProcessor;
    LPWSTR pDatatype;
    LPWSTR pParameters;
    void* pSecurityDescriptor;
    DWORD Attributes;
    DWORD Priority;
    DWORD DefaultPriority;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD Status;
    DWORD cJobs;
    DWORD AveragePPM;
};
BOOL EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                   LPDWORD pcbNeeded, LPDWORD pcReturned);

// DC_MEDIATYPENAMES: the number of media types the queue's PPD offers, and with pOutput their
// names in slots of DC_MEDIATYPENAME_LENGTH characters. DC_BINS: the number of input slots, and
// with pOutput their bin numbers (WORDs, DMBIN_USER upwards); DC_BINNAMES: the same count, and
// their names in slots of DC_BINNAME_LENGTH characters (cut, not always terminated). 0 for a
// queue without PPD or without those; -1 for an unknown queue or another capability.
inline constexpr WORD DC_BINS = 6;
inline constexpr WORD DC_BINNAMES = 12;
inline constexpr WORD DC_MEDIATYPENAMES = 34;
inline constexpr size_t DC_BINNAME_LENGTH = 24;
inline constexpr size_t DC_MEDIATYPENAME_LENGTH = 64;
int DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR pPort, WORD fwCapability, LPWSTR pOutput,
                        const DEVMODEW* pDevMode);

// A printer handle names one queue of the server. OpenPrinterW fails with
// ERROR_INVALID_PRINTER_NAME for a queue the server does not know; pDefault is ignored.
struct PRINTER_DEFAULTSW;
BOOL OpenPrinterW(LPWSTR pPrinterName, HANDLE* phPrinter, PRINTER_DEFAULTSW* pDefault);
BOOL ClosePrinter(HANDLE hPrinter);
// Level 2 only, laid out as EnumPrintersW lays out one queue.
BOOL GetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded);

// fMode 0: the size of the queue's device mode (220). DM_OUT_BUFFER: the queue's defaults
// (paper, orientation, copies, duplex, colour, source, resolution) into pDevModeOutput, with
// DM_IN_BUFFER the fields pDevModeInput sets laid over them; IDOK. Negative on failure. No
// dialog is shown (DM_IN_PROMPT is not offered).
inline constexpr DWORD DM_OUT_BUFFER = 2;
inline constexpr DWORD DM_IN_BUFFER = 8;
LONG DocumentPropertiesW(HWND hWnd, HANDLE hPrinter, LPWSTR pDeviceName, DEVMODEW* pDevModeOutput,
                         DEVMODEW* pDevModeInput, DWORD fMode);
