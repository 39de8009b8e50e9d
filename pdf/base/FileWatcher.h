// Tells the viewer when a file it shows changed on disk: local files through their folder's
// change notification, network files by polling their time and size once a second. Observers
// are called on the watcher thread with its lock held: they only hand work to the window thread
// and never subscribe or unsubscribe from inside the call.
#pragma once

#include "platform/core/WinTypes.h"

class FileChangeObserver {
public:
    FileChangeObserver() = default;
    virtual ~FileChangeObserver();
    FileChangeObserver(const FileChangeObserver&) = delete;
    FileChangeObserver& operator=(const FileChangeObserver&) = delete;
    virtual void OnFileModified() = 0;
};

struct WatchedFile;

namespace FileWatcher {

// The watcher owns the observer from here on, also when the result is null (a missing file, a
// folder, or a folder that cannot be watched).
WatchedFile* Subscribe(const WCHAR* path, FileChangeObserver* observer);
// Deletes the observer; a null token does nothing.
void Unsubscribe(WatchedFile* token);
// Creates the watcher thread once; Subscribe calls it.
void Start();

// For tests: how many polling rounds have run.
unsigned GetPollCount();

} // namespace FileWatcher

// The viewer's names for FileWatcher::Subscribe and FileWatcher::Unsubscribe.
inline WatchedFile* FileWatcherSubscribe(const WCHAR* path, FileChangeObserver* observer)
{
    return FileWatcher::Subscribe(path, observer);
}
inline void FileWatcherUnsubscribe(WatchedFile* token)
{
    FileWatcher::Unsubscribe(token);
}
