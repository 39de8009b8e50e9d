/*
 * Runs the seal-choice dialog and paints the seal picture. Dialog_SignDocument_Seal keeps one
 * SealDialogData on its stack and passes it as the creation parameter; the dialog procedure stores
 * it in the window's user data and the picture's subclass holds the same pointer, so the handlers
 * share that record. Login reads the seals into the table, ShowSeal points the record at one entry
 * and searches for its certificate, and IDOK is enabled only after that search succeeds. On
 * destruction the displayed image is moved out before the table is emptied; the certificate handle
 * is released after the modal call returns.
 */
#include "sdk/access/ui/CertificateDialogs.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/crypt/OpenSslPtr.h"
#include "platform/resources/Resources.h"
#include "platform/ui/CommCtrl.h"
#include "sdk/access/ui/FoundationLibrary.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>

namespace {

// The name the signer field shows is at most this long.
constexpr size_t kMaxSignerChars = 255;

// Null until WM_INITDIALOG has stored the record. Windows sends a dialog some messages before that
// one, such as WM_SETFONT, so the dialog procedure tests the result before using it.
SealDialogData* GetRecord(HWND hDlg)
{
    return reinterpret_cast<SealDialogData*>(GetWindowLongPtrW(hDlg, GWLP_USERDATA));
}

void EnableItem(HWND hDlg, int nId, BOOL bEnable)
{
    EnableWindow(GetDlgItem(hDlg, nId), bEnable);
}

std::u16string Utf8ToWide(const char* pszText)
{
    if (pszText == nullptr || *pszText == '\0') return std::u16string();
    // With -1 the count includes the terminator: "abc" gives 4, the string is sized to 4 and then
    // cut back to 3. A result of 0 is a failed conversion and 1 is the terminator alone; both
    // become an empty string.
    int cch = MultiByteToWideChar(CP_UTF8, 0, pszText, -1, nullptr, 0);
    if (cch <= 1) return std::u16string();
    std::u16string text(static_cast<size_t>(cch), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, pszText, -1, text.data(), cch);
    text.resize(static_cast<size_t>(cch - 1));
    return text;
}

// The certificate of a seal, through the installed source or from the stores.
ErrorCode FindCertificate(HWND hDlg, SealDialogData* pData, LPCWSTR lpwszSubject)
{
    // The result goes straight into pData->hCert, so a handle still held there has to be released
    // first, as ShowSeal does.
    return pData->pCertSource != nullptr
               ? pData->pCertSource->SelectSignCert(&pData->hCert, pData->lpwszCSPNameList, hDlg,
                                                    lpwszSubject)
               : SelectSignCert(&pData->hCert, pData->lpwszCSPNameList, hDlg, lpwszSubject);
}

// A handle from the installed source is shown by that source. Otherwise the view gets the
// certificate context borrowed from the handle, which keeps ownership.
void ViewCertificate(HWND hDlg, SealDialogData* pData)
{
    if (pData->hCert == nullptr) return;
    if (pData->pCertSource != nullptr)
        pData->pCertSource->ShowCertificateInfo(hDlg, pData->hCert);
    else
        ShowCertificateInfo(hDlg, GetCertContextFromHandle(pData->hCert));
}

// The handle goes back to whoever made it, so pCertSource must not change while one is held.
// CleanupCertHandle only empties the handle, hence the separate delete. Setting hCert to null
// makes a repeated call harmless; ReadSeals, ShowSeal and the end of the dialog call this without
// checking first.
void ReleaseCertificate(SealDialogData* pData)
{
    if (pData->hCert == nullptr) return;
    if (pData->pCertSource != nullptr) {
        pData->pCertSource->ReleaseCertHandle(pData->hCert);
    } else {
        CleanupCertHandle(pData->hCert);
        delete pData->hCert;
    }
    pData->hCert = nullptr;
}

// Empties the seal table and everything that pointed into it.
void ReleaseSeals(SealDialogData* pData)
{
    // pbImage points into the table, so it is cleared before the entries are freed. Each slot is
    // cleaned, not just the first nSealCount, because a failed read leaves nSealCount at 0
    // whatever it put in the table.
    pData->pbImage = nullptr;
    pData->dwImageLength = 0;
    for (SealInfo& seal : pData->stSeals)
        CleanupSealInfo(&seal);
    pData->nSealCount = 0;
    pData->nSealOnDisplay = 0;
}

// Puts seal i on display: its picture, its signer, and a search for its signing certificate,
// whose result is returned.
ErrorCode ShowSeal(HWND hDlg, SealDialogData* pData, UINT i)
{
    // The index is not checked here; OnSealChosen tests the list's answer against nSealCount
    // before it calls.
    const SealInfo& seal = pData->stSeals[i];
    pData->nSealOnDisplay = i;
    // Borrowed from the table entry: it is valid until ReleaseSeals runs or WM_DESTROY moves the
    // image out.
    pData->pbImage = seal.lpImageData.get();
    pData->dwImageLength = seal.dwImageLength;
    InvalidateRect(GetDlgItem(hDlg, IDC_SEAL_PICTURE), nullptr, TRUE);

    std::u16string strSubject = Utf8ToWide(seal.lpCertSubjectDN.get());
    SetDlgItemTextW(hDlg, IDC_SEAL_SIGNER, GetSealSignerName(strSubject).c_str());

    // The previous seal's certificate must go before the search stores a new handle in the same
    // field; otherwise it would leak, or stay paired with the wrong seal.
    ReleaseCertificate(pData);
    ErrorCode nResult = FindCertificate(hDlg, pData, strSubject.c_str());
    if (nResult != VELM_OK) {
        // With a null handle, ViewCertificate and ReleaseCertificate do nothing, so a failed
        // search leaves nothing to show or free.
        pData->hCert = nullptr;
        TRACE_FAIL_W(u"SelectSealDlgProc", u"SelectSignCert", u"VELM_OK != hResult", nResult);
    }
    return nResult;
}

// Reads the seals with the PIN in the field. The PIN exists only for this call: every buffer
// that held it is wiped before returning, and only its length is traced.
ErrorCode ReadSeals(HWND hDlg, SealDialogData* pData)
{
    WCHAR wszPin[SEAL_PIN_MAX_CHARS + 1] = {};
    // Declared right behind its buffer so that each return below, early ones included, passes
    // through the wipe.
    ScopedCleanse wipeWide(wszPin, sizeof wszPin);
    // A UTF-16 unit never needs more than three UTF-8 bytes.
    char szPin[SEAL_PIN_MAX_CHARS * 3 + 1] = {};
    ScopedCleanse wipeNarrow(szPin, sizeof szPin);
    int cchPin = GetDlgItemTextW(hDlg, IDC_SEAL_PIN, wszPin, SEAL_PIN_MAX_CHARS + 1);
    // cchPin leaves out the terminator, so none is converted; the zero-filled buffer supplies it.
    // The buffer has 32 * 3 + 1 = 97 bytes and 96 are offered, which keeps the last one zero. An
    // empty field skips the conversion, which fails on a length of 0, and goes on with an empty
    // PIN.
    if (cchPin > 0 && WideCharToMultiByte(CP_UTF8, 0, wszPin, cchPin, szPin, sizeof szPin - 1,
                                          nullptr, nullptr) == 0) {
        ErrorCode nResult = ConvertLastError(GetLastError());
        TRACE_FAIL_W(u"SelectSealDlgProc", u"WideCharToMultiByte", u"0 == nLength", nResult);
        return nResult;
    }
    TraceLengthW(u"SelectSealDlgProc", u"PIN", static_cast<size_t>(cchPin));

    std::unique_ptr<char[]> pszLabel;
    // Without a label pszLabel stays null, and null is what GetAllSealInfo then receives.
    if (pData->lpwszLabel != nullptr) {
        int cb =
            WideCharToMultiByte(CP_UTF8, 0, pData->lpwszLabel, -1, nullptr, 0, nullptr, nullptr);
        if (cb <= 0) return ConvertLastError(GetLastError());
        pszLabel.reset(new (std::nothrow) char[static_cast<size_t>(cb)]);
        if (!pszLabel) return E_OUTOFMEMORY;
        WideCharToMultiByte(CP_UTF8, 0, pData->lpwszLabel, -1, pszLabel.get(), cb, nullptr,
                            nullptr);
    }

    // A second Login reads into an empty table and shows nothing of the first.
    ReleaseCertificate(pData);
    ReleaseSeals(pData);
    SendDlgItemMessageW(hDlg, IDC_SEAL_LIST, CB_RESETCONTENT, 0, 0);
    ShowWindow(GetDlgItem(hDlg, IDC_SEAL_LIST), SW_HIDE);
    SetDlgItemTextW(hDlg, IDC_SEAL_SIGNER, u"");
    InvalidateRect(GetDlgItem(hDlg, IDC_SEAL_PICTURE), nullptr, TRUE);
    // Disabled again because a former login may have enabled them; OnLogin and OnSealChosen turn
    // them on once a certificate is found.
    EnableItem(hDlg, IDOK, FALSE);
    EnableItem(hDlg, IDC_SEAL_VIEW, FALSE);
    UINT nCount = 0;
    ErrorCode nResult =
        GetAllSealInfo(pData->stSeals, szPin, pData->hModuleHandle, pszLabel.get(), &nCount);
    // A token that reports an existing login is read once more with the same arguments, and the
    // second result counts, whatever it is.
    if (nResult == ConvertCKRV(CKR_USER_ALREADY_LOGGED_IN))
        nResult =
            GetAllSealInfo(pData->stSeals, szPin, pData->hModuleHandle, pszLabel.get(), &nCount);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"SelectSealDlgProc", u"GetAllSealInfo", u"VELM_OK != hResult", nResult);
        return nResult;
    }
    // Set only after a successful read; until then it keeps the 0 from ReleaseSeals, so no list
    // index can pass the check in OnSealChosen.
    pData->nSealCount = nCount;
    return VELM_OK;
}

