// The print job and its layout on the printer's device context; the print-settings string.
#include "pdf/viewer/Print.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/RenderedBitmap.h"
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/print/WinSpool.h"
#include "platform/ui/ObjStream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

// Carries a print request from a settings string to paper. ParsePrintSettings turns the string
// into page ranges, scaling choices and DEVMODE changes; PrintData keeps its own copies of these
// and of the engine, so the job does not lean on the caller's objects. PrintToDevice then opens
// the printer DC and the document, places each page or selection, and lets the engine draw it,
// falling back to a bitmap when drawing fails. The helpers that stop a job also delete the DC, so
// their callers must return at once. The render cookie and the map from DC to progress are shared
// state, each touched here under its own lock.
PrintData::PrintData(BaseEngine* engine, const PRINTER_INFO_2W* printerInfo,
                     const DEVMODEW* devMode, const Vec<PRINTPAGERANGE>& ranges,
                     const PrintAdvancedData& advData, int rotation,
                     const Vec<SelectionOnPage>* sel)
    : advData(advData), rotation(rotation)
{
    // The job owns this clone and the destructor deletes it. A null engine stays null, and
    // PrintToDevice then refuses the job.
    this->engine = engine != nullptr ? engine->Clone() : nullptr;
    if (printerInfo != nullptr && printerInfo->pPrinterName != nullptr)
        printerName = str::Dup(printerInfo->pPrinterName);
    // A driver keeps private data of dmDriverExtra bytes right behind the public structure.
    // Copying only dmSize bytes would cut those settings off while the header still announces
    // them.
    if (devMode != nullptr)
        this->devMode = static_cast<DEVMODEW*>(
            MemDup(devMode, static_cast<size_t>(devMode->dmSize) + devMode->dmDriverExtra));
    // A selection that is not empty wins over the ranges, which are then not stored at all.
    // PrintToDevice picks its branch by whether sel is empty.
    if (sel != nullptr && sel->Size() > 0) {
        for (size_t i = 0; i < sel->Size(); ++i)
            this->sel.Append(sel->At(i));
    } else {
        for (size_t i = 0; i < ranges.Size(); ++i)
            this->ranges.Append(ranges.At(i));
    }
}

PrintData::~PrintData()
{
    std::free(printerName);
    std::free(devMode);
    delete engine;
}

void AbortCookieManager::Clear()
{
    // Abort uses the cookie under the same lock, so it cannot be deleted between Abort's load and
    // its call. The exchange leaves null behind, which makes a second Clear harmless.
    std::lock_guard<std::mutex> guard(lock);
    delete std::atomic_ref<AbortCookie*>(cookie).exchange(nullptr);
}

void AbortCookieManager::Abort()
{
    // Only signalled: the render still reads the cookie until it returns, and the thread that
    // rendered deletes it then (Clear).
    std::lock_guard<std::mutex> guard(lock);
    // With no cookie in the slot there is no render to signal, and the call does nothing.
    if (AbortCookie* current = std::atomic_ref<AbortCookie*>(cookie).load(); current != nullptr)
        current->Abort();
}

// Gives the smallest rectangle around the page's selections, built from the outer edges. {10, 10,
// 20, 20} and {50, 5, 10, 10} give edges 10, 5, 60, 30 and so {10, 5, 50, 25}. With nothing
// selected on the page the result is all zero, which PrintToDevice takes as a page to leave out.
RectD BoundSelectionOnPage(const Vec<SelectionOnPage>& sel, int pageNo)
{
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool any = false;
    for (size_t i = 0; i < sel.Size(); ++i) {
        const SelectionOnPage& s = sel.At(i);
        // Only a rectangle without extent in both directions is dropped. One with a single
        // positive side still widens the bounds.
        if (s.pageNo != pageNo || (s.rect.dx <= 0 && s.rect.dy <= 0)) continue;
        const RectD& r = s.rect;
        // The first rectangle sets the edges outright. Starting the minimum from the zeros above
        // would pull the bounds to the page's origin.
        if (!any) {
            x0 = r.x, y0 = r.y, x1 = r.x + r.dx, y1 = r.y + r.dy;
            any = true;
        } else {
            x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
            x1 = std::max(x1, r.x + r.dx), y1 = std::max(y1, r.y + r.dy);
        }
    }
    return any ? RectD{x0, y0, x1 - x0, y1 - y0} : RectD{};
}

