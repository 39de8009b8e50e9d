// Paths and special folders, in the shell's terms, over POSIX paths ("/" separates elements).
#pragma once

#include "platform/com/ComInterfaces.h"
#include "platform/core/WinTypes.h"

#include <string>
#include <vector>

// The absolute form of a path: relative paths are taken from the current directory, "." and
// ".." elements and repeated separators are resolved lexically (symbolic links are not
// followed, as Windows does not follow them here). Returns the length without the NUL when the
// buffer holds it, else the size needed with the NUL; 0 with the last error on failure.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart);
// TRUE when something exists at the path (a symbolic link counts, whatever it points to);
// else FALSE with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
BOOL PathFileExistsW(LPCWSTR pszPath);
// Cuts the last element and its separator in place; "/" stays. TRUE when something was cut.
BOOL PathRemoveFileSpecW(LPWSTR pszPath);
// The extension of the last element from its last dot, or the terminating NUL.
LPWSTR PathFindExtensionW(LPCWSTR pszPath);

// The path as the system follows it when it opens the path: the links of its longest existing
// part resolved, each ".." taken after the link before it (not lexically), and the missing rest
// appended with "." and ".." resolved lexically. Relative paths start at the current directory.
// ERROR_SUCCESS, or the error of a path that is no valid text or whose folder cannot be told.
DWORD ResolvePathLinksW(LPCWSTR lpFileName, std::u16string& resolved);

// Special folders, mapped to their Linux counterparts.
inline constexpr int CSIDL_STARTUP = 0x0007;
inline constexpr int CSIDL_COMMON_STARTUP = 0x0018;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_SYSTEMX86 = 0x0029;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;

// The first folder that stands for the CSIDL (buffer of MAX_PATH); FALSE for one without a
// counterpart.
BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
// Every folder that stands for the CSIDL. Linux spreads what Windows keeps in one system folder
// over several: CSIDL_SYSTEM gives /bin, /sbin, /lib, /lib32, /lib64, /libx32, /usr;
// CSIDL_SYSTEMX86 /boot; CSIDL_WINDOWS /etc, /dev, /proc, /sys; CSIDL_STARTUP
// ~/.config/autostart ($XDG_CONFIG_HOME/autostart); CSIDL_COMMON_STARTUP /etc/xdg/autostart;
// CSIDL_PROFILE the home folder; CSIDL_PROGRAM_FILES the folders packages install programs
// into: /usr, /opt, /usr/local.
std::vector<std::u16string> GetSpecialFolderPaths(int csidl);

// Known folders. FOLDERID_LocalAppDataLow is the folder "AppDataLow" under the state root
// (GetZelvaneHome), mode 0700. The path is allocated with CoTaskMemAlloc. KF_FLAG_CREATE
// creates a missing folder; without it a missing folder gives HRESULT_FROM_WIN32
// (ERROR_FILE_NOT_FOUND). Other folders: E_INVALIDARG.
using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = {
    0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
inline constexpr DWORD KF_FLAG_CREATE = 0x00008000;
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR* ppszPath);

// Opening a document or an address with the desktop's handler: the verb null or "open" runs
// xdg-open with the file as its one argument (no shell between, so no character of the name
// means anything but itself; a name beginning with "-" is passed as "./-..."). Parameters
// cannot be handed to a handler here (ERROR_NOT_SUPPORTED); other verbs give
// ERROR_NO_ASSOCIATION. The handler runs on its own; the call does not wait for it.
struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;
};
inline constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
inline constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);

// Whether opening something of this type with its handler can run code (a program, a script, a
// desktop entry, an installer or an archive that a runtime starts). pszAssoc is an extension
// (".sh") or the path of an existing file, whose leading bytes count as well as its name: a
// script named ".pdf" is still a script. The types come from the shared MIME database through
// GIO, loaded on first use; when it cannot be asked, every type counts as dangerous.
BOOL AssocIsDangerous(LPCWSTR pszAssoc);

using ASSOCF = DWORD;
inline constexpr ASSOCF ASSOCF_NONE = 0;
enum ASSOCSTR { ASSOCSTR_EXECUTABLE = 2, ASSOCSTR_CONTENTTYPE = 14 };
// ASSOCSTR_CONTENTTYPE of an extension (".svg"): the "Content Type" value of its key under
// HKEY_CLASSES_ROOT, else the type the shared MIME database gives a file of that extension
// (through GIO, loaded on first use). *pcchOut is the buffer's size in characters and becomes
// the length with the NUL; E_POINTER when it is too small, HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION)
// when the extension has no known type, E_INVALIDARG for another ASSOCSTR or a missing argument.
// ASSOCSTR_EXECUTABLE of an extension: the full path of the program of the desktop's default
// application for the extension's type (GIO: the user's and the system's mimeapps.list and
// desktop entries); HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION) when there is none, or when its
// program is not found.
HRESULT AssocQueryStringW(ASSOCF flags, ASSOCSTR str, LPCWSTR pszAssoc, LPCWSTR pszExtra,
                          LPWSTR pszOut, DWORD* pcchOut);

// The applications registered for an extension's type (GIO), each an IAssocHandler whose
// GetName gives the full path of its program (CoTaskMemAlloc; entries whose program is not
// found are left out) and GetUIName its name. ASSOC_FILTER_RECOMMENDED keeps only those that
// declare the type themselves.
enum ASSOC_FILTER { ASSOC_FILTER_NONE = 0, ASSOC_FILTER_RECOMMENDED = 1 };
struct IAssocHandler : IUnknown {
    virtual HRESULT GetName(LPWSTR* ppsz) = 0;
    virtual HRESULT GetUIName(LPWSTR* ppsz) = 0;
};
struct IEnumAssocHandlers : IUnknown {
    virtual HRESULT Next(ULONG celt, IAssocHandler** rgelt, ULONG* pceltFetched) = 0;
};
inline constexpr GUID IID_IAssocHandler = {
    0xF04061AC, 0x1659, 0x4A3F, {0xA9, 0x54, 0x77, 0x5A, 0xA5, 0x7F, 0xC0, 0x83}};
inline constexpr GUID IID_IEnumAssocHandlers = {
    0x973810AE, 0x9599, 0x4B88, {0x9E, 0x4D, 0x6E, 0xE9, 0x8C, 0x95, 0x52, 0xDA}};
HRESULT SHAssocEnumHandlers(LPCWSTR pszExtra, ASSOC_FILTER afFilter,
                            IEnumAssocHandlers** ppEnumHandler);
