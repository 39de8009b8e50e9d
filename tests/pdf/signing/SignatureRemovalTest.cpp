// Removing signatures from copies of the files the verification fixture maker signed: the
// file cut back must be the earlier file byte for byte, and a file that changed on disk, or
// whose previous revision cannot be found, is left as it was.
#include "pdf/signing/SignatureRemoval.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"
#include "tests/pdf/engine/SigFixtures.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sys/stat.h>

namespace {

// The file up to and including its last "%%EOF".
std::string UpToEof(const std::string& file)
{
    // The marker is five characters long, so "x%%EOF\n" gives position 1, a length of 6 and
    // "x%%EOF", without the line end. The text must contain a marker: npos + 5 would wrap to 4.
    return file.substr(0, file.rfind("%%EOF") + 5);
}

class SignatureRemovalTest : public ::testing::Test {
protected:
    // A copy of the fixture, opened.
    PdfEngineImpl* Open(const std::string& name)
    {
        m_path = m_dir.Path() + "/" + name;
        // The stream is a temporary, so the copy is flushed and closed at the end of this
        // statement, before the engine opens it. Opening the same name again overwrites the copy,
        // so each round of a loop starts from the fixture's bytes.
        std::ofstream(m_path, std::ios::binary) << ReadWholeFile(SigFixture(name));
        WCHAR* wide = str::ToWide(m_path.c_str(), CP_UTF8);
        // The fixture owns the engine, so the pointer handed out lasts only until the next Open. A
        // null result stays null through the cast.
        m_engine.reset(static_cast<PdfEngineImpl*>(PdfEngine::CreateFromFile(wide)));
        free(wide);
        return m_engine.get();
    }
    std::string Now() const { return ReadWholeFile(m_path); }

    // Declared before the engine and so destroyed after it: the engine is gone by the time the
    // directory is.
    TempDir m_dir;
    std::string m_path;
    std::unique_ptr<PdfEngineImpl> m_engine;
};

TEST_F(SignatureRemovalTest, OnceSignedFileGoesBackToTheOriginal)
{
    const std::string original = UpToEof(ReadWholeFile(SigFixture("base.pdf")));
    // With a single signature, removing the last and removing all must end in the same bytes.
    for (bool last : {true, false}) {
        SCOPED_TRACE(last ? "last" : "all");
        PdfEngineImpl* engine = Open("rsa1.pdf");
        ASSERT_NE(nullptr, engine);
        // An uncommon mode, so that a replacement created with ordinary default permissions would
        // show in the check below.
        ASSERT_EQ(0, chmod(m_path.c_str(), 0604));
        struct stat before {};
        ASSERT_EQ(0, stat(m_path.c_str(), &before));
        EXPECT_EQ(VELM_OK,
                  last ? RemoveLastSignature(engine) : RemoveAllSignatures(engine, nullptr));
        // Compared inside EXPECT_TRUE so that a failure doesn't print two whole PDFs.
        EXPECT_TRUE(original == Now());
        // Replaced by a new file of the same mode, never cut in place; nothing left beside it.
        struct stat after {};
        ASSERT_EQ(0, stat(m_path.c_str(), &after));
        EXPECT_NE(before.st_ino, after.st_ino);
        EXPECT_EQ(0604u, after.st_mode & 07777);
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
            files += entry.path() != m_path;
        EXPECT_EQ(0u, files);
    }
}

TEST_F(SignatureRemovalTest, RemovingOneSignatureRemovesThoseAfterIt)
{
    struct Row {
        int index;
        std::string expected;
    };
    // Indexes count from 0 in signing order. Removing index 1 of three also drops index 2, which
    // leaves the file as it was after its first signature, the bytes of rsa1.pdf.
    const Row rows[] = {
        {2, ReadWholeFile(SigFixture("two.pdf"))},
        {1, ReadWholeFile(SigFixture("rsa1.pdf"))},
        {0, UpToEof(ReadWholeFile(SigFixture("base.pdf")))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        PdfEngineImpl* engine = Open("three.pdf");
        ASSERT_NE(nullptr, engine);
        ASSERT_EQ(3u, engine->GetSignedSignatures()->Size());
        EXPECT_EQ(VELM_OK, RemoveSignature(engine, (*engine->GetSignedSignatures())[row.index]));
        EXPECT_TRUE(row.expected == Now());
    }
}

TEST_F(SignatureRemovalTest, CutsRightAfterEofOfACrLfRevision)
{
    PdfEngineImpl* engine = Open("crlf.pdf");
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(VELM_OK, RemoveLastSignature(engine));
    // The expected text stops at the F of the marker, so a CR LF kept after it would fail here.
    EXPECT_TRUE(UpToEof(ReadWholeFile(SigFixture("crlf-base.pdf"))) == Now());
}

TEST_F(SignatureRemovalTest, FailuresLeaveTheFileAsItWas)
{
    {
        SCOPED_TRACE("blank lines before the revision");
        PdfEngineImpl* engine = Open("blank-lines.pdf");
        ASSERT_NE(nullptr, engine);
        EXPECT_EQ(REMOVAL_E_NO_EOF, RemoveLastSignature(engine));
        EXPECT_TRUE(ReadWholeFile(SigFixture("blank-lines.pdf")) == Now());
    }
    {
        SCOPED_TRACE("an older signature's /ByteRange ending inside its revision");
        PdfEngineImpl* engine = Open("lying-range.pdf");
        ASSERT_NE(nullptr, engine);
        EXPECT_EQ(REMOVAL_E_BAD_REVISION_SIZE, RemoveLastSignature(engine));
        EXPECT_TRUE(ReadWholeFile(SigFixture("lying-range.pdf")) == Now());
    }
    {
        SCOPED_TRACE("no signature");
        PdfEngineImpl* engine = Open("blank.pdf");
        ASSERT_NE(nullptr, engine);
        EXPECT_EQ(REMOVAL_E_NO_SIGNATURE, RemoveLastSignature(engine));
        EXPECT_EQ(REMOVAL_E_NO_SIGNATURE, RemoveAllSignatures(engine, nullptr));
    }
    {
        SCOPED_TRACE("replaced on disk");
        PdfEngineImpl* engine = Open("two.pdf");
        ASSERT_NE(nullptr, engine);
        const std::string other = ReadWholeFile(SigFixture("three.pdf"));
        // This has to follow Open: the engine has already read two.pdf when the bytes under the
        // same path change. Truncating keeps the inode, so an inode comparison alone could not
        // notice the change.
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << other;
        EXPECT_EQ(REMOVAL_E_FILE_REPLACED, RemoveLastSignature(engine));
        EXPECT_TRUE(other == Now());
    }
}

} // namespace
