// The seal signing dialog (149, or 150 without the signer information): the PIN logs in to the
// USB key, up to five seals are read, the chosen one is shown with its signer and its signing
// certificate is looked for; the signer's texts are kept for the next time.
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/signing/SigningDialogCommon.h"
#include "pdf/signing/SigningDialogs.h"
#include "platform/core/StringConv.h"
#include "platform/ui/CommCtrl.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/SealDataOperation.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/access/ui/CertificateDialogs.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <string>

using namespace sigdlg;

namespace {

// Shared by the edit field's limit and TakePin's buffer, which adds one for the terminator; the
// two must stay in step.
constexpr int kMaxPinChars = 32;
constexpr int kMaxSignerTextChars = 512;
constexpr UINT_PTR kPreviewSubclassId = 1;
// Makes OnLogin repeat the reading of the seals once; a second such result is reported like any
// other failure.
constexpr ErrorCode kAlreadyLoggedIn = static_cast<ErrorCode>(0xA0071900);
constexpr WCHAR kSignInfo[] = u"SignInfo";

// The seals read from the key: process-wide, one dialog at a time.
struct SealTable {
    // Owns the images the dialog shows. The caller's image pointer only borrows from here until
    // WM_DESTROY either releases the chosen image to it or sets it to null.
    SealInfo seals[MAX_SEAL_INFO_COUNT];
    UINT count = 0;
    UINT chosen = 0;
    bool confirmed = false;
};
SealTable g_table;

SignDocumentParams* Params(HWND hDlg)
{
    // Null for messages that arrive before WM_INITDIALOG has stored the pointer, so users of the
    // result must allow for that.
    return reinterpret_cast<SignDocumentParams*>(GetWindowLongPtrW(hDlg, DWLP_USER));
}

void Enable(HWND hDlg, int id, bool enable)
{
    EnableWindow(GetDlgItem(hDlg, id), enable);
}

void ReleaseCert(CertHandle** cert)
{
    if (cert == nullptr || *cert == nullptr) return;
    // A handle goes back to the certificate source when one is installed, since
    // FindSealCertificate got it there; otherwise it is cleaned and deleted here. The pointer is
    // nulled afterwards, which makes a second call do nothing.
    if (SealCertificateSource* source = SealCertificateSourceForDialog())
        source->ReleaseCertHandle(*cert);
    else {
        CleanupCertHandle(*cert);
        delete *cert;
    }
    *cert = nullptr;
}

void WipeAndFree(char** text)
{
    if (text == nullptr || *text == nullptr) return;
    // The length is taken up to the terminator, so the text must still be intact when it is wiped.
    OPENSSL_cleanse(*text, std::strlen(*text));
    free(*text);
    *text = nullptr;
}

void ReleaseSeals()
{
    // Goes through every slot instead of stopping at count: a failed read may have filled some
    // slots, while count is set only after a successful one.
    for (SealInfo& seal : g_table.seals)
        CleanupSealInfo(&seal);
    g_table.count = 0;
    g_table.chosen = 0;
}

std::u16string Utf8(const char* text)
{
    // Null text and a failed conversion both come out as an empty string, so callers can pass
    // table fields without checking them.
    WCHAR* wide = text != nullptr ? str::ToWide(text, CP_UTF8) : nullptr;
    std::u16string out = wide != nullptr ? wide : u"";
    free(wide);
    return out;
}

// Only a certificate whose subject is the seal's, exactly: the subject filter of the search
// also takes subjects that merely contain it.
bool SubjectIs(const CertHandle* cert, const std::u16string& subject)
{
    PCCERT_CONTEXT context = GetCertContextFromHandle(cert);
    LPWSTR text = nullptr;
    DWORD cch = 0;
    if (context == nullptr || GetCertSubject(context, &text, &cch, CERT_X500_NAME_STR) != VELM_OK)
        return false;
    // The subject arrives as a new[] array and is owned from here on. The comparison is character
    // for character, so the X.500 form asked for above has to be the form in which the seal stores
    // its subject.
    std::unique_ptr<WCHAR[]> owned(text);
    return subject == text;
}

bool FindSealCertificate(HWND hDlg, SignDocumentParams* p, const std::u16string& subject)
{
    // The result goes into a local first and reaches *p->cert only once the subject matches. The
    // old value is overwritten without being freed, so the caller must have released it, as
    // ChooseSeal does.
    CertHandle* found = nullptr;
    SealCertificateSource* source = SealCertificateSourceForDialog();
    const ErrorCode result =
        source != nullptr ? source->SelectSignCert(&found, p->cspNameList, hDlg, subject.c_str())
                          : SelectSignCert(&found, p->cspNameList, hDlg, subject.c_str());
    if (result != VELM_OK || found == nullptr) return false;
    if (!SubjectIs(found, subject)) {
        ReleaseCert(&found);
        return false;
    }
    *p->cert = found;
    return true;
}

// Puts seal i on show and looks for its certificate; true when it was found.
bool ChooseSeal(HWND hDlg, SignDocumentParams* p, UINT i)
{
    SealInfo& seal = g_table.seals[i];
    g_table.chosen = i;
    *p->image = seal.lpImageData.get();
    *p->imageLength = seal.dwImageLength;
    // The preview reads the image pointer when it paints, so changing the pointer and invalidating
    // the control is enough to show the new seal.
    InvalidateRect(GetDlgItem(hDlg, IDC_SEAL_PREVIEW), nullptr, TRUE);
    const std::u16string subject = Utf8(seal.lpCertSubjectDN.get());
    SetDlgItemTextW(hDlg, IDC_SIGNER, GetSealSignerName(subject).c_str());
    ReleaseCert(p->cert);
    const bool found = FindSealCertificate(hDlg, p, subject);
    Enable(hDlg, IDC_VIEW_CERT, found);
    // OK follows the certificate: after switching to a seal without one, the picture and signer
    // name stay visible but the dialog cannot be confirmed.
    Enable(hDlg, IDOK, found);
    if (!found) WarningBox(hDlg, "Failed to load certificate from key");
    return found;
}

// The PIN field's text in UTF-8 (malloc'ed); the field's own buffer is overwritten in place and
// every copy made here wiped.
char* TakePin(HWND hDlg)
{
    WCHAR wide[kMaxPinChars + 1] = {};
    const int n = GetDlgItemTextW(hDlg, IDC_PIN, wide, kMaxPinChars + 1);
    char* pin = str::ToMultiByte(wide, CP_UTF8, n);
    // The same length keeps the buffer: its characters are replaced, not moved.
    std::u16string filler(static_cast<size_t>(n), u'*');
    SetDlgItemTextW(hDlg, IDC_PIN, filler.c_str());
    OPENSSL_cleanse(wide, sizeof wide);
    return pin;
}

void OnLogin(HWND hDlg, SignDocumentParams* p)
{
    // Each login starts from nothing: the old PIN, seals and certificate go first. The image
    // pointer borrowed from the table is cleared with them, so a repaint in the meantime shows
    // plain white.
    WipeAndFree(p->pin);
    *p->pin = TakePin(hDlg);
    char* label = p->moduleName != nullptr ? str::ToMultiByte(p->moduleName, CP_UTF8) : nullptr;
    ReleaseSeals();
    ReleaseCert(p->cert);
    *p->image = nullptr;
    *p->imageLength = 0;
    UINT count = 0;
    // A null PIN here means that the conversion to UTF-8 failed, so the key is not asked at all.
    ErrorCode result = *p->pin != nullptr
                           ? GetAllSealInfo(g_table.seals, *p->pin, p->hModule, label, &count)
                           : E_OUTOFMEMORY;
    if (result == kAlreadyLoggedIn)
        result = GetAllSealInfo(g_table.seals, *p->pin, p->hModule, label, &count);
    free(label);
    HWND list = GetDlgItem(hDlg, IDC_SEAL_CHOICE);
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    ShowWindow(list, SW_HIDE);
    if (result != VELM_OK) {
        // After a failed read no PIN is kept; the field is emptied and focused for another try.
        WipeAndFree(p->pin);
        ShowErrorMessageBox(result, hDlg);
        SetDlgItemTextW(hDlg, IDC_PIN, u"");
        SetFocus(GetDlgItem(hDlg, IDC_PIN));
        return;
    }
    // The count indexes the fixed table, here and in the selection handler, so it is capped at the
    // table's size.
    g_table.count = std::min<UINT>(count, MAX_SEAL_INFO_COUNT);
    if (g_table.count > 1) {
        for (UINT i = 0; i < g_table.count; ++i)
            SendMessageW(
                list, CB_ADDSTRING, 0,
                reinterpret_cast<LPARAM>(Utf8(g_table.seals[i].lpDescription.get()).c_str()));
        // Setting the selection from code sends no CBN_SELCHANGE, which is why seal 0 is chosen
        // explicitly below.
        SendMessageW(list, CB_SETCURSEL, 0, 0);
        ShowWindow(list, SW_SHOW);
    }
    // Without a certificate the PIN field and the login button stay enabled, so the user can log
    // in again or pick another seal from the list.
    if (!ChooseSeal(hDlg, p, 0)) return;
    Enable(hDlg, IDC_PIN, false);
    Enable(hDlg, IDC_LOGIN, false);
    SendMessageW(hDlg, DM_SETDEFID, IDOK, 0);
    // Focus goes to the seal list when there is a choice, else to the reason field. The dialog
    // without signer information has no such field, GetDlgItem gives null, and OK takes the focus.
    HWND next = g_table.count > 1 ? list : GetDlgItem(hDlg, IDC_SIGN_REASON);
    SetFocus(next != nullptr ? next : GetDlgItem(hDlg, IDOK));
}

void ViewCertificate(HWND hDlg, SignDocumentParams* p)
{
    if (*p->cert == nullptr) return;
    if (SealCertificateSource* source = SealCertificateSourceForDialog())
        source->ShowCertificateInfo(hDlg, *p->cert);
    else
        ShowCertificateInfo(hDlg, GetCertContextFromHandle(*p->cert));
}

std::u16string Trimmed(std::u16string text)
{
    const auto space = [](char16_t c) {
        // Besides the ASCII blanks, tab to carriage return, this takes the ideographic space
        // (0x3000) and the no-break space (0xA0). Text made of nothing else ends up empty in the
        // first loop.
        return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x3000 || c == 0xA0;
    };
    while (!text.empty() && space(text.back()))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && space(text[start]))
        ++start;
    return text.substr(start);
}

