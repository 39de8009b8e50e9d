// The seal maker's agent over SoftHSM2 tokens holding seal records, with the PIN dialog answered
// by the automation; the candidate certificates come from the demo profile that zelvane-store
// makes, and the token's objects are checked with pkcs11-tool.
#include "agent/TesselAgent.h"

#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Automation.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/PKCS11Kernel.h"
#include "sdk/access/SealDataOperation.h"
#include "sdk/access/ui/InputPinDlg.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SealRecords.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/TrustedFolder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr ErrorCode kCancelled = ZELVANE_HR(0x800704C7);
constexpr ErrorCode kPinIncorrect = ZELVANE_HR(0xA00718A0);
constexpr ErrorCode kTooManySlots = ZELVANE_HR(0xA0071601);
constexpr ErrorCode kLibNotExist = ZELVANE_HR(0xA0071604);
constexpr ErrorCode kNoCertificate = ZELVANE_HR(0xA0071001);
constexpr ErrorCode kNoSeal = ZELVANE_HR(0x80070002);
constexpr char16_t kModuleName[] = u"libsofthsm2.so";

// The length is given because the text holds zero bytes, at which the plain constructor would
// stop: 8 bytes of signature, 4 of chunk length and 4 of chunk type make 16.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
const std::string kGif = "GIF89a\x01\x00\x01\x00\x80\x00\x00;";
// 张三, 中国印章公司, 合同专用章 and CN=张三,O=中国 in code page 936.
const std::string kGbkUser = "\xd5\xc5\xc8\xfd";
// Two bytes for each character, so these six take 12. Written as escapes, they do not depend on
// the encoding of the source, unlike the literals in PngSeal.
const std::string kGbkOrganization = "\xd6\xd0\xb9\xfa\xd3\xa1\xd5\xc2\xb9\xab\xcb\xbe";
const std::string kGbkDescription = "\xba\xcf\xcd\xac\xd7\xa8\xd3\xc3\xd5\xc2";
const std::string kGbkSubject = "CN=\xd5\xc5\xc8\xfd,O=\xd6\xd0\xb9\xfa";

AutomationAction TypePin(const char16_t* pin = u""
                                               "pin-Zv7q9341")
{
    return TypeText(IDC_PIN_EDIT, pin);
}

// The user name tells the planted seals apart. The default subject is one that the re-issue tests
// expect to see replaced by a certificate's.
SealRecord PngSeal(const std::string& user, const std::string& subject = "CN=old,O=seal")
{
    return MakeSealRecord(kPng, user, "中国印章公司", "合同专用章", subject);
}

// The agent is a member, so what it keeps between calls, such as the module name and the PIN,
// lasts for one test and is gone in the next.
class TesselAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearAutomationAnswers();
        ClearAutomationLog();
        SetThreadUILanguage(LANG_ENGLISH_US);
    }
    void TearDown() override
    {
        ClearAutomationAnswers();
        SetThreadUILanguage(0);
    }
    std::u16string Describe()
    {
        BSTR desc = nullptr;
        // Reading the description must itself succeed, also after a failed call, and must leave
        // the last error as it was for the checks that follow.
        EXPECT_EQ(VELM_OK, m_agent.GetLastErrorDesc(&desc));
        std::u16string text(desc != nullptr ? desc : u"");
        SysFreeString(desc);
        return text;
    }
    ErrorCode Count(LONG* plCount) { return m_agent.GetSealCount(plCount); }
    ErrorCode Update(VARIANT_BOOL* pb) { return m_agent.UpdateSeal(pb); }
    void UseSoftHsm() { ASSERT_EQ(VELM_OK, m_agent.SetP11Name(const_cast<BSTR>(kModuleName))); }
    void AnswerPin(const char16_t* pin = u""
                                         "pin-Zv7q9341")
    {
        // Queues one answer for one dialog. Tests count what is left in the queue to learn how
        // often the agent really asked.
        QueueAutomationAnswer(IDD_INPUT_PIN, {TypePin(pin), PressButton(IDOK)});
    }

    ScopedSetting m_folder{"ZELVANE_PKCS11_DIR", kSoftHsmFolder};
    TempDir m_home;
    // Uses the path of m_home and so has to come after it.
    ScopedSetting m_homeSetting{"ZELVANE_HOME", m_home.Path().c_str()};
    CTesselAgent m_agent;
};

