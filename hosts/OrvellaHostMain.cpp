// OrvellaHost.BRAMEL.x86: the seal maker's native-messaging host.
#include "hosts/ZelvaneHost.h"
#include "hosts/nmTesselAgent.h"

#include <new>

namespace {

bool CreateTesselAgent()
{
    g_pobjTesselAgent = new (std::nothrow) CTesselAgent;
    return g_pobjTesselAgent != nullptr;
}

void DestroyTesselAgent()
{
    delete g_pobjTesselAgent;
    g_pobjTesselAgent = nullptr;
}

} // namespace

// The arguments the browser passes (the caller's origin, a window handle) are not used.
int wmain()
{
    const NM_HOST_EDITION edition = {Invoke, CreateTesselAgent, DestroyTesselAgent};
    return RunNativeMessagingHost(edition);
}

int main()
{
    return wmain();
}
