// The signing dialogs headless, answered by the automation as a person would: every template in
// English and Chinese, the status and properties of signature records, the settings dialogs over
// the per-user settings, the seal dialog over seal records on a SoftHSM2 token with real
// certificates, and the warning box of an error code. PNG renderings go to build/.../dialogs.
#include "pdf/signing/SigningDialogs.h"

#include "pdf/base/Translations.h"
#include "pdf/engine/PdfSigInfo.h"
#include "platform/core/StringConv.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/registry/Registry.h"
#include "platform/ui/CommDlg.h"
#include "platform/ui/DialogTemplate.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/access/ui/CertHandle.h"
#include "tests/pdf/signing/SigningDialogTestSupport.h"
#include "tests/sdk/access/HeldFakeCryptoki.h"
#include "tests/sdk/access/ui/DialogTestSupport.h"
#include "tests/support/FakeSealCertificates.h"
#include "tests/support/SampleSeals.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TraceCapture.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace {

std::u16string Text(HWND hDlg, int id)
{
    WCHAR buf[1024] = {};
    if (id == 0)
        GetWindowTextW(hDlg, buf, 1024);
    else
        GetDlgItemTextW(hDlg, id, buf, 1024);
    return buf;
}

bool Enabled(HWND hDlg, int id)
{
    return IsWindowEnabled(GetDlgItem(hDlg, id)) != FALSE;
}

bool Visible(HWND hDlg, int id)
{
    return IsWindowVisible(GetDlgItem(hDlg, id)) != FALSE;
}

std::u16string U16(const char* utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::u16string out(static_cast<size_t>(n > 0 ? n : 1), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}

std::string ToUtf8(const std::u16string& text)
{
    return Encode(CP_UTF8, text);
}

std::string RenderPath(const std::string& name)
{
    return DialogOutputDir() + "/" + name + ".png";
}

AutomationAction Render(const std::string& name)
{
    return InspectDialog(
        [name](HWND h) { EXPECT_TRUE(RenderWindowToPng(h, RenderPath(name).c_str())) << name; });
}

enum class Look { None, Valid, Warning, Invalid };

// What an icon control shows, by the colour a fifth down its middle.
Look IconLook(HWND hDlg, int id)
{
    HWND icon = GetDlgItem(hDlg, id);
    if (SendMessageW(icon, STM_GETICON, 0, 0) == 0) return Look::None;
    ICONINFO info{};
    GetIconInfo(reinterpret_cast<HICON>(SendMessageW(icon, STM_GETICON, 0, 0)), &info);
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    UpdateWindow(icon);
    HDC dc = GetDC(icon);
    const COLORREF c = GetPixel(dc, bm.bmWidth / 2, bm.bmHeight / 5);
    ReleaseDC(icon, dc);
    if (GetGValue(c) > 120 && GetRValue(c) < 100) return Look::Valid;
    if (GetRValue(c) > 180 && GetGValue(c) > 150) return Look::Warning;
    if (GetRValue(c) > 150 && GetGValue(c) < 100) return Look::Invalid;
    return Look::None;
}

class SigningDialogTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        FreeTranslations();
    }
    void TearDown() override
    {
        FreeTranslations();
        DialogTest::TearDown();
    }
    static void UseLanguage(const char* code)
    {
        FreeTranslations();
        SetTranslationsLanguage(code);
        SetThreadUILanguage(std::strcmp(code, "cn") == 0 ? LANG_CHINESE_SIMPLIFIED
                                                         : LANG_ENGLISH_US);
    }
    static INT_PTR Show(UINT id, DLGPROC proc, LPARAM param = 0)
    {
        return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(id), nullptr, proc, param);
    }
    static DWORD Dword(const WCHAR* subkey, const WCHAR* value, DWORD absent = 0xFFFFFFFF)
    {
        HKEY key = nullptr;
        std::u16string path = std::u16string(kSigningSettingsKey) + subkey;
        DWORD data = absent, cb = sizeof data;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            RegQueryValueExW(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &cb);
            RegCloseKey(key);
        }
        return data;
    }
    static std::u16string String(const WCHAR* subkey, const WCHAR* value)
    {
        HKEY key = nullptr;
        std::u16string path = std::u16string(kSigningSettingsKey) + subkey;
        WCHAR buf[1024] = {};
        DWORD cb = sizeof buf - sizeof(WCHAR);
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return u"<absent>";
        LSTATUS st =
            RegQueryValueExW(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
        RegCloseKey(key);
        return st == ERROR_SUCCESS ? std::u16string(buf) : u"<absent>";
    }
    static void Put(const WCHAR* subkey, const WCHAR* value, DWORD data)
    {
        HKEY key = nullptr;
        std::u16string path = std::u16string(kSigningSettingsKey) + subkey;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                                 KEY_WRITE, nullptr, &key, nullptr));
        RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), 4);
        RegCloseKey(key);
    }
    static void Put(const WCHAR* subkey, const WCHAR* value, const std::u16string& data)
    {
        HKEY key = nullptr;
        std::u16string path = std::u16string(kSigningSettingsKey) + subkey;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                                 KEY_WRITE, nullptr, &key, nullptr));
        RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * 2));
        RegCloseKey(key);
    }
};

// A signature record over buffers the test keeps.
struct SigRecord {
    std::vector<BYTE> cert;
    std::string reason, location, contact, date;
    zelvane::TimeStampInfo ts{};
    std::string tsaName;
    zelvane::PdfSigInfo info{};

    SigRecord(int status, ErrorCode certStatus)
    {
        cert = MakeCertificate({{"O", "Example Org"}, {"CN", "Alice Example"}});
        info.cert = cert.data();
        info.certLength = static_cast<unsigned>(cert.size());
        info.status = status;
        info.certStatus = certStatus;
        date = "D:20240131120000+08'00'";
        info.signDate = date.data();
    }
    void Reason(std::string bytes)
    {
        reason = std::move(bytes);
        info.reason = reason.data();
        info.reasonLength = static_cast<int>(reason.size());
    }
    void TimeStamp(DWORD flags)
    {
        tsaName = "Example TSA";
        ts.flags = flags;
        ts.genTime = 1700000000;
        ts.tsaName = tsaName.data();
        ts.tsaNameLength = static_cast<DWORD>(tsaName.size());
        info.timeStamp = &ts;
    }
};

