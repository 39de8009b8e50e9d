// The certificate selection dialog over a real store: three certificates made by the openssl
// command line and imported into the current user's "MY" store of a temporary state root, one
// of them with its key in a device provider.
#include "sdk/access/ui/SelectCertificateDlg.h"

#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/DialogTemplate.h"
#include "sdk/access/ui/CertHandle.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The name is used twice, to create the key container and in the key record set on 张三's
// certificate. Both must agree, or the certificate would point to a container that was never made.
const char16_t kDeviceProvider[] = u"ZELVANE RSA CSP v1.0";

// A path that can't be opened gives an empty vector and no error here, so callers have to assert
// on the result of importing or adding the bytes.
std::vector<BYTE> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// Where the rendered pictures go: "dialogs" under the binary directory, or under the current
// directory when the variable is unset. Creating a directory that already exists is not an error,
// so several tests may call this.
std::string OutputDir()
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    std::filesystem::path dir = std::filesystem::path(bin != nullptr ? bin : ".") / "dialogs";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// For these subjects the simple display name is the CN part, so "/CN=bob/O=Example" gives "bob".
// The buffer starts zeroed, so there is a terminator for the string conversion to stop at.
std::u16string CommonName(PCCERT_CONTEXT pCert)
{
    WCHAR name[128] = {};
    CertGetNameStringW(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
    return name;
}

// The certificates are made once for the whole suite, because key generation and the openssl runs
// are slow, and the tests then share one store. A test must therefore leave the store as it found
// it; SetUp opens it read-only for that reason. Contexts taken from the store are counted
// references and have to be freed by the test that took them.
class SelectCertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        const std::string& d = s_dir->Path();
        // This has to precede the first store or provider call below, so that the certificates and
        // key containers land under the temporary directory.
        setenv("ZELVANE_HOME", d.c_str(), 1);
        // A provider name inherited from the caller's environment must not influence the result.
        unsetenv("ZELVANE_RSA_CSP_NAME");
        // One key serves all three: only the names, serials and key places differ.
        std::string run = "cd " + d + " && openssl genrsa -out key.pem 2048 2>/dev/null";
        struct Cert {
            const char* file;
            const char* subject;
            const char* serial;
        };
        // The list order differs from the row order the dialog must produce, so a dialog that
        // merely kept the order of insertion would fail. The serials also differ in their
        // encoding: 0x0a0b0c takes three bytes, while 0x00ff01 and 0x99887766 have the top bit set
        // in their first significant byte, and DER puts a zero byte before it to keep the number
        // positive.
        const Cert certs[] = {{"bob", "/CN=bob/O=Example", "0x0a0b0c"},
                              {"alice", "/CN=Alice Zhang/C=CN", "0x00ff01"},
                              {"zhang", "/CN=张三/O=示例单位", "0x99887766"}};
        // Each certificate is self-signed and limited to digital signatures. The -utf8 option is
        // needed for the Chinese subject, and the quotes keep "Alice Zhang" one shell argument.
        // Joining with && makes the first failing command stop the chain and give the non-zero
        // status asserted below.
        for (const Cert& c : certs)
            run += std::string(" && openssl req -x509 -new -utf8 -key key.pem -days 365 -addext "
                               "keyUsage=digitalSignature -subj '") +
                   c.subject + "' -set_serial " + c.serial + " -outform DER -out " + c.file +
                   ".der";
        // The PKCS#12 export reads its certificate as PEM, so bob's DER file is converted first.
        // His is the one key that travels with its certificate; the other two are added from bare
        // DER.
        run += " && openssl x509 -inform DER -in bob.der -out bob.pem && openssl pkcs12 -export "
               "-inkey key.pem -in bob.pem -passout pass:test -out bob.p12";
        ASSERT_EQ(std::system(run.c_str()), 0);

        // Opened without the read-only flag, unlike in SetUp, because the certificates are added
        // and a property is set through this handle.
        CertStorePtr my(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
        ASSERT_TRUE(my);
        // bob: a software key, as the PKCS#12 import leaves it.
        std::vector<BYTE> pfx = ReadFile(d + "/bob.p12");
        // The blob only points into pfx, so the vector has to stay alive and unchanged until the
        // import has returned.
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
        // The password must match the -passout value of the export. The result is a store of its
        // own, from which the certificate still has to be copied to "MY".
        CertStorePtr imported(PFXImportCertStore(&blob, u"test", CRYPT_USER_KEYSET));
        ASSERT_TRUE(imported);
        // The file holds a single certificate, so the first one enumerated is bob. The context
        // isn't passed back to the enumeration, so it is freed by hand below.
        PCCERT_CONTEXT bob = CertEnumCertificatesInStore(imported.get(), nullptr);
        ASSERT_NE(bob, nullptr);
        // Adding a context, rather than its encoded bytes, carries its properties along, among
        // them the link to the imported key.
        ASSERT_TRUE(CertAddCertificateContextToStore(my.get(), bob, CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr));
        CertFreeCertificateContext(bob);
        // Alice: no key at all; 张三: the key in a device provider's container.
        for (const char* file : {"alice", "zhang"}) {
            std::vector<BYTE> der = ReadFile(d + "/" + file + ".der");
            PCCERT_CONTEXT added = nullptr;
            // Encoded bytes bring no properties, which is what leaves Alice without a key. The
            // context returned in added belongs to the store's own entry, so a property set on it
            // for 张三 is seen by later readers of the store.
            ASSERT_TRUE(CertAddEncodedCertificateToStore(my.get(), X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()),
                                                         CERT_STORE_ADD_REPLACE_EXISTING, &added));
            if (std::string(file) == "zhang") {
                CryptProvHandle prov;
                // CRYPT_NEWKEYSET creates the container and fails if one of that name exists, so
                // this depends on the fresh state root.
                ASSERT_TRUE(CryptAcquireContextW(&prov.h, u"device", kDeviceProvider, PROV_RSA_FULL,
                                                 CRYPT_NEWKEYSET));
                CryptKeyHandle key;
                // The generated key is unrelated to the public key in the certificate, which came
                // from openssl. That is enough here, since the tests choose and show certificates
                // and don't sign with them.
                ASSERT_TRUE(CryptGenKey(prov.h, AT_SIGNATURE, 0, &key.h));
                // The structure declares its strings as pointers to non-const characters, hence
                // the casts. The key spec must be the one passed to CryptGenKey, AT_SIGNATURE, for
                // the record to lead to the generated key.
                CRYPT_KEY_PROV_INFO info{const_cast<LPWSTR>(u"device"),
                                         const_cast<LPWSTR>(kDeviceProvider),
                                         PROV_RSA_FULL,
                                         0,
                                         0,
                                         nullptr,
                                         AT_SIGNATURE};
                ASSERT_TRUE(
                    CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
            }
            // Releases the reference handed out by the add; the store keeps its entry.
            CertFreeCertificateContext(added);
        }
    }
    // The variable is unset before the directory object goes, so that nothing later in the process
    // looks for its state in that place.
    static void TearDownTestSuite()
    {
        unsetenv("ZELVANE_HOME");
        delete s_dir;
        s_dir = nullptr;
    }
    // Automation answers, the log, the language and the monitor outlive a single test, so each
    // test starts by setting them afresh. English is needed for the default caption that one test
    // compares, and 96 dpi for the pixel positions and the row height of 80.
    void SetUp() override
    {
        ClearAutomationAnswers();
        ClearAutomationLog();
        SetThreadUILanguage(LANG_ENGLISH_US);
        SetVirtualMonitor(1920, 1080, 96);
        m_my.reset(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY"));
        ASSERT_TRUE(m_my);
    }
    // Answers a test left unused would otherwise reply to a later dialog. Language 0 drops the
    // choice made in SetUp; the store handle closes itself with the fixture.
    void TearDown() override
    {
        ClearAutomationAnswers();
        SetThreadUILanguage(0);
    }
    // The enumeration frees the context passed back to it, so the loop keeps a duplicate of each
    // one. The caller owns these references and gives them back through Free. Don't rely on the
    // order, which is the store's and not that of the dialog's rows.
    std::vector<PCCERT_CONTEXT> Candidates()
    {
        std::vector<PCCERT_CONTEXT> out;
        for (PCCERT_CONTEXT p = nullptr; (p = CertEnumCertificatesInStore(m_my.get(), p));)
            out.push_back(CertDuplicateCertificateContext(p));
        return out;
    }
    // Clearing the vector keeps a second call from freeing the same references again.
    static void Free(std::vector<PCCERT_CONTEXT>& v)
    {
        for (PCCERT_CONTEXT p : v)
            CertFreeCertificateContext(p);
        v.clear();
    }

    static TempDir* s_dir;
    CertStorePtr m_my;
    // A version 0 record with bAlwaysShow off. Tests that need other settings change a copy.
    SelectCertificateDialogParams m_params{0, nullptr, FALSE, SELECT_CERTIFICATE_PARENT_GIVEN,
                                           nullptr};
};
TempDir* SelectCertificateTest::s_dir = nullptr;

TEST_F(SelectCertificateTest, RowsPutTheDeviceKeyFirstThenNamesAndOkTakesTheRow)
{
    // By name alone 张三 would come after the Latin names in code order (U+5F20 against U+0041 and
    // U+0062), so its place in row 0 shows that the key's location is compared before the name.
    const char16_t* expected[] = {u"张三", u"Alice Zhang", u"bob"};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        LRESULT count = 0, height = 0;
        // The answer is queued before the call, because the dialog is modal and the call returns
        // only once it has closed. The inspection comes first in the list, while the window still
        // exists.
        QueueAutomationAnswer(IDD_SELECT_CERTIFICATE,
                              {InspectDialog([&](HWND hDlg) {
                                   HWND list = GetDlgItem(hDlg, IDC_CERTIFICATE_LIST);
                                   count = SendMessageW(list, LB_GETCOUNT, 0, 0);
                                   height = SendMessageW(list, LB_GETITEMHEIGHT, 0, 0);
                               }),
                               ChooseRow(row), PressButton(IDOK)});
        // Starting from a non-zero value makes the later check for 0 meaningful: success has to
        // reset the last error. It is read right after the call, before CommonName can change it.
        SetLastError(0xDEAD);
        PCCERT_CONTEXT chosen = CustomCryptUIDlgSelectCertificateFromStore(&m_params, m_my.get());
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(CommonName(chosen), expected[row]);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(height, 80);
        // The returned context is the caller's to free.
        CertFreeCertificateContext(chosen);
    }
}

