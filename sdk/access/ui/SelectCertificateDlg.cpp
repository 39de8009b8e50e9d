#include "sdk/access/ui/SelectCertificateDlg.h"

#include "platform/core/LastError.h"
#include "platform/ui/DialogTemplate.h"
#include "sdk/access/CertificateFilter.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ui/FoundationLibrary.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <memory>
#include <variant>

namespace {

constexpr size_t kMaxName = 127;
constexpr size_t kMaxLine = 255;

// The value after the first "KEY=" up to the next comma, at most kMaxName characters.
std::u16string ValueAfter(std::u16string_view text, std::u16string_view key)
{
    size_t at = text.find(key);
    if (at == std::u16string_view::npos) return {};
    std::u16string_view rest = text.substr(at + key.size());
    return std::u16string(rest.substr(0, std::min(rest.find(u','), kMaxName)));
}

// The string-table formats: "%ws" and "%0Nd" in order, nothing else.
std::u16string FormatString(std::u16string_view format,
                            const std::vector<std::variant<std::u16string, int>>& args)
{
    std::u16string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        if (format.substr(i, 3) == u"%ws") {
            if (next < args.size() && std::holds_alternative<std::u16string>(args[next]))
                out += std::get<std::u16string>(args[next]);
            ++next;
            i += 2;
            continue;
        }
        size_t j = i + 1;
        int width = 0;
        while (j < format.size() && format[j] >= u'0' && format[j] <= u'9')
            width = width * 10 + (format[j++] - u'0');
        if (j < format.size() && format[j] == u'd') {
            int v = next < args.size() && std::holds_alternative<int>(args[next])
                        ? std::get<int>(args[next])
                        : 0;
            ++next;
            std::u16string digits;
            long long a = v < 0 ? -static_cast<long long>(v) : v;
            do {
                digits.insert(digits.begin(), static_cast<char16_t>(u'0' + a % 10));
                a /= 10;
            } while (a > 0);
            while (static_cast<int>(digits.size()) < width)
                digits.insert(digits.begin(), u'0');
            if (v < 0) digits.insert(digits.begin(), u'-');
            out += digits;
            i = j;
            continue;
        }
        out.push_back(format[i]);
    }
    if (out.size() > kMaxLine) out.resize(kMaxLine);
    return out;
}

ErrorCode LoadFormat(HINSTANCE hInstance, UINT uID, std::u16string& strFormat,
                     const char16_t* pwszStep)
{
    LPCWSTR pText = nullptr;
    int n = LoadStringW(hInstance, uID, reinterpret_cast<LPWSTR>(&pText), 0);
    if (n <= 0 || pText == nullptr) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"LoadCertificates", pwszStep, u"nRetCode == 0", nResult);
        return nResult;
    }
    strFormat.assign(pText, static_cast<size_t>(n));
    return VELM_OK;
}