INT_PTR AboutProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    return AboutDlgProc(h, m, w, m == WM_INITDIALOG ? reinterpret_cast<LPARAM>(u"3.2.1.0") : l);
}

} // namespace

// Every template in both languages: its title, its controls and their translated texts.
TEST_F(SigningDialogTest, EveryTemplateShowsItsControlsTranslated)
{
    SigRecord record(0, 0);
    SignInfoTexts texts;
    struct Row {
        UINT id;
        DLGPROC proc;
        LPARAM param;
        const char16_t* title[2]; // English, Chinese (null: the same)
        std::vector<int> ids;
        int textId; // a control whose text is translated
        const char16_t* text[2];
    };
    const std::vector<Row> rows = {
        {IDD_SIGNATURE_STATUS,
         SignatureStatusDlgProc,
         reinterpret_cast<LPARAM>(&record.info),
         {u"Signature Validation Status", u"签名验证状态"},
         {IDC_SIG_ICON, IDC_SIG_LINE, IDC_DOC_LINE, IDC_IDENTITY_LINE, IDC_TIMESTAMP_LINE, IDOK,
          IDCANCEL},
         IDOK,
         {u"Signature Properties...", nullptr}},
        {IDD_SIGNATURE_PROPERTIES,
         SignaturePropertiesDlgProc,
         reinterpret_cast<LPARAM>(&record.info),
         {u"Signature Properties", nullptr},
         {IDC_DETAILS_GROUP, IDC_SIGNED_BY, IDC_SIGNER_SHOW_CERT, IDC_REASON, IDC_LOCATION,
          IDC_CONTACT, IDC_SIGN_DATE, IDC_SUMMARY_GROUP, IDC_SIG_DOC_ICON, IDC_SIG_IDENTITY_ICON,
          IDC_SIG_TIMESTAMP_ICON, IDC_TSA_LABEL, IDC_TSA_NAME, IDC_TSA_SHOW_CERT, IDC_SIG_ICON,
          IDC_SIG_LINE, IDCANCEL},
         IDC_SIGNED_BY_LABEL,
         {u"Signed by:", nullptr}},
        {IDD_SIGNATURE_APPEARANCE,
         AppearanceSettingDlgProc,
         0,
         {u"Signature Appearance Setting", nullptr},
         {IDC_APPEARANCE_INVISIBLE, IDC_APPEARANCE_NAME, IDC_APPEARANCE_SUBJECT,
          IDC_APPEARANCE_SEAL, IDC_P11_PATH_LABEL, IDC_P11_PATH, IDC_P11_BROWSE, IDOK, IDCANCEL},
         IDC_APPEARANCE_SEAL,
         {u"Seal Image", nullptr}},
        {IDD_SIGNING_TIPS,
         SigningTipsDlgProc,
         0,
         {u"Signing Tips", nullptr},
         {IDC_INFO_ICON, IDC_TIPS_NO_MORE, IDOK},
         IDC_TIPS_NO_MORE,
         {u"Do not show this message again", nullptr}},
        {IDD_SIGN_DOCUMENT_SEAL,
         SignDocumentDlgProc,
         0,
         {u"Sign Document", nullptr},
         {IDC_PIN_LABEL, IDC_PIN, IDC_LOGIN, IDC_SIGNER, IDC_VIEW_CERT, IDC_APPEARANCE_LABEL,
          IDC_SEAL_CHOICE, IDC_SEAL_PREVIEW, IDC_ADDITIONAL_INFO, IDC_SIGN_REASON,
          IDC_SIGN_LOCATION, IDC_SIGN_CONTACT, IDOK, IDCANCEL},
         IDC_VIEW_CERT,
         {u"View Cert", nullptr}},
        {IDD_SIGN_DOCUMENT_SEAL_ONLY,
         SignDocumentDlgProc,
         0,
         {u"Sign Document", nullptr},
         {IDC_PIN_LABEL, IDC_PIN, IDC_LOGIN, IDC_SIGNER, IDC_VIEW_CERT, IDC_APPEARANCE_LABEL,
          IDC_SEAL_CHOICE, IDC_SEAL_PREVIEW, IDOK, IDCANCEL},
         IDC_LOGIN,
         {u"Login", nullptr}},
        {IDD_TIMESTAMP_SETTINGS,
         TimeStampSettingDlgProc,
         0,
         {u"Timestamp", nullptr},
         {IDC_TIMESTAMP_ENABLE, IDC_TIMESTAMP_URL_LABEL, IDC_TIMESTAMP_URL, IDOK, IDCANCEL},
         IDC_TIMESTAMP_ENABLE,
         {u"Enable TimeStamp", nullptr}},
        {IDD_ABOUT,
         AboutProc,
         0,
         {u"About PalisorPDF", u"About PalisorPDF"},
         {IDC_INFO_ICON, IDC_ABOUT_PRODUCT, IDC_ABOUT_V, IDC_ABOUT_VERSION, IDC_ABOUT_LINE1,
          IDC_ABOUT_LINE2, IDCANCEL},
         IDC_ABOUT_VERSION,
         {u"3.2.1.0", u"3.2.1.0"}},
    };
    for (const char* language : {"en", "cn"}) {
        UseLanguage(language);
        const int zh = std::strcmp(language, "cn") == 0 ? 1 : 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(language) + " " + std::to_string(row.id));
            bool seen = false;
            QueueAutomationAnswer(
                row.id,
                {InspectDialog([&](HWND h) {
                     seen = true;
                     EXPECT_EQ(GetDialogTemplateId(h), row.id);
                     const char16_t* title = row.title[zh];
                     if (zh == 1 && title == nullptr)
                         title = TranslateString(ToUtf8(row.title[0]).c_str());
                     EXPECT_EQ(std::u16string(title), Text(h, 0));
                     for (int id : row.ids) {
                         EXPECT_NE(GetDlgItem(h, id), nullptr) << id;
                     }
                     const char16_t* text = row.text[zh];
                     if (text == nullptr) text = TranslateString(ToUtf8(row.text[0]).c_str());
                     if (zh == 1 && row.text[1] == nullptr) {
                         EXPECT_NE(std::u16string(text), row.text[0]) << "untranslated";
                     }
                     EXPECT_EQ(std::u16string(text), Text(h, row.textId));
                 }),
                 Render("headless-" + std::to_string(row.id) + "-" + language), CloseDialog()});
            Show(row.id, row.proc, row.param);
            EXPECT_TRUE(seen);
        }
        // 150 is 149 without the signer information.
        for (int id : {IDC_SIGN_REASON, IDC_SIGN_LOCATION, IDC_SIGN_CONTACT, IDC_ADDITIONAL_INFO}) {
            const DIALOG_TEMPLATE_DESC* t =
                LoadDialogTemplate(nullptr, MAKEINTRESOURCEW(IDD_SIGN_DOCUMENT_SEAL_ONLY));
            ASSERT_NE(t, nullptr);
            for (UINT k = 0; k < t->cItems; ++k)
                EXPECT_NE(t->pItems[k].nId, id);
        }
    }
    FreeSignInfoTexts(&texts);
}