// With more than one seal, the list offers them all.
void FillSealList(HWND hDlg, const SealDialogData* pData)
{
    HWND hList = GetDlgItem(hDlg, IDC_SEAL_LIST);
    if (pData->nSealCount <= 1) return;
    // OnSealChosen uses the list index as the table index, so the entries must stay in table
    // order; a list box part with CBS_SORT would break that.
    for (UINT i = 0; i < pData->nSealCount; ++i) {
        std::u16string strDescription = Utf8ToWide(pData->stSeals[i].lpDescription.get());
        SendMessageW(hList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(strDescription.c_str()));
    }
    // CB_SETCURSEL sends no CBN_SELCHANGE, which is why OnLogin shows seal 0 itself.
    SendMessageW(hList, CB_SETCURSEL, 0, 0);
    // Tall enough to drop every seal without scrolling.
    RECT rcDropped{}, rcWindow{};
    SendMessageW(hList, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&rcDropped));
    GetWindowRect(hList, &rcWindow);
    int nItemHeight = static_cast<int>(SendMessageW(hList, CB_GETITEMHEIGHT, 0, 0));
    // The height given to a drop-down combo box includes its dropped list. Three seals with
    // 16-pixel items and equal tops give 3 * 16 + 0 + 30 = 78.
    int nHeight =
        static_cast<int>(pData->nSealCount) * nItemHeight + (rcDropped.top - rcWindow.top) + 30;
    SetWindowPos(hList, nullptr, 0, 0, rcWindow.right - rcWindow.left, nHeight,
                 SWP_NOMOVE | SWP_NOZORDER);
    ShowWindow(hList, SW_SHOW);
}

