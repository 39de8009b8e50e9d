#include "pdf/base/AppPrefs.h"

#include "pdf/base/FileHistory.h"
#include "pdf/base/FileTransaction.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

// While a host forces preferences on its viewer for its own sake and there is no file yet, a save
// writes those at their defaults: the viewer started on its own reads the same file and must
// find the person's choices (or none), not the host's.
class HostForcedAsInFile {
public:
    HostForcedAsInFile(GlobalPrefs* prefs, const char* prevText, size_t prevLen) : m_prefs(prefs)
    {
        if (!gPrefsForcedByHost || prefs == nullptr) return;
        KvTreeParser parser(prevText, prevText != nullptr ? prevLen : 0);
        m_file = static_cast<GlobalPrefs*>(
            DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), nullptr, true));
        if (m_file != nullptr) Swap();
    }
    ~HostForcedAsInFile()
    {
        if (m_file == nullptr) return;
        Swap();
        DeletePrefs(m_file);
    }
    HostForcedAsInFile(const HostForcedAsInFile&) = delete;
    HostForcedAsInFile& operator=(const HostForcedAsInFile&) = delete;

private:
    void Swap()
    {
        std::swap(m_prefs->ReuseInstance, m_file->ReuseInstance);
        std::swap(m_prefs->ShowToolbar, m_file->ShowToolbar);
        std::swap(m_prefs->EscToExit, m_file->EscToExit);
        std::swap(m_prefs->SidebarType, m_file->SidebarType);
        std::swap(m_prefs->DefaultDisplayMode, m_file->DefaultDisplayMode);
        std::swap(m_prefs->DefaultZoom, m_file->DefaultZoom);
        std::swap(m_prefs->ChmUI.UseFixedPageUI, m_file->ChmUI.UseFixedPageUI);
        std::swap(m_prefs->EbookUI.UseFixedPageUI, m_file->EbookUI.UseFixedPageUI);
    }

    GlobalPrefs* m_prefs;
    GlobalPrefs* m_file = nullptr;
};

// The file a settings name leads to: through the person's own symbolic links (settings kept in a
// dotfiles folder), to where the last one points even when nothing is there yet. A link someone
// else owns is not followed, so nobody can steer the viewer's writes through a shared folder.
std::string FileBehindLinks(std::string name)
{
    for (int hops = 0; hops < 40; hops++) {
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != geteuid())
            return name;
        std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = readlink(name.c_str(), to.data(), to.size());
        if (n <= 0 || static_cast<size_t>(n) > to.size()) return name;
        to.resize(static_cast<size_t>(n));
        if (to[0] != '/') {
            const size_t slash = name.rfind('/');
            if (slash != std::string::npos) to = name.substr(0, slash + 1) + to;
        }
        name = std::move(to);
    }
    return name;
}

std::u16string WideFileBehindLinks(const WCHAR* path)
{
    std::unique_ptr<char, decltype(&std::free)> utf8(str::ToUtf8(path), &std::free);
    if (!utf8) return path;
    return Utf8ToUtf16String(FileBehindLinks(utf8.get()));
}

bool IsValidUtf16(const unsigned char* s, size_t n)
{
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        const unsigned unit = s[i] | (s[i + 1] << 8);
        if (unit == 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= n) return false;
            const unsigned low = s[i + 2] | (s[i + 3] << 8);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            i += 2;
        }
    }
    return true;
}

// Whether reading a settings text takes in all of it. The parser stops at a NUL byte, a save
// would write broken UTF-8 back as it stands and an open block ends at the end of the text, so a
// save would drop or repeat the damage for good: a file half written at a power cut looks like
// that. The viewer writes a byte-order mark and ends every line, so a marked file whose last
// line is cut in its key was cut off too; an editor that only drops the last line's end leaves
// a whole line.
bool ParsesWhole(const char* text, size_t len)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (len >= 2 && s[0] == 0xFF && s[1] == 0xFE) return IsValidUtf16(s + 2, len - 2);
    if (std::memchr(s, 0, len) != nullptr) return false;
    const bool marked = len >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF;
    const size_t start = marked ? 3 : 0;
    if (!str::IsValidUtf8(text + start, len - start)) return false;
    const bool lastLineOpen = marked && len > start && s[len - 1] != '\n';
    int depth = 0;
    for (size_t i = start; i < len;) {
        size_t end = i;
        while (end < len && s[end] != '\n')
            end++;
        size_t a = i, b = end;
        while (a < b && std::isspace(s[a]))
            a++;
        while (b > a && std::isspace(s[b - 1]))
            b--;
        const bool last = end >= len;
        i = end + 1;
        if (a == b || s[a] == '#' || s[a] == ';') continue;
        if (s[a] == ']') {
            if (depth > 0) depth--;
            continue;
        }
        // "[name]" at the start of a line is a section, closed by the next one.
        if (s[a] == '[' && s[b - 1] == ']') continue;
        // A block opens where a line's first separator is a "[" that ends it.
        size_t sep = a;
        while (sep < b && s[sep] != '=' && s[sep] != ':' && s[sep] != '[' && s[sep] != ']')
            sep++;
        if (sep == b - 1 && s[sep] == '[') depth++;
        if (last && lastLineOpen && sep == b) return false;
    }
    return depth == 0;
}