// 142 and 143 by status and certificate status: the icons and the lines.
TEST_F(SigningDialogTest, StatusAndPropertiesFollowTheRecord)
{
    UseLanguage("en");
    constexpr ErrorCode kExpired = static_cast<ErrorCode>(0xA0071031);
    constexpr ErrorCode kUnknown = static_cast<ErrorCode>(0xA0071033);
    const std::u16string valid = u"Signature is VALID, signed by Alice Example.";
    const std::u16string notModified =
        u"-The document has not been modified since this signature was applied.";
    const std::u16string atRisk =
        u"-There is an error in the document and the signature is at risk of being attacked.";
    const std::u16string identity = u"-The signer's identity is valid.";
    const std::u16string expired = u"-The certificate has exceeded the time of validity.";
    const struct {
        int status;
        ErrorCode certStatus;
        Look icon;
        std::u16string line, doc, id;
        bool properties;
        Look docIcon, idIcon;
    } kCases[] = {
        {0, 0, Look::Valid, valid, notModified, identity, true, Look::Valid, Look::Valid},
        {0, kExpired, Look::Warning, valid, notModified, expired, true, Look::Valid, Look::Warning},
        {0, kUnknown, Look::Warning, valid, notModified,
         u"-The signer's identity is unknown because it has not been included in your list of "
         u"trusted identities and none of its parent certificates are trusted identities.",
         true, Look::Valid, Look::Warning},
        {0, static_cast<ErrorCode>(0x80004005), Look::Warning, valid, notModified, u"", true,
         Look::Valid, Look::Warning},
        {1, 0, Look::Warning, valid, atRisk, identity, true, Look::Warning, Look::Valid},
        {2, kExpired, Look::Invalid, u"Signature is INVALID.",
         u"-The document has been altered or corrupted since the signature was applied.", expired,
         true, Look::Invalid, Look::Warning},
        {-1, 0, Look::Warning, u"Signature validity is UNKNOWN.",
         u"-The subfilter of the signature is not supported.",
         u"-The signer's identity has not yet been verified.", false, Look::Warning, Look::Warning},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(n);
        SigRecord record(c.status, c.certStatus);
        QueueAutomationAnswer(IDD_SIGNATURE_STATUS,
                              {InspectDialog([&](HWND h) {
                                   EXPECT_EQ(c.icon, IconLook(h, IDC_SIG_ICON));
                                   EXPECT_EQ(c.line, Text(h, IDC_SIG_LINE));
                                   EXPECT_EQ(c.doc, Text(h, IDC_DOC_LINE));
                                   EXPECT_EQ(c.id, Text(h, IDC_IDENTITY_LINE));
                                   EXPECT_EQ(c.properties, Enabled(h, IDOK));
                               }),
                               PressButton(IDOK), CloseDialog()});
        const INT_PTR status = Show(IDD_SIGNATURE_STATUS, SignatureStatusDlgProc,
                                    reinterpret_cast<LPARAM>(&record.info));
        EXPECT_EQ(c.properties ? IDOK : IDCANCEL, status);
        QueueAutomationAnswer(IDD_SIGNATURE_PROPERTIES,
                              {InspectDialog([&](HWND h) {
                                   EXPECT_EQ(c.icon, IconLook(h, IDC_SIG_ICON));
                                   EXPECT_EQ(c.line, Text(h, IDC_SIG_LINE));
                                   EXPECT_EQ(c.doc.substr(1), Text(h, IDC_DOC_LINE));
                                   EXPECT_EQ(c.id.empty() ? c.id : c.id.substr(1),
                                             Text(h, IDC_IDENTITY_LINE));
                                   EXPECT_EQ(c.docIcon, IconLook(h, IDC_SIG_DOC_ICON));
                                   EXPECT_EQ(c.idIcon, IconLook(h, IDC_SIG_IDENTITY_ICON));
                               }),
                               PressButton(IDCANCEL)});
        EXPECT_EQ(IDCANCEL, Show(IDD_SIGNATURE_PROPERTIES, SignaturePropertiesDlgProc,
                                 reinterpret_cast<LPARAM>(&record.info)));
        ++n;
    }
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

// 143's texts: Reason by byte-order mark, the date from the time stamp or /M, the authority.
TEST_F(SigningDialogTest, PropertiesDecodeTextsAndDates)
{
    UseLanguage("en");
    const std::string utf16le("\xFF\xFE"
                              "R\0"
                              "\xE9\0"
                              "a\0",
                              8);
    const std::string utf16be("\xFE\xFF"
                              "\0R"
                              "\0\xE9"
                              "\0a",
                              8);
    const struct {
        std::string reason;
        std::u16string shown;
    } kReasons[] = {
        {utf16le, u"Réa"},
        {utf16be, u"Réa"},
        {"\xEF\xBB\xBFR\xC3\xA9"
         "a",
         u"Réa"},
        {"plain", u"plain"},
        {"", u"Not available"},
    };
    for (const auto& r : kReasons) {
        SigRecord record(0, 0);
        record.Reason(r.reason);
        QueueAutomationAnswer(IDD_SIGNATURE_PROPERTIES,
                              {InspectDialog([&](HWND h) {
                                   EXPECT_EQ(r.shown, Text(h, IDC_REASON));
                                   EXPECT_EQ(u"Not available", Text(h, IDC_LOCATION));
                                   EXPECT_EQ(u"Alice Example", Text(h, IDC_SIGNED_BY));
                                   EXPECT_EQ(u"2024/01/31 12:00:00 +08'00'",
                                             Text(h, IDC_SIGN_DATE));
                                   EXPECT_FALSE(Visible(h, IDC_TSA_NAME));
                                   EXPECT_FALSE(Visible(h, IDC_TSA_SHOW_CERT));
                                   EXPECT_EQ(Look::Warning, IconLook(h, IDC_SIG_TIMESTAMP_ICON));
                                   EXPECT_EQ(u"Signature date/time are from the clock on the "
                                             u"signer's computer.",
                                             Text(h, IDC_TIMESTAMP_LINE));
                               }),
                               CloseDialog()});
        Show(IDD_SIGNATURE_PROPERTIES, SignaturePropertiesDlgProc,
             reinterpret_cast<LPARAM>(&record.info));
    }
    for (DWORD flags : {0u, 2u}) {
        SigRecord record(0, 0);
        record.TimeStamp(flags);
        record.info.cert = nullptr;
        record.info.signDate = nullptr;
        const std::u16string genTime = U16(zelvane::FormatTimeWithTimeZone(1700000000));
        QueueAutomationAnswer(
            IDD_SIGNATURE_PROPERTIES,
            {InspectDialog([&](HWND h) {
                 EXPECT_EQ(genTime, Text(h, IDC_SIGN_DATE));
                 EXPECT_EQ(u"Not available", Text(h, IDC_SIGNED_BY));
                 EXPECT_EQ(u"Example TSA", Text(h, IDC_TSA_NAME));
                 EXPECT_TRUE(Visible(h, IDC_TSA_SHOW_CERT));
                 EXPECT_EQ(flags == 0 ? Look::Valid : Look::Warning,
                           IconLook(h, IDC_SIG_TIMESTAMP_ICON));
                 EXPECT_EQ(flags == 0 ? u"Signature is timestamped."
                                      : u"Signature is timestamped but the timestamp could not "
                                        u"be verified.",
                           Text(h, IDC_TIMESTAMP_LINE));
             }),
             CloseDialog()});
        Show(IDD_SIGNATURE_PROPERTIES, SignaturePropertiesDlgProc,
             reinterpret_cast<LPARAM>(&record.info));
    }
    SigRecord none(0, 0);
    none.info.signDate = nullptr;
    QueueAutomationAnswer(
        IDD_SIGNATURE_PROPERTIES,
        {InspectDialog([](HWND h) { EXPECT_EQ(u"Not available", Text(h, IDC_SIGN_DATE)); }),
         CloseDialog()});
    Show(IDD_SIGNATURE_PROPERTIES, SignaturePropertiesDlgProc,
         reinterpret_cast<LPARAM>(&none.info));
}

// 144: the kind read and written, the module path checked only when it is given.
TEST_F(SigningDialogTest, AppearanceSettingsReadAndWriteTheKind)
{
    UseLanguage("en");
    // Nothing stored: the seal image, with the path controls enabled.
    QueueAutomationAnswer(IDD_SIGNATURE_APPEARANCE,
                          {InspectDialog([](HWND h) {
                               EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(h, IDC_APPEARANCE_SEAL));
                               EXPECT_TRUE(Enabled(h, IDC_P11_PATH));
                               EXPECT_TRUE(Enabled(h, IDC_P11_BROWSE));
                           }),
                           PressButton(IDOK)});
    EXPECT_EQ(IDOK, Show(IDD_SIGNATURE_APPEARANCE, AppearanceSettingDlgProc));
    EXPECT_EQ(3u, Dword(u"SigAP", u"Appearance"));
    EXPECT_EQ(u"", String(u"x64P11Path", u"Path"));

    Put(u"SigAP", u"Appearance", 1);
    Put(u"x64P11Path", u"Path", u"/nowhere/p11.so");
    QueueAutomationAnswer(IDD_SIGNATURE_APPEARANCE,
                          {InspectDialog([](HWND h) {
                               EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(h, IDC_APPEARANCE_NAME));
                               EXPECT_FALSE(Enabled(h, IDC_P11_PATH));
                               EXPECT_EQ(u"/nowhere/p11.so", Text(h, IDC_P11_PATH));
                           }),
                           PressButton(IDC_APPEARANCE_SUBJECT), PressButton(IDOK)});
    EXPECT_EQ(IDOK, Show(IDD_SIGNATURE_APPEARANCE, AppearanceSettingDlgProc));
    EXPECT_EQ(2u, Dword(u"SigAP", u"Appearance"));

    // The seal image with a path that does not exist: a warning, and the dialog stays.
    std::u16string warned;
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX,
                          {InspectDialog([&](HWND h) { warned = Text(h, 0); }), PressButton(IDOK)});
    QueueAutomationAnswer(IDD_SIGNATURE_APPEARANCE,
                          {PressButton(IDC_APPEARANCE_SEAL), PressButton(IDOK),
                           InspectDialog([](HWND h) {
                               EXPECT_TRUE(Enabled(h, IDC_P11_PATH));
                               EXPECT_EQ(GetFocus(), GetDlgItem(h, IDC_P11_PATH));
                           }),
                           TypeText(IDC_P11_PATH, u""), PressButton(IDOK)});
    EXPECT_EQ(IDOK, Show(IDD_SIGNATURE_APPEARANCE, AppearanceSettingDlgProc));
    EXPECT_EQ(u"Warning", warned);
    EXPECT_EQ(3u, Dword(u"SigAP", u"Appearance"));
    EXPECT_EQ(u"", String(u"x64P11Path", u"Path"));

    // An existing module path is kept; Cancel writes nothing.
    const std::u16string existing = U16((m_home.Path() + "/p11.so").c_str());
    std::ofstream(m_home.Path() + "/p11.so") << "x";
    QueueAutomationAnswer(IDD_SIGNATURE_APPEARANCE,
                          {TypeText(IDC_P11_PATH, existing), PressButton(IDOK)});
    EXPECT_EQ(IDOK, Show(IDD_SIGNATURE_APPEARANCE, AppearanceSettingDlgProc));
    EXPECT_EQ(existing, String(u"x64P11Path", u"Path"));

    // "Browse..." opens the file dialog; the file chosen there becomes the path, and a cancelled
    // choice leaves the path as it was.
    const std::u16string chosen = U16((m_home.Path() + "/other.so").c_str());
    std::ofstream(m_home.Path() + "/other.so") << "x";
    QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, chosen), PressButton(IDOK)});
    QueueAutomationAnswer(FILEOPENORD, {PressButton(IDCANCEL)});
    std::u16string afterChoice, afterCancel;
    QueueAutomationAnswer(IDD_SIGNATURE_APPEARANCE,
                          {PressButton(IDC_P11_BROWSE),
                           InspectDialog([&](HWND h) { afterChoice = Text(h, IDC_P11_PATH); }),
                           PressButton(IDC_P11_BROWSE),
                           InspectDialog([&](HWND h) { afterCancel = Text(h, IDC_P11_PATH); }),
                           PressButton(IDOK)});
    EXPECT_EQ(IDOK, Show(IDD_SIGNATURE_APPEARANCE, AppearanceSettingDlgProc));
    EXPECT_EQ(chosen, afterChoice);
    EXPECT_EQ(chosen, afterCancel);
    EXPECT_EQ(chosen, String(u"x64P11Path", u"Path"));
    Put(u"SigAP", u"Appearance", 7); // no kind: nothing ticked, the value kept
    QueueAutomationAnswer(IDD_SIGNATURE_APPEARANCE,
                          {InspectDialog([](HWND h) {
                               for (int id = IDC_APPEARANCE_INVISIBLE; id <= IDC_APPEARANCE_SEAL;
                                    ++id)
                                   EXPECT_EQ(BST_UNCHECKED, IsDlgButtonChecked(h, id));
                           }),
                           PressButton(IDC_APPEARANCE_INVISIBLE), PressButton(IDCANCEL)});
    EXPECT_EQ(IDCANCEL, Show(IDD_SIGNATURE_APPEARANCE, AppearanceSettingDlgProc));
    EXPECT_EQ(7u, Dword(u"SigAP", u"Appearance"));
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

