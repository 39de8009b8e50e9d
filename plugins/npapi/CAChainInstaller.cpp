#include "plugins/npapi/CAChainInstaller.h"

#include "sdk/access/CertificateChainDelete.h"
#include "sdk/codec/TraceHelper.h"

namespace {

void TraceStep(LPCWSTR lpwszLabel, ErrorCode nResult)
{
    if (nResult != VELM_OK)
        TRACE_FAIL_W(u"NP_Install", lpwszLabel, u"FAILED(hResult)", nResult);
    else
        TRACE_OK_W(u"NP_Install", lpwszLabel);
}

} // namespace

void RunCAChainInstaller(HMODULE hModule, const CertChainResourceStep* pSteps, size_t cSteps,
                         const CertChainBuild& build)
{
    TraceStep(u"DeleteRSADiscardCert", DeleteRSADiscardCert());
    TraceStep(u"DeleteSM2DiscardCert", DeleteSM2DiscardCert(build));
    for (size_t i = 0; i < cSteps; ++i)
        TraceStep(pSteps[i].lpwszLabel,
                  ImportCertificateChainfromResoure(hModule, pSteps[i].uResourceID, build));
}
