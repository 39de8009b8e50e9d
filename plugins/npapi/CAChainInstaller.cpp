#include "plugins/npapi/CAChainInstaller.h"

#include "sdk/access/CertificateChainDelete.h"
#include "sdk/codec/TraceHelper.h"

namespace {

void TraceStep(LPCWSTR lpwszEntry, LPCWSTR lpwszLabel, ErrorCode nResult)
{
    if (nResult != VELM_OK)
        TRACE_FAIL_W(lpwszEntry, lpwszLabel, u"FAILED(hResult)", nResult);
    else
        TRACE_OK_W(lpwszEntry, lpwszLabel);
}

} // namespace

void RunCAChainInstaller(HMODULE hModule, const CertChainResourceStep* pSteps, size_t cSteps,
                         const CertChainBuild& build, LPCWSTR lpwszEntry)
{
    TraceStep(lpwszEntry, u"DeleteRSADiscardCert", DeleteRSADiscardCert());
    TraceStep(lpwszEntry, u"DeleteSM2DiscardCert", DeleteSM2DiscardCert(build));
    for (size_t i = 0; i < cSteps; ++i)
        TraceStep(lpwszEntry, pSteps[i].lpwszLabel,
                  ImportCertificateChainfromResoure(hModule, pSteps[i].uResourceID, build));
}