// 145 writes ShowTips 0 only when the box was ticked; 151 reads "TRUE" as on and writes "true".
TEST_F(SigningDialogTest, TipsAndTimeStampSettings)
{
    UseLanguage("en");
    QueueAutomationAnswer(IDD_SIGNING_TIPS, {PressButton(IDOK)});
    EXPECT_TRUE(Dialog_SigningTips(nullptr));
    EXPECT_EQ(0xFFFFFFFFu, Dword(u"SigAP", u"ShowTips"));
    QueueAutomationAnswer(IDD_SIGNING_TIPS, {PressButton(IDC_TIPS_NO_MORE), PressButton(IDCANCEL)});
    EXPECT_TRUE(Dialog_SigningTips(nullptr));
    EXPECT_EQ(0xFFFFFFFFu, Dword(u"SigAP", u"ShowTips"));
    QueueAutomationAnswer(IDD_SIGNING_TIPS, {PressButton(IDC_TIPS_NO_MORE), PressButton(IDOK)});
    EXPECT_TRUE(Dialog_SigningTips(nullptr));
    EXPECT_EQ(0u, Dword(u"SigAP", u"ShowTips"));

    Put(u"TimeStamp", u"Enable", u"TRUE");
    Put(u"TimeStamp", u"URL", u"http://tsa.example/");
    QueueAutomationAnswer(IDD_TIMESTAMP_SETTINGS,
                          {InspectDialog([](HWND h) {
                               EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(h, IDC_TIMESTAMP_ENABLE));
                               EXPECT_TRUE(Enabled(h, IDC_TIMESTAMP_URL));
                               EXPECT_EQ(GetFocus(), GetDlgItem(h, IDC_TIMESTAMP_ENABLE));
                           }),
                           PressButton(IDOK)});
    EXPECT_EQ(IDOK, Show(IDD_TIMESTAMP_SETTINGS, TimeStampSettingDlgProc));
    EXPECT_EQ(u"true", String(u"TimeStamp", u"Enable"));

    // An empty URL with the box ticked warns and stays; cleared, the box disables the edit and
    // the empty URL is written with "false".
    int warnings = 0;
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX,
                          {InspectDialog([&](HWND) { ++warnings; }), PressButton(IDOK)});
    QueueAutomationAnswer(
        IDD_TIMESTAMP_SETTINGS,
        {TypeText(IDC_TIMESTAMP_URL, u""), PressButton(IDOK), PressButton(IDC_TIMESTAMP_ENABLE),
         InspectDialog([](HWND h) { EXPECT_FALSE(Enabled(h, IDC_TIMESTAMP_URL)); }),
         PressButton(IDOK)});
    EXPECT_EQ(IDOK, Show(IDD_TIMESTAMP_SETTINGS, TimeStampSettingDlgProc));
    EXPECT_EQ(1, warnings);
    EXPECT_EQ(u"false", String(u"TimeStamp", u"Enable"));
    EXPECT_EQ(u"", String(u"TimeStamp", u"URL"));
}

