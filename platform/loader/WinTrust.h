// Code trust of a module file before it is loaded.
//
// On Linux a module is trusted as a package manager installs it: a regular file that, like
// every folder above it (and every folder a symbolic link on the way passes through), is owned
// by root and writable by nobody else. Then no other user can replace the code between the
// check and the load.
#pragma once

#include "platform/core/WinError.h"
#include "platform/core/WinTypes.h"

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

inline constexpr DWORD WTD_UI_ALL = 1;
inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_UI_NOBAD = 3;
inline constexpr DWORD WTD_UI_NOGOOD = 4;

inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;

inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_CHOICE_CATALOG = 2;
inline constexpr DWORD WTD_CHOICE_BLOB = 3;
inline constexpr DWORD WTD_CHOICE_SIGNER = 4;
inline constexpr DWORD WTD_CHOICE_CERT = 5;

inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;

inline constexpr DWORD WTD_REVOCATION_CHECK_NONE = 0x00000010;
inline constexpr DWORD WTD_UICONTEXT_EXECUTE = 0;

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;         // must be null: the path is what is checked
    GUID* pgKnownSubject; // ignored
};

struct WINTRUST_CATALOG_INFO;
struct WINTRUST_BLOB_INFO;
struct WINTRUST_SGNR_INFO;
struct WINTRUST_CERT_INFO;

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;          // there is no user interface: every choice is silent
    DWORD fdwRevocationChecks; // no certificates, nothing to revoke
    DWORD dwUnionChoice;       // only WTD_CHOICE_FILE
    union {
        WINTRUST_FILE_INFO* pFile;
        WINTRUST_CATALOG_INFO* pCatalog;
        WINTRUST_BLOB_INFO* pBlob;
        WINTRUST_SGNR_INFO* pSgnr;
        WINTRUST_CERT_INFO* pCert;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    LPWSTR pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
};

// 0 when the file is trusted. Otherwise:
//  TRUST_E_ACTION_UNKNOWN        an action other than WINTRUST_ACTION_GENERIC_VERIFY_V2;
//  TRUST_E_SUBJECT_FORM_UNKNOWN  not a file choice, an open handle, or a path that names no
//                                regular file (a folder, a device, a pipe);
//  TRUST_E_NOSIGNATURE           the file is not owned by root (no package installed it);
//  TRUST_E_SUBJECT_NOT_TRUSTED   the file or a folder on its way is writable by others, or a
//                                folder is not owned by root;
//  0x8007xxxx                    a part of the path cannot be read (0x80070002 missing, ...);
//  E_INVALIDARG                  missing or short records, an unknown state action.
// WTD_STATEACTION_CLOSE holds nothing to release and returns 0.
LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);