TEST_F(TesselAgentTest, SettersKeepTheNameBeforeAnEmptyOne)
{
    // Before any call the last error is success, not an empty text.
    EXPECT_EQ(u"The operation completed successfully.\n(0x00000000)", Describe());
    // Null and empty are refused alike, by both setters.
    EXPECT_EQ(E_INVALIDARG, m_agent.SetP11Name(nullptr));
    EXPECT_EQ(E_INVALIDARG, m_agent.SetCSPName(const_cast<BSTR>(u"")));
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(PngSeal("one"))));
    UseSoftHsm();
    EXPECT_EQ(E_INVALIDARG, m_agent.SetP11Name(const_cast<BSTR>(u"")));
    // The module set before is still the one used.
    AnswerPin();
    // Starts at -1, a value no count can have, so a result that was not written shows up.
    LONG lCount = -1;
    EXPECT_EQ(VELM_OK, Count(&lCount));
    EXPECT_EQ(1, lCount);
}

TEST_F(TesselAgentTest, CountsOnlyTheRecordsThatAreSeals)
{
    struct Row {
        const char* what;
        std::vector<Bytes> objects;
        LONG count;
    } rows[] = {
        {"no data object", {}, 0},
        {"two seals",
         {EncodeSealRecord(PngSeal("one")),
          EncodeSealRecord(
              MakeSealRecord(kGif, kGbkUser, kGbkOrganization, kGbkDescription, kGbkSubject))},
         2},
        {"a data object holding no seal", {{'n', 'o', 'n', 'e'}}, 0},
    };
    UseSoftHsm();
    // The token is replaced in each row while the agent stays, so from the second row on the agent
    // works with the PIN it kept from the first.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SoftHsmToken token;
        ASSERT_TRUE(token.Ready());
        for (const Bytes& object : row.objects)
            ASSERT_TRUE(token.PlantDataObject(object));
        // The tokens share the PIN: asked for once, it serves every row.
        if (&row == &rows[0]) AnswerPin();
        LONG lCount = -1;
        EXPECT_EQ(VELM_OK, Count(&lCount));
        EXPECT_EQ(row.count, lCount);
        // Holds for the first row because the dialog took the answer, and for the later ones
        // because none was queued; had a dialog come up there, the call would have ended as
        // cancelled.
        EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    }
}