// The warning box's text per kind of code, in both languages, and nothing for a cancel.
TEST_F(SigningDialogTest, ErrorMessagesNameTheCode)
{
    struct Row {
        DWORD code;
        LANGID language;
        std::u16string starts, ends;
    };
    const Row rows[] = {
        {0xA0071602, LANG_ENGLISH_US, u"More than one seal in the USBKey.",
         u"\r\n\r\n(0xA0071602)"},
        {0xA0071602, LANG_CHINESE_SIMPLIFIED, u"USBKey设备中印章个数过多", u"\r\n\r\n(0xA0071602)"},
        {0xA00718A0, LANG_ENGLISH_US, u"The supplied PIN is incorrect.", u"\r\n\r\n(0xA00718A0)"},
        // Codes with no text of their own read "The operation failed.", never the bare number.
        {0xA0077777, LANG_ENGLISH_US, u"The operation failed.", u"\r\n\r\n(0xA0077777)"},
        {0xA0071805, LANG_ENGLISH_US, u"The operation failed.", u"\r\n\r\n(0xA0071805)"},
        {0x80AB0001, LANG_ENGLISH_US, u"The operation failed.", u"\r\n(0x80AB0001)"},
        {0x80070005, LANG_ENGLISH_US, u"Access is denied.", u"\r\n(0x80070005)"},
    };
    for (const Row& row : rows) {
        SetThreadUILanguage(row.language);
        WCHAR text[512];
        FormatErrorMessage(static_cast<ErrorCode>(row.code), text);
        const std::u16string s = text;
        EXPECT_EQ(row.starts, s.substr(0, row.starts.size())) << std::hex << row.code;
        ASSERT_GE(s.size(), row.ends.size());
        EXPECT_EQ(row.ends, s.substr(s.size() - row.ends.size())) << std::hex << row.code;
        EXPECT_GT(s.size(), row.ends.size()) << "a text precedes the code";
    }
    SetThreadUILanguage(LANG_ENGLISH_US);
    // The own code without a text of its own reads as the system's text for 0x80280009.
    WCHAR own[512], fallback[512];
    FormatErrorMessage(static_cast<ErrorCode>(0xA0077777), own);
    FormatErrorMessage(static_cast<ErrorCode>(0x80280009), fallback);
    const std::u16string ownText = own, fallbackText = fallback;
    EXPECT_EQ(fallbackText.substr(0, fallbackText.find(u"\r\n(")),
              ownText.substr(0, ownText.find(u"\r\n\r\n(")));

    std::u16string caption;
    QueueAutomationAnswer(
        AUTOMATION_MESSAGE_BOX,
        {InspectDialog([&](HWND h) { caption = Text(h, 0); }), PressButton(IDOK)});
    EXPECT_EQ(IDOK, ShowErrorMessageBox(static_cast<ErrorCode>(0xA0071602), nullptr));
    EXPECT_EQ(u"Warning", caption);
    for (DWORD cancel : {0x8010006Eu, 0x800704C7u})
        EXPECT_EQ(0, ShowErrorMessageBox(static_cast<ErrorCode>(cancel), nullptr));
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

// ---------------------------------------------------------------------------------------------
// The seal dialog over seal records on a SoftHSM2 token

namespace {

constexpr char16_t kCspList[] = u"ZELVANE SM2 CSP v1.0";

// Seal 1's signer with exactly its subject, and with a subject that only contains it.
std::vector<BYTE> LiSiCertificate(bool extra = false)
{
    std::vector<std::pair<const char*, std::string>> dn = {{"O", "示例贸易公司"}, {"CN", "李四"}};
    if (extra) dn.insert(dn.begin(), {"OU", "Finance"});
    return MakeCertificate(dn);
}

std::vector<BYTE> WangWuCertificate()
{
    return MakeCertificate({{"CN", "Wang Wu"}, {"O", "Example"}});
}

class SealSignDialogTest : public SigningDialogTest {
protected:
    void SetUp() override
    {
        SigningDialogTest::SetUp();
        UseLanguage("en");
        SetSealCertificateSource(&m_store);
        ASSERT_TRUE(m_token.Ready());
    }
    void TearDown() override
    {
        if (m_hModule != 0) CkUninitialize(m_hModule);
        EXPECT_EQ(0, m_store.live);
        SetSealCertificateSource(nullptr);
        SigningDialogTest::TearDown();
    }
    void Plant(std::initializer_list<size_t> seals)
    {
        for (size_t i : seals)
            ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(Seals()[i].record)));
        KeyContext context;
        ASSERT_EQ(VELM_OK, CkInitialize(&m_hModule, kSoftHsmModuleW, &context));
    }
    // The descriptions in the order the token gives them.
    std::vector<std::u16string> Order()
    {
        SealInfo seals[MAX_SEAL_INFO_COUNT];
        UINT n = 0;
        std::vector<std::u16string> order;
        EXPECT_EQ(VELM_OK, GetAllSealInfo(seals, kUserPin, m_hModule, nullptr, &n));
        for (UINT i = 0; i < n; ++i)
            order.push_back(U16(seals[i].lpDescription.get()));
        return order;
    }
    bool Run(bool signerInfo)
    {
        CertHandle* cert = nullptr;
        BYTE* image = nullptr;
        DWORD length = 0;
        char* pin = nullptr;
        const bool ok =
            Dialog_SignDocument_Seal(nullptr, m_hModule, kCspList, nullptr, &cert,
                                     signerInfo ? &m_texts : nullptr, &image, &length, &pin);
        m_image.assign(image, image + (image != nullptr ? length : 0));
        delete[] image;
        m_pin = pin != nullptr ? pin : "";
        free(pin);
        m_subject.clear();
        if (cert != nullptr) {
            m_subject = SubjectOfHandle(cert);
            m_store.ReleaseCertHandle(cert);
        }
        return ok;
    }
    static std::u16string Utf8Or(const char* s) { return s != nullptr ? U16(s) : u"<null>"; }

    SoftHsmToken m_token;
    StoreCertificates m_store;
    DWORD m_hModule = 0;
    SignInfoTexts m_texts;
    std::vector<std::uint8_t> m_image;
    std::string m_pin;
    std::u16string m_subject;
};

} // namespace

