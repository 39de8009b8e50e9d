// A clicked signature's validation status (142) and properties (143), from its PdfSigInfo.
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/signing/SigningDialogCommon.h"
#include "pdf/signing/SigningDialogs.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ui/CertHandle.h"

#include <cstdlib>
#include <memory>
#include <string>

using namespace sigdlg;
using zelvane::PdfSigInfo;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The two certificate states besides 0 that have a sentence of their own in IdentityLine.
constexpr ErrorCode kCertExpired = static_cast<ErrorCode>(0xA0071031);
constexpr ErrorCode kCertUntrusted = static_cast<ErrorCode>(0xA0071033);

// Lets DecodeCertCN and ShowDerCertificate return early without leaking the context.
struct CertContextRelease {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using CertContextPtr = std::unique_ptr<const CERT_CONTEXT, CertContextRelease>;

enum class Look { Valid, Warning, Invalid };

// What 142 shows and 143 summarises for a signature.
struct StatusTexts {
    // Warning is the starting look because the default branch of Describe sets no icon and relies
    // on it.
    Look icon = Look::Warning;
    Look documentIcon = Look::Warning;
    // Already translated, since the signer's name is spliced into the translated sentence; the two
    // lines below stay English until Line translates them.
    std::u16string signatureLine;
    // Points at a string literal, as identityLine does, so copies of the struct share it and
    // nobody frees it.
    const char* documentLine = nullptr;
    const char* identityLine = nullptr; // null: empty
    bool propertiesAvailable = true;
};

// Any other status gives null, which Line turns into an empty string, so the dialog shows no
// identity sentence at all rather than a wrong one.
const char* IdentityLine(ErrorCode certStatus)
{
    if (certStatus == 0) return "-The signer's identity is valid.";
    if (certStatus == kCertExpired) return "-The certificate has exceeded the time of validity.";
    if (certStatus == kCertUntrusted)
        return "-The signer's identity is unknown because it has not been included in your list "
               "of trusted identities and none of its parent certificates are trusted "
               "identities.";
    return nullptr;
}

// The certificate's common name, or an empty string when there is no certificate or it cannot be
// decoded. The buffer from DecodeCertCN is a C allocation and goes back through free.
std::u16string SignerName(const PdfSigInfo* info)
{
    WCHAR* name = nullptr;
    if (info->cert == nullptr || DecodeCertCN(info->cert, info->certLength, &name) != VELM_OK)
        return {};
    std::u16string out = name;
    free(name);
    return out;
}

// Maps the record's status to texts and icons without touching a window, so both dialogs show the
// same verdict. The document's state and the signer's identity are judged apart: an intact
// document signed with an expired certificate gets documentIcon Valid, icon Warning and the expiry
// sentence.
StatusTexts Describe(const PdfSigInfo* info)
{
    StatusTexts t;
    switch (info->status) {
    case zelvane::SIG_STATUS_VALID:
    case zelvane::SIG_STATUS_VALID_REPAIRED: {
        const bool repaired = info->status == zelvane::SIG_STATUS_VALID_REPAIRED;
        // The overall icon is Valid when both hold: no repair was needed and certStatus is 0.
        t.icon = !repaired && info->certStatus == 0 ? Look::Valid : Look::Warning;
        t.documentIcon = repaired ? Look::Warning : Look::Valid;
        std::u16string line = TranslateString("Signature is VALID, signed by %s.");
        // The name replaces the placeholder as plain text, not through a format call, so a percent
        // sign in a certificate's name is copied as it stands. A translation without the
        // placeholder is shown unchanged.
        const size_t at = line.find(u"%s");
        if (at != std::u16string::npos) line.replace(at, 2, SignerName(info));
        t.signatureLine = line;
        t.documentLine = repaired ? "-There is an error in the document and the signature is at "
                                    "risk of being attacked."
                                  : "-The document has not been modified since this signature "
                                    "was applied.";
        t.identityLine = IdentityLine(info->certStatus);
        break;
    }
    case zelvane::SIG_STATUS_INVALID:
        t.icon = t.documentIcon = Look::Invalid;
        t.signatureLine = TranslateString("Signature is INVALID.");
        t.documentLine =
            "-The document has been altered or corrupted since the signature was applied.";
        t.identityLine = IdentityLine(info->certStatus);
        break;
    // Every status not handled above ends here. Clearing propertiesAvailable disables the button
    // in 142 and keeps the identity icon of 143 from turning Valid.
    default:
        t.signatureLine = TranslateString("Signature validity is UNKNOWN.");
        t.documentLine = "-The subfilter of the signature is not supported.";
        t.identityLine = "-The signer's identity has not yet been verified.";
        t.propertiesAvailable = false;
        break;
    }
    return t;
}

UINT IconId(Look look, bool small)
{
    const UINT large = look == Look::Valid     ? IDI_SIG_VALID
                       : look == Look::Warning ? IDI_SIG_WARNING
                                               : IDI_SIG_INVALID;
    // Relies on the resource numbering: the small icon of each look has the id just after its
    // large one.
    return small ? large + 1 : large;
}

// The line's translation; without its leading "-" for the summary of 143.
std::u16string Line(const char* english, bool dropDash)
{
    if (english == nullptr) return {};
    std::u16string text = TranslateString(english);
    // The dash is removed after translating because the English text with its dash is what
    // TranslateString is given; a translation that starts otherwise is kept whole.
    if (dropDash && !text.empty() && text[0] == u'-') text.erase(0, 1);
    return text;
}

// The pointer InitStatus stored, possibly null. The dialog does not own the record, which has to
// outlive it because the certificate buttons read it again.
PdfSigInfo* Record(HWND hDlg)
{
    return reinterpret_cast<PdfSigInfo*>(GetWindowLongPtrW(hDlg, DWLP_USER));
}

// Missing bytes or bytes that do not parse as a certificate open nothing.
void ShowDerCertificate(HWND hDlg, const BYTE* der, DWORD length)
{
    if (der == nullptr || length == 0) return;
    CertContextPtr cert(CertCreateCertificateContext(kEncoding, der, length));
    if (cert) ShowCertificateInfo(hDlg, cert.get());
}

// A text field of the record, decoded by its byte-order mark; "Not available" when empty.
std::u16string FieldText(const char* bytes, int length)
{
    // The length goes along because UTF-16 text contains zero bytes, so the field cannot be
    // measured as a C string.
    WCHAR* text = bytes != nullptr && length > 0
                      ? str::DecodeWithBom(bytes, static_cast<size_t>(length))
                      : nullptr;
    std::u16string out = text != nullptr ? text : u"";
    free(text);
    return out.empty() ? std::u16string(TranslateString("Not available")) : out;
}

// The time stamp's time takes precedence over the date the signer wrote. The choice is made by the
// presence of the stamp: if its time cannot be formatted, the result is "Not available" and
// signDate is not tried.
std::u16string SignDateText(const PdfSigInfo* info)
{
    const char* date =
        info->timeStamp != nullptr
            ? zelvane::FormatTimeWithTimeZone(static_cast<time_t>(info->timeStamp->genTime))
            : (info->signDate != nullptr ? zelvane::FormatPdfDateForDisplay(info->signDate)
                                         : nullptr);
    WCHAR* wide = date != nullptr && *date != '\0' ? str::ToWide(date, CP_UTF8) : nullptr;
    std::u16string out = wide != nullptr ? wide : u"";
    free(wide);
    return out.empty() ? std::u16string(TranslateString("Not available")) : out;
}

// The record kept in the dialog, its texts translated, and the status shown in the icon and
// the three lines (143 shows the lines without their leading "-").
StatusTexts InitStatus(HWND hDlg, LPARAM lParam, bool summary)
{
    const auto* info = reinterpret_cast<const PdfSigInfo*>(lParam);
    // Stored before the null check, so Record returns exactly what the dialog was opened with.
    SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
    TranslateDialog(hDlg);
    if (info == nullptr) return {};
    const StatusTexts t = Describe(info);
    SetDialogIcon(hDlg, IDC_SIG_ICON, IconId(t.icon, false), 32);
    SetDlgItemTextW(hDlg, IDC_SIG_LINE, t.signatureLine.c_str());
    SetDlgItemTextW(hDlg, IDC_DOC_LINE, Line(t.documentLine, summary).c_str());
    SetDlgItemTextW(hDlg, IDC_IDENTITY_LINE, Line(t.identityLine, summary).c_str());
    return t;
}

// Both dialogs close through here. The icons are destroyed while their controls still exist, and
// ids the dialog does not have are skipped, which lets one list serve both.
void CloseWithIcons(HWND hDlg, INT_PTR result)
{
    for (int id : {IDC_SIG_ICON, IDC_SIG_DOC_ICON, IDC_SIG_IDENTITY_ICON, IDC_SIG_TIMESTAMP_ICON})
        if (GetDlgItem(hDlg, id) != nullptr) DestroyDialogIcon(hDlg, id);
    EndDialog(hDlg, result);
}

} // namespace

