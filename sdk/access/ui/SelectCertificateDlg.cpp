/*
 * Lets the user pick one certificate from a list and returns a context that the caller owns.
 * CustomCryptUIDlgSelectCertificate puts the candidates into a memory store,
 * CustomCryptUIDlgSelectCertificateFromStore turns the versioned parameters into one init
 * structure, and RunSelectCertificateDialog runs the modal dialog with it. While the dialog
 * initializes, it reads the store into contexts, builds and sorts one item per context, and adds
 * as many rows to the list box. The row index is the only link between list box and items, so both
 * must keep the same order until OnOK reads the selection. The dialog's contexts are freed when
 * its window goes, which is why the choice is duplicated first.
 */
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

// Both limits count UTF-16 units without a terminator: kMaxName bounds a value taken from a name
// string, kMaxLine a finished detail line.
constexpr size_t kMaxName = 127;
constexpr size_t kMaxLine = 255;

// The value after the first "KEY=" up to the next comma, at most kMaxName characters.
std::u16string ValueAfter(std::u16string_view text, std::u16string_view key)
{
    // A plain substring search, so the key has to include its equals sign. "CN=Ann,O=Example" with
    // the key "CN=" gives "Ann"; a missing key gives an empty string.
    size_t at = text.find(key);
    if (at == std::u16string_view::npos) return {};
    std::u16string_view rest = text.substr(at + key.size());
    // Without a comma, find returns npos, the largest size_t, so min picks kMaxName and substr
    // stops at the end of the text.
    return std::u16string(rest.substr(0, std::min(rest.find(u','), kMaxName)));
}

// The string-table formats: "%ws" and "%0Nd" in order, nothing else.
std::u16string FormatString(std::u16string_view format,
                            const std::vector<std::variant<std::u16string, int>>& args)
{
    // Each recognized placeholder uses up one argument, whether or not its type fits. "%04d-%02d"
    // with 2024 and 5 gives "2024-05".
    std::u16string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        // A percent sign at the very end has nothing after it to read and is copied as text.
        if (format[i] != u'%' || i + 1 >= format.size()) {
            out.push_back(format[i]);
            continue;
        }
        if (format.substr(i, 3) == u"%ws") {
            // A missing or numeric argument adds nothing here, but next still advances, so later
            // placeholders keep their own arguments.
            if (next < args.size() && std::holds_alternative<std::u16string>(args[next]))
                out += std::get<std::u16string>(args[next]);
            ++next;
            i += 2;
            continue;
        }
        // The digits form a decimal width, in which a leading zero changes nothing: "04" is 0 * 10
        // + 4 = 4. Padding is done with zeros in either case.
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
            // Widened before the sign is dropped, because the smallest int has no positive
            // counterpart in int.
            long long a = v < 0 ? -static_cast<long long>(v) : v;
            // The body runs at least once, so that 0 gives the digit "0" and not an empty string.
            do {
                digits.insert(digits.begin(), static_cast<char16_t>(u'0' + a % 10));
                a /= 10;
            } while (a > 0);
            while (static_cast<int>(digits.size()) < width)
                digits.insert(digits.begin(), u'0');
            // The sign comes after the padding and is not counted in the width: -5 at width 2
            // gives "-05".
            if (v < 0) digits.insert(digits.begin(), u'-');
            out += digits;
            i = j;
            continue;
        }
        // Only the percent sign of an unknown placeholder is copied here; i has not moved, so the
        // characters after it go through the loop as ordinary text.
        out.push_back(format[i]);
    }
    if (out.size() > kMaxLine) out.resize(kMaxLine);
    return out;
}