// A wrong PIN warns and empties the field, the right one logs in; the one seal needs no list;
// the signer's texts come back trimmed and are stored; no PIN reaches the trace.
TEST_F(SealSignDialogTest, ARetriedLoginSignsWithTheOneSeal)
{
    m_store.certs = {LiSiCertificate()};
    ASSERT_EQ(Seals()[1].subject, SubjectOf(m_store.certs[0]));
    Plant({1});
    Put(u"SignInfo", u"Reason", u"Stored reason");
    Put(u"SignInfo", u"Location", u"Stored place");
    TraceCapture trace(0xF);
    std::u16string caption;
    QueueAutomationAnswer(
        AUTOMATION_MESSAGE_BOX,
        {InspectDialog([&](HWND h) { caption = Text(h, 0); }), PressButton(IDOK)});
    bool checked = false;
    QueueAutomationAnswer(
        IDD_SIGN_DOCUMENT_SEAL,
        {InspectDialog([](HWND h) {
             EXPECT_FALSE(Enabled(h, IDOK));
             EXPECT_FALSE(Enabled(h, IDC_VIEW_CERT));
             EXPECT_EQ(GetFocus(), GetDlgItem(h, IDC_PIN));
             EXPECT_EQ(u"Stored reason", Text(h, IDC_SIGN_REASON));
             EXPECT_EQ(5, SendDlgItemMessageW(h, IDC_SIGN_REASON, CB_GETCOUNT, 0, 0));
             EXPECT_EQ(u"Stored place", Text(h, IDC_SIGN_LOCATION));
         }),
         TypeText(IDC_PIN, u"pin-Wrong5518"), PressButton(IDC_LOGIN), InspectDialog([](HWND h) {
             EXPECT_EQ(u"", Text(h, IDC_PIN));
             EXPECT_EQ(GetFocus(), GetDlgItem(h, IDC_PIN));
             EXPECT_TRUE(Enabled(h, IDC_LOGIN));
             EXPECT_FALSE(Enabled(h, IDOK));
         }),
         TypeText(IDC_PIN, U16(kUserPin)), PressButton(IDC_LOGIN), InspectDialog([&](HWND h) {
             checked = true;
             EXPECT_FALSE(Visible(h, IDC_SEAL_CHOICE));
             EXPECT_EQ(u"李四", Text(h, IDC_SIGNER));
             EXPECT_FALSE(Enabled(h, IDC_PIN));
             EXPECT_FALSE(Enabled(h, IDC_LOGIN));
             EXPECT_TRUE(Enabled(h, IDC_VIEW_CERT));
             EXPECT_TRUE(Enabled(h, IDOK));
             // The field's buffer no longer holds the PIN.
             EXPECT_EQ(std::u16string(std::strlen(kUserPin), u'*'), Text(h, IDC_PIN));
         }),
         Render("headless-149"), PressButton(IDC_VIEW_CERT),
         TypeText(IDC_SIGN_REASON, u"  I agree \t"), TypeText(IDC_SIGN_LOCATION, u" Beijing "),
         TypeText(IDC_SIGN_CONTACT, u"   "), PressButton(IDOK)});
    ASSERT_TRUE(Run(true));
    EXPECT_TRUE(checked);
    EXPECT_EQ(u"Warning", caption);
    EXPECT_EQ(Seals()[1].image, m_image);
    EXPECT_EQ(Seals()[1].subject, m_subject);
    EXPECT_EQ(kUserPin, m_pin);
    EXPECT_EQ(1, m_store.viewed);
    EXPECT_EQ(u"I agree", Utf8Or(m_texts.reason));
    EXPECT_EQ(u"Beijing", Utf8Or(m_texts.location));
    EXPECT_EQ(u"<null>", Utf8Or(m_texts.contactInfo));
    EXPECT_EQ(u"I agree", String(u"SignInfo", u"Reason"));
    EXPECT_EQ(u"Beijing", String(u"SignInfo", u"Location"));
    EXPECT_EQ(u"", String(u"SignInfo", u"ContactInfo"));
    FreeSignInfoTexts(&m_texts);
    const std::string traced = trace.Text();
    EXPECT_EQ(std::string::npos, traced.find(kUserPin));
    EXPECT_EQ(std::string::npos, traced.find("pin-Wrong5518"));
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

// Three seals are listed by description with the first chosen; choosing another shows it; the
// signer is the subject's CN also where it does not come first. Without signer information the
// dialog is 150.
TEST_F(SealSignDialogTest, TheChosenOfThreeSealsIsHandedOver)
{
    m_store.certs = {LiSiCertificate(), WangWuCertificate(),
                     MakeCertificate({{"O", "示例科技有限公司"}, {"CN", "张三"}})};
    Plant({0, 1, 2});
    const std::vector<std::u16string> order = Order();
    ASSERT_EQ(3u, order.size());
    const int wangWu =
        static_cast<int>(std::find(order.begin(), order.end(), u"Personal seal") - order.begin());
    // The first seal's subject ("CN=张三,O=...") is no certificate's exactly: a warning when it
    // is shown first.
    if (order[0] == u"合同专用章")
        QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDOK)});
    QueueAutomationAnswer(
        IDD_SIGN_DOCUMENT_SEAL_ONLY,
        {TypeText(IDC_PIN, U16(kUserPin)), PressButton(IDC_LOGIN), InspectDialog([&](HWND h) {
             EXPECT_TRUE(Visible(h, IDC_SEAL_CHOICE));
             EXPECT_EQ(3, SendDlgItemMessageW(h, IDC_SEAL_CHOICE, CB_GETCOUNT, 0, 0));
             EXPECT_EQ(0, SendDlgItemMessageW(h, IDC_SEAL_CHOICE, CB_GETCURSEL, 0, 0));
             WCHAR first[64] = {};
             SendDlgItemMessageW(h, IDC_SEAL_CHOICE, CB_GETLBTEXT, 0,
                                 reinterpret_cast<LPARAM>(first));
             EXPECT_EQ(order[0], std::u16string(first));
         }),
         ChooseRow(wangWu, IDC_SEAL_CHOICE), InspectDialog([](HWND h) {
             EXPECT_EQ(u"Wang Wu", Text(h, IDC_SIGNER));
             EXPECT_TRUE(Enabled(h, IDOK));
         }),
         PressButton(IDOK)});
    ASSERT_TRUE(Run(false));
    EXPECT_EQ(Seals()[2].image, m_image);
    EXPECT_EQ(Seals()[2].subject, m_subject);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

