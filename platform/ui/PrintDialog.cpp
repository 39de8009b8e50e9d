// The print dialog: the server's printers, copies and collation, the pages to print, and the
// caller's property pages on tabs below them, each a child dialog told of apply by PSN_APPLY.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/print/WinSpool.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/CommDlg.h"
#include "platform/ui/DialogTemplate.h"
#include "platform/ui/ObjStream.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace ui_internal;

namespace {

// The dialog's own words in the thread's interface language (the program's choice, else the
// locale's), as the pages the program adds to it speak the program's.
struct Text {
    // The order is the one the initialisers below rely on: English, simplified Chinese,
    // traditional Chinese.
    LPCWSTR en, cn, tw;
};
// Picks by primary language first, so every non-Chinese language gets English; the full language
// id matters only within Chinese, where Taiwan and Hong Kong get the traditional text and the rest
// the simplified. The pointer is to a literal, so callers may keep it.
LPCWSTR Say(const Text& t)
{
    const LANGID lang = GetThreadUILanguage();
    if (PRIMARYLANGID(lang) != LANG_CHINESE) return t.en;
    return lang == LANG_CHINESE_TAIWAN || lang == LANG_CHINESE_HONG_KONG ? t.tw : t.cn;
}
constexpr Text kCaption{u"Print", u"打印", u"列印"};
constexpr Text kPageTab{u"Page", u"页面", u"頁面"};
constexpr Text kBadRanges{u"Enter pages as numbers and ranges within the document, such as 1-3,5.",
                          u"请输入文档内的页码和页码范围，例如 1-3,5。",
                          u"請輸入文件內的頁碼和頁碼範圍，例如 1-3,5。"};
constexpr Text kUnusable{u"The printer cannot be used.", u"无法使用该打印机。",
                         u"無法使用該印表機。"};

// The state of one run of the dialog. It sits on PrintDlgExW's stack for the whole modal loop and
// reaches PrintDialogProc through DWLP_USER.
struct PrintDialog {
    // The caller's structure, not owned. InitDialog only reads it; Collect writes the choices
    // back.
    LPPRINTDLGEXW pd;
    std::vector<std::u16string> printers; // the default first
    std::vector<HWND> pages;              // the property pages' dialogs
    // What ParseRanges last read; Collect copies it into the caller's array once everything else
    // has succeeded.
    std::vector<PRINTPAGERANGE> ranges;
    // Set once an Apply has gone through, and not cleared by a later cancel.
    bool applied = false;
};

// Puts the default at index 0 and the server's other printers after it in the server's order.
// InitDialog and Collect both use positions in this list as combo box indexes, so it must not
// change while the dialog is up.
std::vector<std::u16string> Printers()
{
    std::vector<std::u16string> names;
    WCHAR def[256];
    DWORD cch = 256;
    if (GetDefaultPrinterW(def, &cch)) names.emplace_back(def);
    // The first call has no buffer and serves to learn the size; the second fills a buffer of that
    // many bytes, with the names the records point to inside it. The names are therefore copied
    // before the buffer goes.
    DWORD needed = 0, count = 0;
    EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
    if (needed == 0) return names;
    auto buf = std::make_unique<BYTE[]>(needed);
    if (!EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buf.get(), needed, &needed, &count))
        return names;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.get());
    for (DWORD i = 0; i < count; ++i) {
        std::u16string name = info[i].pPrinterName;
        // The default is already at the front, so comparing with names[0] keeps it from being
        // listed twice. Without a default the first printer enumerated takes that place.
        if (names.empty() || names[0] != name) names.push_back(name);
    }
    // A default the server does not know (a setting naming a gone queue) is not offered.
    if (names.size() > 1 || count == 0) {
        // With a default "Old" and a server that lists A and B, names is Old, A, B at this point;
        // no record matches "Old", so it is erased and A moves to the front.
        bool known = count == 0;
        for (DWORD i = 0; i < count && !known; ++i)
            known = names[0] == info[i].pPrinterName;
        if (!known) names.erase(names.begin());
    }
    if (count == 0) names.clear();
    return names;
}

