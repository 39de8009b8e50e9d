// The seal maker's commands: the dispatcher and the handlers that turn a request into a call of
// the seal maker's agent and its result into the response object.
#pragma once

#include "agent/TesselAgent.h"
#include "platform/core/WinTypes.h"

#include <cJSON.h>

// The host's single agent; every command but "GetVersion" runs on it.
extern CTesselAgent* g_pobjTesselAgent;

// Finds the command by name (letter case ignored) and runs its handler on g_pobjTesselAgent:
// 0, with the response object in *ppResponseJSON (or none when it could not be built), or -1
// for an unknown name.
int Invoke(LPCSTR pszUTF8FuncName, cJSON** ppResponseJSON, cJSON* pParams);
