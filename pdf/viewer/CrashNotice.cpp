#include "pdf/viewer/CrashNotice.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/BaseUtil.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "platform/shell/Shell.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinUser.h"

#include <cstdlib>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;

WCHAR* NoticeText(const WCHAR* reportPath, const WCHAR* dumpPath)
{
    return str::Format(TranslateString("The log file path:\n%s\n%s"),
                       reportPath != nullptr ? reportPath : u"",
                       dumpPath != nullptr ? dumpPath : u"");
}

} // namespace

void ShowCrashNotice(const WCHAR* reportPath, const WCHAR* dumpPath)
{
    if (HasPermission(Perm_DiskAccess)) ShowCrashNoticeBox(reportPath, dumpPath);
}

void ShowCrashNoticeBox(const WCHAR* reportPath, const WCHAR* dumpPath)
{
    HeapPtr<WCHAR> text(NoticeText(reportPath, dumpPath));
    const bool scripted = CrashNoticeIsAnswered() || std::getenv("ZELVANE_UI_SCRIPT") != nullptr;
    int answer = MessageBoxW(nullptr, text.get(), TranslateString("PalisorPDF detected a crash"),
                             MB_OK | MB_ICONERROR);
    // A box that nobody saw (no display served it and no script answered it) ended by itself: its
    // OK is nobody's, and no folder opens unasked. After the display's own thread faulted, the box
    // was shown by a program apart, and its OK is a person's.
    if (!scripted && IsHeadless() && !DisplayLost()) return;
    if (answer != IDOK || dumpPath == nullptr) return;
    // The folder opens with the verb "open", the one the desktop's handler runs.
    HeapPtr<WCHAR> dir(path::GetDir(dumpPath));
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = u"open";
    sei.lpFile = dir.get();
    sei.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&sei);
}

bool CrashNoticeIsAnswered()
{
    return GetQueuedAutomationAnswerCount() > 0;
}
