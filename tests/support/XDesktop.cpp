/*
 * Drives and inspects the X display in two ways: input, window searches and pictures go through
 * command line tools started by RunProgram, while state such as mapping, geometry, focus and
 * properties is read over Xlib. Each Xlib question opens its own short-lived connection, so no
 * display handle is shared between calls. The waiting functions wrap such a question in WaitFor,
 * which repeats it until it yields a value or the deadline passes. Clicks and keys carry no window
 * of their own, so the pointer or the focus has to be in place first.
 */
#include "tests/support/XDesktop.h"

#include "tests/support/ScreenChecks.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to the spawned program, so the tools see the same DISPLAY as this process.
extern char** environ;

int RunProgram(const std::vector<std::string>& args, std::string* out)
{
    // The pointers refer to strings owned by args, which outlive the spawn call. args must hold at
    // least the program's name, since argv[0] is what gets looked up on PATH.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes as its
    // standard output does not inherit the flag, so that one stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the reading starts: while it is open, read would
    // never report end of file.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // The output is drained before waitpid, because a child that fills the pipe blocks until
    // someone reads and would never exit. When the spawn failed the loop is skipped.
    while (rc == 0) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out != nullptr) *out = text;
    // A program ended by a signal has no exit status and gives -1, the same as one that could not
    // be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Windows come and go while a test looks at them: a request about one that has gone fails
// with BadWindow, which must not end the test program as Xlib's default handler does.
int IgnoreXError(Display*, XErrorEvent*)
{
    // The failed request still returns its own failure value, which the callers test.
    return 0;
}

// One connection to the display for one question.
struct XLink {
    Display* d = XOpenDisplay(nullptr);
    // The handler is set for the whole process, not for this connection, and stays in place after
    // the link closes.
    XLink() { XSetErrorHandler(IgnoreXError); }
    XLink(const XLink&) = delete;
    XLink& operator=(const XLink&) = delete;
    ~XLink()
    {
        if (d != nullptr) XCloseDisplay(d);
    }
    explicit operator bool() const { return d != nullptr; }
};

bool HaveProgram(const char* name)
{
    // "command -v" is built into the shell, hence sh. The name becomes part of the shell text, so
    // it must be a plain word.
    return RunProgram({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

// Reads decimal ids separated by white space and stops at the first thing that is no number:
// "41\n57\n" gives 41 and 57, empty text gives none.
std::vector<XWindowId> Ids(const std::string& text)
{
    std::vector<XWindowId> ids;
    std::istringstream in(text);
    for (XWindowId id; in >> id;)
        ids.push_back(id);
    return ids;
}

// Climbs from inner through its parents until it meets outer or the root. A window does not count
// as inside itself, so WaitForFocus compares for equality first.
bool IsInside(Display* d, XWindowId inner, XWindowId outer)
{
    for (Window w = inner;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return false;
        // The server's child list is not needed here, but Xlib allocates it on each step and the
        // caller must free it.
        if (children != nullptr) XFree(children);
        if (parent == outer) return true;
        if (parent == root || parent == 0) return false;
        w = parent;
    }
}

// Whether the pointer is at (x, y) of window w already. xdotool's "mousemove --sync" waits for
// the pointer to leave where it was, so a move to where it is waits out xdotool's own limit
// (15 s) before it returns.
bool PointerIsAt(Window w, int x, int y)
{
    XLink link;
    if (!link) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    // Window 0 stands for the root, which makes the coordinates screen coordinates.
    return XQueryPointer(link.d, w == 0 ? DefaultRootWindow(link.d) : w, &root, &child, &rootX,
                         &rootY, &winX, &winY, &mask) != 0 &&
           winX == x && winY == y;
}

// Looks again and again until the look finds something or the deadline has passed.
template <typename Look> auto WaitFor(std::chrono::seconds deadline, Look look) -> decltype(look())
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // The look comes before the clock, so even a deadline of 0 gets one look. What counts is
        // whether the optional holds a value, not what the value is.
        if (auto found = look()) return found;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(kLookInterval);
    }
}

} // namespace

