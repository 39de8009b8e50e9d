// ZelvaneHost.BRAMEL.x86: the main edition's native-messaging host.
#include "hosts/ZelvaneHost.h"
#include "hosts/nmMessageSigning.h"

#include <new>

namespace {

bool CreateCryptoAgent()
{
    g_pobjCryptoAgent = new (std::nothrow) CCryptoAgent;
    return g_pobjCryptoAgent != nullptr;
}

void DestroyCryptoAgent()
{
    delete g_pobjCryptoAgent;
    g_pobjCryptoAgent = nullptr;
}

} // namespace

// The arguments the browser passes (the caller's origin, a window handle) are not used.
int wmain()
{
    const NM_HOST_EDITION edition = {Invoke, CreateCryptoAgent, DestroyCryptoAgent};
    return RunNativeMessagingHost(edition);
}

int main()
{
    return wmain();
}
