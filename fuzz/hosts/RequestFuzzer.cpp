// One request text through parsing, dispatch to the main edition's commands and the response.
// Every request must get exactly one response: valid UTF-8, and a JSON object whose "result" is
// false whenever its "errorcode" is not 0.
#include "fuzz/hosts/ResponseCheck.h"
#include "hosts/nmMessageSigning.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One agent for the whole run, as in the host: its last error carries over.
    static const bool initialised = [] {
        UseWipingJSONAllocator();
        g_pobjCryptoAgent = new CCryptoAgent;
        return true;
    }();
    (void)initialised;

    RespondAndCheck(std::string(reinterpret_cast<const char*>(data), size), Invoke);
    return 0;
}
