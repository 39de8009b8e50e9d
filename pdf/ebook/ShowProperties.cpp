/*
 * Builds the rows of the properties window from whatever a viewer window shows and opens that
 * window. GetControllerDocRef describes the controller's document as a DocRef, ShowProperties
 * takes such a reference, and GetProps fills a PropertiesLayout from it. Each value passes through
 * GetProperty, which hides the differences between engines and e-book classes and returns a new
 * wide string or null. The path in a DocRef is a heap string that these functions free, while the
 * document pointer is only borrowed.
 */
#include "pdf/ebook/ShowProperties.h"

#include "pdf/base/DocProperties.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/MobiDoc.h"
#include "pdf/engine/DisplayModel.h"

#include <cstdlib>
#include <cstring>

namespace {

// A fixed-page kind is Kind_FixedPage plus the engine type, so the test looks at that bit instead
// of comparing: 16 + 3 = 19 still has bit 16 set.
bool IsFixedPage(UINT kind)
{
    return (kind & DocRef::Kind_FixedPage) != 0;
}

// The property's text (a new string), or null.
WCHAR* GetProperty(const DocRef& doc, DocProperty prop)
{
    if (doc.doc == nullptr) return nullptr;
    const int id = static_cast<int>(prop);
    // The engine's own string is handed on as it is, so the caller frees it just like the
    // converted ones below.
    if (IsFixedPage(doc.kind)) return static_cast<BaseEngine*>(doc.doc)->GetProperty(prop);
    const char* utf8 = nullptr;
    switch (doc.kind) {
    case DocRef::Kind_Epub:
        // Numbers from Prop_Count up are not passed to the EPUB and FB2 getters; such a property
        // counts as absent. The returned text stays with the document and is not freed here.
        if (id < Prop_Count) utf8 = static_cast<EpubDoc*>(doc.doc)->GetProperty(id);
        break;
    case DocRef::Kind_Fb2:
        if (id < Prop_Count) utf8 = static_cast<Fb2Doc*>(doc.doc)->GetProperty(id);
        break;
    case DocRef::Kind_Mobi: {
        // Unlike the other two getters, this one returns a heap string, so it is freed once
        // converted and the case returns by itself.
        char* converted = static_cast<MobiDoc*>(doc.doc)->GetPropertyUtf8(id);
        WCHAR* s = converted != nullptr ? str::ToWide(converted, CP_UTF8) : nullptr;
        std::free(converted);
        return s;
    }
    default: break;
    }
    return utf8 != nullptr ? str::ToWide(utf8, CP_UTF8) : nullptr;
}

// A date row: the formatted date when the text reads as one, else the text as it is.
WCHAR* DateValue(const DocRef& doc, DocProperty prop)
{
    WCHAR* text = GetProperty(doc, prop);
    if (text == nullptr) return nullptr;
    SYSTEMTIME st{};
    // Only the PDF engine's dates are parsed as PDF dates; those of other engines and of e-books
    // are tried as ISO dates.
    bool isPdf = doc.kind == DocRef::Kind_FixedPage + kEngineTypePdf;
    if (isPdf ? ParsePdfDate(text, &st) : ParseIsoDate(text, &st)) {
        std::free(text);
        return FormatSystemTime(st);
    }
    return text;
}

} // namespace

// The old out->path is freed first, so it must be null or a heap string on entry. A display model
// with an engine wins over an e-book. The engine pointer is stored as it is, so out is usable only
// while that engine lives.
void GetControllerDocRef(const ControllerHolder& ctrl, DocRef* out)
{
    std::free(out->path);
    out->kind = DocRef::Kind_None;
    out->error = 0;
    out->path = nullptr;
    out->doc = nullptr;
    if (ctrl.dm != nullptr && ctrl.dm->Engine() != nullptr) {
        out->kind = DocRef::Kind_FixedPage + static_cast<UINT>(ctrl.dm->engineType);
        out->doc = ctrl.dm->Engine();
    } else if (ctrl.ebook != nullptr) {
        out->CopyFrom(*ctrl.ebook);
    }
}

