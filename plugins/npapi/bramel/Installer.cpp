// The main edition's installer: the RSA production and RSA test chains.
#include "plugins/npapi/CAChainInstaller.h"
#include "plugins/npapi/PluginFrame.h"

#include <iterator>

namespace {

const CertChainResourceStep kSteps[] = {
    {104, u"ImportCertificateChainfromResoure(RSA Operation)"},
    {105, u"ImportCertificateChainfromResoure(RSA Test)"},
};

} // namespace

void InstallCertificateChains()
{
    RunCAChainInstaller(g_hModule, kSteps, std::size(kSteps), kMainCertChainBuild);
}
