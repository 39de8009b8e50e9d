// The extended edition's installer: the RSA production and RSA test chains, with the shorter
// list of retired SM2 certificates this edition has always removed.
#include "plugins/npapi/CAChainInstaller.h"
#include "plugins/npapi/PluginFrame.h"

#include <iterator>

void InstallCertificateChains()
{
    RunCAChainInstaller(g_hModule, kRSAChainSteps, std::size(kRSAChainSteps),
                        kQuessaCertChainBuild);
}
