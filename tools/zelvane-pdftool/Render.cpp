// zelvane-pdftool render FILE PAGE|--all [--zoom Z] [--rotate R] [--rect X,Y,DX,DY]
//     [--usage view|print|export] [--mark TYPE,x,y,dx,dy,RRGGBBAA[,PAGE] ...]
//     [--seal IMAGE,PAGE,x,y,ROTATION[,FLAGS] ...] [--device auto|mupdf|gdiplus] [-o OUT.png]
// Renders pages as the viewer draws them (MuPDF's rasteriser or the GDI+ device, picked as the
// viewer picks unless told) into PNG files, so they can be set beside another renderer's
// pictures; --all without -o renders every page and reports the time taken. A seal is a
// position placed on a page and not signed yet (its centre in page space), shown as the viewer
// shows it.
#include "pdf/base/StrUtil.h"
#include "pdf/engine/GdiPlusDevice.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PendingSeals.h"
#include "platform/core/StringConv.h"
#include "tools/zelvane-pdftool/OpenPdf.h"
#include "tools/zelvane-pdftool/PageCommands.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Rendering page after page allocates and frees page-sized blocks (pixmaps of clipped areas,
// decoded images). The allocator's own thresholds adapt only to blocks it has freed, so many of
// these come from the system each time and go back when freed: every 4 KiB of each is then a
// page fault, which costs more than drawing into it. Kept in the heap they are reused instead;
// a batch of renders ends with the process, which gives the memory back.
constexpr int kKeptBlockLimit = 32 << 20;
constexpr int kKeptHeapTop = 128 << 20;

// Every page touches that heap all over (its display list, the lists kept for later, the page's
// pixels and bitmap), tens of MiB for a long document. In 4 KiB pages the processor's address
// translations cover little of it and miss on nearly every new page, which costs most under a
// hypervisor; 2 MiB pages cover it with a few dozen. So the heap is grown at once by a reserve
// that the system is asked to back with large pages where it has them (the request changes
// nothing elsewhere), and, being kept, serves the batch's blocks.
constexpr size_t kLargePage = 2u << 20;
constexpr size_t kReserveBlock = 30u << 20; // below kKeptBlockLimit: taken from the heap
constexpr int kReserveBlocks = 2;

