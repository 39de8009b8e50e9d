#include "tests/platform/ui/XClient.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <chrono>
#include <thread>

bool SendCloseRequest(unsigned long xid)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(d, xid, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return sent != 0;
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
    const Damage damage = XDamageCreate(d, xid, XDamageReportRawRectangles);
    // A new damage object reports the whole window once: that is not drawing.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent e{};
        XNextEvent(d, &e);
    }
    action();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs);
    while (std::chrono::steady_clock::now() < until) {
        while (XPending(d) > 0) {
            XEvent e{};
            XNextEvent(d, &e);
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
