// The user marks of a document kept beside it, in "<document path>.smx": a text of bracketed
// sections ("[@meta]" first, then one "[highlight]", "[underline]", "[strikeout]" or
// "[squiggly]" per mark with its page, rectangle, colour and opacity). Files written by older
// versions may also hold "[@update]" sections with marks appended after the first ones; they
// read as the log they are, marks in file order.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTime.h"

// The marks of the document's side file (a new list), or null when it is missing or invalid.
Vec<PageAnnotation>* LoadFileModifications(const WCHAR* filePath);
// The marks of a side file's text (null: null); null when the text is not a valid side file.
// The text is terminated by two zero bytes (at an even offset for a UTF-16 text), or its length
// is given.
Vec<PageAnnotation>* ParseFileModifications(const char* data);
Vec<PageAnnotation>* ParseFileModifications(const char* data, size_t len);
// Writes the list into the document's side file, replacing it as one step; nothing is written
// when the file already reads back as exactly this list. False for a null list or a failed
// write, which leaves the previous file as it was.
bool SaveFileModifications(const WCHAR* filePath, const Vec<PageAnnotation>* list);
// The document's side file follows it to its new path (after the document itself was renamed
// there): renamed in one step, replacing the side file of a document that was at the new path;
// without a side file of its own, such a left-over one is removed, as its marks belong to the
// replaced document. False when the side file stays where it was or the left-over could not go.
bool MoveFileModifications(const WCHAR* oldPath, const WCHAR* newPath);
// True for "<existing file>.smx" (the suffix in any case).
bool IsModificationsFile(const WCHAR* path);

// The whole text SaveFileModifications writes for the list at the UTC time now; a fileSize
// below 0 or from 2^32 on leaves the size out. A new C-heap string of *lenOut bytes.
char* FormatFileModifications(const WCHAR* filePath, const Vec<PageAnnotation>& list,
                              const SYSTEMTIME& now, LONGLONG fileSize, size_t* lenOut);
