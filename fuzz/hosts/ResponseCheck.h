// What every request fuzzer asks of a host's answer: exactly one response, valid UTF-8, and a
// JSON object whose "result" is false whenever its "errorcode" is not 0.
#pragma once

#include "hosts/JSONUtility.h"
#include "hosts/ZelvaneHost.h"
#include "platform/core/StringConv.h"

#include <cstdlib>
#include <string>

inline void RespondAndCheck(const std::string& request, InvokeProc pfnInvoke)
{
    LPSTR pszResponse = nullptr;
    ParseAndRespondRequest(request.c_str(), &pszResponse, pfnInvoke);
    HostText response(pszResponse);
    if (!response) std::abort();
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, response.get(), -1, nullptr, 0) == 0)
        std::abort();

    JSONPtr json(cJSON_Parse(response.get()));
    if (!cJSON_IsObject(json.get())) std::abort();
    const cJSON* function = cJSON_GetObjectItem(json.get(), "function");
    const cJSON* errorcode = cJSON_GetObjectItem(json.get(), "errorcode");
    const cJSON* result = cJSON_GetObjectItem(json.get(), "result");
    if (!cJSON_IsString(function) || !cJSON_IsNumber(errorcode)) std::abort();
    if (errorcode->valuedouble != 0 && !cJSON_IsFalse(result)) std::abort();
}