TEST_F(TesselAgentTest, ThePinIsAskedOnceAndKeptUntilItFails)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(PngSeal("one"))));
    UseSoftHsm();
    // Open for the whole test, so the checks at its end cover each PIN typed here, the wrong one
    // and the changed one included.
    TraceCapture trace(TRACE_FLAG_FAIL_A | TRACE_FLAG_FAIL_W | TRACE_FLAG_INFO |
                       TRACE_FLAG_FUNCTION);
    LONG lCount = -1;

    // A cancelled dialog, then a wrong PIN: each ends the call, and neither is kept.
    QueueAutomationAnswer(IDD_INPUT_PIN, {TypePin(), PressKey(VK_ESCAPE)});
    EXPECT_EQ(kCancelled, Count(&lCount));
    // A failed call sets the count to zero; it was -1 before.
    EXPECT_EQ(0, lCount);
    EXPECT_EQ(u"The operation was canceled by the user.\n(0x800704c7)", Describe());
    // Two answers are queued, wrong and right. The wrong one must end the call, leaving the right
    // one for the next; a retry inside the call would use up both and succeed.
    AnswerPin(u"pin-Wrong5518");
    AnswerPin();
    EXPECT_EQ(kPinIncorrect, Count(&lCount));
    EXPECT_EQ(u"PIN incorrect.\n(0xa00718a0)", Describe());
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());

    // The next call asks again; the PIN then serves the following call without a dialog.
    EXPECT_EQ(VELM_OK, Count(&lCount));
    EXPECT_EQ(1, lCount);
    // Emptied so that the check after the next call speaks for that call alone.
    ClearAutomationLog();
    EXPECT_EQ(VELM_OK, Count(&lCount));
    EXPECT_TRUE(GetAutomationLog().empty());

    // A cached PIN that stopped working is dropped and the dialog asked within the same call.
    ASSERT_TRUE(
        RunQuietly({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", "zelvane",
                    "--login", "--pin", kUserPin, "--change-pin", "--new-pin", "pin-Changed204"}));
    // pkcs11-tool changed the PIN behind the agent's back, so the kept one is now wrong. The agent
    // has to try it, fail, ask once and log in with the new one, all before Count returns.
    AnswerPin(u"pin-Changed204");
    EXPECT_EQ(VELM_OK, Count(&lCount));
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    EXPECT_EQ(std::string::npos, trace.Text().find(kUserPin));
    EXPECT_EQ(std::string::npos, trace.Text().find("pin-Changed204"));
    EXPECT_EQ(std::string::npos, trace.Text().find("pin-Wrong5518"));
}

TEST_F(TesselAgentTest, RefusalsBeforeAnyDialog)
{
    struct Row {
        const char* what;
        int tokens;
        const char16_t* name;
        ErrorCode code;
        std::u16string desc;
    } rows[] = {
        {"no module set", 1, nullptr, E_INVALIDARG, u""},
        {"a path", 1, u"../softhsm/libsofthsm2.so", E_INVALIDARG, u""},
        {"no such module", 1, u"libzelvane-none.so", kLibNotExist,
         u"P11 lib not exist.\n(0xa0071604)"},
        {"no key", 0, kModuleName, SCARD_E_NO_SMARTCARD, u""},
        {"two keys", 2, kModuleName, kTooManySlots, u"Too many slots.\n(0xa0071601)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new agent for each row: a module name set by an earlier row would otherwise stay in
        // force in the first one's case.
        CTesselAgent agent;
        SoftHsmToken token(row.tokens);
        ASSERT_TRUE(token.Ready());
        // Null means that the setter is not called. A path or a missing file is accepted by the
        // setter and refused when the module is first needed, by GetSealCount.
        if (row.name != nullptr) {
            ASSERT_EQ(VELM_OK, agent.SetP11Name(const_cast<BSTR>(row.name)));
        }
        ClearAutomationLog();
        LONG lCount = -1;
        EXPECT_EQ(row.code, agent.GetSealCount(&lCount));
        EXPECT_EQ(0, lCount);
        // Starts as true so that the refusal has to write false. The same refusal must come from
        // both operations, as neither may depend on the other having run first.
        VARIANT_BOOL vb = VARIANT_TRUE;
        EXPECT_EQ(row.code, agent.UpdateSeal(&vb));
        EXPECT_EQ(VARIANT_FALSE, vb);
        EXPECT_TRUE(GetAutomationLog().empty());
        if (!row.desc.empty()) {
            BSTR desc = nullptr;
            agent.GetLastErrorDesc(&desc);
            EXPECT_EQ(row.desc, std::u16string(desc));
            SysFreeString(desc);
        }
    }
}

TEST_F(TesselAgentTest, DescriptionsFallBackAndFollowTheLanguage)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    ASSERT_EQ(VELM_OK, m_agent.SetP11Name(const_cast<BSTR>(u"libzelvane-none.so")));
    LONG lCount = 0;
    EXPECT_EQ(kLibNotExist, Count(&lCount));
    // The language changes after the failure, and the text follows it. So the agent keeps the code
    // and looks up the text when asked; storing the text at the time of the failure would break
    // this.
    SetThreadUILanguage(LANG_CHINESE_SIMPLIFIED);
    EXPECT_EQ(u"P11库不存在\n(0xa0071604)", Describe());
    SetThreadUILanguage(LANG_ENGLISH_US);
    EXPECT_EQ(u"P11 lib not exist.\n(0xa0071604)", Describe());
}

