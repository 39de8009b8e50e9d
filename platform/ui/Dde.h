// Dynamic data exchange between windows and between processes: the conversation's messages
// past its start and end (which WinUser.h has), global atoms, the packed lParams, and the
// socket transport that carries conversations between processes.
#pragma once

#include "platform/ui/WinUser.h"

// The rest of a conversation: acknowledgements and commands to execute.
inline constexpr UINT WM_DDE_ADVISE = 0x03E2;
inline constexpr UINT WM_DDE_UNADVISE = 0x03E3;
inline constexpr UINT WM_DDE_ACK = 0x03E4;
inline constexpr UINT WM_DDE_DATA = 0x03E5;
inline constexpr UINT WM_DDE_REQUEST = 0x03E6;
inline constexpr UINT WM_DDE_POKE = 0x03E7;
inline constexpr UINT WM_DDE_EXECUTE = 0x03E8;
// The memory of a WM_DDE_DATA message: the flags, the data's clipboard format and the data
// (fRelease: the receiver frees it; fResponse: the answer to a WM_DDE_REQUEST).
struct DDEDATA {
    unsigned short unused : 12, fResponse : 1, fRelease : 1, reserved : 1, fAckReq : 1;
    short cfFormat;
    BYTE Value[1];
};
// Global atoms: counted strings of the process, compared ignoring case; 0 for none.
ATOM GlobalAddAtomW(LPCWSTR lpString);
ATOM GlobalFindAtomW(LPCWSTR lpString);
ATOM GlobalDeleteAtom(ATOM nAtom); // 0 on success
UINT GlobalGetAtomNameW(ATOM nAtom, LPWSTR lpBuffer, int nSize);
// The lParam of a DDE message: WM_DDE_ACK, WM_DDE_ADVISE, WM_DDE_DATA and WM_DDE_POKE carry two
// values in a packed record (freed by FreeDDElParam or handed on by ReuseDDElParam); the others
// carry their value as it is (WM_DDE_EXECUTE: the command memory as the high value).
LPARAM PackDDElParam(UINT msg, UINT_PTR uiLo, UINT_PTR uiHi);
BOOL UnpackDDElParam(UINT msg, LPARAM lParam, UINT_PTR* puiLo, UINT_PTR* puiHi);
BOOL FreeDDElParam(UINT msg, LPARAM lParam);
LPARAM ReuseDDElParam(LPARAM lParam, UINT msgIn, UINT msgOut, UINT_PTR uiLo, UINT_PTR uiHi);
// Conversations between processes travel over one UNIX-domain socket per process, in the
// folder "zelvane-dde" of $XDG_RUNTIME_DIR (0700, the socket 0600, named after the process id);
// only processes of the same user are heard. The first top-level window a process makes opens
// its socket, and serves each conversation on a thread of its own. DdeSocketExecute plays a
// client: it opens a conversation with each process in turn (by number; the sockets of ended
// processes are removed), asks each with WM_DDE_REQUEST for the files the command names between
// quotes (a server that shows one answers with WM_DDE_DATA), offers the command text to those
// that answered first, then to the others, and gives back the status word of the one that took
// it (or of the last "not here"). ERROR_SUCCESS, or
// ERROR_FILE_NOT_FOUND when no window answered, ERROR_ACCESS_DENIED when the folder is not the
// user's own, ERROR_TIMEOUT when the server did not acknowledge, ERROR_BUSY when a process had no
// room even to let the conversation wait its turn. A conversation past a process's limit waits
// as long as the process says it waits. Another process's "not here" is the answer only when
// every process was heard: one that could not be asked may show the files.
//
// A command is acted on at most once: it goes to one process, and to the next only when the
// refusal carries kDdeNotShownHere as its application code (the server shows none of the
// command's files and did nothing), or when no conversation could be opened. A process serves
// any number of conversations, the ones past its limit in turn.
DWORD DdeSocketExecute(LPCWSTR service, LPCWSTR topic, LPCWSTR command, WORD* status);
// The application code (low byte of an acknowledgement's status word) of a refusal that says
// "not here": nothing was done, another process may take the command.
inline constexpr WORD kDdeNotShownHere = 0x0001;
