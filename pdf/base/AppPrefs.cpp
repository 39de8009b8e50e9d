#include "pdf/base/AppPrefs.h"

#include "pdf/base/FileHistory.h"
#include "pdf/base/FileTransaction.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

template <typename T> intptr_t Ptr(const T* p)
{
    return reinterpret_cast<intptr_t>(p);
}

constexpr intptr_t Argb(unsigned a, unsigned r, unsigned g, unsigned b)
{
    return static_cast<intptr_t>((a << 24) | (b << 16) | (g << 8) | r);
}

#define FIELD(rec, member, type, value)                                                            \
    FieldMetadata                                                                                  \
    {                                                                                              \
        offsetof(rec, member), SettingType::type, value                                            \
    }
#define COMMENT(text)                                                                              \
    FieldMetadata                                                                                  \
    {                                                                                              \
        static_cast<size_t>(-1), SettingType::Comment, text                                        \
    }
#define TABLE(rec, fields, names)                                                                  \
    StructMetadata                                                                                 \
    {                                                                                              \
        sizeof(rec), static_cast<uint16_t>(sizeof(fields) / sizeof((fields)[0])), fields, names    \
    }

const FieldMetadata gPointFields[] = {
    FIELD(PrefsPoint, X, Int, 0),
    FIELD(PrefsPoint, Y, Int, 0),
};
const StructMetadata gPointInfo = TABLE(PrefsPoint, gPointFields, "X\0Y\0");

const FieldMetadata gRectFields[] = {
    FIELD(PrefsRect, X, Int, 0),
    FIELD(PrefsRect, Y, Int, 0),
    FIELD(PrefsRect, Dx, Int, 0),
    FIELD(PrefsRect, Dy, Int, 0),
};
const StructMetadata gRectInfo = TABLE(PrefsRect, gRectFields, "X\0Y\0Dx\0Dy\0");

const FieldMetadata gFixedPageMarginFields[] = {
    FIELD(PrefsMargin, Top, Int, 2),
    FIELD(PrefsMargin, Right, Int, 4),
    FIELD(PrefsMargin, Bottom, Int, 2),
    FIELD(PrefsMargin, Left, Int, 4),
};
const StructMetadata gFixedPageMarginInfo =
    TABLE(PrefsMargin, gFixedPageMarginFields, "Top\0Right\0Bottom\0Left\0");

const FieldMetadata gComicMarginFields[] = {
    FIELD(PrefsMargin, Top, Int, 0),
    FIELD(PrefsMargin, Right, Int, 0),
    FIELD(PrefsMargin, Bottom, Int, 0),
    FIELD(PrefsMargin, Left, Int, 0),
};
const StructMetadata gComicMarginInfo =
    TABLE(PrefsMargin, gComicMarginFields, "Top\0Right\0Bottom\0Left\0");

const FieldMetadata gPageSpacingFields[] = {
    FIELD(PrefsSize, Dx, Int, 4),
    FIELD(PrefsSize, Dy, Int, 4),
};
const StructMetadata gPageSpacingInfo = TABLE(PrefsSize, gPageSpacingFields, "Dx\0Dy\0");

const FieldMetadata gFileTimeFields[] = {
    FIELD(FILETIME, dwHighDateTime, Int, 0),
    FIELD(FILETIME, dwLowDateTime, Int, 0),
};
const StructMetadata gFileTimeInfo =
    TABLE(FILETIME, gFileTimeFields, "DwHighDateTime\0DwLowDateTime\0");

const FieldMetadata gFixedPageUIFields[] = {
    FIELD(FixedPageUIPrefs, TextColor, Color, Argb(0, 0, 0, 0)),
    FIELD(FixedPageUIPrefs, BackgroundColor, Color, Argb(0, 0xFF, 0xFF, 0xFF)),
    FIELD(FixedPageUIPrefs, SelectionColor, Color, Argb(0, 0x00, 0x58, 0x9D)),
    FIELD(FixedPageUIPrefs, WindowMargin, Compact, Ptr(&gFixedPageMarginInfo)),
    FIELD(FixedPageUIPrefs, PageSpacing, Compact, Ptr(&gPageSpacingInfo)),
    FIELD(FixedPageUIPrefs, GradientColors, ColorArray, 0),
};
const StructMetadata gFixedPageUIInfo = TABLE(
    FixedPageUIPrefs, gFixedPageUIFields,
    "TextColor\0BackgroundColor\0SelectionColor\0WindowMargin\0PageSpacing\0GradientColors\0");

