/*
 * Maps points on a PDF page to lines of TeX source and back, using the synchronisation file beside
 * the PDF. Create chooses between two formats: Pdfsync parses a text file into its own tables,
 * while SyncTex puts its questions to a library's scanner. Both check IndexIsStale before
 * searching, rebuild if it says so, and finish a successful build with IndexBuilt. As a query may
 * replace the tables or the scanner and takes no lock here, queries on one object must not
 * overlap.
 */
#include "pdf/engine/Synchronizer.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LazyImports.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <synctex_parser.h>

namespace {

// One PDF point in the scaled points of a ".pdfsync" file.
constexpr double kSpPerPoint = 65781.76;
// A sync point nearer than this (squared PDF points) is a direct hit.
constexpr UINT kDirectHitDistance = 800;
// Without a direct hit, the nearest point by height less than this far above or below.
constexpr UINT kVerticalFallback = 20;
// A source line is matched by a record less than this many lines away.
constexpr UINT kLineTolerance = 5;
// The side of the rectangle a ".pdfsync" point marks.
constexpr int kPointMarkSize = 10;

// The strings held this way come from the C heap, so they must go back through free and not
// delete.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using WStrPtr = std::unique_ptr<WCHAR, FreeDeleter>;
using StrPtr = std::unique_ptr<char, FreeDeleter>;

bool IsAbsolute(const WCHAR* path)
{
    return path != nullptr && path::IsSep(path[0]);
}

// A file name as TeX writes it: "*" stands for a blank.
void UnescapeTexName(std::u16string& name)
{
    for (char16_t& c : name)
        if (c == u'*') c = u' ';
}

// A failed conversion gives an empty string, which callers cannot tell from an empty name.
std::u16string WideOf(const char* s, UINT codePage)
{
    WStrPtr w(str::ToWide(s, codePage));
    return w ? std::u16string(w.get()) : std::u16string();
}

} // namespace

Synchronizer::Synchronizer(const WCHAR* syncFilePath, BaseEngine* engine)
    : syncFileTime(file::GetModificationTime(syncFilePath)), syncFilePath(syncFilePath),
      engine(engine)
{
}

Synchronizer::~Synchronizer() = default;

bool Synchronizer::IndexIsStale()
{
    if (needsToRebuildIndex) return true;
    ULONGLONG now = file::GetModificationTime(syncFilePath.c_str());
    // A time of 0 or an older one counts as no change, so an index already built goes on serving.
    if (now == 0 || now <= syncFileTime) return false;
    syncFileTime = now;
    return true;
}

// Called as the last step of a successful build; a build that fails leaves needsToRebuildIndex as
// it was.
void Synchronizer::IndexBuilt()
{
    needsToRebuildIndex = false;
    syncFileTime = file::GetModificationTime(syncFilePath.c_str());
}

// The result is a C heap string that the caller frees, or null when the directory cannot be had.
WCHAR* Synchronizer::PrependDir(const WCHAR* name) const
{
    WStrPtr dir(path::GetDir(syncFilePath.c_str()));
    if (!dir) return nullptr;
    return path::Join(dir.get(), name);
}

WCHAR* Synchronizer::MakeAbsolute(const WCHAR* name) const
{
    return IsAbsolute(name) ? str::Dup(name) : PrependDir(name);
}

// A ".pdfsync" file wins over a SyncTeX one when both exist. Success says that a file was found;
// one that cannot be parsed shows up as an error from the queries.
int Synchronizer::Create(const WCHAR* pdffilename, BaseEngine* engine, Synchronizer** sync)
{
    if (sync == nullptr || engine == nullptr || pdffilename == nullptr)
        return PDFSYNCERR_INVALID_ARGUMENT;
    const WCHAR* ext = PathExtensionPart(pdffilename);
    if (!str::EqI(ext, u".pdf")) return PDFSYNCERR_INVALID_ARGUMENT;
    // The extension points into the name itself, so the difference is the length before it:
    // "/a/doc.pdf" gives "/a/doc", 6 characters.
    std::u16string base(pdffilename, static_cast<size_t>(ext - pdffilename));

    std::u16string pdfsync = base + u".pdfsync";
    if (file::Exists(pdfsync.c_str())) {
        *sync = new (std::nothrow) Pdfsync(pdfsync.c_str(), engine);
        return *sync != nullptr ? PDFSYNCERR_SUCCESS : PDFSYNCERR_OUTOFMEMORY;
    }
    // The name without ".gz" is handed on even when just the compressed file exists; OpenScanner
    // looks for both.
    std::u16string synctex = base + u".synctex";
    if (file::Exists((synctex + u".gz").c_str()) || file::Exists(synctex.c_str())) {
        *sync = new (std::nothrow) SyncTex(synctex.c_str(), engine);
        return *sync != nullptr ? PDFSYNCERR_SUCCESS : PDFSYNCERR_OUTOFMEMORY;
    }
    return PDFSYNCERR_SYNCFILE_NOTFOUND;
}

