// The values of the document-properties window: dates, sizes, page size and paper name, the
// file structure and denied permissions. Every text returned is a new C-heap string the caller
// frees, or null when there is nothing to show.
#pragma once

#include "platform/core/WinTime.h"
#include "platform/core/WinTypes.h"

class BaseEngine;

// "D:YYYYMMDDHHmmSS..." (the prefix optional); all fourteen digits are required.
bool ParsePdfDate(const WCHAR* text, SYSTEMTIME* st);
// "YYYY-MM-DD", optionally followed by "Thh:mm:ssZ"; true when the date was read.
bool ParseIsoDate(const WCHAR* text, SYSTEMTIME* st);

// The user's short date and, when the time of day is not midnight, the user's time.
WCHAR* FormatSystemTime(const SYSTEMTIME& st);
// Two decimals and "KB", "MB" or "GB" (translated); exactly 1 MiB shows in KB, 1 GiB in MB.
WCHAR* FormatSizeInUnits(ULONGLONG size);
// The size in units and, in parentheses, the exact byte count.
WCHAR* FormatFileSize(ULONGLONG size);

enum class PaperKind { Other = 0, A4, A3, A5, Letter, Legal, Tabloid, Statement };
// The paper of a page size in inches, in either orientation.
PaperKind GetPaperKind(double dx, double dy);
// "21.0 x 29.7 cm (A4)" in a metric locale, "8.26 x 11.69 in (A4)" otherwise.
WCHAR* FormatPageSize(BaseEngine* engine, int pageNo, int rotation);
// The known flags of the engine's file structure, translated and joined with ", ".
WCHAR* FormatPdfFileStructure(BaseEngine* engine);
// What the document does not allow, joined with ", " (empty when it allows everything).
WCHAR* FormatPermissions(BaseEngine* engine);