const FieldMetadata gEbookUIFields[] = {
    FIELD(EbookUIPrefs, FontName, String, Ptr(u"Georgia")),
    FIELD(EbookUIPrefs, FontSize, Float, Ptr("12.5")),
    FIELD(EbookUIPrefs, TextColor, Color, Argb(0, 0x5F, 0x4B, 0x32)),
    FIELD(EbookUIPrefs, BackgroundColor, Color, Argb(0, 0xFB, 0xF0, 0xD9)),
    FIELD(EbookUIPrefs, UseFixedPageUI, Bool, false),
};
const StructMetadata gEbookUIInfo =
    TABLE(EbookUIPrefs, gEbookUIFields,
          "FontName\0FontSize\0TextColor\0BackgroundColor\0UseFixedPageUI\0");

const FieldMetadata gComicBookUIFields[] = {
    FIELD(ComicBookUIPrefs, WindowMargin, Compact, Ptr(&gComicMarginInfo)),
    FIELD(ComicBookUIPrefs, PageSpacing, Compact, Ptr(&gPageSpacingInfo)),
    FIELD(ComicBookUIPrefs, CbxMangaMode, Bool, false),
};
const StructMetadata gComicBookUIInfo =
    TABLE(ComicBookUIPrefs, gComicBookUIFields, "WindowMargin\0PageSpacing\0CbxMangaMode\0");

const FieldMetadata gChmUIFields[] = {
    FIELD(ChmUIPrefs, UseFixedPageUI, Bool, false),
};
const StructMetadata gChmUIInfo = TABLE(ChmUIPrefs, gChmUIFields, "UseFixedPageUI\0");

const FieldMetadata gExternalViewerFields[] = {
    FIELD(ExternalViewer, CommandLine, String, 0),
    FIELD(ExternalViewer, Name, String, 0),
    FIELD(ExternalViewer, Filter, String, 0),
};
const StructMetadata gExternalViewerInfo =
    TABLE(ExternalViewer, gExternalViewerFields, "CommandLine\0Name\0Filter\0");

const FieldMetadata gPrinterDefaultsFields[] = {
    FIELD(PrinterDefaultsPrefs, PrintScale, Utf8String, Ptr("shrink")),
    FIELD(PrinterDefaultsPrefs, PrintAsImage, Bool, false),
};
const StructMetadata gPrinterDefaultsInfo =
    TABLE(PrinterDefaultsPrefs, gPrinterDefaultsFields, "PrintScale\0PrintAsImage\0");

const FieldMetadata gForwardSearchFields[] = {
    FIELD(ForwardSearchPrefs, HighlightOffset, Int, 0),
    FIELD(ForwardSearchPrefs, HighlightWidth, Int, 15),
    FIELD(ForwardSearchPrefs, HighlightColor, Color, Argb(0, 0x65, 0x81, 0xFF)),
    FIELD(ForwardSearchPrefs, HighlightPermanent, Bool, false),
};
const StructMetadata gForwardSearchInfo =
    TABLE(ForwardSearchPrefs, gForwardSearchFields,
          "HighlightOffset\0HighlightWidth\0HighlightColor\0HighlightPermanent\0");

const FieldMetadata gAnnotationDefaultsFields[] = {
    FIELD(AnnotationDefaultsPrefs, HighlightColor, Color, Argb(0, 0xFF, 0xFF, 0x60)),
    FIELD(AnnotationDefaultsPrefs, SaveIntoDocument, Bool, true),
};
const StructMetadata gAnnotationDefaultsInfo =
    TABLE(AnnotationDefaultsPrefs, gAnnotationDefaultsFields, "HighlightColor\0SaveIntoDocument\0");

