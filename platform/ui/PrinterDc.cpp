// Printer device contexts: a DC whose logical (0, 0) is the corner of the paper's printable
// area and whose unit is one printer dot. A document draws on a cairo PDF surface (PostScript
// for an output file ending in ".ps") written to a file of its own; EndDoc sends it to CUPS as
// one job, or renames it over the output file. Nothing of an aborted document stays behind.
//
// Each page is drawn on a recording of its own and goes into the document at EndPage. cairo
// keeps an error for good on the surface or context where it arose: a drawing the library
// refuses then spoils its page's recording only, never the document, and the printer's caller
// learns of it (PrinterPageFailed) and may draw the page anew another way.
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "platform/print/PrinterModel.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <atomic>
#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ui_internal;
using print_internal::PaperInfo;
using print_internal::PrinterModel;

namespace {

struct PrinterDC {
    PrinterModel model;
    DEVMODEW dm{};
    PaperInfo paper;
    int dpiX = 300, dpiY = 300;
    int physW = 0, physH = 0, offX = 0, offY = 0, horz = 0, vert = 0;
    // The document in progress.
    cairo_surface_t* surface = nullptr;
    cairo_surface_t* page = nullptr; // the page in progress, recorded
    int fd = -1;
    std::vector<unsigned char> pending; // written, not yet in the file
    bool writeFailed = false;
    DWORD writeError = ERROR_CANTWRITE; // why the writes failed
    std::string tempPath;               // with an output file: the file beside it that becomes it
    std::string outputPath;             // empty: the document goes to the queue as a job
    std::string title;
    bool inPage = false;
    int jobNo = 0;
    ABORTPROC abortProc = nullptr;
};

std::mutex g_lock;
std::map<HDC, std::unique_ptr<PrinterDC>>& Printers()
{
    static auto* m = new std::map<HDC, std::unique_ptr<PrinterDC>>;
    return *m;
}

// The printer state of a DC; the DC is used by one thread at a time, as any DC.
PrinterDC* Printer(HDC hdc)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Printers().find(hdc);
    return it != Printers().end() ? it->second.get() : nullptr;
}

int Dots(double points, int dpi)
{
    return static_cast<int>(std::lround(points * dpi / 72.0));
}

// The 1 by 1 image a printer DC draws on outside a document.
cairo_surface_t* IdleSurface()
{
    return cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
}

void ToIdle(HDC hdc)
{
    cairo_surface_t* idle = IdleSurface();
    RetargetDC(hdc, idle, 0, 0, RECT{0, 0, 1, 1});
    cairo_surface_destroy(idle);
}

// cairo writes a document in many small pieces: they reach the file in large ones.
constexpr size_t kWriteBuffer = 1 << 16;

bool FlushWrites(PrinterDC* p)
{
    if (!p->writeFailed && !p->pending.empty() &&
        // Past the file size limit the write fails with EFBIG rather than ending the process,
        // and the document fails as on any failed write.
        !WriteWholeToDescriptor(p->fd, p->pending.data(), p->pending.size())) {
        p->writeFailed = true;
        p->writeError = errno == EFBIG    ? ERROR_FILE_TOO_LARGE
                        : errno == ENOSPC ? ERROR_DISK_FULL
                                          : ERROR_CANTWRITE;
    }
    p->pending.clear();
    return !p->writeFailed;
}

cairo_status_t WriteToFd(void* closure, const unsigned char* data, unsigned int length)
{
    auto* p = static_cast<PrinterDC*>(closure);
    if (p->writeFailed) return CAIRO_STATUS_WRITE_ERROR;
    p->pending.insert(p->pending.end(), data, data + length);
    if (p->pending.size() >= kWriteBuffer && !FlushWrites(p)) return CAIRO_STATUS_WRITE_ERROR;
    return CAIRO_STATUS_SUCCESS;
}

// Ends the surface and forgets the files; the DC draws on nothing again.
void DropDocument(HDC hdc, PrinterDC* p)
{
    if (p->page != nullptr) {
        ToIdle(hdc);
        cairo_surface_destroy(p->page);
        p->page = nullptr;
    }
    if (p->surface != nullptr) {
        ToIdle(hdc);
        cairo_surface_finish(p->surface);
        cairo_surface_destroy(p->surface);
        p->surface = nullptr;
    }
    if (p->fd >= 0) close(p->fd);
    p->fd = -1;
    if (!p->tempPath.empty()) unlink(p->tempPath.c_str());
    p->tempPath.clear();
    p->outputPath.clear();
    p->inPage = false;
    p->pending.clear();
    p->writeFailed = false;
    p->writeError = ERROR_CANTWRITE;
}

bool EndsWithPs(const std::string& path)
{
    if (path.size() < 3) return false;
    std::string tail = path.substr(path.size() - 3);
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".ps";
}

