// The "Properties", "Options" and "Change Language" commands: the settings dialog over the
// preferences, and the interface language switched in every window; the document's properties
// window.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/ebook/ShowProperties.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/EbookWindow.h"
#include "pdf/viewer/Find.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/WindowLife.h"

#include <cstdlib>
#include <cstring>

// Carries a change of interface language or options from a dialog to the open windows. The menu
// handlers take a window, which may be null, and pass its frame as owner to the matching "Over"
// function, which runs the dialog. The result lands in the shared gGlobalPrefs, then the code
// walks WindowList() to refresh what is on screen, and SavePrefs() comes last. The properties
// command stands apart: it only reads the window's document.
void UpdateUITextForLanguage()
{
    for (size_t w = 0; w < WindowList().Size(); w++) {
        WindowInfo* win = WindowList().At(w);
        UpdateToolbarPageText(win, -1, false);
        if (win->hwndReBar != nullptr) SetWindowTextW(win->hwndReBar, TranslateString("More"));
        UpdateMenuBarTexts(win);
        if (win->hwndToolbar != nullptr) {
            for (size_t i = 0; i < kToolbarButtonCount; i++) {
                if (gToolbarButtons[i].bmpIndex < 0 || gToolbarButtons[i].toolTip == nullptr)
                    continue;
                TBBUTTONINFOW info{};
                info.cbSize = sizeof info;
                // TBIF_BYINDEX makes the message's wParam a position, not a command id, so
                // gToolbarButtons must keep the order of the buttons in the toolbar. Skipped
                // entries still count: if entry 2 has no tooltip, entry 3 is still sent as
                // position 3.
                info.dwMask = TBIF_TEXT | TBIF_BYINDEX;
                info.pszText = const_cast<WCHAR*>(TranslateString(gToolbarButtons[i].toolTip));
                SendMessageW(win->hwndToolbar, TB_SETBUTTONINFOW, i,
                             reinterpret_cast<LPARAM>(&info));
            }
        }
        if (win->hwndCueBanner != nullptr) InvalidateRect(win->hwndCueBanner, nullptr, TRUE);
        if (win->sidebarBox != nullptr) UpdateSidebarTabs(win);
    }
}

void SetUILanguage(const char* code)
{
    if (code == nullptr || gGlobalPrefs == nullptr) return;
    // Choosing the current language again ends here, with no new layout and no save. A caller
    // passing the preference's own string also stops here, before that string is freed.
    if (gGlobalPrefs->UiLanguage != nullptr && std::strcmp(gGlobalPrefs->UiLanguage, code) == 0)
        return;
    char* copy = str::Dup(code);
    free(gGlobalPrefs->UiLanguage);
    gGlobalPrefs->UiLanguage = copy;
    // Must come before the menus and toolbar texts are redone, since TranslateString() supplies
    // their new wording.
    SetTranslationsLanguage(code);
    for (size_t w = 0; w < WindowList().Size(); w++)
        ResetWindowRtlLayout(WindowList().At(w));
    // The frame's menus are built from their tables each time they open; the e-book windows'
    // menu bars are made once and need new titles.
    RebuildEbookMenus();
    UpdateUITextForLanguage();
    if (WindowList().Size() > 0 && WindowList().At(0)->dm == nullptr)
        WindowList().At(0)->RepaintCanvas();
    SavePrefs();
}

void OnMenuChangeLanguage(WindowInfo* win)
{
    ChangeLanguageOver(win != nullptr ? win->hwndFrame : nullptr);
}

void ChangeLanguageOver(HWND owner)
{
    const char* current = gGlobalPrefs != nullptr ? gGlobalPrefs->UiLanguage : nullptr;
    const char* chosen = Dialog_ChangeLanguge(owner, current ? current : "en");
    // A null choice leaves the language as it was.
    if (chosen != nullptr) SetUILanguage(chosen);
}

void OnMenuOptions(WindowInfo* win)
{
    EditOptionsOver(win != nullptr ? win->hwndFrame : nullptr);
}

void EditOptionsOver(HWND owner)
{
    if (!HasPermission(Perm_SavePreferences) || gGlobalPrefs == nullptr) return;
    // The dialog works on the live preferences, so the lines below read them as it left them; any
    // result but IDOK skips the refresh and the save.
    if (Dialog_Settings(owner, gGlobalPrefs) != IDOK) return;
    // Switching off remembering also drops the entries already in the history.
    if (!gGlobalPrefs->RememberOpenedFiles) FileHistory::Clear();
    for (size_t w = 0; w < WindowList().Size(); w++)
        WindowList().At(w)->RepaintCanvas();
    // The book pages take the system colours or the e-book colours as the options now say.
    for (EbookWindow* ew : EbookWindowList())
        InvalidateRect(ew->hwndFrame, nullptr, FALSE);
    SavePrefs();
}

void OnMenuProperties(WindowInfo* win)
{
    // A window with no document has a null dm and so no properties to show.
    if (win == nullptr || win->dm == nullptr) return;
    ControllerHolder ctrl;
    ctrl.dm = win->dm;
    DocRef doc;
    GetControllerDocRef(ctrl, &doc);
    ShowProperties(win->hwndFrame, &doc, win->dm);
}
