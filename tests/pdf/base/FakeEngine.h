// An engine of fixed answers for the viewer windows: pages of one size, a file-structure text
// and permissions the test sets, and an outline it hands over once.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/StrUtil.h"

#include <cstdlib>
#include <utility>

class FakeTocItem : public DocTocItem {
public:
    FakeTocItem(const char16_t* title, int pageNo, int id, bool open = false)
        : DocTocItem(str::Dup(title), pageNo)
    {
        this->id = id;
        this->open = open;
    }
    PageDestination* GetLink() override { return nullptr; }
};

class FakeEngine : public BaseEngine {
public:
    BaseEngine* Clone() override { return nullptr; }
    const WCHAR* FileName() const override { return u"/tmp/fake.pdf"; }
    int PageCount() const override { return 3; }
    RectD PageMediabox(int /*pageNo*/) override { return mediabox; }
    // Scales by the zoom; a quarter turn exchanges width and height.
    RectD Transform(RectD rect, int /*pageNo*/, float zoom, int rotation, bool inverse) override
    {
        double z = inverse ? 1.0 / zoom : zoom;
        RectD r{rect.x * z, rect.y * z, rect.dx * z, rect.dy * z};
        if (rotation % 180 != 0) {
            std::swap(r.x, r.y);
            std::swap(r.dx, r.dy);
        }
        return r;
    }
    unsigned char* GetFileData(size_t* /*cbCount*/) override { return nullptr; }
    WCHAR* GetProperty(DocProperty prop) override
    {
        return prop == DocProperty::PdfFileStructure ? str::Dup(structure) : nullptr;
    }
    bool CheckPageRefs(bool /*forSaving*/) override { return false; }
    bool AllowsPrinting() const override { return printing; }
    bool AllowsCopyingText() const override { return copying; }
    float GetFileDPI() const override { return 72.0f; }
    const WCHAR* GetDefaultFileExt() const override { return u".pdf"; }
    Vec<PageElement*>* GetElements(int /*pageNo*/) override { return nullptr; }
    bool HasTocTree() const override { return toc != nullptr; }
    DocTocItem* GetTocTree() override { return std::exchange(toc, nullptr); }
    bool LoadPage(int /*pageNo*/) override { return true; }
    ~FakeEngine() override { delete toc; }

    RectD mediabox{0, 0, 595, 842};
    const WCHAR* structure = nullptr;
    bool printing = true;
    bool copying = true;
    DocTocItem* toc = nullptr;
};