std::vector<std::pair<std::string, std::string>> JobOptions(const PrinterDC& p)
{
    std::vector<std::pair<std::string, std::string>> o;
    const DEVMODEW& dm = p.dm;
    if ((dm.dmFields & DM_COPIES) != 0 && dm.dmCopies > 1)
        o.emplace_back("copies", std::to_string(dm.dmCopies));
    if ((dm.dmFields & DM_DUPLEX) != 0)
        o.emplace_back("sides", dm.dmDuplex == DMDUP_VERTICAL     ? "two-sided-long-edge"
                                : dm.dmDuplex == DMDUP_HORIZONTAL ? "two-sided-short-edge"
                                                                  : "one-sided");
    o.emplace_back("media", p.paper.keyword);
    const int slot = dm.dmDefaultSource - DMBIN_USER;
    if ((dm.dmFields & DM_DEFAULTSOURCE) != 0 && slot >= 0 &&
        slot < static_cast<int>(p.model.slotKeywords.size()))
        o.emplace_back("InputSlot", p.model.slotKeywords[static_cast<size_t>(slot)]);
    if ((dm.dmFields & DM_COLOR) != 0)
        o.emplace_back("print-color-mode", dm.dmColor == DMCOLOR_COLOR ? "color" : "monochrome");
    if ((dm.dmFields & DM_COLLATE) != 0 && dm.dmCopies > 1)
        o.emplace_back("collate", dm.dmCollate == DMCOLLATE_TRUE ? "true" : "false");
    return o;
}

// Marks a page's recording with the document it goes into.
const cairo_user_data_key_t kDocumentKey{};

// A new, empty recording of the page in progress, which the DC draws on as on the paper; false
// when there is no memory for it.
bool NewPage(HDC hdc, PrinterDC* p)
{
    const cairo_rectangle_t paper{0, 0, static_cast<double>(p->physW),
                                  static_cast<double>(p->physH)};
    cairo_surface_t* page = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &paper);
    if (cairo_surface_status(page) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(page, &kDocumentKey, p->surface, nullptr) !=
            CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(page);
        return false;
    }
    RetargetDC(hdc, page, p->offX, p->offY,
               RECT{p->offX, p->offY, p->offX + p->horz, p->offY + p->vert});
    if (p->page != nullptr) cairo_surface_destroy(p->page);
    p->page = page;
    return true;
}

// Whether a drawing of the page in progress failed in the drawing library, which then refuses
// the rest of the page.
bool PageFailed(HDC hdc, const PrinterDC* p)
{
    cairo_t* cr = ContextOfDC(hdc);
    return p->page == nullptr || cairo_surface_status(p->page) != CAIRO_STATUS_SUCCESS ||
           cr == nullptr || cairo_status(cr) != CAIRO_STATUS_SUCCESS;
}

} // namespace

namespace ui_internal {

bool PrinterDeviceCaps(HDC hdc, int index, int* value)
{
    PrinterDC* p = Printer(hdc);
    if (p == nullptr) return false;
    switch (index) {
    case PHYSICALWIDTH: *value = p->physW; return true;
    case PHYSICALHEIGHT: *value = p->physH; return true;
    case PHYSICALOFFSETX: *value = p->offX; return true;
    case PHYSICALOFFSETY: *value = p->offY; return true;
    case HORZRES: *value = p->horz; return true;
    case VERTRES: *value = p->vert; return true;
    case LOGPIXELSX: *value = p->dpiX; return true;
    case LOGPIXELSY: *value = p->dpiY; return true;
    case BITSPIXEL: *value = 24; return true;
    default: return false;
    }
}

cairo_surface_t* DocumentSurfaceOf(cairo_surface_t* surface)
{
    auto* document = static_cast<cairo_surface_t*>(
        surface != nullptr ? cairo_surface_get_user_data(surface, &kDocumentKey) : nullptr);
    return document != nullptr ? document : surface;
}

void ForgetPrinterDC(HDC hdc)
{
    std::unique_ptr<PrinterDC> p;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = Printers().find(hdc);
        if (it == Printers().end()) return;
        p = std::move(it->second);
        Printers().erase(it);
    }
    DropDocument(hdc, p.get());
}

} // namespace ui_internal

