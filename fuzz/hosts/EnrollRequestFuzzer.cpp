// One request text through parsing, dispatch to the enrollment host's commands and the response.
// Every request must get exactly one response: valid UTF-8, and a JSON object whose "result" is
// false whenever its "errorcode" is not 0. Each input meets a fresh agent, so that no earlier
// input's settings make a later one generate keys of a length that takes minutes.
#include "hosts/JSONUtility.h"
#include "hosts/ZelvaneHost.h"
#include "hosts/nmCertEnroll.h"
#include "platform/core/StringConv.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool initialised = [] {
        UseWipingJSONAllocator();
        // Key containers and temporary files go to a profile of the run's own.
        static char home[] = "/tmp/zelvane-enroll-fuzz-XXXXXX";
        if (mkdtemp(home) == nullptr) std::abort();
        setenv("ZELVANE_HOME", home, 1);
        setenv("TMPDIR", home, 1);
        return true;
    }();
    (void)initialised;

    g_pobjCertEnroll = new enroll::CCryptoAgent(enroll::EnrollEdition::Host);
    const std::string request(reinterpret_cast<const char*>(data), size);
    LPSTR pszResponse = nullptr;
    ParseAndRespondRequest(request.c_str(), &pszResponse, Invoke);
    delete g_pobjCertEnroll;
    g_pobjCertEnroll = nullptr;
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
    return 0;
}
