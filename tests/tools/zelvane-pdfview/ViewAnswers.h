// The JSON answers of zelvane-pdfview as the tests read them: a missing or mistyped member gives
// "<none>", -1 or false.
#pragma once

#include "tests/support/JsonPtr.h"

#include <cjson/cJSON.h>
#include <memory>
#include <string>

inline std::string Str(const JsonPtr& j, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(j.get(), key);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}
inline int Num(const JsonPtr& j, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(j.get(), key);
    return cJSON_IsNumber(item) ? item->valueint : -1;
}
inline bool Bool(const JsonPtr& j, const char* key)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j.get(), key));
}
