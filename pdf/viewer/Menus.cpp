// The viewer's menus: the definition tables, the menu-bar strip's drop-downs and their keyboard
// and mouse navigation, the menu states that follow the document, and the context menus of the
// canvas and the signatures tree.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderedBitmap.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/EbookWindow.h"
#include "pdf/viewer/Toolbar.h"
#include "platform/core/StringConv.h"
#include "platform/sync/Threads.h"

#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t Def(uint32_t id, uint32_t flags)
{
    return static_cast<uint64_t>(id) | (static_cast<uint64_t>(flags) << 32);
}

constexpr uint32_t kNoEbook = MF_NOT_FOR_EBOOK_UI;
constexpr uint32_t kDisk = Perm_DiskAccess << 6;
constexpr uint32_t kInternet = Perm_InternetAccess << 6;
constexpr uint32_t kPrefs = Perm_SavePreferences << 6;
constexpr uint32_t kCopy = Perm_CopySelection << 6;
constexpr uint32_t kFullscreen = Perm_FullscreenAccess << 6;
constexpr uint32_t kRemoveSig = Perm_RemoveSignature << 6;

} // namespace

// clang-format off
const MenuDef menuDefView[16] = {
    {"&Single Page\tCtrl+6", Def(406, 0)},
    {"&Facing\tCtrl+7", Def(407, 0)},
    {"&Book View\tCtrl+8", Def(408, 0)},
    {"Show &pages continuously", Def(409, 0)},
    {kMenuSeparator, Def(0, 0)},
    {"Rotate &Left\tCtrl+Shift+-", Def(411, 0)},
    {"Rotate &Right\tCtrl+Shift++", Def(412, 0)},
    {kMenuSeparator, Def(0, 0)},
    {"Pr&esentation\tCtrl+L", Def(414, kFullscreen)},
    {"F&ullscreen\tCtrl+Shift+L", Def(417, kFullscreen)},
    {kMenuSeparator, Def(0, kFullscreen)},
    {"Show Sidebar\tF12", Def(413, 0)},
    {"Show &Toolbar", Def(415, 0)},
    {kMenuSeparator, Def(0, kCopy)},
    {"Select &All\tCtrl+A", Def(418, kCopy)},
    {"&Copy Selection\tCtrl+C", Def(416, kCopy)},
};

const MenuDef menuDefZoom[19] = {
    {"Fit &Page\tCtrl+0", Def(440, 0)},
    {"&Actual Size\tCtrl+1", Def(441, 0)},
    {"Fit &Width\tCtrl+2", Def(442, 0)},
    {"Fit &Content\tCtrl+3", Def(456, 0)},
    {"Custom &Zoom...\tCtrl+Y", Def(457, 0)},
    {kMenuSeparator, Def(0, 0)},
    {"6400%", Def(443, MF_NO_TRANSLATE)},
    {"3200%", Def(444, MF_NO_TRANSLATE)},
    {"1600%", Def(445, MF_NO_TRANSLATE)},
    {"800%", Def(446, MF_NO_TRANSLATE)},
    {"400%", Def(447, MF_NO_TRANSLATE)},
    {"200%", Def(448, MF_NO_TRANSLATE)},
    {"150%", Def(449, MF_NO_TRANSLATE)},
    {"125%", Def(450, MF_NO_TRANSLATE)},
    {"100%", Def(451, MF_NO_TRANSLATE)},
    {"50%", Def(452, MF_NO_TRANSLATE)},
    {"25%", Def(453, MF_NO_TRANSLATE)},
    {"12.5%", Def(454, MF_NO_TRANSLATE)},
    {"10%", Def(455, MF_NO_TRANSLATE)},
};

const MenuDef menuDefHelp[1] = {{"&About", Def(551, 0)}};

const MenuDef menuDefFavorites[3] = {
    {"Add to favorites", Def(560, 0)},
    {"Remove from favorites", Def(561, 0)},
    {"Show Favorites", Def(562, kDisk)},
};

