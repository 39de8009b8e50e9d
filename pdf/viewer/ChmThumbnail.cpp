#include "pdf/viewer/ChmThumbnail.h"

#include "pdf/signing/WindowInfo.h"
#include "platform/ui/WinUser.h"

std::function<void(const WCHAR* path, RenderedBitmap* bmp)> gSetFileThumbnail;

ChmThumbnailTask::ChmThumbnailTask(ChmEngine* engine, HWND hwnd) : engine(engine), hwnd(hwnd)
{
    name = "ChmThumbnailTask";
}

ChmThumbnailTask::~ChmThumbnailTask()
{
    // The engine's browser lives in the window: it goes first.
    delete engine;
    if (hwnd != nullptr && IsWindow(hwnd)) DestroyWindow(hwnd);
    delete bmp;
}

void ChmThumbnailTask::PageChanged(int /*pageNo*/)
{
    // The first page shown is the picture; the queue owns the task from the post on.
    if (posted) return;
    bmp = engine->TakeScreenshot(RectI{0, 0, kChmCaptureDx, kChmCaptureDy},
                                 SizeI{kThumbnailDx, kThumbnailDy});
    posted = true;
    uitask::Post(this);
}

void ChmThumbnailTask::Execute()
{
    RenderedBitmap* picture = bmp;
    bmp = nullptr;
    if (gSetFileThumbnail)
        gSetFileThumbnail(engine->FileName(), picture);
    else
        delete picture;
}

bool CreateChmThumbnail(const WCHAR* filePath)
{
    ChmEngine* engine = ChmEngine::CreateFromFile(filePath);
    if (engine == nullptr) return false;
    // Hidden: the browser loads and draws off screen. Room for scroll bars beside the picture.
    HWND hwnd = CreateWindowExW(0, u"Static", u"BrowserCapture", WS_POPUP, 0, 0,
                                GetSystemMetrics(SM_CXVSCROLL) + kChmCaptureDx,
                                GetSystemMetrics(SM_CYHSCROLL) + kChmCaptureDy, nullptr, nullptr,
                                nullptr, nullptr);
    if (hwnd == nullptr || !engine->CreateHtmlWindow(hwnd)) {
        delete engine;
        if (hwnd != nullptr) DestroyWindow(hwnd);
        return false;
    }
    auto* task = new ChmThumbnailTask(engine, hwnd);
    engine->SetNavigationCallback(task);
    engine->DisplayPage(1);
    return true;
}

void CreateChmThumbnail(WindowInfo* win)
{
    if (win != nullptr && win->loadedFilePath != nullptr) CreateChmThumbnail(win->loadedFilePath);
}