ErrorCode LoadFormat(HINSTANCE hInstance, UINT uID, std::u16string& strFormat,
                     const char16_t* pwszStep)
{
    LPCWSTR pText = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and
    // returns its length. That text is read-only and need not end in a zero, so it is copied by
    // length.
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
    // Folds A to Z and the Latin-1 capitals, which lie 32 below their small letters: 0xC9 becomes
    // 0xE9. The multiplication sign 0xD7 sits in that range but is no letter. Other characters
    // compare by their code value.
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
    // When one name is the start of the other, the shorter one comes first: "Anna" before
    // "annabel".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace

void SortCertificateListItems(std::vector<CertificateListItem>& vtrItems)
{
    // Keys on a device come first, then names in order. The stable sort leaves rows with equal
    // names in the order the store gave them.
    std::stable_sort(vtrItems.begin(), vtrItems.end(),
                     [](const CertificateListItem& a, const CertificateListItem& b) {
                         // BOOL can hold any nonzero value for true, so both sides are reduced to
                         // a truth value before they are compared.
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
    // A null issuer is treated as empty text and gives a line with an empty name, not an error.
    // The organization is preferred, with the common name used when "O=" does not occur. On
    // failure strLine keeps its old value.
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
    // Takes over the converted text at once, so the early return after a failed LoadFormat frees
    // it too.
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
    // The numbers go in as year, month, day of the start, then of the end. Placeholders are filled
    // by position, so the string-table text has to use this order.
    strLine = FormatString(format, {nFrom[0], nFrom[1], nFrom[2], nTo[0], nTo[1], nTo[2]});
    return VELM_OK;
}

// ---------------------------------------------------------------------------------------------

CSelectCertificateDlg::CSelectCertificateDlg()
{
    // GDI+ has to run before the list loads its images in Initialize, and the token is kept for
    // the shutdown.
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&m_gdiplusToken, &input, nullptr);
}

CSelectCertificateDlg::~CSelectCertificateDlg()
{
    // The list is a member and is destroyed only after this body, when GDI+ is already shut down;
    // its images therefore have to go here.
    m_listCertificates.ReleaseImages();
    Gdiplus::GdiplusShutdown(m_gdiplusToken);
}

INT_PTR CSelectCertificateDlg::DoModal(HWND hWndParent, LPARAM dwInitParam)
{
    // The pair can live on the stack because DialogBoxParamW does not return before the dialog has
    // ended, and WM_INITDIALOG reads it within that time.
    std::pair<CSelectCertificateDlg*, LPARAM> start{this, dwInitParam};
    return DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(IDD), hWndParent, DialogProc,
                           reinterpret_cast<LPARAM>(&start));
}

INT_PTR CSelectCertificateDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CSelectCertificateDlg*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    if (uMsg == WM_INITDIALOG) {
        auto* start = reinterpret_cast<std::pair<CSelectCertificateDlg*, LPARAM>*>(lParam);
        self = start->first;
        self->m_hWnd = hDlg;
        // Stored before OnInitDialog, whose work sends further messages to this procedure, such as
        // the WM_SETTEXT for the title.
        SetWindowLongPtrW(hDlg, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        return self->OnInitDialog(start->second);
    }
    // Messages that come before WM_INITDIALOG have no object yet and get the default handling.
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
        // A dialog procedure returns only whether it handled the message, so the list's answer
        // goes into DWLP_MSGRESULT. It is set last, because messages handled in between could
        // overwrite it.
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
    // Posted and not sent, so that the dialog closes only after its initialization has returned.
    // The window is shown on success alone.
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
    // Each height metric directly follows its width metric, hence metric + 1. An icon that cannot
    // be loaded is skipped and does not stop the dialog.
    for (auto [type, metric] :
         {std::pair{ICON_BIG, SM_CXICON}, std::pair{ICON_SMALL, SM_CXSMICON}}) {
        int cx = GetSystemMetricsWithDpi(metric, m_nDPI),
            cy = GetSystemMetricsWithDpi(metric + 1, m_nDPI);
        HANDLE hIcon = LoadImageW(m_hInstance, MAKEINTRESOURCEW(IDI_SELECT_CERTIFICATE), IMAGE_ICON,
                                  cx, cy, 0);
        if (hIcon != nullptr)
            SendMessageW(m_hWnd, WM_SETICON, type, reinterpret_cast<LPARAM>(hIcon));
    }
    // The list has to be attached before rows are added, since adding them can bring the
    // owner-draw messages that DialogProc passes back to it. Its m_hWnd is also what the sizing
    // below works on.
    if (m_listCertificates.m_hWnd == nullptr)
        m_listCertificates.SubclassWindow(GetDlgItem(m_hWnd, IDC_CERTIFICATE_LIST));
    if (pInit == nullptr) {
        TRACE_FAIL_W(u"CSelectCertificateDlg::OnInitDialog", u"Check Parameters", u"lParam == NULL",
                     E_INVALIDARG);
        return E_INVALIDARG;
    }
    // Replaces the module only now: the template and the icons have already come from the earlier
    // m_hInstance, while the strings and the list's images below come from the given one.
    if (pInit->hInstance != nullptr) m_hInstance = pInit->hInstance;
    if (pInit->pwszTitle != nullptr)
        SendMessageW(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(pInit->pwszTitle));
    if (pInit->pwszHeading != nullptr) {
        // Keeps at most 127 characters and a terminator, the same limit that LoadStringW gets
        // below.
        size_t n = std::min<size_t>(std::u16string_view(pInit->pwszHeading).size(), 127);
        std::copy_n(pInit->pwszHeading, n, m_wszHeading);
        m_wszHeading[n] = 0;
    }
    if (pInit->pwszOKButtonText != nullptr) SetDlgItemTextW(m_hWnd, IDOK, pInit->pwszOKButtonText);
    if (pInit->pwszCancelButtonText != nullptr)
        SetDlgItemTextW(m_hWnd, IDCANCEL, pInit->pwszCancelButtonText);
    // An empty heading from the caller counts as none and is replaced by the string-table text as
    // well.
    if (m_wszHeading[0] == 0 &&
        LoadStringW(m_hInstance, IDS_SELECT_CERTIFICATE, m_wszHeading, 128) == 0) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"CSelectCertificateDlg::OnInitDialog", u"LoadString", u"nRetCode == 0",
                     nResult);
        return nResult;
    }
    // This layer stands for a current system, whose dialog font is the one with Chinese glyphs.
    m_bVistaOrLater = TRUE;
    // The order matters from here on: the items must be loaded and sorted before the list receives
    // them, and AdjustWindowSize needs their number and the DPI.
    ErrorCode nResult = LoadCertificates(pInit->hCertStore);
    if (nResult != VELM_OK) return nResult;
    nResult = m_listCertificates.Initialize(m_hInstance, m_bVistaOrLater, m_vtrListItems);
    if (nResult != VELM_OK) return nResult;
    m_listCertificates.SetDPI(m_nDPI);
    AdjustWindowSize();
    HWND hList = m_listCertificates.m_hWnd;
    // The strings are empty because the rows are drawn from the items; what counts is that row i
    // of the list box stands for item i.
    for (size_t i = 0; i < m_vtrListItems.size(); ++i)
        SendMessageW(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u""));
    // Selects the first row, so OK works at once. In an empty list nothing gets selected, and OnOK
    // then acts as Cancel.
    SendMessageW(hList, LB_SETCURSEL, 0, 0);
    SetWindowPos(hList, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return VELM_OK;
}

