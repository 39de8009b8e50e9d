// The native-messaging host program: start-up, the message loop and the handling of one
// request. Every host program runs this frame with its own agent and its own dispatcher.
#pragma once

#include "platform/core/WinTypes.h"

#include <cJSON.h>

// A host's dispatcher: runs the command named pszUTF8FuncName with the request's parameter tree
// (which may be null) and returns 0, leaving the response object in *ppResponseJSON (or none
// when the handler could not build one); -1 for a name that matches no command.
using InvokeProc = int (*)(LPCSTR pszUTF8FuncName, cJSON** ppResponseJSON, cJSON* pParams);

// The program's module handle, taken at start: the agent and the dialogs load their string-table
// texts and dialog templates from it.
extern HINSTANCE g_hInstance;

// What a host program puts into the frame.
struct NM_HOST_EDITION {
    InvokeProc pfnInvoke;
    // Creates the host's single agent (false when it cannot be created) and destroys it.
    bool (*pfnCreateAgent)();
    void (*pfnDestroyAgent)();
};

// Command names match without regard to letter case (ASCII letters, as the C run time compares
// them); nothing else is folded, so a trailing blank or a prefix matches nothing.
bool IsCommandName(LPCSTR pszRequested, LPCSTR pszCommand);

// One request text to one response text: parse, dispatch when the request could be parsed,
// print the response or the fallback answer. Returns 0; *ppszResponseMsg (new[], release with
// WipeAndDeleteText) is null only when memory ran out.
int ParseAndRespondRequest(LPCSTR pszRequestMsg, LPSTR* ppszResponseMsg, InvokeProc pfnInvoke);

// Serves requests from standard input, one response each on fdOutput (the protocol's
// duplicate of standard output, see TakeProtocolOutput), until an end marker or the end of
// input (0), a failed read (its code, see ReadFromNativeMessaging) or a failed or too long
// response (-1).
int MsgHandleProc(InvokeProc pfnInvoke, int fdOutput);

// The program: tracing, the streams (the protocol taken off descriptor 1), the agent, the
// loop, then clean-up. Returns the exit code: the loop's result, 0 when the agent could not be
// created, -1 when the streams are not usable.
int RunNativeMessagingHost(const NM_HOST_EDITION& edition);