// "1-3,5": ranges within nMinPage..nMaxPage, at most nMaxPageRanges; false when the text is
// not such a list.
bool ParseRanges(const std::u16string& text, const PRINTDLGEXW& pd,
                 std::vector<PRINTPAGERANGE>* out)
{
    // Emptied first, so a second attempt after a refused list does not add to the ranges of the
    // first.
    out->clear();
    size_t i = 0;
    // Reads one number with any spaces around it and moves i past them, so "1 - 3 , 5" reads like
    // "1-3,5". It fails when no digit stands there, which also catches an empty entry such as the
    // one in "1,,5".
    auto number = [&](DWORD* n) {
        while (i < text.size() && text[i] == u' ')
            ++i;
        if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return false;
        unsigned long long v = 0;
        // Stopping once v reaches 0xFFFFFFFF keeps the 64-bit value from overflowing however many
        // digits are typed. The result is then capped to fit a DWORD, and digits left unread are
        // refused below as they are not a comma.
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && v < 0xFFFFFFFFull)
            v = v * 10 + static_cast<unsigned>(text[i++] - u'0');
        while (i < text.size() && text[i] == u' ')
            ++i;
        *n = static_cast<DWORD>(std::min<unsigned long long>(v, 0xFFFFFFFFull));
        return true;
    };
    while (i < text.size()) {
        PRINTPAGERANGE r{};
        if (!number(&r.nFromPage)) return false;
        // A single page is a range of one: "1-3,5" gives {1,3} and {5,5}.
        r.nToPage = r.nFromPage;
        if (i < text.size() && text[i] == u'-') {
            ++i;
            if (!number(&r.nToPage)) return false;
        }
        // Both ends must lie within the document: with pages 1 to 10, "8-12" is refused. The size
        // test comes before the push, so the list cannot outgrow the caller's array, and with
        // nMaxPageRanges at 0 every entry is refused.
        if (r.nFromPage < pd.nMinPage || r.nToPage > pd.nMaxPage || r.nToPage < pd.nMinPage ||
            r.nFromPage > pd.nMaxPage || out->size() >= pd.nMaxPageRanges)
            return false;
        out->push_back(r);
        if (i < text.size()) {
            if (text[i] != u',') return false;
            ++i;
        }
    }
    // An empty field never enters the loop and is refused here.
    return !out->empty();
}

// The buffer takes 511 characters and the terminator; longer text is cut there. The count returned
// leaves out the terminator.
std::u16string ItemText(HWND hDlg, int id)
{
    WCHAR buf[512];
    UINT n = GetDlgItemTextW(hDlg, id, buf, 512);
    return std::u16string(buf, n);
}

// The reverse of ParseRanges, to show the caller's ranges when the dialog opens: {1,3} and {5,5}
// become "1-3,5". A null array gives an empty text.
std::u16string RangesText(const PRINTDLGEXW& pd)
{
    std::u16string text;
    for (DWORD i = 0; pd.lpPageRanges != nullptr && i < pd.nPageRanges; ++i) {
        const PRINTPAGERANGE& r = pd.lpPageRanges[i];
        if (!text.empty()) text += u",";
        std::string piece = std::to_string(r.nFromPage);
        if (r.nToPage != r.nFromPage) piece += "-" + std::to_string(r.nToPage);
        // Only digits and a hyphen are in the piece, so widening it byte by byte gives valid
        // UTF-16.
        text += std::u16string(piece.begin(), piece.end());
    }
    return text;
}

// Tells each page to apply; false when one refuses.
bool ApplyPages(HWND hDlg, PrintDialog& d)
{
    for (HWND page : d.pages) {
        NMHDR hdr{};
        hdr.hwndFrom = hDlg;
        hdr.code = PSN_APPLY;
        // A page answers through DWLP_MSGRESULT, which keeps its value between messages. Without
        // this reset, a page that refused once and sets nothing the next time would still read as
        // refusing.
        SetWindowLongPtrW(page, DWLP_MSGRESULT, PSNRET_NOERROR);
        SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&hdr));
        if (GetWindowLongPtrW(page, DWLP_MSGRESULT) == PSNRET_INVALID) return false;
    }
    return true;
}