const MenuDef menuDefContext[12] = {
    {"Confirm Signing", Def(420, 0)},
    {kMenuSeparator, Def(0, 0)},
    {"Rotate Left", Def(421, 0)},
    {"Rotate Right", Def(422, 0)},
    {"Delete", Def(423, 0)},
    {"Remove Signature", Def(425, kRemoveSig)},
    {"&Copy Selection", Def(416, kCopy)},
    {"Copy &Link Address", Def(428, kCopy)},
    {"Copy Co&mment", Def(429, kCopy)},
    {"Copy &Image", Def(427, kCopy)},
    {kMenuSeparator, Def(0, kCopy)},
    {"Select &All", Def(418, kCopy)},
};

const MenuDef menuDefContextStart[4] = {
    {"&Open Document", Def(480, kDisk)},
    {"&Pin Document", Def(481, kDisk | kPrefs)},
    {kMenuSeparator, Def(0, kDisk | kPrefs)},
    {"&Remove Document", Def(482, kDisk | kPrefs)},
};

const MenuDef menuDefSignatureTree[1] = {{"Remove Signature", Def(425, kRemoveSig)}};
const MenuDef menuDefConfirmRemoval[1] = {{"Confirm Removal", Def(426, kRemoveSig)}};
const MenuDef menuDefConfirmDeletion[1] = {{"Confirm Deletion", Def(424, 0)}};

const int kDisabledWithoutDocument[47] = {
    406, 407, 408, 409, 410, 411, 412, 430, 431, 432, 433, 558, 559, 434, 435, 399,
    403, 404, 418, 416, 405, 414, 470, 471, 472, 400, 398, 580,
    440, 441, 442, 443, 444, 445, 446, 447, 448, 449, 450, 451, 452, 453, 454, 455, 456, 457,
    413,
};
// clang-format on

namespace {

struct DropDown {
    const MenuDef* defs;
    size_t count;
};

DropDown DropDownOf(int command)
{
    switch (command) {
    case 390: return {menuDefEbookFile, std::size(menuDefEbookFile)};
    case 391: return {menuDefView, std::size(menuDefView)};
    case 392: return {menuDefEbookGoTo, std::size(menuDefEbookGoTo)};
    case 393: return {menuDefZoom, std::size(menuDefZoom)};
    case 394: return {menuDefEbookSettings, std::size(menuDefEbookSettings)};
    case 395: return {menuDefHelp, std::size(menuDefHelp)};
    default: return {nullptr, 0};
    }
}

bool HasCommand(HMENU menu, UINT id)
{
    return GetMenuState(menu, id, MF_BYCOMMAND) != static_cast<UINT>(-1);
}

// Replaces the entry cmd by a sub-menu of the same title holding the one entry of sub.
void MakeSubmenu(HMENU menu, UINT cmd, const MenuDef* sub)
{
    WCHAR title[128]{};
    if (GetMenuStringW(menu, cmd, title, 128, MF_BYCOMMAND) <= 0) return;
    HMENU popup = BuildMenuFromDefs(sub, 1, CreatePopupMenu(), 0);
    if (GetMenuItemCount(popup) == 0) {
        DestroyMenu(popup);
        return;
    }
    ModifyMenuW(menu, cmd, MF_BYCOMMAND | MF_POPUP, reinterpret_cast<UINT_PTR>(popup), title);
}

// Separators left at the top or the bottom, and two in a row, go.
void TrimSeparators(HMENU menu)
{
    auto isSep = [&](int pos) {
        return (GetMenuState(menu, static_cast<UINT>(pos), MF_BYPOSITION) & MF_SEPARATOR) != 0;
    };
    for (int i = GetMenuItemCount(menu) - 1; i >= 0; i--) {
        int n = GetMenuItemCount(menu);
        if (i >= n || !isSep(i)) continue;
        if (i == 0 || i == n - 1 || isSep(i - 1))
            DeleteMenu(menu, static_cast<UINT>(i), MF_BYPOSITION);
    }
    if (GetMenuItemCount(menu) > 0 && isSep(0)) DeleteMenu(menu, 0, MF_BYPOSITION);
}

long long FileLength(const WCHAR* path)
{
    struct stat st;
    if (path == nullptr || stat(Utf16ToUtf8String(path).c_str(), &st) != 0) return -1;
    return st.st_size;
}

} // namespace

