#include "tests/pdf/engine/GdiPlusCorpus.h"

#include "tests/support/FontPrograms.h"
#include "tests/support/PdfWriter.h"

#include <algorithm>
#include <cairo-pdf.h>
#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Objects other than pages start here, so adding a page never renumbers them.
constexpr int kFirstExtraObject = 100;

std::string Hex(const std::vector<unsigned char>& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
        if (i % 32 == 31) out += '\n';
    }
    return out + ">";
}

class Objects {
public:
    explicit Objects(int first) : m_next(first) {}
    // A new object; its reference.
    std::string Add(const std::string& body)
    {
        bodies.push_back(body);
        return std::to_string(m_next++) + " 0 R";
    }
    std::string AddStream(const std::string& dict, const std::string& data)
    {
        std::string d = dict;
        d.insert(d.rfind(">>"), " /Length " + std::to_string(data.size()) + " ");
        return Add(d + "\nstream\n" + data + "\nendstream");
    }
    std::vector<std::string> bodies;

private:
    int m_next;
};

// 16-bit coordinates over the page, 8-bit colours: the mesh shadings' data.
struct MeshData {
    std::vector<unsigned char> bytes;
    void Flag(int f) { bytes.push_back(static_cast<unsigned char>(f)); }
    void Point(double x, double y)
    {
        for (double v : {x / 300.0, y / 200.0}) {
            const int q = static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
            bytes.push_back(static_cast<unsigned char>(q >> 8));
            bytes.push_back(static_cast<unsigned char>(q & 255));
        }
    }
    void Rgb(int r, int g, int b)
    {
        for (int c : {r, g, b})
            bytes.push_back(static_cast<unsigned char>(c));
    }
};

const char* const kMeshDict = "/ColorSpace /DeviceRGB /BitsPerCoordinate 16 /BitsPerComponent 8 "
                              "/Decode [0 300 0 200 0 1 0 1 0 1] /Filter /ASCIIHexDecode";

const char* const kBlendModes[16] = {"Normal",    "Multiply",   "Screen",     "Overlay",
                                     "Darken",    "Lighten",    "ColorDodge", "ColorBurn",
                                     "HardLight", "SoftLight",  "Difference", "Exclusion",
                                     "Hue",       "Saturation", "Color",      "Luminosity"};

} // namespace

