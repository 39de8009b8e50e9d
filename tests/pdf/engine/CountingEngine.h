// A fake engine that counts its text extractions and renders; a render can be held until the
// test lets it go, and then either finishes or ends through its cancel handle.
#pragma once

#include "pdf/engine/RenderedBitmap.h"
#include "tests/pdf/engine/FakeEngine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// A screen-compatible bitmap of one colour.
inline RenderedBitmap* FilledBitmap(int dx, int dy, COLORREF color)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(nullptr, dx, dy);
    HGDIOBJ old = SelectObject(dc, bmp);
    HBRUSH brush = CreateSolidBrush(color);
    RECT all{0, 0, dx, dy};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    SelectObject(dc, old);
    DeleteDC(dc);
    return new RenderedBitmap(bmp, SizeI{dx, dy});
}

// The colour of one pixel of a bitmap.
inline COLORREF PixelOf(HBITMAP bmp, int x, int y)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bmp);
    COLORREF c = GetPixel(dc, x, y);
    SelectObject(dc, old);
    DeleteDC(dc);
    return c;
}

// How long the waits below give the render thread: far more than it needs, so that only a
// render that never comes fails them, even on a machine busy with other tests.
inline constexpr std::chrono::seconds kPatience{30};

// Polls cond until it holds, false after kPatience.
template <typename Cond> bool Eventually(Cond cond)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

class CountingEngine : public FakeEngine {
public:
    explicit CountingEngine(std::vector<RectD> pageBoxes) : FakeEngine(std::move(pageBoxes)) {}

    WCHAR* ExtractPageText(int pageNo, const WCHAR* /*lineSep*/, RectI** coordsOut,
                           RenderUsage /*usage*/) override
    {
        extractions++;
        // Long enough for a second reader to arrive while the first extracts.
        std::this_thread::sleep_for(extractDelay);
        if (pageNo == emptyPage) return nullptr;
        auto* text = static_cast<WCHAR*>(std::calloc(3, sizeof(WCHAR)));
        text[0] = u'A';
        text[1] = static_cast<WCHAR>(u'0' + pageNo % 10);
        if (coordsOut != nullptr) {
            *coordsOut = static_cast<RectI*>(std::calloc(2, sizeof(RectI)));
            (*coordsOut)[0] = RectI{pageNo, 0, 10, 10};
            (*coordsOut)[1] = RectI{pageNo + 10, 0, 10, 10};
        }
        return text;
    }

    class Cookie : public AbortCookie {
    public:
        explicit Cookie(CountingEngine* owner) : owner(owner) {}
        void Abort() override
        {
            std::lock_guard<std::mutex> guard(owner->gate);
            aborted = true;
            owner->gateChanged.notify_all();
        }
        CountingEngine* owner;
        bool aborted = false;
    };

    RenderedBitmap* RenderBitmap(int pageNo, float zoom, int rotation, const RectD* pageRect,
                                 RenderUsage /*usage*/, AbortCookie** cookieOut) override
    {
        auto* cookie = new Cookie(this);
        if (cookieOut != nullptr) std::atomic_ref<AbortCookie*>(*cookieOut).store(cookie);
        std::unique_lock<std::mutex> guard(gate);
        renders.push_back({pageNo, zoom});
        inRender = true;
        gateChanged.notify_all();
        // The render polls its cookie as the real one does between drawing steps.
        gateChanged.wait(guard, [&] { return !hold || cookie->aborted; });
        inRender = false;
        bool aborted = cookie->aborted;
        if (cookieOut == nullptr) delete cookie;
        if (aborted) {
            abortedRenders++;
            return nullptr;
        }
        if (failRenders) return nullptr;
        if (!fill) return new RenderedBitmap(nullptr, SizeI{1, 1});
        RectD area = pageRect != nullptr ? *pageRect : PageMediabox(pageNo);
        RectI px = Transform(area, pageNo, zoom, rotation).Round();
        return FilledBitmap(px.dx, px.dy, *fill);
    }

    // Holds the renders that start from now on, or lets them go.
    void Hold(bool on)
    {
        std::lock_guard<std::mutex> guard(gate);
        hold = on;
        gateChanged.notify_all();
    }
    // Waits until a render is held (or has started), false after kPatience.
    bool WaitForRender()
    {
        std::unique_lock<std::mutex> guard(gate);
        return gateChanged.wait_for(guard, kPatience, [&] { return inRender; });
    }
    // Waits until n renders were made, false after kPatience.
    bool WaitForRenders(size_t n)
    {
        return Eventually([&] {
            std::lock_guard<std::mutex> guard(gate);
            return renders.size() >= n && !inRender;
        });
    }
    size_t RenderCount()
    {
        std::lock_guard<std::mutex> guard(gate);
        return renders.size();
    }

    std::atomic<int> extractions{0};
    std::chrono::milliseconds extractDelay{0};
    int emptyPage = 0;

    std::mutex gate;
    std::condition_variable gateChanged;
    std::vector<std::pair<int, float>> renders;
    bool hold = false;
    bool inRender = false;
    bool failRenders = false;
    // Renders make bitmaps of the tile's size in this colour; without one, empty bitmaps.
    std::optional<COLORREF> fill;
    int abortedRenders = 0;
};