const FieldMetadata gFavoriteFields[] = {
    FIELD(Favorite, Name, String, 0),
    FIELD(Favorite, PageNo, Int, 0),
    FIELD(Favorite, PageLabel, String, 0),
};

const FieldMetadata gDisplayStateFields[] = {
    FIELD(DisplayState, FilePath, String, 0),
    FIELD(DisplayState, Favorites, Array, Ptr(&gFavoriteInfo)),
    FIELD(DisplayState, IsPinned, Bool, false),
    FIELD(DisplayState, IsMissing, Bool, false),
    FIELD(DisplayState, OpenCount, Int, 0),
    FIELD(DisplayState, DecryptionKey, Utf8String, 0),
    FIELD(DisplayState, UseDefaultState, Bool, false),
    FIELD(DisplayState, DisplayMode, String, Ptr(u"automatic")),
    FIELD(DisplayState, ScrollPos, Compact, Ptr(&gPointInfo)),
    FIELD(DisplayState, PageNo, Int, 1),
    FIELD(DisplayState, Zoom, Utf8String, Ptr("fit page")),
    FIELD(DisplayState, Rotation, Int, 0),
    FIELD(DisplayState, WindowState, Int, 0),
    FIELD(DisplayState, WindowPos, Compact, Ptr(&gRectInfo)),
    FIELD(DisplayState, SidebarType, Int, 0),
    FIELD(DisplayState, SidebarDx, Int, 0),
    FIELD(DisplayState, DisplayR2L, Bool, false),
    FIELD(DisplayState, ReparseIdx, Int, 0),
    FIELD(DisplayState, TocState, IntArray, 0),
    FIELD(DisplayState, TosState, IntArray, 0),
};
constexpr const char kDisplayStateNames[] =
    "FilePath\0Favorites\0IsPinned\0IsMissing\0OpenCount\0DecryptionKey\0UseDefaultState\0"
    "DisplayMode\0ScrollPos\0PageNo\0Zoom\0Rotation\0WindowState\0WindowPos\0SidebarType\0"
    "SidebarDx\0DisplayR2L\0ReparseIdx\0TocState\0TosState\0";
// FilePath up to UseDefaultState.
constexpr uint16_t kHistoryOnlyFieldCount = 7;
const StructMetadata gDisplayStateHistoryOnlyInfo = {sizeof(DisplayState), kHistoryOnlyFieldCount,
                                                     gDisplayStateFields, kDisplayStateNames};

constexpr const char kGlobalPrefsNames[] =
    "\0\0MainWindowBackground\0EscToExit\0ReuseInstance\0FixedPageUI\0EbookUI\0ComicBookUI\0"
    "ChmUI\0ExternalViewers\0ShowMenubar\0ZoomLevels\0ZoomIncrement\0PrinterDefaults\0"
    "ForwardSearch\0DefaultPasswords\0ReloadModifiedDocuments\0CustomScreenDPI\0"
    "AnnotationDefaults\0\0RememberStatePerDocument\0UiLanguage\0ShowToolbar\0ShowFavorites\0"
    "AssociatedExtensions\0AssociateSilently\0CheckForUpdates\0VersionToSkip\0"
    "RememberOpenedFiles\0UseSysColors\0InverseSearchCmdLine\0EnableTeXEnhancements\0"
    "DefaultDisplayMode\0DefaultZoom\0WindowState\0WindowPos\0EnableSidebar\0SidebarType\0"
    "SidebarDx\0TocDy\0ShowStartPage\0\0FileStates\0TimeOfLastUpdateCheck\0OpenCountWeek\0";