void ReserveHeapInLargePages()
{
    const auto top = [] { return reinterpret_cast<std::uintptr_t>(sbrk(0)); };
    const std::uintptr_t before = top();
    // Volatile, so that the blocks are really taken although nothing is written into them.
    void* volatile blocks[kReserveBlocks] = {};
    for (void* volatile& block : blocks)
        block = std::malloc(kReserveBlock);
    const std::uintptr_t after = top();
    const std::uintptr_t from = (before + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t to = after & ~(kLargePage - 1);
    // What the heap grew by, if it grew (an allocator that went to mmap instead leaves the break
    // where it was, and things as they are).
    if (before != static_cast<std::uintptr_t>(-1) && to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    for (void* block : blocks)
        std::free(block);
}

void KeepFreedBlocks()
{
    mallopt(M_MMAP_THRESHOLD, kKeptBlockLimit);
    mallopt(M_TRIM_THRESHOLD, kKeptHeapTop);
    ReserveHeapInLargePages();
}

// Enough to reach the GDI+ device's zoom range with --rect; a whole page beyond what a bitmap
// may hold is refused by the engine.
constexpr double kMaxZoom = 64.0;

int RenderUsageText()
{
    std::fprintf(stderr,
                 "usage: zelvane-pdftool render FILE PAGE|--all [--zoom Z] [--rotate 0|90|180|270]"
                 " [--rect X,Y,DX,DY] [--usage view|print|export]"
                 " [--mark TYPE,x,y,dx,dy,RRGGBBAA[,PAGE] ...]"
                 " [--seal IMAGE,PAGE,x,y,ROTATION[,FLAGS] ...] [--device auto|mupdf|gdiplus]"
                 " [-o OUT.png]\n"
                 "With --all, OUT must hold one %%d for the page number; without -o every page"
                 " is rendered and the time printed.\n");
    return 2;
}

// x,y,dx,dy with a positive width and height.
bool ParseRect(const char* text, RectD* rect)
{
    double v[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        v[i] = std::strtod(p, &end);
        if (end == p || *end != (i < 3 ? ',' : '\0') || !std::isfinite(v[i])) return false;
        p = end + 1;
    }
    if (!(v[2] > 0) || !(v[3] > 0)) return false;
    *rect = RectD{v[0], v[1], v[2], v[3]};
    return true;
}

// One "%d" and no other conversion, so the pattern cannot read beyond its argument.
bool IsPagePattern(const std::string& pattern)
{
    size_t count = 0;
    for (size_t i = pattern.find('%'); i != std::string::npos; i = pattern.find('%', i + 2)) {
        if (i + 1 >= pattern.size() || pattern[i + 1] != 'd') return false;
        ++count;
    }
    return count == 1;
}

struct RenderRequest {
    float zoom = 1;
    int rotation = 0;
    bool hasRect = false;
    RectD rect;
    RenderUsage usage = RenderUsage::View;
    PdfEngineImpl::Rasterizer device = PdfEngineImpl::Rasterizer::Auto;
};

// The page's pixels into pixels, whose memory the next page takes again: nothing written out
// needs a bitmap for the screen, so none is made.
bool RenderOne(PdfEngineImpl* engine, int page, const RenderRequest& r, RgbPixels* pixels)
{
    return engine->RenderPixelsWith(r.device, page, r.zoom, r.rotation,
                                    r.hasRect ? &r.rect : nullptr, r.usage, pixels);
}

bool SavePage(PdfEngineImpl* engine, int page, const RenderRequest& r, const std::string& out,
              RgbPixels* pixels)
{
    if (!RenderOne(engine, page, r, pixels)) {
        std::fprintf(stderr, "zelvane-pdftool: cannot render page %d\n", page);
        return false;
    }
    if (!SaveRgbPng(*pixels, out.c_str())) {
        std::fprintf(stderr, "zelvane-pdftool: cannot write %s\n", out.c_str());
        return false;
    }
    return true;
}

struct SealOption {
    std::string image;
    double numbers[5] = {0, 0, 0, 0, 0}; // page, x, y, rotation, flags
};

// The image's name may hold commas: the numbers are taken from the end (four, or five with the
// flags, as long as a name is left before them).
bool ParseSeal(const char* text, SealOption* seal)
{
    const std::string all(text);
    std::vector<size_t> commas;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == ',') commas.push_back(i);
    for (const size_t count : {size_t{5}, size_t{4}}) {
        if (commas.size() < count) continue;
        const size_t nameEnd = commas[commas.size() - count];
        if (nameEnd == 0) continue;
        bool ok = true;
        for (size_t k = 0; k < count && ok; ++k) {
            const size_t from = commas[commas.size() - count + k] + 1;
            const size_t to = k + 1 < count ? commas[commas.size() - count + k + 1] : all.size();
            ok = ParseNumber(all.substr(from, to - from).c_str(), &seal->numbers[k]);
        }
        if (!ok) continue;
        if (count == 4) seal->numbers[4] = 0;
        seal->image = all.substr(0, nameEnd);
        const double page = seal->numbers[0], rotation = seal->numbers[3];
        return IsWholeNumber(page, 1, 0x7fffffff) && IsWholeNumber(rotation, -3600, 3600) &&
               IsWholeNumber(seal->numbers[4], 0, 0x7fffffff);
    }
    return false;
}

// Loads each seal's image in the engine's context and places it; false (with a message) when an
// image cannot be read.
bool PlaceSeals(PdfEngineImpl* engine, const std::vector<SealOption>& options, OwnedSealList* seals)
{
    for (const SealOption& option : options) {
        fz_image* image = nullptr;
        {
            std::lock_guard<LibraryLock> lock(engine->Lock());
            fz_context* ctx = engine->Ctx();
            fz_image** pImage = &image;
            const char* name = option.image.c_str();
            if (ctx == nullptr ||
                !FzGuard(ctx, [&] { *pImage = fz_new_image_from_file(ctx, name); })) {
                std::fprintf(stderr, "zelvane-pdftool: cannot read the seal image %s\n", name);
                return false;
            }
        }
        const SigPos* pos =
            seals->Add(image, static_cast<int>(option.numbers[0]),
                       static_cast<float>(option.numbers[1]), static_cast<float>(option.numbers[2]),
                       static_cast<int>(option.numbers[3]), static_cast<int>(option.numbers[4]));
        {
            std::lock_guard<LibraryLock> lock(engine->Lock());
            fz_drop_image(engine->Ctx(), image);
        }
        if (pos == nullptr) return false;
    }
    engine->SetPendingSignature(&seals->list);
    return true;
}

} // namespace

