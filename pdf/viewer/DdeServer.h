// The frame's DDE server outside plug-in mode: an editor opens a conversation with the service
// "TARVIX" and the topic "control" and sends bracketed commands that open documents, go to pages
// or named destinations, change the view or ask for a forward search.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/Dde.h"
#include "platform/ui/WinUser.h"

inline constexpr const WCHAR* kDdeServerName = u"TARVIX";
inline constexpr const WCHAR* kDdeTopicControl = u"control";
// The fAck bit of an acknowledgement's status word: a command found its window.
inline constexpr WORD kDdeAck = 0x8000;

// WM_DDE_INITIATE: answers the client with WM_DDE_ACK when the service and topic are ours.
LRESULT DdeInitiate(HWND hwnd, WPARAM wp, LPARAM lp);
// WM_DDE_EXECUTE: runs the commands of the text in the client's memory and acknowledges.
LRESULT DdeExecute(HWND hwnd, WPARAM wp, LPARAM lp);
// WM_DDE_REQUEST: the items are documents, asked for as text by their paths; a document a window
// shows is answered with WM_DDE_DATA (its path as the window has it), any other item refused.
LRESULT DdeRequest(HWND hwnd, WPARAM wp, LPARAM lp);

// Called before a command asks a person something (a document's password): acknowledges the
// DDE command being run at once, as accepted, so that the editor is not kept waiting.
void AcknowledgeDdeCommandBeforeAsking();

// One command each: the position behind it when its form matched (the status's fAck bit set
// when it found its window), null otherwise.
const WCHAR* DdeForwardSearch(const WCHAR* cmd, WORD& status);
const WCHAR* DdeOpen(const WCHAR* cmd, WORD& status);
const WCHAR* DdeGotoNamedDest(const WCHAR* cmd, WORD& status);
const WCHAR* DdeGotoPage(const WCHAR* cmd, WORD& status);
const WCHAR* DdeSetView(const WCHAR* cmd, WORD& status);