char* Utf8OrNull(const std::u16string& text)
{
    // An empty field becomes null, so the signer's texts carry no empty strings.
    return text.empty() ? nullptr : str::ToMultiByte(text.c_str(), CP_UTF8);
}

} // namespace

void LoadSignerInfo(HWND hDlg)
{
    HWND reason = GetDlgItem(hDlg, IDC_SIGN_REASON);
    const std::u16string stored = ReadSettingString(kSignInfo, u"Reason");
    // The stored reason is added first, even when empty, so selecting entry 0 brings back the last
    // reason, or a blank line when there was none.
    SendMessageW(reason, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(stored.c_str()));
    for (const char* text : {"I am the author of this document", "I have reviewed this document",
                             "I prove the accuracy and authenticity of this document",
                             "I sign this document indicate that I agree to the terms"})
        SendMessageW(reason, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(TranslateString(text)));
    SendMessageW(reason, CB_SETCURSEL, 0, 0);
    SetDlgItemTextW(hDlg, IDC_SIGN_LOCATION, ReadSettingString(kSignInfo, u"Location").c_str());
    SetDlgItemTextW(hDlg, IDC_SIGN_CONTACT, ReadSettingString(kSignInfo, u"ContactInfo").c_str());
}

void SaveSignerInfo(HWND hDlg, SignInfoTexts* texts)
{
    const std::u16string reason = Trimmed(ItemText(hDlg, IDC_SIGN_REASON));
    const std::u16string location = Trimmed(ItemText(hDlg, IDC_SIGN_LOCATION));
    const std::u16string contact = Trimmed(ItemText(hDlg, IDC_SIGN_CONTACT));
    if (texts != nullptr) {
        // The old texts are freed before their pointers are overwritten.
        FreeSignInfoTexts(texts);
        texts->reason = Utf8OrNull(reason);
        texts->location = Utf8OrNull(location);
        texts->contactInfo = Utf8OrNull(contact);
    }
    // Empty values are written too, so a field the user cleared stays cleared the next time.
    WriteSettingString(kSignInfo, u"Reason", reason);
    WriteSettingString(kSignInfo, u"Location", location);
    WriteSettingString(kSignInfo, u"ContactInfo", contact);
}