bool SignatureHasLaterRevision(WindowInfo* win, PageElement* signature)
{
    auto* sig = dynamic_cast<PdfSignature*>(signature);
    if (sig == nullptr || win->dm == nullptr) return true;
    long long length = FileLength(win->dm->Engine()->FileName());
    unsigned int revision = sig->GetRevisionSize();
    if (revision == 0xFFFFFFFF) return true;
    return static_cast<long long>(revision) + 5 < length;
}

void MakeRemoveSignatureSubmenu(HMENU menu)
{
    MakeSubmenu(menu, 425, menuDefConfirmRemoval);
}

void UpdateZoomMenu(HMENU menu, int command, bool enabled)
{
    for (const ZoomCommand& z : kZoomCommands)
        EnableMenuItem(menu, static_cast<UINT>(z.cmdId),
                       MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
    CheckMenuRadioItem(menu, 440, 457, command == 451 ? 441 : static_cast<UINT>(command),
                       MF_BYCOMMAND);
    if (command == 451 || command == 441) CheckMenuItem(menu, 451, MF_BYCOMMAND | MF_CHECKED);
}

void UpdateMenuState(WindowInfo* win, HMENU menu, const MenuDef* table)
{
    const bool hasDoc = win != nullptr && win->dm != nullptr;
    if (!hasDoc)
        for (int id : kDisabledWithoutDocument)
            EnableMenuItem(menu, static_cast<UINT>(id), MF_BYCOMMAND | MF_GRAYED);
    // Nothing here takes a document to send by e-mail: the entry says so rather than doing
    // nothing.
    if (!CanSendAsEmailAttachment(win)) EnableMenuItem(menu, 404, MF_BYCOMMAND | MF_GRAYED);
    if (table == menuDefEbookFile) {
        // A drop-down built with its state is brought up to date again as it opens.
        if (GetMenuState(menu, IDM_FILE_HISTORY_FIRST, MF_BYCOMMAND) == static_cast<UINT>(-1))
            AppendRecentFilesToMenu(menu);
    } else if (table == menuDefView) {
        int mode = hasDoc ? win->dm->GetDisplayMode() : DM_AUTOMATIC;
        if (!hasDoc && gGlobalPrefs != nullptr && gGlobalPrefs->DefaultDisplayMode != nullptr)
            mode = DisplayModeFromString(gGlobalPrefs->DefaultDisplayMode, DM_AUTOMATIC);
        int radio = mode == 1 || mode == 4   ? 406
                    : mode == 2 || mode == 5 ? 407
                    : mode == 3 || mode == 6 ? 408
                                             : 0;
        if (radio != 0) CheckMenuRadioItem(menu, 406, 410, static_cast<UINT>(radio), MF_BYCOMMAND);
        CheckMenuItem(menu, 409,
                      MF_BYCOMMAND | (mode >= 4 && mode <= 6 ? MF_CHECKED : MF_UNCHECKED));
        CheckMenuItem(menu, 415, MF_BYCOMMAND | (ToolbarShown() ? MF_CHECKED : MF_UNCHECKED));
        CheckMenuItem(menu, 413,
                      MF_BYCOMMAND | (hasDoc && win->sidebarMode != kSidebarHidden ? MF_CHECKED
                                                                                   : MF_UNCHECKED));
    } else if (table == menuDefZoom) {
        float zoom = hasDoc ? win->dm->GetZoomVirtual()
                     : gGlobalPrefs != nullptr && gGlobalPrefs->DefaultZoom != nullptr
                         ? ZoomFromString(gGlobalPrefs->DefaultZoom, 100)
                         : 100;
        UpdateZoomMenu(menu, ZoomCommandFor(zoom), hasDoc);
    }
}

void ZoomByCommand(WindowInfo* win, int command)
{
    if (win == nullptr || win->dm == nullptr) return;
    float zoom = 100;
    for (const ZoomCommand& z : kZoomCommands)
        if (z.cmdId == command) {
            zoom = z.zoom;
            break;
        }
    ZoomToSelection(win, zoom, false);
}

// --- Keys of the menu entries ---

namespace {

// The key a menu text names after its tab ("Ctrl+Shift++", "F12", "Alt+Left Arrow"); false for
// a text without one.
bool KeyOfMenuText(std::string_view text, ACCEL* accel)
{
    const size_t tab = text.find('\t');
    if (tab == std::string_view::npos) return false;
    std::string_view key = text.substr(tab + 1);
    BYTE mods = FVIRTKEY;
    for (bool more = true; more;) {
        more = false;
        for (auto [name, flag] : {std::pair<std::string_view, BYTE>{"Ctrl+", FCONTROL},
                                  {"Shift+", FSHIFT},
                                  {"Alt+", FALT}})
            if (key.size() > name.size() && key.substr(0, name.size()) == name) {
                mods |= flag;
                key.remove_prefix(name.size());
                more = true;
            }
    }
    WORD vk = 0;
    if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9')))
        vk = static_cast<WORD>(key[0]);
    else if (key == "+")
        vk = VK_OEM_PLUS;
    else if (key == "-")
        vk = VK_OEM_MINUS;
    else if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        const int n = std::atoi(std::string(key.substr(1)).c_str());
        if (n >= 1 && n <= 24) vk = static_cast<WORD>(VK_F1 + n - 1);
    } else {
        static constexpr std::pair<std::string_view, UINT> kNamed[] = {
            {"Left Arrow", VK_LEFT}, {"Right Arrow", VK_RIGHT}, {"Up Arrow", VK_UP},
            {"Down Arrow", VK_DOWN}, {"Home", VK_HOME},         {"End", VK_END},
        };
        for (auto [name, code] : kNamed)
            if (key == name) vk = static_cast<WORD>(code);
    }
    if (vk == 0) return false;
    *accel = ACCEL{mods, vk, 0};
    return true;
}

// Keys that do what another entry's key does, as people expect from other programs.
constexpr ACCEL kAlternateKeys[] = {
    {FVIRTKEY | FCONTROL, VK_INSERT, 416},         // copy
    {FVIRTKEY | FCONTROL, VK_OEM_PLUS, CmdZoomIn}, // Ctrl+= (the key of "+")
    {FVIRTKEY | FCONTROL, VK_OEM_MINUS, CmdZoomOut}, {FVIRTKEY | FCONTROL, VK_ADD, CmdZoomIn},
    {FVIRTKEY | FCONTROL, VK_SUBTRACT, CmdZoomOut},  {FVIRTKEY, VK_F1 + 2, CmdFindNext},
    {FVIRTKEY | FSHIFT, VK_F1 + 2, CmdFindPrev},
};

// The menu entry of a command among the frame's drop-downs, null when none has it.
const MenuDef* FrameMenuEntry(int command)
{
    for (int dropDown = CmdMenuBarFirst; dropDown < CmdMenuBarFirst + 6; ++dropDown) {
        DropDown d = DropDownOf(dropDown);
        for (size_t i = 0; i < d.count; ++i)
            if (static_cast<int>(d.defs[i].idAndFlags & 0xFFFFFFFF) == command) return &d.defs[i];
    }
    return nullptr;
}

// The keys the entries show, for their commands: all but the entries the window never shows
// (excluded) and the unmodified arrows, Home and End, which belong to the control that has the
// focus (the page and find boxes move their caret; the windows' own keys give them their
// commands).
void AppendMenuKeys(const MenuDef* defs, size_t count, uint32_t excluded, std::vector<ACCEL>& keys)
{
    for (size_t i = 0; i < count; ++i) {
        ACCEL a{};
        if ((static_cast<uint32_t>(defs[i].idAndFlags >> 32) & excluded) != 0 ||
            !KeyOfMenuText(defs[i].title, &a))
            continue;
        if ((a.fVirt & (FCONTROL | FALT)) == 0 && a.key >= VK_END && a.key <= VK_DOWN) continue;
        a.cmd = static_cast<WORD>(defs[i].idAndFlags & 0xFFFF);
        keys.push_back(a);
    }
}

// The e-book window's drop-downs that carry keys.
const DropDown kEbookDropDowns[] = {
    {menuDefEbookFile, std::size(menuDefEbookFile)},
    {menuDefEbookView, std::size(menuDefEbookView)},
    {menuDefEbookGoTo, std::size(menuDefEbookGoTo)},
};

HACCEL AcceleratorTable(std::vector<ACCEL> keys)
{
    return CreateAcceleratorTableW(keys.data(), static_cast<int>(keys.size()));
}

HACCEL FrameAcceleratorTable()
{
    static HACCEL table = AcceleratorTable(FrameAccelerators());
    return table;
}

HACCEL EbookAcceleratorTable()
{
    static HACCEL table = AcceleratorTable(EbookAccelerators());
    return table;
}

} // namespace

