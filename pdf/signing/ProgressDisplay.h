// How a transfer's progress reads to the user.
#pragma once

#include "platform/core/WinTypes.h"

// The byte count in KB, MB (above 1 MiB) or GB (above 1 GiB) with two decimals and the user's
// separators: "1,024.00 KB". A new string (free), or null for memory.
WCHAR* FormatByteSize(ULONGLONG ullBytes);

class ProgressData;

// Draws the progress into its window: the message, and under it a bar at least 300 pixels wide
// filled by the done fraction with "done of total" in it. Nothing when there is no window.
void PaintProgress(ProgressData* pProgress);