#define GLOBAL_PREFS_FIELDS(fileStatesInfo)                                                        \
    {                                                                                              \
        COMMENT(Ptr("The following content is the preserved settings for PalisorPDF and "          \
                    "previous loaded PDF files")),                                                 \
            COMMENT(0),                                                                            \
            FIELD(GlobalPrefs, MainWindowBackground, Color, Argb(0x80, 0xFF, 0xF2, 0)),            \
            FIELD(GlobalPrefs, EscToExit, Bool, false),                                            \
            FIELD(GlobalPrefs, ReuseInstance, Bool, false),                                        \
            FIELD(GlobalPrefs, FixedPageUI, Struct, Ptr(&gFixedPageUIInfo)),                       \
            FIELD(GlobalPrefs, EbookUI, Struct, Ptr(&gEbookUIInfo)),                               \
            FIELD(GlobalPrefs, ComicBookUI, Struct, Ptr(&gComicBookUIInfo)),                       \
            FIELD(GlobalPrefs, ChmUI, Struct, Ptr(&gChmUIInfo)),                                   \
            FIELD(GlobalPrefs, ExternalViewers, Array, Ptr(&gExternalViewerInfo)),                 \
            FIELD(GlobalPrefs, ShowMenubar, Bool, true),                                           \
            FIELD(GlobalPrefs, ZoomLevels, FloatArray,                                             \
                  Ptr("10 12.5 18 25 33.33 50 66.67 75 100 125 150 200 300 400 600 800 1000 "      \
                      "1200 1600 2000 2400 3200 4800 6400")),                                      \
            FIELD(GlobalPrefs, ZoomIncrement, Float, Ptr("0")),                                    \
            FIELD(GlobalPrefs, PrinterDefaults, Struct, Ptr(&gPrinterDefaultsInfo)),               \
            FIELD(GlobalPrefs, ForwardSearch, Struct, Ptr(&gForwardSearchInfo)),                   \
            FIELD(GlobalPrefs, DefaultPasswords, String, 0),                                       \
            FIELD(GlobalPrefs, ReloadModifiedDocuments, Bool, true),                               \
            FIELD(GlobalPrefs, CustomScreenDPI, Int, 0),                                           \
            FIELD(GlobalPrefs, AnnotationDefaults, Kept, Ptr(&gAnnotationDefaultsInfo)),           \
            COMMENT(0), FIELD(GlobalPrefs, RememberStatePerDocument, Bool, true),                  \
            FIELD(GlobalPrefs, UiLanguage, Utf8String, 0),                                         \
            FIELD(GlobalPrefs, ShowToolbar, Bool, true),                                           \
            FIELD(GlobalPrefs, ShowFavorites, Bool, false),                                        \
            FIELD(GlobalPrefs, AssociatedExtensions, String, 0),                                   \
            FIELD(GlobalPrefs, AssociateSilently, Bool, false),                                    \
            FIELD(GlobalPrefs, CheckForUpdates, Bool, false),                                      \
            FIELD(GlobalPrefs, VersionToSkip, String, 0),                                          \
            FIELD(GlobalPrefs, RememberOpenedFiles, Bool, true),                                   \
            FIELD(GlobalPrefs, UseSysColors, Bool, false),                                         \
            FIELD(GlobalPrefs, InverseSearchCmdLine, String, 0),                                   \
            FIELD(GlobalPrefs, EnableTeXEnhancements, Bool, false),                                \
            FIELD(GlobalPrefs, DefaultDisplayMode, String, Ptr(u"automatic")),                     \
            FIELD(GlobalPrefs, DefaultZoom, Utf8String, Ptr("fit page")),                          \
            FIELD(GlobalPrefs, WindowState, Int, 1),                                               \
            FIELD(GlobalPrefs, WindowPos, Compact, Ptr(&gRectInfo)),                               \
            FIELD(GlobalPrefs, EnableSidebar, Int, 1), FIELD(GlobalPrefs, SidebarType, Int, 0),    \
            FIELD(GlobalPrefs, SidebarDx, Int, 0), FIELD(GlobalPrefs, TocDy, Int, 0),              \
            FIELD(GlobalPrefs, ShowStartPage, Bool, true), COMMENT(0),                             \
            FIELD(GlobalPrefs, FileStates, Array, Ptr(fileStatesInfo)),                            \
            FIELD(GlobalPrefs, TimeOfLastUpdateCheck, Compact, Ptr(&gFileTimeInfo)),               \
            FIELD(GlobalPrefs, OpenCountWeek, Int, 0),                                             \
    }

