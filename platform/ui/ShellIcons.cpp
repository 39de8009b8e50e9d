// The system image lists of the shell: a generic document icon first, then one icon per file
// type asked for, found in the desktop's icon theme by the type's MIME name.
#include "platform/core/GioLibrary.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/ShellApi.h"
#include "platform/ui/UiInternal.h"

#include <cairo.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const GioFunctions* Gio()
{
    // Both functions are required together, because the string that contentTypeGuess returns must
    // be given back through free. genericIconName is left out of this check and is tested where it
    // is used.
    const GioFunctions& gio = GioLibrary();
    return gio.contentTypeGuess != nullptr && gio.free != nullptr ? &gio : nullptr;
}

// The MIME type of a name, "inode/directory" for a folder; empty when GIO cannot say.
std::string ContentTypeOf(const std::string& name, bool folder)
{
    if (folder) return "inode/directory";
    const GioFunctions* gio = Gio();
    // An empty type makes IconIndexFor answer 0, the generic document icon.
    if (gio == nullptr) return std::string();
    int uncertain = 0;
    // No file contents are passed, so the guess rests on the name alone and works for files that
    // do not exist.
    char* type = gio->contentTypeGuess(name.c_str(), nullptr, 0, &uncertain);
    std::string out = type != nullptr ? type : "";
    gio->free(type);
    return out;
}

// Icon names for a type, the most specific first: "application-pdf", then the generic one.
std::vector<std::string> IconNamesOf(const std::string& type)
{
    std::vector<std::string> names;
    if (type.empty()) return names;
    // Icon names cannot hold the slash of a MIME type: "text/x-csrc" becomes "text-x-csrc", and
    // its generic name is "text-x-generic".
    std::string own = type;
    for (char& c : own)
        if (c == '/') c = '-';
    names.push_back(own);
    const GioFunctions* gio = Gio();
    if (gio != nullptr && gio->genericIconName != nullptr) {
        char* generic = gio->genericIconName(type.c_str());
        if (generic != nullptr && own != generic) names.emplace_back(generic);
        gio->free(generic);
    }
    return names;
}

// --- The icon theme (the freedesktop layout: index.theme, sized directories) ---

std::vector<std::string> IconBaseDirs()
{
    // The order matters: LoadTheme takes index.theme from the first folder that has one, and
    // FindInTheme tries the folders in this order, so the user's own icons come before the
    // system's.
    std::vector<std::string> dirs;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset, and HOME is used in its place.
    if (dataHome != nullptr && *dataHome == '/')
        dirs.push_back(std::string(dataHome) + "/icons");
    else if (home != nullptr && *home == '/')
        dirs.push_back(std::string(home) + "/.local/share/icons");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string list =
        dataDirs != nullptr && *dataDirs != 0 ? dataDirs : "/usr/local/share:/usr/share";
    std::stringstream in(list);
    // Empty and relative entries are dropped: "/a::b:/c" yields "/a/icons" and "/c/icons".
    for (std::string d; std::getline(in, d, ':');)
        if (!d.empty() && d[0] == '/') dirs.push_back(d + "/icons");
    return dirs;
}

// One sized directory of a theme. The initial values are those that hold when index.theme leaves a
// key out, except that LoadTheme drops a directory without a usable size.
struct ThemeDir {
    std::string path; // relative to the theme's folder
    int size = 0, minSize = 0, maxSize = 0, threshold = 2, scale = 1;
    std::string type = "Threshold";

    bool Matches(int want) const
    {
        if (scale != 1) return false;
        if (type == "Fixed") return size == want;
        if (type == "Scalable") return minSize <= want && want <= maxSize;
        // With size 32 and threshold 2, wanted sizes from 30 to 34 match.
        return size - threshold <= want && want <= size + threshold;
    }
    // How many pixels the wanted size lies outside the range the directory serves, 0 within it.
    // With size 22 and threshold 2 the range is 20 to 24, so wanting 16 gives 4. The scale is
    // ignored, so callers must leave scaled directories out first.
    int Distance(int want) const
    {
        if (type == "Fixed") return std::abs(size - want);
        const int lo = type == "Scalable" ? minSize : size - threshold;
        const int hi = type == "Scalable" ? maxSize : size + threshold;
        if (want < lo) return lo - want;
        if (want > hi) return want - hi;
        return 0;
    }
};