TEST_F(TesselAgentTest, NoSealOnTheTokenAfterThePin)
{
    SoftHsmToken token;
    ASSERT_TRUE(token.Ready());
    UseSoftHsm();
    AnswerPin();
    VARIANT_BOOL vb = VARIANT_TRUE;
    EXPECT_EQ(kNoSeal, Update(&vb));
    EXPECT_EQ(VARIANT_FALSE, vb);
    // The PIN was used, so the missing seal was found after the login and not before it.
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

// The demo profile's certificates, in the test's own ZELVANE_HOME, planted on the token too.
class SealReissue : public TesselAgentTest {
protected:
    void SetUp() override
    {
        TesselAgentTest::SetUp();
        const std::string command = std::string(ZELVANE_STORE_PROGRAM) + " demo >/dev/null 2>&1";
        // m_homeSetting is already in force here, so the program fills the same store that is
        // opened below.
        ASSERT_EQ(0, std::system(command.c_str()));
        HCERTSTORE hStore = CertOpenSystemStoreW(0, u"MY");
        ASSERT_NE(nullptr, hStore);
        // Each step frees the context passed in, and the step that returns null has freed the last
        // one. The encoded bytes are therefore copied, and no context is kept.
        for (PCCERT_CONTEXT p = CertEnumCertificatesInStore(hStore, nullptr); p != nullptr;
             p = CertEnumCertificatesInStore(hStore, p)) {
            m_certificates.emplace_back(p->pbCertEncoded, p->pbCertEncoded + p->cbCertEncoded);
            LPWSTR pwsz = nullptr;
            DWORD cch = 0;
            ASSERT_EQ(VELM_OK, QueryCertContextInfo(p, QUERYID_SUBJECT_FULL, &pwsz, &cch));
            // Takes over the array that QueryCertContextInfo allocated, so it is released with
            // delete[].
            std::unique_ptr<WCHAR[]> subject(pwsz);
            std::u16string wide(subject.get());
            m_subjects.emplace_back(wide.begin(), wide.end()); // the demo's names are ASCII
        }
        CertCloseStore(hStore, 0);
        // With no certificate, the later searches in m_subjects could not succeed and the failure
        // would point at the agent instead of the setup.
        ASSERT_FALSE(m_certificates.empty());
        ASSERT_TRUE(m_token.Ready());
        UseSoftHsm();
    }
    // Kept out of SetUp because one test needs certificates in the store and none on the token.
    void PlantCertificates()
    {
        for (size_t i = 0; i < m_certificates.size(); ++i)
            ASSERT_TRUE(m_token.PlantCertificate(m_certificates[i], "cert" + std::to_string(i)));
    }
    // The 32-byte label of the older seals cannot pass through pkcs11-tool.
    void PlantOldSeal()
    {
        // Goes through the PKCS#11 layer with a session of its own, logged in as the user, since a
        // token refuses to create a private object without a login.
        ModuleInfo module;
        ASSERT_EQ(VELM_OK,
                  CkInitialize(&module.hModuleHandle, kSoftHsmModuleW, &module.stKeyContext));
        ASSERT_EQ(VELM_OK, CkConnect(&module.hSessionHandle, module.hModuleHandle, kUserPin));
        CK_OBJECT_CLASS ulClass = CKO_DATA;
        CK_BBOOL bTrue = CK_TRUE;
        // The initializer fills the rest with zeros, and sizeof passes all 32 bytes: four
        // characters and 28 zeros.
        char label[32] = "8001";
        // The length 3 given below leaves out the terminating zero.
        char application[] = "OLD";
        Bytes value = EncodeSealRecord(PngSeal("old"));
        CK_ATTRIBUTE attrs[] = {
            {CKA_CLASS, &ulClass, sizeof ulClass}, {CKA_APPLICATION, application, 3},
            {CKA_LABEL, label, sizeof label},      {CKA_PRIVATE, &bTrue, sizeof bTrue},
            {CKA_TOKEN, &bTrue, sizeof bTrue},     {CKA_VALUE, value.data(), value.size()},
        };
        ASSERT_EQ(VELM_OK, CkCreateObject(attrs, module.hSessionHandle));
    }
    std::string NewSubject(const SealInfo& info)
    {
        // Built from the stored length, so the text need not end in a zero.
        return std::string(info.lpCertSubjectDN.get(), info.dwCertSubjectDNLength);
    }
    SealInfo ReadNewSeal()
    {
        // Label0000 is the label of a re-issued seal, and also the one under which PlantDataObject
        // puts a seal when none is given. After an update that succeeded, one object has it.
        Bytes value = m_token.ReadDataObject("Label0000");
        SealInfo info;
        EXPECT_EQ(VELM_OK,
                  ParseSealDataAsStored(&info, value.data(), static_cast<DWORD>(value.size())));
        return info;
    }
    std::vector<std::string> SortedObjects()
    {
        // Sorted because the token's own order may differ from one listing to the next, which
        // would make equal sets compare unequal.
        std::vector<std::string> objects = m_token.ListDataObjects();
        std::sort(objects.begin(), objects.end());
        return objects;
    }

    SoftHsmToken m_token;
    std::vector<Bytes> m_certificates;
    std::vector<std::string> m_subjects;
};

TEST_F(SealReissue, TheFirstSealTakesTheChosenSubjectAndReplacesTheOthers)
{
    PlantCertificates();
    ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(PngSeal("first"))));
    ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(PngSeal("second"))));
    // Neither a seal nor labelled as one: it must be left out of the count and survive the
    // re-issue.
    ASSERT_TRUE(m_token.PlantDataObject({'n', 'o'}, "Other", "APP"));
    PlantOldSeal();

    AnswerPin();
    LONG lCount = 0;
    ASSERT_EQ(VELM_OK, Count(&lCount));
    EXPECT_EQ(3, lCount); // the older seal among them
    VARIANT_BOOL vb = VARIANT_FALSE;
    ASSERT_EQ(VELM_OK, Update(&vb));
    EXPECT_EQ(VARIANT_TRUE, vb);
    // Three seals went in and one is left, under the new label; the foreign object is still there.
    EXPECT_EQ((std::vector<std::string>{"Label0000/ZODA", "Other/APP"}), SortedObjects());

    // The other fields are the seal's own, the subject that of a certificate of the key.
    SealInfo info = ReadNewSeal();
    std::string subject = NewSubject(info);
    EXPECT_NE(std::find(m_subjects.begin(), m_subjects.end(), subject), m_subjects.end())
        << subject;
    // Built from the user name and subject just read, with the remaining fields from PngSeal.
    // Comparing the encoded bytes below then proves that those fields came through unchanged.
    SealRecord expected = PngSeal(std::string(info.lpUser.get(), info.dwUserLength), subject);
    // The seal kept is the first the token lists; SoftHSM2 lists its objects in no fixed order.
    EXPECT_TRUE(expected.user == "first" || expected.user == "second" || expected.user == "old")
        << expected.user;
    Bytes written = m_token.ReadDataObject("Label0000");
    EXPECT_EQ(EncodeSealRecord(expected), written);

    // Once the seal names the chosen certificate, nothing on the token changes.
    ASSERT_EQ(VELM_OK, Update(&vb));
    EXPECT_EQ(VARIANT_TRUE, vb);
    // The same bytes as after the first update; with the count of one below, this rules out a
    // second copy beside the first.
    EXPECT_EQ(written, m_token.ReadDataObject("Label0000"));
    ASSERT_EQ(VELM_OK, Count(&lCount));
    EXPECT_EQ(1, lCount);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