const FieldMetadata gGlobalPrefsFields[] = GLOBAL_PREFS_FIELDS(&gDisplayStateInfo);
const FieldMetadata gGlobalPrefsHistoryOnlyFields[] =
    GLOBAL_PREFS_FIELDS(&gDisplayStateHistoryOnlyInfo);

// The viewer never writes a secret it learnt: the record's passwords are swapped for the
// "DefaultPasswords" line the file already holds (one the person wrote by hand stays as it was,
// none is added), and the decryption keys of the history are left out.
class WithheldSecrets {
public:
    WithheldSecrets(GlobalPrefs* prefs, const char* prevText, size_t prevLen) : m_prefs(prefs)
    {
        m_passwords = prefs->DefaultPasswords;
        prefs->DefaultPasswords = PasswordsAsWritten(prevText, prevLen);
        if (prefs->FileStates == nullptr) return;
        for (void* el : *prefs->FileStates) {
            auto* ds = static_cast<DisplayState*>(el);
            m_keys.Append(ds->DecryptionKey);
            ds->DecryptionKey = nullptr;
        }
    }
    ~WithheldSecrets()
    {
        WCHAR* written = m_prefs->DefaultPasswords;
        if (written != nullptr) explicit_bzero(written, str::Len(written) * sizeof(WCHAR));
        std::free(written);
        m_prefs->DefaultPasswords = m_passwords;
        if (m_prefs->FileStates == nullptr) return;
        for (size_t i = 0; i < m_keys.Size(); ++i)
            static_cast<DisplayState*>(m_prefs->FileStates->At(i))->DecryptionKey = m_keys[i];
    }
    WithheldSecrets(const WithheldSecrets&) = delete;
    WithheldSecrets& operator=(const WithheldSecrets&) = delete;

private:
    // The top-level line as the file has it, read the way loading reads it; null without one.
    static WCHAR* PasswordsAsWritten(const char* text, size_t len)
    {
        if (text == nullptr) return nullptr;
        KvTreeParser parser(text, len);
        const char* value =
            parser.GetRoot() != nullptr ? parser.GetRoot()->FindValue("DefaultPasswords") : nullptr;
        if (value == nullptr) return nullptr;
        char* plain = UnescapeSettingText(value);
        WCHAR* wide = *plain != 0 ? str::ToWide(plain, CP_UTF8)
                                  : static_cast<WCHAR*>(std::calloc(1, sizeof(WCHAR)));
        explicit_bzero(plain, std::strlen(plain));
        std::free(plain);
        return wide;
    }

    GlobalPrefs* m_prefs;
    WCHAR* m_passwords;
    Vec<char*> m_keys;
};

} // namespace

const StructMetadata gFavoriteInfo = TABLE(Favorite, gFavoriteFields, "Name\0PageNo\0PageLabel\0");
const StructMetadata gDisplayStateInfo =
    TABLE(DisplayState, gDisplayStateFields, kDisplayStateNames);
const StructMetadata gGlobalPrefsInfo = TABLE(GlobalPrefs, gGlobalPrefsFields, kGlobalPrefsNames);
const StructMetadata gGlobalPrefsHistoryOnlyInfo =
    TABLE(GlobalPrefs, gGlobalPrefsHistoryOnlyFields, kGlobalPrefsNames);

GlobalPrefs* gGlobalPrefs = nullptr;

void CreateGlobalPrefs()
{
    if (gGlobalPrefs != nullptr) return;
    gGlobalPrefs =
        static_cast<GlobalPrefs*>(DeserializeSettings(&gGlobalPrefsInfo, nullptr, nullptr, true));
}

