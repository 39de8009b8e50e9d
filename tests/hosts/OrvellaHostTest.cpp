// OrvellaHost.BRAMEL.x86 over real pipes, as a browser drives it: SoftHSM2 tokens planted with
// seal records through pkcs11-tool, the dialogs answered through ZELVANE_UI_SCRIPT, and a whole
// re-issue run by zelvane-nmclient from a script and checked with pkcs11-tool afterwards.
#include "platform/crypt/WinCrypt.h"
#include "sdk/access/CertificateQuery.h"
#include "tests/support/QuietConversation.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/SealRecords.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers the PIN dialog. Rows that should be turned away before a PIN is needed pass an empty
// script instead, and the re-issue test appends its certificate choice after a semicolon.
constexpr char kPinAnswer[] = "210:type=211/pin-Zv7q9341,press=ok";
// The explicit length keeps the zero bytes, which would otherwise end the text: 8 signature bytes,
// 4 length bytes and 4 for IHDR make 16.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);

SealRecord Seal(const std::string& user)
{
    // Only the user tells one planted seal from another. SubjectOnTheKey rebuilds records through
    // this function, so a change to the other fields reaches both sides of its comparison.
    return MakeSealRecord(kPng, user, "中国印章公司", "合同专用章", "CN=old,O=seal");
}