TEST_F(SelectCertificateTest, ChoosingAmongCandidatesReturnsACopyOfTheChosenOne)
{
    std::vector<PCCERT_CONTEXT> candidates = Candidates();
    ASSERT_EQ(candidates.size(), 3u);
    // A second context of the same certificate is offered once.
    candidates.push_back(CertDuplicateCertificateContext(candidates[0]));
    // The list now has four entries for three certificates, so the count must still come out as 3.
    LRESULT count = 0;
    QueueAutomationAnswer(IDD_SELECT_CERTIFICATE,
                          {InspectDialog([&](HWND hDlg) {
                               count = SendDlgItemMessageW(hDlg, IDC_CERTIFICATE_LIST, LB_GETCOUNT,
                                                           0, 0);
                           }),
                           ChooseRow(2), PressButton(IDOK)});
    PCCERT_CONTEXT chosen = nullptr;
    ASSERT_EQ(CustomCryptUIDlgSelectCertificate(&m_params, candidates, &chosen), VELM_OK);
    EXPECT_EQ(count, 3);
    // Row 2 follows the dialog's sort order, not the position in candidates.
    EXPECT_EQ(CommonName(chosen), u"bob");
    // The chosen context is the dialog's own copy: the caller recognises it by its bytes.
    bool found = false;
    for (PCCERT_CONTEXT c : candidates) {
        // A different pointer shows that this context is not one of the caller's references, so
        // the caller can't find its choice by comparing pointers.
        EXPECT_NE(c, chosen);
        // Lengths are compared first, so std::equal never reads past the end of a shorter
        // encoding.
        found = found || (c->cbCertEncoded == chosen->cbCertEncoded &&
                          std::equal(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded,
                                     chosen->pbCertEncoded));
    }
    EXPECT_TRUE(found);
    CertFreeCertificateContext(chosen);
    Free(candidates);
}