// Gives the common name of a DER certificate as a copy the caller releases with free. Once name
// itself is accepted, it is null on every failure.
ErrorCode DecodeCertCN(const BYTE* der, DWORD length, WCHAR** name)
{
    if (name == nullptr) return E_INVALIDARG;
    *name = nullptr;
    CertContextPtr cert(CertCreateCertificateContext(kEncoding, der, length));
    if (!cert) return ConvertFailureLastError(GetLastError());
    LPWSTR cn = nullptr;
    DWORD cch = 0;
    // The returned array is taken over before the result is looked at, so it is released on
    // failure too. It belongs to delete[], hence the duplicate below for callers that use free.
    const ErrorCode result = GetCertCN(cert.get(), &cn, &cch);
    std::unique_ptr<WCHAR[]> owned(cn);
    if (result != VELM_OK) return result;
    *name = str::Dup(cn);
    return *name != nullptr ? VELM_OK : E_OUTOFMEMORY;
}

// Ends with IDOK when the user asks for the properties and with IDCANCEL otherwise; the caller
// tells the two apart by that result.
INT_PTR SignatureStatusDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG: {
        const StatusTexts t = InitStatus(hDlg, lParam, false);
        EnableWindow(GetDlgItem(hDlg, IDOK), t.propertiesAvailable);
        CenterDialog(hDlg, GetParent(hDlg));
        // TRUE leaves setting the first keyboard focus to the system.
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            // The command can arrive without a click on the button, so its disabled state is
            // checked again. Swallowing it keeps the dialog open and keeps IDOK from being
            // returned for a signature without properties.
            if (LOWORD(wParam) == IDOK && !IsWindowEnabled(GetDlgItem(hDlg, IDOK))) return TRUE;
            CloseWithIcons(hDlg, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default: return FALSE;
    }
}

