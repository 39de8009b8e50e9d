// The pen-tablet library the layer stands for: its tablets, contexts and packet queues.
#include "platform/ui/Wintab.h"

#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace ui_internal;

namespace {

// A tablet as callers see it: a name and the top value of each axis, every axis starting at 0.
// Real pens and software tablets share this form, so the rest of the code treats them alike.
struct Tablet {
    std::string name;
    LONG maxX = 0;
    LONG maxY = 0;
    LONG maxPressure = 0;
};

// One pen sample after mapping: x and y are already in the owning context's output coordinates,
// not the tablet's. It holds more than a caller may have asked for; WritePacket picks out the
// requested fields when the sample is read.
struct Packet {
    UINT serial = 0;
    DWORD time = 0;
    DWORD buttons = 0;
    LONG x = 0;
    LONG y = 0;
    UINT pressure = 0;
};

// An application's open session on one tablet, which lc.lcDevice names by its index in the list
// from Tablets. The queue runs from the oldest packet to the newest and never holds more than
// queueSize entries.
struct Context {
    HCTX handle = nullptr;
    HWND hwnd = nullptr;
    LOGCONTEXTA lc{};
    bool enabled = false;
    // The default length, which WTQueueSizeSet can change within 1 to kMaxQueue.
    size_t queueSize = 64;
    std::deque<Packet> queue;
};

// Every context, the top one first.
struct State {
    // Guards every other member. It isn't recursive, so a function that holds it must not call one
    // of the WT functions that take it.
    std::mutex lock;
    std::vector<Tablet> software;
    // The order decides delivery: InjectTabletPacket gives a sample to the first context that
    // qualifies. Each context sits behind its own pointer, so reordering the vector doesn't move
    // the object.
    std::vector<std::unique_ptr<Context>> contexts;
    // One counter serves all contexts, so the serials within one context's queue rise but can have
    // gaps.
    UINT nextSerial = 1;
    // Handles are plain counter values, not addresses. The counter only goes up, so a closed
    // context's handle isn't given to the next one opened.
    UINT_PTR nextHandle = 0x7A00;
    // The export name that WintabProcAddress reports as not found, set by
    // SetWintabMissingEntryPoint.
    std::string missing;
};

// The state is allocated on first use and never deleted, so it can still be used while other
// static objects are being destroyed at exit.
State& TheState()
{
    static auto* s = new State;
    return *s;
}

// The fields that PacketSize and WritePacket can lay out. WTOpenA and WTSetA refuse a context that
// asks for others, so a new field has to be added to both of those helpers as well as here.
constexpr WTPKT kKnownFields = PK_CONTEXT | PK_STATUS | PK_TIME | PK_CHANGED | PK_SERIAL_NUMBER |
                               PK_CURSOR | PK_BUTTONS | PK_X | PK_Y | PK_Z | PK_NORMAL_PRESSURE;
constexpr size_t kMaxQueue = 1024;
constexpr char kInterfaceName[] = "Zelvane pen tablets";
constexpr WORD kSpecVersion = 0x0104;

// The display's pens, then the tests' tablets.
std::vector<Tablet> Tablets(State& s)
{
    // The caller must hold the lock, since s.software is read. The list is rebuilt on each call,
    // and a position in it is the device number used by lcDevice and WTI_DEVICES.
    std::vector<Tablet> list;
    std::vector<TabletDesc> pens;
    if (PresenterTablets(&pens))
        for (const TabletDesc& p : pens)
            list.push_back(Tablet{p.name, p.maxX, p.maxY, p.maxPressure});
    list.insert(list.end(), s.software.begin(), s.software.end());
    return list;
}

// The last monitor of the layer's list: where every tablet draws.
RECT TabletMonitor()
{
    // The primary screen's size is the fallback if the enumeration yields no monitor.
    RECT last{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
            MONITORINFO mi{};
            mi.cbSize = sizeof mi;
            // Each monitor that can be read overwrites the one before. Returning TRUE keeps the
            // enumeration going, so the last one remains.
            if (GetMonitorInfoW(m, &mi)) *reinterpret_cast<RECT*>(data) = mi.rcMonitor;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&last));
    return last;
}