// _wcsicmp: letters compare without case.
int CompareNoCase(const std::u16string& a, const std::u16string& b)
{
    auto fold = [](char16_t c) -> char16_t {
        if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
            return static_cast<char16_t>(c + 32);
        return c;
    };
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace

void SortCertificateListItems(std::vector<CertificateListItem>& vtrItems)
{
    std::stable_sort(vtrItems.begin(), vtrItems.end(),
                     [](const CertificateListItem& a, const CertificateListItem& b) {
                         if ((a.bKeyCertificate != 0) != (b.bKeyCertificate != 0))
                             return a.bKeyCertificate != 0;
                         return CompareNoCase(a.strDisplayName, b.strDisplayName) < 0;
                     });
}

std::u16string GetCertificateDisplayName(LPCWSTR lpwszSubject)
{
    return lpwszSubject != nullptr ? ValueAfter(lpwszSubject, u"CN=") : std::u16string();
}

ErrorCode FormatCertificateIssuer(HINSTANCE hInstance, LPCWSTR lpwszIssuer, std::u16string& strLine)
{
    std::u16string_view issuer =
        lpwszIssuer != nullptr ? std::u16string_view(lpwszIssuer) : std::u16string_view();
    std::u16string name = issuer.find(u"O=") != std::u16string_view::npos
                              ? ValueAfter(issuer, u"O=")
                              : ValueAfter(issuer, u"CN=");
    std::u16string format;
    ErrorCode nResult =
        LoadFormat(hInstance, IDS_CERTIFICATE_ISSUER, format, u"LoadString (Issuer)");
    if (nResult != VELM_OK) return nResult;
    strLine = FormatString(format, {name});
    return VELM_OK;
}

ErrorCode FormatCertificateSerial(HINSTANCE hInstance, const BYTE* pbSerial, DWORD cbSerial,
                                  std::u16string& strLine)
{
    LPWSTR pwszHex = nullptr;
    ErrorCode nResult = ConvertBinaryDataToString(&pwszHex, cbSerial, pbSerial, 1);
    if (nResult != VELM_OK) return nResult;
    std::unique_ptr<WCHAR[]> hex(pwszHex);
    std::u16string format;
    nResult = LoadFormat(hInstance, IDS_CERTIFICATE_SERIAL, format, u"LoadString (Serial)");
    if (nResult != VELM_OK) return nResult;
    strLine = FormatString(format, {std::u16string(hex.get())});
    return VELM_OK;
}

ErrorCode FormatCertificateValidity(HINSTANCE hInstance, const int nFrom[3], const int nTo[3],
                                    std::u16string& strLine)
{
    std::u16string format;
    ErrorCode nResult =
        LoadFormat(hInstance, IDS_CERTIFICATE_VALIDITY, format, u"LoadString (Validity)");
    if (nResult != VELM_OK) return nResult;
    strLine = FormatString(format, {nFrom[0], nFrom[1], nFrom[2], nTo[0], nTo[1], nTo[2]});
    return VELM_OK;
}

// ---------------------------------------------------------------------------------------------

CSelectCertificateDlg::CSelectCertificateDlg()
{
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&m_gdiplusToken, &input, nullptr);
}

CSelectCertificateDlg::~CSelectCertificateDlg()
{
    m_listCertificates.ReleaseImages();
    Gdiplus::GdiplusShutdown(m_gdiplusToken);
}

INT_PTR CSelectCertificateDlg::DoModal(HWND hWndParent, LPARAM dwInitParam)
{
    std::pair<CSelectCertificateDlg*, LPARAM> start{this, dwInitParam};
    return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD), hWndParent, DialogProc,
                           reinterpret_cast<LPARAM>(&start));
}

INT_PTR CSelectCertificateDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CSelectCertificateDlg*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    if (uMsg == WM_INITDIALOG) {
        auto* start = reinterpret_cast<std::pair<CSelectCertificateDlg*, LPARAM>*>(lParam);
        self = start->first;
        self->m_hWnd = hDlg;
        SetWindowLongPtrW(hDlg, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        return self->OnInitDialog(start->second);
    }
    if (self == nullptr) return FALSE;
    switch (uMsg) {
    case WM_PAINT: self->OnPaint(); return TRUE;
    case WM_DESTROY: self->OnDestroy(); return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            self->OnOK();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            self->OnCancel();
            return TRUE;
        }
        return FALSE;
    // The list's owner-draw messages go back to the list, which draws its own rows.
    case WM_DRAWITEM:
    case WM_MEASUREITEM: {
        HWND hList = GetDlgItem(hDlg, static_cast<int>(wParam));
        if (hList == nullptr) return FALSE;
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT,
                          SendMessageW(hList, OCM__BASE + uMsg, wParam, lParam));
        return TRUE;
    }
    default: return FALSE;
    }
}

BOOL CSelectCertificateDlg::OnInitDialog(LPARAM lParam)
{
    TraceHelper th(u"CSelectCertificateDlg::OnInitDialog");
    ErrorCode nResult = Initialize(reinterpret_cast<const SelectCertificateDlgInit*>(lParam));
    m_nErrorCode = nResult;
    if (nResult != VELM_OK)
        // Ends the way Cancel ends it.
        PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
    else
        ShowWindow(m_hWnd, SW_SHOW);
    return TRUE;
}

