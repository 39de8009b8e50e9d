// Viewer windows of the tests: the window classes registered, the settings and remembered state
// the windows write kept in a folder of the test's own, a document loaded into a window, and at
// the end every window destroyed with the messages and tasks that leaves behind.
#pragma once

#include "pdf/base/AppPrefs.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ViewerWindows.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/StringConv.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/viewer/OwnSettings.h"

#include <string>

namespace viewer_windows {

inline void RegisterClasses()
{
    RegisterViewerWindowClasses(nullptr);
    RegisterNotificationWndClass(nullptr);
    uitask::Initialize();
}

// The windows' settings and remembered state in a folder of the test's own (OwnSettings.h) for
// as long as it lives, with global settings to write: test suites running side by side would
// share the user's, and the program's folder.
class OwnHome {
public:
    OwnHome()
    {
        if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
    }

private:
    OwnSettings m_settings;
};

// Loads the document into the window; whether it shows it.
inline bool Load(WindowInfo* win, const std::string& path)
{
    std::u16string file = Utf8ToUtf16String(path);
    LoadArgs args(file.c_str(), win);
    args.isNewWindow = false;
    HwndPasswordUI pwd(win->hwndFrame, nullptr);
    return LoadDocIntoWindow(args, &pwd, nullptr) && win->dm != nullptr;
}

inline void DestroyAll()
{
    while (!WindowList().IsEmpty()) {
        WindowInfo* w = WindowList().Last();
        HWND frame = w->hwndFrame;
        DestroyWindowInfo(w);
        DestroyWindow(frame);
    }
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message != WM_QUIT) DispatchMessageW(&msg);
    uitask::DrainQueue();
}

} // namespace viewer_windows
