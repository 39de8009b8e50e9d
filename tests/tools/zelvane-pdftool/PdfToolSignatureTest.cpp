// zelvane-pdftool verify and remove as a user runs them, over the verification fixtures, with
// the test root put into a fresh user state by zelvane-store; removal checked with cmp.
#include "tests/pdf/engine/SigFixtures.h"
#include "tests/support/CommandRun.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace {

class PdfToolSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, Run(std::string(ZELVANE_STORE_PROGRAM) + " import-cert ROOT " +
                         SigFixture("root.der") + " >/dev/null")
                         .status);
    }
    CommandRun Run(const std::string& command)
    {
        return RunCommandLine("ZELVANE_HOME='" + m_home.Path() + "' " + command);
    }
    CommandRun Tool(const std::string& args)
    {
        return Run(std::string(ZELVANE_PDFTOOL_PROGRAM) + " " + args + " 2>/dev/null");
    }
    std::string Copy(const std::string& name)
    {
        std::string path = m_files.Path() + "/" + name;
        std::ofstream(path, std::ios::binary) << ReadWholeFile(SigFixture(name));
        return path;
    }

    // A self-signed signing certificate with its key as STEM.pem, STEM.key and STEM.p12 (password
    // "s"), made by openssl.
    void MakeSigner(const std::string& stem, const std::string& commonName)
    {
        ASSERT_EQ(0,
                  RunCommandLine("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" +
                                 commonName + "' -addext keyUsage=digitalSignature -keyout " +
                                 stem + ".key -out " + stem +
                                 ".pem 2>/dev/null && openssl pkcs12 -export -inkey " + stem +
                                 ".key -in " + stem + ".pem -out " + stem + ".p12 -passout pass:s")
                      .status);
    }
    // The tool with the leak checker told of the system libraries' own leaks.
    std::string ToolCommand() const
    {
        const char* source = std::getenv("ZELVANE_SOURCE_DIR");
        return "LSAN_OPTIONS=suppressions='" + std::string(source != nullptr ? source : ".") +
               "/tests/support/lsan.supp' " + ZELVANE_PDFTOOL_PROGRAM;
    }

    TempDir m_home, m_files;
};

// Each field's codes on one line and what they mean in words on the next.
TEST_F(PdfToolSignatureTest, VerifyReportsEveryFieldAndExitsZeroOnlyWhenAllAreValidAndTrusted)
{
    struct Row {
        const char* file;
        int status;
        std::vector<std::string> parts;
        int integrityStatus = -1; // with --integrity; -1: as without
    };
    const Row rows[] = {
        {"rsa1.pdf",
         0,
         {"field=Sig1\tstatus=0\tsubfilter=1\thash=SHA256\tcert=0x00000000", "tsflags=-",
          "\n  intact; signer's certificate chains to a root of the ROOT store; no time stamp\n"}},
        {"sm2-6-ts.pdf",
         0,
         {"status=0\tsubfilter=6\thash=SM3", "tsflags=0\ttstime=", "tsa=Zelvane Test TSA",
          "; time stamp valid\n"}},
        {"mutool.pdf", 0, {"status=0\tsubfilter=1\thash=SHA1\tcert=0x00000000"}},
        {"pdfsig.pdf", 0, {"status=0\tsubfilter=1\thash=SHA256\tcert=0x00000000"}},
        // Intact, but nobody vouches for the signer: 3, or 0 when only integrity is asked.
        {"stranger.pdf",
         3,
         {"status=0", "cert=0xA0071033", "signer unknown: the chain does not reach a root"},
         0},
        {"expired-now.pdf", 3, {"status=0", "cert=0xA0071031", "outside its validity"}, 0},
        {"forged-signer.pdf", 3, {"status=0", "cert=0xA0071033"}, 0},
        {"cades.pdf", 1, {"status=-1\tsubfilter=9"}},
        {"range-off-by-one.pdf", 1, {"status=2", "  altered: "}},
        {"contents-junk.pdf", 1, {"error=0x80090005\n  unreadable\n"}},
        {"between.pdf", 1, {"field=Sig1\tstatus=2", "field=Sig2\tstatus=0"}},
        {"blank.pdf",
         1,
         {"field=Sig1\tstatus=-2\tsubfilter=0\n  an empty signature field",
          "field=Sig3\tstatus=-2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        CommandRun run = Tool("verify " + SigFixture(row.file));
        EXPECT_EQ(row.status, run.status);
        for (const std::string& part : row.parts)
            EXPECT_NE(std::string::npos, run.out.find(part)) << run.out;
        EXPECT_EQ(row.integrityStatus < 0 ? row.status : row.integrityStatus,
                  Tool("verify " + SigFixture(row.file) + " --integrity").status);
    }
    EXPECT_EQ(2, Tool("verify " + SigFixture("rsa1.pdf") + " --trust").status);
}

TEST_F(PdfToolSignatureTest, RemoveGivesBackEarlierFiles)
{
    const std::string base = ReadWholeFile(SigFixture("base.pdf"));
    std::string original = m_files.Path() + "/original.pdf";
    std::ofstream(original, std::ios::binary) << base.substr(0, base.rfind("%%EOF") + 5);
    struct Row {
        const char* file;
        std::string args;
        std::string expected;
    };
    const Row rows[] = {
        {"rsa1.pdf", "--last", original},
        {"three.pdf", "--all", original},
        {"three.pdf", "--field Sig2", SigFixture("rsa1.pdf")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + row.args);
        std::string path = Copy(row.file);
        EXPECT_EQ(0, Tool("remove " + path + " " + row.args).status);
        EXPECT_EQ(0, RunCommandLine("cmp -s " + path + " " + row.expected).status);
    }
    // A lying /ByteRange of the older signature points inside its revision: nothing is cut.
    std::string lying = Copy("lying-range.pdf");
    CommandRun refused =
        Run(std::string(ZELVANE_PDFTOOL_PROGRAM) + " remove " + lying + " --last 2>&1");
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.out.find("0x800701E7")) << refused.out;
    EXPECT_EQ(0, RunCommandLine("cmp -s " + lying + " " + SigFixture("lying-range.pdf")).status);
    std::string blank = Copy("blank.pdf");
    EXPECT_EQ(1, Tool("remove " + blank + " --last").status);
    EXPECT_EQ(2, Tool("remove " + blank).status);
}

// sign --subject takes the one certificate the subject names at once; where several match it
// asks the selection, which a script answers and which, with nobody to answer, ends cancelled
// and says so. pdfsig names the signer.
TEST_F(PdfToolSignatureTest, SubjectWithSeveralMatchesAsksTheSelection)
{
    const std::string dir = m_files.Path();
    for (const char* name : {"One", "Two"}) {
        const std::string stem = dir + "/" + name;
        MakeSigner(stem, std::string("Subject ") + name);
        ASSERT_EQ(0, Run("ZELVANE_PFX_PASSWORD=s " + std::string(ZELVANE_STORE_PROGRAM) +
                         " import-pfx " + stem + ".p12 >/dev/null")
                         .status);
    }
    struct Row {
        const char* what;
        const char* subject;
        const char* script; // null: none, so nobody answers
        int status;
        const char* signer; // pdfsig's common name of the signer
        const char* says;   // on standard error
    };
    const Row rows[] = {
        {"one match", "Subject One", nullptr, 0, "Subject One", ""},
        {"two, the script picks the second row", "Subject", "101:row=1,press=ok", 0, "Subject Two",
         ""},
        {"two and nobody to choose", "Subject", nullptr, 1, nullptr,
         "several certificates match \"Subject\""},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string out = dir + "/out" + std::to_string(++n) + ".pdf";
        std::string env = "env -u ZELVANE_UI_SCRIPT ";
        if (row.script != nullptr) env += "ZELVANE_UI_SCRIPT='" + std::string(row.script) + "' ";
        CommandRun run = Run(env + ToolCommand() + " sign " + SigFixture("base.pdf") + " " + out +
                             " --subject '" + row.subject + "' 2>&1");
        EXPECT_EQ(row.status, run.status) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(row.says)) << run.out;
        if (row.signer == nullptr) {
            EXPECT_NE(std::string::npos, run.out.find("0xA0071002")) << run.out;
            EXPECT_NE(0, access(out.c_str(), F_OK));
            continue;
        }
        CommandRun pdfsig = RunCommandLine("pdfsig " + out);
        EXPECT_NE(std::string::npos,
                  pdfsig.out.find("Signer Certificate Common Name: " + std::string(row.signer)))
            << pdfsig.out;
        EXPECT_NE(std::string::npos, pdfsig.out.find("Signature is Valid.")) << pdfsig.out;
    }
}