std::vector<ACCEL> FrameAccelerators()
{
    std::vector<ACCEL> keys;
    for (int dropDown = CmdMenuBarFirst; dropDown < CmdMenuBarFirst + 6; ++dropDown) {
        DropDown d = DropDownOf(dropDown);
        AppendMenuKeys(d.defs, d.count, 0, keys);
    }
    keys.insert(keys.end(), std::begin(kAlternateKeys), std::end(kAlternateKeys));
    return keys;
}

std::vector<ACCEL> EbookAccelerators()
{
    std::vector<ACCEL> keys;
    for (const DropDown& d : kEbookDropDowns)
        AppendMenuKeys(d.defs, d.count, MF_NOT_FOR_EBOOK_UI, keys);
    return keys;
}

bool IsEbookCommandOfferedToKeys(int command)
{
    for (const DropDown& d : kEbookDropDowns)
        for (size_t i = 0; i < d.count; ++i)
            if (static_cast<int>(d.defs[i].idAndFlags & 0xFFFFFFFF) == command)
                return IsMenuDefOffered(d.defs[i], MF_NOT_FOR_EBOOK_UI);
    return true;
}

bool IsCommandOfferedToKeys(WindowInfo* win, int command)
{
    if (win == nullptr) return false;
    // The entry's policy bits and exclusions, as they stand now: the page may have changed them.
    if (const MenuDef* entry = FrameMenuEntry(command);
        entry != nullptr && !IsMenuDefOffered(*entry, 0))
        return false;
    // A toolbar button the page hid takes its command's key with it.
    for (const ToolbarButtonInfo& button : gToolbarButtons)
        if (button.cmdId == command && button.flags == kToolbarHidden) return false;
    if (command == 413 && win->sidebarPolicy == kSidebarPolicyNever) return false;
    return true;
}

