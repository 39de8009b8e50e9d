// CertEnrollmentHost.WQ.x86: the enrollment edition's native-messaging host.
#include "hosts/ZelvaneHost.h"
#include "hosts/nmCertEnroll.h"

#include <new>

namespace {

bool CreateCertEnrollAgent()
{
    g_pobjCertEnroll = new (std::nothrow) enroll::CCryptoAgent(enroll::EnrollEdition::Host);
    return g_pobjCertEnroll != nullptr;
}

void DestroyCertEnrollAgent()
{
    delete g_pobjCertEnroll;
    g_pobjCertEnroll = nullptr;
}

} // namespace

// The arguments the browser passes (the caller's origin, a window handle) are not used.
int wmain()
{
    const NM_HOST_EDITION edition = {Invoke, CreateCertEnrollAgent, DestroyCertEnrollAgent};
    return RunNativeMessagingHost(edition);
}

int main()
{
    return wmain();
}