// ---- .pdfsync ----

int Pdfsync::ParseSyncFile()
{
    size_t len = 0;
    StrPtr data(file::ReadAll(syncFilePath.c_str(), &len));
    if (!data) return PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED;
    char* const end = data.get() + len;
    // Line breaks become zeros in place, so that each line is a C string inside the buffer and
    // needs no copy. The last line relies on a zero following the data.
    for (char* c = data.get(); c < end; ++c)
        if (*c == '\r' || *c == '\n') *c = 0;

    // The lines in order, empty ones skipped.
    char* cursor = data.get();
    auto nextLine = [&]() -> const char* {
        while (cursor < end && *cursor == 0)
            ++cursor;
        if (cursor >= end) return nullptr;
        const char* line = cursor;
        cursor += str::Len(line);
        return line;
    };

    // The first line is the job's name without its extension: "my*paper" stands for "my paper.tex"
    // in the directory of the synchronisation file.
    const char* jobName = nextLine();
    if (jobName == nullptr) return PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED;
    std::u16string mainFile = WideOf(jobName, CP_ACP);
    UnescapeTexName(mainFile);
    mainFile += u".tex";
    WStrPtr mainPath(PrependDir(mainFile.c_str()));
    if (!mainPath) return PDFSYNCERR_OUTOFMEMORY;

    const char* versionLine = nextLine();
    UINT version = 0;
    if (versionLine == nullptr || !str::Parse(versionLine, "version %u", &version) || version != 1)
        return PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED;

    // The old tables are dropped once the header has been accepted, so a file with a bad header
    // leaves them whole.
    srcfiles.clear();
    lines.clear();
    points.clear();
    fileIndex.clear();
    // Entry 0 is a filler that lets a page number serve as the index. If sheet 1 has 4 points, "s
    // 1" stores 0 in entry 1 and "s 2" stores 4 in entry 2. This counts on the sheets being listed
    // in order from 1.
    sheetIndex.assign(1, 0);
    srcfiles.emplace_back(mainPath.get());
    // srcfiles and fileIndex grow together and share their indices. The main file is number 0; its
    // range is closed after the loop, as it has no closing parenthesis of its own.
    fileIndex.push_back({0, 0});
    // A stack of indices into srcfiles, the innermost open file on top. The main file is never
    // popped, so back() is valid throughout, even with surplus closing parentheses.
    std::vector<size_t> openFiles{0};
    UINT sheet = 1;
    const auto pageCount = static_cast<UINT>(engine->PageCount() > 0 ? engine->PageCount() : 0);

    for (const char* line = nextLine(); line != nullptr; line = nextLine()) {
        switch (*line) {
        case '(': {
            std::u16string name = WideOf(line + 1, CP_ACP);
            if (name.size() >= 2 && name.front() == u'"' && name.back() == u'"')
                name = name.substr(1, name.size() - 2);
            UnescapeTexName(name);
            if (name.empty()) break;
            // "(chapter1" means "chapter1.tex"; a relative name is taken from the synchronisation
            // file's directory.
            if (*PathExtensionPart(name.c_str()) == 0) name += u".tex";
            WStrPtr full(MakeAbsolute(name.c_str()));
            if (!full) return PDFSYNCERR_OUTOFMEMORY;
            openFiles.push_back(srcfiles.size());
            srcfiles.emplace_back(full.get());
            // The range is half open and stays empty until the matching ")" sets its end.
            fileIndex.push_back({lines.size(), lines.size()});
            break;
        }
        case ')':
            if (openFiles.size() >= 2) {
                fileIndex[openFiles.back()].end = lines.size();
                openFiles.pop_back();
            }
            break;
        case 'l': {
            UINT record = 0, lineNo = 0, column = 0;
            // The column is optional. It is set back to 0 before the second try, since the failed
            // first one may have written to it.
            if (str::Parse(line, "l %u %u %u", &record, &lineNo, &column) ||
                (column = 0, str::Parse(line, "l %u %u", &record, &lineNo)))
                lines.push_back({record, openFiles.back(), lineNo, column});
            break;
        }
        case 'p': {
            // Points of sheets the document does not have are dropped here, so SourceToPage can
            // ask the engine for a point's page without checking it again.
            if (sheet == 0 || sheet > pageCount) break;
            UINT record = 0, x = 0, y = 0;
            if (str::Parse(line, "p %u %u %u", &record, &x, &y) ||
                str::Parse(line, "p* %u %u %u", &record, &x, &y))
                points.push_back({record, sheet, x, y});
            break;
        }
        case 's': {
            UINT value = 0;
            if (str::Parse(line, "s %u", &value)) {
                sheet = value;
                // Marks where this sheet's points begin; they follow in one run, which
                // PageToSource walks.
                sheetIndex.push_back(points.size());
            }
            break;
        }
        default: break;
        }
    }
    fileIndex[0].end = lines.size();
    IndexBuilt();
    return PDFSYNCERR_SUCCESS;
}

