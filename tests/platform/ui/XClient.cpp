/*
 * Each of these functions opens its own connection to the default display and closes it before it
 * returns, so no X state is shared between calls. The two requests build their messages through
 * one helper, which sends them either to the window or to the root. The two lookups ask the server
 * about a window's size, or about which window has a given place and size. DrawnDuring keeps its
 * connection open while the caller's action runs and gathers the damage events that arrive on it.
 */
#include "tests/platform/ui/XClient.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <chrono>
#include <thread>
#include <variant>
#include <vector>

namespace {

// A client message about the window xid of the type named, with up to five items, each a
// number or an atom's name. Sent to the window itself, or to the root window (where the window
// manager listens) when toRoot.
bool SendClientMessage(unsigned long xid, const char* type,
                       const std::vector<std::variant<long, const char*>>& items, bool toRoot)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = XInternAtom(d, type, False);
    e.xclient.format = 32;
    // A format 32 message holds five longs, hence the cap. Items not given stay zero because the
    // event was zeroed first.
    for (size_t i = 0; i < items.size() && i < 5; ++i)
        e.xclient.data.l[i] =
            std::holds_alternative<long>(items[i])
                ? std::get<long>(items[i])
                : static_cast<long>(XInternAtom(d, std::get<const char*>(items[i]), False));
    // The root send reaches clients that selected either substructure mask there. With NoEventMask
    // the event goes to the client that created the window.
    Status sent = toRoot ? XSendEvent(d, DefaultRootWindow(d), False,
                                      SubstructureRedirectMask | SubstructureNotifyMask, &e)
                         : XSendEvent(d, xid, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    // Success means the event could be sent, not that the receiver acted on it.
    return sent != 0;
}

} // namespace

bool SendCloseRequest(unsigned long xid)
{
    return SendClientMessage(xid, "WM_PROTOCOLS", {"WM_DELETE_WINDOW", long{CurrentTime}}, false);
}

bool SendMaximizeRequest(unsigned long xid, bool maximize)
{
    // Added (1) or removed (0); the last item, 2, says the request is the person's own.
    return SendClientMessage(
        xid, "_NET_WM_STATE",
        {maximize ? 1L : 0L, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ", 2L},
        true);
}

bool XWindowSize(unsigned long xid, int* width, int* height)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XWindowAttributes a{};
    const bool known = XGetWindowAttributes(d, xid, &a) != 0;
    if (known) {
        *width = a.width;
        *height = a.height;
    }
    XCloseDisplay(d);
    return known;
}

unsigned long FindXWindowAt(int x, int y, int width, int height)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 0;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count) != 0) {
        // The stacking order runs from the bottom up.
        for (unsigned int i = count; i-- > 0 && found == 0;) {
            XWindowAttributes a{};
            // A top-level window's position is relative to the root, and its width and height
            // leave out the border. Hidden windows of the same geometry are passed over.
            if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable &&
                a.x == x && a.y == y && a.width == width && a.height == height)
                found = children[i];
        }
        if (children != nullptr) XFree(children);
    }
    XCloseDisplay(d);
    return found;
}

bool DrawnDuring(unsigned long xid, const std::function<void()>& action, int settleMs,
                 std::vector<XArea>* drawn)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    int eventBase = 0, errorBase = 0;
    if (XDamageQueryExtension(d, &eventBase, &errorBase) == 0) {
        XCloseDisplay(d);
        return false;
    }
    // Raw rectangles are reported as they happen, with no need to subtract damage between events.
    const Damage damage = XDamageCreate(d, xid, XDamageReportRawRectangles);
    // A new damage object reports the whole window once: that is not drawing.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent e{};
        XNextEvent(d, &e);
    }
    action();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs);
    // Events are read only here, after the action has returned, so settleMs must be above zero for
    // any area to be collected.
    while (std::chrono::steady_clock::now() < until) {
        while (XPending(d) > 0) {
            XEvent e{};
            XNextEvent(d, &e);
            // Extension event numbers are assigned by the server, so the type is compared relative
            // to the base it gave.
            if (e.type != eventBase + XDamageNotify) continue;
            const auto* n = reinterpret_cast<const XDamageNotifyEvent*>(&e);
            drawn->push_back(XArea{n->area.x, n->area.y, n->area.width, n->area.height});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XDamageDestroy(d, damage);
    XCloseDisplay(d);
    return true;
}
