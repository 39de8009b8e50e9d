// The reference the viewer keeps to a loaded e-book or fixed-page document.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>

// An HTML text held in memory (kind 4).
struct HtmlTextDoc {
    char* html; // C run-time heap
    size_t len;
};

struct DocRef {
    enum Kind : UINT {
        Kind_None = 0,
        Kind_Epub = 1,
        Kind_Fb2 = 2,
        Kind_Mobi = 3,
        Kind_HtmlText = 4,
        // 16 + the engine type: a fixed-page document whose pointer is its engine.
        Kind_FixedPage = 16,
    };

    UINT kind = Kind_None;
    UINT error = 0;        // 1: loading failed
    WCHAR* path = nullptr; // owned; set only when loading failed
    void* doc = nullptr;   // owned as the kind says, but only through Free

    DocRef() = default;
    ~DocRef();
    DocRef(const DocRef&) = delete;
    DocRef& operator=(const DocRef&) = delete;

    // Loads the file by its name's extension (EPUB, FB2, MOBI); on failure kind 0, error 1 and
    // a copy of the path.
    void LoadFromFile(const WCHAR* filePath);
    // Deletes the document by its kind and clears the reference.
    void Free();
    // Kind, error and document (shared, not copied) and a copy of the path.
    void CopyFrom(const DocRef& other);
    void Assign(const DocRef& other) { CopyFrom(other); }
    // The own path when set, else the document's (not owned); null for none.
    const WCHAR* GetFilePath() const;
};
