// The thread that loads an e-book off the window thread and then, as a UI task, hands the book
// to the window that asked for it.
#pragma once

#include "pdf/base/ThreadUtil.h"
#include "pdf/ebook/DocRef.h"
#include "platform/core/WinTypes.h"

// The window a book was asked for from: the viewer window that stands in for the book while it
// loads, or an e-book window whose book is replaced.
struct LoadingWindowRef {
    enum Kind : int { Kind_Viewer = 0, Kind_Ebook = 1 };
    int kind = Kind_Viewer;
    void* win = nullptr; // the viewer window's or the e-book window's record
};

// Shows the loaded book (or, when it failed to load, what a failure shows) in its window, on the
// window thread. The e-book window's code defines it; the book's document passes to it.
void OpenEbookInWindow(const DocRef& doc, const LoadingWindowRef& win);
// What Execute hands the book to: OpenEbookInWindow unless a test puts a stand-in here.
extern void (*gOpenLoadedEbook)(const DocRef& doc, const LoadingWindowRef& win);

class ThreadLoadEbook : public ThreadBase, public UITask {
public:
    // Takes the next thread number; the path and the window reference are copied, the result
    // is empty.
    ThreadLoadEbook(const WCHAR* path, const LoadingWindowRef& win);
    // A book that was never handed on is freed with the task.
    ~ThreadLoadEbook() override;

    // On the loading thread: loads the book (a MOBI database that is no Mobipocket book counts
    // as failed) and posts the task to the window thread.
    void Run() override;
    // On the window thread: gOpenLoadedEbook, then waits for the loading thread to end.
    void Execute() override;

    WCHAR* fileName = nullptr; // owned
    LoadingWindowRef win;
    DocRef doc;

private:
    bool m_handedOver = false;
};
