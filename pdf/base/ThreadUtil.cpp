/*
 * Hands tasks from any thread to the window thread as messages to a dispatch window, and runs
 * worker objects on threads of their own. The atomic window handle is what the task functions
 * share: Initialize sets it, Post reads it, and Destroy clears it after a last drain. A posted
 * task travels as a raw pointer in the message and is deleted by whichever side ends up with it.
 */
#include "pdf/base/ThreadUtil.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/FormatMessage.h"
#include "platform/core/LastError.h"
#include "platform/core/LocalMemory.h"
#include "platform/loader/LibLoader.h"
#include "platform/sync/Threads.h"
#include "platform/ui/WinUser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

constexpr UINT kTaskMessage = WM_USER + 1;
constexpr const WCHAR* kTaskWindowClass = u"UITask_Wnd_Class";

std::atomic<HWND> g_taskWindow{nullptr};
std::atomic<int> g_threadCounter{0};

// Runs on the thread that created the window, as window procedures do, so Initialize decides where
// tasks execute.
LRESULT TaskWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg != kTaskMessage) return DefWindowProcW(hwnd, msg, wParam, lParam);
    auto* task = reinterpret_cast<UITask*>(lParam);
    if (task != nullptr) {
        task->Execute();
        delete task;
    }
    return 0;
}

} // namespace

UITask::~UITask() = default;

namespace uitask {

void Initialize()
{
    if (g_taskWindow.load() != nullptr) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = TaskWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kTaskWindowClass;
    RegisterClassExW(&wc);
    g_taskWindow.store(CreateWindowExW(0, kTaskWindowClass, u"UITask Dispatch Window", 0, 0, 0, 0,
                                       0, nullptr, nullptr, wc.hInstance, nullptr));
}

void Post(UITask* task)
{
    if (task == nullptr) return;
    HWND hwnd = g_taskWindow.load();
    // Ownership passed to Post at the call, so a task the window never receives has to be deleted
    // here.
    if (hwnd == nullptr || !PostMessageW(hwnd, kTaskMessage, 0, reinterpret_cast<LPARAM>(task))) {
        TraceLogF("uitask::Post: %s dropped", task->name);
        delete task;
    }
}

void DrainQueue()
{
    HWND hwnd = g_taskWindow.load();
    if (hwnd == nullptr) return;
    MSG msg;
    // The filter takes task messages alone; a task posted by a running task is picked up by the
    // same loop.
    while (PeekMessageW(&msg, hwnd, kTaskMessage, kTaskMessage, PM_REMOVE))
        DispatchMessageW(&msg);
}

void Destroy()
{
    // Must precede the exchange, because DrainQueue finds the window through g_taskWindow.
    DrainQueue();
    HWND hwnd = g_taskWindow.exchange(nullptr);
    if (hwnd != nullptr) DestroyWindow(hwnd);
    UnregisterClassW(kTaskWindowClass, GetModuleHandleW(nullptr));
}

} // namespace uitask

// fetch_add returns the old value, so the first object gets 0 + 1 = 1.
ThreadBase::ThreadBase() : threadNo(g_threadCounter.fetch_add(1) + 1) {}

// Closing the handle neither stops nor awaits the thread, which still uses this object; Join
// first.
ThreadBase::~ThreadBase()
{
    if (hThread != nullptr) CloseHandle(hThread);
    std::free(threadName);
}

DWORD ThreadBase::ThreadProc(void* data)
{
    auto* self = static_cast<ThreadBase*>(data);
    if (self->threadName != nullptr) SetThreadName(GetCurrentThreadId(), self->threadName);
    self->Run();
    return 0;
}

void ThreadBase::Start()
{
    hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
}

void ThreadBase::Join()
{
    if (hThread == nullptr) return;
    // Only a completed wait clears the handle, which makes a second Join return at once.
    if (WaitForSingleObject(hThread, INFINITE) == WAIT_OBJECT_0) {
        CloseHandle(hThread);
        hThread = nullptr;
    }
}

void SetThreadName(DWORD threadId, const char* name)
{
    if (name == nullptr) return;
    // Linux limits thread names to 15 bytes plus the terminator; a 20-byte name keeps its first
    // 15.
    char shortName[16];
    std::snprintf(shortName, sizeof shortName, "%s", name);
    if (threadId == GetCurrentThreadId()) {
        pthread_setname_np(pthread_self(), shortName);
        return;
    }
    std::string comm = "/proc/self/task/" + std::to_string(threadId) + "/comm";
    if (FILE* f = std::fopen(comm.c_str(), "w")) {
        std::fputs(shortName, f);
        std::fclose(f);
    }
}

void LogLastError()
{
    // Read before anything else, since later calls may overwrite the thread's last error.
    DWORD error = GetLastError();
    WCHAR* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    char* utf8 = n > 0 ? str::ToUtf8(text) : nullptr;
    TraceLogF("LogLastError: %s", utf8 != nullptr ? utf8 : "");
    std::free(utf8);
    if (text != nullptr) LocalFree(text);
}