ErrorCode CSelectCertificateDlg::BuildListItem(PCCERT_CONTEXT pCertContext,
                                               CertificateListItem& item)
{
    // The item only borrows the context, which m_vtrCertContexts keeps until OnDestroy.
    item.pCertContext = pCertContext;
    item.bKeyCertificate = FALSE;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
    DWORD dwKeySpec = 0;
    BOOL bCallerFree = FALSE;
    // Flags of 0 ask for a CryptoAPI provider and not a CNG key, so the handle suits the two
    // provider calls below. A certificate without a reachable private key is still listed, with
    // bKeyCertificate left FALSE.
    if (CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &hProv, &dwKeySpec,
                                          &bCallerFree)) {
        DWORD dwImpType = 0, cb = sizeof dwImpType;
        // Either bit is enough. A provider of mixed type has the value 3, which contains the
        // hardware bit 1, and so counts as a device too.
        if (CryptGetProvParam(hProv, PP_IMPTYPE, reinterpret_cast<BYTE*>(&dwImpType), &cb, 0))
            item.bKeyCertificate =
                (dwImpType & (CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE)) != 0 ? TRUE : FALSE;
        // The handle is released only when bCallerFree says so; otherwise it is not this
        // function's to release.
        if (bCallerFree) CryptReleaseContext(hProv, 0);
    }

    LPWSTR pwszText = nullptr;
    DWORD cch = 0;
    // This string type writes the attribute keys, such as "CN=", that GetCertificateDisplayName
    // searches for.
    ErrorCode nResult = GetCertSubject(pCertContext, &pwszText, &cch, CERT_X500_NAME_STR);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"LoadCertificates", u"QueryCertContextInfo (Subject)", u"", nResult);
        return nResult;
    }
    // Owning the text here leaves pwszText free to receive the issuer next, and frees the subject
    // on every later return.
    std::unique_ptr<WCHAR[]> subject(pwszText);
    item.strDisplayName = GetCertificateDisplayName(subject.get());

    nResult = GetCertIssuer(pCertContext, &pwszText, &cch);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"LoadCertificates", u"QueryCertContextInfo (Issuer)", u"", nResult);
        return nResult;
    }
    std::unique_ptr<WCHAR[]> issuer(pwszText);
    nResult = FormatCertificateIssuer(m_hInstance, issuer.get(), item.strIssuer);
    if (nResult != VELM_OK) return nResult;

    BYTE* pbSerial = nullptr;
    DWORD cbSerial = 0;
    nResult = GetCertSerialNumber(pCertContext, &pbSerial, &cbSerial);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"LoadCertificates", u"QueryCertContextInfo (SerialNumber)", u"", nResult);
        return nResult;
    }
    std::unique_ptr<BYTE[]> serial(pbSerial);
    nResult = FormatCertificateSerial(m_hInstance, serial.get(), cbSerial, item.strSerialNumber);
    if (nResult != VELM_OK) return nResult;

    SYSTEMTIME stFrom{}, stTo{};
    DWORD cbDate = sizeof(SYSTEMTIME);
    nResult = GetCertFromDate(pCertContext, &stFrom, &cbDate);
    if (nResult == VELM_OK) nResult = GetCertToDate(pCertContext, &stTo, &cbDate);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"LoadCertificates", u"QueryCertContextInfo (Date)", u"", nResult);
        return nResult;
    }
    // The WORD fields are widened to int, the one numeric type that FormatString accepts.
    const int nFrom[3] = {stFrom.wYear, stFrom.wMonth, stFrom.wDay};
    const int nTo[3] = {stTo.wYear, stTo.wMonth, stTo.wDay};
    return FormatCertificateValidity(m_hInstance, nFrom, nTo, item.strValidity);
}

