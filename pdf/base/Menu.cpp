/*
 * Turns the definition tables into menus and adds the entries that depend on the user's files and
 * settings. RebuildFileMenu lays down the fixed File entries first, because the recent files and
 * external viewers are then inserted in front of Exit and Properties, found by command. Both the
 * menu and GetExternalViewerArgs pick viewers with ViewerApplies, so a chosen command can be
 * traced back to its viewer. ViewWithExternalViewer launches the result.
 */
#include "pdf/base/Menu.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinFile.h"

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

// Releases with free, so a HeapPtr may hold only malloc-style memory, such as the strings the str
// functions return here.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;

constexpr uint64_t Def(uint32_t id, uint32_t high)
{
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. Def(399,
    // 0x88) holds command 399, exclusion flag 0x8 and, from 0x88 >> 6, policy bit 0x2.
    return static_cast<uint64_t>(high) << 32 | id;
}

bool IsExistingFile(const WCHAR* path)
{
    HeapPtr<char> utf8(path != nullptr ? str::ToUtf8(path) : nullptr);
    struct stat st {};
    // A null path, a failed stat and anything but a regular file, such as a directory, all give
    // false.
    return utf8 && stat(utf8.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the viewer can be offered for the file at all.
bool ViewerApplies(const ExternalViewer* ev, const WCHAR* filePath)
{
    if (ev == nullptr || ev->CommandLine == nullptr || *ev->CommandLine == 0) return false;
    const WCHAR* filter = ev->Filter;
    if (filter == nullptr || *filter == 0 || str::Eq(filter, u"*")) return true;
    return path::MatchFilter(filePath, filter);
}

Vec<void*>* Viewers()
{
    return gGlobalPrefs != nullptr ? gGlobalPrefs->ExternalViewers : nullptr;
}

} // namespace

// clang-format off
const MenuDef menuDefEbookFile[11] = {
    {"&Open...\tCtrl+O", Def(IDM_OPEN, 0x80)},
    {"&Close\tCtrl+W", Def(398, 0x80)},
    {"&Save As...\tCtrl+S", Def(399, 0x88)},
    {"Re&name...\tF2", Def(580, 0x88)},
    {"&Print...\tCtrl+P", Def(400, 0x408)},
    {kMenuSeparator, Def(0, 0x80)},
    {"Send by &E-mail...", Def(404, 0x88)},
    {kMenuSeparator, Def(0, 0x88)},
    {"P&roperties\tCtrl+D", Def(IDM_PROPERTIES, 0)},
    {kMenuSeparator, Def(0, 0)},
    {"E&xit\tCtrl+Q", Def(IDM_EXIT, 0)},
};

const MenuDef menuDefEbookView[4] = {
    {"&Single Page\tCtrl+6", Def(IDM_VIEW_SINGLE_PAGE, 0)},
    {"&Facing\tCtrl+7", Def(IDM_VIEW_FACING, 0)},
    {kMenuSeparator, Def(0, 0)},
    {"F&ullscreen\tCtrl+L", Def(417, 0)},
};

// Under the e-book filter only the five page commands remain. The separators carry the same 0x8 as
// the entries around them, so none is left over at the end.
const MenuDef menuDefEbookGoTo[10] = {
    {"&Next Page\tRight Arrow", Def(430, 0)},
    {"&Previous Page\tLeft Arrow", Def(431, 0)},
    {"&First Page\tHome", Def(432, 0)},
    {"&Last Page\tEnd", Def(433, 0)},
    {"Pa&ge...\tCtrl+G", Def(434, 0)},
    {kMenuSeparator, Def(0, 0x8)},
    {"&Back\tAlt+Left Arrow", Def(558, 0x8)},
    {"F&orward\tAlt+Right Arrow", Def(559, 0x8)},
    {kMenuSeparator, Def(0, 0x8)},
    {"Fin&d...\tCtrl+F", Def(435, 0x8)},
};

// The flags shift down to policy bits 1, 2 and 4 for the last three entries; the language entry
// needs none.
const MenuDef menuDefEbookSettings[4] = {
    {"Change Language", Def(553, 0)},
    {"Time Stamp", Def(801, 0x40)},
    {"Signature Appearance", Def(802, 0x80)},
    {"&Options...", Def(552, 0x100)},
};
// clang-format on

bool IsMenuDefOffered(const MenuDef& def, uint32_t filter)
{
    if (gPluginMode) filter |= MF_PLUGIN_MODE_ONLY_NOT;
    const auto high = static_cast<uint32_t>(def.idAndFlags >> 32);
    const uint32_t perms = high >> 6;
    // One matching exclusion flag is enough to hide an entry, while all of its policy bits must be
    // granted; an entry without policy bits passes. The filter is matched against the whole high
    // word, so it should hold only exclusion flags, not policy bits.
    return (high & filter) == 0 && (perms & gPolicyRestrictions) == perms;
}

HMENU BuildMenuFromDefs(const MenuDef* defs, size_t count, HMENU menu, uint32_t filter)
{
    // Starting as true drops a leading separator. Hidden entries leave the flag alone, so the
    // separators on both sides of a hidden group shrink to one. A trailing separator is not
    // removed.
    bool lastWasSeparator = true;
    for (size_t i = 0; i < count; i++) {
        const MenuDef& def = defs[i];
        const auto high = static_cast<uint32_t>(def.idAndFlags >> 32);
        if (!IsMenuDefOffered(def, filter)) continue;
        if (str::Eq(def.title, kMenuSeparator)) {
            if (!lastWasSeparator) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            lastWasSeparator = true;
            continue;
        }
        const auto id = static_cast<UINT>(def.idAndFlags & 0xFFFFFFFF);
        if ((high & MF_NO_TRANSLATE) != 0) {
            HeapPtr<WCHAR> title(str::ToWide(def.title, CP_UTF8));
            AppendMenuW(menu, MF_STRING, id, title.get());
        } else {
            AppendMenuW(menu, MF_STRING, id, TranslateString(def.title));
        }
        lastWasSeparator = false;
    }
    return menu;
}

HMENU BuildEbookMenu(const WCHAR* docPath)
{
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    RebuildFileMenu(file, docPath);
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), TranslateString("&File"));
    struct Popup {
        const char* title;
        const MenuDef* defs;
        size_t count;
    } const popups[] = {
        {"&View", menuDefEbookView, std::size(menuDefEbookView)},
        {"&Go To", menuDefEbookGoTo, std::size(menuDefEbookGoTo)},
        {"&Settings", menuDefEbookSettings, std::size(menuDefEbookSettings)},
    };
    for (const Popup& p : popups) {
        HMENU m = BuildMenuFromDefs(p.defs, p.count, CreatePopupMenu(), MF_NOT_FOR_EBOOK_UI);
        AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(m), TranslateString(p.title));
    }
    return bar;
}

