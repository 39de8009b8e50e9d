// The signing certificate of a seal, found in the demo profile that zelvane-store makes: RSA
// certificates in the "MY" store with their keys in the RSA provider, SM2 ones only in the SM2
// provider's key container.
#include "platform/crypt/CryptProviders.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/access/ui/CertificateDialogs.h"
#include "sdk/access/ui/SelectCertificateDlg.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/sdk/access/ui/DialogTestSupport.h"
#include "tests/support/CertificateChoiceCodes.h"
#include "tests/support/SampleSeals.h"
#include "tests/support/SoftHsmToken.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Serves both as the subject filter and, encoded as UTF-8, as the certificate name in the seal
// record.
constexpr char16_t kRsaSigning[] = u"CN=Zelvane Demo RSA Signing, O=Zelvane Demo, C=CN";

std::u16string CommonName(PCCERT_CONTEXT pCertContext)
{
    WCHAR name[128] = {};
    CertGetNameStringW(pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
    return name;
}

// The outcome of one selection: the code, whether a dialog came, and the handle's kind and name.
void ExpectSelection(bool bDialog, ErrorCode expected, ErrorCode code, const CertHandle* hCert,
                     DWORD kind, const std::u16string& name)
{
    EXPECT_EQ(expected, code);
    EXPECT_EQ(bDialog, !GetAutomationLog().empty());
    // A queued answer that is still there would mean the expected dialog never took it.
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    // After a failure the handle must be null; kind and name then have no meaning and are not
    // compared.
    if (expected != VELM_OK) {
        EXPECT_EQ(nullptr, hCert);
        return;
    }
    ASSERT_NE(nullptr, hCert);
    EXPECT_EQ(kind, hCert->Type);
    EXPECT_EQ(name, CommonName(GetCertContextFromHandle(hCert)));
}

class DemoProfile : public DialogTest {
protected:
    // The base set-up goes first, because the demo program runs as a child process and inherits
    // the environment as it stands at that moment.
    void SetUp() override
    {
        DialogTest::SetUp();
        std::string command = std::string(ZELVANE_STORE_PROGRAM) + " demo >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(command.c_str()));
        // Provider names are joined by "||" in one string, here the SM2 provider and then the RSA
        // one.
        m_csp = std::u16string(GetSm2ProviderName()) + u"||ZELVANE RSA CSP v1.0";
    }
    std::u16string m_csp;
};

TEST_F(DemoProfile, SelectSignCertFindsTheSealsSigningCertificate)
{
    // An empty choice also states that no dialog may come: a single match is taken directly and no
    // match is an error. Filters that match both signing certificates need a choice.
    const struct {
        const char* what;
        std::u16string subject;
        bool withSm2Provider;
        std::vector<AutomationAction> choice; // for a choice among several
        ErrorCode code;
        DWORD kind;
        std::u16string name;
    } rows[] = {
        {"RSA, in the store",
         kRsaSigning,
         true,
         {},
         VELM_OK,
         CERT_HANDLE_CONTEXT,
         u"Zelvane Demo RSA Signing"},
        {"SM2, in its key container",
         u"CN=Zelvane Demo SM2 Signing",
         true,
         {},
         VELM_OK,
         CERT_HANDLE_UNREGISTERED,
         u"Zelvane Demo SM2 Signing"},
        {"SM2 without its provider in the list",
         u"CN=Zelvane Demo SM2 Signing",
         false,
         {},
         kNoCertificate,
         CERT_HANDLE_EMPTY,
         u""},
        {"an encryption certificate",
         u"CN=Zelvane Demo RSA Encryption",
         true,
         {},
         kNoCertificate,
         CERT_HANDLE_EMPTY,
         u""},
        {"nobody's", u"CN=Nobody", true, {}, kNoCertificate, CERT_HANDLE_EMPTY, u""},
        // Both signing certificates: RSA's row sorts first, SM2's comes from its container.
        {"two, the second chosen",
         u"O=Zelvane Demo",
         true,
         {InspectDialog([](HWND h) {
              // The filter on the organisation alone leaves two rows. The encryption certificate
              // is not offered, in line with the row above that asks for it by name and gets
              // nothing.
              EXPECT_EQ(2, SendDlgItemMessageW(h, IDC_CERTIFICATE_LIST, LB_GETCOUNT, 0, 0));
              std::string path = DialogOutputDir() + "/select-certificate-for-seal-en.png";
              EXPECT_TRUE(RenderWindowToPng(h, path.c_str()));
          }),
          ChooseRow(1), PressButton(IDOK)},
         VELM_OK,
         CERT_HANDLE_UNREGISTERED,
         u"Zelvane Demo SM2 Signing"},
        {"two, the first chosen",
         u"O=Zelvane Demo",
         true,
         {PressButton(IDOK)},
         VELM_OK,
         CERT_HANDLE_CONTEXT,
         u"Zelvane Demo RSA Signing"},
        {"two, the choice cancelled",
         u"O=Zelvane Demo",
         true,
         {PressButton(IDCANCEL)},
         kUserCancelled,
         CERT_HANDLE_EMPTY,
         u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ClearAutomationLog();
        // The row that presses OK without choosing expects the first certificate, so the dialog
        // has to open with row 0 selected.
        if (!row.choice.empty()) QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, row.choice);
        // Starts as a non-null pointer that is no CertHandle, so the null check after a failure
        // shows that the call cleared it. It must not be dereferenced or freed before the call has
        // succeeded.
        CertHandle* hCert = reinterpret_cast<CertHandle*>(&m_home);
        // With the RSA provider alone in the list, the SM2 container is not searched and its
        // certificate can't be found.
        ErrorCode code =
            SelectSignCert(&hCert, row.withSm2Provider ? m_csp.c_str() : u"ZELVANE RSA CSP v1.0",
                           nullptr, row.subject.c_str());
        ExpectSelection(!row.choice.empty(), row.code, code, hCert, row.kind, row.name);
        // The assertions in ExpectSelection don't end this loop, so a failed selection has to be
        // skipped here before the handle is used.
        if (code != VELM_OK || hCert == nullptr) continue;
        // For this kind pvCert holds a record and not a certificate context. The record names the
        // provider and key spec, since the certificate is not in the store with a key property.
        if (row.kind == CERT_HANDLE_UNREGISTERED) {
            auto* pRecord = static_cast<PUNREGISTERED_CERT_CONTEXT>(hCert->pvCert);
            EXPECT_EQ(std::u16string(GetSm2ProviderName()), pRecord->wszProviderName);
            EXPECT_EQ(AT_SIGNATURE, pRecord->dwKeySpec);
        }
        // Cleaning up leaves an empty handle that can still be read, as the two checks show; the
        // object itself is deleted separately.
        CleanupCertHandle(hCert);
        EXPECT_EQ(CERT_HANDLE_EMPTY, hCert->Type);
        EXPECT_EQ(nullptr, GetCertContextFromHandle(hCert));
        delete hCert;
    }
}

// The seal-choice dialog as a user meets it: the seal's certificate is the user's own, so OK
// opens after the login without any further question.
TEST_F(DemoProfile, TheSealOfTheUsersCertificateCanBeConfirmed)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    const std::vector<std::uint8_t> image = SealPng(200, 200, "ZELVANE DEMO", "RSA");
    // The subject in the record ties the seal to the RSA signing certificate, which the demo
    // profile has put in the user's store.
    ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(MakeSealRecord(
        Str(image), "Demo", "Zelvane Demo", "Demo seal", Encode(CP_UTF8, kRsaSigning)))));
    DWORD hModule = 0;
    KeyContext context;
    ASSERT_EQ(VELM_OK, CkInitialize(&hModule, kSoftHsmModuleW, &context));
    // View opens the certificate view on the seal's certificate.
    std::u16string viewed;
    // The actions follow the user's path: enter the PIN, log in, view the certificate, confirm.
    // The answer for the view fits any dialog, so it is queued from inside, when the seal dialog
    // is already open and just before View is pressed.
    QueueAutomationAnswer(IDD_SELECT_SEAL,
                          {TypeText(IDC_SEAL_PIN, u"pin-Zv7q9341"), PressButton(IDC_SEAL_LOGIN),
                           InspectDialog([&](HWND) {
                               QueueAutomationAnswer(AUTOMATION_ANY_DIALOG,
                                                     {InspectDialog([&](HWND hView) {
                                                          WCHAR text[256] = {};
                                                          GetDlgItemTextW(hView, 100, text, 256);
                                                          viewed = text;
                                                      }),
                                                      PressButton(IDOK)});
                           }),
                           PressButton(IDC_SEAL_VIEW), PressButton(IDOK)});
    BYTE* pbImage = nullptr;
    DWORD cbImage = 0;
    // The image buffer is allocated by the call and passes to the caller, who frees it with
    // delete[].
    EXPECT_EQ(VELM_OK,
              Dialog_SignDocument_Seal(nullptr, m_csp.c_str(), hModule, &pbImage, &cbImage));
    // Searched for within the text, because the view may show the name's parts in another order
    // than the filter writes them.
    EXPECT_NE(std::u16string::npos, viewed.find(u"CN=Zelvane Demo RSA Signing"))
        << Encode(CP_UTF8, viewed);
    // Zero means that both dialogs came, the seal choice and the certificate view inside it.
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    EXPECT_EQ(image, std::vector<std::uint8_t>(pbImage, pbImage + cbImage));
    delete[] pbImage;
    CkUninitialize(hModule);
}

} // namespace