// Goes from the page to the nearest sync point, from its record number to the line record, and
// from there to the source file. The three outputs are written on success alone.
int Pdfsync::PageToSource(int pageNo, PointI pt, WCHAR** filename, UINT* line, UINT* col)
{
    if (filename == nullptr || line == nullptr || col == nullptr)
        return PDFSYNCERR_INVALID_ARGUMENT;
    if (IndexIsStale()) {
        int rc = ParseSyncFile();
        if (rc != PDFSYNCERR_SUCCESS) return rc;
    }
    // The table holds one entry more than the sheets listed, because of the filler, so a page
    // number equal to its size is already out of range.
    if (pageNo < 1 || static_cast<size_t>(pageNo) >= sheetIndex.size() ||
        pageNo > engine->PageCount())
        return PDFSYNCERR_INVALID_PAGE_NUMBER;

    // ".pdfsync" heights grow upwards from the page's foot.
    RectI box = engine->PageMediabox(pageNo).Round();
    const long long y = static_cast<long long>(box.dy) - pt.y;
    const long long x = pt.x;

    size_t hit = SIZE_MAX, fallback = SIZE_MAX;
    // The limit is on the squared distance: offsets of 20 and 19 give 761 and hit, 20 and 20 give
    // 800 and miss.
    unsigned long long bestDist = kDirectHitDistance;
    unsigned long long bestDx = 0, bestDy = kVerticalFallback;
    for (size_t i = sheetIndex[static_cast<size_t>(pageNo)];
         i < points.size() && points[i].page == static_cast<UINT>(pageNo); ++i) {
        // Scaled points become whole PDF points, cut off and not rounded: 6600000 becomes 100.
        auto px = static_cast<long long>(points[i].x / kSpPerPoint);
        auto py = static_cast<long long>(points[i].y / kSpPerPoint);
        auto dx = static_cast<unsigned long long>(std::llabs(px - x));
        auto dy = static_cast<unsigned long long>(std::llabs(py - y));
        unsigned long long d = dx * dx + dy * dy;
        if (d < bestDist) {
            hit = i;
            bestDist = d;
        }
        // While there is no direct hit, height decides and the sideways distance merely breaks
        // ties: a point 5 off in height beats one 12 off, however far away it is on the line.
        if (hit == SIZE_MAX &&
            (dy < bestDy || (dy == bestDy && fallback != SIZE_MAX && dx < bestDx))) {
            fallback = i;
            bestDy = dy;
            bestDx = dx;
        }
    }
    size_t found = hit != SIZE_MAX ? hit : fallback;
    if (found == SIZE_MAX) return PDFSYNCERR_NO_SYNC_AT_LOCATION;

    // The line records are in record order.
    size_t record = points[found].record;
    auto it = std::lower_bound(lines.begin(), lines.end(), record,
                               [](const LineRecord& r, size_t v) { return r.record < v; });
    // The search gives the first record not below the wanted one, which may be another: among 3, 5
    // and 9, looking for 6 finds 9.
    if (it == lines.end() || it->record != record) return PDFSYNCERR_NO_SYNC_AT_LOCATION;
    WCHAR* name = str::Dup(srcfiles[it->file].c_str());
    if (name == nullptr) return PDFSYNCERR_OUTOFMEMORY;
    // The caller's old string is freed once its replacement exists, so it must be null or from the
    // C heap, and it survives a failure.
    free(*filename);
    *filename = name;
    *line = it->line;
    *col = it->column;
    return PDFSYNCERR_SUCCESS;
}

