// The windowing layer's own interface for running without a person at a display: answers for
// dialogs, rendering windows to PNG files, the virtual monitor and input delivery.
//
// When a thread waits for messages and has none, the automation looks at the thread's active
// dialog (a window of the dialog class, such as every template dialog and MessageBoxW). If an
// answer is queued for it, the answer's next action is carried out through ordinary messages
// (as a person would: the row is selected, characters are typed, the button is clicked); one
// action per idle turn, so each takes effect before the next. With no answer and no display,
// the dialog is cancelled (IDCANCEL, or its close command) and the log says so.
//
// Answers come from the tests (QueueAutomationAnswer) or, for non-interactive use, from the
// environment: ZELVANE_UI_SCRIPT holds answers separated by ';', each "SELECTOR:ACTION,..."
//   SELECTOR  a dialog resource id, "*" (any dialog), "msgbox" or "menu" (the next pop-up menu
//             or menu-bar menu: press=ID chooses command ID, key= goes to the menu, close
//             cancels it)
//   ACTION    row=N | row=ID/N    select row N (from 0) of list or combo box ID (default: first)
//             type=ID/TEXT        type TEXT into edit control ID (replacing its text)
//             press=ID            click button ID (or ok, cancel, yes, no, retry, abort, ignore)
//             key=KEY             press enter, escape, tab or a virtual-key number
//             close               close the dialog (WM_CLOSE)
// In TEXT, "\," "\;" and "\\" stand for the characters. ZELVANE_UI_SNAPSHOTS names a folder
// into which every dialog is rendered ("dialog-<id>-<n>.png") when the automation meets it.
//
// Headless or on a display: at its first top-level window a process chooses, once. When it has a
// display (DISPLAY or WAYLAND_DISPLAY), no ZELVANE_UI_SCRIPT and ZELVANE_UI_PRESENTER is not
// "off", the presenter shows the windows there and a person answers them; queued answers still
// run first, but a dialog without one waits for the person instead of being cancelled. Every
// test program runs with ZELVANE_UI_PRESENTER=off (tests/support/HeadlessUi.cpp) unless it
// clears the switch itself, as the presenter's own tests (under xvfb-run) do; a test that
// starts a program which should show its windows removes the switch from that program's
// environment.
#pragma once

#include "platform/ui/WinUser.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr UINT AUTOMATION_ANY_DIALOG = 0;
inline constexpr UINT AUTOMATION_MESSAGE_BOX = 0x10000; // beyond every resource id
// The next menu shown: PressButton(id) chooses the command (from any of its sub-menus), PressKey
// goes to the menu as a key would, InspectDialog sees the deepest open pop-up's window, and
// CloseDialog cancels. Without an answer a headless menu is cancelled (0).
inline constexpr UINT AUTOMATION_MENU = 0x10001;
// A dialog that carries this window property asks nothing and ends on its own (a progress
// window): the automation neither answers nor cancels it.
inline constexpr WCHAR AUTOMATION_PASSIVE_PROP[] = u"ZelvaneAutomationPassive";

enum class AutomationStep { ChooseRow, TypeText, PressButton, PressKey, Close, Inspect };

struct AutomationAction {
    AutomationStep step;
    int nControlId;      // 0: the first control of the kind
    int nValue;          // row or virtual key
    std::u16string text; // typed text
    std::function<void(HWND)> inspect;
};

AutomationAction ChooseRow(int nRow, int nControlId = 0);
AutomationAction TypeText(int nControlId, std::u16string text);
AutomationAction PressButton(int nButtonId);
AutomationAction PressKey(UINT vk);
AutomationAction CloseDialog();
// Runs a callback on the dialog (for a test to look at it or render it) without answering it.
AutomationAction InspectDialog(std::function<void(HWND)> fn);

// Queues an answer for the next dialog with this resource id (or any dialog, or a message box).
// Answers are used in the order they were queued. The queue is process-wide.
void QueueAutomationAnswer(UINT uDialogId, std::vector<AutomationAction> actions);
void ClearAutomationAnswers();
size_t GetQueuedAutomationAnswerCount();
// Parses the ZELVANE_UI_SCRIPT form into the queue; false (queue unchanged) on a syntax error.
bool QueueAutomationScript(const std::string& script);

// One line per thing the automation did ("210: type 211 (4 characters)", "101: cancelled
// (no answer)", "149: press 1 failed: disabled").
std::vector<std::string> GetAutomationLog();
void ClearAutomationLog();

// True while no presenter shows the windows on a display.
bool IsHeadless();
// True when the display's own thread faulted: the process shows nothing any more, and a message
// box is shown by a separate program on the same display instead (0 when none answered).
bool DisplayLost();

// Paints the window and its children and writes the window's area as a PNG file. Runs on the
// window's thread; FALSE with the last error set when the window or the file is wrong.
BOOL RenderWindowToPng(HWND hWnd, const char* pszPath);

// What a presenter shows for a cursor: premultiplied ARGB rows (top first), its size and hot
// spot. FALSE for a system cursor (shown by its name) and for a handle that is no cursor.
BOOL GetCursorPicture(HCURSOR hCursor, std::vector<uint32_t>* argb, SIZE* size, POINT* hot);

// The virtual monitor: size in pixels and DPI (0 keeps the current value).
void SetVirtualMonitor(int nWidth, int nHeight, UINT uDpi);
// Several virtual monitors (screen rectangles; the first is the primary one, whose work area
// the settings above give); a count of 0 returns to the one virtual monitor.
void SetVirtualMonitors(const RECT* prcMonitors, UINT cMonitors);
// The virtual monitor's work area; null gives back the default (all but a bottom task bar).
void SetVirtualWorkArea(const RECT* prcWork);
// Models a system without the per-window DPI functions (GetUser32ProcAddress answers null).
void SetDpiFunctionsAvailable(bool bAvailable);
// Models a session shown on a remote display (GetSystemMetrics SM_REMOTESESSION non-zero).
void SetVirtualRemoteSession(bool bRemote);

// Input as a presenter would deliver it: the mouse at a screen point (the window under it gets
// the message in its client coordinates), or a key to the focus window.
BOOL DeliverMouseInput(UINT uMessage, POINT ptScreen);
BOOL DeliverKeyInput(UINT vk);
