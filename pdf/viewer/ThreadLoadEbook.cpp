#include "pdf/viewer/ThreadLoadEbook.h"

#include "pdf/base/StrUtil.h"
#include "pdf/ebook/MobiDoc.h"

#include <cstdlib>

void (*gOpenLoadedEbook)(const DocRef& doc, const LoadingWindowRef& win) = OpenEbookInWindow;

ThreadLoadEbook::ThreadLoadEbook(const WCHAR* path, const LoadingWindowRef& win)
    : fileName(path != nullptr ? str::Dup(path) : nullptr), win(win)
{
}

ThreadLoadEbook::~ThreadLoadEbook()
{
    if (!m_handedOver) doc.Free();
    std::free(fileName);
}

void ThreadLoadEbook::Run()
{
    doc.LoadFromFile(fileName);
    if (doc.kind == DocRef::Kind_Mobi &&
        static_cast<MobiDoc*>(doc.doc)->docType != PdbDocType::Mobipocket) {
        // A Palm database of another kind: failed, as a load that found no book.
        doc.Free();
        doc.error = 1;
        doc.path = fileName != nullptr ? str::Dup(fileName) : nullptr;
    }
    // From here the task belongs to the window thread, which deletes it after Execute.
    uitask::Post(this);
}

void ThreadLoadEbook::Execute()
{
    DocRef loaded;
    loaded.CopyFrom(doc);
    m_handedOver = true;
    gOpenLoadedEbook(loaded, win);
    Join();
}