// Login: the PIN opens the token; PIN errors may be retried; any other failure ends the dialog.
void OnLogin(HWND hDlg, SealDialogData* pData)
{
    ErrorCode nResult = ReadSeals(hDlg, pData);
    if (nResult == ConvertCKRV(CKR_PIN_INCORRECT) || nResult == ConvertCKRV(CKR_PIN_INVALID) ||
        nResult == ConvertCKRV(CKR_PIN_LEN_RANGE)) {
        WCHAR wszText[256] = {};
        LoadStringW(ZelvaneThisModule(), IDS_SEAL_PIN_INCORRECT, wszText, 256);
        // Retry leaves the dialog open with an empty PIN field. Any other answer falls through to
        // the branch below, which ends the dialog with the PIN error as its result.
        if (MessageBoxW(hDlg, wszText, u"", MB_RETRYCANCEL | MB_ICONQUESTION) == IDRETRY) {
            SetDlgItemTextW(hDlg, IDC_SEAL_PIN, u"");
            SetFocus(GetDlgItem(hDlg, IDC_SEAL_PIN));
            return;
        }
    }
    if (nResult != VELM_OK) {
        // The dialog ends with IDOK even though it failed: Dialog_SignDocument_Seal looks at
        // hResult only for that code, while IDCANCEL would be reported as a cancellation by the
        // user.
        pData->hResult = nResult;
        EndDialog(hDlg, IDOK);
        return;
    }
    FillSealList(hDlg, pData);
    // A seal without a certificate stays on display, but IDOK remains disabled as ReadSeals left
    // it. The PIN field and Login stay usable, and another seal can be picked if the list is
    // shown.
    if (ShowSeal(hDlg, pData, 0) != VELM_OK) return;
    EnableItem(hDlg, IDC_SEAL_PIN, FALSE);
    EnableItem(hDlg, IDC_SEAL_LOGIN, FALSE);
    EnableItem(hDlg, IDC_SEAL_VIEW, TRUE);
    EnableItem(hDlg, IDOK, TRUE);
    // From here the Enter key confirms the seal.
    SendMessageW(hDlg, DM_SETDEFID, IDOK, 0);
    if (pData->nSealCount > 1) SetFocus(GetDlgItem(hDlg, IDC_SEAL_LIST));
}