// Returns a movable global block holding a copy of the data, or null when it cannot be allocated
// or locked. The handle belongs to the caller.
HGLOBAL GlobalMemDup(const void* data, size_t len)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, len);
    if (h == nullptr) return nullptr;
    // A movable block has no fixed address, so the copy needs the pointer from the lock, and the
    // lock is given back before the handle is returned.
    void* p = GlobalLock(h);
    if (p == nullptr) {
        GlobalFree(h);
        return nullptr;
    }
    std::memcpy(p, data, len);
    GlobalUnlock(h);
    return h;
}

namespace {

// The Windows paper sizes by number: the name at index n - 1 is DMPAPER_ number n.
constexpr const char* kPaperNames[] = {"Letter",
                                       "LetterSmall",
                                       "Tabloid",
                                       "Ledger",
                                       "Legal",
                                       "Statement",
                                       "Executive",
                                       "A3",
                                       "A4",
                                       "A4Small",
                                       "A5",
                                       "B4",
                                       "B5",
                                       "Folio",
                                       "Quarto",
                                       "10x14",
                                       "11x17",
                                       "Note",
                                       "Env9",
                                       "Env10",
                                       "Env11",
                                       "Env12",
                                       "Env14",
                                       "CSheet",
                                       "DSheet",
                                       "ESheet",
                                       "EnvDL",
                                       "EnvC5",
                                       "EnvC3",
                                       "EnvC4",
                                       "EnvC6",
                                       "EnvC65",
                                       "EnvB4",
                                       "EnvB5",
                                       "EnvB6",
                                       "EnvItaly",
                                       "EnvMonarch",
                                       "EnvPersonal",
                                       "FanfoldUS",
                                       "FanfoldStdGerman",
                                       "FanfoldLglGerman",
                                       "ISOB4",
                                       "JapanesePostcard",
                                       "9x11",
                                       "10x11",
                                       "15x11",
                                       "EnvInvite",
                                       "Reserved48",
                                       "Reserved49",
                                       "LetterExtra",
                                       "LegalExtra",
                                       "TabloidExtra",
                                       "A4Extra",
                                       "LetterTransverse",
                                       "A4Transverse",
                                       "LetterExtraTransverse",
                                       "APlus",
                                       "BPlus",
                                       "LetterPlus",
                                       "A4Plus",
                                       "A5Transverse",
                                       "B5Transverse",
                                       "A3Extra",
                                       "A5Extra",
                                       "B5Extra",
                                       "A2",
                                       "A3Transverse",
                                       "A3ExtraTransverse",
                                       "DoubleJapanesePostcard",
                                       "A6",
                                       "JEnvKaku2",
                                       "JEnvKaku3",
                                       "JEnvChou3",
                                       "JEnvChou4",
                                       "LetterRotated",
                                       "A3Rotated",
                                       "A4Rotated",
                                       "A5Rotated",
                                       "B4JISRotated",
                                       "B5JISRotated",
                                       "JapanesePostcardRotated",
                                       "DoubleJapanesePostcardRotated",
                                       "A6Rotated",
                                       "JEnvKaku2Rotated",
                                       "JEnvKaku3Rotated",
                                       "JEnvChou3Rotated",
                                       "JEnvChou4Rotated",
                                       "B6JIS",
                                       "B6JISRotated",
                                       "12x11",
                                       "JEnvYou4",
                                       "JEnvYou4Rotated",
                                       "P16K",
                                       "P32K",
                                       "P32KBig",
                                       "PEnv1",
                                       "PEnv2",
                                       "PEnv3",
                                       "PEnv4",
                                       "PEnv5",
                                       "PEnv6",
                                       "PEnv7",
                                       "PEnv8",
                                       "PEnv9",
                                       "PEnv10",
                                       "P16KRotated",
                                       "P32KRotated",
                                       "P32KBigRotated",
                                       "PEnv1Rotated",
                                       "PEnv2Rotated",
                                       "PEnv3Rotated",
                                       "PEnv4Rotated",
                                       "PEnv5Rotated",
                                       "PEnv6Rotated",
                                       "PEnv7Rotated",
                                       "PEnv8Rotated",
                                       "PEnv9Rotated",
                                       "PEnv10Rotated"};
// The position in the table is the paper number, so one entry lost or added would shift those
// after it. This catches a changed count, but not two names that changed places.
static_assert(std::size(kPaperNames) == 118);

// Compares a wide string with an ASCII one, folding only A to Z, so the result does not depend on
// the locale.
bool EqIAscii(const WCHAR* a, const char* b)
{
    for (; *a != 0 && *b != 0; ++a, ++b) {
        WCHAR ca = *a >= u'A' && *a <= u'Z' ? static_cast<WCHAR>(*a + 32) : *a;
        char cb = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (ca != static_cast<WCHAR>(cb)) return false;
    }
    // Both strings must end together; otherwise "A4" would match "A4Small".
    return *a == 0 && *b == 0;
}

} // namespace

