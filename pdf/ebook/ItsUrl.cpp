/*
 * Takes the URLs of the "its" scheme apart and picks the MIME type for what they serve.
 * MimeFromData finds the image format in the bytes and passes it to MimeFromUrl, which lets it
 * override the extension only where the table lists that extension as an image. No state is kept
 * between calls.
 */
#include "pdf/ebook/ItsUrl.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/FzImgReader.h"
#include "platform/shell/Shell.h"

#include <cstdlib>
#include <iterator>
#include <memory>

namespace {

struct MimeRow {
    const WCHAR* ext;
    const WCHAR* type;
};
constexpr MimeRow kMimeTypes[] = {
    {u".html", u"text/html"}, {u".htm", u"text/html"},  {u".gif", u"image/gif"},
    {u".png", u"image/png"},  {u".jpg", u"image/jpeg"}, {u".jpeg", u"image/jpeg"},
    {u".bmp", u"image/bmp"},  {u".css", u"text/css"},   {u".txt", u"text/plain"},
};

const MimeRow* FindMimeRow(const std::u16string& ext)
{
    for (const MimeRow& row : kMimeTypes)
        if (str::EqI(row.ext, ext.c_str())) return &row;
    return nullptr;
}

} // namespace

bool ParseItsUrl(const WCHAR* url, int* windowId, std::u16string* path)
{
    if (url == nullptr) return false;
    int id = 0;
    WCHAR* rest = nullptr;
    // The text matched by %S is a heap string, which hold frees on each way out. A match that
    // stops before the URL's end is refused, and the outputs are written only on success.
    const WCHAR* end = str::Parse(url, u"its://%d/%S", &id, &rest);
    std::unique_ptr<WCHAR, void (*)(void*)> hold(rest, std::free);
    if (end == nullptr || *end != 0 || rest == nullptr) return false;
    // The id's digits come straight after the scheme: no sign or spaces.
    if (url[6] < u'0' || url[6] > u'9') return false;
    *windowId = id;
    *path = rest;
    return true;
}

std::u16string MimeFromUrl(const WCHAR* url, const WCHAR* imageExt)
{
    std::u16string path = url != nullptr ? url : u"";
    for (;;) {
        size_t dot = path.rfind(u'.');
        if (dot == std::u16string::npos) return u"text/html";
        std::u16string ext = path.substr(dot);
        size_t semi = ext.find(u';');
        if (semi != std::u16string::npos) {
            // For "a.html;x" ext is ".html;x" and semi is 5, so the path becomes "a.html" and the
            // dot is looked for again. Each pass shortens the path, so the loop ends.
            path.resize(dot + semi);
            continue;
        }
        const MimeRow* row = FindMimeRow(ext);
        if (row == nullptr) {
            WCHAR type[256];
            DWORD cch = static_cast<DWORD>(std::size(type));
            if (AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_CONTENTTYPE, ext.c_str(), nullptr, type,
                                  &cch) == S_OK)
                return type;
            return u"text/html";
        }
        // A "cover.jpg" whose data is a PNG goes out as image/png. A text type stays whatever the
        // data shows, and an image format outside the table leaves the extension's type.
        if (imageExt != nullptr && !str::EqI(imageExt, row->ext) &&
            str::StartsWith(row->type, u"image/")) {
            if (const MimeRow* real = FindMimeRow(imageExt)) return real->type;
        }
        return row->type;
    }
}

std::u16string MimeFromData(const WCHAR* url, const unsigned char* data, size_t len)
{
    return MimeFromUrl(url, GetImageFileExt(reinterpret_cast<const char*>(data), len));
}