void OnSealChosen(HWND hDlg, SealDialogData* pData)
{
    LRESULT nIndex = SendDlgItemMessageW(hDlg, IDC_SEAL_LIST, CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL returns -1 when nothing is selected; the upper bound keeps the index within the
    // seals that were read.
    if (nIndex < 0 || static_cast<UINT>(nIndex) >= pData->nSealCount) return;
    // ShowSeal has already dropped the former certificate, so the buttons must follow the new
    // result: a seal without one disables them again.
    BOOL bFound = ShowSeal(hDlg, pData, static_cast<UINT>(nIndex)) == VELM_OK;
    EnableItem(hDlg, IDC_SEAL_VIEW, bFound);
    EnableItem(hDlg, IDOK, bFound);
}

// The picture area paints the seal on display; no background is erased, so nothing flickers.
LRESULT SealPictureProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR uIdSubclass,
                        DWORD_PTR dwRefData)
{
    switch (uMsg) {
    case WM_PAINT: {
        auto* pData = reinterpret_cast<const SealDialogData*>(dwRefData);
        PAINTSTRUCT ps;
        // This pair only validates the update region; without it Windows would keep sending
        // WM_PAINT. The drawing then uses a DC of its own and covers the whole client area, not
        // just the invalid part.
        BeginPaint(hWnd, &ps);
        EndPaint(hWnd, &ps);
        if (uIdSubclass == SEAL_PICTURE_SUBCLASS_ID && pData != nullptr &&
            pData->pbImage != nullptr)
            DrawImageOnWindow(pData->pbImage, hWnd, pData->dwImageLength);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    // The subclass has to be removed before the window is gone; the message still travels on to
    // the control's own procedure.
    case WM_NCDESTROY: RemoveWindowSubclass(hWnd, SealPictureProc, uIdSubclass); break;
    default: break;
    }
    return DefSubclassProc(hWnd, uMsg, wParam, lParam);
}

} // namespace

__attribute__((weak)) SealCertificateSource* SealCertificateSourceForDialog()
{
    return nullptr;
}

std::u16string GetSealSignerName(const std::u16string& strSubject)
{
    // The attributes in the order the subject text gives them, "," between them and blanks
    // after it; the first "CN=" wherever it stands.
    for (size_t nStart = 0; nStart <= strSubject.size();) {
        // For "C=CN, CN=Demo" the first pass takes "C=CN" and finds its comma at 4. The second
        // starts at 5, skips the blank to 6 and matches "CN="; with nLength 13 - 6 = 7 it returns
        // the 4 characters from 9, "Demo". An empty text or a trailing comma ends here with npos.
        nStart = strSubject.find_first_not_of(u' ', nStart);
        if (nStart == std::u16string::npos) break;
        const size_t nEnd = strSubject.find(u',', nStart);
        const size_t nLength = (nEnd == std::u16string::npos ? strSubject.size() : nEnd) - nStart;
        // The pattern holds no comma, so a match lies wholly inside this attribute and nLength is
        // at least 3; the subtraction below cannot wrap.
        if (strSubject.compare(nStart, 3, u"CN=") == 0) {
            std::u16string strName = strSubject.substr(nStart + 3, nLength - 3);
            // The first "CN=" decides: a name over the limit gives an empty result and no later
            // one is tried.
            return strName.size() <= kMaxSignerChars ? strName : std::u16string();
        }
        if (nEnd == std::u16string::npos) break;
        nStart = nEnd + 1;
    }
    return std::u16string();
}

