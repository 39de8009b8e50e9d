// A person's hands and eyes on the X display a test runs on (Xvfb, started by the ctest entry):
// xdotool finds windows by their title and moves, clicks and types through the XTEST extension,
// so the windows get the same events a mouse and keyboard give them; ImageMagick's import takes
// pictures of them. Every wait has a deadline. Xlib stays in XDesktop.cpp: its macros (None,
// Status, Bool...) clash with the code that includes this.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

using XWindowId = unsigned long;

struct XWindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// How long a window may take to come up on a busy machine (sanitized hosts start GTK slowly).
inline constexpr std::chrono::seconds kWindowDeadline{60};
// Between two looks at the screen while waiting.
inline constexpr std::chrono::milliseconds kLookInterval{50};

// Runs a program, no shell in between; its exit status (-1 when it could not run), with its
// standard output in *out when asked for. Standard error goes to the test's.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr);

namespace XDesktop {

// Empty when a display and the tools are here; otherwise what is missing.
std::string Missing();

// The mapped windows of a process (by the _NET_WM_PID its toolkit sets; any process's for pid
// 0), all of them or those whose title matches the regular expression (xdotool's syntax).
std::vector<XWindowId> WindowsOf(pid_t pid, const std::string& titleRegex = "");
// Waits until exactly one mapped window of the process has that title; nothing after the
// deadline.
std::optional<XWindowId> WaitForWindow(pid_t pid, const std::string& titleRegex,
                                       std::chrono::seconds deadline = kWindowDeadline);
// Waits for a mapped window of the process that is none of the known ones.
std::optional<XWindowId> WaitForNewWindowOf(pid_t pid, const std::vector<XWindowId>& known,
                                            std::chrono::seconds deadline = kWindowDeadline);
// True once the window is no longer mapped (closed or destroyed).
bool WaitUntilGone(XWindowId w, std::chrono::seconds deadline = kWindowDeadline);
bool IsMapped(XWindowId w);

// Screen position and size of the window's own area (without a window manager's frame).
std::optional<XWindowGeometry> Geometry(XWindowId w);

// True when a window manager runs on the display (it has announced itself on the root window).
bool WindowManagerRuns();
// True when the window manager has put the window in that state (an atom's name in the window's
// _NET_WM_STATE, such as "_NET_WM_STATE_FULLSCREEN").
bool HasWindowState(XWindowId w, const std::string& state);

// The pointer to a point of the window (its own coordinates), and a click of the left button.
bool MovePointerTo(XWindowId w, int x, int y);
bool ClickHere();
// Two clicks of the left button where the pointer is, as quick as a person's double click.
bool DoubleClickHere();
bool Click(XWindowId w, int x, int y);
// The pointer to a screen point (out of the way of hover effects before a picture).
bool MovePointerToScreen(int x, int y);
// Keys and text go where the keyboard focus is, as from a keyboard.
bool Type(const std::string& text);
bool Key(const std::string& keysym);
// Waits until the window (or a window inside it) has the keyboard focus.
bool WaitForFocus(XWindowId w, std::chrono::seconds deadline = kWindowDeadline);

// What a window manager sends when the user presses the window's close button: the ICCCM
// WM_DELETE_WINDOW request, which the program may answer as it likes (a dialog cancels).
// False when the window does not take that request (a manager would then kill the client).
bool RequestClose(XWindowId w);

// A picture of the window's own area as it is on the screen, as a PNG file.
bool Capture(XWindowId w, const std::string& path);

// Writes a leak checker suppressions file for a program shown on the display: fontconfig's live
// arrays, which the checker misreads, and the display toolkit's caches, which live as long as
// the program. False when the file cannot be written.
bool WriteToolkitSuppressions(const std::string& path);

// The leak checker's settings ("LSAN_OPTIONS=...") for a program that shows web views, with
// the toolkit's suppressions and the browser's written to path (see WebViewSuppressions); empty
// when the file cannot be written.
std::string WebViewLeakOptions(const std::string& path);

} // namespace XDesktop