ErrorCode CSelectCertificateDlg::Initialize(const SelectCertificateDlgInit* pInit)
{
    // The template centres the dialog; the DPI is that of the monitor it is on.
    m_nDPI = GetWindowDPI(m_hWnd);
    for (auto [type, metric] :
         {std::pair{ICON_BIG, SM_CXICON}, std::pair{ICON_SMALL, SM_CXSMICON}}) {
        int cx = GetSystemMetricsWithDpi(metric, m_nDPI),
            cy = GetSystemMetricsWithDpi(metric + 1, m_nDPI);
        HANDLE hIcon = LoadImageW(m_hInstance, MAKEINTRESOURCEW(IDI_SELECT_CERTIFICATE), IMAGE_ICON,
                                  cx, cy, 0);
        if (hIcon != nullptr)
            SendMessageW(m_hWnd, WM_SETICON, type, reinterpret_cast<LPARAM>(hIcon));
    }
    if (m_listCertificates.m_hWnd == nullptr)
        m_listCertificates.SubclassWindow(GetDlgItem(m_hWnd, IDC_CERTIFICATE_LIST));
    if (pInit == nullptr) {
        TRACE_FAIL_W(u"CSelectCertificateDlg::OnInitDialog", u"Check Parameters", u"lParam == NULL",
                     E_INVALIDARG);
        return E_INVALIDARG;
    }
    if (pInit->hInstance != nullptr) m_hInstance = pInit->hInstance;
    if (pInit->pwszTitle != nullptr)
        SendMessageW(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(pInit->pwszTitle));
    if (pInit->pwszHeading != nullptr) {
        size_t n = std::min<size_t>(std::u16string_view(pInit->pwszHeading).size(), 127);
        std::copy_n(pInit->pwszHeading, n, m_wszHeading);
        m_wszHeading[n] = 0;
    }
    if (pInit->pwszOKButtonText != nullptr) SetDlgItemTextW(m_hWnd, IDOK, pInit->pwszOKButtonText);
    if (pInit->pwszCancelButtonText != nullptr)
        SetDlgItemTextW(m_hWnd, IDCANCEL, pInit->pwszCancelButtonText);
    if (m_wszHeading[0] == 0 &&
        LoadStringW(m_hInstance, IDS_SELECT_CERTIFICATE, m_wszHeading, 128) == 0) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"CSelectCertificateDlg::OnInitDialog", u"LoadString", u"nRetCode == 0",
                     nResult);
        return nResult;
    }
    // This layer stands for a current system, whose dialog font is the one with Chinese glyphs.
    m_bVistaOrLater = TRUE;
    ErrorCode nResult = LoadCertificates(pInit->pRowSource);
    if (nResult != VELM_OK) return nResult;
    nResult = m_listCertificates.Initialize(m_hInstance, m_bVistaOrLater, m_vtrListItems);
    if (nResult != VELM_OK) return nResult;
    m_listCertificates.SetDPI(m_nDPI);
    AdjustWindowSize();
    HWND hList = m_listCertificates.m_hWnd;
    for (size_t i = 0; i < m_vtrListItems.size(); ++i)
        SendMessageW(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u""));
    SendMessageW(hList, LB_SETCURSEL, 0, 0);
    SetWindowPos(hList, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return VELM_OK;
}

ErrorCode CSelectCertificateDlg::LoadCertificates(CertificateRowSource* pSource)
{
    if (pSource == nullptr) return E_INVALIDARG;
    m_pRowSource = pSource;
    m_vtrListItems.clear();
    ErrorCode nResult = pSource->LoadRows(m_vtrListItems);
    if (nResult != VELM_OK) {
        pSource->ReleaseRows();
        m_pRowSource = nullptr;
        m_vtrListItems.clear();
        return nResult;
    }
    if (m_vtrListItems.size() > 1) SortCertificateListItems(m_vtrListItems);
    return VELM_OK;
}

