// Signature verification over the files the fixture maker signed with "openssl cms" (RSA), the
// toolkit's SM2 encoder and "openssl ts" tokens, their broken and hostile variants, and the
// sign-time display. Every case runs in a fresh user state whose ROOT store holds the test root.
#include "pdf/engine/PdfSigInfo.h"
#include "platform/core/WinError.h"
#include "platform/crypt/WinCrypt.h"
#include "sdk/codec/ErrorCode.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/SigFixtures.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/ScopedSetting.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/obj_mac.h>

using namespace zelvane;

namespace {

// Verifies signatures in fixture files and checks the records that come back, the signature tree
// built from them and the texts for signing times. The test class points ZELVANE_HOME at its
// temporary directory and then fills the ROOT store, and single tests add further certificates
// where a chain or a time-stamp authority has to be found. Verify opens a file, picks one field
// and returns the result code together with the record. A code that is not negative comes with a
// record to read, even when the signature does not hold. The display tests at the end call the
// formatting functions without that setup.
void AddToStore(const char16_t* store, const std::string& derPath)
{
    std::string der = ReadWholeFile(derPath);
    // A fatal check leaves only this helper: the calling test is marked as failed but runs on.
    ASSERT_FALSE(der.empty()) << derPath;
    HCERTSTORE h =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    ASSERT_NE(nullptr, h);
    // Recorded without leaving the function, so that the store is closed on failure too. Replacing
    // an existing entry lets the same certificate be added twice.
    EXPECT_TRUE(CertAddEncodedCertificateToStore(
        h, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(h, 0);
}

// Lets a unique_ptr give the record back through pdf_drop_sig_info, where a plain delete would be
// wrong for memory from the engine's allocator.
struct SigInfoDeleter {
    void operator()(PdfSigInfo* i) const { pdf_drop_sig_info(i); }
};
using SigInfoPtr = std::unique_ptr<PdfSigInfo, SigInfoDeleter>;

// The info pointer is empty when the verification gave no record, so tests check it, or the code,
// before they read through it.
struct Outcome {
    ErrorCode rc = 0;
    SigInfoPtr info;
};

class PdfSigVerifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the first store is opened, so that the certificates land in this
        // test's own directory.
        m_home = std::make_unique<ScopedSetting>("ZELVANE_HOME", m_dir.Path().c_str());
        AddToStore(u"ROOT", SigFixture("root.der"));
    }

    // The signed field at index (oldest first), or the first blank one with index -1.
    Outcome Verify(const std::string& path, int index = 0)
    {
        Outcome out;
        // A record lives in its engine's allocator: earlier engines stay while their records may.
        if (m_engine) m_earlier.push_back(std::move(m_engine));
        m_engine = Open(path);
        if (!m_engine) {
            // Set here and not by the verification: -12345 marks a file that did not open, -54321
            // a field that is not in the list. Both are negative, so they cannot pass for a result
            // that has a record.
            out.rc = -12345;
            return out;
        }
        // A negative index chooses the list of blank fields and then means its first entry.
        Vec<PdfSignature*>* list =
            index < 0 ? m_engine->GetBlankSignatures() : m_engine->GetSignedSignatures();
        size_t at = index < 0 ? 0 : static_cast<size_t>(index);
        if (list->Size() <= at) {
            out.rc = -54321;
            return out;
        }
        PdfSigInfo* info = nullptr;
        out.rc = VerifyPdfSignature((*list)[at], &info);
        // Takes over the record whatever the code is; a null one leaves the pointer empty.
        out.info.reset(info);
        return out;
    }

    // Members are destroyed in reverse order: the engines go first, then the setting, and the
    // directory last. Keep m_dir at the top, as the others depend on it.
    TempDir m_dir;
    std::unique_ptr<ScopedSetting> m_home;
    std::vector<std::unique_ptr<PdfEngineImpl>> m_earlier;
    std::unique_ptr<PdfEngineImpl> m_engine;
};

std::string FileBytes(const std::string& name)
{
    return ReadWholeFile(SigFixture(name));
}

TEST_F(PdfSigVerifyTest, OurSignaturesVerifyWithHashCertificateAndToken)
{
    // The signer is the base name of the certificate file that the record must carry, and token
    // says whether a time stamp is expected.
    struct Row {
        const char* file;
        const char* signer;
        int nid;
        bool token;
    };
    // A "-ts" file expects the same digest and signer as the file without that ending; only the
    // token is added.
    const Row rows[] = {
        {"rsa1.pdf", "rsa", NID_sha256, false},     {"rsa1-noattr.pdf", "rsa", NID_sha256, false},
        {"rsa2.pdf", "rsa", NID_sha1, false},       {"rsa8.pdf", "rsa", NID_sha256, false},
        {"rsa1-ts.pdf", "rsa", NID_sha256, true},   {"rsa2-ts.pdf", "rsa", NID_sha1, true},
        {"sm2-4.pdf", "sm2", NID_sm3, false},       {"sm2-5.pdf", "sm2", NID_sm3, false},
        {"sm2-6.pdf", "sm2", NID_sm3, false},       {"sm2-7.pdf", "sm2", NID_sm3, false},
        {"sm2-4-ts.pdf", "sm2", NID_sm3, true},     {"sm2-5-ts.pdf", "sm2", NID_sm3, true},
        {"sm2-6-ts.pdf", "sm2", NID_sm3, true},     {"sm2-7-ts.pdf", "sm2", NID_sm3, true},
        {"capitals.pdf", "rsa", NID_sha256, false},
    };
    const time_t now = time(nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Outcome o = Verify(SigFixture(row.file));
        ASSERT_EQ(0, o.rc);
        ASSERT_TRUE(o.info);
        EXPECT_EQ(SIG_STATUS_VALID, o.info->status);
        EXPECT_EQ(row.nid, o.info->hashNid);
        EXPECT_EQ(VELM_OK, o.info->certStatus);
        // The whole DER encoding is compared. The length has to be given because DER may contain
        // zero bytes, at which a C string would end.
        EXPECT_EQ(FileBytes(std::string(row.signer) + ".der"),
                  std::string(reinterpret_cast<char*>(o.info->cert), o.info->certLength));
        // Fatal, since the checks below read through the time stamp.
        ASSERT_EQ(row.token, o.info->timeStamp != nullptr);
        if (row.token) {
            EXPECT_EQ(0u, o.info->timeStamp->flags);
            // The token may be up to three hours, 10800 seconds, older or newer than the clock.
            // The fixtures therefore have to be made shortly before the test runs.
            EXPECT_LE(std::llabs(o.info->timeStamp->genTime - now), 3 * 3600);
            EXPECT_STREQ("Zelvane Test TSA", o.info->timeStamp->tsaName);
            EXPECT_EQ(FileBytes("tsa/tsa-cert.der"),
                      std::string(reinterpret_cast<char*>(o.info->timeStamp->tsaCert),
                                  o.info->timeStamp->tsaCertLength));
        }
        // The date is kept in its PDF form: "D:" is 2 characters, the digits down to the seconds
        // are 14 and an offset such as +08'00' is 7, together 23.
        EXPECT_EQ(23u, std::strlen(o.info->signDate));
        EXPECT_EQ(4, o.info->reasonLength);
    }
}

TEST_F(PdfSigVerifyTest, SignaturesOfOtherProgramsVerify)
{
    // Each program picks its own digest.
    for (const auto& [file, nid] :
         {std::pair{"mutool.pdf", NID_sha1}, {"pdfsig.pdf", NID_sha256}}) {
        SCOPED_TRACE(file);
        Outcome o = Verify(SigFixture(file));
        ASSERT_EQ(0, o.rc);
        EXPECT_EQ(SIG_STATUS_VALID, o.info->status);
        EXPECT_EQ(VELM_OK, o.info->certStatus);
        EXPECT_EQ(nid, o.info->hashNid);
        EXPECT_EQ(FileBytes("rsa.der"),
                  std::string(reinterpret_cast<char*>(o.info->cert), o.info->certLength));
    }
}

TEST_F(PdfSigVerifyTest, StatusesAndCertificateStatuses)
{
    // The code and the two statuses are separate answers. A signature that does not hold, or holds
    // only in a repaired file, gives 1; a certificate that fails its own check leaves the code at
    // 0 and shows in certStatus alone.
    struct Row {
        const char* file;
        int index;
        ErrorCode rc;
        int status;
        ErrorCode certStatus;
    };
    const Row rows[] = {
        {"trailing1.pdf", 0, 0, SIG_STATUS_VALID, VELM_OK},
        {"trailing2.pdf", 0, 0, SIG_STATUS_VALID, VELM_OK},
        {"trailing3.pdf", 0, 1, SIG_STATUS_INVALID, VELM_OK},
        {"repaired.pdf", 0, 1, SIG_STATUS_VALID_REPAIRED, VELM_OK},
        {"stranger.pdf", 0, 0, SIG_STATUS_VALID, VELM_E_CHAIN_INCOMPLETE},
        {"expired-m.pdf", 0, 0, SIG_STATUS_VALID, VELM_OK},
        {"expired-now.pdf", 0, 0, SIG_STATUS_VALID, VELM_E_CHAIN_TIME_INVALID},
        {"two.pdf", 0, 0, SIG_STATUS_VALID, VELM_OK},
        {"two.pdf", 1, 0, SIG_STATUS_VALID, VELM_OK},
        // An unsigned revision between two signatures: only the older one is spoilt.
        {"between.pdf", 0, 1, SIG_STATUS_INVALID, VELM_OK},
        {"between.pdf", 1, 0, SIG_STATUS_VALID, VELM_OK},
        // The signed bytes hold, but /Contents carries more than the DER and its zeros.
        {"contents-tail.pdf", 0, 1, SIG_STATUS_INVALID, VELM_OK},
        // An SM2 signature whose signer info names another digest, or another certificate,
        // than the one verified.
        {"sm2-sha256-named.pdf", 0, 1, SIG_STATUS_INVALID, VELM_OK},
        {"sm2-other-serial.pdf", 0, 1, SIG_STATUS_INVALID, VELM_OK},
    };
    for (const Row& row : rows) {
        // The index is part of the trace because two.pdf and between.pdf each appear twice.
        SCOPED_TRACE(std::string(row.file) + " #" + std::to_string(row.index));
        Outcome o = Verify(SigFixture(row.file), row.index);
        ASSERT_EQ(row.rc, o.rc);
        ASSERT_TRUE(o.info);
        EXPECT_EQ(row.status, o.info->status);
        EXPECT_EQ(row.certStatus, o.info->certStatus);
    }
}

TEST_F(PdfSigVerifyTest, UnsignedAndUnsupportedFieldsAreReportedAsTheyAre)
{
    // Index -1 asks for the first blank field. It gives 1 and a record without a certificate, not
    // a failure.
    Outcome blank = Verify(SigFixture("blank.pdf"), -1);
    ASSERT_EQ(1, blank.rc);
    EXPECT_EQ(SIG_STATUS_UNSIGNED, blank.info->status);
    EXPECT_EQ(nullptr, blank.info->cert);
    // This field counts as signed, as it is found at index 0 of the signed list, but its subfilter
    // is one the verification does not handle.
    Outcome cades = Verify(SigFixture("cades.pdf"));
    ASSERT_EQ(1, cades.rc);
    EXPECT_EQ(SIG_STATUS_UNSUPPORTED, cades.info->status);
    EXPECT_EQ(SUBFILTER_UNSUPPORTED, cades.info->subFilter);
}

TEST_F(PdfSigVerifyTest, HostileFilesNeverVerify)
{
    const char* files[] = {
        "range-short-gap.pdf", "range-off-by-one.pdf", "range-reversed.pdf", "range-overlap.pdf",
        "range-negative.pdf",  "range-past-end.pdf",   "range-odd.pdf",      "range-gap-copy.pdf",
        "contents-zero.pdf",   "contents-junk.pdf",    "cut-inside.pdf",     "cut-end.pdf",
        "changed.pdf",         "sm2-rsa-oid.pdf",      "sha1-detached.pdf",  "trailing3.pdf",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        Outcome o = Verify(SigFixture(file));
        // A file may be refused by a negative code or by the status in its record, and either is
        // accepted. What must not come back is one of the two valid statuses.
        if (o.rc >= 0) {
            ASSERT_TRUE(o.info);
            EXPECT_NE(SIG_STATUS_VALID, o.info->status);
            EXPECT_NE(SIG_STATUS_VALID_REPAIRED, o.info->status);
        }
    }
    // A widget redefined after a later signature: the older signature no longer holds.
    Outcome redefined = Verify(SigFixture("redefined.pdf"), 0);
    ASSERT_TRUE(redefined.info);
    EXPECT_EQ(SIG_STATUS_INVALID, redefined.info->status);
    // /Contents that is not DER fails the whole check as bad data.
    EXPECT_EQ(NTE_BAD_DATA, Verify(SigFixture("contents-junk.pdf")).rc);
}

// A signed field whose /ByteRange text is filled in after the file is laid out, so that it
// describes the real position of /Contents (a placeholder of fixed width is replaced).
std::string SignedFieldDocument(const std::string& contentsHex, const std::string& extraPairs)
{
    // Object 4 is the form field and its widget in one, reached from both /Fields and the page's
    // /Annots; object 5 is the signature dictionary it points to.
    PdfWriter w = PdfWriter::Pages(1, "/AcroForm << /Fields [4 0 R] >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R] >>");
    w.Set(4, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (S) /Rect [0 0 10 10] /P 3 0 R "
             "/V 5 0 R >>");
    // Ten digits are reserved for each number. The real values are written at the same width, so
    // nothing behind them moves and the offsets in the file stay right.
    const std::string placeholder = "[0 0000000000 0000000000 0000000000" + extraPairs + "]";
    w.Set(5, "<< /Type /Sig /SubFilter /adbe.pkcs7.detached /ByteRange " + placeholder +
                 " /Contents <" + contentsHex + "> >>");
    std::string file = w.Build();
    // "/Contents <" has 11 characters, so adding 10 lands on the "<" itself.
    size_t lt = file.find("/Contents <") + 10;
    // The gap between the ranges is the hex text and its two angle brackets: "3000" makes it 4 + 2
    // = 6 bytes.
    size_t after = lt + contentsHex.size() + 2;
    char range[64];
    // The first range ends right before the "<" and the second runs from behind the ">" to the end
    // of the file.
    std::snprintf(range, sizeof range, "[0 %010zu %010zu %010zu", lt, after, file.size() - after);
    // Replaces everything up to the extra pairs and the closing bracket, which stay as they are.
    // Both the old and the new text are 35 characters: "[0 " and three numbers of ten digits with
    // two spaces between.
    file.replace(file.find(placeholder), placeholder.size() - extraPairs.size() - 1, range);
    return file;
}

// The signed length is the end of the second range; a field without a usable range has none.
TEST_F(PdfSigVerifyTest, SignedLength)
{
    struct Row {
        const char* range;
        unsigned int length;
    };
    // The first row gives 11082 + 77 = 11159. A negative offset or a single pair gives 0.
    const Row rows[] = {{"[0 840 11082 77]", 11159u}, {"[0 840 -5 77]", 0u}, {"[0 840]", 0u}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.range);
        PdfWriter w = PdfWriter::Pages(1, "/AcroForm << /Fields [4 0 R] >>");
        w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R] >>");
        w.Set(4, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (S) /Rect [0 0 10 10] /P 3 0 R "
                 "/V << /ByteRange " +
                     std::string(row.range) + " /Contents <3000> >> >>");
        std::string path = m_dir.Path() + "/length.pdf";
        ASSERT_TRUE(w.Write(path));
        m_engine = Open(path);
        ASSERT_TRUE(m_engine);
        fz_context* ctx = m_engine->Ctx();
        Vec<PdfSignature*>* blank = m_engine->GetBlankSignatures();
        Vec<PdfSignature*>* signedFields = m_engine->GetSignedSignatures();
        // A field with an unusable range may be listed as blank or as signed; the test accepts
        // either, since only the length matters here.
        PdfSignature* sig = signedFields->IsEmpty() ? (*blank)[0] : (*signedFields)[0];
        EXPECT_EQ(row.length, pdf_signature_signed_length(ctx, sig->widget));
        // The signature object has to give the same length as the function that reads the widget.
        EXPECT_EQ(row.length, sig->GetRevisionSize());
    }
}

