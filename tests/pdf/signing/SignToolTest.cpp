// zelvane-pdftool sign over fixtures of every structure a signer meets, each result checked by
// programs nobody here wrote: cmp for the untouched prefix, pdfsig and qpdf for the file, and
// openssl over the byte ranges taken out of it (cms for RSA, SM2 with its identity for SM2).
#include "tests/pdf/signing/SignFixtures.h"

#include <gtest/gtest.h>

namespace sign_test {
namespace {

TEST(SignToolTest, EachFixtureIsSignedOverItsWholeFileAndKeepsItsPrefix)
{
    TempDir dir;
    std::string seal = MakeSeal(dir.Path());
    struct Row {
        const char* name;
        std::string (*make)(const std::string& dir);
        std::string options;
        Kind kind;
    } rows[] = {
        {"classic xref, invisible", MakeClassic, "--pfx " + RsaPfx(), Kind::Rsa},
        {"xref stream, object streams", MakeObjectStreams, "--pfx " + RsaPfx(), Kind::Rsa},
        {"linearized", MakeLinearized, "--pfx " + RsaPfx() + " --hash sha512", Kind::Rsa},
        {"already updated", MakeUpdated, "--pfx " + RsaPfx(), Kind::Rsa},
        {"rotated 90, seal", MakeRotated,
         "--pfx " + RsaPfx() + " --rect 100,100,160,160 --image " + seal, Kind::Rsa},
        {"blank field, seal", MakeBlankField, "--pfx " + RsaPfx() + " --field Sig1 --image " + seal,
         Kind::Rsa},
        {"encrypted (AES-256)", MakeEncrypted, "--pfx " + RsaPfx() + " --reason Approved",
         Kind::Rsa},
        {"SM2 detached", MakeClassic, "--pfx " + Sm2Pfx(), Kind::Sm2Detached},
        {"SM2 attached", MakeClassic, "--pfx " + Sm2Pfx() + " --attached", Kind::Sm2Attached},
        {"SM2 policy 1 detached", MakeClassic, "--pfx " + Sm2Pfx() + " --policy 1",
         Kind::Sm2Detached},
        {"SM2 policy 1 attached", MakeClassic, "--pfx " + Sm2Pfx() + " --policy 1 --attached",
         Kind::Sm2Attached},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string in = row.make(dir.Path());
        std::string out = dir.Path() + "/signed.pdf";
        std::remove(out.c_str());
        CommandRun run = Tool("sign " + Quote(in) + " " + Quote(out) + " " + row.options);
        ASSERT_EQ(run.status, 0) << run.out;
        CheckSigned(in, out, row.kind);
    }
}

TEST(SignToolTest, RefusesWhatItCannotSignAndLeavesNoOutput)
{
    TempDir dir;
    std::string broken = MakeBroken(dir.Path());
    std::string before = ReadFile(broken);
    std::string out = dir.Path() + "/signed.pdf";
    CommandRun run = Tool("sign " + Quote(broken) + " " + Quote(out) + " --pfx " + RsaPfx());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("repair mode"), std::string::npos) << run.out;
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(ReadFile(broken), before);

    // OUT must be new: an existing file is never overwritten.
    std::string classic = MakeClassic(dir.Path());
    WriteFile(out, "keep");
    run = Tool("sign " + Quote(classic) + " " + Quote(out) + " --pfx " + RsaPfx());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadFile(out), "keep");
}

} // namespace
} // namespace sign_test
