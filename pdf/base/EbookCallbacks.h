// What the e-book and help-file readers tell their users: the entries of a table of contents,
// and the questions of the embedded HTML window. Free of the window helpers, so that engine
// code can take them.
#pragma once

#include "platform/core/WinTypes.h"

#include <cstddef>

// Receives the entries of an e-book's table of contents, depth first.
class EbookTocVisitor {
public:
    virtual void Visit(const WCHAR* name, const WCHAR* url, int level) = 0;
    virtual ~EbookTocVisitor() = default;
};

// What the embedded HTML window asks of the document it shows.
class HtmlWindowCallback {
public:
    // False stops the navigation.
    virtual bool OnBeforeNavigate(const WCHAR* url, bool newWindow) = 0;
    virtual void OnDocumentComplete(const WCHAR* url) = 0;
    // The bytes of a page or image of the document (owned by the callback), or null.
    virtual const unsigned char* GetDataForUrl(const WCHAR* url, size_t* len) = 0;
    virtual void DownloadData(const WCHAR* url, const unsigned char* data, size_t len) = 0;
    virtual void OnLButtonDown() = 0;
    virtual ~HtmlWindowCallback() = default;
};
