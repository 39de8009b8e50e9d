// The main edition's installer: the RSA production and RSA test chains.
#include "plugins/npapi/CAChainInstaller.h"
#include "plugins/npapi/PluginFrame.h"

#include <iterator>

void InstallCertificateChains()
{
    RunCAChainInstaller(g_hModule, kRSAChainSteps, std::size(kRSAChainSteps), kMainCertChainBuild);
}