// The page's filters: issuer, serial number (hex, most significant first) and algorithm, beside
// the demo profile's certificates and one with the serial number 0x0A1B.
TEST_F(DemoProfile, SelectSignCertFiltersByIssuerSerialAndAlgorithm)
{
    std::string dir = std::getenv("ZELVANE_HOME");
    // Self-signed, so its issuer equals its subject, and the issuer filter below can find it by
    // "CN=Serial Test". The key usage makes it eligible for signing, and the PKCS#12 file brings
    // its key along.
    std::string make = "cd " + dir +
                       " && openssl genrsa -out serial.key 2048 2>/dev/null && openssl req -x509 "
                       "-new -key serial.key -subj '/CN=Serial Test' -set_serial 0x0A1B -days 30 "
                       "-addext keyUsage=digitalSignature -out serial.pem && openssl pkcs12 "
                       "-export -inkey serial.key -in serial.pem -passout pass:pw -out serial.p12";
    ASSERT_EQ(0, std::system(make.c_str()));
    std::vector<BYTE> pfx = ReadBytes(dir + "/serial.p12");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    CertStorePtr imported(PFXImportCertStore(&blob, u"pw", CRYPT_USER_KEYSET));
    ASSERT_TRUE(imported);
    CertStorePtr my(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
    ASSERT_TRUE(my);
    // The imported store holds this one certificate, so the first is the right one; ContextPtr
    // frees it. Adding the context also copies its link to the key.
    ContextPtr serial(CertEnumCertificatesInStore(imported.get(), nullptr));
    ASSERT_TRUE(serial);
    ASSERT_TRUE(CertAddCertificateContextToStore(my.get(), serial.get(),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));

    // A null filter restricts nothing. The serial is written most significant byte first, "0A1B",
    // while a certificate context stores it the other way round, as 1B 0A, so a filter that didn't
    // reverse the bytes would fail the first row. "0A1C" differs in the last digit only. Text that
    // is not hex is an invalid argument and not merely a search without a match. With "DSA" both
    // demo certificates remain, so a dialog is expected.
    const struct {
        const char* what;
        const char16_t* subject;
        const char16_t* issuer;
        const char16_t* serial;
        const char16_t* algorithm;
        std::vector<AutomationAction> choice;
        ErrorCode code;
        DWORD kind;
        std::u16string name;
    } rows[] = {
        {"serial",
         nullptr,
         nullptr,
         u"0A1B",
         nullptr,
         {},
         VELM_OK,
         CERT_HANDLE_CONTEXT,
         u"Serial Test"},
        {"serial in lower case",
         nullptr,
         nullptr,
         u"0a1b",
         nullptr,
         {},
         VELM_OK,
         CERT_HANDLE_CONTEXT,
         u"Serial Test"},
        {"another serial",
         nullptr,
         nullptr,
         u"0A1C",
         nullptr,
         {},
         kNoCertificate,
         CERT_HANDLE_EMPTY,
         u""},
        {"serial not hex",
         nullptr,
         nullptr,
         u"0AXB",
         nullptr,
         {},
         E_INVALIDARG,
         CERT_HANDLE_EMPTY,
         u""},
        {"issuer",
         nullptr,
         u"CN=Serial Test",
         nullptr,
         nullptr,
         {},
         VELM_OK,
         CERT_HANDLE_CONTEXT,
         u"Serial Test"},
        {"RSA leaves the containers out",
         u"O=Zelvane Demo",
         nullptr,
         nullptr,
         u"RSA",
         {},
         VELM_OK,
         CERT_HANDLE_CONTEXT,
         u"Zelvane Demo RSA Signing"},
        {"SM2 leaves RSA out",
         u"O=Zelvane Demo",
         nullptr,
         nullptr,
         u"sm2",
         {},
         VELM_OK,
         CERT_HANDLE_UNREGISTERED,
         u"Zelvane Demo SM2 Signing"},
        {"another algorithm filters nothing",
         u"O=Zelvane Demo",
         nullptr,
         nullptr,
         u"DSA",
         {PressButton(IDOK)},
         VELM_OK,
         CERT_HANDLE_CONTEXT,
         u"Zelvane Demo RSA Signing"},
        {"cancelled",
         u"O=Zelvane Demo",
         nullptr,
         nullptr,
         nullptr,
         {PressButton(IDCANCEL)},
         kUserCancelled,
         CERT_HANDLE_EMPTY,
         u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ClearAutomationLog();
        if (!row.choice.empty()) QueueAutomationAnswer(IDD_SELECT_CERTIFICATE, row.choice);
        CertHandle* hCert = nullptr;
        ErrorCode code = SelectSignCert(nullptr, row.subject, row.issuer, row.serial, row.algorithm,
                                        m_csp.c_str(), &hCert);
        ExpectSelection(!row.choice.empty(), row.code, code, hCert, row.kind, row.name);
        // Runs for the failed rows too, where the handle is null: both the clean-up and delete
        // accept that.
        CleanupCertHandle(hCert);
        delete hCert;
    }
    // The choice as an automation script gives it.
    ClearAutomationLog();
    // The script gives the dialog id, a colon and the actions separated by commas. Rows count from
    // 0, so row=1 is the second, the SM2 certificate.
    ASSERT_TRUE(QueueAutomationScript(std::to_string(IDD_SELECT_CERTIFICATE) + ":row=1,press=ok"));
    CertHandle* hCert = nullptr;
    ErrorCode code = SelectSignCert(nullptr, u"O=Zelvane Demo", nullptr, nullptr, nullptr,
                                    m_csp.c_str(), &hCert);
    // The same checks as for a queued answer: the dialog must have come, and the script must be
    // used up.
    ExpectSelection(true, VELM_OK, code, hCert, CERT_HANDLE_UNREGISTERED,
                    u"Zelvane Demo SM2 Signing");
    CleanupCertHandle(hCert);
    delete hCert;
}
