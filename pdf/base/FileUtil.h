// Paths, files and command lines. Paths are wide strings; "\" and "/" both separate path
// elements wherever a path is taken apart, and a joined path gets "/". Strings returned by
// pointer are new heap strings the caller frees with free().
#pragma once

#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"

// Just after the last separator, or the path itself when it has none.
const WCHAR* PathFileNamePart(const WCHAR* path);
// The last "." of the file-name part, or the end of the path when the name has no "." after
// its first character.
const WCHAR* PathExtensionPart(const WCHAR* path);

// Called on a path that was not found, before giving up: files kept on removable media live
// under the media roots (/media/<user>/<volume>/ and /run/media/<user>/<volume>/; the setting
// ZELVANE_MEDIA_ROOTS, colon-separated, names others) and a stick or disc mounted under another
// volume name is tried there. On success *path is replaced by the found path (the old string is
// freed) and the result is true.
inline constexpr const char* kMediaRootsSetting = "ZELVANE_MEDIA_ROOTS";

namespace path {

bool IsSep(WCHAR c);
WCHAR* GetDir(const WCHAR* path);
WCHAR* Join(const WCHAR* dir, const WCHAR* name);
WCHAR* Normalize(const WCHAR* path);
bool IsSameFile(const WCHAR* a, const WCHAR* b);
bool MatchWildcard(const WCHAR* name, const WCHAR* pattern);
bool MatchFilter(const WCHAR* path, const WCHAR* patterns);
bool FindOnOtherRemovableDrive(WCHAR** path);
// Without a prefix the normalised folder for temporary files; with one a new empty file there
// (mode 0600, never an existing name or a link) named by GetTempFileNameW. Null on failure.
WCHAR* GetTempFilePath(const WCHAR* prefix = nullptr);

} // namespace path

// The normalised path of the running program (inside a control: its host).
WCHAR* GetExePath();
// The per-user folder for low-integrity data, created when missing; null on failure.
WCHAR* GetLocalAppDataLowPath();

// The e-book files the viewer opens in its e-book window, by name ignoring case; false for null.
bool IsEpubFileName(const WCHAR* path); // ".epub"
bool IsFb2FileName(const WCHAR* path);  // ".fb2", ".fb2z", ".zfb2", ".fb2.zip"
bool IsMobiFileName(const WCHAR* path); // ".mobi", ".prc"
// ".azw3": books of the newer MOBI format (KF8), which no reader here reads.
bool IsKf8FileName(const WCHAR* path);

namespace file {

bool Exists(const WCHAR* path);
// -1 when the path is null or the file cannot be opened or sized.
LONGLONG GetSize(const WCHAR* path);
bool ReadN(const WCHAR* path, char* buf, size_t n);
// The whole file and two zero bytes; null on any failure.
char* ReadAll(const WCHAR* path, size_t* sizeOut);
bool WriteAll(const WCHAR* path, const void* data, size_t n);
// FILETIME ticks of the last write; 0 when the file cannot be opened.
ULONGLONG GetModificationTime(const WCHAR* path);
// The same-file test under the name the frame's callers use.
inline bool IsSameFile(const WCHAR* a, const WCHAR* b)
{
    return path::IsSameFile(a, b);
}

// The "ZoneId" of the file's zone mark (its stream "Zone.Identifier"), or -1 without one.
int GetZoneId(const WCHAR* path);
// Marks the file as downloaded from the Internet (zone 3); the file itself is not written, and a
// symbolic link is not followed.
bool MarkAsFromInternet(const WCHAR* path);
// True for a URL with a scheme other than "file", and for a file marked with a zone of 3 or
// more or with the address of a download ("xdg.origin.url") of such a scheme. For a stream's
// path the marks of the file it belongs to count too.
bool IsFromUntrustedZone(const WCHAR* path, const WCHAR* url = nullptr);

} // namespace file

// Appends "<folder of pattern>/<name>" for each entry the pattern finds: the files, or with
// dirsWanted the folders ("." and ".." left out). False when the search finds nothing at all,
// else whether the list holds anything.
bool CollectPathsFromDirectory(const WCHAR* pattern, WStrList& paths, bool dirsWanted);

void CloseHandleAt(HANDLE* h);

// Appends the arguments of a command line (blanks separate; quotes group and are dropped;
// backslashes escape a quote). With maxCount > 0 at most maxCount arguments, the last being
// the unsplit rest.
void SplitCommandLine(const WCHAR* text, WStrList& list, int maxCount = 0);
// The name the frame's callers know it by; -1 (any count below 1) splits everything.
inline void ParseCmdLine(const WCHAR* text, WStrList& list, int maxCount = -1)
{
    SplitCommandLine(text, list, maxCount);
}