std::vector<CorpusPage> CorpusPages(std::vector<std::string>* extraObjects, int firstObject)
{
    Objects obj(firstObject);
    std::vector<CorpusPage> pages;

    pages.push_back({"paths",
                     "1 0 0 rg 20 20 100 80 re f\n"
                     "0 0 1 RG 4 w 1 J [6 4] 0 d 150 30 m 280 170 l S\n"
                     "[] 0 d 0 .6 0 RG 8 w 1 j 2 J 160 150 m 200 100 l 240 150 l S\n"
                     "0 w 0 0 0 RG 10 190 m 290 190 l S\n"
                     ".5 0 .5 rg 30 110 m 60 190 l 90 110 l 20 160 l 100 160 l h f*\n"
                     ".2 .5 .5 RG 6 w 0 J 2 j 110 110 m 130 180 l 150 110 l S\n"
                     "1 .5 0 RG 6 w 1 J [0 12] 0 d 20 8 m 280 8 l S\n"
                     "0 0 0 RG 3 w 0 J 0 j [8 3 2 3] 2 d 200 60 40 25 re S\n"
                     "[] 0 d 0 .3 .8 rg 250 100 m 300 130 220 200 270 190 c 280 170 l h f\n",
                     "<<>>"});

    pages.push_back({"clips",
                     "q 40 120 m 60 190 120 190 140 120 c h W n 0 0 0 rg 0 100 300 100 re f Q\n"
                     "q 150 20 m 250 180 l 290 20 l h 160 60 m 280 60 l 220 170 l h W* n "
                     "0 0 1 rg 140 0 160 200 re f Q\n"
                     "q 20 20 100 80 re W n 30 10 m 100 110 l 110 10 l h W n 1 .5 0 rg "
                     "0 0 300 200 re f Q\n"
                     "q 0 0 0 0 re W n 1 0 0 rg 0 0 300 200 re f Q\n",
                     "<<>>"});

    {
        std::vector<unsigned char> small;
        for (int i = 0; i < 12; ++i)
            for (int c = 0; c < 3; ++c)
                small.push_back(static_cast<unsigned char>((i * 40 + c * 90) % 256));
        std::vector<unsigned char> checker;
        for (int y = 0; y < 8; ++y)
            checker.push_back(static_cast<unsigned char>(y % 2 == 0 ? 0xAA : 0x55));
        // A photograph-like picture larger than its place on the page, and one with a soft mask.
        std::vector<unsigned char> big;
        const int bw = 240, bh = 160;
        for (int y = 0; y < bh; ++y)
            for (int x = 0; x < bw; ++x) {
                big.push_back(static_cast<unsigned char>(x * 255 / bw));
                big.push_back(static_cast<unsigned char>(y * 255 / bh));
                big.push_back(static_cast<unsigned char>(((x / 20 + y / 20) % 2) * 200));
            }
        std::vector<unsigned char> alpha;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                alpha.push_back(static_cast<unsigned char>(std::min(255, (x + y) * 9)));
        const std::string mask = obj.AddStream(
            "<< /Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray "
            "/BitsPerComponent 8 /Filter /ASCIIHexDecode >>",
            Hex(alpha));
        const std::string masked = obj.AddStream(
            "<< /Type /XObject /Subtype /Image /Width 4 /Height 3 /ColorSpace /DeviceRGB "
            "/BitsPerComponent 8 /SMask " +
                mask + " /Filter /ASCIIHexDecode >>",
            Hex(small));
        const std::string photo = obj.AddStream(
            "<< /Type /XObject /Subtype /Image /Width " + std::to_string(bw) + " /Height " +
                std::to_string(bh) +
                " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /ASCIIHexDecode >>",
            Hex(big));
        pages.push_back(
            {"images",
             "q 100 0 0 60 10 130 cm BI /W 4 /H 3 /CS /RGB /BPC 8 /F /AHx ID " + Hex(small) +
                 " EI Q\n"
                 "q 60 0 0 60 120 130 cm BI /W 2 /H 2 /CS /G /BPC 8 /F /AHx ID 00FFFF00> EI Q\n"
                 "q 40 0 0 40 220 150 cm BI /W 1 /H 1 /CS /RGB /BPC 8 /F /AHx ID 3366CC> EI Q\n"
                 "q .7 .5 -.5 .7 60 20 cm 60 0 0 60 0 0 cm BI /W 4 /H 3 /CS /RGB /BPC 8 /F /AHx "
                 "ID " +
                 Hex(small) +
                 " EI Q\n"
                 "q 1 0 0 rg 64 0 0 64 120 40 cm BI /IM true /W 8 /H 8 /BPC 1 /F /AHx ID " +
                 Hex(checker) +
                 " EI Q\n"
                 "q 90 0 0 60 200 40 cm /Photo Do Q\n"
                 "q 0 0 1 rg 40 100 200 10 re f 80 0 0 80 200 100 cm /Masked Do Q\n",
             "<< /XObject << /Photo " + photo + " /Masked " + masked + " >> >>"});
    }

    {
        const std::string exp = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";
        const std::string axial = obj.Add("<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [10 10 "
                                          "140 90] /Function " +
                                          exp + " /Extend [true true] >>");
        const std::string radial = obj.Add(
            "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [220 50 5 220 50 45] /Function "
            "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 .5 0] /N 1 >> >>");
        const std::string func = obj.AddStream(
            "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] >>", "{ 1 exch sub 0.5 }");
        const std::string functionBased = obj.Add(
            "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [60 0 0 40 10 "
            "110] /Function " +
            func + " >>");
        MeshData free;
        free.Flag(0), free.Point(90, 110), free.Rgb(255, 0, 0);
        free.Flag(0), free.Point(150, 110), free.Rgb(0, 255, 0);
        free.Flag(0), free.Point(120, 160), free.Rgb(0, 0, 255);
        free.Flag(1), free.Point(90, 160), free.Rgb(255, 255, 0);
        const std::string type4 = obj.AddStream(
            std::string("<< /ShadingType 4 ") + kMeshDict + " /BitsPerFlag 8 >>", Hex(free.bytes));
        MeshData lattice;
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 3; ++col)
                lattice.Point(160 + col * 25, 110 + row * 40 + col * 5),
                    lattice.Rgb(col * 120, row * 255, 255 - col * 100);
        const std::string type5 =
            obj.AddStream(std::string("<< /ShadingType 5 ") + kMeshDict + " /VerticesPerRow 3 >>",
                          Hex(lattice.bytes));
        MeshData coons;
        coons.Flag(0);
        const double cp[12][2] = {{240, 110}, {240, 130}, {235, 150}, {240, 170},
                                  {255, 175}, {275, 165}, {290, 170}, {295, 150},
                                  {285, 130}, {290, 110}, {275, 105}, {255, 115}};
        for (const auto& p : cp)
            coons.Point(p[0], p[1]);
        coons.Rgb(255, 0, 0), coons.Rgb(0, 255, 0), coons.Rgb(0, 0, 255), coons.Rgb(255, 255, 0);
        const std::string type6 = obj.AddStream(
            std::string("<< /ShadingType 6 ") + kMeshDict + " /BitsPerFlag 8 >>", Hex(coons.bytes));
        MeshData tensor;
        tensor.Flag(0);
        for (const auto& p : cp)
            tensor.Point(p[0] - 80, p[1] - 100);
        for (const double* p : {cp[0], cp[3], cp[6], cp[9]})
            tensor.Point((p[0] + 265) / 2 - 80, (p[1] + 140) / 2 - 100);
        tensor.Rgb(0, 128, 255), tensor.Rgb(255, 128, 0), tensor.Rgb(0, 0, 0),
            tensor.Rgb(255, 255, 255);
        const std::string type7 =
            obj.AddStream(std::string("<< /ShadingType 7 ") + kMeshDict + " /BitsPerFlag 8 >>",
                          Hex(tensor.bytes));
        const std::string pattern =
            obj.Add("<< /PatternType 2 /Shading " + axial + " /Matrix [1 0 0 1 150 0] >>");
        pages.push_back({"shadings",
                         "q 10 10 130 80 re W n /Ax sh Q\n"
                         "q 160 10 130 80 re W n /Rad sh Q\n"
                         "/Fn sh\n/T4 sh\n/T5 sh\n/T6 sh\n/T7 sh\n"
                         "q /Pattern cs /P0 scn 150 5 m 290 5 l 220 60 l h f Q\n",
                         "<< /Shading << /Ax " + axial + " /Rad " + radial + " /Fn " +
                             functionBased + " /T4 " + type4 + " /T5 " + type5 + " /T6 " + type6 +
                             " /T7 " + type7 + " >> /Pattern << /P0 " + pattern + " >> >>"});
    }

    {
        const std::string cell = obj.AddStream(
            "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
            "/Resources <<>> >>",
            "0 .4 .8 rg 0 0 10 10 re f 1 .6 0 rg 10 10 m 20 15 l 10 20 l h f");
        const std::string skewed = obj.AddStream(
            "<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 12 12] /XStep 16 /YStep 14 "
            "/Matrix [1 .3 -.3 1 0 0] /Resources <<>> >>",
            "2 2 8 8 re f");
        pages.push_back({"tiles",
                         "q /Pattern cs /P1 scn 10 10 135 180 re f Q\n"
                         "q /PC cs 0 .6 0 /P2 scn 160 20 m 290 40 l 250 190 l h f Q\n",
                         "<< /ColorSpace << /PC [/Pattern /DeviceRGB] >> /Pattern << /P1 " + cell +
                             " /P2 " + skewed + " >> >>"});
    }

    {
        // All sixteen blend modes over a two-colour backdrop, on a page that is a transparency
        // group (so the page's white is the backdrop below the stripes).
        std::string content = "1 1 1 rg 0 0 300 200 re f\n";
        std::string states;
        for (int i = 0; i < 16; ++i) {
            const int x = 8 + (i % 4) * 72, y = 8 + (i / 4) * 48;
            char cell[512];
            std::snprintf(cell, sizeof cell,
                          "q 0 .4 .9 rg %d %d 30 40 re f .95 .8 .1 rg %d %d 30 40 re f "
                          "/B%d gs .8 .2 .5 rg %d %d 52 24 re f Q\n",
                          x, y, x + 30, y, i, x + 6, y + 8);
            content += cell;
            states += "/B" + std::to_string(i) + " << /BM /" + kBlendModes[i] + " >> ";
        }
        pages.push_back({"blend modes", content, "<< /ExtGState << " + states + ">> >>"});
    }

    {
        const std::string lumShade = obj.Add(
            "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [20 0 130 0] /Function "
            "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> /Extend [true true] >>");
        const std::string lumGroup = obj.AddStream(
            "<< /Type /XObject /Subtype /Form /BBox [0 0 300 200] /Group << /S /Transparency /CS "
            "/DeviceGray >> /Resources << /Shading << /S " +
                lumShade + " >> >> >>",
            "q 20 20 110 160 re W n /S sh Q");
        const std::string alphaGroup = obj.AddStream(
            "<< /Type /XObject /Subtype /Form /BBox [0 0 300 200] /Group << /S /Transparency >> "
            "/Resources << /ExtGState << /H << /ca .5 >> >> >> >>",
            "0 0 0 rg 150 20 60 160 re f /H gs 210 20 60 160 re f");
        const std::string knockout = obj.AddStream(
            "<< /Type /XObject /Subtype /Form /BBox [0 0 300 200] /Group << /S /Transparency /K "
            "true /I true >> /Resources << /ExtGState << /H << /ca .6 >> >> >> >>",
            "/H gs 1 0 0 rg 20 20 m 70 20 l 70 70 l 20 70 l h f 0 0 1 rg 45 45 50 50 re f");
        const std::string nonIsolated = obj.AddStream(
            "<< /Type /XObject /Subtype /Form /BBox [0 0 300 200] /Group << /S /Transparency /I "
            "false >> /Resources << /ExtGState << /M << /BM /Multiply >> >> >> >>",
            "0 .8 0 rg 130 20 50 50 re f /M gs 1 0 1 rg 150 40 50 50 re f");
        pages.push_back({"masks and groups",
                         "1 1 .8 rg 0 0 300 200 re f\n"
                         "q /Lum gs 0 0 1 rg 20 20 110 80 re f Q\n"
                         "q /Alpha gs .7 0 0 rg 150 20 120 80 re f Q\n"
                         "q /C gs 0 .5 0 rg 20 110 100 60 re f 1 0 0 rg 60 130 100 60 re f Q\n"
                         "q 1 0 0 1 0 100 cm /Ko Do Q\n"
                         "q 1 0 0 1 90 100 cm .9 .9 0 rg 130 20 70 70 re f /NonIso Do Q\n",
                         "<< /ExtGState << /Lum << /SMask << /S /Luminosity /G " + lumGroup +
                             " >> >> /Alpha << /SMask << /S /Alpha /G " + alphaGroup +
                             " >> >> /C << /ca .5 >> >> /XObject << /Ko " + knockout + " /NonIso " +
                             nonIsolated + " >> >>"});
    }

    {
        const std::string helvetica =
            obj.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
        const std::string times =
            obj.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Italic >>");
        std::string content = "BT /F1 26 Tf 10 165 Td (Hello, GDI+ device) Tj ET\n"
                              "BT /F2 20 Tf 0 .4 .8 rg 10 140 Td (Times italic, kerned) Tj ET\n";
        for (int mode = 0; mode < 8; ++mode) {
            char line[320];
            const int x = 10 + (mode % 4) * 72, y = 20 + (mode / 4) * 55;
            std::snprintf(line, sizeof line,
                          "q BT /F1 36 Tf %d Tr 1 0 0 rg 0 0 .6 RG 1.2 w %d %d Td (Ag) Tj ET "
                          "0 .7 0 rg %d %d 60 40 re f Q\n",
                          mode, x, y, x, y - 8);
            // Only the clipping modes leave a clip for the green fill: the others draw it whole.
            if (mode < 4)
                std::snprintf(line, sizeof line,
                              "q BT /F1 36 Tf %d Tr 1 0 0 rg 0 0 .6 RG 1.2 w %d %d Td "
                              "(Ag) Tj ET Q\n",
                              mode, x, y);
            content += line;
        }
        pages.push_back(
            {"text", content, "<< /Font << /F1 " + helvetica + " /F2 " + times + " >> >>"});
    }

    {
        const std::string square = obj.AddStream("<<>>", "100 0 0 0 100 100 d1 10 10 80 80 re f");
        const std::string triangle =
            obj.AddStream("<<>>", "100 0 0 0 100 100 d1 10 10 m 90 10 l 50 90 l h f");
        const std::string type3 = obj.Add(
            "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 100 100] /FontMatrix [.01 0 0 .01 0 0] "
            "/CharProcs << /sq " +
            square + " /tri " + triangle +
            " >> /Encoding << /Type "
            "/Encoding /Differences [97 /sq /tri] >> /FirstChar 97 /LastChar 98 /Widths [110 "
            "110] /Resources <<>> >>");
        pages.push_back({"type 3 text",
                         "BT /T3 40 Tf 1 0 0 rg 10 140 Td (abab) Tj ET\n"
                         "BT /T3 40 Tf 0 0 1 rg 3 Tr 10 80 Td (ba) Tj 0 Tr (ba) Tj ET\n"
                         "q BT /T3 40 Tf 7 Tr 170 140 Td (ab) Tj ET 0 .6 0 rg 160 120 140 70 re f "
                         "Q\n",
                         "<< /Font << /T3 " + type3 + " >> >>"});
    }

    {
        // A Type 1 program with its own encoding, as TeX embeds them: the letters at their ASCII
        // codes, the ligatures and the bullet at codes of their own, and no /Encoding in the
        // font dictionary, so the program's encoding is the one in force.
        std::string pairs = "12 /fi 13 /fl 14 /ffi 15 /bullet 16 /dagger 42 /asterisk 32 /space";
        for (char c = 'A'; c <= 'Z'; ++c)
            pairs += " " + std::to_string(c) + " /" + c + " " + std::to_string(c + 32) + " /" +
                     static_cast<char>(c + 32);
        const std::string program = Type1WithEncoding(
            std::string(kUrwType1Dir) + "NimbusRoman-Regular.t1", EncodingArray(pairs));
        const size_t clear = program.find("eexec");
        const size_t trailer = program.rfind("cleartomark");
        const size_t zeros = trailer == std::string::npos ? 0 : program.rfind('\n', trailer - 1);
        const size_t length1 = clear == std::string::npos ? 0 : clear + 6;
        const size_t length2 = zeros > length1 ? zeros - length1 : 0;
        const std::string file = obj.AddStream(
            "<< /Length1 " + std::to_string(length1) + " /Length2 " + std::to_string(length2) +
                " /Length3 " + std::to_string(program.size() - length1 - length2) + " >>",
            program);
        const std::string font = obj.Add(
            "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+NimbusRoman-Regular "
            "/FontDescriptor << /Type /FontDescriptor /FontName /ABCDEF+NimbusRoman-Regular "
            "/Flags 4 /FontBBox [-168 -281 1031 924] /ItalicAngle 0 /Ascent 683 /Descent -217 "
            "/CapHeight 662 /StemV 84 /FontFile " +
            file + " >> >>");
        pages.push_back({"type 1 text with its own encoding",
                         "BT /F1 34 Tf 8 160 Td (The pro\\014le \\017 \\015ow) Tj ET\n"
                         "BT /F1 46 Tf 8 95 Td (\\014\\015\\016\\017\\020*\\014\\015\\016\\017) Tj "
                         "ET\n"
                         "BT /F1 46 Tf 0 0 .7 rg 8 30 Td (e\\016cient \\017\\017) Tj ET\n",
                         "<< /Font << /F1 " + font + " >> >>"});
    }

    {
        // A bare CFF program re-encoded by the document: codes 1 to 9 name glyphs whose standard
        // code is another one.
        const std::string cff =
            SfntTable(ReadFile(std::string(kUrwOpenTypeDir) + "NimbusSans-Regular.otf"), "CFF ");
        const std::string file = obj.AddStream("<< /Subtype /Type1C >>", cff);
        const std::string font = obj.Add(
            "<< /Type /Font /Subtype /Type1 /BaseFont /GHIJKL+NimbusSans-Regular "
            "/Encoding << /Type /Encoding /Differences [1 /fi /fl /bullet /quotedblleft "
            "/quotedblright /endash /dagger /guillemotleft /guillemotright] >> "
            "/FontDescriptor << /Type /FontDescriptor /FontName /GHIJKL+NimbusSans-Regular "
            "/Flags 32 /FontBBox [-210 -300 1032 1075] /ItalicAngle 0 /Ascent 729 /Descent -218 "
            "/CapHeight 729 /StemV 80 /FontFile3 " +
            file + " >> >>");
        pages.push_back(
            {"re-encoded CFF text",
             "BT /F1 34 Tf 8 160 Td (\\004Pro\\001le\\005 \\003 \\002ow) Tj ET\n"
             "BT /F1 48 Tf 8 95 Td (\\001\\002\\003\\004\\005\\006\\007\\010\\011\\001) Tj ET\n"
             "BT /F1 48 Tf .6 0 0 rg 8 30 Td (\\003\\007\\003\\010\\011\\006\\001\\002) Tj "
             "ET\n",
             "<< /Font << /F1 " + font + " >> >>"});
    }

    *extraObjects = obj.bodies;
    return pages;
}