// Collects the record numbers of the listed line nearest to the wanted one. It reads the tables as
// they are, so SourceToPage refreshes them first.
int Pdfsync::FindLineRecords(const WCHAR* srcfilename, UINT line, std::vector<size_t>& records)
{
    records.clear();
    WStrPtr path(MakeAbsolute(srcfilename));
    if (!path) return PDFSYNCERR_OUTOFMEMORY;
    size_t file = 0;
    while (file < srcfiles.size() && !file::IsSameFile(srcfiles[file].c_str(), path.get()))
        ++file;
    if (file == srcfiles.size()) return PDFSYNCERR_UNKNOWN_SOURCEFILE;
    const FileRange range = fileIndex[file];
    if (range.start == range.end) return PDFSYNCERR_NORECORD_IN_SOURCEFILE;

    size_t best = SIZE_MAX;
    UINT bestDistance = kLineTolerance;
    for (size_t i = range.start; i < range.end && i < lines.size(); ++i) {
        // A file's range also spans the records of the files it includes, which carry another file
        // number.
        if (lines[i].file != file) continue;
        // The smaller is taken from the larger because an unsigned difference would wrap around.
        UINT d = lines[i].line > line ? lines[i].line - line : line - lines[i].line;
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
            if (d == 0) break;
        }
    }
    if (best == SIZE_MAX) return PDFSYNCERR_NORECORD_FOR_THATLINE;
    for (size_t i = best; i < range.end && i < lines.size() && lines[i].file == file &&
                          lines[i].line == lines[best].line;
         ++i)
        records.push_back(lines[i].record);
    return PDFSYNCERR_SUCCESS;
}

int Pdfsync::SourceToPage(const WCHAR* srcfilename, UINT line, UINT /*col*/, UINT* page,
                          Vec<RectI>& rects)
{
    if (IndexIsStale()) {
        int rc = ParseSyncFile();
        if (rc != PDFSYNCERR_SUCCESS) return rc;
    }
    if (srcfilename == nullptr || page == nullptr) return PDFSYNCERR_INVALID_ARGUMENT;
    std::vector<size_t> records;
    int rc = FindLineRecords(srcfilename, line, records);
    if (rc != PDFSYNCERR_SUCCESS) return rc;

    // The first matching point settles the page, and matches on other pages are skipped, since the
    // caller gets a single page number. 0 means none yet, as pages count from 1.
    UINT firstPage = 0;
    for (const SyncPoint& p : points) {
        bool matches = false;
        for (size_t r : records)
            if (r == p.record) matches = true;
        if (!matches || (firstPage != 0 && p.page != firstPage)) continue;
        firstPage = p.page;
        RectD box = engine->PageMediabox(static_cast<int>(p.page));
        // Turns the height back to grow downwards and puts the mark's lower left corner on the
        // point: on a page 792 high, a point at height 700 gives a mark from 82 to 92.
        RectD mark{p.x / kSpPerPoint, box.dy - p.y / kSpPerPoint - kPointMarkSize, kPointMarkSize,
                   kPointMarkSize};
        rects.Append(mark.Round());
    }
    if (firstPage == 0) return PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD;
    *page = firstPage;
    return PDFSYNCERR_SUCCESS;
}

// ---- SyncTeX ----

