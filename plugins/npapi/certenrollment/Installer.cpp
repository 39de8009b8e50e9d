// The enrollment edition's installer: the retired CAs removed, then its four CA chains (RSA, SM2,
// RSA test, SM2 test) imported with the older build's import rules.
#include "plugins/npapi/CAChainInstaller.h"
#include "plugins/npapi/PluginFrame.h"
#include "plugins/npapi/certenrollment/PlugInCryptoAgent.h"

#include <iterator>

namespace {

constexpr CertChainResourceStep kEnrollChainSteps[] = {
    {IDR_RSA_CERTIFICATE_CHAIN, u"ImportCertificateChainfromResoure(IDR_RSA_CERTIFICATE_CHAIN)"},
    {IDR_SM2_CERTIFICATE_CHAIN, u"ImportCertificateChainfromResoure(IDR_SM2_CERTIFICATE_CHAIN)"},
    {IDR_TEST_RSA_CERTIFICATE_CHAIN,
     u"ImportCertificateChainfromResoure(IDR_TEST_RSA_CERTIFICATE_CHAIN)"},
    {IDR_TEST_SM2_CERTIFICATE_CHAIN,
     u"ImportCertificateChainfromResoure(IDR_TEST_SM2_CERTIFICATE_CHAIN)"},
};

} // namespace

void InstallCertificateChains()
{
    RunCAChainInstaller(g_hModule, kEnrollChainSteps, std::size(kEnrollChainSteps),
                        kOlderCertChainBuild);
}
