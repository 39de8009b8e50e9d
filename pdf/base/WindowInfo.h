// The viewer window: what the code working on its open document reads of it.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstdlib>

class DisplayModel;

class WindowInfo {
public:
    WindowInfo() = default;
    ~WindowInfo() { free(loadedFilePath); }
    WindowInfo(const WindowInfo&) = delete;
    WindowInfo& operator=(const WindowInfo&) = delete;

    // The loaded file's path as it was opened (C heap, owned).
    WCHAR* loadedFilePath = nullptr;
    // The open document's display model; null while none is loaded. Whoever loads the document
    // makes it and deletes it again when the document is closed.
    DisplayModel* dm = nullptr;
};