namespace {

// The SyncTeX parser, loaded with the first synchronisation file opened: most documents have
// none, and no program maps it at start. Null members when the library is missing.
struct SynctexLibrary {
    // The types come from the parser's own declarations; decltype does not evaluate its operand,
    // so naming the functions here does not link the program to the library.
    decltype(&synctex_scanner_free) scanner_free;
    decltype(&synctex_scanner_new_with_output_file) scanner_new_with_output_file;
    decltype(&synctex_edit_query) edit_query;
    decltype(&synctex_scanner_next_result) scanner_next_result;
    decltype(&synctex_scanner_get_name) scanner_get_name;
    decltype(&synctex_node_tag) node_tag;
    decltype(&synctex_node_line) node_line;
    decltype(&synctex_scanner_get_tag) scanner_get_tag;
    decltype(&synctex_display_query) display_query;
    decltype(&synctex_node_page) node_page;
    decltype(&synctex_node_box_visible_height) node_box_visible_height;
    decltype(&synctex_node_box_visible_h) node_box_visible_h;
    decltype(&synctex_node_box_visible_v) node_box_visible_v;
    decltype(&synctex_node_box_visible_width) node_box_visible_width;
    decltype(&synctex_node_box_visible_depth) node_box_visible_depth;
    // One flag for the whole table: OpenScanner refuses the library unless it is set.
    bool loaded;
};

const SynctexLibrary& Sx()
{
    // Filled once, on first use, even with several threads calling. A failed lookup is kept as
    // well and not tried again.
    static const SynctexLibrary library = [] {
        SynctexLibrary x{};
        bool found = true;
        FindLazyImport(LazyLibrary::Synctex, &x.scanner_free, "synctex_scanner_free", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.scanner_new_with_output_file,
                       "synctex_scanner_new_with_output_file", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.edit_query, "synctex_edit_query", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.scanner_next_result, "synctex_scanner_next_result",
                       &found);
        FindLazyImport(LazyLibrary::Synctex, &x.scanner_get_name, "synctex_scanner_get_name",
                       &found);
        FindLazyImport(LazyLibrary::Synctex, &x.node_tag, "synctex_node_tag", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.node_line, "synctex_node_line", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.scanner_get_tag, "synctex_scanner_get_tag", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.display_query, "synctex_display_query", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.node_page, "synctex_node_page", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.node_box_visible_height,
                       "synctex_node_box_visible_height", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.node_box_visible_h, "synctex_node_box_visible_h",
                       &found);
        FindLazyImport(LazyLibrary::Synctex, &x.node_box_visible_v, "synctex_node_box_visible_v",
                       &found);
        FindLazyImport(LazyLibrary::Synctex, &x.node_box_visible_width,
                       "synctex_node_box_visible_width", &found);
        FindLazyImport(LazyLibrary::Synctex, &x.node_box_visible_depth,
                       "synctex_node_box_visible_depth", &found);
        x.loaded = found;
        return x;
    }();
    return library;
}

} // namespace

SyncTex::~SyncTex()
{
    // A scanner comes from OpenScanner, which needs the library loaded, so the function is there
    // to call.
    if (scanner != nullptr) Sx().scanner_free(scanner);
}

int SyncTex::OpenScanner()
{
    if (scanner != nullptr) Sx().scanner_free(scanner);
    // Cleared at once, because the returns below would otherwise leave a freed scanner for the
    // destructor to free again.
    scanner = nullptr;
    if (!Sx().loaded) return PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED;
    // The library keeps the scanner it made when neither file is there: asked only when one is.
    if (!file::Exists(syncFilePath.c_str()) && !file::Exists((syncFilePath + u".gz").c_str()))
        return PDFSYNCERR_SYNCFILE_NOTFOUND;
    StrPtr path(str::ToMultiByte(syncFilePath.c_str(), CP_ACP));
    if (!path) return PDFSYNCERR_OUTOFMEMORY;
    // The null leaves out a separate build directory, and the 1 has the file parsed right away.
    scanner = Sx().scanner_new_with_output_file(path.get(), nullptr, 1);
    if (scanner == nullptr) return PDFSYNCERR_SYNCFILE_NOTFOUND;
    IndexBuilt();
    return PDFSYNCERR_SUCCESS;
}