bool WriteCorpus(const std::string& path, std::vector<std::string>* names)
{
    std::vector<std::string> extra;
    std::vector<CorpusPage> pages = CorpusPages(&extra, kFirstExtraObject);
    PdfWriter w = PdfWriter::Pages(static_cast<int>(pages.size()));
    const int firstContent = 3 + static_cast<int>(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        const int page = 3 + static_cast<int>(i), content = firstContent + static_cast<int>(i);
        std::string group =
            pages[i].name == "blend modes" ? " /Group << /S /Transparency /CS /DeviceRGB >>" : "";
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources " +
                        pages[i].resources + " /Contents " + std::to_string(content) + " 0 R" +
                        group + " >>");
        w.SetStream(content, "<< >>", pages[i].content);
        if (names != nullptr) names->push_back(pages[i].name);
    }
    for (size_t i = 0; i < extra.size(); ++i)
        w.Set(kFirstExtraObject + static_cast<int>(i), extra[i]);
    return w.Write(path);
}

RgbPixels Crop(const RgbPixels& all, int x, int y, int w, int h)
{
    RgbPixels out;
    out.width = w;
    out.height = h;
    for (int row = 0; row < h; ++row) {
        const auto* from = &all.rgb[(static_cast<size_t>(y + row) * all.width + x) * 3];
        out.rgb.insert(out.rgb.end(), from, from + static_cast<size_t>(w) * 3);
    }
    return out;
}

