// zelvane-ebook: the e-book readers run over a book file, to look at what they make of it.
// Exit status: 0 done, 1 the book does not load, 2 bad usage.
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/DocRef.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/ebook/MobiDoc.h"
#include "pdf/engine/FzImgReader.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "usage: zelvane-ebook COMMAND FILE\n\n"
    "commands:\n"
    "  html FILE     the book's HTML text\n"
    "  images FILE   its images: index, name, length, format (or why a record was skipped)\n"
    "  props FILE    its document properties\n"
    "  info FILE     kind, and for MOBI books type, compression, encoding, text records,\n"
    "                trailing entries, first image and cover records\n"
    "FILE is read by its name: .epub, .fb2 .fb2z .zfb2 .fb2.zip, .mobi .prc\n";

std::string Utf8(const WCHAR* s)
{
    HeapPtr<char> text(str::ToUtf8(s));
    return text != nullptr ? text.get() : "";
}

std::string ImageFormat(const char* data, size_t len)
{
    const WCHAR* ext = data != nullptr ? GetImageFileExt(data, len) : nullptr;
    return ext != nullptr ? Utf8(ext + 1) : "unknown";
}

const char* KindName(UINT kind)
{
    switch (kind) {
    case DocRef::Kind_Epub: return "EPUB";
    case DocRef::Kind_Fb2: return "FB2";
    case DocRef::Kind_Mobi: return "MOBI";
    default: return "none";
    }
}

int PrintHtml(const DocRef& ref)
{
    size_t len = 0;
    const char* html = nullptr;
    if (ref.kind == DocRef::Kind_Epub) html = static_cast<EpubDoc*>(ref.doc)->GetHtmlData(&len);
    if (ref.kind == DocRef::Kind_Fb2) html = static_cast<Fb2Doc*>(ref.doc)->GetHtmlData(&len);
    if (ref.kind == DocRef::Kind_Mobi) html = static_cast<MobiDoc*>(ref.doc)->GetHtmlData(&len);
    std::fwrite(html, 1, len, stdout);
    return 0;
}

int PrintImages(const DocRef& ref)
{
    if (ref.kind == DocRef::Kind_Epub) {
        auto* doc = static_cast<EpubDoc*>(ref.doc);
        for (size_t i = 0; i < doc->ImageCount(); ++i) {
            ImageData* img = doc->ImageAt(i);
            std::cout << i << "\t" << img->name << "\t";
            if (img->data == nullptr)
                std::cout << "skipped: " << (img->idx < 0 ? "not in the archive" : "unreadable");
            else
                std::cout << img->len << "\t" << ImageFormat(img->data, img->len);
            std::cout << "\n";
        }
    } else if (ref.kind == DocRef::Kind_Fb2) {
        auto* doc = static_cast<Fb2Doc*>(ref.doc);
        const char* cover = doc->GetCoverImage();
        for (size_t i = 0; i < doc->ImageCount(); ++i) {
            ImageData* img = doc->ImageAt(i);
            std::cout << i << "\t" << img->name << "\t" << img->len << "\t"
                      << ImageFormat(img->data, img->len)
                      << (cover != nullptr && std::strcmp(cover, img->name) == 0 ? "\tcover" : "")
                      << "\n";
        }
    } else {
        auto* doc = static_cast<MobiDoc*>(ref.doc);
        const MobiImage* cover = doc->GetCoverImage();
        const auto& images = doc->Images();
        for (size_t i = 0; i < images.size(); ++i) {
            const MobiImage& img = images[i];
            std::cout << i << "\trecord " << doc->imageFirstRec + i << "\t";
            if (img.data == nullptr)
                std::cout << "skipped: " << img.skipped;
            else
                std::cout << img.len << "\t" << ImageFormat(img.data, img.len)
                          << (&img == cover ? "\tcover" : "");
            std::cout << "\n";
        }
    }
    return 0;
}

int PrintProps(const DocRef& ref)
{
    static const struct {
        int prop;
        const char* label;
    } kRows[] = {
        {Prop_Title, "Title"},
        {Prop_Subject, "Subject"},
        {Prop_Author, "Author"},
        {Prop_Copyright, "Copyright"},
        {Prop_CreationDate, "Created"},
        {Prop_ModificationDate, "Modified"},
        {Prop_CreatorApp, "Application"},
    };
    for (const auto& row : kRows) {
        HeapPtr<char> value;
        if (ref.kind == DocRef::Kind_Epub)
            value.reset(str::Dup(static_cast<EpubDoc*>(ref.doc)->GetProperty(row.prop)));
        else if (ref.kind == DocRef::Kind_Fb2)
            value.reset(str::Dup(static_cast<Fb2Doc*>(ref.doc)->GetProperty(row.prop)));
        else
            value.reset(static_cast<MobiDoc*>(ref.doc)->GetPropertyUtf8(row.prop));
        if (value != nullptr) std::cout << row.label << ": " << value.get() << "\n";
    }
    return 0;
}

int PrintInfo(const DocRef& ref)
{
    std::cout << "kind: " << KindName(ref.kind) << "\n";
    if (ref.kind == DocRef::Kind_Epub) {
        auto* doc = static_cast<EpubDoc*>(ref.doc);
        std::cout << "table of contents: " << Utf8(doc->GetTocPath())
                  << (doc->IsTocNcx() ? " (NCX)" : "") << "\n"
                  << "right to left: " << (doc->IsRtl() ? "yes" : "no") << "\n"
                  << "images: " << doc->ImageCount() << "\n";
    } else if (ref.kind == DocRef::Kind_Fb2) {
        auto* doc = static_cast<Fb2Doc*>(ref.doc);
        std::cout << "zipped: " << (doc->IsZipped() ? "yes" : "no") << "\n"
                  << "images: " << doc->ImageCount() << "\n"
                  << "cover: " << (doc->GetCoverImage() != nullptr ? doc->GetCoverImage() : "")
                  << "\n";
    } else {
        auto* doc = static_cast<MobiDoc*>(ref.doc);
        static const char* const kTypes[] = {"unknown", "MOBI", "PalmDoc", "TealDoc"};
        const char* compression = doc->compression == 1   ? "none"
                                  : doc->compression == 2 ? "PalmDoc"
                                                          : "HUFF/CDIC";
        std::cout << "type: " << kTypes[static_cast<int>(doc->docType)] << "\n"
                  << "compression: " << compression << "\n"
                  << "encoding: " << doc->textEncoding << "\n"
                  << "text records: " << doc->textRecordCount << "\n"
                  << "trailing entries: " << doc->trailersCount
                  << (doc->multibyte ? " and multibyte bytes" : "") << "\n"
                  << "first image record: " << doc->imageFirstRec << "\n"
                  << "cover record: " << doc->coverImageRec << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << kUsage;
        return 2;
    }
    std::string command = argv[1];
    int (*print)(const DocRef&) = command == "html"     ? PrintHtml
                                  : command == "images" ? PrintImages
                                  : command == "props"  ? PrintProps
                                  : command == "info"   ? PrintInfo
                                                        : nullptr;
    if (print == nullptr) {
        std::cerr << "zelvane-ebook: unknown command " << command << "\n\n" << kUsage;
        return 2;
    }
    HeapPtr<WCHAR> path(str::ToWide(argv[2], CP_UTF8));
    DocRef ref;
    ref.LoadFromFile(path.get());
    if (ref.doc == nullptr) {
        std::cerr << "zelvane-ebook: " << argv[2] << " does not load as an e-book\n";
        return 1;
    }
    int rc = print(ref);
    std::cout.flush();
    ref.Free();
    return rc;
}