int SyncTex::PageToSource(int pageNo, PointI pt, WCHAR** filename, UINT* line, UINT* col)
{
    if (filename == nullptr || line == nullptr || col == nullptr)
        return PDFSYNCERR_INVALID_ARGUMENT;
    if (IndexIsStale() && OpenScanner() != PDFSYNCERR_SUCCESS)
        return PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED;
    // SyncTeX measures heights from the top of the page, so the point goes in without the flip
    // that Pdfsync needs. A result of 0 or less means nothing was found.
    if (Sx().edit_query(scanner, pageNo, static_cast<float>(pt.x), static_cast<float>(pt.y)) <= 0)
        return PDFSYNCERR_NO_SYNC_AT_LOCATION;
    // The first result is the one used. The node belongs to the scanner and must not be kept past
    // the next OpenScanner.
    synctex_node_p node = Sx().scanner_next_result(scanner);
    if (node == nullptr) return PDFSYNCERR_NO_SYNC_AT_LOCATION;
    const char* name = Sx().scanner_get_name(scanner, Sx().node_tag(node));
    if (name == nullptr) return PDFSYNCERR_UNKNOWN_SOURCEFILE;

    WStrPtr result;
    // The encoding of the name is not known, so the reading that names an existing file is taken,
    // UTF-8 first. If neither does, the ANSI reading is returned all the same.
    for (UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        std::u16string wide = WideOf(name, codePage);
        UnescapeTexName(wide);
        result.reset(MakeAbsolute(wide.c_str()));
        if (!result) return PDFSYNCERR_OUTOFMEMORY;
        if (file::Exists(result.get())) break;
    }
    // As in Pdfsync, the old string goes once the new one is ready. No column is read from the
    // node, so the caller gets the largest UINT for it.
    free(*filename);
    *filename = result.release();
    *line = static_cast<UINT>(Sx().node_line(node));
    *col = static_cast<UINT>(-1);
    return PDFSYNCERR_SUCCESS;
}

int SyncTex::SourceToPage(const WCHAR* srcfilename, UINT line, UINT col, UINT* page,
                          Vec<RectI>& rects)
{
    if (IndexIsStale() && OpenScanner() != PDFSYNCERR_SUCCESS)
        return PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED;
    if (srcfilename == nullptr || page == nullptr) return PDFSYNCERR_INVALID_ARGUMENT;
    WStrPtr path(MakeAbsolute(srcfilename));
    if (!path) return PDFSYNCERR_OUTOFMEMORY;

    // The name as the library knows it: UTF-8, or failing that the ANSI code page.
    StrPtr name;
    for (UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        name.reset(str::ToMultiByte(path.get(), codePage));
        if (!name) return PDFSYNCERR_OUTOFMEMORY;
        // A tag of 0 means that the scanner does not know the name in this encoding.
        if (Sx().scanner_get_tag(scanner, name.get()) != 0) break;
        // Emptied so that a null name after the loop means neither encoding matched.
        name.reset();
    }
    if (!name) return PDFSYNCERR_UNKNOWN_SOURCEFILE;
    if (Sx().display_query(scanner, name.get(), static_cast<int>(line), static_cast<int>(col),
                           -1) <= 0)
        return PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD;

    // As in Pdfsync, the first result settles the page and results on other pages are passed over;
    // 0 stands for no result yet.
    int firstPage = 0;
    for (synctex_node_p node = Sx().scanner_next_result(scanner); node != nullptr;
         node = Sx().scanner_next_result(scanner)) {
        int nodePage = Sx().node_page(node);
        if (firstPage == 0) {
            // A page outside the document has nothing to show.
            if (nodePage < 1 || nodePage > engine->PageCount())
                return PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD;
            firstPage = nodePage;
        }
        if (nodePage != firstPage) continue;
        // The box around the node, widened by the library where TeX gave it no size.
        double height = Sx().node_box_visible_height(node);
        // The vertical position is the baseline: the box reaches up by the height and down by the
        // depth. A baseline at 300 with height 8 and depth 2 gives a top of 292 and a box 10 high.
        RectD r{Sx().node_box_visible_h(node), Sx().node_box_visible_v(node) - height,
                Sx().node_box_visible_width(node), height + Sx().node_box_visible_depth(node)};
        rects.Append(RectD::FromXY(r.x, r.y, r.x + r.dx, r.y + r.dy).Round());
    }
    if (firstPage == 0) return PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD;
    *page = static_cast<UINT>(firstPage);
    return PDFSYNCERR_SUCCESS;
}
