/*
 * Shows a modal, read-only summary of one certificate. The entry point checks its argument and
 * runs a dialog from a template built in memory, passing the caller's structure through as the
 * dialog parameter. ViewProc fills the value fields once, at initialization, using helpers that
 * turn names, numbers and times into UTF-16 text. The structure and its certificate must stay
 * valid until the dialog has been set up.
 */
#include "platform/cryptui/CryptUI.h"

#include "platform/core/LastError.h"
#include "platform/core/WinTime.h"
#include "platform/ui/DialogTemplate.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// These tie the empty value items in kItems to the calls in ViewProc. Starting at 100 keeps them
// clear of IDOK and IDCANCEL.
enum : int {
    IDC_VIEW_SUBJECT = 100,
    IDC_VIEW_ISSUER,
    IDC_VIEW_SERIAL,
    IDC_VIEW_FROM,
    IDC_VIEW_TO,
    IDC_VIEW_THUMBPRINT,
};

// SS_NOPREFIX shows an ampersand as it is; otherwise one inside a company name would vanish and
// underline the next letter.
constexpr DWORD kLabel = WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
// Values do not wrap: each field is one line high, so long text is cut off at the right edge.
constexpr DWORD kValue = WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX;

// Positions are in dialog units, with rows 14 apart. A null text marks a value filled in at run
// time, and labels use -1 because nothing looks them up.
const DIALOG_ITEM_DESC kItems[] = {
    {u"Static", u"Subject:", -1, 7, 9, 58, 8, kLabel, 0},
    {u"Static", nullptr, IDC_VIEW_SUBJECT, 68, 9, 225, 8, kValue, 0},
    {u"Static", u"Issuer:", -1, 7, 23, 58, 8, kLabel, 0},
    {u"Static", nullptr, IDC_VIEW_ISSUER, 68, 23, 225, 8, kValue, 0},
    {u"Static", u"Serial number:", -1, 7, 37, 58, 8, kLabel, 0},
    {u"Static", nullptr, IDC_VIEW_SERIAL, 68, 37, 225, 8, kValue, 0},
    {u"Static", u"Valid from:", -1, 7, 51, 58, 8, kLabel, 0},
    {u"Static", nullptr, IDC_VIEW_FROM, 68, 51, 225, 8, kValue, 0},
    {u"Static", u"Valid to:", -1, 7, 65, 58, 8, kLabel, 0},
    {u"Static", nullptr, IDC_VIEW_TO, 68, 65, 225, 8, kValue, 0},
    {u"Static", u"Thumbprint:", -1, 7, 79, 58, 8, kLabel, 0},
    {u"Static", nullptr, IDC_VIEW_THUMBPRINT, 68, 79, 225, 8, kValue, 0},
    {u"Button", u"OK", IDOK, 243, 97, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
};
const DIALOG_TEMPLATE_DESC kTemplate = {DIALOG_TEMPLATE_SIGNATURE,
                                        WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME |
                                            DS_CENTER | DS_SETFONT,
                                        0,
                                        0,
                                        0,
                                        300,
                                        118,
                                        u"Certificate",
                                        u"MS Shell Dlg",
                                        8,
                                        kItems,
                                        sizeof kItems / sizeof kItems[0]};

// Widens byte by byte, which is right only for ASCII; the callers pass hex digits and formatted
// times.
std::u16string Ascii(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

std::u16string NameText(const CERT_NAME_BLOB& name)
{
    // The first call returns the length with its terminator, so 1 or less means there is no text.
    // For "CN=A" it returns 5; the second call fills all five units and the resize leaves 4.
    DWORD cch = CertNameToStrW(X509_ASN_ENCODING, &name,
                               CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, nullptr, 0);
    if (cch <= 1) return {};
    std::u16string text(cch, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                   text.data(), cch);
    text.resize(cch - 1);
    return text;
}

// Most significant byte first, as a person reads the number.
std::u16string Hex(const BYTE* pb, DWORD cb, bool bReversed)
{
    std::string out;
    char two[3];
    for (DWORD i = 0; i < cb; ++i) {
        // CryptoAPI keeps serial numbers least significant byte first, so those are read
        // backwards: bytes 34 12 give "1234". A hash is already in display order.
        std::snprintf(two, sizeof two, "%02x", pb[bReversed ? cb - 1 - i : i]);
        out += two;
    }
    return Ascii(out);
}

std::u16string TimeText(const FILETIME& ft)
{
    SYSTEMTIME st{};
    // A time that cannot be converted leaves its field blank. No shift to local time is made,
    // hence the UTC suffix.
    if (!FileTimeToSystemTime(&ft, &st)) return {};
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond);
    return Ascii(text);
}

INT_PTR ViewProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        auto* pInfo = reinterpret_cast<const CRYPTUI_VIEWCERTIFICATE_STRUCTW*>(lParam);
        PCCERT_CONTEXT pCert = pInfo->pCertContext;
        const CERT_INFO* pCertInfo = pCert->pCertInfo;
        if (pInfo->szTitle != nullptr) SetWindowTextW(hDlg, pInfo->szTitle);
        SetDlgItemTextW(hDlg, IDC_VIEW_SUBJECT, NameText(pCertInfo->Subject).c_str());
        SetDlgItemTextW(hDlg, IDC_VIEW_ISSUER, NameText(pCertInfo->Issuer).c_str());
        SetDlgItemTextW(
            hDlg, IDC_VIEW_SERIAL,
            Hex(pCertInfo->SerialNumber.pbData, pCertInfo->SerialNumber.cbData, true).c_str());
        SetDlgItemTextW(hDlg, IDC_VIEW_FROM, TimeText(pCertInfo->NotBefore).c_str());
        SetDlgItemTextW(hDlg, IDC_VIEW_TO, TimeText(pCertInfo->NotAfter).c_str());
        // A SHA-1 hash is 20 bytes. If the property cannot be read, the thumbprint field stays
        // empty and the dialog still opens.
        BYTE hash[20];
        DWORD cb = sizeof hash;
        if (CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, hash, &cb))
            SetDlgItemTextW(hDlg, IDC_VIEW_THUMBPRINT, Hex(hash, cb, false).c_str());
        return TRUE;
    }
    // There is no Cancel button, but Esc and the close box arrive as IDCANCEL and must end the
    // dialog too.
    if (uMsg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(hDlg, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

} // namespace

BOOL CryptUIDlgViewCertificateW(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW pCertViewInfo,
                                BOOL* pfPropertiesChanged)
{
    // Nothing can be edited here, so the answer is FALSE on every path.
    if (pfPropertiesChanged != nullptr) *pfPropertiesChanged = FALSE;
    if (pCertViewInfo == nullptr || pCertViewInfo->pCertContext == nullptr ||
        pCertViewInfo->pCertContext->pCertInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    INT_PTR nResult = DialogBoxIndirectParamW(nullptr, &kTemplate, pCertViewInfo->hwndParent,
                                              ViewProc, reinterpret_cast<LPARAM>(pCertViewInfo));
    // Only -1, a dialog that could not be created, counts as failure; closing with OK or Cancel
    // both return TRUE.
    return nResult == -1 ? FALSE : TRUE;
}