namespace XDesktop {

std::string Missing()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return "no X display (the ctest entry runs this program on an Xvfb server: is the xvfb "
               "package installed?)";
    for (const char* tool : {"xdotool", "import"})
        if (!HaveProgram(tool)) return std::string(tool) + " is not installed";
    if (!XLink()) return std::string("cannot open the display ") + display;
    return "";
}

std::vector<XWindowId> WindowsOf(pid_t pid, const std::string& titleRegex)
{
    // With --all a window must meet both the pid and the title condition; xdotool's default
    // accepts either.
    std::vector<std::string> args = {"xdotool", "search", "--all", "--onlyvisible"};
    if (pid != 0) args.insert(args.end(), {"--pid", std::to_string(pid)});
    if (!titleRegex.empty()) args.insert(args.end(), {"--name", titleRegex});
    std::string out;
    // The exit status is not used: a search that finds nothing or cannot run leaves no ids to
    // parse, and so reads as no windows.
    RunProgram(args, &out);
    return Ids(out);
}

std::optional<XWindowId> WaitForWindow(pid_t pid, const std::string& titleRegex,
                                       std::chrono::seconds deadline)
{
    return WaitFor(deadline, [&]() -> std::optional<XWindowId> {
        std::vector<XWindowId> found = WindowsOf(pid, titleRegex);
        // Two matches are treated like none and the wait goes on, so the caller never gets an
        // arbitrary one of them.
        if (found.size() == 1) return found[0];
        return std::nullopt;
    });
}

std::optional<XWindowId> WaitForNewWindowOf(pid_t pid, const std::vector<XWindowId>& known,
                                            std::chrono::seconds deadline)
{
    return WaitFor(deadline, [&]() -> std::optional<XWindowId> {
        for (XWindowId w : WindowsOf(pid))
            if (std::find(known.begin(), known.end(), w) == known.end()) return w;
        return std::nullopt;
    });
}

bool IsMapped(XWindowId w)
{
    XLink x;
    if (!x) return false;
    XWindowAttributes attrs{};
    // IsViewable also requires every ancestor to be mapped. For a destroyed window the call
    // returns 0, which reads as not mapped.
    return XGetWindowAttributes(x.d, w, &attrs) != 0 && attrs.map_state == IsViewable;
}

bool WaitUntilGone(XWindowId w, std::chrono::seconds deadline)
{
    return WaitFor(deadline,
                   [&]() -> std::optional<bool> {
                       if (!IsMapped(w)) return true;
                       return std::nullopt;
                   })
        .has_value();
}

std::optional<XWindowGeometry> Geometry(XWindowId w)
{
    XLink x;
    if (!x) return std::nullopt;
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(x.d, w, &attrs) == 0) return std::nullopt;
    Window child = 0;
    XWindowGeometry g;
    // The x and y in attrs are relative to the parent, which may be a manager's frame. Translating
    // the window's origin to the root gives the screen position: at (5, 25) in a borderless frame
    // at (100, 100) it is (105, 125).
    if (!XTranslateCoordinates(x.d, w, attrs.root, 0, 0, &g.x, &g.y, &child)) return std::nullopt;
    g.width = attrs.width;
    g.height = attrs.height;
    return g;
}