INT_PTR SelectSealDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    SealDialogData* pData = GetRecord(hDlg);
    switch (uMsg) {
    case WM_INITDIALOG: {
        pData = reinterpret_cast<SealDialogData*>(lParam);
        if (pData == nullptr) {
            EndDialog(hDlg, IDCANCEL);
            return TRUE;
        }
        pData->hResult = VELM_OK;
        SetWindowLongPtrW(hDlg, GWLP_USERDATA, lParam);
        // The subclass keeps the raw pointer, so the record must outlive the picture window. It
        // does, because the modal call returns before the record leaves its scope.
        SetWindowSubclass(GetDlgItem(hDlg, IDC_SEAL_PICTURE), SealPictureProc,
                          SEAL_PICTURE_SUBCLASS_ID, static_cast<DWORD_PTR>(lParam));
        // Matches the 33-unit buffer in ReadSeals, which holds 32 characters and the terminator.
        SendDlgItemMessageW(hDlg, IDC_SEAL_PIN, EM_LIMITTEXT, SEAL_PIN_MAX_CHARS, 0);
        EnableItem(hDlg, IDOK, FALSE);
        CenterDialogOverParent(hDlg, GetParent(hDlg));
        SetFocus(GetDlgItem(hDlg, IDC_SEAL_PIN));
        return FALSE; // the focus is set
    }
    case WM_COMMAND:
        if (pData == nullptr) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_SEAL_LOGIN: OnLogin(hDlg, pData); return TRUE;
        case IDC_SEAL_LIST:
            if (HIWORD(wParam) == CBN_SELCHANGE) OnSealChosen(hDlg, pData);
            return TRUE;
        case IDC_SEAL_VIEW: ViewCertificate(hDlg, pData); return TRUE;
        case IDOK:
            // Enter reaches here too: only a seal with its certificate can be confirmed.
            if (IsWindowEnabled(GetDlgItem(hDlg, IDOK))) EndDialog(hDlg, IDOK);
            return TRUE;
        case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
        default: return FALSE;
        }
    case WM_DESTROY:
        // The image is moved out on cancellation and failure too; Dialog_SignDocument_Seal decides
        // from the dialog's result whether the caller gets it, and otherwise the record frees it.
        if (pData != nullptr) {
            // The seal on display leaves the table with the record; the rest is released.
            if (pData->pbImage != nullptr && pData->nSealOnDisplay < pData->nSealCount) {
                SealInfo& shown = pData->stSeals[pData->nSealOnDisplay];
                pData->pbChosenImage = std::move(shown.lpImageData);
                pData->dwChosenImageLength = shown.dwImageLength;
            }
            // Child windows are destroyed after their parent receives this message, so the picture
            // may still exist; ReleaseSeals also clears pbImage, which leaves it no freed image to
            // paint.
            ReleaseSeals(pData);
        }
        return FALSE;
    default: return FALSE;
    }
}