// A huge /Contents and a huge /ByteRange: refused in bounded time.
TEST_F(PdfSigVerifyTest, HugeContentsAndPairCountsEndQuickly)
{
    // Each extra pair is an empty range of 4 characters, so the array grows by 400000 characters
    // without covering any more of the file.
    std::string manyPairs;
    for (int i = 0; i < 100000; ++i)
        manyPairs += " 0 0";
    struct Row {
        const char* name;
        std::string file;
    };
    // 16u << 21 is 33554432 hex digits, and two digits make a byte.
    const Row rows[] = {
        {"big", SignedFieldDocument(std::string(16u << 21, 'A'), "")}, // 16 MiB of /Contents
        {"many", SignedFieldDocument("3000", manyPairs)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = m_dir.Path() + "/" + row.name + ".pdf";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before Verify opens it.
        std::ofstream(path, std::ios::binary) << row.file;
        // A steady clock is not moved when the system time is set, which could otherwise falsify
        // the measurement.
        auto start = std::chrono::steady_clock::now();
        Outcome o = Verify(path);
        // Covers opening the file as well as checking it. The cast drops fractions, so 59.9
        // seconds count as 59.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        EXPECT_LT(seconds, 60);
        if (o.rc >= 0) {
            ASSERT_TRUE(o.info);
            EXPECT_NE(SIG_STATUS_VALID, o.info->status);
        }
    }
}

TEST_F(PdfSigVerifyTest, TokenFlags)
{
    struct Row {
        const char* file;
        DWORD flags;
    };
    // The flags are bits that add up: ts-both.pdf carries the two faults that ts-untrusted.pdf and
    // ts-copied.pdf show singly.
    const Row rows[] = {
        {"ts-untrusted.pdf", TIMESTAMP_TSA_UNTRUSTED},
        {"ts-copied.pdf", TIMESTAMP_IMPRINT_MISMATCH},
        {"ts-both.pdf", TIMESTAMP_TSA_UNTRUSTED | TIMESTAMP_IMPRINT_MISMATCH},
        {"ts-noeku.pdf", TIMESTAMP_TSA_UNTRUSTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Outcome o = Verify(SigFixture(row.file));
        ASSERT_EQ(0, o.rc);
        ASSERT_TRUE(o.info && o.info->timeStamp);
        EXPECT_EQ(row.flags, o.info->timeStamp->flags);
        // A doubtful token is reported in its flags only; the signature itself remains valid.
        EXPECT_EQ(SIG_STATUS_VALID, o.info->status);
    }
    // Here the failure is a negative code and not a flag, unlike in the rows above.
    EXPECT_EQ(VELM_E_ASN1_DECODE_FAILED, Verify(SigFixture("unsigned-attr.pdf")).rc);
    // The codec's plain numbers come out as failure codes: callers read the record whenever the
    // result is not negative.
    Outcome noAttr = Verify(SigFixture("ts-noattr.pdf"));
    EXPECT_LT(noAttr.rc, 0);
    EXPECT_FALSE(noAttr.info);
}

// A token without the authority's certificate is checked with the one the signature carries,
// or else the one in the user's stores; found nowhere, the signature is not verified.
TEST_F(PdfSigVerifyTest, TokenWithoutCertificateFindsTheAuthority)
{
    // Shared by both ways of finding the certificate: the one carried by the signature, and later
    // the one in the store. Its fatal checks leave the lambda only.
    auto expectStamped = [&](const char* file) {
        SCOPED_TRACE(file);
        Outcome o = Verify(SigFixture(file));
        ASSERT_EQ(0, o.rc);
        ASSERT_TRUE(o.info && o.info->timeStamp);
        EXPECT_EQ(SIG_STATUS_VALID, o.info->status);
        EXPECT_EQ(0u, o.info->timeStamp->flags);
        EXPECT_STREQ("Zelvane Test TSA", o.info->timeStamp->tsaName);
        EXPECT_EQ(FileBytes("tsa/tsa-cert.der"),
                  std::string(reinterpret_cast<char*>(o.info->timeStamp->tsaCert),
                              o.info->timeStamp->tsaCertLength));
    };
    expectStamped("ts-nocert-inside.pdf");
    // Must run before the certificate is added to the store below, because the same file verifies
    // from then on.
    Outcome missing = Verify(SigFixture("ts-nocert.pdf"));
    EXPECT_EQ(CRYPT_E_NOT_FOUND, missing.rc);
    EXPECT_FALSE(missing.info);
    AddToStore(u"CA", SigFixture("tsa/tsa-cert.der"));
    expectStamped("ts-nocert.pdf");
}

// A self-signed certificate in the user's intermediate store anchors nothing.
TEST_F(PdfSigVerifyTest, IntermediateStoreDoesNotAnchor)
{
    AddToStore(u"CA", SigFixture("stranger-root.der"));
    Outcome o = Verify(SigFixture("stranger.pdf"));
    // The signature is intact, so the code is 0; only the certificate's chain is in doubt.
    ASSERT_EQ(0, o.rc);
    EXPECT_EQ(VELM_E_CHAIN_INCOMPLETE, o.info->certStatus);
    // The same certificate now completes the chain, which shows that the store it lies in made the
    // difference.
    AddToStore(u"ROOT", SigFixture("stranger-root.der"));
    EXPECT_EQ(VELM_OK, Verify(SigFixture("stranger.pdf")).info->certStatus);
}

// A missing node or title gives an empty text, so that a comparison fails with a message instead
// of a crash.
std::u16string TitleOf(const DocTocItem* item)
{
    return item != nullptr && item->title != nullptr ? std::u16string(item->title) : u"";
}

// The tree's top-level nodes, their icons and texts.
TEST_F(PdfSigVerifyTest, SignatureTreeNodes)
{
    struct Row {
        const char* file;
        int icon;
        std::u16string title;
    };
    // The icon tells apart what the signature status does not: expired-now.pdf and stranger.pdf
    // both hold a valid signature, yet their certificate troubles give 3 and 4.
    const Row rows[] = {
        {"blank.pdf", 1, u"Unsigned Signature Field On Page 1"},
        {"cades.pdf", 6, u"Unsupported SubFilter Of Signature Field On Page 1"},
        {"rsa1.pdf", 0, u"Signed by: RSA Signer"},
        {"expired-now.pdf", 3, u"Signed by: Expired Signer"},
        {"stranger.pdf", 4, u"Signed by: Stranger Signer"},
        {"repaired.pdf", 5, u"Signed by: RSA Signer"},
        {"range-off-by-one.pdf", 7, u"Signed by: RSA Signer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // Replaces the engine of the previous row, whose tree was already deleted at the end of
        // that round.
        m_engine = Open(SigFixture(row.file));
        ASSERT_TRUE(m_engine && m_engine->HasTosTree());
        // The caller owns the returned tree, so it is wrapped at once.
        std::unique_ptr<DocTosItem> tree(m_engine->GetTosTree());
        ASSERT_TRUE(tree);
        // Blank fields come first: the signed one, when there is one, is last.
        const DocTosItem* node = tree.get();
        // The links are of the base type; the cast is needed because the status fields read below
        // belong to DocTosItem.
        while (node->next != nullptr)
            node = static_cast<const DocTosItem*>(node->next);
        EXPECT_EQ(row.title, TitleOf(node));
        EXPECT_EQ(row.icon, node->status);
        EXPECT_TRUE(node->hasStatus);
        EXPECT_EQ(1, node->pageNo);
    }
}

TEST_F(PdfSigVerifyTest, SignatureTreeTextsAndIds)
{
    m_engine = Open(SigFixture("rsa1-ts.pdf"));
    ASSERT_TRUE(m_engine);
    std::unique_ptr<DocTosItem> tree(m_engine->GetTosTree());
    ASSERT_TRUE(tree);
    // Two blank fields, then the signature and its children.
    const DocTocItem* sig = tree->next->next;
    ASSERT_NE(nullptr, sig);
    EXPECT_EQ(3, sig->id);
    const DocTocItem* line = sig->child;
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(u"Signature is valid:", TitleOf(line));
    EXPECT_EQ(u"The document has not been modified since this signature was applied.",
              TitleOf(line->child));
    EXPECT_EQ(u"The signer's identity is valid.", TitleOf(line->child->next));
    EXPECT_EQ(u"Signature Details...", TitleOf(line->next));
    // "Sign Time: " is 11 characters long; the time behind it changes with the fixture and is not
    // compared.
    EXPECT_EQ(u"Sign Time: ", TitleOf(line->next->next).substr(0, 11));
    EXPECT_EQ(u"Signature field on page 1", TitleOf(line->next->next->next));
    EXPECT_EQ(9, line->next->next->next->id);
}

// The older signature is verified once; the newest and the blank field on every call.
TEST_F(PdfSigVerifyTest, SignatureTreeCachesEarlierSignatures)
{
    m_engine = Open(SigFixture("two.pdf"));
    ASSERT_TRUE(m_engine);
    // The tree is deleted at once, as only what the call leaves in the engine is of interest.
    std::unique_ptr<DocTosItem>(m_engine->GetTosTree());
    // Two signatures and one blank field make three records.
    EXPECT_EQ(3u, m_engine->GetCachedSigInfo().size());
    std::unique_ptr<DocTosItem>(m_engine->GetTosTree());
    // The second call adds records for the newest signature and the blank field and drops none: 3
    // + 2 = 5.
    EXPECT_EQ(5u, m_engine->GetCachedSigInfo().size());
    for (PdfSignature* sig : *m_engine->GetSignedSignatures()) {
        EXPECT_EQ(1, sig->verified);
        ASSERT_NE(nullptr, sig->sigInfo);
        EXPECT_EQ(SIG_STATUS_VALID, sig->sigInfo->status);
    }
    // What the control's VerifySignature takes again: the older signature's record, never the
    // newest one's.
    Vec<PdfSignature*>* sigs = m_engine->GetSignedSignatures();
    ASSERT_EQ(2u, sigs->Size());
    const SigInfoCacheEntry* older = m_engine->ReusableSigInfo((*sigs)[0]);
    ASSERT_NE(nullptr, older);
    // Compared by pointer: the entry and the signature share one record.
    EXPECT_EQ((*sigs)[0]->sigInfo, older->info);
    EXPECT_EQ(nullptr, m_engine->ReusableSigInfo((*sigs)[1]));
}

TEST(PdfSigDisplayTest, TimeZoneTexts)
{
    // The offset is in seconds west of UTC, so its sign is the reverse of the text's: -20700 is 5
    // hours 45 minutes east and gives +05'45'. Offsets without a text, such as -37800 and 60, give
    // null and not a rounded value.
    const std::pair<long, const char*> rows[] = {
        {-28800, "+08'00'"}, {0, "+00'00'"},     {16200, "-04'30'"},  {-20700, "+05'45'"},
        {-37800, nullptr},   {43200, "-12'00'"}, {-50400, "+14'00'"}, {-34200, "+09'30'"},
        {-19800, "+05'30'"}, {12600, "-03'30'"}, {60, nullptr},
    };
    for (const auto& [offset, text] : rows) {
        SCOPED_TRACE(offset);
        const char* got = ConvertTimeZoneToString(offset);
        if (text == nullptr)
            EXPECT_EQ(nullptr, got);
        else
            EXPECT_STREQ(text, got);
    }
}

TEST(PdfSigDisplayTest, PdfDates)
{
    EXPECT_STREQ("2026/01/02 03:04:05 +08'00'", FormatPdfDateForDisplay("D:20260102030405+08'00'"));
    // The date needs both its seconds and its offset: this one lacks the seconds, the next one the
    // offset.
    EXPECT_EQ(nullptr, FormatPdfDateForDisplay("D:202601020304+08'00'"));
    EXPECT_EQ(nullptr, FormatPdfDateForDisplay("D:20260102030405"));
    EXPECT_EQ(nullptr, FormatPdfDateForDisplay(nullptr));
}

// The offset shown is the one of that moment: summer time included.
TEST(PdfSigDisplayTest, LocalTimeWithItsOwnOffset)
{
    struct Row {
        const char* zone;
        time_t t;
        const char* text;
    };
    const time_t january = 1767268800; // 2026-01-01 12:00:00 UTC
    const time_t july = 1782907200;    // 2026-07-01 12:00:00 UTC
    // Noon UTC in January is 22:30 in Adelaide. As -37800 has no text, the result ends in the
    // space after the time; in July the offset is +9:30 and the time 21:30.
    const Row rows[] = {
        {"Asia/Kathmandu", january, "2026/01/01 17:45:00 +05'45'"},
        {"Asia/Kathmandu", july, "2026/07/01 17:45:00 +05'45'"},
        // Summer time in January: +10:30 has no text.
        {"Australia/Adelaide", january, "2026/01/01 22:30:00 "},
        {"Australia/Adelaide", july, "2026/07/01 21:30:00 +09'30'"},
        {"UTC", july, "2026/07/01 12:00:00 +00'00'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        ScopedSetting tz("TZ", row.zone);
        // The C library keeps its own copy of the zone, so it has to be told to read TZ again.
        tzset();
        EXPECT_STREQ(row.text, FormatTimeWithTimeZone(row.t));
    }
    // The last row's setting is out of scope by now; reading TZ once more keeps that row's zone
    // from lasting into later tests of the same process.
    tzset();
}

} // namespace