std::string Answer(const char* function, long code, const std::string& result)
{
    // The result goes in as raw JSON, so a text must bring its own quotes. Any code but 0 discards
    // it and puts false there, which is why failures pass "": Answer("GetSealCount", -1, "") gives
    // {"function":"GetSealCount","errorcode":-1,"result":false}.
    return std::string(R"({"function":")") + function + R"(","errorcode":)" + std::to_string(code) +
           R"(,"result":)" + (code != 0 ? "false" : result) + "}";
}

std::string Description(const std::string& text)
{
    // The text must already be escaped as JSON, since only the quotes are added here.
    return Answer("GetLastErrorDesc", 0, "\"" + text + "\"");
}

// Codes are spelled as the signed decimals the JSON carries, because long may be wider than 32
// bits and 0x80070057 would then print as a positive number.
constexpr long kInvalidArg = -2147024809; // E_INVALIDARG
constexpr long kNotAString = -1610141180; // 0xA0073204, the parameter reader's
// In a raw string the \n stays a backslash and an n, which is how the line break looks inside the
// JSON response.
constexpr char kSuccess[] = R"(The operation completed successfully.\n(0x00000000))";
// A bare library name is enough because Converse points ZELVANE_PKCS11_DIR at its folder.
constexpr char kSoftHsm[] = R"({"function":"SetP11Name","params":["libsofthsm2.so"]})";
constexpr char kCount[] = R"({"function":"GetSealCount","params":[]})";
constexpr char kDesc[] = R"({"function":"GetLastErrorDesc","params":[]})";

std::string ReadText(const std::string& path)
{
    // A file that cannot be opened reads as "", so a caller that checks for the absence of
    // something must also check that something is there.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OrvellaHost : public ::testing::Test {
protected:
    // Runs one conversation and returns the responses in order. Settings the host depends on are
    // listed here by hand; LC_ALL=C pins the language, as the descriptions are compared word for
    // word in English.
    std::vector<std::string> Converse(const std::vector<std::string>& requests,
                                      const std::string& uiScript)
    {
        // The host draws its dialogs with fontconfig, whose live arrays the leak checker misreads.
        return ConverseQuietly(ZELVANE_ORVELLA_HOST_PROGRAM,
                               {"LC_ALL=C", "ZELVANE_HOME=" + m_home.Path(),
                                "ZELVANE_PKCS11_DIR=/usr/lib/softhsm",
                                "ZELVANE_UI_SCRIPT=" + uiScript,
                                "LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS},
                               requests);
    }

    // Lives in the base class so that it is constructed before the members of OrvellaReissue, one
    // of which reads its path. The rows of the edge test share one home, though each has its own
    // token.
    TempDir m_home;
};

// What a page meets at the commands' edges, each row on a fresh host and token holding two
// seals and one data object that is no seal.
TEST_F(OrvellaHost, CommandsAnswerAtTheirEdges)
{
    const struct {
        const char* what;
        // False leaves only the object that is no seal, so the re-issue has nothing to work on and
        // its description becomes 0x80070002.
        bool bSeals;
        std::string uiScript;
        std::vector<std::string> requests;
        // Paired with the requests by position. A wrong parameter count answers -1 and leaves the
        // last error alone, so the description after it is still kSuccess, while an empty module
        // name answers kInvalidArg and is described as such. The frame's fallback rows are spelled
        // out because they have a space after each comma, which Answer does not write.
        std::vector<std::string> responses;
    } rows[] = {
        {"names in lower case, answered as the table writes them",
         true,
         kPinAnswer,
         {R"({"function":"setp11name","params":["libsofthsm2.so"]})",
          R"({"function":"GETSEALCOUNT","params":[]})"},
         {Answer("SetP11Name", 0, "true"), Answer("GetSealCount", 0, "2")}},
        {"a count with a parameter does not reach the token",
         true,
         "",
         {kSoftHsm, R"({"function":"GetSealCount","params":["libsofthsm2.so"]})", kDesc},
         {Answer("SetP11Name", 0, "true"), Answer("GetSealCount", -1, ""), Description(kSuccess)}},
        {"an empty module name is the agent's refusal",
         true,
         "",
         {R"({"function":"SetP11Name","params":[""]})", kDesc},
         {Answer("SetP11Name", kInvalidArg, ""),
          Description(R"(The parameter is incorrect.\n(0x80070057))")}},
        {"a name setter wants exactly one parameter",
         true,
         "",
         {R"({"function":"SetP11Name","params":["libsofthsm2.so","x"]})",
          R"({"function":"SetP11Name","params":[]})",
          R"({"function":"SetCSPName","params":["a","b"]})", kDesc},
         {Answer("SetP11Name", -1, ""), Answer("SetP11Name", -1, ""), Answer("SetCSPName", -1, ""),
          Description(kSuccess)}},
        {"a name that is no text is the reader's refusal",
         true,
         "",
         {R"({"function":"SetP11Name","params":[7]})",
          R"({"function":"SetCSPName","params":[{"param":true}]})"},
         {Answer("SetP11Name", kNotAString, ""), Answer("SetCSPName", kNotAString, "")}},
        {"names inside param objects",
         true,
         kPinAnswer,
         {R"({"function":"SetP11Name","params":[{"param":"libsofthsm2.so"}]})",
          R"({"function":"SetCSPName","params":[{"param":"ZELVANE SM2 CSP v1.0"}]})", kCount},
         {Answer("SetP11Name", 0, "true"), Answer("SetCSPName", 0, "true"),
          Answer("GetSealCount", 0, "2")}},
        {"a failed re-issue answers -1 and its description the agent's code",
         false,
         kPinAnswer,
         {kSoftHsm, R"({"function":"UpdateSeal","params":[]})", kDesc, kDesc},
         {Answer("SetP11Name", 0, "true"), Answer("UpdateSeal", -1, ""),
          Description(R"(The system cannot find the file specified.\n(0x80070002))"),
          Description(R"(The system cannot find the file specified.\n(0x80070002))")}},
        {"a re-issue or a description with a parameter",
         true,
         "",
         {kSoftHsm, R"({"function":"UpdateSeal","params":[1]})",
          R"({"function":"GetLastErrorDesc","params":[""]})"},
         {Answer("SetP11Name", 0, "true"), Answer("UpdateSeal", -1, ""),
          Answer("GetLastErrorDesc", kInvalidArg, "")}},
        {"no module named: the count fails, the version stays",
         true,
         "",
         {R"({"function":"GetVersion","params":[]})", kCount, kDesc,
          R"({"function":"getversion","params":[]})",
          R"({"function":"GetVersion","params":["x"]})"},
         {Answer("GetVersion", 0, R"("3.4.0.1")"), Answer("GetSealCount", -1, ""),
          Description(R"(The parameter is incorrect.\n(0x80070057))"),
          Answer("GetVersion", 0, R"("3.4.0.1")"), Answer("GetVersion", -1, "")}},
        {"no params member, and a command of another host: the frame's fallback",
         true,
         "",
         {R"({"function":"GetSealCount"})", R"({"function":"GetSealImage","params":[]})"},
         {R"({"function":"", "errorcode":-2146893779, "result":false})",
          R"({"function":"GetSealImage", "errorcode":-2146893779, "result":false})"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Constructed inside the loop so that no row sees objects or state another row left on the
        // token.
        SoftHsmToken token;
        ASSERT_TRUE(token.Ready());
        if (row.bSeals) {
            ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(Seal("first"))));
            ASSERT_TRUE(token.PlantDataObject(EncodeSealRecord(Seal("second"))));
        }
        // Planted in every row: a count of 2 with the seals present shows that this third object
        // is passed over.
        ASSERT_TRUE(token.PlantDataObject({'n', 'o'}, "Other", "APP"));
        // Comparing whole vectors also catches a missing or surplus response. EXPECT lets the
        // remaining rows run after a mismatch.
        EXPECT_EQ(row.responses, Converse(row.requests, row.uiScript));
    }
}

// The demo profile and a second RSA signing certificate (made by openssl, imported from a
// PKCS#12 file) in the store and on the key, so the re-issue asks which one the seal is for.
class OrvellaReissue : public OrvellaHost {
protected:
    void SetUp() override
    {
        // The store program finds its home through the inherited ZELVANE_HOME, which m_homeSetting
        // has already set when SetUp runs.
        ASSERT_EQ(0, std::system(ZELVANE_STORE_PROGRAM " demo >/dev/null 2>&1"));
        const std::string dir = m_home.Path();
        // The steps are chained with && so that the first failure makes the whole command
        // non-zero. The cd keeps the key, certificate and PFX files inside the temporary home, and
        // the password variable is set for the import alone.
        const std::string make =
            "cd '" + dir +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30 "
            "-subj '/C=CN/O=Orvella Test/CN=Orvella Seal Signer' "
            "-addext keyUsage=critical,digitalSignature >/dev/null 2>&1 && "
            "openssl pkcs12 -export -inkey k.pem -in c.pem -out s.pfx -passout pass:pfx-8817 "
            ">/dev/null 2>&1 && rm k.pem && ZELVANE_PFX_PASSWORD=pfx-8817 " ZELVANE_STORE_PROGRAM
            " import-pfx s.pfx >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(make.c_str()));
        ASSERT_TRUE(m_token.Ready());
        HCERTSTORE hStore = CertOpenSystemStoreW(0, u"MY");
        ASSERT_NE(nullptr, hStore);
        // Each call frees the context passed in, so the loop needs no release of its own as long
        // as it runs to the end. Checks inside it are EXPECTs because an ASSERT would return with
        // the context and the store still open.
        for (PCCERT_CONTEXT p = CertEnumCertificatesInStore(hStore, nullptr); p != nullptr;
             p = CertEnumCertificatesInStore(hStore, p)) {
            // The label takes the number of subjects gathered so far, giving cert0, cert1 and
            // cert2; the subject is appended only afterwards.
            EXPECT_TRUE(m_token.PlantCertificate(
                Bytes(p->pbCertEncoded, p->pbCertEncoded + p->cbCertEncoded),
                "cert" + std::to_string(m_subjects.size())));
            LPWSTR pwsz = nullptr;
            DWORD cch = 0;
            EXPECT_EQ(VELM_OK, QueryCertContextInfo(p, QUERYID_SUBJECT_FULL, &pwsz, &cch));
            // Takes over the array the query allocated. After a failed query the pointer is still
            // null and the subject becomes "", so the list keeps one entry per certificate.
            std::unique_ptr<WCHAR[]> subject(pwsz);
            std::u16string wide(subject != nullptr ? subject.get() : u"");
            m_subjects.emplace_back(wide.begin(), wide.end()); // the names are ASCII
        }
        CertCloseStore(hStore, 0);
        // The imported certificate plus two from the demo profile. A smaller number means that a
        // step above left the store incomplete.
        ASSERT_EQ(3u, m_subjects.size());
        ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(Seal("first"))));
        ASSERT_TRUE(m_token.PlantDataObject(EncodeSealRecord(Seal("second"))));
        ASSERT_TRUE(m_token.PlantDataObject({'n', 'o'}, "Other", "APP"));
    }

    // The subject of the seal on the key, as pkcs11-tool reads it, when the record is one of
    // the planted seals with only the subject changed to one of the store's; "" otherwise.
    std::string SubjectOnTheKey()
    {
        // Tries each pairing of the 2 users with the 3 subjects and compares the encoded bytes, so
        // a change in any field other than the subject matches nothing. An untouched seal matches
        // nothing either, since its CN=old subject belongs to no certificate in the store.
        const Bytes written = m_token.ReadDataObject("Label0000");
        for (const char* user : {"first", "second"})
            for (const std::string& subject : m_subjects) {
                SealRecord expected = Seal(user);
                expected.subject = subject;
                if (EncodeSealRecord(expected) == written) return subject;
            }
        return "";
    }

    // Must follow m_home and precede SetUp's child processes, which inherit the variable.
    ScopedSetting m_homeSetting{"ZELVANE_HOME", m_home.Path().c_str()};
    SoftHsmToken m_token;
    std::vector<std::string> m_subjects;
};