void RebuildFileMenu(HMENU menu, const WCHAR* docPath)
{
    // Each deletion moves the remaining entries up, so position 0 is always the next one. A count
    // of -1, which signals an error, also ends the loop.
    while (GetMenuItemCount(menu) > 0)
        DeleteMenu(menu, 0, MF_BYPOSITION);
    // Must run before the two calls below, which need Exit and Properties in place. With the
    // policy bit granted, the e-book filter leaves Open, Close, Properties and Exit with two
    // separators.
    BuildMenuFromDefs(menuDefEbookFile, std::size(menuDefEbookFile), menu, MF_NOT_FOR_EBOOK_UI);
    AppendRecentFilesToMenu(menu);
    AppendExternalViewersToMenu(menu, docPath);
}

void UpdateEbookMenu(HMENU popup, const WCHAR* docPath, bool singlePage)
{
    // Popups are told apart by their first command, taken from entry 0 of the tables. That entry
    // therefore has to be offered and must differ between popups.
    const UINT first = GetMenuItemID(popup, 0);
    if (first == static_cast<UINT>(menuDefEbookFile[0].idAndFlags & 0xFFFFFFFF))
        RebuildFileMenu(popup, docPath);
    else if (first == static_cast<UINT>(menuDefEbookView[0].idAndFlags & 0xFFFFFFFF))
        CheckMenuRadioItem(popup, IDM_VIEW_SINGLE_PAGE, IDM_VIEW_LAST_LAYOUT,
                           singlePage ? IDM_VIEW_SINGLE_PAGE : IDM_VIEW_FACING, MF_BYCOMMAND);
}

void AppendRecentFilesToMenu(HMENU menu)
{
    if (!HasPermission(Perm_DiskAccess) || gGlobalPrefs == nullptr ||
        gGlobalPrefs->FileStates == nullptr)
        return;
    Vec<void*>& states = *gGlobalPrefs->FileStates;
    int i = 0;
    for (; i < kMaxRecentFiles && static_cast<size_t>(i) < states.Size(); i++) {
        auto* ds = static_cast<DisplayState*>(states.At(static_cast<size_t>(i)));
        // Ends the list instead of skipping the entry, so the offset of a command from
        // IDM_FILE_HISTORY_FIRST stays the entry's position in FileStates.
        if (ds == nullptr || ds->IsMissing) break;
        InsertRecentFileMenuItem(menu, ds->FilePath, i);
    }
    // Inserted last and also before Exit, so it lands between the files and Exit.
    if (i > 0) InsertMenuW(menu, IDM_EXIT, MF_BYCOMMAND | MF_SEPARATOR, 0, nullptr);
}

void InsertRecentFileMenuItem(HMENU menu, const WCHAR* path, int index)
{
    // A "&" of the name is no accelerator.
    HeapPtr<WCHAR> name(str::Replace(PathFileNamePart(path), u"&", u"&&"));
    // Keeps the accelerator to one digit: indexes 0 to 8 show 1 to 9, and index 9 shows 0.
    HeapPtr<WCHAR> text(str::Format(u"&%d) %s", (index + 1) % 10, name.get()));
    InsertMenuW(menu, IDM_EXIT, MF_BYCOMMAND | MF_STRING,
                IDM_FILE_HISTORY_FIRST + static_cast<UINT>(index), text.get());
}