// Looks the name up without regard to case: "a4" matches index 8 and gives 9. Null or an unknown
// name gives 0, a number no entry in the table has.
short GetPaperSizeByName(const WCHAR* papername)
{
    if (papername == nullptr) return 0;
    for (size_t i = 0; i < std::size(kPaperNames); ++i)
        if (EqIAscii(papername, kPaperNames[i])) return static_cast<short>(i + 1);
    return 0;
}

// Tries the text as one of the driver's bin names first, then as a bin number, and otherwise keeps
// the source already in devMode. devMode must not be null, and its dmDeviceName chooses the
// printer that is asked.
short GetPaperSourceByName(const WCHAR* papername, DEVMODEW* devMode)
{
    // Without this flag the structure does not declare a paper source, so the value is handed back
    // as it is and the driver is not asked.
    if ((devMode->dmFields & DM_DEFAULTSOURCE) == 0) return devMode->dmDefaultSource;
    LPCWSTR device = devMode->dmDeviceName;
    // Without an output buffer DeviceCapabilitiesW returns only the number of entries, or -1 on
    // failure.
    const int count = DeviceCapabilitiesW(device, nullptr, DC_BINS, nullptr, nullptr);
    const int count2 = DeviceCapabilitiesW(device, nullptr, DC_BINNAMES, nullptr, nullptr);
    // Numbers and names are paired by index, which works only if both lists are equally long. The
    // test for zero or less must come before the cast to size_t, where -1 would become a huge
    // array size.
    if (count != count2 || count <= 0) return devMode->dmDefaultSource;
    const size_t n = static_cast<size_t>(count);
    auto bins = std::make_unique<WORD[]>(n);
    // The driver writes the names into slots of fixed width, one after another, so name i starts
    // at i * DC_BINNAME_LENGTH.
    auto names = std::make_unique<WCHAR[]>(n * DC_BINNAME_LENGTH);
    DeviceCapabilitiesW(device, nullptr, DC_BINS, reinterpret_cast<LPWSTR>(bins.get()), nullptr);
    DeviceCapabilitiesW(device, nullptr, DC_BINNAMES, names.get(), nullptr);
    WCHAR name[DC_BINNAME_LENGTH + 1];
    for (size_t i = 0; i < n; ++i) {
        // A name as long as its slot has no terminator of its own.
        std::copy_n(names.get() + i * DC_BINNAME_LENGTH, DC_BINNAME_LENGTH, name);
        name[DC_BINNAME_LENGTH] = 0;
        if (str::EqIgnoringSpaceAndCase(papername, name)) return static_cast<short>(bins[i]);
    }
    unsigned int number = 0;
    // Reached only when no name matched, so a bin whose name is a number is found by that name
    // first.
    if (str::Parse(papername, u"%u%$", &number) != nullptr)
        return static_cast<short>(number & 0xFFFF);
    return devMode->dmDefaultSource;
}

