// Named streams of a file. "FILE:NAME" names the stream NAME of FILE, kept as FILE's extended
// attribute user.NAME (where Linux keeps what a download's origin and similar marks say about a
// file). A path names a stream only when it does not exist as written and the part before one
// of the ":" of its last element is an existing regular file; the longest such part is the
// file, so a file whose own name holds ":" keeps its streams too. Paths are UTF-8.
#pragma once

#include "platform/core/WinTypes.h"

#include <string>

// Streams larger than this are no marks the layer reads.
inline constexpr size_t FILE_STREAM_MAX_BYTES = 64 * 1024;

// True when the path names a stream; file and the attribute's full name ("user.NAME") out.
bool SplitStreamPath(const std::string& path, std::string& file, std::string& attribute);
// The stream's bytes. ERROR_FILE_NOT_FOUND when the file has no such stream, ERROR_NOT_SUPPORTED
// when its file system keeps none, ERROR_BADDB when larger than FILE_STREAM_MAX_BYTES.
DWORD ReadFileStream(const std::string& file, const std::string& attribute, std::string& value);
// Replaces the stream's bytes as one step. The file is opened without following a symbolic
// link (ERROR_ACCESS_DENIED), and only a regular file gets streams.
DWORD WriteFileStream(const std::string& file, const std::string& attribute,
                      const std::string& value);