void CSelectCertificateDlg::AdjustWindowSize()
{
    int nMonitorHeight = GetMonitorHeight(m_hWnd);
    int nFrame = GetSystemMetricsWithDpi(SM_CYDLGFRAME, m_nDPI);
    m_nRows = GetCertificateListRows(nMonitorHeight, m_nDPI, m_vtrListItems.size());
    int nListHeight = ScaleForDpi(80, m_nDPI) * m_nRows + 2 * nFrame;
    HWND hList = m_listCertificates.m_hWnd;
    RECT rcList, rcDlg;
    GetWindowRect(hList, &rcList);
    GetWindowRect(m_hWnd, &rcDlg);
    int nDelta = rcList.top + nListHeight - rcList.bottom;
    POINT pt{rcList.left, rcList.top};
    ScreenToClient(m_hWnd, &pt);
    SetWindowPos(hList, nullptr, pt.x, pt.y, rcList.right - rcList.left, nListHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    int nDlgHeight = rcDlg.bottom - rcDlg.top + nDelta;
    SetWindowPos(m_hWnd, nullptr, rcDlg.left, (nMonitorHeight - nDlgHeight) / 2,
                 rcDlg.right - rcDlg.left, nDlgHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    for (int nId : {IDOK, IDCANCEL}) {
        HWND hButton = GetDlgItem(m_hWnd, nId);
        RECT rc;
        GetWindowRect(hButton, &rc);
        POINT p{rc.left, rc.top};
        ScreenToClient(m_hWnd, &p);
        SetWindowPos(hButton, nullptr, p.x, p.y + nDelta, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void CSelectCertificateDlg::OnPaint()
{
    PAINTSTRUCT ps;
    HDC hDC = BeginPaint(m_hWnd, &ps);
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    HBRUSH hWhite = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(hDC, &rc, hWhite);
    DeleteObject(hWhite);
    int nDPI = GetWindowDPI(m_hWnd);
    if (nDPI != m_nDPI) {
        m_nDPI = nDPI;
        HWND hList = m_listCertificates.m_hWnd;
        RECT rcList;
        GetWindowRect(hList, &rcList);
        int nHeight =
            ScaleForDpi(80, m_nDPI) * m_nRows + 2 * GetSystemMetricsWithDpi(SM_CYDLGFRAME, m_nDPI);
        SetWindowPos(hList, nullptr, 0, 0, rcList.right - rcList.left, nHeight,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        m_listCertificates.SetDPI(m_nDPI);
    }
    DrawTextWithFont(m_bVistaOrLater ? u"Microsoft YaHei" : u"Arial", hDC, m_wszHeading,
                     ScaleForDpi(15, m_nDPI), ScaleForDpi(12, m_nDPI),
                     rc.right - ScaleForDpi(20, m_nDPI), ScaleForDpi(8, m_nDPI),
                     ScaleForDpi(m_bVistaOrLater ? 22 : 16, m_nDPI), RGB(0, 51, 153));
    EndPaint(m_hWnd, &ps);
}

void CSelectCertificateDlg::OnDestroy()
{
    if (m_pRowSource != nullptr) m_pRowSource->ReleaseRows();
    m_pRowSource = nullptr;
    m_vtrListItems.clear();
}

void CSelectCertificateDlg::OnOK()
{
    LRESULT nRow = SendMessageW(m_listCertificates.m_hWnd, LB_GETCURSEL, 0, 0);
    const std::vector<CertificateListItem>& items = m_listCertificates.GetItems();
    // With no row to choose (an empty list), OK means nothing was chosen.
    if (nRow < 0 || static_cast<size_t>(nRow) >= items.size() || m_pRowSource == nullptr) {
        OnCancel();
        return;
    }
    m_pstCertificate =
        m_pRowSource->DuplicateCertificate(items[static_cast<size_t>(nRow)].pCertContext);
    m_nErrorCode = 0;
    if (m_pstCertificate == nullptr) {
        m_nErrorCode = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"CSelectCertificateDlg::OnOK", u"DuplicateCertificate",
                     u"m_pstCertificate == NULL", m_nErrorCode);
    }
    EndDialog(m_hWnd, IDOK);
}

void CSelectCertificateDlg::OnCancel()
{
    m_nErrorCode = static_cast<ErrorCode>(SELECT_CERTIFICATE_CANCELLED);
    EndDialog(m_hWnd, IDCANCEL);
}

INT_PTR RunSelectCertificateDialog(const SelectCertificateDlgInit* pInit, LPCVOID* ppChosen,
                                   ErrorCode* pnError)
{
    TraceHelper th(u"RunSelectCertificateDialog");
    auto dialog = std::make_unique<CSelectCertificateDlg>();
    INT_PTR nResult = dialog->DoModal(pInit != nullptr ? pInit->hWndParent : nullptr,
                                      reinterpret_cast<LPARAM>(pInit));
    if (ppChosen != nullptr) *ppChosen = dialog->GetSelectedCertificate();
    ErrorCode nError = dialog->GetErrorCode();
    if (nResult == -1 && nError == 0) nError = static_cast<ErrorCode>(SELECT_CERTIFICATE_NO_WINDOW);
    if (pnError != nullptr) *pnError = nError;
    return nResult;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The key is on a device when CryptoAPI reaches it through a hardware or removable provider.
BOOL IsKeyOnDevice(PCCERT_CONTEXT pCertContext)
{
    HCRYPTPROV hProv = 0;
    DWORD dwKeySpec = 0;
    BOOL bCallerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &hProv, &dwKeySpec,
                                           &bCallerFree))
        return FALSE;
    DWORD dwImpType = 0, cbImpType = sizeof dwImpType;
    BOOL bDevice = CryptGetProvParam(hProv, PP_IMPTYPE, reinterpret_cast<BYTE*>(&dwImpType),
                                     &cbImpType, 0) &&
                   (dwImpType & (CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE)) != 0;
    if (bCallerFree) CryptReleaseContext(hProv, 0);
    return bDevice;
}

ErrorCode MakeRow(HINSTANCE hInstance, PCCERT_CONTEXT pCertContext, CertificateListItem& item)
{
    item.pCertContext = pCertContext;
    item.bKeyCertificate = IsKeyOnDevice(pCertContext);
    LPWSTR pwszText = nullptr;
    DWORD cchText = 0;
    ErrorCode nResult = GetCertSubject(pCertContext, &pwszText, &cchText, CERT_X500_NAME_STR);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"LoadCertificates", u"QueryCertContextInfo (Subject)", u"", nResult);
        return nResult;
    }
    std::unique_ptr<WCHAR[]> subject(pwszText);
    item.strDisplayName = GetCertificateDisplayName(subject.get());
    nResult = GetCertIssuer(pCertContext, &pwszText, &cchText);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"LoadCertificates", u"QueryCertContextInfo (Issuer)", u"", nResult);
        return nResult;
    }
    std::unique_ptr<WCHAR[]> issuer(pwszText);
    nResult = FormatCertificateIssuer(hInstance, issuer.get(), item.strIssuer);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbSerial = nullptr;
    DWORD cbSerial = 0;
    nResult = GetCertSerialNumber(pCertContext, &pbSerial, &cbSerial);
    if (nResult != VELM_OK) return nResult;
    std::unique_ptr<BYTE[]> serial(pbSerial);
    nResult = FormatCertificateSerial(hInstance, serial.get(), cbSerial, item.strSerialNumber);
    if (nResult != VELM_OK) return nResult;
    SYSTEMTIME from{}, to{};
    DWORD cbDate = sizeof from;
    nResult = GetCertFromDate(pCertContext, &from, &cbDate);
    if (nResult == VELM_OK) nResult = GetCertToDate(pCertContext, &to, &cbDate);
    if (nResult != VELM_OK) return nResult;
    const int nFrom[3] = {from.wYear, from.wMonth, from.wDay};
    const int nTo[3] = {to.wYear, to.wMonth, to.wDay};
    return FormatCertificateValidity(hInstance, nFrom, nTo, item.strValidity);
}

} // namespace