// Computes value * num / den, rounded to the nearest integer. The product is formed in long
// double, so it can't overflow a LONG on the way: Scale(960, 10000, 1920) gives 5000. A zero den
// gives 0, which covers a monitor with no width or height.
LONG Scale(long long value, long long num, long long den)
{
    if (den == 0) return 0;
    long double v = static_cast<long double>(value) * num / den;
    return static_cast<LONG>(std::llround(v));
}

// The byte count of one packet, which is also the stride between packets in a caller's buffer. It
// must agree with what WritePacket emits. Time, buttons, x, y and pressure come to 5 * 4 = 20
// bytes; PK_CONTEXT adds the size of a handle, 8 bytes in a 64-bit build.
size_t PacketSize(WTPKT fields)
{
    size_t n = 0;
    for (WTPKT bit = 1; bit <= PK_NORMAL_PRESSURE; bit <<= 1)
        if (fields & bit) n += bit == PK_CONTEXT ? sizeof(HCTX) : sizeof(DWORD);
    return n;
}

// The packet in the context's layout: its fields in the order of their bits.
void WritePacket(const Context& c, const Packet& p, BYTE* out)
{
    // The buffer's length isn't passed in, so the caller has to provide PacketSize(fields) bytes.
    // Fields are written back to back with no padding.
    WTPKT fields = c.lc.lcPktData;
    auto put = [&out](const void* v, size_t n) {
        std::memcpy(out, v, n);
        out += n;
    };
    DWORD zero = 0;
    DWORD cursor = 1; // the pen's tip
    if (fields & PK_CONTEXT) put(&c.handle, sizeof c.handle);
    if (fields & PK_STATUS) put(&zero, sizeof zero);
    if (fields & PK_TIME) put(&p.time, sizeof p.time);
    // The mask of all requested fields is written, so every field is reported as changed in each
    // packet.
    if (fields & PK_CHANGED) put(&fields, sizeof fields);
    if (fields & PK_SERIAL_NUMBER) put(&p.serial, sizeof p.serial);
    if (fields & PK_CURSOR) put(&cursor, sizeof cursor);
    if (fields & PK_BUTTONS) put(&p.buttons, sizeof p.buttons);
    if (fields & PK_X) put(&p.x, sizeof p.x);
    if (fields & PK_Y) put(&p.y, sizeof p.y);
    if (fields & PK_Z) put(&zero, sizeof zero);
    if (fields & PK_NORMAL_PRESSURE) put(&p.pressure, sizeof p.pressure);
}