TEST_F(SelectCertificateTest, CancelGivesTheUserCancelledCode)
{
    std::vector<PCCERT_CONTEXT> candidates = Candidates();
    struct Row {
        const char* name;
        std::vector<AutomationAction> answer; // none: headless, nobody answers
    };
    // Two buttons, a key and no answer at all must end alike. The first row also selects a
    // certificate before cancelling, to show that a selection is not returned without OK.
    const Row rows[] = {{"cancel", {ChooseRow(1), PressButton(IDCANCEL)}},
                        {"escape", {PressKey(VK_ESCAPE)}},
                        {"close", {CloseDialog()}},
                        {"unanswered", {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An answer serves one dialog. The two entry points each open one, so the same answer is
        // queued again before the second call.
        if (!row.answer.empty()) QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, row.answer);
        EXPECT_EQ(CustomCryptUIDlgSelectCertificateFromStore(&m_params, m_my.get()), nullptr);
        EXPECT_EQ(GetLastError(), SELECT_CERTIFICATE_CANCELLED);
        if (!row.answer.empty()) QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, row.answer);
        // Preset to a real context so that the null check below proves the call cleared it. It is
        // a borrowed pointer, and overwriting it loses no reference.
        PCCERT_CONTEXT chosen = candidates[0];
        EXPECT_EQ(CustomCryptUIDlgSelectCertificate(&m_params, candidates, &chosen),
                  VELM_E_USER_CANCELED);
        EXPECT_EQ(chosen, nullptr);
    }
    Free(candidates);
}