bool TranslateFrameAccelerator(MSG* msg, WindowInfo* only)
{
    if (msg == nullptr || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN))
        return false;
    WindowInfo* win = nullptr;
    {
        std::lock_guard<std::mutex> guard(WindowListLock());
        for (WindowInfo* w : WindowList())
            if ((only == nullptr || w == only) && w->hwndFrame != nullptr &&
                (msg->hwnd == w->hwndFrame || IsChild(w->hwndFrame, msg->hwnd))) {
                win = w;
                break;
            }
    }
    if (win == nullptr) {
        // An e-book window's keys, before the window's own (which take G and Q bare).
        if (only != nullptr) return false;
        EbookWindow* book = FindEbookWindowByHwnd(GetAncestor(msg->hwnd, GA_ROOT));
        HACCEL table = book != nullptr ? EbookAcceleratorTable() : nullptr;
        return table != nullptr && TranslateAcceleratorW(book->hwndFrame, table, msg) != 0;
    }
    // Escape leaves full screen and presentation; otherwise it is the canvas's own key.
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE &&
        (win->fullscreen || win->presentation != 0)) {
        SendMessageW(win->hwndFrame, WM_COMMAND, MAKEWPARAM(win->fullscreen ? 417 : 414, 1), 0);
        return true;
    }
    HACCEL table = FrameAcceleratorTable();
    return table != nullptr && TranslateAcceleratorW(win->hwndFrame, table, msg) != 0;
}

HMENU BuildMenuBarDropDown(WindowInfo* win, int command)
{
    DropDown d = DropDownOf(command);
    if (d.defs == nullptr) return nullptr;
    HMENU menu = BuildMenuFromDefs(d.defs, d.count, CreatePopupMenu(), 0);
    UpdateMenuState(win, menu, d.defs);
    return menu;
}

// --- The strip's drop-downs ---