// The caller must hold the lock, and may use the returned pointer only while holding it, since
// WTClose destroys the context. An unknown handle sets the last error and returns null.
Context* FindContext(State& s, HCTX h)
{
    for (auto& c : s.contexts)
        if (c->handle == h) return c.get();
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

LOGCONTEXTA DefaultContext(State& s)
{
    std::vector<Tablet> tablets = Tablets(s);
    // With no tablet, extents of 1 stand in, so the context never carries the zero input extent
    // that WTOpenA rejects.
    Tablet first = tablets.empty() ? Tablet{"", 1, 1, 1} : tablets.front();
    RECT mon = TabletMonitor();
    LOGCONTEXTA lc{};
    // lc starts zeroed and at most LCNAMELEN - 1 characters are copied, so the name stays
    // terminated.
    std::strncpy(lc.lcName, kInterfaceName, LCNAMELEN - 1);
    // CXO_MESSAGES isn't set here, and InjectTabletPacket skips contexts without it. A program
    // that wants packets must add that option before WTOpenA.
    lc.lcOptions = CXO_SYSTEM;
    lc.lcMsgBase = WT_DEFBASE;
    lc.lcPktRate = 100;
    lc.lcPktData = PK_TIME | PK_BUTTONS | PK_X | PK_Y | PK_NORMAL_PRESSURE;
    lc.lcMoveMask = lc.lcPktData;
    lc.lcBtnDnMask = lc.lcBtnUpMask = 0xFFFFFFFF;
    // Equal input and output extents map the tablet's units one to one. lcDevice stays 0, which
    // matches the first tablet whose limits are used here.
    lc.lcInExtX = lc.lcOutExtX = first.maxX;
    lc.lcInExtY = lc.lcOutExtY = first.maxY;
    lc.lcSysOrgX = mon.left;
    lc.lcSysOrgY = mon.top;
    lc.lcSysExtX = mon.right - mon.left;
    lc.lcSysExtY = mon.bottom - mon.top;
    return lc;
}

// A null out only asks for the size, so a caller can query first, allocate, then call again.
template <typename T> UINT Answer(LPVOID out, const T& value)
{
    if (out != nullptr) std::memcpy(out, &value, sizeof value);
    return sizeof value;
}

UINT AnswerText(LPVOID out, const std::string& text)
{
    // The count includes the terminating zero, as does the returned size.
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<UINT>(text.size() + 1);
}

// ---------------------------------------------------------------------------------------------
// The library's functions.

UINT WTInfoA(UINT wCategory, UINT nIndex, LPVOID lpOutput)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // Category 0 writes nothing and only returns a size.
    if (wCategory == 0) return sizeof(LOGCONTEXTA);
    if (wCategory == WTI_INTERFACE) {
        switch (nIndex) {
        case IFC_WINTABID: return AnswerText(lpOutput, kInterfaceName);
        case IFC_SPECVERSION:
        case IFC_IMPLVERSION: return Answer(lpOutput, kSpecVersion);
        case IFC_NDEVICES: return Answer(lpOutput, static_cast<UINT>(Tablets(s).size()));
        case IFC_NCURSORS: return Answer(lpOutput, static_cast<UINT>(1));
        default: return 0;
        }
    }
    // Both default categories give the same context, and only as a whole: any index other than 0
    // returns 0.
    if (wCategory == WTI_DEFCONTEXT || wCategory == WTI_DEFSYSCTX)
        return nIndex == 0 ? Answer(lpOutput, DefaultContext(s)) : 0;
    if (wCategory >= WTI_DEVICES && wCategory < WTI_DEVICES + 100) {
        std::vector<Tablet> tablets = Tablets(s);
        // The device number is the distance from WTI_DEVICES. The list is read afresh, so asking
        // for one past the last tablet returns 0, which lets a caller count them by probing.
        size_t n = wCategory - WTI_DEVICES;
        if (n >= tablets.size()) return 0;
        const Tablet& t = tablets[n];
        switch (nIndex) {
        case DVC_NAME: return AnswerText(lpOutput, t.name);
        case DVC_PKTDATA: return Answer(lpOutput, kKnownFields);
        // The members are the minimum, maximum, units and resolution; only the maximum varies
        // between tablets.
        case DVC_X: return Answer(lpOutput, AXIS{0, t.maxX, 0, 0});
        case DVC_Y: return Answer(lpOutput, AXIS{0, t.maxY, 0, 0});
        case DVC_Z: return Answer(lpOutput, AXIS{0, 0, 0, 0});
        case DVC_NPRESSURE: return Answer(lpOutput, AXIS{0, t.maxPressure, 0, 0});
        default: return 0;
        }
    }
    return 0;
}

HCTX WTOpenA(HWND hWnd, LPLOGCONTEXTA lpLogCtx, BOOL fEnable)
{
    // The input extents are divisors when a sample is mapped, hence the refusal of zero.
    if (!IsWindow(hWnd) || lpLogCtx == nullptr || (lpLogCtx->lcPktData & ~kKnownFields) != 0 ||
        lpLogCtx->lcInExtX == 0 || lpLogCtx->lcInExtY == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    if (lpLogCtx->lcDevice >= Tablets(s).size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto c = std::make_unique<Context>();
    c->handle = reinterpret_cast<HCTX>(s.nextHandle++);
    c->hwnd = hWnd;
    c->lc = *lpLogCtx;
    c->enabled = fEnable != FALSE;
    HCTX h = c->handle;
    // A new context goes on top, so it receives samples ahead of those already open.
    s.contexts.insert(s.contexts.begin(), std::move(c));
    return h;
}

BOOL WTGetA(HCTX hCtx, LPLOGCONTEXTA lpLogCtx)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Context* c = FindContext(s, hCtx);
    if (c == nullptr || lpLogCtx == nullptr) return FALSE;
    *lpLogCtx = c->lc;
    return TRUE;
}

// Replaces the whole settings structure but keeps the handle, window, enabled flag, queue size and
// place in the order.
BOOL WTSetA(HCTX hCtx, LPLOGCONTEXTA lpLogCtx)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Context* c = FindContext(s, hCtx);
    if (c == nullptr || lpLogCtx == nullptr || (lpLogCtx->lcPktData & ~kKnownFields) != 0 ||
        lpLogCtx->lcInExtX == 0 || lpLogCtx->lcInExtY == 0)
        return FALSE;
    // The packets queued keep the layout they were read in only until the next read.
    c->queue.clear();
    c->lc = *lpLogCtx;
    return TRUE;
}