// A certificate whose subject only contains the seal's is not the seal's: refused, OK stays off,
// and a cancelled dialog hands nothing out.
TEST_F(SealSignDialogTest, ACertificateThatOnlyContainsTheSubjectIsRefused)
{
    m_store.certs = {LiSiCertificate(true)};
    ASSERT_NE(std::u16string::npos, SubjectOf(m_store.certs[0]).find(Seals()[1].subject));
    Plant({1});
    int warnings = 0;
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX,
                          {InspectDialog([&](HWND) { ++warnings; }), PressButton(IDOK)});
    QueueAutomationAnswer(IDD_SIGN_DOCUMENT_SEAL,
                          {TypeText(IDC_PIN, U16(kUserPin)), PressButton(IDC_LOGIN),
                           InspectDialog([](HWND h) {
                               EXPECT_EQ(u"李四", Text(h, IDC_SIGNER));
                               EXPECT_FALSE(Enabled(h, IDOK));
                               EXPECT_FALSE(Enabled(h, IDC_VIEW_CERT));
                           }),
                           PressButton(IDCANCEL)});
    EXPECT_FALSE(Run(true));
    EXPECT_EQ(1, warnings);
    EXPECT_TRUE(m_image.empty());
    EXPECT_TRUE(m_pin.empty());
    EXPECT_EQ(u"", m_subject);
    EXPECT_EQ(nullptr, m_texts.reason);
}

