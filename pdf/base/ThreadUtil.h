// Work for the window thread (UI tasks), worker threads that own an object, thread names, and
// tracing the last error.
#pragma once

#include "platform/core/WinTypes.h"

#include <atomic>

class UITask {
public:
    UITask() = default;
    virtual ~UITask();
    UITask(const UITask&) = delete;
    UITask& operator=(const UITask&) = delete;
    virtual void Execute() = 0;

    // For diagnostics only.
    const char* name = "UITask";
};

namespace uitask {

// On the window thread, once, before the first Post.
void Initialize();
// From any thread; the queue owns the task from here and deletes it after it ran on the window
// thread. A task that cannot be posted (no dispatch window) is deleted without running.
void Post(UITask* task);
// Runs every task posted so far, on the calling (window) thread.
void DrainQueue();
// Runs what is still queued, then removes the dispatch window.
void Destroy();

} // namespace uitask

class ThreadBase {
public:
    ThreadBase();
    virtual ~ThreadBase();
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    virtual void Run() = 0;

    void Start();
    void RequestCancel() { cancelRequested.store(1); }
    bool WasCancelRequested() const { return cancelRequested.load() != 0; }
    // Waits without a time limit; the handle is closed and cleared.
    void Join();

    // The first thread of the process is 1: tasks of a replaced thread are told apart by it.
    int threadNo;
    HANDLE hThread = nullptr;
    std::atomic<int> cancelRequested{0};
    char* threadName = nullptr;

private:
    static DWORD ThreadProc(void* data);
};

// Names the thread for debuggers and process listings (at most 15 bytes are kept).
void SetThreadName(DWORD threadId, const char* name);

// Traces "LogLastError: " and the system's text for the thread's last error.
void LogLastError();