// The page's whole re-issue from the script, every trace flag on; then a second re-issue for
// the other candidate rewrites the subject again.
TEST_F(OrvellaReissue, TheScriptReissuesTheFirstSealForTheChosenCertificate)
{
    const std::string trace = m_home.Path() + "/trace.txt";
    {
        // The PIN once for the whole run: it stays cached from the first count to the last.
        ScopedSetting script("ZELVANE_UI_SCRIPT",
                             (std::string(kPinAnswer) + ";101:row=1001/0,press=ok").c_str());
        // These settings reach the client through the environment that std::system passes on. They
        // are confined to this block because the second re-issue gets its own from Converse.
        ScopedSetting folder("ZELVANE_PKCS11_DIR", kSoftHsmFolder);
        ScopedSetting locale("LC_ALL", "C");
        ScopedSetting lsan("LSAN_OPTIONS", "suppressions=" ZELVANE_LSAN_SUPPRESSIONS);
        ScopedSetting flags("ZELVANE_TRACE", "0xF");
        ScopedSetting file("ZELVANE_TRACE_FILE", trace.c_str());
        const std::string log = m_home.Path() + "/nmclient.log";
        const std::string command =
            std::string(ZELVANE_NMCLIENT_PROGRAM " " ZELVANE_ORVELLA_HOST_PROGRAM
                                                 " " ZELVANE_ORVELLA_SCRIPT " >") +
            log + " 2>&1";
        // The client's output is read into the message only when the run fails.
        EXPECT_EQ(0, std::system(command.c_str())) << ReadText(log);
    }
    // The token may list objects in any order, so they are sorted before the comparison.
    std::vector<std::string> objects = m_token.ListDataObjects();
    std::sort(objects.begin(), objects.end());
    // Two seals went in and one is left, while the object that is no seal survives the re-issue.
    EXPECT_EQ((std::vector<std::string>{"Label0000/ZODA", "Other/APP"}), objects);
    // The seal kept is whichever the token lists first; only its subject is new.
    const std::string firstChoice = SubjectOnTheKey();
    EXPECT_NE("", firstChoice) << "the record read back is no planted seal with a new subject";
    const std::string traced = ReadText(trace);
    // Shows that the trace was written. Without it, a missing or empty file would pass the PIN
    // check below.
    EXPECT_NE(std::string::npos, traced.find("nmUpdateSeal"));
    EXPECT_EQ(std::string::npos, traced.find(kUserPin));

    // A new host process has no cached PIN, so the script answers that dialog again, then picks
    // row 1 where the first run picked row 0.
    EXPECT_EQ((std::vector<std::string>{Answer("SetP11Name", 0, "true"),
                                        Answer("UpdateSeal", 0, "true")}),
              Converse({kSoftHsm, R"({"function":"UpdateSeal","params":[]})"},
                       std::string(kPinAnswer) + ";101:row=1001/1,press=ok"));
    const std::string secondChoice = SubjectOnTheKey();
    EXPECT_NE("", secondChoice);
    // Differing subjects show that the second choice was written, not merely that the first record
    // was still readable.
    EXPECT_NE(firstChoice, secondChoice);
    // The second re-issue must replace the seal object, not add another beside it.
    objects = m_token.ListDataObjects();
    std::sort(objects.begin(), objects.end());
    EXPECT_EQ((std::vector<std::string>{"Label0000/ZODA", "Other/APP"}), objects);
}

} // namespace
