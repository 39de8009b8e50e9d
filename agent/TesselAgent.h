// The seal maker's agent: counts the seal records on the single PKCS#11 token and re-issues the
// first one for a signing certificate the user picks among those on the same token. One
// instance serves a host for its whole run; the module name, the CSP name and the PIN a user
// typed stay in force from one call to the next. Nothing derives from it: its destructor is
// not virtual, and the hosts delete it as itself.
#pragma once

#include "agent/Pkcs11Modules.h"
#include "platform/core/WinTypes.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"

#include <memory>

class CTesselAgent final {
public:
    CTesselAgent() = default;
    // The control's agent: the PKCS#11 module is taken from the folder of hBesideModule (the
    // control's own file) rather than the PKCS#11 module folder.
    explicit CTesselAgent(HMODULE hBesideModule) : m_hBesideModule(hBesideModule) {}
    ~CTesselAgent();
    CTesselAgent(const CTesselAgent&) = delete;
    CTesselAgent& operator=(const CTesselAgent&) = delete;

    // The module's plain file name in the PKCS#11 module folder. E_INVALIDARG for a null or
    // empty name (the name set before stays), E_OUTOFMEMORY. Nothing is loaded yet.
    virtual ErrorCode SetP11Name(BSTR bstrP11Name);
    // The data objects of the token that hold a seal record. *plCount is 0 on failure.
    virtual ErrorCode GetSealCount(LONG* plCount);
    // The CSP whose key containers hold SM2 certificates; as SetP11Name.
    virtual ErrorCode SetCSPName(BSTR bstrCSPName);
    // Rewrites the token's first seal record with the subject of a certificate the user picks
    // among those on the token, leaving one seal object "Label0000". *pbResult is VARIANT_TRUE
    // only together with 0. A failure leaves the token's objects as they were.
    virtual ErrorCode UpdateSeal(VARIANT_BOOL* pbResult);
    // The last operation's code described (own texts in the user's language, else the
    // system's), then "\n(0x%08x)". Always 0 with an out-pointer; the last code stays.
    virtual ErrorCode GetLastErrorDesc(BSTR* pbstrErrorDesc);

private:
    // Load the module, insist on one key, log in (the cached PIN first, then the dialog) and
    // list every object of the token into the first module of the set.
    ErrorCode PrepareToken();
    ErrorCode LoginToToken();
    ErrorCode UpdateFirstSeal(VARIANT_BOOL* pbResult);
    ErrorCode SelectCertificateFromUSBKey(LPCWSTR lpwszCSPName, const ModuleInfoSet& vtrModuleInfo,
                                          std::unique_ptr<char[]>* ppSubject,
                                          DWORD* pdwSubjectLength);
    void ForgetPin();

    BSTR m_bstrP11Name = nullptr;
    BSTR m_bstrCSPName = nullptr;
    // Wiped before it is freed; never traced.
    std::unique_ptr<char[]> m_pszPIN;
    size_t m_cbPIN = 0;
    ModuleInfoSet m_vtrModuleInfo;
    ErrorCode m_hrLastError = VELM_OK;
    HMODULE m_hBesideModule = nullptr;
};