namespace {

struct MenuBarState {
    HWND strip = nullptr;
    HWND frame = nullptr;
    int current = 0;
    int last = 0;
    int count = 6;
    HHOOK hook = nullptr;
} gMenuBar;

void SetStripButton(int index, bool pressed)
{
    TBBUTTONINFOW info{};
    info.cbSize = sizeof info;
    info.dwMask = TBIF_STATE;
    info.fsState = pressed ? TBSTATE_CHECKED | TBSTATE_PRESSED | TBSTATE_ENABLED : TBSTATE_ENABLED;
    SendMessageW(gMenuBar.strip, TB_SETBUTTONINFOW, static_cast<WPARAM>(CmdMenuBarFirst + index),
                 reinterpret_cast<LPARAM>(&info));
}

bool StripButtonPressed(int index)
{
    LRESULT state =
        SendMessageW(gMenuBar.strip, TB_GETSTATE, static_cast<WPARAM>(CmdMenuBarFirst + index), 0);
    return state != -1 && (state & TBSTATE_PRESSED) != 0;
}

// The strip button under a screen point, or -1.
int StripButtonAt(POINT screen)
{
    if (gMenuBar.strip == nullptr) return -1;
    POINT pt = screen;
    ScreenToClient(gMenuBar.strip, &pt);
    for (int i = 0; i < gMenuBar.count; i++) {
        RECT rc{};
        SendMessageW(gMenuBar.strip, TB_GETRECT, static_cast<WPARAM>(CmdMenuBarFirst + i),
                     reinterpret_cast<LPARAM>(&rc));
        if (PtInRect(&rc, pt)) return i;
    }
    return -1;
}

void SwitchDropDown(int index)
{
    SetStripButton(index, true);
    SendMessageW(gMenuBar.frame, WM_CANCELMODE, 0, 0);
    PostMessageW(gMenuBar.frame, WM_COMMAND, static_cast<WPARAM>(CmdMenuBarFirst + index), 0);
    gMenuBar.last = index;
}

LRESULT MenuBarMessageHook(int code, WPARAM wp, LPARAM lp)
{
    auto* msg = reinterpret_cast<MSG*>(lp);
    if (code < 0 || msg == nullptr) return CallNextHookEx(gMenuBar.hook, code, wp, lp);
    if (msg->message == WM_KEYDOWN) {
        if (msg->wParam == VK_RIGHT || msg->wParam == VK_LEFT) {
            int n = gMenuBar.count;
            gMenuBar.current = (gMenuBar.current + (msg->wParam == VK_RIGHT ? 1 : n - 1)) % n;
            SwitchDropDown(gMenuBar.current);
            SendMessageW(gMenuBar.strip, TB_SETHOTITEM, static_cast<WPARAM>(gMenuBar.current), 0);
            return 1;
        }
        gMenuBar.last = gMenuBar.current;
        return CallNextHookEx(gMenuBar.hook, code, wp, lp);
    }
    if (msg->message == WM_LBUTTONDOWN || msg->message == WM_MOUSEMOVE) {
        POINT pt{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
        if (msg->hwnd != nullptr) ClientToScreen(msg->hwnd, &pt);
        int index = StripButtonAt(pt);
        if (msg->message == WM_MOUSEMOVE)
            SendMessageW(gMenuBar.strip, TB_SETHOTITEM, static_cast<WPARAM>(-1), 0);
        if (index < 0) return CallNextHookEx(gMenuBar.hook, code, wp, lp);
        if (msg->message == WM_LBUTTONDOWN) {
            if (StripButtonPressed(index)) {
                PostMessageW(gMenuBar.frame, WM_CANCELMODE, 0, 0);
            } else {
                SetStripButton(index, false);
                gMenuBar.current = index;
                SwitchDropDown(index);
            }
            return 1;
        }
        gMenuBar.current = index;
        if (!StripButtonPressed(index)) {
            for (int i = 0; i < gMenuBar.count; i++)
                SetStripButton(i, false);
            SwitchDropDown(index);
        }
    }
    return CallNextHookEx(gMenuBar.hook, code, wp, lp);
}

} // namespace

LRESULT MenuBarCustomDraw(HWND strip, NMCUSTOMDRAW* cd)
{
    if (cd->dwDrawStage == CDDS_PREPAINT) {
        RECT rc{};
        GetClientRect(strip, &rc);
        FillRectColor(cd->hdc, rc, kToolbarBackColor);
        return CDRF_NOTIFYITEMDRAW;
    }
    if (cd->dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
    if ((cd->uItemState & (CDIS_HOT | CDIS_SELECTED)) == 0) return CDRF_DODEFAULT;
    RECT r = cd->rc;
    FillRectColor(cd->hdc, r, GetSysColor(COLOR_MENUHILIGHT));
    FrameRectColor(cd->hdc, r, GetSysColor(COLOR_HIGHLIGHT));
    WCHAR text[128]{};
    SendMessageW(strip, TB_GETBUTTONTEXTW, cd->dwItemSpec, reinterpret_cast<LPARAM>(text));
    text[127] = 0;
    auto font = reinterpret_cast<HFONT>(SendMessageW(strip, WM_GETFONT, 0, 0));
    HGDIOBJ oldFont = font != nullptr ? SelectObject(cd->hdc, font) : nullptr;
    COLORREF oldColor = SetTextColor(cd->hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    int oldMode = SetBkMode(cd->hdc, TRANSPARENT);
    DrawTextW(cd->hdc, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SetBkMode(cd->hdc, oldMode);
    SetTextColor(cd->hdc, oldColor);
    if (oldFont != nullptr) SelectObject(cd->hdc, oldFont);
    return CDRF_SKIPDEFAULT;
}

void OpenMenuBarDropDown(WindowInfo* win, HWND frame, int command)
{
    if (command < CmdMenuBarFirst || command > CmdMenuBarFirst + 5) return;
    gMenuBar.strip = win != nullptr ? win->hwndMenuBar : nullptr;
    gMenuBar.frame = frame;
    gMenuBar.current = command - CmdMenuBarFirst;
    RECT rc{};
    if (gMenuBar.strip != nullptr) {
        SetStripButton(gMenuBar.current, true);
        SendMessageW(gMenuBar.strip, TB_GETRECT, static_cast<WPARAM>(command),
                     reinterpret_cast<LPARAM>(&rc));
        MapWindowPoints(gMenuBar.strip, nullptr, reinterpret_cast<POINT*>(&rc), 2);
    }
    HMENU menu = BuildMenuBarDropDown(win, command);
    gMenuBar.hook =
        SetWindowsHookExW(WH_MSGFILTER, MenuBarMessageHook, nullptr, GetCurrentThreadId());
    TPMPARAMS params{};
    params.cbSize = sizeof params;
    params.rcExclude = rc;
    TrackPopupMenuEx(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_VERTICAL, rc.left, rc.bottom, frame,
                     &params);
    UnhookWindowsHookEx(gMenuBar.hook);
    gMenuBar.hook = nullptr;
    DestroyMenu(menu);
    if (gMenuBar.strip != nullptr) SetStripButton(command - CmdMenuBarFirst, false);
}

void OnFrameInitMenuPopup(WindowInfo* win, HMENU popup)
{
    if (popup == nullptr) return;
    const UINT first = GetMenuItemID(popup, 0);
    const MenuDef* tables[] = {menuDefEbookFile, menuDefView,          menuDefEbookGoTo,
                               menuDefZoom,      menuDefEbookSettings, menuDefHelp};
    for (const MenuDef* t : tables)
        if (first == static_cast<UINT>(t[0].idAndFlags & 0xFFFFFFFF)) {
            UpdateMenuState(win, popup, t);
            return;
        }
    if (win == nullptr || win->dm == nullptr)
        for (int id : kDisabledWithoutDocument)
            EnableMenuItem(popup, static_cast<UINT>(id), MF_BYCOMMAND | MF_GRAYED);
}

// --- Context menus ---

HMENU BuildCanvasContextMenu(WindowInfo* win, PageElement* element)
{
    HMENU menu = BuildMenuFromDefs(menuDefContext, std::size(menuDefContext), CreatePopupMenu(), 0);
    const int type = element != nullptr ? static_cast<int>(element->GetType()) : -1;
    std::unique_ptr<WCHAR, decltype(&free)> value(
        element != nullptr ? element->GetValue() : nullptr, &free);
    const bool link = type == static_cast<int>(PageElementType::Link);
    const bool comment = type == static_cast<int>(PageElementType::Comment);
    const bool image = type == static_cast<int>(PageElementType::Image);
    const bool signature = type == static_cast<int>(PageElementType::Signature);
    const bool preview = type == static_cast<int>(PageElementType::PreviewSignature);
    auto keepIf = [&](UINT id, bool keep) {
        if (!keep) DeleteMenu(menu, id, MF_BYCOMMAND);
    };
    keepIf(428, link && value && *value);
    keepIf(429, comment && value && *value);
    keepIf(427, image);
    keepIf(425, signature);
    keepIf(420, preview);
    keepIf(421, preview);
    keepIf(422, preview);
    keepIf(423, preview);
    keepIf(416, !signature && !preview);
    keepIf(418, !signature && !preview);
    TrimSeparators(menu);

    if (signature && HasCommand(menu, 425)) {
        if (SignatureHasLaterRevision(win, element))
            EnableMenuItem(menu, 425, MF_BYCOMMAND | MF_GRAYED);
        else
            MakeRemoveSignatureSubmenu(menu);
    }
    if (preview) {
        int flags = element->GetFlags();
        EnableMenuItem(menu, 420, MF_BYCOMMAND | ((flags & 1) == 0 ? MF_ENABLED : MF_GRAYED));
        EnableMenuItem(menu, 421, MF_BYCOMMAND | ((flags & 2) == 0 ? MF_ENABLED : MF_GRAYED));
        EnableMenuItem(menu, 422, MF_BYCOMMAND | ((flags & 2) == 0 ? MF_ENABLED : MF_GRAYED));
        if ((flags & 4) == 0)
            MakeSubmenu(menu, 423, menuDefConfirmDeletion);
        else
            EnableMenuItem(menu, 423, MF_BYCOMMAND | MF_GRAYED);
    }
    if (HasCommand(menu, 416) && !win->showSelection)
        EnableMenuItem(menu, 416, MF_BYCOMMAND | MF_GRAYED);
    if (GetMenuItemCount(menu) == 0) {
        DestroyMenu(menu);
        return nullptr;
    }
    return menu;
}

void ShowCanvasContextMenu(WindowInfo* win, int x, int y)
{
    if (win == nullptr || win->dm == nullptr) return;
    std::unique_ptr<PageElement> element{win->dm->GetElementAtPos(PointI{x, y})};
    HMENU menu = BuildCanvasContextMenu(win, element.get());
    if (menu == nullptr) return;
    POINT pt{x, y};
    ClientToScreen(win->hwndCanvas, &pt);
    int cmd = TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, win->hwndFrame,
                               nullptr);
    DestroyMenu(menu);
    const LPARAM elementArg = reinterpret_cast<LPARAM>(element.get());
    switch (cmd) {
    case 399:
    case 400:
    case 405:
    case 413:
    case 416:
    case 418: SendMessageW(win->hwndFrame, WM_COMMAND, static_cast<WPARAM>(cmd), 0); break;
    case 420:
    case 421:
    case 422:
    case 424:
    case 426: OnFrameCommand(win, win->hwndFrame, static_cast<WPARAM>(cmd), elementArg); break;
    case 427: {
        std::unique_ptr<RenderedBitmap> bmp{element ? element->GetImage() : nullptr};
        if (bmp) CopyImageToClipboard(bmp->GetBitmap());
        break;
    }
    case 428:
    case 429: {
        std::unique_ptr<WCHAR, decltype(&free)> value(element ? element->GetValue() : nullptr,
                                                      &free);
        if (value) CopyTextToClipboard(value.get());
        break;
    }
    default: break;
    }
}

void ShowSignatureTreeMenu(WindowInfo* win, HWND tree, DocTosItem* item, int x, int y)
{
    if (win == nullptr || win->dm == nullptr || item == nullptr) return;
    HMENU menu = BuildMenuFromDefs(menuDefSignatureTree, 1, CreatePopupMenu(), 0);
    if (GetMenuItemCount(menu) == 0) {
        DestroyMenu(menu);
        return;
    }
    PageDestination* link = item->GetLink();
    auto* sig = dynamic_cast<PdfSignature*>(link);
    if (sig != nullptr && !SignatureHasLaterRevision(win, sig))
        MakeRemoveSignatureSubmenu(menu);
    else
        EnableMenuItem(menu, 425, MF_BYCOMMAND | MF_GRAYED);
    int cmd = TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, x, y, tree, nullptr);
    DestroyMenu(menu);
    if (cmd == 426)
        OnFrameCommand(win, win->hwndFrame, 426,
                       reinterpret_cast<LPARAM>(static_cast<PageElement*>(sig)));
}
