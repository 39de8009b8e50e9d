/*
 * Holds a loaded document as an untyped pointer beside a kind number, and uses that number to cast
 * the pointer back before deleting it or asking for its file name. LoadFromFile picks the reader
 * by file extension. CopyFrom shares the document between references, and the destructor frees
 * just the path, so exactly one holder has to call Free.
 */
#include "pdf/ebook/DocRef.h"

#include "pdf/base/EngineTypes.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/MobiDoc.h"

#include <cstdlib>
#include <new>

DocRef::~DocRef()
{
    std::free(path);
}

void DocRef::LoadFromFile(const WCHAR* filePath)
{
    kind = Kind_None;
    error = 0;
    std::free(path);
    path = nullptr;
    // The previous document is forgotten, not deleted, so a holder that owns one calls Free before
    // loading again.
    doc = nullptr;
    // A book too large for the memory left is a book that could not be loaded, not the end
    // of the process: the readers free what they built as the exception passes.
    try {
        if (IsEpubFileName(filePath)) {
            doc = EpubDoc::CreateFromFile(filePath);
            kind = Kind_Epub;
        } else if (IsFb2FileName(filePath)) {
            doc = Fb2Doc::CreateFromFile(filePath);
            kind = Kind_Fb2;
        } else if (IsMobiFileName(filePath)) {
            doc = MobiDoc::CreateFromFile(filePath);
            kind = Kind_Mobi;
        }
    } catch (const std::bad_alloc&) {
        doc = nullptr;
    }
    // An unknown extension, a reader that returned null and a lack of memory all end here with the
    // same result.
    if (doc == nullptr) {
        kind = Kind_None;
        error = 1;
        path = str::Dup(filePath);
    }
}

void DocRef::Free()
{
    switch (kind) {
    case Kind_None: break;
    case Kind_Epub: delete static_cast<EpubDoc*>(doc); break;
    case Kind_Fb2: delete static_cast<Fb2Doc*>(doc); break;
    case Kind_Mobi: delete static_cast<MobiDoc*>(doc); break;
    case Kind_HtmlText:
        if (doc != nullptr) std::free(static_cast<HtmlTextDoc*>(doc)->html);
        delete static_cast<HtmlTextDoc*>(doc);
        break;
    default:
        // Kinds from 16 up are all deleted through BaseEngine.
        if (kind >= Kind_FixedPage) delete static_cast<BaseEngine*>(doc);
        break;
    }
    doc = nullptr;
    kind = Kind_None;
    error = 0;
    std::free(path);
    path = nullptr;
}

void DocRef::CopyFrom(const DocRef& other)
{
    // Copying onto itself would free path and then duplicate the freed string.
    if (this == &other) return;
    kind = other.kind;
    error = other.error;
    doc = other.doc;
    std::free(path);
    path = other.path != nullptr ? str::Dup(other.path) : nullptr;
}

const WCHAR* DocRef::GetFilePath() const
{
    if (path != nullptr) return path;
    if (doc == nullptr) return nullptr;
    switch (kind) {
    case Kind_None:
    case Kind_HtmlText: return nullptr;
    case Kind_Epub: return static_cast<EpubDoc*>(doc)->GetFileName();
    case Kind_Fb2: return static_cast<Fb2Doc*>(doc)->GetFileName();
    case Kind_Mobi: return static_cast<MobiDoc*>(doc)->GetFileName();
    default: return kind >= Kind_FixedPage ? static_cast<BaseEngine*>(doc)->FileName() : nullptr;
    }
}