BOOL WTClose(HCTX hCtx)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = std::find_if(s.contexts.begin(), s.contexts.end(),
                           [hCtx](const auto& c) { return c->handle == hCtx; });
    if (it == s.contexts.end()) return FALSE;
    s.contexts.erase(it);
    return TRUE;
}

BOOL WTEnable(HCTX hCtx, BOOL fEnable)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Context* c = FindContext(s, hCtx);
    if (c == nullptr) return FALSE;
    c->enabled = fEnable != FALSE;
    return TRUE;
}

BOOL WTOverlap(HCTX hCtx, BOOL fToTop)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = std::find_if(s.contexts.begin(), s.contexts.end(),
                           [hCtx](const auto& c) { return c->handle == hCtx; });
    if (it == s.contexts.end()) return FALSE;
    // The context is taken out of its slot before the slot is erased; otherwise the erase would
    // destroy it along with its queue.
    std::unique_ptr<Context> c = std::move(*it);
    s.contexts.erase(it);
    if (fToTop)
        s.contexts.insert(s.contexts.begin(), std::move(c));
    else
        s.contexts.push_back(std::move(c));
    return TRUE;
}

BOOL WTPacket(HCTX hCtx, UINT wSerial, LPVOID lpPkt)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Context* c = FindContext(s, hCtx);
    if (c == nullptr) return FALSE;
    auto it = std::find_if(c->queue.begin(), c->queue.end(),
                           [wSerial](const Packet& p) { return p.serial == wSerial; });
    if (it == c->queue.end()) return FALSE;
    // A null lpPkt still removes the packets. With serials 3, 4, 5 and 6 queued, asking for 5
    // returns that packet and leaves only 6.
    if (lpPkt != nullptr) WritePacket(*c, *it, static_cast<BYTE*>(lpPkt));
    // The packet and every older one leave the queue.
    c->queue.erase(c->queue.begin(), it + 1);
    return TRUE;
}

BOOL WTSave(HCTX hCtx, LPVOID lpSaveInfo)
{
    // No lock is taken here because WTGetA takes it. The saved data is the LOGCONTEXTA itself, so
    // lpSaveInfo needs room for one; the queue and the enabled flag aren't part of it.
    return WTGetA(hCtx, static_cast<LPLOGCONTEXTA>(lpSaveInfo));
}

BOOL WTConfig(HCTX /*hCtx*/, HWND /*hWnd*/)
{
    // No configuration dialog: nothing changed.
    return FALSE;
}

HCTX WTRestore(HWND hWnd, LPVOID lpSaveInfo, BOOL fEnable)
{
    // Opens a new context with a new handle from the saved settings, under the same checks as
    // WTOpenA.
    return WTOpenA(hWnd, static_cast<LPLOGCONTEXTA>(lpSaveInfo), fEnable);
}

BOOL WTExtSet(HCTX /*hCtx*/, UINT /*wExt*/, LPVOID /*lpData*/)
{
    return FALSE; // no extensions
}

BOOL WTExtGet(HCTX /*hCtx*/, UINT /*wExt*/, LPVOID /*lpData*/)
{
    return FALSE;
}

BOOL WTQueueSizeSet(HCTX hCtx, int nPkts)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Context* c = FindContext(s, hCtx);
    if (c == nullptr || nPkts <= 0 || static_cast<size_t>(nPkts) > kMaxQueue) return FALSE;
    c->queueSize = static_cast<size_t>(nPkts);
    // Emptying the queue keeps it within a smaller limit. A refused size leaves both queue and
    // limit as they were.
    c->queue.clear();
    return TRUE;
}