// What a token will not do on demand, from the scripted module: a login reported as already
// made is retried once; a second such answer is shown as the token's error and the PIN emptied.
TEST_F(SealSignDialogTest, AnAlreadyLoggedInTokenIsAskedOnceMore)
{
    HeldFakeCryptoki fake{u"" FAKE_CRYPTOKI_PATH};
    ASSERT_TRUE(fake.Loaded());
    FakeScript& script = fake.Script();
    script = FakeScript{};
    script.objects.push_back(
        {CKO_DATA, "Label0000", EncodeSealRecord(Seals()[1].record), FakeObject::NONE});
    KeyContext context;
    ASSERT_EQ(VELM_OK, CkInitialize(&m_hModule, u"" FAKE_CRYPTOKI_PATH, &context));
    m_store.certs = {LiSiCertificate()};
    const struct {
        std::vector<CK_RV> loginResults;
        bool signs;
    } rows[] = {{{CKR_USER_ALREADY_LOGGED_IN}, true},
                {{CKR_USER_ALREADY_LOGGED_IN, CKR_USER_ALREADY_LOGGED_IN}, false}};
    for (const auto& row : rows) {
        script.nLogins = 0;
        script.loginResults = row.loginResults;
        int warnings = 0;
        if (!row.signs)
            QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX,
                                  {InspectDialog([&](HWND) { ++warnings; }), PressButton(IDOK)});
        QueueAutomationAnswer(IDD_SIGN_DOCUMENT_SEAL_ONLY,
                              {TypeText(IDC_PIN, u"1234"), PressButton(IDC_LOGIN),
                               InspectDialog([&](HWND h) {
                                   EXPECT_EQ(row.signs, Enabled(h, IDOK));
                                   EXPECT_EQ(row.signs ? u"****" : u"", Text(h, IDC_PIN));
                               }),
                               PressButton(row.signs ? IDOK : IDCANCEL)});
        EXPECT_EQ(row.signs, Run(false));
        EXPECT_EQ(2, script.nLogins);
        EXPECT_EQ(row.signs ? 0 : 1, warnings);
        EXPECT_EQ(row.signs ? Seals()[1].image : std::vector<std::uint8_t>(), m_image);
    }
    CkUninitialize(m_hModule);
    m_hModule = 0;
}

// Removing the signer information from 149 leaves 150's layout: the controls below move up,
// the group's contents are hidden and the dialog shrinks by the same amount.
TEST_F(SigningDialogTest, RemovingAControlClosesItsGap)
{
    HWND h = CreateDialogParamW(
        nullptr, MAKEINTRESOURCEW(IDD_SIGN_DOCUMENT_SEAL), nullptr,
        [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_NE(h, nullptr);
    auto rectOf = [h](int id) {
        RECT rc;
        GetWindowRect(id == 0 ? h : GetDlgItem(h, id), &rc);
        return rc;
    };
    const RECT dialog = rectOf(0), ok = rectOf(IDOK), group = rectOf(IDC_ADDITIONAL_INFO),
               preview = rectOf(IDC_SEAL_PREVIEW);
    RemoveDialogItem(h, IDC_ADDITIONAL_INFO, IDC_SEAL_PREVIEW);
    const int amount = group.bottom - preview.bottom;
    EXPECT_EQ(ok.top - amount, rectOf(IDOK).top);
    EXPECT_EQ(dialog.bottom - dialog.top - amount, rectOf(0).bottom - rectOf(0).top);
    EXPECT_EQ(preview.top, rectOf(IDC_SEAL_PREVIEW).top);
    for (int id : {IDC_ADDITIONAL_INFO, IDC_SIGN_REASON, IDC_SIGN_LOCATION, IDC_SIGN_CONTACT}) {
        EXPECT_EQ(0, GetWindowLongW(GetDlgItem(h, id), GWL_STYLE) & WS_VISIBLE) << id;
    }
    EXPECT_NE(0, GetWindowLongW(GetDlgItem(h, IDOK), GWL_STYLE) & WS_VISIBLE);
    DestroyWindow(h);
}
