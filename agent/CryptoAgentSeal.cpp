// The seal operations of the agent: the image of a seal on the user's USB key, the first one
// after a PIN, or the one the user chooses in the seal-choice dialog. The key's PKCS#11 module
// is loaded for the call only: nothing of the key (session, login, seal, PIN) outlives it.
#include "agent/AgentFiles.h"
#include "agent/CryptoAgent.h"
#include "agent/Pkcs11Modules.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/SealDataOperation.h"
#include "sdk/access/ui/CertificateDialogs.h"
#include "sdk/access/ui/InputPinDlg.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <memory>

#define AGENT_FAIL(step, reason, code)                                                             \
    TraceFailure(u"CryptoAgent", __LINE__, kFunction, step, reason, code)

namespace {

// The page's module, loaded into the set, with exactly one key inserted.
ErrorCode LoadSealModule(LPCWSTR bstrP11Name, ModuleInfoSet& vtrModuleInfo)
{
    static constexpr WCHAR kFunction[] = u"LoadSealModule";
    ErrorCode nResult = LoadModules(bstrP11Name, vtrModuleInfo);
    if (nResult != VELM_OK) return AGENT_FAIL(u"LoadModules", u"VELM_OK != hResult", nResult);
    return CheckSingleKey(vtrModuleInfo[0].stKeyContext);
}

// The image as one line of Base64, in a new BSTR.
ErrorCode EncodeSealImage(const BYTE* pbImage, DWORD cbImage, BSTR* pbstrSealImage)
{
    static constexpr WCHAR kFunction[] = u"EncodeSealImage";
    LPSTR pszBase64 = nullptr;
    DWORD cchBase64 = 0;
    ErrorCode nResult =
        Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszBase64, pbImage, cbImage, &cchBase64);
    std::unique_ptr<char[]> base64(pszBase64);
    if (nResult != VELM_OK) return AGENT_FAIL(u"Base64EncodeEx", u"VELM_OK != hResult", nResult);
    LPWSTR pwszText = nullptr;
    DWORD cchText = 0;
    nResult = UTF8ToUTF16(base64.get(), &pwszText, &cchText);
    std::unique_ptr<WCHAR[]> text(pwszText);
    if (nResult != VELM_OK) return AGENT_FAIL(u"UTF8ToUTF16", u"VELM_OK != hResult", nResult);
    *pbstrSealImage = SysAllocStringLen(text.get(), cchText);
    if (*pbstrSealImage == nullptr)
        return AGENT_FAIL(u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
    return VELM_OK;
}

ErrorCode ReadFirstSealImage(const ModuleInfo& module, BSTR* pbstrSealImage)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::GetSealImage";
    // Nothing is logged in until the user confirmed a PIN, so a cancel costs no PIN try.
    InputPinDlg dlgPin;
    if (!dlgPin.CreatInputPinDlg(GetForegroundWindow()))
        return AGENT_FAIL(u"CreatInputPinDlg", u"FALSE == bResult",
                          ConvertLastError(ERROR_CANCELLED));
    SealInfo stSealInfo;
    ErrorCode nResult = GetSealInfo(&stSealInfo, module.hModuleHandle, dlgPin.GetPin());
    if (nResult == ConvertCKRV(CKR_USER_ALREADY_LOGGED_IN)) {
        CleanupSealInfo(&stSealInfo);
        nResult = GetSealInfo(&stSealInfo, module.hModuleHandle, dlgPin.GetPin());
    }
    dlgPin.WipePin();
    if (nResult != VELM_OK) return AGENT_FAIL(u"GetSealInfo", u"VELM_OK != hResult", nResult);
    return EncodeSealImage(stSealInfo.lpImageData.get(), stSealInfo.dwImageLength, pbstrSealImage);
}

ErrorCode ReadChosenSealImage(const ModuleInfo& module, BSTR bstrCSPNameList, BSTR* pbstrSealImage)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::SelectSealImage";
    BYTE* pbImage = nullptr;
    DWORD cbImage = 0;
    ErrorCode nResult = Dialog_SignDocument_Seal(GetForegroundWindow(), bstrCSPNameList,
                                                 module.hModuleHandle, &pbImage, &cbImage);
    std::unique_ptr<BYTE[]> image(pbImage);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"Dialog_SignDocument_Seal", u"VELM_OK != hResult", nResult);
    return EncodeSealImage(image.get(), cbImage, pbstrSealImage);
}

} // namespace

ErrorCode CCryptoAgent::GetSealImage(BSTR bstrP11Name, BSTR* pbstrSealImage)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::GetSealImage";
    TraceHelper th(kFunction);
    if (IsEmpty(bstrP11Name))
        return m_nLastError = AGENT_FAIL(u"Check parameter", u"bstrP11Name == NULL", E_INVALIDARG);
    if (pbstrSealImage == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameter", u"pbstrSealImage == NULL", E_POINTER);
    *pbstrSealImage = nullptr;
    ModuleInfoSet vtrModuleInfo;
    ErrorCode nResult = LoadSealModule(bstrP11Name, vtrModuleInfo);
    if (nResult == VELM_OK) nResult = ReadFirstSealImage(vtrModuleInfo[0], pbstrSealImage);
    // Finalising the module ends any session still open on the key.
    CleanupModuleInfoSet(vtrModuleInfo);
    return m_nLastError = nResult;
}

ErrorCode CCryptoAgent::SelectSealImage(BSTR bstrP11Name, BSTR bstrCSPNameList,
                                        BSTR* pbstrSealImage)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::SelectSealImage";
    TraceHelper th(kFunction);
    if (IsEmpty(bstrP11Name))
        return m_nLastError = AGENT_FAIL(u"Check parameter", u"bstrP11Name == NULL", E_INVALIDARG);
    if (IsEmpty(bstrCSPNameList))
        return m_nLastError =
                   AGENT_FAIL(u"Check parameter", u"bstrCSPNameList == NULL", E_INVALIDARG);
    if (pbstrSealImage == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameter", u"pbstrSealImage == NULL", E_POINTER);
    *pbstrSealImage = nullptr;
    ModuleInfoSet vtrModuleInfo;
    ErrorCode nResult = LoadSealModule(bstrP11Name, vtrModuleInfo);
    if (nResult == VELM_OK)
        nResult = ReadChosenSealImage(vtrModuleInfo[0], bstrCSPNameList, pbstrSealImage);
    CleanupModuleInfoSet(vtrModuleInfo);
    return m_nLastError = nResult;
}