int RenderCommand(int argc, char** argv)
{
    if (argc < 4) return RenderUsageText();
    const char* file = argv[2];
    const bool all = std::strcmp(argv[3], "--all") == 0;
    int page = 0;
    double zoom = 1, rotate = 0;
    RenderRequest request;
    const char* output = nullptr;
    Vec<PageAnnotation> marks;
    std::vector<SealOption> sealOptions;
    if (!all && !ParsePage(argv[3], &page)) return RenderUsageText();
    for (int i = 4; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        const char* option = argv[i];
        const char* value = hasValue ? argv[i + 1] : "";
        if (!hasValue) return RenderUsageText();
        ++i;
        if (std::strcmp(option, "--zoom") == 0) {
            if (!ParseNumber(value, &zoom) || !(zoom > 0) || zoom > kMaxZoom)
                return RenderUsageText();
        } else if (std::strcmp(option, "--rotate") == 0) {
            if (!ParseNumber(value, &rotate) || !IsWholeNumber(rotate, -3600, 3600) ||
                static_cast<int>(rotate) % 90 != 0)
                return RenderUsageText();
        } else if (std::strcmp(option, "--rect") == 0) {
            if (!ParseRect(value, &request.rect)) return RenderUsageText();
            request.hasRect = true;
        } else if (std::strcmp(option, "--usage") == 0) {
            if (std::strcmp(value, "view") == 0)
                request.usage = RenderUsage::View;
            else if (std::strcmp(value, "print") == 0)
                request.usage = RenderUsage::Print;
            else if (std::strcmp(value, "export") == 0)
                request.usage = RenderUsage::Export;
            else
                return RenderUsageText();
        } else if (std::strcmp(option, "--device") == 0) {
            if (std::strcmp(value, "auto") == 0)
                request.device = PdfEngineImpl::Rasterizer::Auto;
            else if (std::strcmp(value, "mupdf") == 0)
                request.device = PdfEngineImpl::Rasterizer::MuPdf;
            else if (std::strcmp(value, "gdiplus") == 0)
                request.device = PdfEngineImpl::Rasterizer::GdiPlus;
            else
                return RenderUsageText();
        } else if (std::strcmp(option, "--mark") == 0) {
            PageAnnotation mark;
            if (!ParseMark(value, &mark)) return RenderUsageText();
            marks.Append(mark);
        } else if (std::strcmp(option, "--seal") == 0) {
            SealOption seal;
            if (!ParseSeal(value, &seal)) return RenderUsageText();
            sealOptions.push_back(seal);
        } else if (std::strcmp(option, "-o") == 0) {
            output = value;
        } else {
            return RenderUsageText();
        }
    }
    if (output == nullptr && !all) return RenderUsageText();
    if (output != nullptr && all && !IsPagePattern(output)) return RenderUsageText();
    request.zoom = static_cast<float>(zoom);
    request.rotation = static_cast<int>(rotate);

    KeepFreedBlocks();
    // One page reads the few objects it needs where they lie; the whole file read first would
    // cost more than the page on a long document.
    std::unique_ptr<PdfEngineImpl> engine =
        OpenPdf(file, nullptr, all ? FileReading::WholeWhenSmall : FileReading::InPlace);
    if (!engine) return 1;
    if (marks.Size() != 0) engine->UpdateUserAnnotations(&marks);
    OwnedSealList seals(engine.get());
    if (!PlaceSeals(engine.get(), sealOptions, &seals)) return 1;
    if (!all) {
        if (page > engine->PageCount()) {
            std::fprintf(stderr, "zelvane-pdftool: %s has %d pages\n", file, engine->PageCount());
            return 1;
        }
        RgbPixels pixels;
        return SavePage(engine.get(), page, request, output, &pixels) ? 0 : 1;
    }
    const auto start = std::chrono::steady_clock::now();
    RgbPixels pixels;
    for (int p = 1; p <= engine->PageCount(); ++p) {
        if (output != nullptr) {
            std::string name(output);
            name.replace(name.find("%d"), 2, std::to_string(p));
            if (!SavePage(engine.get(), p, request, name, &pixels)) return 1;
        } else if (!RenderOne(engine.get(), p, request, &pixels)) {
            std::fprintf(stderr, "zelvane-pdftool: cannot render page %d\n", p);
            return 1;
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (output == nullptr) std::printf("%d pages in %.3f s\n", engine->PageCount(), spent.count());
    return 0;
}
