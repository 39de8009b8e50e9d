#include "pdf/engine/FileModifications.h"

#include "pdf/base/FileBeside.h"
#include "pdf/base/FileTransaction.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/SettingsUtil.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <memory>
#include <string>

namespace {

constexpr const WCHAR* kSideFileExt = u".smx";
constexpr const char* kVersion = "3.2.1.0";
const char* const kTypeNames[] = {"highlight", "underline", "strikeout", "squiggly"};

struct CFree {
    void operator()(void* p) const { std::free(p); }
};

WCHAR* SideFilePath(const WCHAR* filePath)
{
    return str::Format(u"%s%s%s", filePath, kSideFileExt, u"");
}

// The whole file and two zero bytes, or null when it is missing, unreadable or changes size
// while read.
char* ReadSideFile(const WCHAR* path, size_t* lenOut)
{
    LONGLONG size = file::GetSize(path);
    if (size < 0 || static_cast<unsigned long long>(size) > SIZE_MAX - 2) return nullptr;
    auto n = static_cast<size_t>(size);
    char* data = static_cast<char*>(std::malloc(n + 2));
    if (data == nullptr) return nullptr;
    if (n > 0 && !file::ReadN(path, data, n)) {
        std::free(data);
        return nullptr;
    }
    data[n] = 0;
    data[n + 1] = 0;
    *lenOut = n;
    return data;
}

// The first plain key of that name in the section (sections of the name do not count).
const char* FindKey(const KvTreeNode* section, const char* name)
{
    for (size_t i = 0; i < section->items.Size(); i++) {
        const KvTreeItem& item = section->items.At(i);
        if (!item.isChild && str::EqI(item.key, name)) return item.value;
    }
    return nullptr;
}

// One mark's section; false when page, rect or color is missing or unreadable.
bool ReadMark(const KvTreeNode* section, PageAnnotation* mark)
{
    const char* page = FindKey(section, "page");
    if (page == nullptr || str::Parse(page, "%d%$", &mark->pageNo) == nullptr) return false;
    float r[4];
    const char* rect = FindKey(section, "rect");
    if (rect == nullptr || str::Parse(rect, "%f %f %f %f%$", &r[0], &r[1], &r[2], &r[3]) == nullptr)
        return false;
    for (float v : r)
        if (!std::isfinite(v)) return false;
    mark->rect = RectD{r[0], r[1], r[2], r[3]};
    unsigned int rgb[3];
    const char* color = FindKey(section, "color");
    if (color == nullptr || str::Parse(color, "#%2x%2x%2x%$", &rgb[0], &rgb[1], &rgb[2]) == nullptr)
        return false;
    mark->color.r = static_cast<unsigned char>(rgb[0]);
    mark->color.g = static_cast<unsigned char>(rgb[1]);
    mark->color.b = static_cast<unsigned char>(rgb[2]);
    float opacity = 1.0f;
    const char* value = FindKey(section, "opacity");
    if (value == nullptr || str::Parse(value, "%f%$", &opacity) == nullptr ||
        !std::isfinite(opacity) || std::fabs(opacity) > 1e6f)
        opacity = 1.0f;
    // Rounded, so that the opacity written for any alpha reads back as that alpha.
    long alpha = std::lround(static_cast<double>(opacity) * 255.0);
    mark->color.a = static_cast<unsigned char>(static_cast<unsigned long>(alpha) & 0xFF);
    return true;
}

// Numbers written with a decimal point whatever the process's locale says, as the reader reads
// them; for this thread only.
class CNumbers {
public:
    CNumbers()
    {
        static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
        if (c != nullptr) previous = uselocale(c);
    }
    ~CNumbers()
    {
        if (previous != nullptr) uselocale(previous);
    }
    CNumbers(const CNumbers&) = delete;
    CNumbers& operator=(const CNumbers&) = delete;

private:
    locale_t previous = nullptr;
};

bool SameMark(const PageAnnotation& a, const PageAnnotation& b)
{
    return a.type == b.type && a.pageNo == b.pageNo && a.rect.x == b.rect.x &&
           a.rect.y == b.rect.y && a.rect.dx == b.rect.dx && a.rect.dy == b.rect.dy &&
           a.color.r == b.color.r && a.color.g == b.color.g && a.color.b == b.color.b &&
           a.color.a == b.color.a;
}

bool SameList(const Vec<PageAnnotation>& a, const Vec<PageAnnotation>& b)
{
    if (a.Size() != b.Size()) return false;
    for (size_t i = 0; i < a.Size(); i++)
        if (!SameMark(a.At(i), b.At(i))) return false;
    return true;
}

} // namespace

Vec<PageAnnotation>* ParseFileModifications(const char* data)
{
    if (data == nullptr) return nullptr;
    // A UTF-16 text ends at two zero bytes at an even offset, any other at its first zero.
    size_t len = std::strlen(data);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (len >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        len = 2;
        while (data[len] != 0 || data[len + 1] != 0)
            len += 2;
    }
    return ParseFileModifications(data, len);
}

