/*
 * Copies a window's device context into a bitmap, encodes it as PNG in memory and touches the disk
 * only once the whole image is ready. SaveWindowSnapshot owns the GDI objects and lends its bitmap
 * to SaveBitmapAsPng, which never frees it and so also works alone. Every failure comes back as a
 * plain false.
 */
#include "pdf/viewer/Snapshot.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/FzImgReader.h"
#include "platform/core/StringConv.h"
#include "platform/ui/GdiPlus.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

bool SaveBitmapAsPng(HBITMAP hbmp, const WCHAR* pngPath)
{
    if (hbmp == nullptr || pngPath == nullptr) return false;
    std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromHBITMAP(hbmp, nullptr));
    if (!image) return false;
    IStream* stream = nullptr;
    // TRUE ties the memory block to the stream, so the Release below frees both on success and
    // failure alike.
    if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK || stream == nullptr) return false;
    const CLSID png = GetPngEncoderClsid();
    size_t len = 0;
    std::unique_ptr<char, decltype(&free)> bytes(nullptr, &free);
    if (image->Save(stream, &png) == Gdiplus::Ok) bytes.reset(ReadAllFromStream(stream, &len));
    stream->Release();
    if (!bytes || len == 0) return false;
    std::unique_ptr<char, decltype(&free)> target(str::ToUtf8(pngPath), &free);
    std::unique_ptr<char, decltype(&free)> temp(str::Format("%s.tmp", target ? target.get() : ""),
                                                &free);
    std::unique_ptr<WCHAR, decltype(&free)> tempW(str::ToWide(temp.get(), CP_UTF8), &free);
    if (!target || !tempW) return false;
    if (!file::WriteAll(tempW.get(), bytes.get(), len) ||
        std::rename(temp.get(), target.get()) != 0) {
        std::remove(temp.get());
        return false;
    }
    return true;
}

bool SaveWindowSnapshot(HWND hwnd, const WCHAR* pngPath)
{
    if (!IsWindow(hwnd) || pngPath == nullptr) return false;
    UpdateWindow(hwnd);
    RECT wr;
    GetWindowRect(hwnd, &wr);
    // The rectangle is in screen coordinates, but a window DC starts at the window's own corner:
    // left 100 and right 900 give a width of 800, copied from 0,0.
    const int w = wr.right - wr.left, h = wr.bottom - wr.top;
    if (w <= 0 || h <= 0) return false;
    HDC windowDC = GetWindowDC(hwnd);
    if (windowDC == nullptr) return false;
    HDC memDC = CreateCompatibleDC(windowDC);
    HBITMAP bmp = CreateCompatibleBitmap(windowDC, w, h);
    bool ok = memDC != nullptr && bmp != nullptr;
    if (ok) {
        HGDIOBJ old = SelectObject(memDC, bmp);
        ok = BitBlt(memDC, 0, 0, w, h, windowDC, 0, 0, SRCCOPY) != FALSE;
        // The bitmap must leave the DC before it is encoded or deleted; GDI+ does not accept one
        // that is still selected.
        SelectObject(memDC, old);
    }
    ReleaseDC(hwnd, windowDC);
    if (memDC != nullptr) DeleteDC(memDC);
    ok = ok && SaveBitmapAsPng(bmp, pngPath);
    if (bmp != nullptr) DeleteObject(bmp);
    return ok;
}
