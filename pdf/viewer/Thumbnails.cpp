/*
 * Turns the first page of a document into a PNG cached under a name derived from the document's
 * path, and gives such pictures to the file history entries. Rendering runs from
 * RenderThumbnailForWindow through the render cache to ThumbnailRenderingTask, which posts itself
 * to the window thread; there SetFileThumbnail looks the entry up by path, stores the bitmap and
 * saves it. Reading starts in HasThumbnail, which loads the PNG on demand and drops a bitmap older
 * than its document. The entry's thumbnail pointer is the state they share, and a bitmap passed
 * along changes its owner.
 */
#include "pdf/viewer/Thumbnails.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/FzImgReader.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Snapshot.h"
#include "pdf/viewer/ViewerHooks.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"
#include "platform/ui/GdiPlus.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mupdf/fitz.h>

namespace {

using WStr = std::unique_ptr<WCHAR, decltype(&free)>;
using CStr = std::unique_ptr<char, decltype(&free)>;

SizeI BitmapSize(HBITMAP hbmp)
{
    // The height is taken without its sign, so a negative one still counts as a size. A null or
    // unreadable handle gives a default SizeI, which SetFileThumbnail tests with IsValid.
    BITMAP bm{};
    if (hbmp == nullptr || GetObjectW(hbmp, sizeof bm, &bm) == 0) return SizeI{};
    return SizeI{bm.bmWidth, std::abs(bm.bmHeight)};
}

bool IsValid(SizeI size)
{
    return size.dx != 0 && size.dy != 0;
}

// The entry takes the bitmap's handle as its thumbnail; the bitmap object is deleted.
void TakeThumbnail(DisplayState* ds, RenderedBitmap* bmp)
{
    // The old thumbnail has to go before the pointer is overwritten, and the handle has to be
    // detached before its wrapper is deleted, or the entry would hold a dead bitmap.
    DeleteThumbnail(ds);
    ds->thumbnail = new ThumbnailBitmap{bmp->Detach()};
    delete bmp;
}

WCHAR* CacheFolder()
{
    return GetAppDataPath(kThumbnailCacheFolder);
}

} // namespace

WCHAR* GetThumbnailPath(const WCHAR* filePath)
{
    if (filePath == nullptr) return nullptr;
    // No drive letters here: a path names its file wherever the medium is mounted.
    CStr utf8(str::ToUtf8(filePath), &free);
    if (!utf8) return nullptr;
    fz_md5 md5;
    unsigned char digest[16];
    fz_md5_init(&md5);
    fz_md5_update(&md5, reinterpret_cast<const unsigned char*>(utf8.get()), strlen(utf8.get()));
    fz_md5_final(&md5, digest);
    // 32 hex digits, four characters of extension and the closing zero make 37. A digest byte
    // gives two digits, high half first: 0x3F at index 1 sets name[2] to '3' and name[3] to 'f'.
    WCHAR name[16 * 2 + 5] = {};
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        name[2 * i] = static_cast<WCHAR>(kHex[digest[i] >> 4]);
        name[2 * i + 1] = static_cast<WCHAR>(kHex[digest[i] & 0xF]);
    }
    const WCHAR ext[] = u".png";
    for (int i = 0; i < 4; ++i)
        name[32 + i] = ext[i];
    WStr folder(CacheFolder(), &free);
    if (!folder) return nullptr;
    return path::Join(folder.get(), name);
}

RenderedBitmap* LoadRenderedBitmap(const WCHAR* filePath)
{
    const LONGLONG size = file::GetSize(filePath);
    if (size < 0) return nullptr;
    std::unique_ptr<char[]> data(new (std::nothrow) char[static_cast<size_t>(size) + 2]);
    if (!data || !file::ReadN(filePath, data.get(), static_cast<size_t>(size))) return nullptr;
    // The buffer is two bytes longer than the file so that its contents end in two zeros; the size
    // given to the decoder leaves them out.
    data[static_cast<size_t>(size)] = data[static_cast<size_t>(size) + 1] = 0;
    std::unique_ptr<Gdiplus::Bitmap> bmp(
        BitmapFromImageData(data.get(), static_cast<size_t>(size)));
    if (!bmp) return nullptr;
    HBITMAP hbmp = nullptr;
    if (bmp->GetHBITMAP(Gdiplus::Color(0xFF, 0xFF, 0xFF, 0xFF), &hbmp) != Gdiplus::Ok ||
        hbmp == nullptr) {
        return nullptr;
    }
    return new RenderedBitmap(
        hbmp, SizeI{static_cast<int>(bmp->GetWidth()), static_cast<int>(bmp->GetHeight())});
}

bool LoadThumbnailForEntry(DisplayState* ds)
{
    // Dropped before anything can fail, so a false result leaves the entry without a thumbnail.
    DeleteThumbnail(ds);
    WStr path(GetThumbnailPath(ds->FilePath), &free);
    if (!path) return false;
    RenderedBitmap* bmp = LoadRenderedBitmap(path.get());
    if (bmp == nullptr) return false;
    if (!IsValid(bmp->Size())) {
        delete bmp;
        return false;
    }
    TakeThumbnail(ds, bmp);
    return true;
}

bool HasThumbnail(DisplayState* ds)
{
    if (ds->thumbnail == nullptr && !LoadThumbnailForEntry(ds)) return false;
    WStr path(GetThumbnailPath(ds->FilePath), &free);
    if (!path) return true;
    // The difference is divided by 10,000,000, the number of 100 ns units in a second, and the
    // rest is cut off: a document 9,000,000 units newer gives 0 and keeps its thumbnail, one
    // 10,000,000 units newer gives 1 and loses it.
    const auto fileTime = static_cast<long long>(file::GetModificationTime(ds->FilePath));
    const auto thumbTime = static_cast<long long>(file::GetModificationTime(path.get()));
    // A document saved a second or more after its thumbnail was written needs a new one.
    if ((fileTime - thumbTime) / 10000000 > 0) DeleteThumbnail(ds);
    return ds->thumbnail != nullptr;
}