TEST_F(SealReissue, AnOlderSealKeepsItsBytesAndGetsTheSubjectInItsCodePage)
{
    PlantCertificates();
    SealRecord gif = MakeSealRecord(kGif, kGbkUser, kGbkOrganization, kGbkDescription, kGbkSubject);
    ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(gif)));
    AnswerPin();
    VARIANT_BOOL vb = VARIANT_FALSE;
    ASSERT_EQ(VELM_OK, Update(&vb));
    SealInfo info = ReadNewSeal();
    // The subject is the one field replaced in the planted record, so the comparison below fails
    // if the user, organization or description was converted on the way. The demo's subjects are
    // ASCII and have the same bytes in code page 936.
    gif.subject = NewSubject(info);
    EXPECT_NE(std::find(m_subjects.begin(), m_subjects.end(), gif.subject), m_subjects.end());
    EXPECT_EQ(EncodeSealRecord(gif), m_token.ReadDataObject("Label0000"));
}

TEST_F(SealReissue, WithoutACertificateOnTheKeyNothingIsTouched)
{
    // The store has the demo certificates but the token has none, as PlantCertificates is not
    // called. A certificate in the store alone is not enough.
    const Bytes seal = EncodeSealRecord(PngSeal("first"));
    ASSERT_TRUE(m_token.PlantDataObject(seal));
    AnswerPin();
    VARIANT_BOOL vb = VARIANT_TRUE;
    EXPECT_EQ(kNoCertificate, Update(&vb));
    EXPECT_EQ(VARIANT_FALSE, vb);
    EXPECT_EQ(u"There is no available certificate in store.\n(0xa0071001)", Describe());
    // The search for a certificate failed before anything was written: the seal still has its old
    // bytes.
    EXPECT_EQ(seal, m_token.ReadDataObject("Label0000"));
}