// The text with each broken UTF-8 sequence replaced by U+FFFD: the lines the viewer does not
// know are written back as they are read, and must not bring the damage back with them.
std::string WithValidUtf8(const char* text, size_t len)
{
    std::string out;
    out.reserve(len);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (len > 0) {
        const UTF8_SEQUENCE seq = ReadUTF8Sequence(p, len);
        if (seq.bValid)
            out.append(reinterpret_cast<const char*>(p), seq.cb);
        else
            out.append("\xEF\xBF\xBD");
        p += seq.cb;
        len -= seq.cb;
    }
    return out;
}

enum class SettingsProblem { Damaged, NotKeptAside, ReadOnly };

// Each problem of each file is told once in a process: every later save meets it again.
void TellOnce(SettingsProblem kind, const std::string& file, const std::string& aside)
{
    static std::mutex lock;
    static std::set<std::pair<int, std::string>> told;
    {
        std::lock_guard guard(lock);
        if (!told.insert({static_cast<int>(kind), file}).second) return;
    }
    const std::u16string wfile = Utf8ToUtf16String(file);
    WCHAR* formatted = nullptr;
    switch (kind) {
    case SettingsProblem::Damaged:
        formatted = str::Format(TranslateString("The settings file %s could not be read whole. "
                                                "It was kept unchanged as %s; the settings are "
                                                "saved anew."),
                                wfile.c_str(), Utf8ToUtf16String(aside).c_str());
        break;
    case SettingsProblem::NotKeptAside:
        formatted = str::Format(TranslateString("The settings file %s could not be read whole, "
                                                "and no copy of it could be kept beside it. "
                                                "Settings are not saved."),
                                wfile.c_str());
        break;
    case SettingsProblem::ReadOnly:
        formatted = str::Format(TranslateString("The settings file %s is read-only. Settings "
                                                "are not saved."),
                                wfile.c_str());
        break;
    }
    std::unique_ptr<WCHAR, decltype(&std::free)> text(formatted, &std::free);
    TraceLogF(u"%s", text.get());
    if (gSettingsFileNotice != nullptr) gSettingsFileNotice(text.get());
}

// Whether the file at name holds exactly these bytes (never following a link).
bool HoldsBytes(const std::string& name, const char* data, size_t len)
{
    const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == len;
    std::string held(same ? len : 0, '\0');
    for (size_t done = 0; same && done < len;) {
        const ssize_t n = read(fd, held.data() + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) same = false;
        if (n > 0) done += static_cast<size_t>(n);
    }
    close(fd);
    return same && std::memcmp(held.data(), data, len) == 0;
}

// A copy of the bytes beside the file, under a name nothing holds yet; the name or "" on failure.
// A copy already holding the same bytes is the copy: a file damaged the same way again (another
// session, the person's editor) leaves no second one.
std::string KeepAside(const std::string& file, const char* data, size_t len)
{
    for (int i = 0; i < 100; i++) {
        std::string name = file + ".damaged" + (i == 0 ? std::string() : "-" + std::to_string(i));
        const int fd =
            open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            if (HoldsBytes(name, data, len)) return name;
            continue;
        }
        if (fd < 0) return {};
        size_t done = 0;
        while (done < len) {
            const ssize_t n = write(fd, data + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        const bool ok = done == len && fsync(fd) == 0;
        if (close(fd) != 0 || !ok) {
            unlink(name.c_str());
            return {};
        }
        return name;
    }
    return {};
}

// A file the person made read-only is theirs to keep as it is: renaming a new one over it would
// replace it all the same.
bool IsReadOnlyFile(const std::string& file)
{
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return false;
    return (st.st_mode & 0222) == 0 || access(file.c_str(), W_OK) != 0;
}

// The settings text this process last read from or wrote to each file: what its history and
// another viewer's, saved to the same file since, both started from.
class KnownTexts {
public:
    static void Remember(const std::string& file, const char* text, size_t len)
    {
        std::lock_guard guard(Lock());
        Texts()[file].assign(text != nullptr ? text : "", text != nullptr ? len : 0);
    }
    static bool Get(const std::string& file, std::string* text)
    {
        std::lock_guard guard(Lock());
        auto it = Texts().find(file);
        if (it == Texts().end()) return false;
        *text = it->second;
        return true;
    }

private:
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::map<std::string, std::string>& Texts()
    {
        static std::map<std::string, std::string> texts;
        return texts;
    }
};

using PrefsPtr = std::unique_ptr<GlobalPrefs, decltype(&DeletePrefs)>;

PrefsPtr PrefsOfText(const char* text, size_t len)
{
    KvTreeParser parser(text, len);
    return PrefsPtr(static_cast<GlobalPrefs*>(
                        DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), nullptr, true)),
                    &DeletePrefs);
}

