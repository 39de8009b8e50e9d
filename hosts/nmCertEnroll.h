// The enrollment host's commands: the dispatcher and the handlers that turn a request's
// parameters into the enrollment agent's arguments and its result into the response object.
#pragma once

#include "agent/enroll/CryptoAgent.h"
#include "platform/core/WinTypes.h"

#include <cJSON.h>

// The host's single agent; every command runs on it.
extern enroll::CCryptoAgent* g_pobjCertEnroll;

// Finds the command by name (letter case ignored) and runs its handler on g_pobjCertEnroll:
// 0, with the response object in *ppResponseJSON (or none when it could not be built), or -1
// for an unknown name.
int Invoke(LPCSTR pszUTF8FuncName, cJSON** ppResponseJSON, cJSON* pParams);