// Goes through the comma-separated pieces in order; a later piece overrides an earlier one for the
// same setting, while page ranges add up. Unknown pieces are ignored. devMode must point to a
// structure, but isSync may be null and is only ever set to true, so the caller must initialise
// it.
void ParsePrintSettings(const WCHAR* s, int pagesCount, Vec<PRINTPAGERANGE>& ranges,
                        PrintAdvancedData& advanced, DEVMODEW* devMode, bool* isSync)
{
    // A page number: 0 is the first page; anything beyond the count (as unsigned, so also a
    // negative number) is the last.
    auto clampPage = [pagesCount](int n) -> DWORD {
        if (n == 0) return 1;
        // With 10 pages, 12 becomes 10, and -3 read as unsigned is 4294967293, so it also becomes
        // 10.
        if (static_cast<unsigned>(n) > static_cast<unsigned>(pagesCount))
            return static_cast<DWORD>(pagesCount);
        return static_cast<DWORD>(n);
    };
    WStrList pieces;
    if (s != nullptr) pieces.Split(s, u",", true);
    for (size_t i = 0; i < pieces.Size(); ++i) {
        const WCHAR* piece = pieces.At(i);
        int a = 0, b = 0;
        // The ends are clamped but not sorted: "5-2" stays a range from 5 to 2, and PrintToDevice
        // prints it backwards.
        if (str::Parse(piece, u"%d-%d%$", &a, &b) != nullptr) {
            ranges.Append(PRINTPAGERANGE{clampPage(a), clampPage(b)});
        } else if (str::Parse(piece, u"%d%$", &a) != nullptr) {
            ranges.Append(PRINTPAGERANGE{clampPage(a), clampPage(a)});
        } else if (str::EqI(piece, u"even")) {
            advanced.range = PrintRangeEven;
        } else if (str::EqI(piece, u"odd")) {
            advanced.range = PrintRangeOdd;
        } else if (str::EqI(piece, u"noscale")) {
            advanced.scale = PrintScaleNone;
        } else if (str::EqI(piece, u"shrink")) {
            advanced.scale = PrintScaleShrink;
        } else if (str::EqI(piece, u"fit")) {
            advanced.scale = PrintScaleFit;
        } else if (str::EqI(piece, u"compat")) {
            advanced.asImage = true;
        } else if (str::Parse(piece, u"%dx%$", &a) != nullptr) {
            // "3x" asks for three copies. A count outside 1 to 999 leaves dmCopies as it was, and
            // the upper bound keeps the value well inside a short.
            if (a >= 1 && a <= 999) devMode->dmCopies = static_cast<short>(a);
        } else if (str::EqI(piece, u"duplex") || str::EqI(piece, u"duplexlong")) {
            // Vertical duplex turns the sheet on its long edge, so plain "duplex" means the same
            // as "duplexlong".
            devMode->dmDuplex = DMDUP_VERTICAL;
        } else if (str::EqI(piece, u"duplexshort")) {
            devMode->dmDuplex = DMDUP_HORIZONTAL;
        } else if (str::EqI(piece, u"color")) {
            devMode->dmColor = DMCOLOR_COLOR;
        } else if (str::EqI(piece, u"monochrome")) {
            devMode->dmColor = DMCOLOR_MONOCHROME;
        } else if (str::StartsWithI(piece, u"bin=")) {
            // The 4 skips "bin=". The current source goes in with devMode and comes back when the
            // bin is not recognised.
            devMode->dmDefaultSource = GetPaperSourceByName(piece + 4, devMode);
        } else if (str::StartsWithI(piece, u"paper=")) {
            devMode->dmPaperSize = GetPaperSizeByName(piece + 6);
        } else if (str::EqI(piece, u"sync")) {
            if (isSync != nullptr) *isSync = true;
        }
    }
    // Settings that name no pages, such as "even,fit" or a null string, mean the whole document.
    // The maximum keeps a negative count from turning into a huge unsigned page number.
    if (ranges.Size() == 0)
        ranges.Append(PRINTPAGERANGE{1, static_cast<DWORD>(std::max(pagesCount, 0))});
}

