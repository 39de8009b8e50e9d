// zelvane-pdftool layout FILE --mode M --zoom Z --rotate R --view WxH [--dpi N] [steps...]
// Lays a document out as the viewer's window would and prints where its pages are, after
// applying the steps in the order given: --goto P, --scroll DY, --next, --prev,
// --zoom-step TARGET (one zoom step towards TARGET), --zoom Z.
#include "pdf/base/FileHistory.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/core/StringConv.h"
#include "tools/zelvane-pdftool/OpenPdf.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The viewer's screen when nothing else is said.
constexpr int kDefaultScreenDpi = 96;
constexpr int kMaxScreenDpi = 9600;
// Also bounds --scroll: 100 times this is 10,000,000, which still fits an int.
constexpr int kMaxViewSide = 100000;

// Hands back the exit code 2, so that a failed check can end the command with return
// LayoutUsage().
int LayoutUsage()
{
    std::fprintf(stderr,
                 "usage: zelvane-pdftool layout FILE --mode MODE --zoom Z --rotate R --view WxH"
                 " [--dpi N] [--goto P | --scroll DY | --next | --prev | --zoom-step TARGET |"
                 " --zoom Z]...\n"
                 "  MODE: automatic, single page, facing, book view, continuous, continuous"
                 " facing, continuous book view (or 0-6)\n"
                 "  Z: a percentage, fit page, fit width or fit content\n");
    return 2;
}

// Takes a whole decimal number from min to max; *value is written on success alone. "12x" fails
// because end stops at the x, and an empty text because end has not moved. A number too large for
// long comes back from strtol as the limit of long, which the range test refuses as long as max
// lies below it.
bool ParseInt(const char* text, long min, long max, int* value)
{
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < min || v > max) return false;
    *value = static_cast<int>(v);
    return true;
}

// A number is tried first, then a name. The -1 cast to DisplayMode is passed as the fallback that
// tells an unknown name from a known one, so it must stay outside the real modes.
bool ParseMode(const char* text, DisplayMode* mode)
{
    int number = 0;
    if (ParseInt(text, DM_AUTOMATIC, DM_CONTINUOUS_BOOK_VIEW, &number)) {
        *mode = static_cast<DisplayMode>(number);
        return true;
    }
    WCHAR* wide = str::ToWide(text, CP_UTF8);
    constexpr DisplayMode kUnknown = static_cast<DisplayMode>(-1);
    DisplayMode found = DisplayModeFromString(wide, kUnknown);
    free(wide);
    if (found == kUnknown) return false;
    *mode = found;
    return true;
}

// *zoom is overwritten even on failure, with INVALID_ZOOM; the callers leave at once in that case.
bool ParseZoom(const char* text, float* zoom)
{
    *zoom = ZoomFromString(text, INVALID_ZOOM);
    return *zoom != INVALID_ZOOM;
}

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// cJSON_AddArrayToObject attaches the new array to obj, which then owns it, so the caller has
// nothing to free.
void AddInts(cJSON* obj, const char* key, std::initializer_list<int> values)
{
    cJSON* array = cJSON_AddArrayToObject(obj, key);
    for (int v : values)
        cJSON_AddItemToArray(array, cJSON_CreateNumber(v));
}

void AddDoubles(cJSON* obj, const char* key, std::initializer_list<double> values)
{
    cJSON* array = cJSON_AddArrayToObject(obj, key);
    for (double v : values)
        cJSON_AddItemToArray(array, cJSON_CreateNumber(v));
}

// Builds the report from the model's state at the time of the call, so it belongs after the last
// step. root owns the whole tree: j, scroll and pages are plain pointers into it.
JsonPtr Describe(DisplayModel& dm)
{
    JsonPtr root(cJSON_CreateObject());
    cJSON* j = root.get();
    char* mode = str::ToUtf8(DisplayModeName(dm.displayMode));
    cJSON_AddStringToObject(j, "mode", mode != nullptr ? mode : "");
    free(mode);
    cJSON_AddNumberToObject(j, "zoomVirtual", dm.zoomVirtual);
    cJSON_AddNumberToObject(j, "zoomReal", dm.zoomReal);
    cJSON_AddNumberToObject(j, "rotation", dm.Rotation());
    AddInts(
        j, "margins",
        {dm.windowMargin.top, dm.windowMargin.right, dm.windowMargin.bottom, dm.windowMargin.left});
    AddInts(j, "spacing", {dm.pageSpacing.dx, dm.pageSpacing.dy});
    AddInts(j, "viewPort", {dm.viewPort.x, dm.viewPort.y, dm.viewPort.dx, dm.viewPort.dy});
    AddInts(j, "canvas", {dm.canvasSize.dx, dm.canvasSize.dy});
    cJSON_AddNumberToObject(j, "currentPage", dm.CurrentPageNo());
    ScrollState s = dm.GetScrollState();
    cJSON* scroll = cJSON_AddObjectToObject(j, "scroll");
    cJSON_AddNumberToObject(scroll, "page", s.page);
    cJSON_AddNumberToObject(scroll, "x", s.x);
    cJSON_AddNumberToObject(scroll, "y", s.y);
    cJSON* pages = cJSON_AddArrayToObject(j, "pages");
    // Pages are numbered from 1. Each gets its box, but pos and visibleRatio are written for shown
    // pages alone, so a reader of the JSON must test shown first.
    for (int p = 1; p <= dm.PageCount(); p++) {
        PageInfo* info = dm.GetPageInfo(p);
        cJSON* page = cJSON_CreateObject();
        cJSON_AddNumberToObject(page, "page", p);
        AddDoubles(page, "box", {info->page.x, info->page.y, info->page.dx, info->page.dy});
        cJSON_AddBoolToObject(page, "shown", info->shown);
        if (info->shown) {
            AddInts(page, "pos", {info->pos.x, info->pos.y, info->pos.dx, info->pos.dy});
            cJSON_AddNumberToObject(page, "visibleRatio", info->visibleRatio);
        }
        cJSON_AddItemToArray(pages, page);
    }
    return root;
}

} // namespace