// Shows the page whose index equals the selected tab's and hides the others. InitDialog adds tabs
// and pages in step, which is what makes the two indexes agree.
void ShowPage(HWND hDlg, PrintDialog& d)
{
    const auto sel =
        static_cast<int>(SendDlgItemMessageW(hDlg, kPrintDlgTabs, TCM_GETCURSEL, 0, 0));
    for (size_t i = 0; i < d.pages.size(); ++i)
        ShowWindow(d.pages[i], static_cast<int>(i) == sel ? SW_SHOW : SW_HIDE);
}

void InitDialog(HWND hDlg, PrintDialog& d)
{
    const PRINTDLGEXW& pd = *d.pd;
    // The printer the caller last chose, else the default.
    std::u16string chosen;
    // The device names are asked before the device mode, whose name field has a fixed size.
    // wDeviceOffset counts characters from the start of the block, hence the cast to WCHAR before
    // adding it.
    if (pd.hDevNames != nullptr)
        if (auto* names = static_cast<const DEVNAMES*>(GlobalLock(pd.hDevNames))) {
            chosen = reinterpret_cast<const WCHAR*>(names) + names->wDeviceOffset;
            GlobalUnlock(pd.hDevNames);
        }
    if (chosen.empty() && pd.hDevMode != nullptr)
        if (auto* dm = static_cast<const DEVMODEW*>(GlobalLock(pd.hDevMode))) {
            chosen.assign(dm->dmDeviceName, std::char_traits<char16_t>::length(dm->dmDeviceName));
            GlobalUnlock(pd.hDevMode);
        }
    // Stays 0, the front of the list, when the chosen printer is no longer there or none was
    // given.
    int current = 0;
    for (size_t i = 0; i < d.printers.size(); ++i) {
        SendDlgItemMessageW(hDlg, kPrintDlgPrinters, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(d.printers[i].c_str()));
        if (d.printers[i] == chosen) current = static_cast<int>(i);
    }
    SendDlgItemMessageW(hDlg, kPrintDlgPrinters, CB_SETCURSEL, static_cast<WPARAM>(current), 0);
    // A caller that keeps copies and collation in the device mode gets them back from it.
    DWORD copyCount = pd.nCopies > 0 ? pd.nCopies : 1;
    bool collate = (pd.Flags & PD_COLLATE) != 0;
    // Only fields marked in dmFields count; for the others the values from nCopies and PD_COLLATE
    // stand.
    if ((pd.Flags & PD_USEDEVMODECOPIESANDCOLLATE) != 0 && pd.hDevMode != nullptr)
        if (auto* dm = static_cast<const DEVMODEW*>(GlobalLock(pd.hDevMode))) {
            if ((dm->dmFields & DM_COPIES) != 0 && dm->dmCopies > 0)
                copyCount = static_cast<DWORD>(dm->dmCopies);
            if ((dm->dmFields & DM_COLLATE) != 0) collate = dm->dmCollate == DMCOLLATE_TRUE;
            GlobalUnlock(pd.hDevMode);
        }
    const std::string copies = std::to_string(copyCount);
    SetDlgItemTextW(hDlg, kPrintDlgCopies, std::u16string(copies.begin(), copies.end()).c_str());
    CheckDlgButton(hDlg, kPrintDlgCollate, collate ? BST_CHECKED : 0);
    SetDlgItemTextW(hDlg, kPrintDlgPages, RangesText(pd).c_str());
    EnableWindow(GetDlgItem(hDlg, kPrintDlgSelection), (pd.Flags & PD_NOSELECTION) == 0);
    EnableWindow(GetDlgItem(hDlg, kPrintDlgCurrent), (pd.Flags & PD_NOCURRENTPAGE) == 0);
    EnableWindow(GetDlgItem(hDlg, kPrintDlgPageNums), (pd.Flags & PD_NOPAGENUMS) == 0);
    // Several of these flags may be set at once; the first match in this order wins, and with none
    // set the choice is all pages.
    const int radio = (pd.Flags & PD_SELECTION) != 0     ? kPrintDlgSelection
                      : (pd.Flags & PD_PAGENUMS) != 0    ? kPrintDlgPageNums
                      : (pd.Flags & PD_CURRENTPAGE) != 0 ? kPrintDlgCurrent
                                                         : kPrintDlgAll;
    // Clears every button in the id range and checks one, so the ids of all four choices have to
    // lie between kPrintDlgAll and kPrintDlgCurrent.
    CheckRadioButton(hDlg, kPrintDlgAll, kPrintDlgCurrent, radio);

    // The caller's pages, one tab each, in the tab control's display area. The tabs grow until
    // the largest page fits, the dialog with them and its buttons moving along: a page larger
    // than the area would hide its lower controls.
    HWND tabs = GetDlgItem(hDlg, kPrintDlgTabs);
    SIZE largest{0, 0};
    // An entry that is null, has no template or fails to create is skipped before its tab is
    // added, so it leaves no gap between tab and page indexes.
    for (DWORD i = 0; i < pd.nPropertyPages && pd.lphPropertyPages != nullptr; ++i) {
        PROPSHEETPAGEW* psp = pd.lphPropertyPages[i];
        if (psp == nullptr) continue;
        const DIALOG_TEMPLATE_DESC* tpl = LoadDialogTemplate(psp->hInstance, psp->pszTemplate);
        if (tpl == nullptr) continue;
        // The page gets its PROPSHEETPAGEW as the lParam of WM_INITDIALOG, as it would in a
        // property sheet.
        HWND page = CreateDialogIndirectParamW(psp->hInstance, tpl, hDlg, psp->pfnDlgProc,
                                               reinterpret_cast<LPARAM>(psp));
        if (page == nullptr) continue;
        // Measured while the page still has the size its template gave it; the loop further down
        // stretches all pages to one size.
        RECT own{};
        GetClientRect(page, &own);
        largest.cx = std::max(largest.cx, own.right);
        largest.cy = std::max(largest.cy, own.bottom);
        // A template may describe a popup with a caption. The styles change before SetParent,
        // which does not turn a popup into a child by itself.
        SetWindowLongPtrW(
            page, GWL_STYLE,
            (GetWindowLongPtrW(page, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_POPUP | WS_CAPTION)) |
                WS_CHILD);
        SetParent(page, hDlg);
        // The page's controls are the dialog's for Tab, arrows and access keys.
        SetWindowLongPtrW(page, GWL_EXSTYLE,
                          GetWindowLongPtrW(page, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<LPWSTR>(
            (psp->dwFlags & PSP_USETITLE) != 0 && psp->pszTitle ? psp->pszTitle : Say(kPageTab));
        // d.pages.size() is the index this page gets in the push that follows, so the tab and its
        // page share it.
        SendMessageW(tabs, TCM_INSERTITEMW, d.pages.size(), reinterpret_cast<LPARAM>(&item));
        d.pages.push_back(page);
    }
    RECT area{};
    GetWindowRect(tabs, &area);
    // The rectangle passes as two points, from screen to dialog coordinates, because SetWindowPos
    // places a child relative to its parent's client area.
    MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&area), 2);
    // The tabs' row and the edge around the pages, at 96 DPI: the tabs grow with their text.
    const int tabRow = ScaledFor(hDlg, 24), edge = ScaledFor(hDlg, 4);
    // The growth is what the largest page lacks, and never negative. At 96 DPI, tabs of 400 by 200
    // leave 392 by 172 for a page, so one of 450 by 200 makes growX 58 and growY 28.
    const int growX =
        static_cast<int>(std::max<LONG>(0, largest.cx - (area.right - area.left - 2 * edge)));
    const int growY =
        static_cast<int>(std::max<LONG>(0, largest.cy - (area.bottom - area.top - tabRow - edge)));
    if (growX > 0 || growY > 0) {
        SetWindowPos(tabs, nullptr, 0, 0, area.right - area.left + growX,
                     area.bottom - area.top + growY, SWP_NOMOVE | SWP_NOZORDER);
        // These buttons stand below the tabs and move by the full growth, keeping their distance
        // from the tabs' lower right corner.
        for (int id : {IDOK, IDCANCEL, ID_APPLY_NOW}) {
            HWND button = GetDlgItem(hDlg, id);
            RECT r{};
            GetWindowRect(button, &r);
            MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&r), 2);
            SetWindowPos(button, nullptr, r.left + growX, r.top + growY, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER);
        }
        RECT whole{};
        GetWindowRect(hDlg, &whole);
        SetWindowPos(hDlg, nullptr, 0, 0, whole.right - whole.left + growX,
                     whole.bottom - whole.top + growY, SWP_NOMOVE | SWP_NOZORDER);
        // The local copy follows the resize, as the pages are placed from it below.
        area.right += growX;
        area.bottom += growY;
    }
    for (HWND page : d.pages)
        SetWindowPos(page, nullptr, area.left + edge, area.top + tabRow,
                     area.right - area.left - 2 * edge, area.bottom - area.top - tabRow - edge,
                     SWP_NOZORDER);
    SendMessageW(tabs, TCM_SETCURSEL, 0, 0);
    // With no pages the empty tab control is hidden, but its space in the dialog remains.
    ShowWindow(tabs, d.pages.empty() ? SW_HIDE : SW_SHOW);
    ShowPage(hDlg, d);
}