HDC CreateDCW(LPCWSTR /*pwszDriver*/, LPCWSTR pwszDevice, LPCWSTR /*pszPort*/, const DEVMODEW* pdm)
{
    if (pwszDevice == nullptr || *pwszDevice == 0) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return nullptr;
    }
    auto p = std::make_unique<PrinterDC>();
    if (!print_internal::LoadPrinterModel(Utf16ToUtf8String(pwszDevice), &p->model)) return nullptr;
    print_internal::DefaultDevMode(p->model, &p->dm);
    if (pdm != nullptr) {
        // The caller's fields over the queue's defaults; the name stays the queue's.
        DEVMODEW given{};
        std::memcpy(static_cast<void*>(&given), pdm, std::min<size_t>(pdm->dmSize, sizeof given));
        const DWORD f = given.dmFields;
        DEVMODEW& dm = p->dm;
        if (f & DM_ORIENTATION) dm.dmOrientation = given.dmOrientation;
        if (f & DM_PAPERSIZE) dm.dmPaperSize = given.dmPaperSize;
        if (f & DM_COPIES) dm.dmCopies = given.dmCopies;
        if (f & DM_DEFAULTSOURCE) dm.dmDefaultSource = given.dmDefaultSource;
        if ((f & DM_PRINTQUALITY) && given.dmPrintQuality > 0)
            dm.dmPrintQuality = given.dmPrintQuality;
        if ((f & DM_YRESOLUTION) && given.dmYResolution > 0) dm.dmYResolution = given.dmYResolution;
        if (f & DM_COLOR) dm.dmColor = given.dmColor;
        if (f & DM_DUPLEX) dm.dmDuplex = given.dmDuplex;
        if (f & DM_COLLATE) dm.dmCollate = given.dmCollate;
        dm.dmFields |= f & DM_DEFAULTSOURCE;
    }
    p->paper = print_internal::PaperOf(p->model, &p->dm);
    p->dpiX = std::clamp<int>(p->dm.dmPrintQuality, 36, 2400);
    p->dpiY = p->dm.dmYResolution > 0 ? std::clamp<int>(p->dm.dmYResolution, 36, 2400) : p->dpiX;
    const PaperInfo& paper = p->paper;
    p->physW = Dots(paper.width, p->dpiX);
    p->physH = Dots(paper.length, p->dpiY);
    p->offX = Dots(paper.left, p->dpiX);
    p->offY = Dots(paper.length - paper.top, p->dpiY);
    p->horz = std::max(1, Dots(paper.right - paper.left, p->dpiX));
    p->vert = std::max(1, Dots(paper.top - paper.bottom, p->dpiY));
    if (p->dm.dmOrientation == DMORIENT_LANDSCAPE) {
        // The paper turned: its long side across, the margins turned with it.
        p->physW = Dots(paper.length, p->dpiX);
        p->physH = Dots(paper.width, p->dpiY);
        p->offX = Dots(paper.bottom, p->dpiX);
        p->offY = Dots(paper.left, p->dpiY);
        p->horz = std::max(1, Dots(paper.top - paper.bottom, p->dpiX));
        p->vert = std::max(1, Dots(paper.right - paper.left, p->dpiY));
    }
    cairo_surface_t* idle = IdleSurface();
    HDC hdc = CreateDCOnSurface(idle, 0, 0, RECT{0, 0, 1, 1}, nullptr);
    cairo_surface_destroy(idle);
    std::lock_guard<std::mutex> guard(g_lock);
    Printers()[hdc] = std::move(p);
    return hdc;
}

int StartDocW(HDC hdc, const DOCINFOW* lpdi)
{
    PrinterDC* p = Printer(hdc);
    if (p == nullptr || p->surface != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return SP_ERROR;
    }
    p->title = lpdi != nullptr && lpdi->lpszDocName != nullptr
                   ? Utf16ToUtf8String(lpdi->lpszDocName)
                   : std::string("Document");
    bool postscript = false;
    if (lpdi != nullptr && lpdi->lpszOutput != nullptr && *lpdi->lpszOutput != 0) {
        // Written beside the output and renamed over it at the end: an aborted or failed
        // document leaves the old file (or none), and a link at the name is replaced, not
        // followed.
        p->outputPath = Utf16ToUtf8String(lpdi->lpszOutput);
        const size_t slash = p->outputPath.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : p->outputPath.substr(0, slash);
        std::string temp = dir + "/.print-XXXXXX";
        p->fd = mkstemp(temp.data());
        if (p->fd < 0) {
            SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
            p->outputPath.clear();
            return SP_ERROR;
        }
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(p->fd, 0666 & ~mask);
        p->tempPath = temp;
        postscript = EndsWithPs(p->outputPath);
    } else {
        // The spool file: unnamed once made, so it goes with the process.
        const char* tmp = std::getenv("TMPDIR");
        std::string temp =
            std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zelvane-print-XXXXXX";
        p->fd = mkstemp(temp.data());
        if (p->fd < 0) {
            SetLastError(ERROR_CANTWRITE);
            return SP_ERROR;
        }
        unlink(temp.c_str());
    }
    const double w = p->physW * 72.0 / p->dpiX, h = p->physH * 72.0 / p->dpiY;
    p->surface = postscript ? cairo_ps_surface_create_for_stream(WriteToFd, p, w, h)
                            : cairo_pdf_surface_create_for_stream(WriteToFd, p, w, h);
    if (cairo_surface_status(p->surface) != CAIRO_STATUS_SUCCESS) {
        DropDocument(hdc, p);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return SP_ERROR;
    }
    if (!postscript)
        cairo_pdf_surface_set_metadata(p->surface, CAIRO_PDF_METADATA_TITLE, p->title.c_str());
    cairo_surface_set_device_scale(p->surface, 72.0 / p->dpiX, 72.0 / p->dpiY);
    RetargetDC(hdc, p->surface, p->offX, p->offY,
               RECT{p->offX, p->offY, p->offX + p->horz, p->offY + p->vert});
    static std::atomic<int> s_jobs{0};
    p->jobNo = ++s_jobs;
    return p->jobNo;
}