int LayoutCommand(int argc, char** argv)
{
    if (argc < 3) return LayoutUsage();
    const char* file = argv[2];
    DisplayMode mode = DM_AUTOMATIC;
    float zoom = INVALID_ZOOM;
    int rotation = 0, dpi = kDefaultScreenDpi;
    SizeI view;
    bool haveMode = false, haveRotation = false;
    // Without steps this stays argc, and the step loop below has nothing to do.
    int firstStep = argc;
    // Options are read until the first argument that is none of them; the steps start there. A
    // second --zoom is such an argument: in "--zoom 100 --zoom 150" the first sets the starting
    // zoom, and the second fails the INVALID_ZOOM test and becomes a step. An option without its
    // value also ends this loop and is not accepted as a step either.
    for (int i = 3; i < argc; i++) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--mode") == 0 && hasValue) {
            if (!ParseMode(argv[++i], &mode)) return LayoutUsage();
            haveMode = true;
        } else if (std::strcmp(argv[i], "--zoom") == 0 && hasValue && zoom == INVALID_ZOOM) {
            if (!ParseZoom(argv[++i], &zoom)) return LayoutUsage();
        } else if (std::strcmp(argv[i], "--rotate") == 0 && hasValue) {
            if (!ParseInt(argv[++i], -3600, 3600, &rotation)) return LayoutUsage();
            haveRotation = true;
        } else if (std::strcmp(argv[i], "--view") == 0 && hasValue) {
            if (std::sscanf(argv[++i], "%dx%d", &view.dx, &view.dy) != 2 || view.dx < 1 ||
                view.dy < 1 || view.dx > kMaxViewSide || view.dy > kMaxViewSide)
                return LayoutUsage();
        } else if (std::strcmp(argv[i], "--dpi") == 0 && hasValue) {
            if (!ParseInt(argv[++i], 1, kMaxScreenDpi, &dpi)) return LayoutUsage();
        } else {
            firstStep = i;
            break;
        }
    }
    // view.dx is 0 only when --view was not given, since a parsed one is at least 1. --dpi may be
    // left out.
    if (!haveMode || zoom == INVALID_ZOOM || !haveRotation || view.dx == 0) return LayoutUsage();

    BaseEngine* engine = OpenPdf(file).release();
    // OpenPdf has already reported the failure on stderr.
    if (engine == nullptr) return 1;
    DisplayModel dm(engine, kEngineTypePdf, nullptr);
    dm.SetInitialViewSettings(mode, 1, view, dpi);
    dm.Relayout(zoom, rotation);
    // Every page as it is: the viewer measures the other pages after the first is shown.
    dm.ApplyMeasuredPageSizes();
    // The steps build on this position: page 1 is the starting point for --next, --prev and
    // --scroll.
    dm.GoToPage(1, 0);

    // Steps are checked before any is applied, so a bad one changes nothing.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = firstStep; i < argc; i++) {
            const bool hasValue = i + 1 < argc;
            const char* arg = argv[i];
            int number = 0;
            float target = 0;
            if (std::strcmp(arg, "--next") == 0) {
                if (pass == 1) dm.GoToNextPage(0);
            } else if (std::strcmp(arg, "--prev") == 0) {
                if (pass == 1) dm.GoToPrevPage(0);
            } else if (std::strcmp(arg, "--goto") == 0 && hasValue) {
                // The upper bound is the document's page count, so the steps can only be checked
                // once the file is open.
                if (!ParseInt(argv[++i], 1, dm.PageCount(), &number)) return LayoutUsage();
                if (pass == 1) dm.GoToPage(number, 0, true);
            } else if (std::strcmp(arg, "--scroll") == 0 && hasValue) {
                if (!ParseInt(argv[++i], -kMaxViewSide * 100, kMaxViewSide * 100, &number))
                    return LayoutUsage();
                if (pass == 1) dm.ScrollYBy(number, true);
            } else if (std::strcmp(arg, "--zoom-step") == 0 && hasValue) {
                // A negative target is refused here, though a --zoom step lets it through.
                // NextZoomStep is called in the second pass only, so it works on the zoom that the
                // earlier steps left.
                if (!ParseZoom(argv[++i], &target) || target < 0) return LayoutUsage();
                if (pass == 1) dm.ZoomTo(dm.NextZoomStep(target));
            } else if (std::strcmp(arg, "--zoom") == 0 && hasValue) {
                if (!ParseZoom(argv[++i], &target)) return LayoutUsage();
                if (pass == 1) dm.ZoomTo(target);
            } else {
                return LayoutUsage();
            }
        }
    }

    JsonPtr out = Describe(dm);
    char* text = cJSON_Print(out.get());
    if (text == nullptr) return 1;
    std::printf("%s\n", text);
    cJSON_free(text);
    return 0;
}