PixelDifference Compare(const RgbPixels& a, const RgbPixels& b)
{
    PixelDifference d;
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) {
        d.meanError = d.farFraction = 1e9;
        return d;
    }
    double sum = 0;
    size_t far = 0;
    const size_t pixels = static_cast<size_t>(a.width) * a.height;
    for (size_t p = 0; p < pixels; ++p) {
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
            const int diff = std::abs(a.rgb[p * 3 + c] - b.rgb[p * 3 + c]);
            sum += diff;
            worst = std::max(worst, diff);
        }
        d.worstChannel = std::max(d.worstChannel, worst);
        if (worst > kFarLevels) ++far;
    }
    d.meanError = pixels == 0 ? 0 : sum / (pixels * 3.0);
    d.farFraction = pixels == 0 ? 0 : static_cast<double>(far) / pixels;
    return d;
}

RgbPixels DiffPicture(const RgbPixels& a, const RgbPixels& b)
{
    RgbPixels out = a;
    for (size_t i = 0; i < out.rgb.size() && i < b.rgb.size(); ++i)
        out.rgb[i] =
            static_cast<unsigned char>(255 - std::min(255, 4 * std::abs(a.rgb[i] - b.rgb[i])));
    return out;
}

bool LoadPng(const std::string& path, RgbPixels* out)
{
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    if (!ctx) return false;
    fz_context* c = ctx.get();
    fz_pixmap* volatile pix = nullptr;
    const char* file = path.c_str();
    const bool ok = FzGuard(c, [&] {
        fz_image* image = fz_new_image_from_file(c, file);
        fz_try(c)
        {
            fz_pixmap* raw = fz_get_pixmap_from_image(c, image, nullptr, nullptr, nullptr, nullptr);
            fz_try(c) pix = fz_convert_pixmap(c, raw, fz_device_rgb(c), nullptr, nullptr,
                                              fz_default_color_params, 1);
            fz_always(c) fz_drop_pixmap(c, raw);
            fz_catch(c) fz_rethrow(c);
        }
        fz_always(c) fz_drop_image(c, image);
        fz_catch(c) fz_rethrow(c);
    });
    if (!ok || pix == nullptr) return false;
    fz_pixmap* p = pix;
    out->width = p->w;
    out->height = p->h;
    out->rgb.assign(static_cast<size_t>(p->w) * p->h * 3, 255);
    for (int y = 0; y < p->h; ++y)
        for (int x = 0; x < p->w; ++x) {
            const unsigned char* s = p->samples + y * p->stride + x * p->n;
            const int a = p->alpha ? s[p->n - 1] : 255;
            for (int k = 0; k < 3; ++k)
                out->rgb[(static_cast<size_t>(y) * p->w + x) * 3 + k] =
                    static_cast<unsigned char>(s[k] + (255 - a)); // premultiplied over white
        }
    fz_drop_pixmap(c, p);
    return true;
}

