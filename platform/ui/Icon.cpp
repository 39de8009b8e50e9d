// Icons made in memory from a mask and a colour bitmap. The layer loads no icon resources, so
// these are the only icons there are; the system cursors share the handle type and are left
// alone by DestroyIcon.
#include "platform/core/LastError.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

struct IconRecord {
    BOOL fIcon = TRUE;
    DWORD xHotspot = 0;
    DWORD yHotspot = 0;
    HBITMAP mask = nullptr;
    HBITMAP color = nullptr;

    ~IconRecord()
    {
        if (mask != nullptr) DeleteObject(mask);
        if (color != nullptr) DeleteObject(color);
    }
};

std::mutex g_iconLock;

std::map<HICON, std::unique_ptr<IconRecord>>& Icons()
{
    static auto* icons = new std::map<HICON, std::unique_ptr<IconRecord>>();
    return *icons;
}

// A new bitmap with the same size and pixels; null for none or on failure.
HBITMAP CopyBitmap(HBITMAP source)
{
    BITMAP bm{};
    if (source == nullptr || GetObjectW(source, sizeof bm, &bm) != sizeof bm) return nullptr;
    HBITMAP copy = CreateCompatibleBitmap(nullptr, bm.bmWidth, bm.bmHeight);
    if (copy == nullptr) return nullptr;
    HDC from = CreateCompatibleDC(nullptr), to = CreateCompatibleDC(nullptr);
    bool copied = false;
    if (from != nullptr && to != nullptr) {
        HGDIOBJ oldFrom = SelectObject(from, source), oldTo = SelectObject(to, copy);
        copied = BitBlt(to, 0, 0, bm.bmWidth, bm.bmHeight, from, 0, 0, SRCCOPY) != FALSE;
        SelectObject(from, oldFrom);
        SelectObject(to, oldTo);
    }
    if (from != nullptr) DeleteDC(from);
    if (to != nullptr) DeleteDC(to);
    if (!copied) {
        DeleteObject(copy);
        return nullptr;
    }
    return copy;
}

// Both copies or neither.
bool CopyPair(const ICONINFO& from, HBITMAP* mask, HBITMAP* color)
{
    *mask = CopyBitmap(from.hbmMask);
    *color = from.hbmColor != nullptr ? CopyBitmap(from.hbmColor) : nullptr;
    if (*mask != nullptr && (from.hbmColor == nullptr || *color != nullptr)) return true;
    if (*mask != nullptr) DeleteObject(*mask);
    if (*color != nullptr) DeleteObject(*color);
    *mask = *color = nullptr;
    return false;
}

} // namespace

HICON CreateIconIndirect(PICONINFO piconinfo)
{
    if (piconinfo == nullptr || piconinfo->hbmMask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto icon = std::make_unique<IconRecord>();
    if (!CopyPair(*piconinfo, &icon->mask, &icon->color)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    icon->fIcon = piconinfo->fIcon;
    icon->xHotspot = piconinfo->xHotspot;
    icon->yHotspot = piconinfo->yHotspot;
    auto handle = reinterpret_cast<HICON>(icon.get());
    std::lock_guard<std::mutex> guard(g_iconLock);
    Icons().emplace(handle, std::move(icon));
    return handle;
}

BOOL GetIconInfo(HICON hIcon, PICONINFO piconinfo)
{
    if (piconinfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_iconLock);
    auto it = Icons().find(hIcon);
    if (it == Icons().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const IconRecord& icon = *it->second;
    ICONINFO info{icon.fIcon, icon.xHotspot, icon.yHotspot, icon.mask, icon.color};
    HBITMAP mask = nullptr, color = nullptr;
    if (!CopyPair(info, &mask, &color)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *piconinfo = ICONINFO{icon.fIcon, icon.xHotspot, icon.yHotspot, mask, color};
    return TRUE;
}

BOOL DestroyIcon(HICON hIcon)
{
    if (hIcon == nullptr) return FALSE;
    std::unique_ptr<IconRecord> icon;
    {
        std::lock_guard<std::mutex> guard(g_iconLock);
        auto it = Icons().find(hIcon);
        if (it != Icons().end()) {
            icon = std::move(it->second);
            Icons().erase(it);
        }
    }
    return TRUE;
}
