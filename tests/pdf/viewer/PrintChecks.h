// What the print tests share: printed pages read back as pictures (a page of a PDF the print
// queue wrote, drawn by poppler, and a page of the source, drawn by MuPDF, both at 36 dots per
// inch in grey, and where their ink lies), and the print dialog's controls found inside its
// property pages.
#pragma once

#include "platform/ui/WinUser.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace printed {

inline std::string PrintShell(const std::string& cmd)
{
    return RunCommandLine(cmd + " 2>/dev/null").out;
}

// A grey image read from a binary PGM.
struct GrayPage {
    int w = 0, h = 0;
    std::string px;
    int At(int x, int y) const
    {
        return static_cast<unsigned char>(px[static_cast<size_t>(y) * w + x]);
    }
};

inline GrayPage ReadPgm(const std::string& path)
{
    GrayPage g;
    const std::string data = ReadFile(path);
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> g.w >> g.h >> maxval;
    if (magic != "P5" || g.w <= 0 || g.h <= 0) return GrayPage{};
    const size_t start = static_cast<size_t>(in.tellg()) + 1;
    g.px = data.substr(start);
    if (g.px.size() != static_cast<size_t>(g.w) * g.h) return GrayPage{};
    return g;
}

inline int PageCount(const std::string& pdf)
{
    const std::string info = PrintShell("pdfinfo '" + pdf + "'");
    const size_t at = info.find("Pages:");
    return at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
}

// Page n of a PDF at 36 dots per inch, by poppler: drawn at four times that and each 4 x 4 block
// averaged, which is the share of each pixel the ink covers, as MuPDF draws the source. (At 36
// dots per inch poppler puts a line of text on whole pixels, half a pixel from where it lies.)
inline GrayPage PrintedPage(const std::string& pdf, int n, const std::string& scratch)
{
    constexpr int kSub = 4;
    PrintShell("pdftoppm -r " + std::to_string(36 * kSub) + " -gray -singlefile -f " +
               std::to_string(n) + " -l " + std::to_string(n) + " '" + pdf + "' '" + scratch + "'");
    const GrayPage fine = ReadPgm(scratch + ".pgm");
    GrayPage g;
    g.w = (fine.w + kSub - 1) / kSub;
    g.h = (fine.h + kSub - 1) / kSub;
    g.px.resize(static_cast<size_t>(g.w) * g.h);
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
            int sum = 0;
            for (int dy = 0; dy < kSub; ++dy)
                for (int dx = 0; dx < kSub; ++dx) {
                    const int fx = x * kSub + dx, fy = y * kSub + dy;
                    sum += fx < fine.w && fy < fine.h ? fine.At(fx, fy) : 255;
                }
            g.px[static_cast<size_t>(y) * g.w + x] = static_cast<char>(sum / (kSub * kSub));
        }
    return g;
}

// Page n of the source at 36 dots per inch, turned by rotation, by MuPDF.
inline GrayPage SourcePage(const std::string& pdf, int n, int rotation, const std::string& scratch)
{
    PrintShell("mutool draw -r 36 -R " + std::to_string(rotation) + " -c gray -o '" + scratch +
               ".pgm' '" + pdf + "' " + std::to_string(n));
    return ReadPgm(scratch + ".pgm");
}

// The ink (darker than mid-grey) of an image: xMin, yMin, xMax, yMax in its pixels.
inline std::vector<int> InkBox(const GrayPage& g)
{
    int x0 = g.w, y0 = g.h, x1 = -1, y1 = -1;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            if (g.At(x, y) < 128) {
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    return x1 < 0 ? std::vector<int>{} : std::vector<int>{x0, y0, x1, y1};
}

// The control of that id anywhere inside the window (a property page's control in its dialog).
inline HWND Descendant(HWND parent, int id)
{
    for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        if (GetDlgCtrlID(c) == id) return c;
        if (HWND inner = Descendant(c, id); inner != nullptr) return inner;
    }
    return nullptr;
}

} // namespace printed
