#include "plugins/npapi/CAChainInstaller.h"

#include "platform/com/ComApi.h"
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

// COM for the chain documents on a thread that has none, given back when the installer is done;
// a thread that has COM keeps it as it is, in whichever model.
class InstallerApartment {
public:
    explicit InstallerApartment(LPCWSTR lpwszEntry)
    {
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        if (CoGetApartmentType(&type, &qualifier) != CO_E_NOTINITIALIZED) return;
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        m_bOwned = SUCCEEDED(hr);
        TraceStep(lpwszEntry, u"CoInitializeEx", hr);
    }
    ~InstallerApartment()
    {
        if (m_bOwned) CoUninitialize();
    }
    InstallerApartment(const InstallerApartment&) = delete;
    InstallerApartment& operator=(const InstallerApartment&) = delete;

private:
    bool m_bOwned = false;
};

} // namespace

void RunCAChainInstaller(HMODULE hModule, const CertChainResourceStep* pSteps, size_t cSteps,
                         const CertChainBuild& build, LPCWSTR lpwszEntry)
{
    InstallerApartment apartment(lpwszEntry);
    TraceStep(lpwszEntry, u"DeleteRSADiscardCert", DeleteRSADiscardCert());
    TraceStep(lpwszEntry, u"DeleteSM2DiscardCert", DeleteSM2DiscardCert(build));
    for (size_t i = 0; i < cSteps; ++i)
        TraceStep(lpwszEntry, pSteps[i].lpwszLabel,
                  ImportCertificateChainfromResoure(hModule, pSteps[i].uResourceID, build));
}