ErrorCode CSelectCertificateDlg::LoadCertificates(HCERTSTORE hCertStore)
{
    ErrorCode nResult = ExtractCertificatesFromStore(hCertStore, m_vtrCertContexts);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"LoadCertificates", u"ExtractCertificatesFromStore", u"", nResult);
        return nResult;
    }
    m_vtrListItems.clear();
    for (PCCERT_CONTEXT pContext : m_vtrCertContexts) {
        CertificateListItem item;
        nResult = BuildListItem(pContext, item);
        // One certificate that cannot be described fails the whole load. Contexts and items are
        // dropped together, because the items point into the contexts.
        if (nResult != VELM_OK) {
            FreeCertContextVector(m_vtrCertContexts);
            m_vtrListItems.clear();
            return nResult;
        }
        m_vtrListItems.push_back(std::move(item));
    }
    // Only the items are reordered, not m_vtrCertContexts, so an index into one must not be used
    // for the other; each item carries its own context.
    if (m_vtrListItems.size() > 1) SortCertificateListItems(m_vtrListItems);
    return VELM_OK;
}

void CSelectCertificateDlg::AdjustWindowSize()
{
    int nMonitorHeight = GetMonitorHeight(m_hWnd);
    int nFrame = GetSystemMetricsWithDpi(SM_CYDLGFRAME, m_nDPI);
    m_nRows = GetCertificateListRows(nMonitorHeight, m_nDPI, m_vtrListItems.size());
    // Whole rows plus the frame above and below: at 96 DPI three rows with a frame of 3 give 80 *
    // 3 + 2 * 3 = 246.
    int nListHeight = ScaleForDpi(80, m_nDPI) * m_nRows + 2 * nFrame;
    HWND hList = m_listCertificates.m_hWnd;
    RECT rcList, rcDlg;
    GetWindowRect(hList, &rcList);
    GetWindowRect(m_hWnd, &rcDlg);
    // The change in the list's height, negative when it shrinks. A list that was 200 high and
    // needs 246 gives 46; the dialog grows by that much and the buttons move down by it, so the
    // gaps stay the same.
    int nDelta = rcList.top + nListHeight - rcList.bottom;
    POINT pt{rcList.left, rcList.top};
    // GetWindowRect gives screen coordinates, while SetWindowPos places a child window in its
    // parent's client coordinates.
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
    // BeginPaint also marks the area as painted; without it and EndPaint, WM_PAINT would keep
    // coming.
    HDC hDC = BeginPaint(m_hWnd, &ps);
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    HBRUSH hWhite = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(hDC, &rc, hWhite);
    DeleteObject(hWhite);
    int nDPI = GetWindowDPI(m_hWnd);
    // A change of DPI is noticed when the dialog is painted. m_nDPI is updated first, so the list
    // height and the heading below use the new value, while the number of rows stays as
    // AdjustWindowSize chose it.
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
    // The heading is cut 20 scaled pixels before the right edge. At 144 DPI it starts at 15 * 144
    // / 96 = 22 from the left and 18 from the top, in a font 33 high.
    DrawTextWithFont(m_bVistaOrLater ? u"Microsoft YaHei" : u"Arial", hDC, m_wszHeading,
                     ScaleForDpi(15, m_nDPI), ScaleForDpi(12, m_nDPI),
                     rc.right - ScaleForDpi(20, m_nDPI), ScaleForDpi(8, m_nDPI),
                     ScaleForDpi(m_bVistaOrLater ? 22 : 16, m_nDPI), RGB(0, 51, 153));
    EndPaint(m_hWnd, &ps);
}