ErrorCode StoreCertificateRows::LoadRows(std::vector<CertificateListItem>& vtrItems)
{
    ReleaseRows();
    ErrorCode nResult = ExtractCertificatesFromStore(m_hCertStore, m_vtrCertContexts);
    std::vector<CertificateListItem> items(m_vtrCertContexts.size());
    for (size_t i = 0; nResult == VELM_OK && i < m_vtrCertContexts.size(); ++i)
        nResult = MakeRow(m_hInstance, m_vtrCertContexts[i], items[i]);
    if (nResult != VELM_OK) {
        ReleaseRows();
        return nResult;
    }
    vtrItems = std::move(items);
    return VELM_OK;
}

LPCVOID StoreCertificateRows::DuplicateCertificate(LPCVOID pCertContext)
{
    return CertDuplicateCertificateContext(static_cast<PCCERT_CONTEXT>(pCertContext));
}

void StoreCertificateRows::ReleaseRows()
{
    FreeCertContextVector(m_vtrCertContexts);
}

PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(
    const SelectCertificateDialogParams* pParams, HCERTSTORE hCertStore)
{
    TraceHelper th(u"CustomCryptUIDlgSelectCertificateFromStore");
    if (pParams == nullptr || pParams->dwVersion != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    StoreCertificateRows rows(pParams->hInstance, hCertStore);
    SelectCertificateDlgInit init{pParams->hInstance,
                                  &rows,
                                  pParams->dwParentMode == 1 ? pParams->hWndParent
                                                             : GetActiveWindow(),
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};
    LPCVOID pChosen = nullptr;
    ErrorCode nError = VELM_OK;
    RunSelectCertificateDialog(&init, &pChosen, &nError);
    // A dialog that ended without a choice and without a code was left, not confirmed.
    if (pChosen == nullptr && nError == VELM_OK)
        nError = static_cast<ErrorCode>(SELECT_CERTIFICATE_CANCELLED);
    SetLastError(static_cast<DWORD>(nError));
    return static_cast<PCCERT_CONTEXT>(pChosen);
}

ErrorCode CustomCryptUIDlgSelectCertificate(const SelectCertificateDialogParams* pParams,
                                            const std::vector<PCCERT_CONTEXT>& vtrCandidates,
                                            PCCERT_CONTEXT* ppSelectedCert)
{
    static constexpr WCHAR kFunction[] = u"CustomCryptUIDlgSelectCertificate";
    TraceHelper th(kFunction);
    if (pParams == nullptr || ppSelectedCert == nullptr) {
        TRACE_FAIL_W(kFunction, u"Check parameter", u"pParams == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *ppSelectedCert = nullptr;
    if (pParams->bAlwaysShow == 0 && vtrCandidates.size() == 1) {
        *ppSelectedCert = CertDuplicateCertificateContext(vtrCandidates[0]);
        if (*ppSelectedCert == nullptr) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(kFunction, u"CertDuplicateCertificateContext",
                         u"pstSelectedCert == NULL", nResult);
            return nResult;
        }
        return VELM_OK;
    }
    HCERTSTORE hCacheCertStore = CertOpenStore(
        CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
    if (hCacheCertStore == nullptr) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(kFunction, u"CertOpenStore", u"hCacheCertStore == NULL", nResult);
        return nResult;
    }
    ErrorCode nResult = VELM_OK;
    for (PCCERT_CONTEXT pCandidate : vtrCandidates) {
        if (!CertAddCertificateContextToStore(hCacheCertStore, pCandidate,
                                              CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(kFunction, u"CertAddCertificateContextToStore", u"bRetCode == FALSE",
                         nResult);
            break;
        }
    }
    if (nResult == VELM_OK) {
        *ppSelectedCert = CustomCryptUIDlgSelectCertificateFromStore(pParams, hCacheCertStore);
        if (*ppSelectedCert == nullptr) {
            nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(kFunction, u"CustomCryptUIDlgSelectCertificateFromStore",
                         u"pstSelectedCert == NULL", nResult);
        }
    }
    // The chosen context keeps the store alive until it is released.
    CertCloseStore(hCacheCertStore, 0);
    return nResult;
}