// Copies packets from serial wBegin through wEnd and leaves them queued. If wBegin isn't in the
// queue, nothing is copied; if wEnd isn't met, copying runs to the newest packet or to cMaxPkts.
int WTDataPeek(HCTX hCtx, UINT wBegin, UINT wEnd, int cMaxPkts, LPVOID lpPkts, LPINT lpNPkts)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Context* c = FindContext(s, hCtx);
    int n = 0;
    if (c != nullptr && lpPkts != nullptr) {
        auto* out = static_cast<BYTE*>(lpPkts);
        size_t size = PacketSize(c->lc.lcPktData);
        bool inside = false;
        for (const Packet& p : c->queue) {
            if (p.serial == wBegin) inside = true;
            if (!inside || n >= cMaxPkts) continue;
            WritePacket(*c, p, out + n * size);
            ++n;
            if (p.serial == wEnd) break;
        }
    }
    if (lpNPkts != nullptr) *lpNPkts = n;
    return n;
}

// Takes up to cMaxPkts packets, oldest first, and removes them. With a null lpPkts they are
// discarded, which is a way to flush the queue.
int WTPacketsGet(HCTX hCtx, int cMaxPkts, LPVOID lpPkts)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Context* c = FindContext(s, hCtx);
    if (c == nullptr || cMaxPkts <= 0) return 0;
    int n = std::min(cMaxPkts, static_cast<int>(c->queue.size()));
    if (lpPkts != nullptr) {
        size_t size = PacketSize(c->lc.lcPktData);
        for (int i = 0; i < n; ++i)
            WritePacket(*c, c->queue[static_cast<size_t>(i)],
                        static_cast<BYTE*>(lpPkts) + i * size);
    }
    c->queue.erase(c->queue.begin(), c->queue.begin() + n);
    return n;
}

FARPROC WintabProcAddress(LPCSTR lpProcName)
{
    // Pairs an export name with its function. The FARPROC casts drop the signatures, so a caller
    // must cast back to the exact type.
    struct Export {
        const char* name;
        FARPROC proc;
    };
    static const Export exports[] = {
        {"WTOpenA", reinterpret_cast<FARPROC>(&WTOpenA)},
        {"WTInfoA", reinterpret_cast<FARPROC>(&WTInfoA)},
        {"WTGetA", reinterpret_cast<FARPROC>(&WTGetA)},
        {"WTSetA", reinterpret_cast<FARPROC>(&WTSetA)},
        {"WTPacket", reinterpret_cast<FARPROC>(&WTPacket)},
        {"WTClose", reinterpret_cast<FARPROC>(&WTClose)},
        {"WTEnable", reinterpret_cast<FARPROC>(&WTEnable)},
        {"WTOverlap", reinterpret_cast<FARPROC>(&WTOverlap)},
        {"WTSave", reinterpret_cast<FARPROC>(&WTSave)},
        {"WTConfig", reinterpret_cast<FARPROC>(&WTConfig)},
        {"WTRestore", reinterpret_cast<FARPROC>(&WTRestore)},
        {"WTExtSet", reinterpret_cast<FARPROC>(&WTExtSet)},
        {"WTExtGet", reinterpret_cast<FARPROC>(&WTExtGet)},
        {"WTQueueSizeSet", reinterpret_cast<FARPROC>(&WTQueueSizeSet)},
        {"WTDataPeek", reinterpret_cast<FARPROC>(&WTDataPeek)},
        {"WTPacketsGet", reinterpret_cast<FARPROC>(&WTPacketsGet)},
    };
    if (lpProcName != nullptr) {
        State& s = TheState();
        bool hidden;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            // The lock covers just the comparison; the table is constant and needs none.
            hidden = s.missing == lpProcName;
        }
        for (const Export& e : exports)
            if (!hidden && std::strcmp(e.name, lpProcName) == 0) return e.proc;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// The variable exists for its initializer, which registers the library during static
// initialization, so no explicit setup call is needed.
const BOOL g_bWintabRegistered = RegisterBuiltinLibrary(WINTAB_LIBRARY_NAME, WintabProcAddress);

} // namespace