void CSelectCertificateDlg::OnDestroy()
{
    // The items borrow these contexts, so they are cleared in the same step.
    FreeCertContextVector(m_vtrCertContexts);
    m_vtrListItems.clear();
}

void CSelectCertificateDlg::OnOK()
{
    // Without a selection the list box answers LB_ERR, which is -1, so the sign is tested before
    // the conversion to size_t.
    LRESULT nRow = SendMessageW(m_listCertificates.m_hWnd, LB_GETCURSEL, 0, 0);
    const std::vector<CertificateListItem>& items = m_listCertificates.GetItems();
    // With no row to choose (an empty list), OK means nothing was chosen.
    if (nRow < 0 || static_cast<size_t>(nRow) >= items.size()) {
        OnCancel();
        return;
    }
    // The extra reference keeps the chosen certificate valid after OnDestroy has freed the
    // dialog's contexts.
    m_pstCertificate =
        CertDuplicateCertificateContext(items[static_cast<size_t>(nRow)].pCertContext);
    m_nErrorCode = 0;
    if (m_pstCertificate == nullptr) {
        m_nErrorCode = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"CSelectCertificateDlg::OnOK", u"CertDuplicateCertificateContext",
                     u"m_pstCertificate == NULL", m_nErrorCode);
    }
    // Ends with IDOK even when the duplication failed; the null certificate and m_nErrorCode tell
    // the two cases apart.
    EndDialog(m_hWnd, IDOK);
}

void CSelectCertificateDlg::OnCancel()
{
    m_nErrorCode = static_cast<ErrorCode>(SELECT_CERTIFICATE_CANCELLED);
    EndDialog(m_hWnd, IDCANCEL);
}

INT_PTR RunSelectCertificateDialog(const SelectCertificateDlgInit* pInit, PCCERT_CONTEXT* ppChosen,
                                   ErrorCode* pnError)
{
    TraceHelper th(u"RunSelectCertificateDialog");
    auto dialog = std::make_unique<CSelectCertificateDlg>();
    INT_PTR nResult = dialog->DoModal(pInit != nullptr ? pInit->hWndParent : nullptr,
                                      reinterpret_cast<LPARAM>(pInit));
    // The reference taken in OnOK passes to the caller, who has to free it. It stays null when the
    // dialog ended without a choice.
    if (ppChosen != nullptr) *ppChosen = dialog->GetSelectedCertificate();
    ErrorCode nError = dialog->GetErrorCode();
    // DialogBoxParamW returns -1 when the dialog could not be created. No handler has set an error
    // then, so a code of its own keeps that from looking like success.
    if (nResult == -1 && nError == 0) nError = static_cast<ErrorCode>(SELECT_CERTIFICATE_NO_WINDOW);
    if (pnError != nullptr) *pnError = nError;
    return nResult;
}

