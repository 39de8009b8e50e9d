// One request text through parsing, dispatch to the enrollment host's commands and the response.
// Every request must get exactly one response: valid UTF-8, and a JSON object whose "result" is
// false whenever its "errorcode" is not 0. Each input meets a fresh agent, so that no earlier
// input's settings make a later one generate keys of a length that takes minutes.
#include "fuzz/hosts/ResponseCheck.h"
#include "hosts/nmCertEnroll.h"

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
    RespondAndCheck(std::string(reinterpret_cast<const char*>(data), size), Invoke);
    delete g_pobjCertEnroll;
    g_pobjCertEnroll = nullptr;
    return 0;
}
