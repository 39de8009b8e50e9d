// A document built like a real manual, for the signing tests and benchmarks: pages of text in a
// standard font and an embedded TrueType face, an image of its own on every page (bytes that do
// not compress, as photographs), links on every page to other pages, an outline, a page tree of
// several levels, and form fields on several pages: text fields without appearance streams
// under a parent field, check boxes, and unsigned signature fields /T (Sig<page>), all listed
// in /AcroForm.
#pragma once

#include "tests/support/PdfWriter.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct ManualLayout {
    int pages = 40;
    size_t imageBytes = 8000;     // per page
    int textFieldEvery = 10;      // a text field and a check box on every n-th page
    int signatureFieldEvery = 20; // an unsigned signature field on every n-th page (from 1)
    int linksPerPage = 4;
    const char* trueTypeFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
};

// The unsigned signature fields' pages (1-based) of a layout.
inline std::vector<int> ManualSignatureFieldPages(const ManualLayout& l)
{
    std::vector<int> pages;
    for (int p = 1; l.signatureFieldEvery > 0 && p <= l.pages; p += l.signatureFieldEvery)
        pages.push_back(p);
    return pages;
}

inline std::string BuildManual(const ManualLayout& l)
{
    PdfWriter w;
    auto ref = [](int num) { return std::to_string(num) + " 0 R"; };
    const int catalog = 1, pageRoot = 2, helvetica = 3;
    w.Set(helvetica, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                     "/Encoding /WinAnsiEncoding >>");
    // The embedded face, when the machine has it; the standard font stands in otherwise.
    int face = helvetica;
    {
        std::ifstream in(l.trueTypeFont, std::ios::binary);
        std::string ttf(std::istreambuf_iterator<char>(in), {});
        if (!ttf.empty()) {
            int file = w.Next();
            w.SetStream(file, "<< /Length1 " + std::to_string(ttf.size()) + " >>", ttf);
            int descriptor = w.Add("<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 "
                                   "/FontBBox [-1021 -463 1793 1232] /ItalicAngle 0 /Ascent 928 "
                                   "/Descent -236 /CapHeight 700 /StemV 80 /FontFile2 " +
                                   ref(file) + " >>");
            std::string widths;
            for (int c = 32; c <= 126; ++c)
                widths += "600 ";
            face = w.Add("<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 "
                         "/LastChar 126 /Widths [" +
                         widths + "] /Encoding /WinAnsiEncoding /FontDescriptor " +
                         ref(descriptor) + " >>");
        }
    }
    // Numbers first, so that links and the outline can point at any page.
    const int firstPage = w.Next();
    constexpr int kObjectsPerPage = 3; // page, content, image
    int next = firstPage + kObjectsPerPage * l.pages;
    auto pageRef = [&](int p) { return ref(firstPage + kObjectsPerPage * (p - 1)); };
    std::vector<std::string> fields, formKids;
    const int form = next++;
    const int groups = (l.pages + 24) / 25;
    const int firstGroup = next;
    next += groups;
    unsigned state = 20240601u;
    for (int p = 1; p <= l.pages; ++p) {
        const int page = firstPage + kObjectsPerPage * (p - 1);
        std::string annots;
        for (int k = 0; k < l.linksPerPage; ++k) {
            int target = 1 + (p * 7 + k * 13) % l.pages;
            const int link = next++;
            w.Set(link, "<< /Type /Annot /Subtype /Link /Rect [72 " + std::to_string(100 + 20 * k) +
                            " 300 " + std::to_string(112 + 20 * k) +
                            "] /Border [0 0 0] /A << /S /GoTo /D [" + pageRef(target) +
                            " /XYZ 0 792 0] >> >>");
            annots += ref(link) + " ";
        }
        if (l.textFieldEvery > 0 && p % l.textFieldEvery == 0) {
            const int text = next++, box = next++;
            w.Set(text, "<< /Type /Annot /Subtype /Widget /Parent " + ref(form) + " /T (Text" +
                            std::to_string(p) + ") /FT /Tx /V (Value on page " + std::to_string(p) +
                            ") /DA (/Helv 10 Tf 0 g) /Rect [320 100 520 120] /F 4 /P " + ref(page) +
                            " >>");
            w.Set(box, "<< /Type /Annot /Subtype /Widget /T (Check" + std::to_string(p) +
                           ") /FT /Btn /V /Off /AS /Off /Rect [320 130 335 145] /F 4 /P " +
                           ref(page) + " >>");
            formKids.push_back(ref(text));
            fields.push_back(ref(box));
            annots += ref(text) + " " + ref(box) + " ";
        }
        if (l.signatureFieldEvery > 0 && (p - 1) % l.signatureFieldEvery == 0) {
            const int sig = next++;
            w.Set(sig, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sig" + std::to_string(p) +
                           ") /Rect [350 600 500 675] /F 4 /P " + ref(page) + " >>");
            fields.push_back(ref(sig));
            annots += ref(sig) + " ";
        }
        const int group = firstGroup + (p - 1) / 25;
        w.Set(page, "<< /Type /Page /Parent " + ref(group) + " /MediaBox [0 0 612 792] /Contents " +
                        ref(page + 1) + " /Resources << /Font << /F1 " + ref(helvetica) + " /F2 " +
                        ref(face) + " >> /XObject << /Im " + ref(page + 2) + " >> >> /Annots [" +
                        annots + "] >>");
        std::string text = "BT /F1 18 Tf 72 740 Td (Chapter " + std::to_string(1 + p / 20) +
                           ", page " + std::to_string(p) +
                           ") Tj ET\nBT /F2 10 Tf 72 710 Td 13 TL\n";
        for (int line = 0; line < 30; ++line)
            text += "(Line " + std::to_string(line) +
                    ": the quick brown fox jumps over the lazy dog, again and again.) Tj T*\n";
        text += "ET\nq 200 0 0 120 320 400 cm /Im Do Q\n";
        w.SetStream(page + 1, "<< >>", text);
        const size_t width = 64, height = l.imageBytes / (width * 3) + 1;
        std::string pixels(width * height * 3, '\0');
        for (char& c : pixels) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 23);
        }
        w.SetStream(page + 2,
                    "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                        " /Height " + std::to_string(height) +
                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 >>",
                    pixels);
    }
    std::string groupKids;
    for (int g = 0; g < groups; ++g) {
        std::string kids;
        int count = 0;
        for (int p = 1 + 25 * g; p <= l.pages && p <= 25 * (g + 1); ++p, ++count)
            kids += pageRef(p) + " ";
        w.Set(firstGroup + g, "<< /Type /Pages /Parent " + ref(pageRoot) + " /Kids [" + kids +
                                  "] /Count " + std::to_string(count) + " >>");
        groupKids += ref(firstGroup + g) + " ";
    }
    w.Set(pageRoot,
          "<< /Type /Pages /Kids [" + groupKids + "] /Count " + std::to_string(l.pages) + " >>");
    std::string kids;
    for (const std::string& k : formKids)
        kids += k + " ";
    w.Set(form, "<< /T (Form) /Kids [" + kids + "] >>");
    std::string all = ref(form) + " ";
    for (const std::string& f : fields)
        all += f + " ";
    // The outline: one entry for every chapter of 20 pages.
    const int outline = next++;
    const int chapters = (l.pages + 19) / 20;
    const int firstEntry = next;
    for (int c = 0; c < chapters; ++c)
        w.Set(firstEntry + c, "<< /Title (Chapter " + std::to_string(c + 1) + ") /Parent " +
                                  ref(outline) +
                                  (c > 0 ? " /Prev " + ref(firstEntry + c - 1) : "") +
                                  (c + 1 < chapters ? " /Next " + ref(firstEntry + c + 1) : "") +
                                  " /Dest [" + pageRef(1 + 20 * c) + " /Fit] >>");
    w.Set(outline, "<< /Type /Outlines /First " + ref(firstEntry) + " /Last " +
                       ref(firstEntry + chapters - 1) + " /Count " + std::to_string(chapters) +
                       " >>");
    w.Set(catalog, "<< /Type /Catalog /Pages " + ref(pageRoot) + " /Outlines " + ref(outline) +
                       " /AcroForm << /Fields [" + all +
                       "] /DA (/Helv 0 Tf 0 g) /DR << /Font "
                       "<< /Helv " +
                       ref(helvetica) + " >> >> >> >>");
    return w.Build();
}
