// Native-messaging frames on a descriptor: a 4-byte little-endian length, then that many bytes
// of UTF-8 JSON. Shared by every host program.
#pragma once

#include "platform/core/WinTypes.h"

// A longer response is never sent: the writer sends the end marker alone in its place.
inline constexpr DWORD NM_MAX_OUTGOING_MESSAGE = 0x100000;
// Longer requests are refused before anything is allocated. Far above any real request, so the
// host's memory stays bounded by what it serves.
inline constexpr DWORD NM_MAX_INCOMING_MESSAGE = 0x10000000; // 256 MiB
// Incoming, the lengths 0 and NM_END_OF_STREAM end the conversation; outgoing, it stands for a
// response that was too long.
inline constexpr DWORD NM_END_OF_STREAM = 0xFFFFFFFF;

// Failures of ReadFromNativeMessaging besides -1 (no memory) and the C run time's error
// numbers (positive).
inline constexpr int NM_E_FRAME_TOO_LARGE = -2; // length above NM_MAX_INCOMING_MESSAGE
inline constexpr int NM_E_TRUNCATED_FRAME = -3; // input ended inside a frame

// Standard input and output carry the frames. Linux descriptors have no text mode, so this only
// checks that both are open: 0, or -1 when one is not (input checked first).
int SetTranslationMode();

// Keeps the frames apart from what loaded code (a PKCS#11 module, a library it pulls in) prints:
// they are written to a new descriptor (close-on-exec) that duplicates standard output, and
// descriptor 1 then points at standard error (or /dev/null when that is closed). Called before
// any such code is loaded. Returns the frames' descriptor, or -1.
int TakeProtocolOutput();

// Reads one frame from fd. On success *ppszInputMsg is a new[] buffer of length + 1 bytes (the
// message and a NUL) and *pnMsgLen the length. An end marker, or end of input before any byte
// of a length, gives 0 with a null buffer and a length of 0. Failures: -1 without memory, the
// C run time's error number when a read fails (of the length or of the message),
// NM_E_FRAME_TOO_LARGE, NM_E_TRUNCATED_FRAME.
// Either out-pointer may be null (the buffer is then discarded).
int ReadFromNativeMessaging(LPSTR* ppszInputMsg, int fd, DWORD* pnMsgLen);

// Writes the NUL-terminated text as one frame to fd: 0 when all of it was written, -1 when a
// write failed. A text longer than NM_MAX_OUTGOING_MESSAGE bytes is not sent: the 4 bytes
// FF FF FF FF go in its place and the result is -1.
int WriteToNativeMessaging(LPCSTR pszText, int fd);
