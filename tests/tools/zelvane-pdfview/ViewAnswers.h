// The JSON answers of zelvane-pdfview as the tests read them: a missing or mistyped member gives
// "<none>", -1 or false.
#pragma once

#include <cjson/cJSON.h>
#include <memory>
#include <string>

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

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