LRESULT SealPreviewWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                           DWORD_PTR data)
{
    switch (msg) {
    // Claims the background as erased; WM_PAINT fills the whole client area white itself, which
    // avoids flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
        const auto* p = reinterpret_cast<const SignDocumentParams*>(data);
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hWnd, &ps);
        RECT rc;
        GetClientRect(hWnd, &rc);
        FillRect(hdc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        EndPaint(hWnd, &ps);
        if (p != nullptr && p->image != nullptr && *p->image != nullptr)
            DrawImageOnWindow(*p->image, hWnd, *p->imageLength);
        return 0;
    }
    // The subclass is removed with the control's last message, which still travels on to the
    // default handling below.
    case WM_NCDESTROY: RemoveWindowSubclass(hWnd, SealPreviewWndProc, id); break;
    default: break;
    }
    return DefSubclassProc(hWnd, msg, wParam, lParam);
}

INT_PTR SignDocumentDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    SignDocumentParams* p = Params(hDlg);
    switch (msg) {
    case WM_INITDIALOG:
        p = reinterpret_cast<SignDocumentParams*>(lParam);
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        // The table outlives the dialog, so a confirmation from an earlier run must not carry
        // over.
        g_table.confirmed = false;
        SetWindowSubclass(GetDlgItem(hDlg, IDC_SEAL_PREVIEW), SealPreviewWndProc,
                          kPreviewSubclassId, static_cast<DWORD_PTR>(lParam));
        TranslateDialog(hDlg);
        SetDlgItemTextW(hDlg, IDC_VIEW_CERT, TranslateString("View Cert"));
        SendDlgItemMessageW(hDlg, IDC_PIN, EM_LIMITTEXT, kMaxPinChars, 0);
        SendDlgItemMessageW(hDlg, IDC_SIGN_REASON, CB_LIMITTEXT, kMaxSignerTextChars, 0);
        SendDlgItemMessageW(hDlg, IDC_SIGN_LOCATION, EM_LIMITTEXT, kMaxSignerTextChars, 0);
        SendDlgItemMessageW(hDlg, IDC_SIGN_CONTACT, EM_LIMITTEXT, kMaxSignerTextChars, 0);
        // The signer fields are filled only when the caller wants the texts; the other template is
        // used when it does not.
        if (p != nullptr && p->signInfo != nullptr) LoadSignerInfo(hDlg);
        Enable(hDlg, IDOK, false);
        CenterDialog(hDlg, GetParent(hDlg));
        SetFocus(GetDlgItem(hDlg, IDC_PIN));
        // FALSE keeps the focus set just above; TRUE would let the dialog manager choose the
        // control.
        return FALSE;
    case WM_COMMAND:
        if (p == nullptr) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_LOGIN: OnLogin(hDlg, p); return TRUE;
        case IDC_SEAL_CHOICE:
            if (HIWORD(wParam) == CBN_SELCHANGE) {
                const LRESULT i = SendDlgItemMessageW(hDlg, IDC_SEAL_CHOICE, CB_GETCURSEL, 0, 0);
                // CB_GETCURSEL gives -1 when nothing is selected, so the sign is tested before the
                // cast to unsigned.
                if (i >= 0 && static_cast<UINT>(i) < g_table.count)
                    ChooseSeal(hDlg, p, static_cast<UINT>(i));
            }
            return TRUE;
        case IDC_VIEW_CERT: ViewCertificate(hDlg, p); return TRUE;
        case IDOK:
            // Enter reaches here too: only a seal with its certificate can be confirmed.
            if (!IsWindowEnabled(GetDlgItem(hDlg, IDOK))) {
                // Before a login, Enter in the PIN field therefore acts as the login button.
                if (IsWindowEnabled(GetDlgItem(hDlg, IDC_LOGIN))) OnLogin(hDlg, p);
                return TRUE;
            }
            if (p->signInfo != nullptr) SaveSignerInfo(hDlg, p->signInfo);
            g_table.confirmed = true;
            EndDialog(hDlg, IDOK);
            return TRUE;
        case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
        default: return FALSE;
        }
    case WM_DESTROY:
        if (p != nullptr) {
            // The chosen seal's image goes to the caller; the rest of the table is freed.
            if (g_table.confirmed && g_table.chosen < g_table.count &&
                *p->image == g_table.seals[g_table.chosen].lpImageData.get())
                g_table.seals[g_table.chosen].lpImageData.release();
            else {
                *p->image = nullptr;
                *p->imageLength = 0;
            }
        }
        // A released image has left its slot, so this frees the remaining data without touching
        // what the caller received.
        ReleaseSeals();
        return FALSE;
    default: return FALSE;
    }
}

