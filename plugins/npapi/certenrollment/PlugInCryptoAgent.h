// The enrollment agent as the browser plug-in carries it: the plug-in edition of the agent, whose
// chain check really looks for the authority's RSA chains in the user's view of the stores.
#pragma once

#include "agent/enroll/CryptoAgent.h"
#include "platform/core/WinTypes.h"

// The CA-chain resources the library carries, by id.
inline constexpr UINT IDR_RSA_CERTIFICATE_CHAIN = 208;
inline constexpr UINT IDR_SM2_CERTIFICATE_CHAIN = 209;
inline constexpr UINT IDR_TEST_RSA_CERTIFICATE_CHAIN = 210;
inline constexpr UINT IDR_TEST_SM2_CERTIFICATE_CHAIN = 211;

class CPlugInCryptoAgent : public enroll::CCryptoAgent {
public:
    // hModule is the library whose "CERTIFICATE" resources the check reads.
    explicit CPlugInCryptoAgent(HMODULE hModule);

    // Whether the RSA chain (208) and then the RSA test chain (210) are there. COM is initialised
    // on the calling thread for the XML documents and balanced before returning; a thread
    // already in the other model fails with RPC_E_CHANGED_MODE and keeps its state. The code is
    // the last error; the flag is VARIANT_TRUE only when both chains are complete.
    ErrorCode VELM_CheckCertificateChain(VARIANT_BOOL* pbResult) override;

private:
    ErrorCode CheckChainResource(UINT uResourceID, LPCWSTR lpwszLabel);

    HMODULE m_hModule;
};