TEST_F(SelectCertificateTest, OneCandidateIsTakenWithoutADialogUnlessAlwaysShown)
{
    std::vector<PCCERT_CONTEXT> all = Candidates();
    // Borrows the pointer without a reference of its own; freeing the full list at the end covers
    // it.
    std::vector<PCCERT_CONTEXT> one{all[1]};
    // An answer that would cancel stays queued: no dialog came.
    QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, {PressButton(IDCANCEL)});
    PCCERT_CONTEXT chosen = nullptr;
    ASSERT_EQ(CustomCryptUIDlgSelectCertificate(&m_params, one, &chosen), VELM_OK);
    EXPECT_EQ(chosen, one[0]); // a duplicate: the same context with one more reference
    EXPECT_EQ(GetQueuedAutomationAnswerCount(), 1u);
    CertFreeCertificateContext(chosen);
    // The unused cancel must go now, or it would answer the first dialog of the loop below.
    ClearAutomationAnswers();

    SelectCertificateDialogParams always = m_params;
    always.bAlwaysShow = TRUE;
    // A version 1 record carries its own captions and is passed through a pointer to the version 0
    // type, so dwVersion in the first field is what tells the two layouts apart. It also brings up
    // the dialog for a single candidate.
    SelectCertificateDialogParamsV1 captioned{
        1, nullptr, u"Choose", u"Use it", u"Not now", SELECT_CERTIFICATE_PARENT_GIVEN, nullptr};
    for (const SelectCertificateDialogParams* params :
         {static_cast<const SelectCertificateDialogParams*>(&always),
          reinterpret_cast<const SelectCertificateDialogParams*>(&captioned)}) {
        SCOPED_TRACE(params->dwVersion);
        LRESULT count = 0;
        std::u16string caption;
        // No row is chosen here, so OK has to act on a row that is already selected when the
        // dialog opens.
        QueueAutomationAnswer(IDD_SELECT_CERTIFICATE,
                              {InspectDialog([&](HWND hDlg) {
                                   count = SendDlgItemMessageW(hDlg, IDC_CERTIFICATE_LIST,
                                                               LB_GETCOUNT, 0, 0);
                                   WCHAR text[64] = {};
                                   GetWindowTextW(hDlg, text, 64);
                                   caption = text;
                               }),
                               PressButton(IDOK)});
        ASSERT_EQ(CustomCryptUIDlgSelectCertificate(params, one, &chosen), VELM_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(caption, params->dwVersion == 1 ? u"Choose" : u"Windows Security");
        EXPECT_EQ(CommonName(chosen), CommonName(one[0]));
        CertFreeCertificateContext(chosen);
    }
    Free(all);
}