DisplayState* FindState(GlobalPrefs* prefs, const WCHAR* path, size_t* indexOut = nullptr)
{
    if (prefs == nullptr || prefs->FileStates == nullptr || path == nullptr) return nullptr;
    for (size_t i = 0; i < prefs->FileStates->Size(); i++) {
        auto* ds = static_cast<DisplayState*>(prefs->FileStates->At(i));
        if (ds->FilePath != nullptr && str::EqI(ds->FilePath, path)) {
            if (indexOut != nullptr) *indexOut = i;
            return ds;
        }
    }
    return nullptr;
}

// An entry's fields as the file holds them (the key is never written).
std::string EntryText(DisplayState* ds)
{
    char* key = ds->DecryptionKey;
    ds->DecryptionKey = nullptr;
    size_t len = 0;
    char* text = SerializeSettings(&gDisplayStateInfo, ds, nullptr, 0, &len);
    ds->DecryptionKey = key;
    std::string out(text != nullptr ? text : "", text != nullptr ? len : 0);
    std::free(text);
    return out;
}

// Another viewer on the same settings folder saved its history since this process read the file:
// the histories are merged by path. An entry only one side changed since then keeps that side's
// state; one both changed keeps this process's, whose save is the newer; one the file holds and
// this process never had is taken in (at the file's place), unless this process removed it and
// the other left it alone. The merge goes into the process's own record, so its next save and its
// history menu agree with the file.
void MergeHistoryFromFile(GlobalPrefs* mine, const char* fileText, size_t fileLen,
                          const std::string* knownText)
{
    if (mine->FileStates == nullptr || !mine->RememberOpenedFiles) return;
    PrefsPtr theirs = PrefsOfText(fileText, fileLen);
    PrefsPtr known = knownText != nullptr ? PrefsOfText(knownText->data(), knownText->size())
                                          : PrefsPtr(nullptr, &DeletePrefs);
    if (!theirs || theirs->FileStates == nullptr) return;
    Vec<void*>* files = theirs->FileStates;
    for (size_t i = 0; i < files->Size(); i++) {
        auto* other = static_cast<DisplayState*>(files->At(i));
        if (other->FilePath == nullptr || other->FilePath[0] == 0) continue;
        DisplayState* before = FindState(known.get(), other->FilePath);
        DisplayState* own = FindState(mine, other->FilePath);
        const std::string otherText = EntryText(other);
        if (own == nullptr) {
            if (before != nullptr && EntryText(before) == otherText) continue;
            files->At(i) = NewDisplayState(u"");
            mine->FileStates->InsertAt(std::min(i, mine->FileStates->Size()), other);
            continue;
        }
        if (before == nullptr) continue;
        const std::string beforeText = EntryText(before);
        if (EntryText(own) != beforeText || otherText == beforeText) continue;
        // Only the other viewer changed it: its saved fields replace this process's, which keeps
        // what is never saved (thumbnail, place in the list, pending seals, the key it learnt).
        std::swap(*own, *other);
        std::swap(own->thumbnail, other->thumbnail);
        std::swap(own->index, other->index);
        std::swap(own->pendingSignatures, other->pendingSignatures);
        std::swap(own->DecryptionKey, other->DecryptionKey);
    }
}

} // namespace

const StructMetadata gFavoriteInfo = TABLE(Favorite, gFavoriteFields, "Name\0PageNo\0PageLabel\0");
const StructMetadata gDisplayStateInfo =
    TABLE(DisplayState, gDisplayStateFields, kDisplayStateNames);