namespace {

// The printer's device values, in device pixels.
struct DeviceValues {
    // paperW and paperH measure the whole sheet, printW and printH the part the printer can reach,
    // and offX and offY the distance from the sheet's corner to that part. The DC's origin is the
    // corner of the printable part, so the sheet's corner lies at -offX, -offY.
    int paperW, paperH, offX, offY, printW, printH;
    // Device pixels per unit of the file, the zoom that prints at actual size.
    float dpiFactor;
    bool portrait;
};

DeviceValues ReadDevice(HDC hdc, const PrintData& pd)
{
    DeviceValues d{};
    d.paperW = GetDeviceCaps(hdc, PHYSICALWIDTH);
    d.paperH = GetDeviceCaps(hdc, PHYSICALHEIGHT);
    d.offX = GetDeviceCaps(hdc, PHYSICALOFFSETX);
    d.offY = GetDeviceCaps(hdc, PHYSICALOFFSETY);
    d.printW = GetDeviceCaps(hdc, HORZRES);
    d.printH = GetDeviceCaps(hdc, VERTRES);
    const float fileDPI = pd.engine->GetFileDPI();
    // The smaller axis decides, so uneven printer resolutions do not enlarge a page beyond its
    // size on either axis. A file at 72 dpi on a 600 dpi printer gives about 8.33.
    d.dpiFactor = std::min(GetDeviceCaps(hdc, LOGPIXELSX) / fileDPI,
                           GetDeviceCaps(hdc, LOGPIXELSY) / fileDPI);
    d.portrait = d.paperW < d.paperH;
    // An orientation stated in the job's settings overrides the one read from the sheet's shape.
    if (pd.devMode != nullptr && (pd.devMode->dmFields & DM_ORIENTATION) != 0)
        d.portrait = pd.devMode->dmOrientation == DMORIENT_PORTRAIT;
    return d;
}

// Renders the page (part) as a bitmap and stretches it to {x, y} at shrink times its size,
// halving the resolution after each failure until the shrink reaches 32. True when the picture is
// on the page; false when every size failed or the job was cancelled on the way.
bool PrintAsImage(HDC hdc, BaseEngine& engine, int pageNo, float zoom, int rotation,
                  const RectD* pageRect, int x, int y, ProgressUpdateUI* progressUI,
                  AbortCookieManager* abortCookie)
{
    // Five sizes are tried: 1, 2, 4, 8 and 16. Each step needs about a quarter of the memory of
    // the one before.
    for (int shrink = 1; shrink < 32; shrink *= 2) {
        RenderedBitmap* bmp =
            engine.RenderBitmap(pageNo, zoom / shrink, rotation, pageRect, RenderUsage::Print,
                                abortCookie != nullptr ? &abortCookie->cookie : nullptr);
        // The render has returned, so its cookie can go, and the next attempt starts with an empty
        // slot.
        if (abortCookie != nullptr) abortCookie->Clear();
        bool ok = false;
        if (bmp != nullptr && bmp->GetBitmap() != nullptr) {
            const SizeI size = bmp->Size();
            // Multiplying the bitmap's size by shrink restores the size on paper: at shrink 4 a
            // bitmap 1200 pixels wide is drawn 4800 wide.
            ok = bmp->StretchBlit(hdc, RectI{x, y, shrink * size.dx, shrink * size.dy},
                                  CreateCompatibleDC(nullptr));
        }
        delete bmp;
        if (ok) return true;
        // A cancelled render also yields no picture. Without this check the loop would go on to
        // render the smaller sizes.
        if (progressUI != nullptr && progressUI->WasCanceled()) return false;
    }
    return false;
}

// Where the page could not be drawn (the engine could not load or run it: rendered is false)
// or the printer's drawing library refused it as drawn (an error of its own, which would spoil
// the rest of the page), the page starts again and goes as a picture; it is noted for the
// person. False when the page holds nothing it should: the picture could not be made or drawn
// either, or the job was cancelled while the page was drawn (the render stops short then).
template <typename DrawAsImage>
bool RedrawFailedPage(HDC hdc, PrintData& pd, int pageNo, bool rendered,
                      ProgressUpdateUI* progressUI, DrawAsImage drawAsImage)
{
    if (rendered && !PrinterPageFailed(hdc)) return true;
    // An unfinished render after a cancel is no fault of the page, so it is neither noted as
    // degraded nor drawn again.
    if (!rendered && progressUI != nullptr && progressUI->WasCanceled()) return false;
    // Noted before the second attempt, so the page stays in the list even if the picture fails
    // too.
    pd.degradedPages.push_back(pageNo);
    // The order matters: the picture goes onto a restarted page only, and the printer is asked
    // about errors once more after it is drawn.
    return RestartPrinterPage(hdc) && drawAsImage() && !PrinterPageFailed(hdc);
}

// Stops the job: the document aborted, the DC deleted, the last error saying why. False.
bool AbortJob(HDC hdc, DWORD why)
{
    AbortDoc(hdc);
    DeleteDC(hdc);
    // Set last, because AbortDoc and DeleteDC may change the last error themselves.
    SetLastError(why);
    return false;
}

// A page that could not be put on paper stops the job: a printout with a blank page in it
// would pass for the document. False, with the page kept for the message (a cancel on the way
// is a cancel).
bool FailPage(HDC hdc, PrintData& pd, int pageNo, ProgressUpdateUI* progressUI)
{
    // Asked once and kept, so the noted page and the error code agree even if the person cancels
    // in between.
    const bool canceled = progressUI != nullptr && progressUI->WasCanceled();
    if (!canceled) pd.unprintablePage = pageNo;
    return AbortJob(hdc, canceled ? ERROR_CANCELLED : ERROR_INVALID_DATA);
}

// Ends the page; on failure or a cancel the job stops (AbortJob).
bool FinishPage(HDC hdc, ProgressUpdateUI* progressUI)
{
    const bool ended = EndPage(hdc) > 0;
    if (ended && (progressUI == nullptr || !progressUI->WasCanceled())) return true;
    // When EndPage fails, the progress is not asked, and GetLastError is read before AbortJob
    // makes further calls that could replace the error.
    return AbortJob(hdc, ended ? ERROR_CANCELLED : GetLastError());
}

// The progress of the job each printer DC prints, which the printer asks between the steps of
// handing the job to the print server: a job cancelled while that server held it up is not
// printed when the server answers again.
std::mutex g_progressLock;
// Callers must hold g_progressLock while they use the map or an iterator into it.
std::map<HDC, ProgressUpdateUI*>& ProgressOfPrinters()
{
    static std::map<HDC, ProgressUpdateUI*> progress;
    return progress;
}

BOOL GoOnPrinting(HDC hdc, int)
{
    // Held through the WasCanceled call, so the destructor of AskedProgress cannot withdraw the
    // entry while its progress is being asked.
    std::lock_guard<std::mutex> guard(g_progressLock);
    const auto it = ProgressOfPrinters().find(hdc);
    // FALSE tells GDI to cancel the job. A DC without an entry goes on printing.
    return it == ProgressOfPrinters().end() || !it->second->WasCanceled() ? TRUE : FALSE;
}

// The job's progress answers for its DC while the job prints.
class AskedProgress {
public:
    AskedProgress(HDC hdc, ProgressUpdateUI* progress) : m_hdc(hdc), m_progress(progress)
    {
        if (m_progress == nullptr) return;
        {
            std::lock_guard<std::mutex> guard(g_progressLock);
            ProgressOfPrinters()[hdc] = progress;
        }
        // The entry is in the map before the callback is installed, so the first question already
        // finds it. The lock is released by then, since GoOnPrinting takes the same mutex, which
        // is not recursive.
        SetAbortProc(hdc, GoOnPrinting);
    }
    ~AskedProgress()
    {
        if (m_progress == nullptr) return;
        // The DC is deleted by now, and its handle may be another job's already.
        std::lock_guard<std::mutex> guard(g_progressLock);
        const auto it = ProgressOfPrinters().find(m_hdc);
        // Only an entry that still points to this object's progress is removed, so a newer job
        // under the same handle keeps its own.
        if (it != ProgressOfPrinters().end() && it->second == m_progress)
            ProgressOfPrinters().erase(it);
    }
    // A copy's destructor would remove the entry while the original still needs it.
    AskedProgress(const AskedProgress&) = delete;
    AskedProgress& operator=(const AskedProgress&) = delete;

private:
    HDC m_hdc;
    ProgressUpdateUI* m_progress;
};

} // namespace

