// cJSON trees as the tests read them: owned by the test that parsed them.
#pragma once

#include <cjson/cJSON.h>
#include <memory>

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The object's member of that name, or null.
inline cJSON* Get(const cJSON* j, const char* key)
{
    return cJSON_GetObjectItemCaseSensitive(j, key);
}