namespace {

cairo_status_t RenderUserGlyph(cairo_scaled_font_t*, unsigned long glyph, cairo_t* cr,
                               cairo_text_extents_t* extents)
{
    if (glyph % 2 == 0) {
        cairo_rectangle(cr, 0.1, -0.7, 0.6, 0.7);
    } else {
        cairo_move_to(cr, 0.1, 0);
        cairo_line_to(cr, 0.7, 0);
        cairo_line_to(cr, 0.4, -0.8);
        cairo_close_path(cr);
    }
    cairo_fill(cr);
    extents->x_advance = 0.8;
    return CAIRO_STATUS_SUCCESS;
}

// A small picture with a soft edge, for the surface pattern and the rotated image.
cairo_surface_t* Picture()
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 24, 16);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.1, 0.5, 0.9);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 1, 0.8, 0, 0.8);
    cairo_arc(cr, 12, 8, 6, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    return s;
}

} // namespace

bool WriteCairoCorpus(const std::string& path, std::vector<std::string>* names)
{
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 300, 200);
    cairo_t* cr = cairo_create(surface);

    names->push_back("cairo text and strokes");
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 26);
    cairo_move_to(cr, 10, 35);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_show_text(cr, "Quartz glyphs, 0123");
    cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_ITALIC, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 18);
    cairo_save(cr);
    cairo_translate(cr, 20, 60);
    cairo_rotate(cr, 0.2);
    cairo_set_source_rgb(cr, 0.7, 0, 0.2);
    cairo_move_to(cr, 0, 0);
    cairo_show_text(cr, "turned serif text");
    cairo_restore(cr);
    cairo_set_line_width(cr, 7);
    const cairo_line_cap_t caps[3] = {CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_ROUND,
                                      CAIRO_LINE_CAP_SQUARE};
    const cairo_line_join_t joins[3] = {CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_ROUND,
                                        CAIRO_LINE_JOIN_BEVEL};
    for (int i = 0; i < 3; ++i) {
        cairo_set_line_cap(cr, caps[i]);
        cairo_set_line_join(cr, joins[i]);
        cairo_set_source_rgb(cr, 0.1 * i, 0.3, 0.8 - 0.2 * i);
        cairo_move_to(cr, 20 + i * 60, 170);
        cairo_line_to(cr, 45 + i * 60, 110);
        cairo_line_to(cr, 70 + i * 60, 170);
        cairo_stroke(cr);
    }
    const double dashes[] = {9, 4, 2, 4};
    cairo_set_dash(cr, dashes, 4, 3);
    cairo_set_line_width(cr, 3);
    cairo_move_to(cr, 200, 110);
    cairo_curve_to(cr, 300, 110, 200, 190, 290, 190);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_set_source_rgb(cr, 0.9, 0.5, 0);
    cairo_arc(cr, 250, 80, 22, 0, 2 * M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 250, 80, 11, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_show_page(cr);

    names->push_back("cairo paint");
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_pattern_t* linear = cairo_pattern_create_linear(10, 0, 140, 0);
    cairo_pattern_add_color_stop_rgb(linear, 0, 1, 0, 0);
    cairo_pattern_add_color_stop_rgb(linear, 0.5, 1, 1, 0);
    cairo_pattern_add_color_stop_rgb(linear, 1, 0, 0.6, 1);
    cairo_set_source(cr, linear);
    cairo_rectangle(cr, 10, 10, 130, 80);
    cairo_fill(cr);
    cairo_pattern_destroy(linear);
    cairo_pattern_t* radial = cairo_pattern_create_radial(220, 50, 5, 220, 50, 45);
    cairo_pattern_add_color_stop_rgba(radial, 0, 0, 0.5, 0, 1);
    cairo_pattern_add_color_stop_rgba(radial, 1, 0, 0.5, 0, 0);
    cairo_set_source(cr, radial);
    cairo_paint(cr);
    cairo_pattern_destroy(radial);
    // Blend operators over a backdrop.
    const cairo_operator_t ops[4] = {CAIRO_OPERATOR_MULTIPLY, CAIRO_OPERATOR_SCREEN,
                                     CAIRO_OPERATOR_DIFFERENCE, CAIRO_OPERATOR_HSL_HUE};
    for (int i = 0; i < 4; ++i) {
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_set_source_rgb(cr, 0.2, 0.6, 0.9);
        cairo_rectangle(cr, 10 + i * 35, 100, 30, 40);
        cairo_fill(cr);
        cairo_set_operator(cr, ops[i]);
        cairo_set_source_rgb(cr, 0.9, 0.4, 0.3);
        cairo_rectangle(cr, 20 + i * 35, 110, 30, 40);
        cairo_fill(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // A mask from a gradient.
    cairo_pattern_t* fade = cairo_pattern_create_linear(160, 0, 290, 0);
    cairo_pattern_add_color_stop_rgba(fade, 0, 0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(fade, 1, 0, 0, 0, 0);
    cairo_set_source_rgb(cr, 0.5, 0, 0.6);
    cairo_save(cr);
    cairo_rectangle(cr, 160, 100, 130, 40);
    cairo_clip(cr);
    cairo_mask(cr, fade);
    cairo_restore(cr);
    cairo_pattern_destroy(fade);
    // A repeated picture, and the picture turned.
    cairo_surface_t* picture = Picture();
    cairo_pattern_t* tiles = cairo_pattern_create_for_surface(picture);
    cairo_pattern_set_extend(tiles, CAIRO_EXTEND_REPEAT);
    cairo_set_source(cr, tiles);
    cairo_rectangle(cr, 160, 150, 70, 45);
    cairo_fill(cr);
    cairo_pattern_destroy(tiles);
    cairo_save(cr);
    cairo_translate(cr, 260, 150);
    cairo_rotate(cr, 0.5);
    cairo_scale(cr, 1.5, 1.5);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(picture);
    cairo_show_page(cr);

    names->push_back("cairo user font");
    cairo_font_face_t* user = cairo_user_font_face_create();
    cairo_user_font_face_set_render_glyph_func(user, RenderUserGlyph);
    cairo_set_font_face(cr, user);
    cairo_set_font_size(cr, 40);
    cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
    cairo_glyph_t glyphs[4];
    for (int i = 0; i < 4; ++i)
        glyphs[i] = cairo_glyph_t{static_cast<unsigned long>(i), 20.0 + i * 34, 80};
    cairo_show_glyphs(cr, glyphs, 4);
    cairo_set_source_rgb(cr, 0.1, 0.3, 0.9);
    for (int i = 0; i < 4; ++i)
        glyphs[i].y = 160;
    cairo_glyph_path(cr, glyphs, 4);
    cairo_clip(cr);
    cairo_paint(cr);
    cairo_reset_clip(cr);
    cairo_font_face_destroy(user);
    cairo_show_page(cr);

    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}