// Counts the pages, opens the DC and the document, prints either the ranges or the selections, and
// closes the document. It returns true only when EndDoc succeeds. After a page fails or the job is
// cancelled, the last error tells which, and pd holds the page that could not be printed.
bool PrintToDevice(PrintData& pd, ProgressUpdateUI* progressUI, AbortCookieManager* abortCookie)
{
    if (pd.engine == nullptr || pd.printerName == nullptr) return false;
    BaseEngine& engine = *pd.engine;
    const int pageCount = engine.PageCount();

    int total = 0;
    if (pd.sel.Size() > 0) {
        for (int pageNo = 1; pageNo <= pageCount; ++pageNo) {
            const RectD b = BoundSelectionOnPage(pd.sel, pageNo);
            // The same test as in the printing loop below, so the total matches the pages that
            // loop prints.
            if (b.dx != 0 && b.dy != 0) ++total;
        }
    } else {
        for (size_t i = 0; i < pd.ranges.Size(); ++i) {
            const PRINTPAGERANGE& r = pd.ranges.At(i);
            // The absolute difference counts backward ranges too: 5 to 2 is 3 + 1 = 4 pages.
            total += std::abs(static_cast<int>(r.nToPage) - static_cast<int>(r.nFromPage)) + 1;
        }
    }
    if (total <= 0) return false;
    if (progressUI != nullptr) progressUI->UpdateProgress(1, total);

    HDC hdc = CreateDCW(nullptr, pd.printerName, nullptr, pd.devMode);
    if (hdc == nullptr) return false;
    // Installed before StartDocW and alive until the function returns, so it covers EndDoc as
    // well. On every return below the DC is deleted before this object's destructor runs.
    const AskedProgress asked(hdc, progressUI);
    DOCINFOW di{};
    di.cbSize = sizeof di;
    di.lpszDocName = gPluginMode ? u"filename" : engine.FileName();
    if (StartDocW(hdc, &di) <= 0) {
        // Saved first, because DeleteDC may overwrite the error that explains the failure.
        const DWORD why = GetLastError();
        DeleteDC(hdc);
        SetLastError(why);
        return false;
    }
    // One logical unit is one device pixel and y grows downwards; the coordinates below rely on
    // this.
    SetMapMode(hdc, MM_TEXT);
    const DeviceValues d = ReadDevice(hdc, pd);
    AbortCookie** cookieSlot = abortCookie != nullptr ? &abortCookie->cookie : nullptr;
    int current = 1;

    if (pd.sel.Size() == 0) {
        for (size_t i = 0; i < pd.ranges.Size(); ++i) {
            const PRINTPAGERANGE& r = pd.ranges.At(i);
            const int from = static_cast<int>(r.nFromPage), to = static_cast<int>(r.nToPage);
            // The loop ends one step past the last page, so 5 to 2 runs 5, 4, 3, 2 and equal ends
            // print one page.
            const int step = from > to ? -1 : 1;
            for (int pageNo = from; pageNo != to + step; pageNo += step) {
                if ((pd.advData.range == PrintRangeEven && pageNo % 2 != 0) ||
                    (pd.advData.range == PrintRangeOdd && pageNo % 2 == 0))
                    continue;
                if (progressUI != nullptr) progressUI->UpdateProgress(current, total);
                StartPage(hdc);

                const RectD box = engine.PageMediabox(pageNo);
                double w = box.dx, h = box.dy;
                int rotation = 0;
                // The page is first turned upright, then turned with the paper. A wide page gets
                // 270 on portrait paper, and on landscape paper 270 + 90 = 360, which is 0, so it
                // is not turned. A tall page on landscape paper gets 90. w and h are swapped along
                // with each turn.
                if (w > h) {
                    std::swap(w, h);
                    rotation = 270;
                }
                if (!d.portrait) {
                    rotation = (rotation + 90) % 360;
                    std::swap(w, h);
                }
                float zoom = d.dpiFactor;
                // Puts the page's corner on the sheet's corner, which lies outside the printable
                // area when the offsets are positive.
                int x = -d.offX, y = -d.offY;
                if (pd.advData.scale != PrintScaleNone) {
                    const RectD c = engine.Transform(
                        engine.PageContentBox(pageNo, RenderUsage::Print), pageNo, 1.0f, rotation);
                    // The page must fit the sheet and its content the printable area. A 612 x 792
                    // page on 5100 x 6600 allows 8.33, but content 600 wide in a printable width
                    // of 4900 allows only about 8.17, and the smaller value is used.
                    zoom = std::min(
                        {static_cast<float>(d.paperW / w), static_cast<float>(d.paperH / h),
                         static_cast<float>(d.printH / c.dy), static_cast<float>(d.printW / c.dx)});
                    // Shrinking never enlarges: a small page stays at actual size, while fitting
                    // may scale it up.
                    if (pd.advData.scale == PrintScaleShrink && zoom > d.dpiFactor)
                        zoom = d.dpiFactor;
                    // Centres the page on the sheet, then converts to the DC's origin. With paperW
                    // 5000, w 600, zoom 8 and offX 60, the spare 200 is halved to 100 and x
                    // becomes 40.
                    x = -d.offX + static_cast<int>(d.paperW - zoom * w) / 2;
                    y = -d.offY + static_cast<int>(d.paperH - zoom * h) / 2;
                    // The content into the printable area, per axis.
                    const double left = x + d.offX + c.x * zoom;
                    // left is measured from the sheet's edge. With offX 60 and left 45 the page
                    // moves 15 to the right; content past the far edge moves back by the excess.
                    // The zoom already makes the content fit the printable area, so apart from
                    // rounding one shift does not push it out on the other side.
                    if (d.offX > left)
                        x += static_cast<int>(d.offX - left);
                    else if (left + c.dx * zoom > d.printW + d.offX)
                        x -= static_cast<int>(left + c.dx * zoom - (d.printW + d.offX));
                    const double top = y + d.offY + c.y * zoom;
                    if (d.offY > top)
                        y += static_cast<int>(d.offY - top);
                    else if (top + c.dy * zoom > d.printH + d.offY)
                        y -= static_cast<int>(top + c.dy * zoom - (d.printH + d.offY));
                }
                // Uses the same zoom, rotation and corner as the direct drawing, so a page that
                // falls back to a picture lands in the same place.
                auto asImage = [&] {
                    return PrintAsImage(hdc, engine, pageNo, zoom, rotation, nullptr, x, y,
                                        progressUI, abortCookie);
                };
                bool drawn = false;
                if (!pd.advData.asImage) {
                    const RectI target = RectI{x, y, d.paperW - x, d.paperH - y}.Normalized();
                    const bool rendered =
                        engine.RenderPage(hdc, target, pageNo, zoom, rotation, nullptr,
                                          RenderUsage::Print, cookieSlot);
                    // Cleared before RedrawFailedPage, which may start another render that uses
                    // the same slot.
                    if (abortCookie != nullptr) abortCookie->Clear();
                    drawn = RedrawFailedPage(hdc, pd, pageNo, rendered, progressUI, asImage);
                } else {
                    // The page is a picture already, so there is no further fallback and a failure
                    // stops the job.
                    drawn = asImage() && !PrinterPageFailed(hdc);
                }
                // FailPage has deleted the DC, so nothing may use hdc after this.
                if (!drawn) return FailPage(hdc, pd, pageNo, progressUI);
                if (!FinishPage(hdc, progressUI)) return false;
                ++current;
            }
        }
    } else {
        // Goes by page number, so selections print in document order, and all rectangles of one
        // page share a sheet.
        for (int pageNo = 1; pageNo <= pageCount; ++pageNo) {
            const RectD b = BoundSelectionOnPage(pd.sel, pageNo);
            if (b.dx == 0 || b.dy == 0) continue;
            if (progressUI != nullptr) progressUI->UpdateProgress(current, total);
            StartPage(hdc);
            // Scales the bounds of the selection to the printable area, not to the sheet. Bounds
            // of 200 x 100 on 4800 x 6400 allow 24 and 64, so the zoom is 24 before the scale
            // setting is applied.
            float zoom =
                std::min(static_cast<float>(d.printW / b.dx), static_cast<float>(d.printH / b.dy));
            if (pd.advData.scale == PrintScaleShrink && zoom > d.dpiFactor) zoom = d.dpiFactor;
            if (pd.advData.scale == PrintScaleNone) zoom = d.dpiFactor;
            // False when a rectangle could not be drawn, or not made as a picture.
            auto drawSelection = [&](bool asImage) {
                for (size_t i = 0; i < pd.sel.Size(); ++i) {
                    const SelectionOnPage& s = pd.sel.At(i);
                    if (s.pageNo != pageNo) continue;
                    const RectD r = s.rect;
                    // Measured from the corner of the bounds, which keeps the distances between
                    // the rectangles. With bounds starting at 10, a rectangle at 50 and zoom 8, x
                    // is 320.
                    int x = static_cast<int>((r.x - b.x) * zoom);
                    int y = static_cast<int>((r.y - b.y) * zoom);
                    if (pd.advData.scale != PrintScaleNone) {
                        // The whole group is centred, so each rectangle of the page gets the same
                        // shift. Without scaling the group stays at the corner of the printable
                        // area.
                        x += static_cast<int>(d.printW - b.dx * zoom) / 2;
                        y += static_cast<int>(d.printH - b.dy * zoom) / 2;
                    }
                    if (!asImage) {
                        const RectI target{x, y, static_cast<int>(zoom * r.dx),
                                           static_cast<int>(zoom * r.dy)};
                        const bool rendered =
                            engine.RenderPage(hdc, target, pageNo, zoom, pd.rotation, &r,
                                              RenderUsage::Print, cookieSlot);
                        if (abortCookie != nullptr) abortCookie->Clear();
                        // The remaining rectangles can be left out, because the fallback restarts
                        // the page and draws all of them again as pictures.
                        if (!rendered) return false;
                    } else if (!PrintAsImage(hdc, engine, pageNo, zoom, pd.rotation, &r, x, y,
                                             progressUI, abortCookie)) {
                        return false;
                    }
                }
                return true;
            };
            bool drawn = drawSelection(pd.advData.asImage);
            if (!pd.advData.asImage)
                drawn = RedrawFailedPage(hdc, pd, pageNo, drawn, progressUI,
                                         [&] { return drawSelection(true); });
            else
                drawn = drawn && !PrinterPageFailed(hdc);
            if (!drawn) return FailPage(hdc, pd, pageNo, progressUI);
            if (!FinishPage(hdc, progressUI)) return false;
            ++current;
        }
    }
    // A document the spooler did not take is not printed.
    const bool ended = EndDoc(hdc) > 0;
    // Read straight after EndDoc, before the message query and DeleteDC can change it. It is used
    // only when EndDoc failed.
    const DWORD why = GetLastError();
    if (!ended) {
        // The first call only asks for the length. The second is told one more than the string's
        // size, to count the terminator, and is left out when there is no message.
        pd.serverMessage.resize(GetPrintServerMessageW(nullptr, 0));
        if (!pd.serverMessage.empty())
            GetPrintServerMessageW(pd.serverMessage.data(),
                                   static_cast<DWORD>(pd.serverMessage.size() + 1));
    }
    DeleteDC(hdc);
    if (!ended) SetLastError(why);
    return ended;
}
