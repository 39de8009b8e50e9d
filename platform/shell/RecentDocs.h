// The desktop's list of recently used documents, in the shell's terms: SHAddToRecentDocs adds a
// file to the freedesktop list ($XDG_DATA_HOME/recently-used.xbel, or
// ~/.local/share/recently-used.xbel), which file choosers and desktops show.
#pragma once

#include "platform/core/WinTypes.h"

inline constexpr UINT SHARD_PATHA = 0x00000002;
inline constexpr UINT SHARD_PATHW = 0x00000003;

// uFlags SHARD_PATHW: pv is a NUL-terminated UTF-16 path; SHARD_PATHA: a UTF-8 path. A relative
// path is taken from the current directory. The entry of the file moves to the top with this
// program as its last user; other flags, a null pv and a path that is no existing regular file
// change nothing. The list is replaced as a whole (never left half written).
void SHAddToRecentDocs(UINT uFlags, LPCVOID pv);