bool Dialog_SignDocument_Seal(HWND hParent, DWORD hModule, const WCHAR* cspNameList,
                              const WCHAR* moduleName, CertHandle** cert, SignInfoTexts* signInfo,
                              BYTE** image, DWORD* imageLength, char** pin)
{
    if (cert == nullptr || image == nullptr || imageLength == nullptr || pin == nullptr)
        return false;
    *cert = nullptr;
    *image = nullptr;
    *imageLength = 0;
    *pin = nullptr;
    // These are the caller's own out-pointers, so the dialog writes its results straight into them
    // while it runs. On success the caller frees the image with delete[] and the PIN with free.
    SignDocumentParams params{hModule, cspNameList, moduleName, pin,
                              image,   imageLength, signInfo,   cert};
    const UINT id = signInfo != nullptr ? IDD_SIGN_DOCUMENT_SEAL : IDD_SIGN_DOCUMENT_SEAL_ONLY;
    const INT_PTR result = DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(id), hParent,
                                           SignDocumentDlgProc, reinterpret_cast<LPARAM>(&params));
    // WM_DESTROY has already run by now, so the image is either detached from the table or null.
    if (result == IDOK) return true;
    // Cancelled (or never shown): nothing is handed out.
    ReleaseCert(cert);
    WipeAndFree(pin);
    delete[] * image;
    *image = nullptr;
    *imageLength = 0;
    FreeSignInfoTexts(signInfo);
    return false;
}