void SaveThumbnail(DisplayState* ds)
{
    if (ds->thumbnail == nullptr || ds->thumbnail->hbmp == nullptr) return;
    WStr folder(CacheFolder(), &free);
    WStr path(GetThumbnailPath(ds->FilePath), &free);
    if (!folder || !path) return;
    if (!CreateDirectoryW(folder.get(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return;
    SaveBitmapAsPng(ds->thumbnail->hbmp, path.get());
}

void RemoveThumbnail(DisplayState* ds)
{
    if (HasThumbnail(ds)) {
        WStr path(GetThumbnailPath(ds->FilePath), &free);
        if (path) DeleteFileW(path.get());
    }
    DeleteThumbnail(ds);
}

void CleanThumbnailCache()
{
    WStr folder(CacheFolder(), &free);
    if (!folder) return;
    WStr pattern(path::Join(folder.get(), u"*.png"), &free);
    WStrList files;
    if (!pattern || !CollectPathsFromDirectory(pattern.get(), files, false)) return;
    Vec<DisplayState*> list;
    FileHistory::FrequentlyReadOrder(list);
    // The files of the entries that keep a thumbnail are struck off the list, and what is left on
    // it gets deleted. The file name alone is compared, since it is already a hash of the
    // document's whole path.
    for (size_t i = 0; i < list.Size() && i < kMaxThumbnails; ++i) {
        WStr thumb(GetThumbnailPath(list.At(i)->FilePath), &free);
        if (!thumb) continue;
        const WCHAR* name = PathFileNamePart(thumb.get());
        for (size_t j = 0; j < files.Size(); ++j) {
            if (str::Eq(PathFileNamePart(files.At(j)), name)) {
                free(files.At(j));
                files.RemoveAt(j);
                break;
            }
        }
    }
    for (size_t j = 0; j < files.Size(); ++j)
        DeleteFileW(files.At(j));
}

bool NeedsThumbnail(DisplayState* ds)
{
    if (ds == nullptr || !HasPermission(Perm_SavePreferences)) return false;
    Vec<DisplayState*> list;
    FileHistory::FrequentlyReadOrder(list);
    const int index = list.Find(ds);
    // HasThumbnail comes last because it may read a PNG from disk and drop an outdated bitmap;
    // entries beyond the limit never cost that.
    return index >= 0 && static_cast<size_t>(index) < kMaxThumbnails && !HasThumbnail(ds);
}

void RenderThumbnailForWindow(WindowInfo* win, DisplayState* ds)
{
    if (win == nullptr || win->dm == nullptr || !NeedsThumbnail(ds)) return;
    DisplayModel* dm = win->dm;
    BaseEngine* engine = dm->engine;
    if (engine == nullptr) return;
    if (engine->IsPasswordProtected()) {
        CStr key(engine->GetDecryptionKeyText(), &free);
        if (!key) {
            RemoveThumbnail(ds);
            return;
        }
    }
    if (dm->engineType == kEngineTypeChm) {
        if (gCreateChmThumbnailHook != nullptr) gCreateChmThumbnailHook(win);
        return;
    }
    RectD box = engine->Transform(engine->PageMediabox(1), 1, 1.0f, 0);
    if (box.IsEmpty()) return;
    // The width decides the zoom. A 612 by 792 page gets 212 / 612 = 0.346, at which 433 units of
    // its height fill 150 pixels, so the rest is cut off. A 960 by 540 page gets 0.221, where 679
    // would fit, and keeps its full height.
    const float zoom = static_cast<float>(kThumbnailBoxDx / box.dx);
    box.dy = std::min(box.dy, kThumbnailBoxDy / static_cast<double>(zoom));
    const RectD pageRect = engine->Transform(box, 1, 1.0f, 0, true);
    // When the page is not taken for rendering, the callback is made here with null: the task is
    // then still posted and deleted after Execute instead of leaking.
    auto* task = new ThumbnailRenderingTask(win->loadedFilePath);
    if (gRenderCache == nullptr || !gRenderCache->Render(dm, 1, 0, zoom, nullptr, &pageRect, task))
        task->Callback(nullptr);
}

void SetFileThumbnail(const WCHAR* path, RenderedBitmap* bmp)
{
    DisplayState* ds = path != nullptr ? FileHistory::Find(path) : nullptr;
    if (ds != nullptr && bmp != nullptr && bmp->Size().dx >= 1 && bmp->Size().dy >= 1 &&
        IsValid(BitmapSize(bmp->GetBitmap()))) {
        TakeThumbnail(ds, bmp);
        SaveThumbnail(ds);
        return;
    }
    delete bmp;
}

ThumbnailRenderingTask::ThumbnailRenderingTask(const WCHAR* filePath)
    : m_filePath(str::Dup(filePath))
{
    name = "ThumbnailRenderingTask";
}

ThumbnailRenderingTask::~ThumbnailRenderingTask()
{
    delete m_bmp;
    free(m_filePath);
}

void ThumbnailRenderingTask::Callback(RenderedBitmap* bmp)
{
    m_bmp = bmp;
    uitask::Post(this);
}

void ThumbnailRenderingTask::Execute()
{
    SetFileThumbnail(m_filePath, m_bmp);
    // SetFileThumbnail stored or deleted the bitmap, so the member must be cleared or the
    // destructor would delete it again.
    m_bmp = nullptr;
}