struct Theme {
    std::string name;
    std::vector<std::string> roots; // the theme's folder in each base folder that has it
    std::vector<ThemeDir> dirs;
    std::vector<std::string> inherits;
};

std::string Trim(const std::string& s)
{
    // The carriage return is among the trimmed characters, so an index.theme with CRLF line ends
    // reads the same. A string of blanks alone gives an empty one.
    const size_t a = s.find_first_not_of(" \t\r");
    const size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> SplitList(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        item = Trim(item);
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

int ToInt(const std::string& s, int fallback)
{
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // Text after the digits is ignored, so "48px" gives 48. No digits, a value below 1 or one from
    // 4096 up gives the fallback; a number too large for long is clamped by strtol and so falls
    // there too.
    return end != s.c_str() && v > 0 && v < 4096 ? static_cast<int>(v) : fallback;
}

// Reads the theme's index.theme from the first base folder that has one; false without.
bool LoadTheme(const std::string& name, const std::vector<std::string>& bases, Theme* theme)
{
    // The name may come from another theme's Inherits line and becomes one path component below
    // each base folder, so a name that would lead elsewhere is refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    theme->name = name;
    std::string index;
    for (const std::string& base : bases) {
        const std::string root = base + "/" + name;
        struct stat st {};
        if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Each base folder with this theme is kept, even one without an index.theme, so icons
        // added in the user's folder are found through the index of the system's copy.
        theme->roots.push_back(root);
        if (index.empty() && stat((root + "/index.theme").c_str(), &st) == 0)
            index = root + "/index.theme";
    }
    // The roots may already be filled here, so a caller must discard the theme when the result is
    // false.
    if (index.empty()) return false;
    std::ifstream in(index);
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        // Keys that follow are filed under this section. Splitting a key line at its first '='
        // lets the value contain further ones, and a repeated key keeps its last value.
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            sections[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    // Indexing the maps creates what is missing as empty text, which SplitList turns into an empty
    // list and ToInt into its fallback, so absent sections and keys need no checks.
    auto& head = sections["Icon Theme"];
    theme->inherits = SplitList(head["Inherits"]);
    for (const std::string& d : SplitList(head["Directories"])) {
        auto& keys = sections[d];
        ThemeDir dir;
        dir.path = d;
        dir.size = ToInt(keys["Size"], 0);
        if (dir.size == 0) continue;
        dir.scale = ToInt(keys["Scale"], 1);
        // The size must be read before these two, as it is their fallback.
        dir.minSize = ToInt(keys["MinSize"], dir.size);
        dir.maxSize = ToInt(keys["MaxSize"], dir.size);
        dir.threshold = ToInt(keys["Threshold"], 2);
        if (!keys["Type"].empty()) dir.type = keys["Type"];
        theme->dirs.push_back(dir);
    }
    return true;
}

bool IsFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A PNG picture of the name in the theme: a directory of the size first, else the closest.
std::string FindInTheme(const Theme& theme, const std::string& name, int size)
{
    std::string best;
    int bestDistance = INT_MAX;
    for (const ThemeDir& dir : theme.dirs) {
        // Distance does not look at the scale, so without this test a directory for doubled
        // displays could win as the closest.
        if (dir.scale != 1) continue;
        for (const std::string& root : theme.roots) {
            const std::string file = root + "/" + dir.path + "/" + name + ".png";
            if (!IsFile(file)) continue;
            // An exact match ends the search at once; the distance only ranks the files found in
            // other directories.
            if (dir.Matches(size)) return file;
            const int distance = dir.Distance(size);
            // The strict comparison keeps the earlier directory on a tie. With fixed directories
            // of 22 and 48, wanting 32 gives distances 10 and 16, so the 22 pixel file is chosen.
            if (distance < bestDistance) {
                bestDistance = distance;
                best = file;
            }
        }
    }
    return best;
}

// The themes to look in, in order: "default" and what it inherits (depth first), then hicolor.
std::vector<Theme> ThemeChain()
{
    const std::vector<std::string> bases = IconBaseDirs();
    std::vector<Theme> chain;
    // Themes may inherit each other in a circle; a name already taken up is not loaded again.
    std::set<std::string> seen;
    std::vector<std::string> pending{"default"};
    while (!pending.empty() && chain.size() < 16) {
        const std::string name = pending.front();
        pending.erase(pending.begin());
        // hicolor is held back wherever it is inherited, so that it is searched after the rest of
        // the chain.
        if (name == "hicolor" || !seen.insert(name).second) continue;
        Theme theme;
        if (!LoadTheme(name, bases, &theme)) continue;
        // Putting the parents at the front makes the walk depth first. If default inherits A and
        // B, and A inherits C, the order is default, A, C, B. This must come before the theme is
        // moved into the chain.
        pending.insert(pending.begin(), theme.inherits.begin(), theme.inherits.end());
        chain.push_back(std::move(theme));
    }
    Theme hicolor;
    if (LoadTheme("hicolor", bases, &hicolor)) chain.push_back(std::move(hicolor));
    return chain;
}

// The picture scaled to size by size; null when the file is no PNG.
cairo_surface_t* LoadIcon(const std::string& file, int size)
{
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    // Cairo reports a failed load through the surface's status and does not return null; the error
    // surface is released like any other.
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return nullptr;
    }
    const int w = cairo_image_surface_get_width(png);
    const int h = cairo_image_surface_get_height(png);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(out);
    // The scale has to be set before the source, since cairo fixes a source to the coordinates in
    // force when it is set. A 48 by 48 picture for size 16 is scaled by 1/3; one that is not
    // square is stretched to fill the square.
    if (w > 0 && h > 0)
        cairo_scale(cr, static_cast<double>(size) / w, static_cast<double>(size) / h);
    cairo_set_source_surface(cr, png, 0, 0);
    // The filter belongs to the current source pattern, so it can only be set once the picture is
    // the source.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(png);
    // Flushing completes the drawing before the surface's pixels are read directly.
    cairo_surface_flush(out);
    return out;
}

// A sheet of paper with its top right corner folded: white, outlined in grey.
cairo_surface_t* GenericDocumentIcon(int size)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    // The shape is laid out on a grid of 16 units: u is 1 at size 16 and 2 at size 32. With a line
    // one unit wide, the edges at half units fill whole pixels: at size 16 the left line covers 2
    // to 3.
    const double u = size / 16.0;
    const double l = 2.5 * u, r = 13.5 * u, t = 0.5 * u, b = 15.5 * u, fold = 4 * u;
    cairo_set_line_width(cr, u);
    cairo_move_to(cr, l, t);
    cairo_line_to(cr, r - fold, t);
    cairo_line_to(cr, r, t + fold);
    cairo_line_to(cr, r, b);
    cairo_line_to(cr, l, b);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // The path is preserved so that the outline can be stroked over the fill.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.42, 0.42, 0.42);
    cairo_stroke(cr);
    cairo_move_to(cr, r - fold, t);
    cairo_line_to(cr, r - fold, t + fold);
    cairo_line_to(cr, r, t + fold);
    cairo_stroke(cr);
    // A few lines of text.
    cairo_set_source_rgb(cr, 0.62, 0.62, 0.62);
    // The lines fall at 7, 9.5 and 12 units; the next, 14.5, is past the limit of 14.
    for (double y = 7 * u; y < b - 1.5 * u; y += 2.5 * u) {
        cairo_move_to(cr, l + 2 * u, y);
        cairo_line_to(cr, r - 2 * u, y);
    }
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

// One system list per icon size, with the index of each type's icon.
struct SystemList {
    HIMAGELIST list = nullptr;
    std::map<std::string, int> byType;
};

// Guards both system lists, their type maps and the growth of the image lists. SHGetFileInfoW
// takes it before calling ListFor and IconIndexFor, which do not lock themselves.
std::mutex g_lock;

SystemList& ListFor(int size)
{
    static SystemList small, large;
    SystemList& l = size == 16 ? small : large;
    if (l.list == nullptr) {
        l.list = ImageList_Create(size, size, ILC_COLOR32 | ILC_MASK, 8, 8);
        // The generic icon must be the first image appended, because index 0 is the answer
        // wherever no better icon is found.
        ui_internal::ImageListAppendSurface(l.list, GenericDocumentIcon(size));
    }
    return l;
}

// The index of the type's icon in the list, appended on first request and remembered in byType.
// The list only grows, so an index once handed out stays valid. The caller holds g_lock.
int IconIndexFor(SystemList& l, const std::string& type, int size)
{
    if (type.empty()) return 0;
    auto it = l.byType.find(type);
    if (it != l.byType.end()) return it->second;
    int index = 0;
    // The themes are read once, at the first type looked up, and kept for the life of the process;
    // a theme changed later is not noticed.
    static const std::vector<Theme> chain = ThemeChain();
    for (const std::string& name : IconNamesOf(type)) {
        std::string file;
        // Names are the outer loop and themes the inner one, so a specific icon in any theme, even
        // hicolor, is preferred to a generic icon in the first theme.
        for (const Theme& theme : chain)
            if (!(file = FindInTheme(theme, name, size)).empty()) break;
        cairo_surface_t* icon = file.empty() ? nullptr : LoadIcon(file, size);
        // A file that cannot be loaded moves the search on to the next name, not to the next
        // theme.
        if (icon == nullptr) continue;
        index = ui_internal::ImageListAppendSurface(l.list, icon);
        if (index < 0) index = 0;
        break;
    }
    // A failed search is stored too, as 0, so the theme's directories are not searched again for
    // that type.
    l.byType[type] = index;
    return index;
}

} // namespace

DWORD_PTR SHGetFileInfoW(LPCWSTR pszPath, DWORD dwFileAttributes, SHFILEINFOW* psfi,
                         UINT cbFileInfo, UINT uFlags)
{
    constexpr UINT kKnown = SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES;
    // SHGFI_LARGEICON is 0 and needs no place among the known flags. A null psfi is accepted: the
    // caller then gets only the image list, and cbFileInfo is not checked.
    if (pszPath == nullptr || (uFlags & SHGFI_SYSICONINDEX) == 0 || (uFlags & ~kKnown) != 0 ||
        (psfi != nullptr && cbFileInfo < sizeof(SHFILEINFOW))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string name = Utf16ToUtf8String(std::u16string(pszPath));
    bool folder = false;
    if (uFlags & SHGFI_USEFILEATTRIBUTES) {
        folder = (dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } else {
        struct stat st {};
        // A path that cannot be examined counts as a file, and its icon is still chosen by name.
        folder = stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    const int size = (uFlags & SHGFI_SMALLICON) ? 16 : 32;
    std::lock_guard<std::mutex> guard(g_lock);
    SystemList& l = ListFor(size);
    if (psfi != nullptr) {
        // Only iIcon is filled in; the icon handle, attributes and names stay zero.
        std::memset(psfi, 0, sizeof *psfi);
        // Headless, every type shows the generic icon, so pictures do not depend on the theme.
        psfi->iIcon =
            ui_internal::PresenterActive() ? IconIndexFor(l, ContentTypeOf(name, folder), size) : 0;
    }
    return reinterpret_cast<DWORD_PTR>(l.list);
}