void AppendExternalViewersToMenu(HMENU menu, const WCHAR* filePath)
{
    Vec<void*>* viewers = Viewers();
    if (viewers == nullptr || viewers->IsEmpty() || !HasPermission(Perm_DiskAccess) ||
        !IsExistingFile(filePath))
        return;
    UINT inserted = 0;
    // The limit counts inserted entries, not configured ones. Ten of them use the commands 500 to
    // 509, right up to where the recent files begin at 510.
    for (size_t i = 0; i < viewers->Size() && inserted < kMaxExternalViewers; i++) {
        auto* ev = static_cast<ExternalViewer*>(viewers->At(i));
        if (!ViewerApplies(ev, filePath)) continue;
        HeapPtr<WCHAR> appName;
        const WCHAR* name = ev->Name;
        if (name == nullptr || *name == 0) {
            WStrList parts;
            SplitCommandLine(ev->CommandLine, parts, 2);
            if (parts.IsEmpty()) continue;
            const WCHAR* base = PathFileNamePart(parts.At(0));
            // A viewer without a name is shown by its program's file name without the extension:
            // reader.exe becomes "reader".
            appName.reset(str::DupN(base, static_cast<size_t>(PathExtensionPart(base) - base)));
            name = appName.get();
        }
        HeapPtr<WCHAR> text(str::Format(TranslateString("Open in %s"), name));
        // Each entry goes directly before Properties, so the viewers keep the order of the
        // settings.
        InsertMenuW(menu, IDM_PROPERTIES, MF_BYCOMMAND | MF_STRING,
                    IDM_OPEN_WITH_EXTERNAL_FIRST + inserted, text.get());
        inserted++;
    }
    if (inserted > 0) InsertMenuW(menu, IDM_PROPERTIES, MF_BYCOMMAND | MF_SEPARATOR, 0, nullptr);
}

// All checks come before the first append, so argv is unchanged when this returns false.
bool GetExternalViewerArgs(size_t index, const WCHAR* filePath, int pageNo, WStrList& argv)
{
    Vec<void*>* viewers = Viewers();
    if (viewers == nullptr || !HasPermission(Perm_DiskAccess) || !IsExistingFile(filePath))
        return false;
    // The index counts only the viewers that apply, as the menu does.
    for (size_t i = 0; i <= index && i < viewers->Size(); i++)
        if (!ViewerApplies(static_cast<ExternalViewer*>(viewers->At(i)), filePath)) index++;
    // The loop has raised index by one for each viewer passed over. If the first of three does not
    // apply, index 1 has become 2, the third viewer; if too few apply, index ends beyond the list.
    if (index >= viewers->Size()) return false;
    auto* ev = static_cast<ExternalViewer*>(viewers->At(index));

    WStrList parts;
    SplitCommandLine(ev->CommandLine, parts, 2);
    // The program is checked as a file path, so a bare name that only a search path would resolve
    // is refused.
    if (parts.IsEmpty() || !IsExistingFile(parts.At(0))) return false;
    WStrList args;
    // The second part is the rest of the command line. It is split before the path goes in, so
    // blanks in the path cannot divide an argument.
    if (parts.Size() > 1) SplitCommandLine(parts.At(1), args);
    HeapPtr<WCHAR> page(str::Format(u"%d", pageNo));
    bool hasPath = false;
    for (size_t i = 0; i < args.Size(); i++) {
        // The page is filled in before the path; the other way round, a "%p" within the file's own
        // path would be replaced too.
        HeapPtr<WCHAR> withPage(str::Replace(args.At(i), u"%p", page.get()));
        WCHAR* done = withPage.get();
        if (std::u16string_view(done).find(u"%1") != std::u16string_view::npos) {
            hasPath = true;
            done = str::Replace(done, u"%1", filePath);
        } else {
            // Hands the string over to the list; in the other branch withPage still owns the
            // intermediate one and frees it.
            done = withPage.release();
        }
        // Assigning to the slot replaces only the pointer, so the old string is freed first.
        free(args.At(i));
        args.At(i) = done;
    }
    argv.Append(str::Dup(parts.At(0)));
    for (size_t i = 0; i < args.Size(); i++)
        argv.Append(str::Dup(args.At(i)));
    // With the parameters "-page %p" and page 5, argv becomes the program, "-page", "5" and the
    // path. With "-page %p %1" the path is already in place and is not added again.
    if (!hasPath) argv.Append(str::Dup(filePath));
    return true;
}

// The index is the offset of a menu command from IDM_OPEN_WITH_EXTERNAL_FIRST. False means that
// the arguments were refused or that LaunchArguments returned false.
bool ViewWithExternalViewer(size_t index, const WCHAR* filePath, int pageNo)
{
    WStrList argv;
    if (!GetExternalViewerArgs(index, filePath, pageNo, argv)) return false;
    return LaunchArguments(argv.LendData(), argv.Size());
}