UINT AddSoftwareTablet(const char* pszName, LONG lMaxX, LONG lMaxY, LONG lMaxPressure)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string name = pszName != nullptr ? pszName : "";
    // Names are cut to 31 characters, which makes 32 bytes with the terminator when DVC_NAME is
    // read.
    if (name.size() > 31) name.resize(31);
    // Every limit is at least 1, so a context built from this tablet has nonzero extents.
    s.software.push_back(Tablet{name, std::max<LONG>(1, lMaxX), std::max<LONG>(1, lMaxY),
                                std::max<LONG>(1, lMaxPressure)});
    // The new tablet is last in the combined list, so its index is the size minus 1: with one
    // display pen and one earlier software tablet, it is 2.
    return static_cast<UINT>(Tablets(s).size() - 1);
}

void RemoveSoftwareTablets()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.software.clear();
}

// Turns a screen point into a packet for the topmost context that is enabled, wants messages, has
// a live window and names an existing tablet. The packet is queued first, then its window is told.
// Returns FALSE if no context qualifies or the message can't be posted.
BOOL InjectTabletPacket(DWORD dwTime, DWORD dwButtons, POINT ptScreen, UINT uPressure)
{
    RECT mon = TabletMonitor();
    HWND target = nullptr;
    UINT message = 0, serial = 0;
    HCTX handle = nullptr;
    {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        std::vector<Tablet> tablets = Tablets(s);
        for (auto& c : s.contexts) {
            if (!c->enabled || !(c->lc.lcOptions & CXO_MESSAGES) || !IsWindow(c->hwnd)) continue;
            if (c->lc.lcDevice >= tablets.size()) continue;
            const Tablet& t = tablets[c->lc.lcDevice];
            // Screen to the tablet's axes (y upwards), then the context's mapping.
            LONG devX = Scale(ptScreen.x - mon.left, t.maxX, mon.right - mon.left);
            // Screen y grows downwards, so the distance is measured from the bottom edge: the
            // bottom gives 0 and the top gives maxY.
            LONG devY = Scale(mon.bottom - ptScreen.y, t.maxY, mon.bottom - mon.top);
            const LOGCONTEXTA& lc = c->lc;
            Packet p;
            // A serial is used up only once a context has qualified.
            p.serial = s.nextSerial++;
            p.time = dwTime;
            p.buttons = dwButtons;
            p.pressure = std::min<UINT>(uPressure, static_cast<UINT>(t.maxPressure));
            p.x = lc.lcOutOrgX + Scale(devX - lc.lcInOrgX, lc.lcOutExtX, lc.lcInExtX);
            // A negative output extent flips the axis. With lcInExtY 1000, lcOutExtY -500, zero
            // origins and devY 250, the result is (1000 - 250) * 500 / 1000 = 375, where a
            // positive 500 would give 125.
            p.y = lc.lcOutExtY < 0
                      ? lc.lcOutOrgY +
                            Scale(lc.lcInExtY - (devY - lc.lcInOrgY), -lc.lcOutExtY, lc.lcInExtY)
                      : lc.lcOutOrgY + Scale(devY - lc.lcInOrgY, lc.lcOutExtY, lc.lcInExtY);
            // A full queue drops its oldest packet, so a slow reader loses old samples rather than
            // new ones.
            if (c->queue.size() >= c->queueSize) c->queue.pop_front();
            c->queue.push_back(p);
            target = c->hwnd;
            message = lc.lcMsgBase;
            serial = p.serial;
            handle = c->handle;
            // One context gets the sample; those below it see nothing.
            break;
        }
    }
    if (target == nullptr) return FALSE;
    // Posted after the lock is released, from values copied under it. The message carries the
    // serial and the context handle, the two arguments WTPacket needs to fetch the packet.
    return PostMessageW(target, message, serial, reinterpret_cast<LPARAM>(handle));
}

// Hides one export at a time: a second call replaces the earlier name, and null clears it. It
// affects later lookups only; pointers already obtained keep working.
void SetWintabMissingEntryPoint(const char* pszName)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.missing = pszName != nullptr ? pszName : "";
}