bool WindowManagerRuns()
{
    XLink x;
    if (!x) return false;
    const Atom check = XInternAtom(x.d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A missing property still returns Success, but with type None and count 0, so the type and
    // count decide.
    const bool found =
        XGetWindowProperty(x.d, DefaultRootWindow(x.d), check, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        type == XA_WINDOW && count == 1;
    if (data != nullptr) XFree(data);
    return found;
}

bool HasWindowState(XWindowId w, const std::string& state)
{
    XLink x;
    if (!x) return false;
    const Atom property = XInternAtom(x.d, "_NET_WM_STATE", False);
    const Atom wanted = XInternAtom(x.d, state.c_str(), False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    // Reads at most 64 atoms. A window without the property fails the type test and has no state.
    if (XGetWindowProperty(x.d, w, property, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_ATOM && format == 32) {
        // Format 32 comes as longs, whatever their width on the wire.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + count, wanted) != atoms + count;
    }
    if (data != nullptr) XFree(data);
    return found;
}

bool MovePointerTo(XWindowId w, int x, int y)
{
    if (PointerIsAt(w, x, y)) return true;
    return RunProgram({"xdotool", "mousemove", "--sync", "--window", std::to_string(w),
                       std::to_string(x), std::to_string(y)}) == 0;
}

bool ClickHere()
{
    return RunProgram({"xdotool", "click", "1"}) == 0;
}

bool DoubleClickHere()
{
    return RunProgram({"xdotool", "click", "--repeat", "2", "--delay", "80", "1"}) == 0;
}

bool Click(XWindowId w, int x, int y)
{
    // No click is made when the move failed, as it would land wherever the pointer happens to be.
    return MovePointerTo(w, x, y) && ClickHere();
}

bool MovePointerToScreen(int x, int y)
{
    if (PointerIsAt(0, x, y)) return true;
    return RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}) ==
           0;
}

bool Type(const std::string& text)
{
    return RunProgram({"xdotool", "type", "--delay", "30", text}) == 0;
}

bool Key(const std::string& keysym)
{
    return RunProgram({"xdotool", "key", keysym}) == 0;
}

bool WaitForFocus(XWindowId w, std::chrono::seconds deadline)
{
    return WaitFor(deadline,
                   [&]() -> std::optional<bool> {
                       XLink x;
                       if (!x) return std::nullopt;
                       Window focus = 0;
                       int revert = 0;
                       XGetInputFocus(x.d, &focus, &revert);
                       // These two values are no real windows, so there is no tree to climb from
                       // them.
                       if (focus == None || focus == PointerRoot) return std::nullopt;
                       // Toolkits may give the focus to a child window, so a descendant of w
                       // counts too.
                       if (focus == w || IsInside(x.d, focus, w)) return true;
                       return std::nullopt;
                   })
        .has_value();
}

bool RequestClose(XWindowId w)
{
    XLink x;
    if (!x) return false;
    Atom protocols = XInternAtom(x.d, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(x.d, "WM_DELETE_WINDOW", False);
    Atom* supported = nullptr;
    int count = 0;
    bool takesIt = false;
    // The list is allocated by Xlib only on success, so it is searched and freed only here.
    if (XGetWMProtocols(x.d, w, &supported, &count) != 0) {
        takesIt = std::find(supported, supported + count, deleteWindow) != supported + count;
        XFree(supported);
    }
    if (!takesIt) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(deleteWindow);
    ev.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x.d, w, False, NoEventMask, &ev) != 0;
    // Waits until the server has handled the event before the connection closes. True means the
    // request was sent, not that the window closed; WaitUntilGone can tell that.
    XSync(x.d, False);
    return sent;
}

bool Capture(XWindowId w, const std::string& path)
{
    // The "png:" prefix fixes the format whatever the file's extension.
    return RunProgram({"import", "-window", std::to_string(w), "png:" + path}) == 0;
}

bool WriteToolkitSuppressions(const std::string& path)
{
    std::ofstream f(path);
    f << ToolkitSuppressions();
    return static_cast<bool>(f);
}

std::string WebViewLeakOptions(const std::string& path)
{
    std::ofstream f(path);
    f << ToolkitSuppressions() << WebViewSuppressions();
    // The settings are separated by colons, so path should contain none.
    return f ? "LSAN_OPTIONS=use_tls=0:suppressions=" + path : std::string();
}

} // namespace XDesktop
