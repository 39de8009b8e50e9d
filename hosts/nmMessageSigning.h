// The main edition's 21 commands: the dispatcher and the handlers that turn a request's
// parameters into the agent's arguments and its result into the response object.
#pragma once

#include "agent/CryptoAgent.h"
#include "platform/core/WinTypes.h"

#include <cJSON.h>

// The host's single agent; every command runs on it.
extern CCryptoAgent* g_pobjCryptoAgent;

// Finds the command by name (letter case ignored) and runs its handler on g_pobjCryptoAgent:
// 0, with the response object in *ppResponseJSON (or none when it could not be built), or -1
// for an unknown name.
int Invoke(LPCSTR pszUTF8FuncName, cJSON** ppResponseJSON, cJSON* pParams);