ErrorCode Dialog_SignDocument_Seal(HWND hWndParent, LPCWSTR lpwszCSPNameList, DWORD hModuleHandle,
                                   BYTE** ppbImage, DWORD* pdwImageLength)
{
    TraceHelper th(u"Dialog_SignDocument_Seal");
    if (ppbImage == nullptr || pdwImageLength == nullptr) {
        TRACE_FAIL_W(u"Dialog_SignDocument_Seal", u"Check parameter",
                     u"ppbImage == NULL || pdwImageLength == NULL", E_INVALIDARG);
        return E_INVALIDARG;
    }
    SealDialogData data;
    data.hModuleHandle = hModuleHandle;
    data.lpwszCSPNameList = lpwszCSPNameList;
    // Fixed before the dialog opens, since finding, showing and releasing the certificate all
    // branch on it.
    data.pCertSource = SealCertificateSourceForDialog();

    // Cleared so that an older error is not mistaken for the reason the dialog could not be
    // created.
    SetLastError(ERROR_SUCCESS);
    INT_PTR nDialogResult =
        DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDD_SELECT_SEAL), hWndParent,
                        SelectSealDlgProc, reinterpret_cast<LPARAM>(&data));
    // Needed however the dialog ended, as only the image is handed out. When no dialog was created
    // the handle is null and this returns at once, leaving the last error intact for the check
    // below.
    ReleaseCertificate(&data);
    ErrorCode nResult = VELM_OK;
    // DialogBoxParamW returns 0 for an invalid parent and -1 for other failures; neither collides
    // with IDOK (1) or IDCANCEL (2), the codes this dialog ends with.
    if (nDialogResult == -1 || nDialogResult == 0) {
        // No dialog: reported as the failure it is, never as a confirmed seal without image.
        DWORD dwError = GetLastError();
        nResult = ConvertLastError(dwError != ERROR_SUCCESS ? dwError : ERROR_INVALID_HANDLE);
        TRACE_FAIL_W(u"Dialog_SignDocument_Seal", u"DialogBoxParam", u"-1 == nResult", nResult);
    } else if (nDialogResult == IDCANCEL) {
        nResult = ConvertLastError(ERROR_CANCELLED);
        TRACE_FAIL_W(u"Dialog_SignDocument_Seal", u"DialogBoxParam", u"IDCANCEL == nResult",
                     nResult);
    } else if (data.hResult != VELM_OK) {
        // A negative value already is a failure code and passes unchanged; a positive one is taken
        // as a Win32 error and converted.
        nResult =
            data.hResult < 0 ? data.hResult : ConvertLastError(static_cast<DWORD>(data.hResult));
        TRACE_FAIL_W(u"Dialog_SignDocument_Seal", u"data.hResult", u"VELM_OK != data.hResult",
                     nResult);
    } else if (!data.pbChosenImage) {
        // Confirmed, but the seal on display had no image to move out.
        nResult = VELM_E_SEAL_NOT_EXIST;
        TRACE_FAIL_W(u"Dialog_SignDocument_Seal", u"Check image", u"!pbImage", nResult);
    }
    if (nResult != VELM_OK) return nResult;
    *ppbImage = data.pbChosenImage.release();
    *pdwImageLength = data.dwChosenImageLength;
    return VELM_OK;
}

ErrorCode DrawImageOnWindow(const BYTE* pbImage, HWND hWnd, DWORD cbImage)
{
    TraceHelper th(u"DrawImageOnWindow");
    Gdiplus::Image* pLoaded = nullptr;
    ErrorCode nResult = LoadImageFromData(cbImage, pbImage, &pLoaded);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"DrawImageOnWindow", u"LoadImageFromData", u"", nResult);
        return nResult;
    }
    std::unique_ptr<Gdiplus::Image> image(pLoaded);
    RECT rcClient;
    GetClientRect(hWnd, &rcClient);
    int W = rcClient.right - rcClient.left, H = rcClient.bottom - rcClient.top;
    // A window without area counts as painted, and no bitmap of zero size is asked for.
    if (W <= 0 || H <= 0) return VELM_OK;
    RECT rcImage = GetSealImageRect(image->GetWidth(), image->GetHeight(), W, H);

    HDC hDC = GetDC(hWnd);
    HDC hMemDC = CreateCompatibleDC(hDC);
    // Made for the window's DC: a new memory DC holds a monochrome bitmap, and one compatible with
    // it would lose the colours.
    HBITMAP hBitmap = CreateCompatibleBitmap(hDC, W, H);
    HGDIOBJ hOld = SelectObject(hMemDC, hBitmap);
    HBRUSH hWhite = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(hMemDC, &rcClient, hWhite);
    DeleteObject(hWhite);
    {
        // The inner scope destroys the Graphics object, and so finishes its drawing, before the
        // bitmap is copied and the DC deleted.
        Gdiplus::Graphics graphics(hMemDC);
        graphics.DrawImage(image.get(),
                           Gdiplus::Rect{rcImage.left, rcImage.top, rcImage.right - rcImage.left,
                                         rcImage.bottom - rcImage.top},
                           0, 0, static_cast<INT>(image->GetWidth()),
                           static_cast<INT>(image->GetHeight()), Gdiplus::UnitPixel);
    }
    BitBlt(hDC, 0, 0, W, H, hMemDC, 0, 0, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(hMemDC, hOld);
    DeleteObject(hBitmap);
    DeleteDC(hMemDC);
    ReleaseDC(hWnd, hDC);
    return VELM_OK;
}