void DeletePrefs(GlobalPrefs* prefs)
{
    if (prefs == nullptr) return;
    if (prefs->FileStates != nullptr) {
        // A copy of the record shares the thumbnails of the global one, which deletes them.
        for (void* ds : *prefs->FileStates)
            static_cast<DisplayState*>(ds)->thumbnail = nullptr;
    }
    StructMetadata::FreeFields(&gGlobalPrefsInfo, prefs);
    std::free(prefs);
}

void DeleteGlobalPrefs()
{
    // The history's start-page thumbnails go with the record.
    if (gGlobalPrefs != nullptr && gGlobalPrefs->FileStates != nullptr) {
        for (void* ds : *gGlobalPrefs->FileStates)
            DeleteThumbnail(static_cast<DisplayState*>(ds));
    }
    DeletePrefs(gGlobalPrefs);
    gGlobalPrefs = nullptr;
}

DisplayState* NewDisplayState(const WCHAR* path)
{
    auto* ds =
        static_cast<DisplayState*>(DeserializeSettings(&gDisplayStateInfo, nullptr, nullptr, true));
    ds->FilePath = str::Dup(path);
    return ds;
}

Favorite* NewFavorite(int pageNo, const WCHAR* name, const WCHAR* pageLabel)
{
    auto* fav = static_cast<Favorite*>(DeserializeSettings(&gFavoriteInfo, nullptr, nullptr, true));
    fav->PageNo = pageNo;
    fav->Name = str::Dup(name);
    fav->PageLabel = str::Dup(pageLabel);
    return fav;
}

void DeleteDisplayState(DisplayState* ds)
{
    if (ds == nullptr) return;
    StructMetadata::FreeFields(&gDisplayStateInfo, ds);
    std::free(ds);
}

bool SavePrefsToFile(const WCHAR* path)
{
    if (gGlobalPrefs == nullptr || path == nullptr) return false;
    size_t prevLen = 0;
    char* prev = file::ReadAll(path, &prevLen);
    const StructMetadata* table = &gGlobalPrefsInfo;
    if (!gGlobalPrefs->RememberStatePerDocument) {
        table = &gGlobalPrefsHistoryOnlyInfo;
        if (gGlobalPrefs->FileStates != nullptr)
            for (void* ds : *gGlobalPrefs->FileStates)
                static_cast<DisplayState*>(ds)->UseDefaultState = true;
    }
    size_t len = 0;
    char* text;
    {
        WithheldSecrets withheld(gGlobalPrefs, prev, prevLen);
        text = SerializeSettings(table, gGlobalPrefs, prev, prevLen, &len);
    }
    bool unchanged = prev != nullptr && prevLen == len && std::memcmp(prev, text, len) == 0;
    std::free(prev);
    bool ok = unchanged || FileTransaction::WriteAll(path, text, len);
    std::free(text);
    if (ok && !unchanged) {
        ULONGLONG t = file::GetModificationTime(path);
        gGlobalPrefs->lastPrefUpdate.dwLowDateTime = static_cast<DWORD>(t);
        gGlobalPrefs->lastPrefUpdate.dwHighDateTime = static_cast<DWORD>(t >> 32);
    }
    return ok;
}

GlobalPrefs* LoadPrefsFromFile(const WCHAR* path)
{
    size_t len = 0;
    char* text = file::ReadAll(path, &len);
    if (text == nullptr) return nullptr;
    KvTreeParser parser(text, len);
    std::free(text);
    auto* prefs = static_cast<GlobalPrefs*>(
        DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), nullptr, true));
    // A history entry without a path names no document (what a damaged file leaves): the
    // history's users take every entry's path for granted.
    Vec<void*>* states = prefs != nullptr ? prefs->FileStates : nullptr;
    for (size_t i = states != nullptr ? states->Size() : 0; i > 0; i--) {
        auto* ds = static_cast<DisplayState*>(states->At(i - 1));
        if (ds->FilePath != nullptr && ds->FilePath[0] != 0) continue;
        states->RemoveAt(i - 1);
        DeleteDisplayState(ds);
    }
    return prefs;
}
