// Paths and special folders, in the shell's terms, over POSIX paths ("/" separates elements).
#pragma once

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

// The first folder that stands for the CSIDL (buffer of MAX_PATH); FALSE for one without a
// counterpart.
BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
// Every folder that stands for the CSIDL. Linux spreads what Windows keeps in one system folder
// over several: CSIDL_SYSTEM gives /bin, /sbin, /lib, /lib32, /lib64, /libx32, /usr;
// CSIDL_SYSTEMX86 /boot; CSIDL_WINDOWS /etc, /dev, /proc, /sys; CSIDL_STARTUP
// ~/.config/autostart ($XDG_CONFIG_HOME/autostart); CSIDL_COMMON_STARTUP /etc/xdg/autostart;
// CSIDL_PROFILE the home folder.
std::vector<std::u16string> GetSpecialFolderPaths(int csidl);