// The token behind a module whose C_CreateObject fails: the re-issue ends with that failure
// and every seal stays on the token.
TEST_F(SealReissue, ARefusedCreationLosesNoSeal)
{
    // The agent refuses a module from a folder or file that others can write, so the copy needs a
    // trusted place and the mode set below.
    TrustedFolder base;
    if (!base.Valid()) GTEST_SKIP() << "needs root and a folder only root can write";
    std::string dir = base.Path() + "/modules";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    std::string file = dir + "/libzelvane-failcreate.so";
    std::filesystem::copy_file(FAILING_CREATE_CRYPTOKI_PATH, file);
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    // Hides the fixture's folder setting until the end of this test.
    ScopedSetting folder("ZELVANE_PKCS11_DIR", dir.c_str());

    PlantCertificates();
    ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(PngSeal("first"))));
    ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(PngSeal("second"))));
    PlantOldSeal();
    // Taken after all planting and before the update, to compare the token's content as a whole.
    const std::vector<std::string> before = SortedObjects();

    ASSERT_EQ(VELM_OK, m_agent.SetP11Name(const_cast<BSTR>(u"libzelvane-failcreate.so")));
    AnswerPin();
    VARIANT_BOOL vb = VARIANT_TRUE;
    // CKR_DEVICE_MEMORY is 0x31, and added to 0xA0071800 it gives this code. Login and the search
    // for seals and certificates go through to SoftHSM2, so the creation is the first step that
    // fails.
    EXPECT_EQ(ZELVANE_HR(0xA0071831), Update(&vb));
    EXPECT_EQ(VARIANT_FALSE, vb);
    EXPECT_EQ(u"Device memory error.\n(0xa0071831)", Describe());
    // Holds as long as the new seal is created before the old ones are deleted. With the order
    // turned round, the token would have lost seals by the time the creation is refused.
    EXPECT_EQ(before, SortedObjects());
    LONG lCount = 0;
    // No further answer is queued, so this also shows that a failed creation does not make the
    // agent drop its PIN.
    ASSERT_EQ(VELM_OK, Count(&lCount));
    EXPECT_EQ(3, lCount);
}

} // namespace
