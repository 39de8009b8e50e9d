// The one folder holding all persistent state (registry hives, certificate stores, key
// containers), and the file primitives every writer under it uses: atomic replacement,
// bounded reads and inter-process locks. Paths are UTF-8.
#pragma once

#include "platform/core/WinTypes.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The user's home folder: $HOME; else the password database's entry; else "/".
std::string GetHomeFolder();

// $ZELVANE_HOME; else $XDG_DATA_HOME/zelvane (when absolute); else $HOME/.local/share/zelvane
// (see GetHomeFolder). Read on every call, so a
// test that points ZELVANE_HOME elsewhere sees the change at once.
std::string GetZelvaneHome();

// The file name under the state root of a case-insensitive name: the prefix, then the name
// folded to lower case in UTF-8 with every byte outside [a-z0-9._ -] and every unpaired
// surrogate escaped as %XX or %uXXXX; "#" and the SHA-256 of the folded name in hex when that
// would exceed 200 bytes. One name, one file; the prefix keeps "", "." and ".." harmless.
std::string EscapeStateName(char prefix, const std::u16string& name);

// Creates the folder and its missing parents, new ones with the given mode. Returns a Win32
// error (ERROR_SUCCESS when the folder exists afterwards).
DWORD CreateDirectoryTree(const std::string& path, mode_t mode = 0700);

// Replaces the file's contents as one step: the data goes to a temporary file in the same
// folder, reaches the disk, and is renamed over the target, so a reader or a crash sees the
// old contents or the new ones, never a part. Returns a Win32 error.
DWORD WriteFileAtomically(const std::string& path, const void* pvData, size_t cbData,
                          mode_t mode = 0600);

// Removes from the folder the temporaries WriteFileAtomically made in processes that are gone
// (killed between writing and renaming them): they may hold whatever the target holds. Those
// of live processes are left alone. Call it while the folder's writers are locked out.
void RemoveStaleTemporaries(const std::string& folder);

// Reads a whole regular file (never through a symbolic link) of at most cbMax bytes.
// ERROR_FILE_NOT_FOUND when missing, ERROR_BADDB when larger than cbMax or not a regular file.
DWORD ReadSmallFile(const std::string& path, std::vector<BYTE>& data, size_t cbMax);

// An exclusive lock on a lock file (created 0600 when missing), held until destruction.
// Serialises writers across processes and threads alike.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // ERROR_SUCCESS when the lock is held.
    DWORD Error() const { return m_dwError; }

private:
    int m_fd = -1;
    DWORD m_dwError;
};
