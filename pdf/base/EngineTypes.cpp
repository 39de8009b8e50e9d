#include "pdf/base/EngineTypes.h"

#include "pdf/base/BaseUtil.h"
#include "pdf/base/StrUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

RectD RectD::FromXY(double x0, double y0, double x1, double y1)
{
    return RectD{std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0)};
}

RectI RectD::Round() const
{
    // Nudged by a float epsilon so that a box computed as 9.9999999 does not grow a pixel.
    constexpr double kNudge = 1.0 / (1 << 23);
    // Coordinates from a file can lie far beyond an int: they are clamped first, to a range
    // whose differences still fit, and a NaN counts as 0.
    static constexpr double kLow = std::numeric_limits<int>::min() / 2;
    static constexpr double kHigh = std::numeric_limits<int>::max() / 2;
    auto toInt = [](double v) {
        return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, kLow, kHigh));
    };
    int x0 = toInt(std::floor(x + kNudge));
    int y0 = toInt(std::floor(y + kNudge));
    int x1 = toInt(std::ceil(x + dx - kNudge));
    int y1 = toInt(std::ceil(y + dy - kNudge));
    return RectI{std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0)};
}

void BaseEngine::UpdateUserAnnotations(const Vec<PageAnnotation>* /*list*/)
{
    StopProcess("BaseEngine::UpdateUserAnnotations: the engine keeps no user marks");
}

WCHAR* BaseEngine::ExtractPageText(int /*pageNo*/, const WCHAR* /*lineSep*/, RectI** /*coordsOut*/,
                                   RenderUsage /*usage*/)
{
    StopProcess("BaseEngine::ExtractPageText: the engine has no text");
}

PageElement* BaseEngine::GetElementAtPos(int /*pageNo*/, PointD /*pt*/)
{
    StopProcess("BaseEngine::GetElementAtPos: the engine has no page elements");
}

bool BaseEngine::SaveFileAs(const WCHAR* /*newPath*/)
{
    StopProcess("BaseEngine::SaveFileAs: the engine cannot save");
}

DocTocItem::~DocTocItem()
{
    // Outlines come from files, so neither a long sibling chain nor a deep nesting may
    // recurse: each node's children are spliced in before its following siblings, and every
    // node is deleted with nothing left hanging on it.
    DocTocItem* pending = child;
    if (pending == nullptr) {
        pending = next;
    } else {
        DocTocItem* tail = pending;
        while (tail->next != nullptr)
            tail = tail->next;
        tail->next = next;
    }
    child = next = nullptr;
    while (pending != nullptr) {
        DocTocItem* item = pending;
        if (item->child != nullptr) {
            DocTocItem* tail = item->child;
            while (tail->next != nullptr)
                tail = tail->next;
            tail->next = item->next;
            pending = item->child;
        } else {
            pending = item->next;
        }
        item->child = item->next = nullptr;
        delete item;
    }
    free(title);
}

void DocTocItem::AddSibling(DocTocItem* sibling)
{
    DocTocItem* item = last != nullptr ? last : this;
    while (item->next != nullptr)
        item = item->next;
    item->next = sibling;
    last = sibling;
}

WCHAR* PasswordCloner::GetPassword(const WCHAR* /*fileName*/, unsigned char* /*fingerprint*/,
                                   unsigned char decryptionKeyOut[32], bool* saveKey)
{
    if (decryptionKeyOut != nullptr && cryptKey != nullptr) {
        std::memcpy(decryptionKeyOut, cryptKey, 32);
        *saveKey = true;
    }
    return nullptr;
}

WCHAR* BaseEngine::GetPageLabel(int pageNo) const
{
    return str::Format(u"%d", pageNo);
}

int BaseEngine::GetPageByLabel(const WCHAR* label) const
{
    int n = 0;
    for (const WCHAR* p = label; p != nullptr && *p >= u'0' && *p <= u'9'; ++p) {
        if (n > (0x7fffffff - 9) / 10) break;
        n = n * 10 + (*p - u'0');
    }
    return n;
}

RectD BaseEngine::Transform(RectD rect, int pageNo, float zoom, int rotation, bool inverse)
{
    // Page space as PageMediabox reports it (y downwards), turned clockwise about the page box
    // and scaled: the view puts the turned page's corner at the origin.
    if (zoom == 0) return RectD{};
    RectD box = PageMediabox(pageNo);
    int r = ((rotation % 360) + 360) % 360;
    auto forward = [&](double x, double y) {
        x -= box.x;
        y -= box.y;
        PointD p{x, y};
        if (r == 90) p = {box.dy - y, x};
        if (r == 180) p = {box.dx - x, box.dy - y};
        if (r == 270) p = {y, box.dx - x};
        return PointD{p.x * zoom, p.y * zoom};
    };
    auto back = [&](double x, double y) {
        x /= zoom;
        y /= zoom;
        PointD p{x, y};
        if (r == 90) p = {y, box.dy - x};
        if (r == 180) p = {box.dx - x, box.dy - y};
        if (r == 270) p = {box.dx - y, x};
        return PointD{p.x + box.x, p.y + box.y};
    };
    PointD a = inverse ? back(rect.x, rect.y) : forward(rect.x, rect.y);
    PointD b = inverse ? back(rect.x + rect.dx, rect.y + rect.dy)
                       : forward(rect.x + rect.dx, rect.y + rect.dy);
    return RectD::FromXY(a.x, a.y, b.x, b.y);
}

RectD BaseEngine::PageContentBox(int pageNo, RenderUsage /*usage*/)
{
    return PageMediabox(pageNo);
}

RenderedBitmap* BaseEngine::RenderBitmap(int /*pageNo*/, float /*zoom*/, int /*rotation*/,
                                         const RectD* /*pageRect*/, RenderUsage /*usage*/,
                                         AbortCookie** /*cookieOut*/)
{
    return nullptr;
}

bool BaseEngine::RenderPage(HDC /*hdc*/, RectI /*screenRect*/, int /*pageNo*/, float /*zoom*/,
                            int /*rotation*/, const RectD* /*pageRect*/, RenderUsage /*usage*/,
                            AbortCookie** /*cookieOut*/)
{
    return false;
}

PointD BaseEngine::TransformPoint(PointD pt, int pageNo, float zoom, int rotation, bool inverse)
{
    RectD r = Transform(RectD{pt.x, pt.y, 0, 0}, pageNo, zoom, rotation, inverse);
    return PointD{r.x, r.y};
}