const StructMetadata gGlobalPrefsInfo = TABLE(GlobalPrefs, gGlobalPrefsFields, kGlobalPrefsNames);
const StructMetadata gGlobalPrefsHistoryOnlyInfo =
    TABLE(GlobalPrefs, gGlobalPrefsHistoryOnlyFields, kGlobalPrefsNames);

GlobalPrefs* gGlobalPrefs = nullptr;
void (*gSettingsFileNotice)(const WCHAR* text) = nullptr;
bool gPrefsForcedByHost = false;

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
    gPrefsForcedByHost = false;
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
    const std::u16string target = WideFileBehindLinks(path);
    const std::string target8 = Utf16ToUtf8String(target);
    if (IsReadOnlyFile(target8)) {
        TellOnce(SettingsProblem::ReadOnly, target8, {});
        return false;
    }
    size_t prevLen = 0;
    char* prev = file::ReadAll(target.c_str(), &prevLen);
    if (prev != nullptr && !ParsesWhole(prev, prevLen)) {
        // What cannot be read whole is kept as it is before anything replaces it.
        const std::string aside = KeepAside(target8, prev, prevLen);
        if (aside.empty()) {
            std::free(prev);
            TellOnce(SettingsProblem::NotKeptAside, target8, {});
            return false;
        }
        TellOnce(SettingsProblem::Damaged, target8, aside);
        const bool utf16 = prevLen >= 2 && static_cast<unsigned char>(prev[0]) == 0xFF &&
                           static_cast<unsigned char>(prev[1]) == 0xFE;
        if (!utf16 && !str::IsValidUtf8(prev, prevLen)) {
            const std::string valid = WithValidUtf8(prev, prevLen);
            std::free(prev);
            prev = str::DupN(valid.data(), valid.size());
            prevLen = valid.size();
        }
    }
    // A host's viewer never read the file (it starts from the defaults and forces its own
    // view): what it would save is not the person's. The file's own settings are written back.
    std::unique_ptr<GlobalPrefs, decltype(&DeletePrefs)> asFile(nullptr, &DeletePrefs);
    if (gPrefsForcedByHost && prev != nullptr) {
        KvTreeParser parser(prev, prevLen);
        asFile.reset(static_cast<GlobalPrefs*>(
            DeserializeSettings(&gGlobalPrefsInfo, parser.GetRoot(), nullptr, true)));
    }
    if (!gPrefsForcedByHost && prev != nullptr) {
        std::string known;
        const bool haveKnown = KnownTexts::Get(target8, &known);
        if (!haveKnown || known.size() != prevLen || std::memcmp(known.data(), prev, prevLen) != 0)
            MergeHistoryFromFile(gGlobalPrefs, prev, prevLen, haveKnown ? &known : nullptr);
    }
    GlobalPrefs* source = asFile ? asFile.get() : gGlobalPrefs;
    const StructMetadata* table = &gGlobalPrefsInfo;
    if (!source->RememberStatePerDocument) {
        table = &gGlobalPrefsHistoryOnlyInfo;
        if (source->FileStates != nullptr)
            for (void* ds : *source->FileStates)
                static_cast<DisplayState*>(ds)->UseDefaultState = true;
    }
    size_t len = 0;
    char* text;
    {
        WithheldSecrets withheld(source, prev, prevLen);
        HostForcedAsInFile forced(asFile ? nullptr : gGlobalPrefs, prev, prevLen);
        text = SerializeSettings(table, source, prev, prevLen, &len);
    }
    bool unchanged = prev != nullptr && prevLen == len && std::memcmp(prev, text, len) == 0;
    std::free(prev);
    bool ok = unchanged || FileTransaction::WriteAll(target.c_str(), text, len);
    if (ok) KnownTexts::Remember(target8, text, len);
    std::free(text);
    if (ok && !unchanged) {
        ULONGLONG t = file::GetModificationTime(target.c_str());
        gGlobalPrefs->lastPrefUpdate.dwLowDateTime = static_cast<DWORD>(t);
        gGlobalPrefs->lastPrefUpdate.dwHighDateTime = static_cast<DWORD>(t >> 32);
    }
    return ok;
}

GlobalPrefs* LoadPrefsFromFile(const WCHAR* path)
{
    if (path == nullptr) return nullptr;
    size_t len = 0;
    const std::u16string target = WideFileBehindLinks(path);
    char* text = file::ReadAll(target.c_str(), &len);
    if (text == nullptr) return nullptr;
    KnownTexts::Remember(Utf16ToUtf8String(target), text, len);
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