void GetProps(const DocRef& doc, PropertiesLayout* layout, DisplayModel* dm)
{
    const bool fixedPage = IsFixedPage(doc.kind);
    auto* engine = fixedPage ? static_cast<BaseEngine*>(doc.doc) : nullptr;
    const WCHAR* path = doc.GetFilePath();
    layout->AddProperty(TranslateString("File:"), path != nullptr ? str::Dup(path) : nullptr);
    layout->AddProperty(TranslateString("Title:"), GetProperty(doc, DocProperty::Title));
    layout->AddProperty(TranslateString("Subject:"), GetProperty(doc, DocProperty::Subject));
    layout->AddProperty(TranslateString("Author:"), GetProperty(doc, DocProperty::Author));
    layout->AddProperty(TranslateString("Copyright:"), GetProperty(doc, DocProperty::Copyright));
    layout->AddProperty(TranslateString("Created:"), DateValue(doc, DocProperty::CreationDate));
    layout->AddProperty(TranslateString("Modified:"),
                        DateValue(doc, DocProperty::ModificationDate));
    layout->AddProperty(TranslateString("Application:"), GetProperty(doc, DocProperty::CreatorApp));
    if (fixedPage || doc.kind == DocRef::Kind_Mobi) {
        layout->AddProperty(TranslateString("PDF Producer:"),
                            GetProperty(doc, DocProperty::PdfProducer));
        layout->AddProperty(TranslateString("PDF Version:"),
                            GetProperty(doc, DocProperty::PdfVersion));
    }
    if (engine != nullptr)
        layout->AddProperty(TranslateString("PDF Optimizations:"), FormatPdfFileStructure(engine));

    // -1 stands for an unknown size, so an empty file still gets its row with 0.
    LONGLONG size = path != nullptr ? file::GetSize(path) : -1;
    if (size < 0 && engine != nullptr) {
        // The file may be gone since it was loaded: the engine keeps its bytes.
        size_t len = 0;
        // Only the length is wanted; the returned bytes belong to the caller and are freed at
        // once.
        unsigned char* data = engine->GetFileData(&len);
        if (data != nullptr) size = static_cast<LONGLONG>(len);
        std::free(data);
    }
    if (size >= 0)
        layout->AddProperty(TranslateString("File Size:"),
                            FormatFileSize(static_cast<ULONGLONG>(size)));
    if (engine != nullptr)
        layout->AddProperty(TranslateString("Number of Pages:"),
                            str::Format(u"%d", engine->PageCount()));
    // Size and rotation come from dm, not from doc, so this row describes the page currently
    // shown.
    if (dm != nullptr && dm->engineType != kEngineTypeChm && dm->Engine() != nullptr)
        layout->AddProperty(TranslateString("Page Size:"),
                            FormatPageSize(dm->Engine(), dm->CurrentPageNo(), dm->Rotation()));
    if (engine != nullptr)
        layout->AddProperty(TranslateString("Denied Permissions:"), FormatPermissions(engine));
}

void ShowProperties(HWND parent, DocRef* doc, DisplayModel* dm)
{
    // At most one window exists per parent: a second request activates the open one and builds no
    // layout.
    for (PropertiesLayout* open : gPropertiesWindows) {
        if (open->hwndParent == parent) {
            SetActiveWindow(open->hwnd);
            std::free(doc->path);
            doc->path = nullptr;
            return;
        }
    }
    // The range test relies on the e-book kinds being numbered consecutively from Kind_Epub to
    // Kind_HtmlText. A kind outside it opens nothing, but its path is still freed below.
    if (IsFixedPage(doc->kind) ||
        (doc->kind >= DocRef::Kind_Epub && doc->kind <= DocRef::Kind_HtmlText)) {
        auto* layout = new PropertiesLayout;
        GetProps(*doc, layout, dm);
        // The layout is deleted here only when no window was created; otherwise it must outlive
        // this call, since the window uses it.
        if (!CreatePropertiesWindow(parent, layout)) layout->Delete();
    }
    // GetProps reads the path, so it is freed only now. Setting it to null keeps a later
    // GetControllerDocRef on the same reference from freeing it twice.
    std::free(doc->path);
    doc->path = nullptr;
}
