// The document side of signing with a signer whose answer the test chooses: the value object's
// bytes, /SigFlags, the signing time's offset, the appearance forms, and failures that must leave
// the file exactly as it was.
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/signing/SignDocument.h"
#include "pdf/signing/SignatureAppearance.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "tests/pdf/signing/FakeSigner.h"
#include "tests/pdf/signing/SignFixtures.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sign_test {
namespace {

using namespace pdfsign;

// The engine comes back owned by the caller and is null when the file cannot be opened, which is
// why most tests assert it before use. The wide copy of the path is needed for the call alone and
// is freed here.
std::unique_ptr<PdfEngineImpl> Open(const std::string& path)
{
    WCHAR* wpath = str::ToWide(path.c_str(), CP_UTF8);
    std::unique_ptr<PdfEngineImpl> engine(
        static_cast<PdfEngineImpl*>(PdfEngine::CreateFromFile(wpath, nullptr)));
    free(wpath);
    return engine;
}

// Signs the open document's first page with the fake signer and the given code (the writer
// called as the signing function calls it); the result code and the writer's message.
ErrorCode SignWith(PdfEngineImpl* engine, const std::string& path, FakeSigner* signer,
                   const SignInfoTexts* info, std::string* message, bool noPositions = false)
{
    // Page numbers start at 1.
    pdf_page* page = engine->GetPdfPage(1, false, true);
    SigPos pos{.page = page};
    // The writer reads positions up to the first null. With noPositions the first entry is already
    // null, so it gets an empty list rather than a null pointer.
    SigPos* positions[] = {noPositions ? nullptr : &pos, nullptr};
    SignatureAppearance look{};
    fz_context* ctx = engine->Ctx();
    // Held over the whole signing call and the reading of the error message, since both use the
    // engine's one context.
    std::lock_guard<LibraryLock> lock(engine->Lock());
    char failure[256] = {};
    // FzGuard runs the lambda and returns false when a MuPDF error was thrown in it, so the error
    // ends here and not in the test.
    bool ok = FzGuard(ctx, [&] {
        pdf_sign_new_field(ctx, engine->GetDocument(), engine->SigningState(), path.c_str(),
                           signer->m_code, positions, &look, info, HASH_NID_SHA256, nullptr,
                           signer->GetSignCallback(), signer->GetCallbackParam());
    });
    // Copied straight away, before another call on the context can replace the caught message.
    // Texts beyond 255 characters are cut, which the messages compared here do not reach.
    if (!ok) std::snprintf(failure, sizeof failure, "%s", fz_caught_message(ctx));
    *message = failure;
    return ok ? 0 : kCreateSignatureFailed;
}

// Replaces bytes of the file in place, at offset (from the end when negative).
void Overwrite(const std::string& path, long offset, const std::string& bytes)
{
    // Opening with r+b neither truncates nor creates the file, so bytes written inside it leave
    // its length unchanged.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Offset -1 counts from the end and lands on the last byte; offset 0 lands on the first.
    ASSERT_EQ(std::fseek(f, offset, offset < 0 ? SEEK_END : SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// One row for each way signing can fail. A row makes a file, opens it, may change it behind the
// engine's back, signs, and then compares the message, the number of signer calls and the file's
// bytes.
TEST(PdfSignatureWriterTest, FailuresLeaveTheFileByteIdentical)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    struct Row {
        const char* name;
        // Writes a fresh document into the given directory and returns its path.
        std::string (*make)(const std::string&);
        // The signer's code: 1 is used in the rows that must get past the parameter check, while 0
        // and 3 are refused by it.
        int code;
        // What the fake signer gives back, the result first and then the size of its PKCS#7. A
        // size of 5121 is one byte more than the room of 5120.
        FakeAnswer answer;
        bool noPositions;
        // Runs when the engine already has the file open, so it plays a change made by somebody
        // else between opening and signing.
        std::function<void(const std::string& path)> beforeSigning;
        std::string message;
        // 0 means the writer has to refuse before the signer is asked; 1 means the failure comes
        // from the signer's answer.
        int callbackCalls;
    } rows[] = {
        {"code 0", MakeClassic, 0, {}, false, nullptr, "Invalid parameter.", 0},
        {"code 3", MakeClassic, 3, {}, false, nullptr, "Invalid parameter.", 0},
        {"no positions",
         MakeClassic,
         1,
         {},
         true,
         nullptr,
         "pdf_create_signature_widget() failed!",
         0},
        {"repaired",
         MakeBroken,
         1,
         {},
         false,
         nullptr,
         "The PDF is opened in repair mode or incremental update is frozen.",
         0},
        {"signer fails",
         MakeClassic,
         1,
         {ZELVANE_HR(0x80090006), 0, 0},
         false,
         nullptr,
         "Signer callback returned error:-2146893818",
         1},
        {"PKCS#7 too large",
         MakeClassic,
         1,
         {0, 5121, 0},
         false,
         nullptr,
         "The signature of 5121 bytes does not fit the 5120 bytes reserved for it.",
         1},
        {"another file renamed over the path",
         MakeClassic,
         1,
         {},
         false,
         [&](const std::string& path) {
             // The rename puts a different file under the same path, while the file that was
             // opened lives on without that name.
             std::string other = MakeRotated(dir.Path());
             std::filesystem::rename(other, path);
         },
         "The file changed on disk since the document was opened.",
         0},
        // The bytes the engine holds against the file: a change at either end is one.
        {"first byte changed",
         MakeClassic,
         1,
         {},
         false,
         [](const std::string& path) { Overwrite(path, 0, "#"); },
         "The file changed on disk since the document was opened.",
         0},
        {"last byte changed",
         MakeClassic,
         1,
         {},
         false,
         [](const std::string& path) { Overwrite(path, -1, " "); },
         "The file changed on disk since the document was opened.",
         0},
        {"read where it lies, signer fails",
         MakeLarge,
         1,
         {ZELVANE_HR(0x80090006), 0, 0},
         false,
         nullptr,
         "Signer callback returned error:-2146893818",
         1},
        {"read where it lies, a copy but for its last byte renamed over the path",
         MakeLarge,
         1,
         {},
         false,
         [&](const std::string& path) {
             // The copy has the same length and differs in its last byte alone, so comparing sizes
             // would not tell the two apart.
             std::string other = dir.Path() + "/copy.pdf";
             std::filesystem::copy_file(path, other);
             Overwrite(other, -1, " ");
             std::filesystem::rename(other, path);
         },
         "The file changed on disk since the document was opened.",
         0},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = row.make(dir.Path());
        auto engine = Open(path);
        ASSERT_TRUE(engine);
        if (row.beforeSigning) row.beforeSigning(path);
        // Read after beforeSigning, so the comparison is with the changed file: a refused signing
        // must not put the old bytes back either.
        std::string before = ReadFile(path);
        FakeSigner signer(row.code);
        signer.answer = row.answer;
        std::string message;
        SignWith(engine.get(), path, &signer, nullptr, &message, row.noPositions);
        // The signer's result is printed as a signed 32-bit number: 0x80090006 is 2148073478, and
        // less 4294967296 that gives -2146893818.
        EXPECT_EQ(message, row.message);
        EXPECT_EQ(signer.answer.calls, row.callbackCalls);
        EXPECT_EQ(ReadFile(path), before);
        // Whatever happened inside the save, the same opening takes no second signature.
        if (row.callbackCalls > 0) {
            // Positions are left at their default here, so the refusal comes from the state the
            // first attempt left in the engine and not from its arguments.
            SignWith(engine.get(), path, &signer, nullptr, &message);
            EXPECT_EQ(message, "The PDF is opened in repair mode or incremental update is frozen.");
            EXPECT_EQ(ReadFile(path), before);
        }
    }
}

// Goes through SignDocument, not SignWith, to see which code its caller gets: the signer's own
// result, kSignatureTooLarge, or E_ACCESSDENIED. SignDocument is called here without the library
// lock, which SignWith has to take for the bare writer.
TEST(PdfSignatureWriterTest, SignerErrorsAndLackOfAccessBecomeTheirCodes)
{
    TempDir dir;
    // The child process below may run as another user and has to reach the file through this
    // directory.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    std::string path = MakeClassic(dir.Path());
    std::string before = ReadFile(path);
    {
        // Opened anew in its own block, because an engine whose signing has failed takes no second
        // signature.
        auto engine = Open(path);
        FakeSigner signer(1);
        signer.answer.result = ZELVANE_HR(0x80090006);
        pdf_page* page = engine->GetPdfPage(1, false, true);
        SigPos pos{.page = page};
        SigPos* positions[] = {&pos, nullptr};
        SignatureAppearance look{};
        EXPECT_EQ(ZELVANE_HR(0x80090006), SignDocument(engine.get(), path.c_str(), &signer,
                                                       positions, nullptr, 0, &look, nullptr));
        EXPECT_EQ(ReadFile(path), before);
    }
    {
        // A PKCS#7 beyond its room has a code of its own.
        auto engine = Open(path);
        FakeSigner signer(1);
        // The result of 0 says the signer succeeded, so the size alone causes the failure.
        signer.answer = {0, 5121, 0};
        pdf_page* page = engine->GetPdfPage(1, false, true);
        SigPos pos{.page = page};
        SigPos* positions[] = {&pos, nullptr};
        SignatureAppearance look{};
        EXPECT_EQ(kSignatureTooLarge, SignDocument(engine.get(), path.c_str(), &signer, positions,
                                                   nullptr, 0, &look, nullptr));
        EXPECT_EQ(ReadFile(path), before);
    }
    // Root writes read-only files anyway: the refusal is checked as an unprivileged user.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // Dropping root cannot be undone, so it happens in a child. A failed expectation there would
    // not reach this process, so the child reports through its exit code: 0 as expected, 1 wrong
    // code or message, 2 user not changed, 3 file not opened.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user has changed, the process may no longer change its
        // group. Without root the step is skipped, as the file's mode already binds this user.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        auto engine = Open(path);
        if (!engine) _exit(3);
        FakeSigner signer(1);
        pdf_page* page = engine->GetPdfPage(1, false, true);
        SigPos pos{.page = page};
        SigPos* positions[] = {&pos, nullptr};
        SignatureAppearance look{};
        std::string message;
        ErrorCode rc = SignDocument(engine.get(), path.c_str(), &signer, positions, nullptr, 0,
                                    &look, nullptr, &message);
        // _exit runs no destructors and no exit handlers, so the child's copies of the TempDir and
        // of the test framework do nothing on the way out.
        _exit(rc == E_ACCESSDENIED && message == "fopen() failed with EACCES" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The raw wait status is printed on failure; on Linux the exit code is its second byte, so
    // code 2 shows as 512.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(path), before);
}

// A signature placed but not saved holds placeholders: checking it says so instead of reading
// them.
TEST(PdfSignatureWriterTest, PendingSignatureIsNotChecked)
{
    TempDir dir;
    // A document with one signature field that is still empty, which the pending signature then
    // fills.
    auto engine = Open(MakeBlankField(dir.Path()));
    ASSERT_TRUE(engine);
    ASSERT_EQ(1u, engine->GetBlankSignatures()->Size());
    PdfSignature* sig = (*engine->GetBlankSignatures())[0];
    fz_context* ctx = engine->Ctx();
    FakeSigner signer(1);
    std::lock_guard<LibraryLock> lock(engine->Lock());
    // Places the signature in the open document without saving, so the signer has not been asked
    // and the field's value is not final.
    ASSERT_TRUE(FzGuard(ctx, [&] {
        pdf_add_pending_signature(ctx, engine->GetDocument(), engine->SigningState(), sig->widget,
                                  1, nullptr, HASH_NID_SHA256, nullptr, signer.GetSignCallback(),
                                  signer.GetCallbackParam());
    }));
    // Starts as null so that the last check shows the refusal came before any result was handed
    // out.
    zelvane::PdfSigInfo* info = nullptr;
    std::string message;
    EXPECT_FALSE(FzGuard(ctx, [&] {
        zelvane::pdf_check_signature(ctx, engine->GetDocument(), sig->widget, &info,
                                     engine->SigningState());
    }));
    // Still under the lock and with no MuPDF call in between, so this is the error of the check
    // above.
    message = fz_caught_message(ctx);
    EXPECT_EQ("Signed but document yet to be saved", message);
    EXPECT_EQ(nullptr, info);
}

// Signs three small documents and reads the bytes that were appended. The expressions fix the
// order of the dictionary keys as well as their values, so moving a key in the writer fails here.
TEST(PdfSignatureWriterTest, ValueObjectAndFormFlagsAreWrittenInTheirOrder)
{
    TempDir dir;
    struct Row {
        const char* name;
        // Text put into the document's catalog, used to give it a form with flags of its own or
        // none.
        std::string rootExtra;
        // 5120 fills the reserved room exactly, the largest size that must still be accepted; 64
        // leaves most of it as padding.
        int pkcs7Size;
        // Bits 1 and 2 are added to the flags already there: 4 | 3 is 7. The 2.6 ends as 3 whether
        // it is cut to 2 or rounded to 3, and a missing form counts as 0.
        std::string flags;
    } rows[] = {
        {"flags 4", "/AcroForm << /SigFlags 4 >>", 5120, "/SigFlags 7"},
        {"flags 2.6", "/AcroForm << /SigFlags 2.6 >>", 64, "/SigFlags 3"},
        {"no form", "", 64, "/SigFlags 3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir.Path() + "/doc.pdf";
        OnePage("", row.rootExtra).Write(path);
        std::string before = ReadFile(path);
        auto engine = Open(path);
        FakeSigner signer(1);
        signer.answer.size = row.pkcs7Size;
        SignInfoTexts info{"\xE5\x90\x8C\xE6\x84\x8F", "", nullptr}; // "同意", empty location
        std::string message;
        SignWith(engine.get(), path, &signer, &info, &message);
        EXPECT_EQ(message, "");
        // Signing appends to the file, so what follows the old length is the update; text in the
        // original cannot satisfy the searches below.
        std::string update = ReadFile(path).substr(before.size());
        std::smatch m;
        // The fake PKCS#7 consists of bytes 0xAB, so its end can be told from the zeros that pad
        // it. Reason is UTF-16 with a byte order mark, FEFF and then 540C 610F; the empty location
        // is still written, as the mark alone.
        EXPECT_TRUE(std::regex_search(
            update, m,
            std::regex(R"(obj\n<</Type/Sig/ByteRange\[0 \d+ \d+ \d+\] +/Contents<((?:ab)+)(0*)>)"
                       R"(/Filter/Adobe.PPKLite/SubFilter/adbe.pkcs7.detached)"
                       R"(/M\(D:\d{14}[+-]\d\d'\d\d'\)/Reason<FEFF540C610F>/Location<FEFF>>>)")));
        if (!m.empty()) {
            // Two hex digits a byte: a size of 64 gives 128 digits of signature and 10112 zeros,
            // together the 10240 digits of 5120 bytes.
            EXPECT_EQ(m[1].length(), 2u * row.pkcs7Size);
            EXPECT_EQ(m[1].length() + m[2].length(), 10240u);
        }
        EXPECT_NE(update.find(row.flags), std::string::npos);
        // Invisible: an empty rectangle and no appearance.
        EXPECT_TRUE(std::regex_search(
            update, std::regex(R"(<</Type/Annot/Subtype/Widget/Rect\[0 0 0 0\]/F 4/FT/Sig/P 3 0 R)"
                               R"(/T\(signature obj \d+\)/V \d+ 0 R>>)")));
        // Searched in the update alone, so it speaks for the new widget.
        EXPECT_EQ(update.find("/AP"), std::string::npos);
    }
}

// The offset has to belong to the moment being formatted and not to today: Berlin is at +02'00'
// for the summer moment and +01'00' for the winter one, whenever the test runs. Kolkata covers an
// offset with minutes and Sao Paulo a negative one.
TEST(PdfSignatureWriterTest, SigningTimeCarriesTheMomentsOwnOffset)
{
    const char* saved = std::getenv("TZ");
    // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
    std::string savedTz = saved != nullptr ? saved : "";
    const std::time_t summer = 1782907200; // 2026-07-01 12:00:00 UTC
    const std::time_t winter = 1767268800; // 2026-01-01 12:00:00 UTC
    struct Row {
        const char* zone;
        std::time_t when;
        const char* expected;
    } rows[] = {
        {"Asia/Kolkata", summer, "D:20260701173000+05'30'"},
        {"America/Sao_Paulo", summer, "D:20260701090000-03'00'"},
        {"Europe/Berlin", summer, "D:20260701140000+02'00'"},
        {"Europe/Berlin", winter, "D:20260101130000+01'00'"},
        {"UTC", winter, "D:20260101120000+00'00'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        setenv("TZ", row.zone, 1);
        // Makes the C library take up the new TZ; setenv alone need not change the zone it has
        // already loaded.
        tzset();
        char out[kSigningTimeSize];
        // The length without the terminator: 2 for D:, 14 digits, and 7 for the sign, hours and
        // minutes with their two quotes.
        EXPECT_EQ(23u, FormatSigningTimeAt(row.when, out));
        EXPECT_STREQ(row.expected, out);
    }
    // The pointer is tested only for null, to tell an unset variable from an empty one; the value
    // comes from the copy.
    if (saved != nullptr)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Returns the decoded content, so a compressed stream reads as plain operators. An error inside is
// caught here and leaves the text empty, which then fails the caller's comparison.
std::string StreamText(fz_context* ctx, pdf_obj* stream)
{
    std::string text;
    FzGuard(ctx, [&] {
        fz_buffer* buf = pdf_load_stream(ctx, stream);
        unsigned char* data = nullptr;
        size_t len = fz_buffer_storage(ctx, buf, &data);
        // Copied before the drop, as data points into the buffer.
        text.assign(reinterpret_cast<char*>(data), len);
        fz_drop_buffer(ctx, buf);
    });
    return text;
}

// First builds the nested forms of an appearance, AP/N drawing FRM and FRM drawing its layers, and
// compares their operators literally. Then it builds image layers and checks their size, colour
// key and blending.
TEST(PdfSignatureWriterTest, AppearanceFormsAreLaidOutAsReadersExpect)
{
    TempDir dir;
    auto engine = Open(MakeClassic(dir.Path()));
    ASSERT_TRUE(engine);
    fz_context* ctx = engine->Ctx();
    pdf_document* doc = engine->GetDocument();
    std::lock_guard<LibraryLock> lock(engine->Lock());

    // Blank layer fitted into a 150 x 75 content layer, upright and turned by 90 degrees.
    struct Row {
        const char* name;
        fz_rect widget;
        int rotation;
        // n2 is the content layer and n3 the blank one, 100 points square. It fits 150 x 75 at
        // min(1.5, 0.75) = 0.75 and is centred by (150 - 75) / 2 = 37.5. The turned matrix sends
        // (x, y) to (75 - y, x), so the corner (150, 75) lands on (0, 150), inside the 75 x 150
        // widget.
        std::string frm;
    } rows[] = {
        {"upright",
         {0, 0, 150, 75},
         0,
         "q 1.000000 0 0 1.000000 0.000000 0.000000 cm /n2 Do Q\n"
         "q 0.750000 0 0 0.750000 37.500000 0.000000 cm /n3 Do Q"},
        {"rotation 90",
         {0, 0, 75, 150},
         90,
         "0 1 -1 0 75.000000 0 cm\n"
         "q 1.000000 0 0 1.000000 0.000000 0.000000 cm /n2 Do Q\n"
         "q 0.750000 0 0 0.750000 37.500000 0.000000 cm /n3 Do Q"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string frm, outer, blankText;
        fz_rect blankBox{}, outerBox{};
        ASSERT_TRUE(FzGuard(ctx, [&] {
            pdf_obj* blank = pdf_new_blank_layer(ctx, doc);
            pdf_obj* content =
                pdf_new_text_layer(ctx, doc, fz_make_rect(0, 0, 150, 75), "Signer", nullptr);
            // A bare dictionary is enough, as the builder is given the widget directly and no page
            // has to list it.
            pdf_obj* widget = pdf_new_dict(ctx, doc, 4);
            pdf_dict_put_rect(ctx, widget, PDF_NAME(Rect), row.widget);
            pdf_build_signature_appearance(ctx, doc, widget, row.rotation, blank, 0.75f, 37.5f, 0,
                                           content, 1, 0, 0);
            pdf_obj* n = pdf_dict_getp(ctx, widget, "AP/N");
            outer = StreamText(ctx, n);
            outerBox = pdf_dict_get_rect(ctx, n, PDF_NAME(BBox));
            pdf_obj* inner = pdf_dict_getp(ctx, n, "Resources/XObject/FRM");
            frm = StreamText(ctx, inner);
            // The blank layer is listed under two names but must be one object, so the pointers
            // are compared. The expected operators draw it as n3 and do not draw n1.
            EXPECT_EQ(pdf_dict_getp(ctx, inner, "Resources/XObject/n1"),
                      pdf_dict_getp(ctx, inner, "Resources/XObject/n3"));
            // Checked by itself, since StreamText decodes the stream and would give the same text
            // without a filter.
            EXPECT_TRUE(pdf_name_eq(ctx, pdf_dict_get(ctx, inner, PDF_NAME(Filter)),
                                    PDF_NAME(FlateDecode)));
            // The text layer: Helvetica in WinAnsi, black, laid into the layer's box.
            EXPECT_NE(StreamText(ctx, content).find("0 0 0 rg /Helv 12 Tf"), std::string::npos);
            EXPECT_NE(StreamText(ctx, content).find("(Signer) Tj"), std::string::npos);
            pdf_obj* font = pdf_dict_getp(ctx, content, "Resources/Font/Helv");
            EXPECT_STREQ("Helvetica",
                         pdf_to_name(ctx, pdf_dict_get(ctx, font, PDF_NAME(BaseFont))));
            EXPECT_STREQ("WinAnsiEncoding",
                         pdf_to_name(ctx, pdf_dict_get(ctx, font, PDF_NAME(Encoding))));
            blankText = StreamText(ctx, blank);
            blankBox = pdf_dict_get_rect(ctx, blank, PDF_NAME(BBox));
            // The three objects made here are owned by the test and dropped; those found by a
            // dictionary lookup are borrowed and are not.
            pdf_drop_obj(ctx, widget);
            pdf_drop_obj(ctx, content);
            pdf_drop_obj(ctx, blank);
        }));
        EXPECT_EQ(frm, row.frm);
        EXPECT_EQ(outer, "q 1 0 0 1 0 0 cm /FRM Do Q");
        // The outer box keeps the widget's own width and height even when turned; the rotation is
        // done inside FRM.
        EXPECT_EQ(outerBox.x1, row.widget.x1);
        EXPECT_EQ(outerBox.y1, row.widget.y1);
        // A content stream holding just a comment, so the layer paints nothing.
        EXPECT_EQ(blankText, "% DSBlank");
        EXPECT_EQ(blankBox.x1, 100);
        EXPECT_EQ(blankBox.y1, 100);
    }

    // Image layers: sized by resolution, a colour key as /Mask, the group blended Multiply.
    std::string seal = MakeSeal(dir.Path());
    std::string seal72 = dir.Path() + "/seal72.png";
    // Writes the same pixels with another stored resolution, so a difference in layer size can
    // come from the resolution alone.
    ASSERT_EQ(
        0, Shell("convert " + Quote(seal) + " -units PixelsPerInch -density 72 " + Quote(seal72)));
    // At 72 pixels per inch a pixel is one point, so a side of 300 points means 300 pixels. The
    // 225 points of the first file match 300 * 72 / 96.
    for (const auto& [file, side] : {std::pair{seal, 225.0f}, std::pair{seal72, 300.0f}}) {
        SCOPED_TRACE(file);
        std::string bytes = ReadFile(file);
        // One bound for each colour component; pixels with all three between 250 and 255, near
        // white, are left unpainted.
        const int low[3] = {250, 250, 250}, high[3] = {255, 255, 255};
        ASSERT_TRUE(FzGuard(ctx, [&] {
            fz_buffer* buf = fz_new_buffer_from_copied_data(
                ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            fz_image* image = fz_new_image_from_buffer(ctx, buf);
            pdf_obj* layer = pdf_new_image_layer(ctx, doc, image, 1, low, high, 0.5f);
            fz_rect box = pdf_dict_get_rect(ctx, layer, PDF_NAME(BBox));
            EXPECT_EQ(box.x1, side);
            EXPECT_EQ(box.y1, side);
            pdf_obj* xobjects = pdf_dict_getp(ctx, layer, "Resources/XObject");
            pdf_obj* img = nullptr;
            // The image is found by its subtype, so the test does not depend on the name it was
            // given. If there is none, img stays null and the length check below fails.
            for (int i = 0; i < pdf_dict_len(ctx, xobjects); ++i)
                if (pdf_name_eq(
                        ctx,
                        pdf_dict_get(ctx, pdf_dict_get_val(ctx, xobjects, i), PDF_NAME(Subtype)),
                        PDF_NAME(Image)))
                    img = pdf_dict_get_val(ctx, xobjects, i);
            pdf_obj* mask = pdf_dict_get(ctx, img, PDF_NAME(Mask));
            // The mask lists low and high in turn for each component, 250 255 250 255 250 255, so
            // entry 0 is the first low bound and entry 5 the last high one.
            EXPECT_EQ(6, pdf_array_len(ctx, mask));
            EXPECT_EQ(250, pdf_array_get_int(ctx, mask, 0));
            EXPECT_EQ(255, pdf_array_get_int(ctx, mask, 5));
            pdf_obj* states = pdf_dict_getp(ctx, layer, "Resources/ExtGState");
            // One graphics state with the blend mode is enough, whatever its name.
            bool multiply = false;
            for (int i = 0; i < pdf_dict_len(ctx, states); ++i)
                multiply =
                    multiply ||
                    pdf_name_eq(ctx,
                                pdf_dict_get(ctx, pdf_dict_get_val(ctx, states, i), PDF_NAME(BM)),
                                PDF_NAME(Multiply));
            EXPECT_TRUE(multiply);
            pdf_drop_obj(ctx, layer);
            fz_drop_image(ctx, image);
            fz_drop_buffer(ctx, buf);
        }));
    }
}

// Puts one seal over three pages and checks which part each page shows. The content layer keeps
// its full size and is shifted under a 75 point window, so the offsets in the FRM streams tell the
// part.
TEST(PdfSignatureWriterTest, CrossPageSealsLayTheImageAcrossTheirStrips)
{
    TempDir dir;
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
    for (int page : {3, 4, 5})
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    std::string path = dir.Path() + "/three.pdf";
    w.Write(path);
    std::string seal = MakeSeal(dir.Path()); // 225 points square
    std::string sealBytes = ReadFile(seal);
    auto engine = Open(path);
    ASSERT_TRUE(engine);
    fz_context* ctx = engine->Ctx();
    pdf_document* doc = engine->GetDocument();
    std::lock_guard<LibraryLock> lock(engine->Lock());
    // Strips 75 points square; the blank layer fits the 225-point seal at 2.25.
    struct Row {
        int kind;
        // An x of -75 shows the middle third and -150 the right one, so CrossRight runs left to
        // right over the pages and CrossLeft the other way. CrossPairs starts again on page 3.
        // PDF's y axis points up, so a y of -150 shows the top of the seal and 0 its bottom.
        float offsets[3][2]; // the content layer's (x, y) in each strip
    } rows[] = {
        {kAppearanceCrossLeft, {{-150, 0}, {-75, 0}, {0, 0}}},
        {kAppearanceCrossRight, {{0, 0}, {-75, 0}, {-150, 0}}},
        {kAppearanceCrossPairs, {{0, 0}, {-75, 0}, {0, 0}}},
        {kAppearanceCrossVertical, {{0, -150}, {0, 0}, {0, -150}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        // Filled inside the guard and compared after it, so the comparisons work on plain copies.
        std::vector<std::string> frms, names;
        std::vector<int> values;
        ASSERT_TRUE(FzGuard(ctx, [&] {
            fz_buffer* buf = fz_new_buffer_from_copied_data(
                ctx, reinterpret_cast<const unsigned char*>(sealBytes.data()), sealBytes.size());
            fz_image* image = fz_new_image_from_buffer(ctx, buf);
            pdf_obj* blank = pdf_new_blank_layer(ctx, doc);
            pdf_obj* content = pdf_new_image_layer(ctx, doc, image, 0, nullptr, nullptr, 1);
            SigPos pos[3];
            for (int i = 0; i < 3; ++i)
                pos[i] = {.page = engine->GetPdfPage(i + 1, false, true), .x1 = 75, .y1 = 75};
            // The list ends with null, and one call creates the widgets for all three strips.
            SigPos* positions[] = {&pos[0], &pos[1], &pos[2], nullptr};
            pdf_create_signature_widget(ctx, doc, row.kind, positions, blank, content);
            for (int i = 0; i < 3; ++i) {
                pdf_obj* annots = pdf_dict_get(ctx, pos[i].page->obj, PDF_NAME(Annots));
                // The last entry of the page's annotations is the widget just added; the document
                // is reused by later rows, so earlier ones stay in front of it.
                pdf_obj* widget = pdf_array_get(ctx, annots, pdf_array_len(ctx, annots) - 1);
                frms.push_back(
                    StreamText(ctx, pdf_dict_getp(ctx, widget, "AP/N/Resources/XObject/FRM")));
                names.push_back(pdf_to_text_string(ctx, pdf_dict_get(ctx, widget, PDF_NAME(T))));
                // The object number of the reference, which is enough to tell whether two widgets
                // share a value.
                values.push_back(pdf_to_num(ctx, pdf_dict_get(ctx, widget, PDF_NAME(V))));
            }
            pdf_drop_obj(ctx, content);
            pdf_drop_obj(ctx, blank);
            fz_drop_image(ctx, image);
            fz_drop_buffer(ctx, buf);
        }));
        for (int i = 0; i < 3; ++i) {
            char expected[256];
            // %f prints six decimals, as the streams do, so -75 becomes -75.000000. Both layers
            // take the same offset, because the blank one is scaled to the seal's full 100 * 2.25
            // = 225 points.
            std::snprintf(expected, sizeof expected,
                          "q 1.000000 0 0 1.000000 %f %f cm /n2 Do Q\n"
                          "q 2.250000 0 0 2.250000 %f %f cm /n3 Do Q",
                          row.offsets[i][0], row.offsets[i][1], row.offsets[i][0],
                          row.offsets[i][1]);
            EXPECT_EQ(frms[i], expected) << "strip " << i + 1;
            // The strips are one signature: the widgets point to the same value object, though
            // neighbouring fields have different names.
            EXPECT_EQ(values[i], values[0]);
            if (i > 0) {
                EXPECT_NE(names[i], names[i - 1]);
            }
        }
    }
    // Starts at a value the flags cannot have here, so a failed lookup does not pass for a result.
    int flags = -1;
    FzGuard(ctx, [&] {
        flags =
            pdf_to_int(ctx, pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/AcroForm/SigFlags"));
    });
    // Bits 1 and 2 are set in the open document already, without a save.
    EXPECT_EQ(flags, 3);
}

// The file's last marker is the five characters %%EOF, ending one byte before the file does. The
// result is the offset just behind the marker, or 0 when none lies just before the given end.
TEST(PdfSignatureWriterTest, EndOfRevisionIsFoundJustBeforeAnOffset)
{
    TempDir dir;
    std::string path = MakeClassic(dir.Path());
    int64_t length = static_cast<int64_t>(ReadFile(path).size());
    auto engine = Open(path);
    fz_context* ctx = engine->Ctx();
    struct Row {
        int64_t end;
        int64_t expected;
    } rows[] = {{length, length - 1}, {length - 1, length - 1}, {9, 0}, {length - 7, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.end);
        // 0 is a valid answer for no marker, so -1 marks a call that failed.
        int64_t found = -1;
        FzGuard(ctx, [&] { found = pdf_find_eof_end(ctx, engine->GetDocument(), row.end); });
        EXPECT_EQ(found, row.expected);
    }
}

} // namespace
} // namespace sign_test