TEST_F(SelectCertificateTest, BadParameterRecordsAreRefused)
{
    std::vector<PCCERT_CONTEXT> candidates = Candidates();
    SelectCertificateDialogParams v2 = m_params;
    v2.dwVersion = 2;
    // One null record and one with a version beyond 0 and 1. Nothing is queued, so a dialog that
    // did open would end with the cancelled code and fail these checks.
    for (const SelectCertificateDialogParams* params :
         {static_cast<const SelectCertificateDialogParams*>(nullptr),
          static_cast<const SelectCertificateDialogParams*>(&v2)}) {
        SCOPED_TRACE(params == nullptr);
        EXPECT_EQ(CustomCryptUIDlgSelectCertificateFromStore(params, m_my.get()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        PCCERT_CONTEXT chosen = nullptr;
        // The same error in its other form: ERROR_INVALID_PARAMETER is 87, or 0x57, and as an
        // HRESULT for a Win32 error it becomes 0x80070000 + 0x57 = 0x80070057.
        EXPECT_EQ(CustomCryptUIDlgSelectCertificate(params, candidates, &chosen),
                  static_cast<ErrorCode>(0x80070057));
        EXPECT_EQ(chosen, nullptr);
    }
    Free(candidates);
}

TEST_F(SelectCertificateTest, HoveringHighlightsARowAndDoubleClickShowsTheCertificate)
{
    std::u16string tip, viewed;
    // Plain starts as black, so the comparison with white fails unless the pixel was really read.
    COLORREF hovered = 0, plain = 0;
    std::string dir = OutputDir();
    QueueAutomationAnswer(
        IDD_SELECT_CERTIFICATE,
        {InspectDialog([&](HWND hDlg) {
             HWND list = GetDlgItem(hDlg, IDC_CERTIFICATE_LIST);
             RECT row;
             // Row 1 is Alice in the sorted list, which is why the tooltip and the view are both
             // expected to name her.
             SendMessageW(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&row));
             POINT pt{row.left + 40, row.top + 70};
             // The item rectangle is in the list's client coordinates, while SetCursorPos takes
             // screen coordinates.
             ClientToScreen(list, &pt);
             SetCursorPos(pt.x, pt.y);
         }),
         InspectDialog([&](HWND hDlg) {
             HWND list = GetDlgItem(hDlg, IDC_CERTIFICATE_LIST);
             // Paints what is still pending, so that the pixels read next already show the
             // highlight.
             UpdateWindow(list);
             HDC dc = GetDC(list);
             // Rows are 80 pixels high, so y = 150 lies in row 1 (80 to 159) and y = 230 in row 2
             // (160 to 239). This holds only while the list is not scrolled.
             hovered = GetPixel(dc, 300, 80 + 70); // near the bottom of row 1
             plain = GetPixel(dc, 300, 160 + 70);  // row 2
             ReleaseDC(list, dc);
             // A tooltip is a top-level window and not a child of the dialog, so it is searched
             // for by class from the desktop.
             HWND tipWnd = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr);
             WCHAR buf[256] = {};
             // A tool is identified by its owner window and id together, here the dialog and the
             // list's handle; both must match what the dialog registered, or no text comes back.
             // The text is written to buf, whose size of 256 goes in the message.
             TOOLINFOW ti{sizeof ti, 0, hDlg,   reinterpret_cast<UINT_PTR>(list), {}, nullptr,
                          buf,       0, nullptr};
             SendMessageW(tipWnd, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&ti));
             tip = buf;
             EXPECT_TRUE(
                 RenderWindowToPng(hDlg, (dir + "/select-certificate-hover-en.png").c_str()));
             // The view of the row's certificate, answered while it is open.
             QueueAutomationAnswer(
                 AUTOMATION_ANY_DIALOG,
                 {InspectDialog([&](HWND hView) {
                      WCHAR text[256] = {};
                      GetDlgItemTextW(hView, 100, text, 256);
                      viewed = text;
                      // Each label ("Serial number:") is shown whole on its one line.
                      HDC dc = GetDC(hView);
                      // The text has to be measured in the font the dialog uses; a fresh DC has
                      // the system font, and the extents would be wrong. The old font goes back
                      // before the DC is released.
                      HGDIOBJ old = SelectObject(
                          dc, reinterpret_cast<HFONT>(SendMessageW(hView, WM_GETFONT, 0, 0)));
                      for (HWND c = GetWindow(hView, GW_CHILD); c != nullptr;
                           c = GetWindow(c, GW_HWNDNEXT)) {
                          WCHAR label[64] = {};
                          int n = GetWindowTextW(c, label, 64);
                          // The zero length is tested first, because label[n - 1] would otherwise
                          // read before the array.
                          if (n == 0 || label[n - 1] != u':') continue;
                          SIZE extent{};
                          GetTextExtentPoint32W(dc, label, n, &extent);
                          RECT rc{};
                          GetClientRect(c, &rc);
                          EXPECT_LE(extent.cx, rc.right)
                              << testing::PrintToString(std::u16string(label));
                          EXPECT_LE(extent.cy, rc.bottom);
                      }
                      SelectObject(dc, old);
                      ReleaseDC(hView, dc);
                      EXPECT_TRUE(
                          RenderWindowToPng(hView, (dir + "/view-certificate.png").c_str()));
                  }),
                  PressButton(IDOK)});
             // The cursor still rests on row 1, where the first action put it, so the double click
             // meets the same row as the hover.
             POINT pt{};
             GetCursorPos(&pt);
             DeliverMouseInput(WM_LBUTTONDBLCLK, pt);
         }),
         PressButton(IDCANCEL)});
    EXPECT_EQ(CustomCryptUIDlgSelectCertificateFromStore(&m_params, m_my.get()), nullptr);
    EXPECT_EQ(GetLastError(), SELECT_CERTIFICATE_CANCELLED); // the double click chose nothing
    EXPECT_EQ(tip, u"Alice Zhang");
    EXPECT_NE(hovered, RGB(255, 255, 255));
    EXPECT_EQ(plain, RGB(255, 255, 255));
    EXPECT_EQ(viewed, u"C=CN, CN=Alice Zhang"); // the reverse of its encoded order
    // Moves the cursor off the list, so that a later test doesn't open its dialog with a row
    // highlighted.
    SetCursorPos(0, 0);
}