// Fills the fields once at the start; the certificate buttons then work from the stored record and
// leave the dialog open.
INT_PTR SignaturePropertiesDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG: {
        const auto* info = reinterpret_cast<const PdfSigInfo*>(lParam);
        const StatusTexts t = InitStatus(hDlg, lParam, true);
        if (info != nullptr) {
            std::u16string signer = SignerName(info);
            if (signer.empty()) signer = TranslateString("Not available");
            SetDlgItemTextW(hDlg, IDC_SIGNED_BY, signer.c_str());
            SetDlgItemTextW(hDlg, IDC_REASON, FieldText(info->reason, info->reasonLength).c_str());
            SetDlgItemTextW(hDlg, IDC_LOCATION,
                            FieldText(info->location, info->locationLength).c_str());
            SetDlgItemTextW(hDlg, IDC_CONTACT,
                            FieldText(info->contact, info->contactLength).c_str());
            SetDlgItemTextW(hDlg, IDC_SIGN_DATE, SignDateText(info).c_str());
            SetDialogIcon(hDlg, IDC_SIG_DOC_ICON, IconId(t.documentIcon, true), 16);
            // A certStatus of 0 is not enough: with an unsupported subfilter the identity line
            // says "not yet been verified", and the icon has to agree with it.
            const bool identityValid = t.propertiesAvailable && info->certStatus == 0;
            SetDialogIcon(hDlg, IDC_SIG_IDENTITY_ICON,
                          IconId(identityValid ? Look::Valid : Look::Warning, true), 16);

            const zelvane::TimeStampInfo* ts = info->timeStamp;
            // Zero flags count as a verified time stamp; any other value turns the icon to Warning
            // and changes the sentence, while the authority's name and certificate stay available.
            if (ts != nullptr) {
                WCHAR* tsa = ts->tsaName != nullptr ? str::ToWide(ts->tsaName, CP_UTF8) : nullptr;
                SetDlgItemTextW(hDlg, IDC_TSA_NAME, tsa != nullptr ? tsa : u"");
                free(tsa);
                SetDialogIcon(hDlg, IDC_SIG_TIMESTAMP_ICON,
                              IconId(ts->flags == 0 ? Look::Valid : Look::Warning, true), 16);
                SetDlgItemTextW(hDlg, IDC_TIMESTAMP_LINE,
                                TranslateString(ts->flags == 0
                                                    ? "Signature is timestamped."
                                                    : "Signature is timestamped but the timestamp "
                                                      "could not be verified."));
            } else {
                // Here the date shown above is the signer's own claim, so the icon is Warning even
                // for a valid signature, and the controls about the time stamp authority are
                // hidden.
                SetDialogIcon(hDlg, IDC_SIG_TIMESTAMP_ICON, IconId(Look::Warning, true), 16);
                SetDlgItemTextW(
                    hDlg, IDC_TIMESTAMP_LINE,
                    TranslateString(
                        "Signature date/time are from the clock on the signer's computer."));
                for (int id : {IDC_TSA_LABEL, IDC_TSA_NAME, IDC_TSA_SHOW_CERT})
                    ShowWindow(GetDlgItem(hDlg, id), SW_HIDE);
            }
        }
        CenterDialog(hDlg, GetParent(hDlg));
        return TRUE;
    }
    case WM_COMMAND: {
        const PdfSigInfo* info = Record(hDlg);
        switch (LOWORD(wParam)) {
        case IDC_SIGNER_SHOW_CERT:
            if (info != nullptr) ShowDerCertificate(hDlg, info->cert, info->certLength);
            return TRUE;
        case IDC_TSA_SHOW_CERT:
            if (info != nullptr && info->timeStamp != nullptr)
                ShowDerCertificate(hDlg, info->timeStamp->tsaCert, info->timeStamp->tsaCertLength);
            return TRUE;
        case IDOK:
        // Both ids give the same result, as there is nothing to confirm.
        case IDCANCEL: CloseWithIcons(hDlg, IDCANCEL); return TRUE;
        default: return FALSE;
        }
    }
    default: return FALSE;
    }
}
