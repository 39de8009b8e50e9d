/*
 * Looks for the module's embedded RSA chains and reports a code plus a flag.
 * VELM_CheckCertificateChain brackets the work with COM initialisation and runs CheckChainResource
 * for the production chain, then for the test chain if the first was found. Each run loads one
 * resource into memory and has its contents checked.
 */
#include "plugins/npapi/certenrollment/PlugInCryptoAgent.h"

#include "platform/com/ComApi.h"
#include "sdk/access/CertificateChainCheck.h"
#include "sdk/access/CertificateChainOperate.h"
#include "sdk/codec/TraceHelper.h"

#include <memory>

namespace {

constexpr LPCWSTR kCheckFunction = u"CCryptoAgent::VELM_CheckCertificateChain";

} // namespace

CPlugInCryptoAgent::CPlugInCryptoAgent(HMODULE hModule)
    : enroll::CCryptoAgent(enroll::EnrollEdition::PlugIn), m_hModule(hModule)
{
}

ErrorCode CPlugInCryptoAgent::CheckChainResource(UINT uResourceID, LPCWSTR lpwszLabel)
{
    BYTE* pbRaw = nullptr;
    DWORD cb = 0;
    ErrorCode nResult = LoadModuleResource(m_hModule, uResourceID, &pbRaw, &cb);
    // Takes ownership before the code is looked at, so the buffer is released on every return
    // path.
    std::unique_ptr<BYTE[]> data(pbRaw);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(kCheckFunction, u"LoadModuleResource", lpwszLabel, nResult);
        return nResult;
    }
    nResult = CheckCertChainfromBlobData(data.get(), cb);
    if (nResult != VELM_OK)
        TRACE_FAIL_W(kCheckFunction, u"CheckCertChainfromBlobData", lpwszLabel, nResult);
    else
        TRACE_OK_W(kCheckFunction, lpwszLabel);
    return nResult;
}

ErrorCode CPlugInCryptoAgent::VELM_CheckCertificateChain(VARIANT_BOOL* pbResult)
{
    TraceHelper th(kCheckFunction);
    // The flag is cleared first and raised only at the end, so each failure path leaves it false.
    // A null pointer is accepted and just drops the flag.
    if (pbResult != nullptr) *pbResult = VARIANT_FALSE;
    const HRESULT hrInit = CoInitialize(nullptr);
    // Only an initialisation of our own is balanced: a thread already in the other model keeps
    // exactly the state its owner gave it.
    const bool bInitialized = hrInit == S_OK || hrInit == S_FALSE;
    // Carries a failed initialisation's code to the end, where neither chain has been looked at.
    ErrorCode nResult = hrInit;
    if (!bInitialized) {
        TRACE_FAIL_W(kCheckFunction, u"CoInitialize", u"FAILED(hResult)", nResult);
    } else {
        nResult = CheckChainResource(IDR_RSA_CERTIFICATE_CHAIN, u"RSA operation");
        if (nResult == VELM_OK)
            nResult = CheckChainResource(IDR_TEST_RSA_CERTIFICATE_CHAIN, u"RSA test");
        CoUninitialize();
    }
    if (nResult == VELM_OK && pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return Result(nResult);
}