PCCERT_CONTEXT
CustomCryptUIDlgSelectCertificateFromStore(const SelectCertificateDialogParams* pParams,
                                           HCERTSTORE hCertStore)
{
    TraceHelper th(u"CustomCryptUIDlgSelectCertificateFromStore");
    // Versions 0 and 1 are known. The version is checked before the other members, because it
    // decides which structure the pointer is read as.
    if (pParams == nullptr || pParams->dwVersion > 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SelectCertificateDlgInit init{
        pParams->hInstance, hCertStore, nullptr, nullptr, nullptr, nullptr, nullptr};
    DWORD dwParentMode = pParams->dwParentMode;
    HWND hWndParent = pParams->hWndParent;
    // Version 1 has its own layout, so the parent and its mode are read again through that type
    // and replace the values read above.
    if (pParams->dwVersion == 1) {
        const auto* pV1 = reinterpret_cast<const SelectCertificateDialogParamsV1*>(pParams);
        init.pwszTitle = pV1->pwszTitle;
        init.pwszOKButtonText = pV1->pwszOKButtonText;
        init.pwszCancelButtonText = pV1->pwszCancelButtonText;
        dwParentMode = pV1->dwParentMode;
        hWndParent = pV1->hWndParent;
    }
    // The given window counts only in the mode that says so. Otherwise the calling thread's active
    // window is used, and with none the dialog has no owner.
    init.hWndParent =
        dwParentMode == SELECT_CERTIFICATE_PARENT_GIVEN ? hWndParent : GetActiveWindow();
    PCCERT_CONTEXT pChosen = nullptr;
    ErrorCode nError = 0;
    RunSelectCertificateDialog(&init, &pChosen, &nError);
    // Set last, so that no call made while the dialog closes can replace the code. The caller
    // reads it when the result is null.
    SetLastError(static_cast<DWORD>(nError));
    return pChosen;
}

namespace {

// Whether the third member asks for the dialog: in version 1 it is the caption.
bool AlwaysShow(const SelectCertificateDialogParams* pParams)
{
    if (pParams->dwVersion == 1)
        return reinterpret_cast<const SelectCertificateDialogParamsV1*>(pParams)->pwszTitle !=
               nullptr;
    return pParams->bAlwaysShow != 0;
}

} // namespace

ErrorCode CustomCryptUIDlgSelectCertificate(const SelectCertificateDialogParams* pParams,
                                            const std::vector<PCCERT_CONTEXT>& vecCandidates,
                                            PCCERT_CONTEXT* ppSelected)
{
    TraceHelper th(u"CustomCryptUIDlgSelectCertificate");
    if (ppSelected == nullptr) return E_INVALIDARG;
    *ppSelected = nullptr;
    // A single candidate is returned without a dialog unless the caller wants it shown. Null
    // parameters skip this shortcut and are refused later with ERROR_INVALID_PARAMETER.
    if (pParams != nullptr && !AlwaysShow(pParams) && vecCandidates.size() == 1) {
        // Duplicated so that the caller frees the result the same way whether or not the dialog
        // was shown.
        PCCERT_CONTEXT pSelected = CertDuplicateCertificateContext(vecCandidates[0]);
        if (pSelected == nullptr) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(u"CustomCryptUIDlgSelectCertificate", u"CertDuplicateCertificateContext",
                         u"pstSelectedCert == NULL", nResult);
            return nResult;
        }
        *ppSelected = pSelected;
        return VELM_OK;
    }
    HCERTSTORE hCache = CertOpenStore(CERT_STORE_PROV_MEMORY,
                                      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
    if (hCache == nullptr) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"CustomCryptUIDlgSelectCertificate", u"CertOpenStore",
                     u"hCacheCertStore == NULL", nResult);
        return nResult;
    }
    // The chosen context keeps the store alive after this close.
    std::unique_ptr<void, void (*)(HCERTSTORE)> cache(hCache,
                                                      [](HCERTSTORE h) { CertCloseStore(h, 0); });
    for (PCCERT_CONTEXT pCandidate : vecCandidates) {
        // A candidate that is already in the store is not added again, so a certificate given
        // twice takes one row.
        if (!CertAddCertificateContextToStore(hCache, pCandidate, CERT_STORE_ADD_USE_EXISTING,
                                              nullptr)) {
            ErrorCode nResult = ConvertLastError(GetLastError());
            TRACE_FAIL_W(u"CustomCryptUIDlgSelectCertificate", u"CertAddCertificateContextToStore",
                         u"bRetCode == FALSE", nResult);
            return nResult;
        }
    }
    PCCERT_CONTEXT pSelected = CustomCryptUIDlgSelectCertificateFromStore(pParams, hCache);
    if (pSelected == nullptr) {
        // A cancelled dialog also arrives here as null, with its code in the last error. The code
        // is read before the store is closed, which could change it.
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"CustomCryptUIDlgSelectCertificate",
                     u"CustomCryptUIDlgSelectCertificateFromStore", u"pstSelectedCert == NULL",
                     nResult);
        return nResult;
    }
    *ppSelected = pSelected;
    return VELM_OK;
}
