// An engine of chosen page boxes that converts coordinates like a real one (rotation clockwise
// about the page's corner, then the zoom) and records nothing else.
#pragma once

#include "pdf/engine/EngineTypes.h"

#include <cstdlib>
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
    RectD Transform(RectD rect, int pageNo, float zoom, int rotation, bool inverse = false) override
    {
        PointD a = Point(rect.x, rect.y, pageNo, zoom, rotation, inverse);
        PointD b = Point(rect.x + rect.dx, rect.y + rect.dy, pageNo, zoom, rotation, inverse);
        return RectD::FromXY(a.x, a.y, b.x, b.y);
    }
    unsigned char* GetFileData(size_t* /*cbCount*/) override { return nullptr; }
    int PreferredLayout() override { return layout; }
    WCHAR* GetProperty(DocProperty /*prop*/) override { return nullptr; }
    bool CheckPageRefs(bool /*forSaving*/) override { return false; }
    float GetFileDPI() const override { return dpi; }
    const WCHAR* GetDefaultFileExt() const override { return u".pdf"; }
    Vec<PageElement*>* GetElements(int /*pageNo*/) override { return nullptr; }
    bool LoadPage(int /*pageNo*/) override { return true; }
    bool IsImageDocument() const override { return imageDocument; }
    RectD PageContentBox(int pageNo, RenderUsage /*usage*/ = RenderUsage::View) override
    {
        size_t i = static_cast<size_t>(pageNo - 1);
        return i < content.size() && !content[i].IsEmpty() ? content[i] : boxes.at(i);
    }

    // Page space (y downwards, origin at the box's corner) to view space and back.
    PointD Point(double x, double y, int pageNo, float zoom, int rotation, bool inverse) const
    {
        RectD box = boxes.at(pageNo - 1);
        double w = box.dx;
        double h = box.dy;
        int r = ((rotation % 360) + 360) % 360;
        if (!inverse) {
            x -= box.x;
            y -= box.y;
            PointD p{x, y};
            if (r == 90) p = {h - y, x};
            if (r == 180) p = {w - x, h - y};
            if (r == 270) p = {y, w - x};
            return {p.x * zoom, p.y * zoom};
        }
        x /= zoom;
        y /= zoom;
        PointD p{x, y};
        if (r == 90) p = {y, h - x};
        if (r == 180) p = {w - x, h - y};
        if (r == 270) p = {w - y, x};
        return {p.x + box.x, p.y + box.y};
    }

    std::vector<RectD> boxes;
    std::vector<RectD> content; // empty entries: the whole page
    float dpi;
    int layout = 0;
    bool imageDocument = false;
};