TEST_F(SelectCertificateTest, RendersInBothLanguages)
{
    std::string dir = OutputDir();
    for (auto [lang, tag] : {std::pair{LANG_ENGLISH_US, "en"}, {LANG_CHINESE_SIMPLIFIED, "zh"}}) {
        SCOPED_TRACE(tag);
        SetThreadUILanguage(lang);
        std::string path = dir + "/select-certificate-" + tag + ".png";
        // Removes a picture left by an earlier run; otherwise the check for its existence could
        // pass without anything being drawn.
        std::filesystem::remove(path);
        QueueAutomationAnswer(
            IDD_SELECT_CERTIFICATE,
            {InspectDialog([&](HWND h) { EXPECT_TRUE(RenderWindowToPng(h, path.c_str())); }),
             PressButton(IDCANCEL)});
        // The result is ignored because the dialog is cancelled and there is no context to free.
        CustomCryptUIDlgSelectCertificateFromStore(&m_params, m_my.get());
        EXPECT_TRUE(std::filesystem::exists(path));
    }
}

TEST_F(SelectCertificateTest, CertHandlesOwnEitherKindOfRecord)
{
    std::vector<PCCERT_CONTEXT> all = Candidates();
    CertHandle handle;
    CleanupCertHandle(&handle); // empty: nothing changes
    CleanupCertHandle(nullptr);
    EXPECT_EQ(GetCertContextFromHandle(&handle), nullptr);
    EXPECT_EQ(GetCertContextFromHandle(nullptr), nullptr);
    // The handle takes over the reference it is given, so it gets a duplicate and the one in all
    // stays with the list. A duplicate is the same context, which is why the pointers compare
    // equal below.
    PCCERT_CONTEXT context = CertDuplicateCertificateContext(all[0]);
    AssignToCertHandle(&handle, context);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(handle.Type, static_cast<DWORD>(CERT_HANDLE_CONTEXT));
    EXPECT_EQ(GetCertContextFromHandle(&handle), all[0]);
    PUNREGISTERED_CERT_CONTEXT record = nullptr;
    ASSERT_EQ(CertCreateUnregisteredCertContext(u"device", u"ZELVANE RSA CSP v1.0", all[1],
                                                AT_SIGNATURE, &record),
              VELM_OK);
    // Kept before the assignment, which hands the record to the handle and sets the caller's
    // pointer to null.
    PCCERT_CONTEXT inner = record->pCertContext;
    AssignToCertHandle(&handle, record); // the context goes first
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(handle.Type, static_cast<DWORD>(CERT_HANDLE_UNREGISTERED));
    EXPECT_EQ(GetCertContextFromHandle(&handle), inner);
    CleanupCertHandle(&handle);
    EXPECT_EQ(handle.Type, static_cast<DWORD>(CERT_HANDLE_EMPTY));
    EXPECT_EQ(GetCertContextFromHandle(&handle), nullptr);
    Free(all);
}

TEST_F(SelectCertificateTest, SelectSignCertTakesTheOneCertificateWithAKey)
{
    CertHandle* handle = nullptr;
    // Alice has no key; 张三 alone matches and has one: no dialog.
    EXPECT_EQ(SelectSignCert(&handle, nullptr, nullptr, u"Alice"), VELM_E_NO_CERT_IN_STORE);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(SelectSignCert(&handle, nullptr, nullptr, u"张三"), VELM_OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->Type, static_cast<DWORD>(CERT_HANDLE_CONTEXT));
    EXPECT_EQ(CommonName(GetCertContextFromHandle(handle)), u"张三");
    // The view, unanswered here, closes by itself.
    EXPECT_EQ(ShowCertificateInfo(nullptr, GetCertContextFromHandle(handle)), VELM_OK);
    // Cleaning up releases what the handle holds but not the handle object itself, which is why a
    // delete follows.
    CleanupCertHandle(handle);
    delete handle;
    // A null context is refused with an error code and opens no view.
    EXPECT_EQ(ShowCertificateInfo(nullptr, nullptr), ConvertLastError(ERROR_INVALID_PARAMETER));
}

} // namespace