int StartPage(HDC hdc)
{
    PrinterDC* p = Printer(hdc);
    if (p == nullptr || p->surface == nullptr || p->inPage) return SP_ERROR;
    if (!NewPage(hdc, p)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return SP_ERROR;
    }
    p->inPage = true;
    return 1;
}

int EndPage(HDC hdc)
{
    PrinterDC* p = Printer(hdc);
    if (p == nullptr || p->surface == nullptr || !p->inPage) return SP_ERROR;
    p->inPage = false;
    const bool drawn = !PageFailed(hdc, p);
    // The DC lets go of the page before the page goes into the document.
    RetargetDC(hdc, p->surface, p->offX, p->offY,
               RECT{p->offX, p->offY, p->offX + p->horz, p->offY + p->vert});
    cairo_t* cr = cairo_create(p->surface);
    // A page whose drawing failed is ended blank: the rest of the document goes on.
    if (drawn) {
        cairo_set_source_surface(cr, p->page, 0, 0);
        cairo_paint(cr);
    }
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(p->page);
    p->page = nullptr;
    if (!FlushWrites(p) || cairo_surface_status(p->surface) != CAIRO_STATUS_SUCCESS) {
        SetLastError(p->writeFailed ? p->writeError : ERROR_CANTWRITE);
        return SP_ERROR;
    }
    return 1;
}

BOOL PrinterPageFailed(HDC hdc)
{
    PrinterDC* p = Printer(hdc);
    return p != nullptr && p->inPage && PageFailed(hdc, p) ? TRUE : FALSE;
}

BOOL RestartPrinterPage(HDC hdc)
{
    PrinterDC* p = Printer(hdc);
    if (p == nullptr || !p->inPage || !NewPage(hdc, p)) return FALSE;
    return TRUE;
}

int AbortDoc(HDC hdc)
{
    PrinterDC* p = Printer(hdc);
    if (p == nullptr || p->surface == nullptr) return SP_ERROR;
    DropDocument(hdc, p);
    return 1;
}

int SetAbortProc(HDC hdc, ABORTPROC proc)
{
    PrinterDC* p = Printer(hdc);
    if (p == nullptr) return SP_ERROR;
    p->abortProc = proc;
    return 1;
}

int EndDoc(HDC hdc)
{
    PrinterDC* p = Printer(hdc);
    if (p == nullptr || p->surface == nullptr) return SP_ERROR;
    if (p->inPage) EndPage(hdc);
    ToIdle(hdc);
    cairo_surface_finish(p->surface);
    const bool drawn = FlushWrites(p) && cairo_surface_status(p->surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(p->surface);
    p->surface = nullptr;
    int result = SP_ERROR;
    if (!drawn) {
        SetLastError(p->writeFailed ? p->writeError : ERROR_CANTWRITE);
    } else if (!p->outputPath.empty()) {
        if (fsync(p->fd) == 0 && rename(p->tempPath.c_str(), p->outputPath.c_str()) == 0) {
            p->tempPath.clear();
            result = p->jobNo;
        } else {
            SetLastError(ERROR_CANTWRITE);
        }
    } else {
        const ABORTPROC abortProc = p->abortProc;
        auto keepGoing = [hdc, abortProc] { return abortProc == nullptr || abortProc(hdc, 0); };
        if (print_internal::SubmitPdfJob(p->model.name, p->title, p->fd, JobOptions(*p),
                                         keepGoing) > 0)
            result = p->jobNo;
    }
    DropDocument(hdc, p);
    return result;
}

int SetMapMode(HDC hdc, int iMode)
{
    if (ContextOfDC(hdc) == nullptr || iMode != MM_TEXT) return 0;
    return MM_TEXT;
}

int SetStretchBltMode(HDC hdc, int mode)
{
    if (ContextOfDC(hdc) == nullptr || mode < BLACKONWHITE || mode > HALFTONE) return 0;
    return COLORONCOLOR;
}