// Fills the caller's structure from the dialog; false (the dialog stays) when the pages typed
// are not a valid list.
bool Collect(HWND hDlg, PrintDialog& d)
{
    PRINTDLGEXW& pd = *d.pd;
    // The new flags are built in a local and stored near the end, so a refusal on the way leaves
    // the caller's flags as they were.
    DWORD flags = pd.Flags & ~(PD_SELECTION | PD_PAGENUMS | PD_CURRENTPAGE | PD_COLLATE);
    if (IsDlgButtonChecked(hDlg, kPrintDlgSelection) == BST_CHECKED)
        flags |= PD_SELECTION;
    else if (IsDlgButtonChecked(hDlg, kPrintDlgCurrent) == BST_CHECKED)
        flags |= PD_CURRENTPAGE;
    else if (IsDlgButtonChecked(hDlg, kPrintDlgPageNums) == BST_CHECKED)
        flags |= PD_PAGENUMS;
    // The typed list is read only when page numbers are chosen; with another choice, text left in
    // the field cannot hold the dialog up.
    if ((flags & PD_PAGENUMS) != 0 && !ParseRanges(ItemText(hDlg, kPrintDlgPages), pd, &d.ranges)) {
        MessageBoxW(hDlg, Say(kBadRanges), Say(kCaption), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    const bool collate = IsDlgButtonChecked(hDlg, kPrintDlgCollate) == BST_CHECKED;
    if (collate) flags |= PD_COLLATE;
    const std::u16string copiesText = ItemText(hDlg, kPrintDlgCopies);
    // An empty field leaves 0, and a character that is no digit makes the value negative. Anything
    // outside 1 to 9999 becomes one copy: "12" gives 12, "12345" gives 1.
    int copies = 0;
    for (char16_t c : copiesText)
        copies = c >= u'0' && c <= u'9' && copies < 10000 ? copies * 10 + (c - u'0') : -1;
    if (copies < 1 || copies > 9999) copies = 1;

    const auto sel =
        static_cast<int>(SendDlgItemMessageW(hDlg, kPrintDlgPrinters, CB_GETCURSEL, 0, 0));
    std::u16string printer = sel >= 0 && static_cast<size_t>(sel) < d.printers.size()
                                 ? d.printers[static_cast<size_t>(sel)]
                                 : std::u16string();
    // The device mode: the printer's defaults with the caller's settings over them when they
    // were made for the same printer.
    DEVMODEW dm{};
    // Stays locked through the call below, which reads it as input; both ways on from that call
    // unlock it.
    DEVMODEW* given =
        pd.hDevMode != nullptr ? static_cast<DEVMODEW*>(GlobalLock(pd.hDevMode)) : nullptr;
    // Settings made for another printer are left out, and the chosen printer's defaults are used
    // alone.
    const bool same = given != nullptr && printer == given->dmDeviceName;
    if (DocumentPropertiesW(hDlg, nullptr, printer.data(), &dm, same ? given : nullptr,
                            DM_OUT_BUFFER | (same ? DM_IN_BUFFER : 0)) != IDOK) {
        if (given != nullptr) GlobalUnlock(pd.hDevMode);
        MessageBoxW(hDlg, Say(kUnusable), Say(kCaption), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    if (given != nullptr) GlobalUnlock(pd.hDevMode);
    // The copies go in one place only: when the device mode carries them, nCopies is 1, so a
    // caller that repeats the document nCopies times does not multiply them.
    if ((pd.Flags & PD_USEDEVMODECOPIESANDCOLLATE) != 0) {
        dm.dmCopies = static_cast<short>(copies);
        dm.dmCollate = collate ? DMCOLLATE_TRUE : DMCOLLATE_FALSE;
        dm.dmFields |= DM_COPIES | DM_COLLATE;
        pd.nCopies = 1;
    } else {
        pd.nCopies = static_cast<DWORD>(copies);
    }
    // Both new blocks are made before either old one is freed. When one allocation fails, the
    // other is released and the caller keeps its own handles.
    HGLOBAL newMode = GlobalAlloc(GMEM_MOVEABLE, sizeof dm);
    // The three extra characters are the terminators of the driver, printer and port names.
    const size_t namesSize = sizeof(DEVNAMES) + (printer.size() + 3) * sizeof(WCHAR);
    HGLOBAL newNames = GlobalAlloc(GMEM_MOVEABLE, namesSize);
    if (newMode == nullptr || newNames == nullptr) {
        if (newMode != nullptr) GlobalFree(newMode);
        if (newNames != nullptr) GlobalFree(newNames);
        return false;
    }
    std::memcpy(GlobalLock(newMode), &dm, sizeof dm);
    GlobalUnlock(newMode);
    auto* names = static_cast<BYTE*>(GlobalLock(newNames));
    std::memset(names, 0, namesSize);
    // The layout: the header, an empty driver name, the printer's name, an empty port.
    constexpr WORD first = sizeof(DEVNAMES) / sizeof(WCHAR);
    // Offsets count characters. The header fills 4, so for a printer named "Lab" the driver's
    // terminator is at 4, the name at 5 to 7 with its terminator at 8, and the port at 9, the last
    // character of the block. The zero fill above supplies the terminators.
    DEVNAMES header{first, static_cast<WORD>(first + 1),
                    static_cast<WORD>(first + 2 + printer.size()), 0};
    if (sel == 0) header.wDefault = 1;
    std::memcpy(names, &header, sizeof header);
    std::memcpy(names + (first + 1) * sizeof(WCHAR), printer.data(),
                printer.size() * sizeof(WCHAR));
    GlobalUnlock(newNames);
    // The caller's old blocks are freed here and the new ones become the caller's to free. After
    // an Apply, a later OK replaces that Apply's blocks in the same way.
    if (pd.hDevMode != nullptr) GlobalFree(pd.hDevMode);
    if (pd.hDevNames != nullptr) GlobalFree(pd.hDevNames);
    pd.hDevMode = newMode;
    pd.hDevNames = newNames;
    pd.Flags = flags;
    // ParseRanges has held the count to nMaxPageRanges, so the copy fits. With any other choice
    // the caller's earlier ranges stay untouched.
    if ((flags & PD_PAGENUMS) != 0) {
        pd.nPageRanges = static_cast<DWORD>(d.ranges.size());
        std::copy(d.ranges.begin(), d.ranges.end(), pd.lpPageRanges);
    }
    return true;
}

INT_PTR PrintDialogProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    // Null until WM_INITDIALOG has stored it; messages can arrive before that, so the cases below
    // test it.
    auto* d = reinterpret_cast<PrintDialog*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG:
        // Stored before InitDialog, whose calls send messages back to this procedure while it is
        // still running.
        SetWindowLongPtrW(hDlg, DWLP_USER, lp);
        ui_internal::CentreOnOwner(hDlg);
        InitDialog(hDlg, *reinterpret_cast<PrintDialog*>(lp));
        return TRUE;
    case WM_NOTIFY: {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
        if (d != nullptr && hdr != nullptr && hdr->idFrom == static_cast<UINT_PTR>(kPrintDlgTabs) &&
            hdr->code == TCN_SELCHANGE)
            ShowPage(hDlg, *d);
        return FALSE;
    }
    case WM_COMMAND:
        if (d == nullptr) return FALSE;
        switch (LOWORD(wp)) {
        case IDOK:
            // The pages apply first, and Collect runs only if none refused. A failure in either
            // leaves the dialog open.
            if (ApplyPages(hDlg, *d) && Collect(hDlg, *d)) EndDialog(hDlg, IDOK);
            return TRUE;
        case ID_APPLY_NOW:
            // Cancelled afterwards, the dialog still reports what was applied.
            if (ApplyPages(hDlg, *d) && Collect(hDlg, *d)) d->applied = true;
            return TRUE;
        case IDCANCEL: EndDialog(hDlg, IDCANCEL); return TRUE;
        case kPrintDlgPages:
            // Typing in the field selects the page numbers choice. Setting the text from code
            // raises EN_CHANGE as well, and the focus test keeps that from changing the caller's
            // initial choice.
            if (HIWORD(wp) == EN_CHANGE && GetFocus() == GetDlgItem(hDlg, kPrintDlgPages))
                CheckRadioButton(hDlg, kPrintDlgAll, kPrintDlgCurrent, kPrintDlgPageNums);
            return TRUE;
        default: return FALSE;
        }
    default: return FALSE;
    }
}

constexpr DWORD kStyle =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_CLIPCHILDREN;
constexpr DWORD kButton = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kRadio = WS_VISIBLE | WS_TABSTOP | BS_AUTORADIOBUTTON;

// The access key of each label is the same letter in all three languages, and no two labels here
// share one. A new label needs a letter still free.
constexpr Text kPrinterLabel{u"P&rinter:", u"打印机(&R):", u"印表機(&R):"};
constexpr Text kPageRange{u"Page range", u"页面范围", u"頁面範圍"};
constexpr Text kAll{u"A&ll", u"全部(&L)", u"全部(&L)"};
constexpr Text kSelection{u"Selectio&n", u"所选内容(&N)", u"選取範圍(&N)"};
constexpr Text kPageNums{u"Pa&ges:", u"页码(&G):", u"頁碼(&G):"};
constexpr Text kCurrent{u"&Current page", u"当前页(&C)", u"目前頁面(&C)"};
constexpr Text kCopies{u"Nu&mber of copies:", u"份数(&M):", u"份數(&M):"};
constexpr Text kCollate{u"Colla&te", u"逐份打印(&T)", u"逐份列印(&T)"};
constexpr Text kPrint{u"&Print", u"打印(&P)", u"列印(&P)"};
constexpr Text kCancel{u"Cancel", u"取消", u"取消"};
constexpr Text kApply{u"Appl&y", u"应用(&Y)", u"套用(&Y)"};

// The dialog's template, its words in the thread's language; lives as long as the dialog.
struct Template {
    std::vector<DIALOG_ITEM_DESC> items;
    DIALOG_TEMPLATE_DESC desc{};
};
Template MakeTemplate()
{
    Template t;
    // The order is the Tab order. WS_GROUP on the first radio button opens the arrow-key group and
    // on the pages field ends it, so all four buttons must come before that field, even the one
    // below it on screen. Each label precedes its control, as a label's access key moves to the
    // next one.
    t.items = {
        {u"Static", Say(kPrinterLabel), -1, 7, 9, 40, 8, WS_VISIBLE | SS_LEFT, 0},
        {u"ComboBox", nullptr, kPrintDlgPrinters, 50, 7, 223, 100,
         WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0},
        {u"Button", Say(kPageRange), -1, 7, 26, 150, 74, WS_VISIBLE | BS_GROUPBOX, 0},
        {u"Button", Say(kAll), kPrintDlgAll, 14, 38, 60, 10, kRadio | WS_GROUP, 0},
        {u"Button", Say(kSelection), kPrintDlgSelection, 14, 50, 60, 10, kRadio, 0},
        {u"Button", Say(kPageNums), kPrintDlgPageNums, 14, 62, 40, 10, kRadio, 0},
        {u"Button", Say(kCurrent), kPrintDlgCurrent, 14, 84, 80, 10, kRadio, 0},
        {u"Edit", nullptr, kPrintDlgPages, 56, 61, 94, 13,
         WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | WS_GROUP, 0},
        {u"Static", Say(kCopies), -1, 166, 38, 64, 8, WS_VISIBLE | SS_LEFT, 0},
        {u"Edit", nullptr, kPrintDlgCopies, 232, 36, 41, 13,
         WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_NUMBER, 0},
        {u"Button", Say(kCollate), kPrintDlgCollate, 166, 56, 80, 10,
         WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0},
        {WC_TABCONTROLW, nullptr, kPrintDlgTabs, 7, 106, 266, 130, WS_VISIBLE | WS_TABSTOP, 0},
        {u"Button", Say(kPrint), IDOK, 113, 242, 50, 14, kButton | BS_DEFPUSHBUTTON, 0},
        {u"Button", Say(kCancel), IDCANCEL, 168, 242, 50, 14, kButton, 0},
        {u"Button", Say(kApply), ID_APPLY_NOW, 223, 242, 50, 14, kButton, 0},
    };
    // Taken only after the item list is complete: adding items later could move the buffer and
    // leave this pointer behind.
    t.desc = {DIALOG_TEMPLATE_SIGNATURE,
              kStyle,
              0,
              0,
              0,
              280,
              263,
              Say(kCaption),
              u"MS Shell Dlg",
              8,
              t.items.data(),
              static_cast<UINT>(t.items.size())};
    return t;
}

} // namespace

HRESULT PrintDlgExW(LPPRINTDLGEXW pPD)
{
    SetCommDlgError(0);
    // The size must match exactly. A maximum above 0 needs an array, since Collect writes ranges
    // there, and the ranges passed in may not exceed that maximum.
    if (pPD == nullptr || pPD->lStructSize != sizeof(PRINTDLGEXW) ||
        (pPD->nMaxPageRanges > 0 && pPD->lpPageRanges == nullptr) ||
        pPD->nPageRanges > pPD->nMaxPageRanges) {
        SetCommDlgError(CDERR_STRUCTSIZE);
        return E_INVALIDARG;
    }
    // Set before anything can fail, so every error return below leaves the result at cancel.
    pPD->dwResultAction = PD_RESULT_CANCEL;
    PrintDialog d{pPD, Printers(), {}, {}, false};
    // An empty list ends here, before any window is made.
    if (d.printers.empty()) {
        SetCommDlgError(PDERR_NODEFAULTPRN);
        return E_FAIL;
    }
    const Template tpl = MakeTemplate();
    const INT_PTR r = RunModalTemplate(&tpl.desc, PRINTDLGORD, pPD->hwndOwner, PrintDialogProc,
                                       reinterpret_cast<LPARAM>(&d));
    // -1 means the dialog could not be run, as opposed to IDCANCEL, which is an ordinary end and
    // returns S_OK.
    if (r == -1) {
        SetCommDlgError(CDERR_DIALOGFAILURE);
        return E_FAIL;
    }
    // OK means print. Closed any other way, the dialog reports apply if an Apply had succeeded,
    // since the caller's structure already holds those settings, and cancel if not.
    pPD->dwResultAction = r == IDOK   ? PD_RESULT_PRINT
                          : d.applied ? PD_RESULT_APPLY
                                      : PD_RESULT_CANCEL;
    return S_OK;
}