Vec<PageAnnotation>* ParseFileModifications(const char* data, size_t len)
{
    if (data == nullptr) return nullptr;
    KvTreeParser parser(data, len);
    KvTreeNode* root = parser.GetRoot();
    if (root == nullptr || root->items.Size() == 0) return nullptr;
    const KvTreeItem& first = root->items.At(0);
    if (!first.isChild || !str::EqI(first.key, "@meta")) return nullptr;
    const char* version = FindKey(first.child, "version");
    if (version == nullptr) return nullptr;

    auto* list = new Vec<PageAnnotation>();
    for (size_t i = 0; i < root->items.Size(); i++) {
        const KvTreeItem& item = root->items.At(i);
        if (!item.isChild) continue;
        PageAnnotation mark;
        for (size_t t = 0; t < std::size(kTypeNames); t++)
            if (str::EqI(item.key, kTypeNames[t]))
                mark.type = static_cast<PageAnnotationType>(t + 1);
        if (mark.type == PageAnnotationType::None) continue;
        if (ReadMark(item.child, &mark)) list->Append(mark);
    }
    return list;
}

Vec<PageAnnotation>* LoadFileModifications(const WCHAR* filePath)
{
    std::unique_ptr<WCHAR, CFree> path(SideFilePath(filePath));
    if (!path) return nullptr;
    size_t len = 0;
    std::unique_ptr<char, CFree> data(ReadSideFile(path.get(), &len));
    return ParseFileModifications(data.get(), len);
}

char* FormatFileModifications(const WCHAR* filePath, const Vec<PageAnnotation>& list,
                              const SYSTEMTIME& now, LONGLONG fileSize, size_t* lenOut)
{
    CNumbers numbers;
    Vec<char> out;
    std::unique_ptr<char, CFree> name(str::ToUtf8(PathFileNamePart(filePath)));
    out.AppendFmt("# TarvixPDF: modifications to \"%s\"\r\n", name ? name.get() : "");
    out.AppendFmt("\r\n");
    out.AppendFmt("[@%s]\r\n", "meta");
    out.AppendFmt("version = %s\r\n", kVersion);
    if (fileSize >= 0 && fileSize < (1LL << 32))
        out.AppendFmt("filesize = %u\r\n", static_cast<unsigned>(fileSize));
    out.AppendFmt("timestamp = %04d-%02d-%02dT%02d:%02d:%02dZ\r\n", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    out.AppendFmt("\r\n");
    for (size_t i = 0; i < list.Size(); i++) {
        const PageAnnotation& mark = list.At(i);
        int type = static_cast<int>(mark.type);
        if (type < 1 || type > 4) continue;
        out.AppendFmt("[%s]\r\n", kTypeNames[type - 1]);
        out.AppendFmt("page = %d\r\n", mark.pageNo);
        // Nine digits: the reader's floats hold them exactly, so a mark reads back as itself.
        out.AppendFmt("rect = %.9g %.9g %.9g %.9g\r\n", mark.rect.x, mark.rect.y, mark.rect.dx,
                      mark.rect.dy);
        out.AppendFmt("color = #%02x%02x%02x\r\n", mark.color.r, mark.color.g, mark.color.b);
        out.AppendFmt("opacity = %g\r\n", mark.color.a / 255.0);
        out.AppendFmt("\r\n");
    }
    // No empty line after the last section.
    if (out.Size() >= 2) out.RemoveAt(out.Size() - 2, 2);
    if (lenOut != nullptr) *lenOut = out.Size();
    return out.TakeData();
}

bool SaveFileModifications(const WCHAR* filePath, const Vec<PageAnnotation>* list)
{
    if (list == nullptr || filePath == nullptr) return false;
    std::unique_ptr<WCHAR, CFree> path(SideFilePath(filePath));
    if (!path) return false;

    SYSTEMTIME now{};
    GetSystemTime(&now);
    size_t len = 0;
    std::unique_ptr<char, CFree> text(
        FormatFileModifications(filePath, *list, now, file::GetSize(filePath), &len));
    if (!text) return false;

    // Nothing to write when the file already gives back what the new text would: the marks are
    // compared as the reader sees them, after their trip through the text.
    std::unique_ptr<Vec<PageAnnotation>> wanted(ParseFileModifications(text.get(), len));
    size_t oldLen = 0;
    std::unique_ptr<char, CFree> oldData(ReadSideFile(path.get(), &oldLen));
    std::unique_ptr<Vec<PageAnnotation>> stored(ParseFileModifications(oldData.get(), oldLen));
    if (wanted && stored && SameList(*wanted, *stored)) return true;
    if (wanted && !stored && wanted->Size() == 0) return true;

    // The whole file is replaced: a mark removed from the list is gone from the file too.
    return FileTransaction::WriteAll(path.get(), text.get(), len);
}

bool IsModificationsFile(const WCHAR* path)
{
    if (path == nullptr || !str::EndsWithI(path, kSideFileExt)) return false;
    std::unique_ptr<WCHAR, CFree> doc(str::DupN(path, str::Len(path) - str::Len(kSideFileExt)));
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!doc || !GetFileAttributesExW(doc.get(), GetFileExInfoStandard, &info)) return false;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool MoveFileModifications(const WCHAR* oldPath, const WCHAR* newPath)
{
    if (oldPath == nullptr || newPath == nullptr) return false;
    std::unique_ptr<WCHAR, CFree> from(SideFilePath(oldPath)), to(SideFilePath(newPath));
    if (!from || !to) return false;
    const std::string source = Utf16ToUtf8String(from.get()), target = Utf16ToUtf8String(to.get());
    // Moved as the document is: the marks are never half copied, and the side file of a document
    // the new one replaced goes with it.
    const int error = MoveFileWhole(source, target);
    if (error == 0) return true;
    errno = error;
    if (error != ENOENT) return false;
    return std::remove(target.c_str()) == 0 || errno == ENOENT;
}
