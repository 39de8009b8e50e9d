// The URLs of the "its" scheme, through which the embedded HTML window gets a document's pages,
// and the MIME types it serves them with.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>
#include <string>

// The MIME type of a path served under "its": by its extension (a ";" cuts it), the image format
// found in the data (imageExt, or null) correcting an image extension, then the association of
// the extension, else "text/html".
std::u16string MimeFromUrl(const WCHAR* url, const WCHAR* imageExt = nullptr);

// The window id and the path of "its://<id>/<path>" matched whole; false for anything else.
bool ParseItsUrl(const WCHAR* url, int* windowId, std::u16string* path);

// MimeFromUrl with the image format the data's own bytes show.
std::u16string MimeFromData(const WCHAR* url, const unsigned char* data, size_t len);
