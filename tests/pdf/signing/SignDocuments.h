// The documents the signing tests sign, made by the test PDF writer and qpdf; the engine's
// corpus reads them too.
#pragma once

#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/ManualPdf.h"
#include "tests/support/PdfWriter.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace sign_test {

inline std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline int Shell(const std::string& command)
{
    return RunCommandLine(command + " >/dev/null 2>&1; echo $?").out == "0\n" ? 0 : 1;
}

// One page with text; pageExtra goes into the page dictionary, rootExtra into the catalogue.
inline PdfWriter OnePage(const std::string& pageExtra = "", const std::string& rootExtra = "")
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R " + rootExtra + " >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
             "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
             ">> >> " +
                 pageExtra + " >>");
    w.SetStream(4, "<< >>", "BT /F1 24 Tf 72 760 Td (Signed document) Tj ET");
    return w;
}

inline std::string MakeClassic(const std::string& dir)
{
    std::string path = dir + "/classic.pdf";
    OnePage().Write(path);
    return path;
}

inline std::string FromQpdf(const std::string& dir, const std::string& name,
                            const std::string& options)
{
    std::string path = dir + "/" + name + ".pdf";
    EXPECT_EQ(0, Shell("qpdf " + options + " " + Quote(MakeClassic(dir)) + " " + Quote(path)));
    return path;
}

inline std::string MakeObjectStreams(const std::string& dir)
{
    return FromQpdf(dir, "objstm", "--object-streams=generate");
}
inline std::string MakeLinearized(const std::string& dir)
{
    return FromQpdf(dir, "linearized", "--linearize");
}
inline std::string MakeEncrypted(const std::string& dir)
{
    return FromQpdf(dir, "encrypted", "--encrypt '' owner 256 --");
}

// A classic file with an incremental update of its own (a new /Info).
inline std::string MakeUpdated(const std::string& dir)
{
    std::string path = dir + "/updated.pdf";
    std::string file = OnePage().Build();
    size_t prev = std::stoul(file.substr(file.rfind("startxref\n") + 10));
    size_t obj = file.size();
    file += "5 0 obj\n<< /Producer (an earlier update) >>\nendobj\n";
    size_t xref = file.size();
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", obj);
    file += "xref\n5 1\n" + std::string(line) +
            "trailer\n<< /Size 6 /Root 1 0 R /Info 5 0 R /Prev " + std::to_string(prev) +
            " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    WriteFile(path, file);
    return path;
}

// Larger than the engine reads into memory (10 MiB): read where it lies, from the file itself.
// The bytes vary so that no block repeats another.
inline std::string MakeLarge(const std::string& dir)
{
    std::string path = dir + "/large.pdf";
    std::string data((10u << 20) + 4096, '\0');
    unsigned state = 12345;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    PdfWriter w = OnePage();
    w.SetStream(5, "<< >>", data);
    w.Write(path);
    return path;
}

// A joined file's page tree: one root node listing all 100 pages, far more kids than a descent
// to one page checks.
inline std::string MakeFlatTree(const std::string& dir)
{
    constexpr int kPages = 100;
    std::string path = dir + "/flat.pdf";
    PdfWriter w = OnePage();
    std::string kids;
    for (int i = 0; i < kPages; ++i) {
        const int num = i == 0 ? 3 : 4 + i;
        kids += std::to_string(num) + " 0 R ";
        if (i > 0)
            w.Set(num, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>");
    }
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
    w.Write(path);
    return path;
}

inline std::string MakeRotated(const std::string& dir)
{
    std::string path = dir + "/rotated.pdf";
    OnePage("/Rotate 90").Write(path);
    return path;
}

// An unsigned signature field /T (Sig1) on the page, at that rectangle.
inline std::string MakeBlankFieldAt(const std::string& dir, const std::string& rect,
                                    const std::string& name)
{
    std::string path = dir + "/" + name;
    PdfWriter w = OnePage("/Annots [5 0 R]", "/AcroForm << /Fields [5 0 R] >>");
    w.Set(5, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sig1) /Rect [" + rect +
                 "] /F 4 /P 3 0 R >>");
    w.Write(path);
    return path;
}
inline std::string MakeBlankField(const std::string& dir)
{
    return MakeBlankFieldAt(dir, "300 600 450 675", "blank.pdf");
}

// A filled text field /T (Name) on the page without an appearance: loading the page builds one.
inline std::string MakeTextField(const std::string& dir)
{
    std::string path = dir + "/text-field.pdf";
    PdfWriter w = OnePage("/Annots [5 0 R]", "/AcroForm << /Fields [5 0 R] /DA (/Helv 12 Tf 0 g) "
                                             "/DR << /Font << /Helv << /Type /Font /Subtype "
                                             "/Type1 /BaseFont /Helvetica >> >> >> >>");
    w.Set(5, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Name) /V (Zelvane) "
             "/Rect [72 600 300 630] /F 4 /P 3 0 R >>");
    w.Write(path);
    return path;
}

// n empty pages of 595 x 842 points.
inline std::string MakePages(const std::string& dir, int n)
{
    PdfWriter w;
    std::string kids;
    for (int i = 0; i < n; ++i)
        kids += std::to_string(3 + i) + " 0 R ";
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    for (int i = 0; i < n; ++i)
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    std::string path = dir + "/pages.pdf";
    w.Write(path);
    return path;
}

// A document of n pages built like a real manual: text, fonts, images, links, an outline and
// form fields (unsigned signature fields /T (Sig1), (Sig21), ...).
inline std::string MakeManual(const std::string& dir, int pages)
{
    std::string path = dir + "/manual.pdf";
    ManualLayout layout;
    layout.pages = pages;
    WriteFile(path, BuildManual(layout));
    return path;
}

// A cross-reference table that points nowhere: the engine has to rebuild it.
inline std::string MakeBroken(const std::string& dir)
{
    std::string path = dir + "/broken.pdf";
    std::string file = OnePage().Build();
    size_t at = file.rfind("startxref\n") + 10;
    file.insert(at, "9");
    WriteFile(path, file);
    return path;
}

} // namespace sign_test
