// An engine of chosen page boxes and content boxes; coordinates convert the default way (the
// page turned clockwise about its corner, then scaled).
#pragma once

#include "pdf/base/EngineTypes.h"

#include <vector>

class FakeEngine : public BaseEngine {
public:
    explicit FakeEngine(std::vector<RectD> boxes, float dpi = 72.0f)
        : boxes(std::move(boxes)), dpi(dpi)
    {
    }
    BaseEngine* Clone() override { return new FakeEngine(boxes, dpi); }
    const WCHAR* FileName() const override { return u"/tmp/fake.pdf"; }
    int PageCount() const override { return static_cast<int>(boxes.size()); }
    RectD PageMediabox(int pageNo) override { return boxes.at(pageNo - 1); }
    unsigned char* GetFileData(size_t* /*cbCount*/) override { return nullptr; }
    int PreferredLayout() override { return layout; }
    WCHAR* GetProperty(DocProperty /*prop*/) override { return nullptr; }
    bool CheckPageRefs(bool /*forSaving*/) override { return false; }
    float GetFileDPI() const override { return dpi; }
    const WCHAR* GetDefaultFileExt() const override { return u".pdf"; }
    Vec<PageElement*>* GetElements(int /*pageNo*/) override { return nullptr; }
    bool LoadPage(int /*pageNo*/) override { return true; }
    bool IsImageDocument() const override { return imageDocument; }
    WCHAR* ExtractPageText(int /*pageNo*/, const WCHAR* /*lineSep*/, RectI** /*coordsOut*/,
                           RenderUsage /*usage*/) override
    {
        return nullptr;
    }
    bool CheckPageContent(int /*pageNo*/) override { return !imagePages; }
    RectD PageContentBox(int pageNo, RenderUsage /*usage*/ = RenderUsage::View) override
    {
        size_t i = static_cast<size_t>(pageNo - 1);
        return i < content.size() && !content[i].IsEmpty() ? content[i] : boxes.at(i);
    }

    std::vector<RectD> boxes;
    std::vector<RectD> content; // empty entries: the whole page
    float dpi;
    int layout = 0;
    bool imageDocument = false;
    bool imagePages = false; // every page one picture
};