// A signing that cannot go on says why in words: the key file's password, the hash the key
// cannot use, and the time-stamp server that cannot be reached, refuses or is not trusted.
// MD5 signs, with a warning, since verifiers commonly reject it.
TEST_F(PdfToolSignatureTest, SigningFailuresNameTheirCause)
{
    const std::string stem = m_files.Path() + "/signer";
    MakeSigner(stem, "Cause Signer");
    RefusingLoopbackPort refusing;
    LoopbackHttpServer refusal([](const LoopbackRequest&) {
        HttpReply reply;
        reply.status = 500;
        return reply;
    });
    OpensslWebServer untrusted(m_files.Path(), stem + ".pem", stem + ".key", "");
    ASSERT_NE(0, untrusted.Port());
    struct Row {
        const char* what;
        std::string env;
        std::string args;
        int status;
        const char* says;
    };
    const std::string pfx = " --pfx " + stem + ".p12";
    const Row rows[] = {
        {"wrong password", "ZELVANE_PFX_PASSWORD=wrong", pfx, 1,
         "no signing certificate: wrong password for "},
        // setsid: no terminal to ask on.
        {"no password", "env -u ZELVANE_PFX_PASSWORD setsid -w env", pfx, 1,
         ": set ZELVANE_PFX_PASSWORD or run on a terminal"},
        {"sm3 with an RSA key", "ZELVANE_PFX_PASSWORD=s", pfx + " --hash sm3", 1,
         "--hash sm3 needs an SM2 key"},
        {"md5", "ZELVANE_PFX_PASSWORD=s", pfx + " --hash md5", 0, "reject MD5 signatures"},
        {"server refuses the connection", "ZELVANE_PFX_PASSWORD=s",
         pfx + " --tsa http://127.0.0.1:" + std::to_string(refusing.Port()) + "/", 1,
         "(0xA0071112): the time-stamp server cannot be reached"},
        {"server refuses the request", "ZELVANE_PFX_PASSWORD=s", pfx + " --tsa " + refusal.Url(), 1,
         "(0xA0071112): the time-stamp server refused the request"},
        {"server not trusted", "ZELVANE_PFX_PASSWORD=s",
         pfx + " --tsa https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/", 1,
         "(0xA0071112): the time-stamp server's certificate is not trusted"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string out = m_files.Path() + "/cause" + std::to_string(++n) + ".pdf";
        CommandRun run = Run(row.env + " " + ToolCommand() + " sign " + SigFixture("base.pdf") +
                             " " + out + row.args + " 2>&1 </dev/null");
        EXPECT_EQ(row.status, run.status) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(row.says)) << run.out;
        EXPECT_EQ(row.status == 0, access(out.c_str(), F_OK) == 0);
    }
}

} // namespace
