// The viewer's dialogs run headless from their templates, answered through the windowing
// layer's automation as a person would answer them.
#include "pdf/signing/ViewerDialogs.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/PrintAdvancedData.h"
#include "platform/registry/Registry.h"
#include "platform/resources/Resources.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/DialogTemplate.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/RegistryText.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs each dialog function against answers queued beforehand under its template id, then checks
// what the function returned and what it wrote to its out parameters, the preferences or the
// registry. An answer is a list of actions, and an inspection among them can examine the live
// window between inputs. The answer must be queued before the dialog is opened, because the dialog
// call returns only once the dialog has been closed. Preferences, policy and language are global,
// so the fixture resets them around each test. The print page is different: it is created directly
// inside a small window that plays the property sheet.
std::u16string Text(HWND hwnd)
{
    WCHAR buf[512] = {};
    GetWindowTextW(hwnd, buf, 512);
    return buf;
}

std::u16string ItemText(HWND hDlg, int id)
{
    return Text(GetDlgItem(hDlg, id));
}

bool Checked(HWND hDlg, int id)
{
    return SendDlgItemMessageW(hDlg, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// Reads the control's own style bit. IsWindowVisible would also be false whenever a parent is
// hidden, so it could not tell a removed control from one in a dialog that is not shown.
bool StyleVisible(HWND hDlg, int id)
{
    return (static_cast<DWORD>(GetWindowLongW(GetDlgItem(hDlg, id), GWL_STYLE)) & WS_VISIBLE) != 0;
}

RECT ClientRectOf(HWND hDlg, int id)
{
    RECT r;
    GetWindowRect(GetDlgItem(hDlg, id), &r);
    // GetWindowRect gives screen coordinates. The rectangle is passed as its two corner points,
    // hence the count of 2, and comes back relative to the dialog's client area.
    MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// A vertical position in dialog units as the dialog's pixels, rounded as the layout rounds it.
int Py(HWND hDlg, int units)
{
    // MapDialogRect scales in place by the dialog's own base units, so expected positions are not
    // tied to one font size.
    RECT r{0, units, 0, units};
    MapDialogRect(hDlg, &r);
    return r.top;
}

// The answer for the next dialog: look at it, then the given actions.
void Answer(UINT id, std::function<void(HWND)> look, std::vector<AutomationAction> then)
{
    std::vector<AutomationAction> actions;
    // Put first so that it sees the dialog before any input has changed it. A null look adds
    // nothing, and an empty list of further actions means that the look itself has to close the
    // dialog.
    if (look) actions.push_back(InspectDialog(std::move(look)));
    for (auto& a : then)
        actions.push_back(std::move(a));
    QueueAutomationAnswer(id, std::move(actions));
}

// Gives each test fresh preferences, full permissions, English texts and a home directory of its
// own. A test may change any of these without restoring them.
class ViewerDialogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearAutomationAnswers();
        ClearAutomationLog();
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        gPolicyRestrictions = Perm_All;
        gPluginMode = false;
        SetTranslationsLanguage("en");
    }
    void TearDown() override
    {
        // An answer still in the queue means that a dialog the test counted on never opened. The
        // count has to be read before the queue is cleared on the next line.
        EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
        ClearAutomationAnswers();
        DeleteGlobalPrefs();
        gPolicyRestrictions = Perm_All;
        SetTranslationsLanguage("en");
    }

    // Declared before m_root, whose initializer needs the path; members are destroyed in reverse,
    // so the setting ends before the directory does.
    TempDir m_home;
    ScopedSetting m_root{"ZELVANE_HOME", m_home.Path().c_str()};
};

// The program's copy counts as installed (where the Uninstall key says), so the default-reader
// button is offered; the answer is decided once per process, before any dialog asks.
class InstalledCopy : public ::testing::Environment {
public:
    void SetUp() override
    {
        TempDir home;
        ScopedSetting root("ZELVANE_HOME", home.Path().c_str());
        WCHAR* exe = GetExePath();
        WCHAR* dir = path::GetDir(exe);
        SetRegText(HKEY_CURRENT_USER,
                   u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PalisorPDF.Zozizuvi",
                   u"InstallLocation", W(dir));
        free(dir);
        free(exe);
        // Called only for its side effect: it fixes the once-per-process answer while the planted
        // key is still in reach. The home directory and the setting both end with this function,
        // so a later first call would not find them.
        IsRunningInPortableMode();
    }
};
// The initializer runs before main, which registers the environment in time for the test run.
// GoogleTest takes ownership of the object, so it must not be deleted here; the variable exists
// only to have an initializer.
const auto* const kInstalledCopy = ::testing::AddGlobalTestEnvironment(new InstalledCopy);

// ---------------------------------------------------------------------------------------------
// Every template: title, controls and their texts, in English and in Chinese.

struct TemplateCase {
    // Serves twice: as the key under which the answer is queued and as the template id the opened
    // dialog must report.
    UINT id;
    const char* title;
    std::vector<std::pair<int, const char*>> texts; // control and its English text
    std::vector<int> controls;                      // further controls without a fixed text
    // Opens the dialog with simple arguments and drops the result, freeing it where the function
    // returns a string. It relies on the queued Cancel to return.
    std::function<void()> open;
};

// The texts are the English keys handed to TranslateString, so each must match the program's own
// string exactly, including the ampersand that marks an access key.
std::vector<TemplateCase> TemplateCases()
{
    return {
        {IDD_DIALOG_GOTO_PAGE,
         "Go to page",
         {{IDC_GOTO_PAGE_LABEL, "&Go to page:"}, {IDOK, "Go to page"}, {IDCANCEL, "Cancel"}},
         {IDC_GOTO_PAGE_EDIT, IDC_GOTO_PAGE_LABEL_OF},
         [] { free(Dialog_GoToPage(nullptr, u"3", 20, true)); }},
        {IDD_DIALOG_GET_PASSWORD,
         "Enter password",
         {{IDC_GET_PASSWORD_LABEL, "Enter password for this document:"},
          {IDOK, "OK"},
          {IDCANCEL, "Cancel"}},
         {IDC_GET_PASSWORD_EDIT},
         [] { free(Dialog_GetPassword(nullptr, nullptr)); }},
        {IDD_FIND,
         "Find",
         {{IDC_FIND_LABEL, "&Find what:"},
          {IDC_MATCH_CASE, "&Match case"},
          {IDC_FIND_NEXT_HINT, "Hint: Use the F3 key for finding again"},
          {IDOK, "Find"},
          {IDCANCEL, "Cancel"}},
         {IDC_FIND_EDIT},
         [] { free(Dialog_Find(nullptr, u"x", nullptr)); }},
        {IDD_CHANGE_LANGUAGE,
         "Change Language",
         {{IDOK, "OK"}, {IDCANCEL, "Cancel"}},
         {IDC_CHANGE_LANG_LANG_LIST},
         [] { Dialog_ChangeLanguge(nullptr, "en"); }},
        {IDD_DIALOG_NEW_VERSION,
         "PalisorPDF Update",
         {{IDC_SKIP_THIS_VERSION, "&Skip this version"},
          {IDOK, "Download"},
          {IDCANCEL, "&No, thanks"}},
         {IDC_YOU_HAVE, IDC_NEW_AVAILABLE},
         [] { Dialog_NewVersionAvailable(nullptr, u"3.2.1.0", u"3.3", nullptr); }},
        {IDD_DIALOG_CUSTOM_ZOOM,
         "Zoom factor",
         {{IDC_MAGNIFICATION_LABEL, "&Magnification:"}, {IDOK, "Zoom"}, {IDCANCEL, "Cancel"}},
         {IDC_DEFAULT_ZOOM},
         [] {
             float zoom = 100;
             Dialog_CustomZoom(nullptr, false, &zoom);
         }},
        {IDD_DIALOG_SETTINGS,
         "PalisorPDF Options",
         {{IDC_SECTION_VIEW, "View"},
          {IDC_DEFAULT_LAYOUT_LABEL, "Default &Layout:"},
          {IDC_DEFAULT_ZOOM_LABEL, "Default &Zoom:"},
          {IDC_SHOW_TOC, "Show the &sidebar when available"},
          {IDC_GLOBAL_PREFS_ONLY, "&Remember these settings for each document"},
          {IDC_USE_SYS_COLORS, "Replace document &colors with Windows color scheme"},
          {IDC_SECTION_ADVANCED, "Advanced"},
          {IDC_AUTO_UPDATE_CHECKS, "Automatically check for &updates"},
          {IDC_REMEMBER_OPENED_FILES, "Remember &opened files"},
          {IDC_SECTION_INVERSESEARCH, "Set inverse search command-line"},
          {IDC_CMDLINE_LABEL,
           "Enter the command-line to invoke when you double-click on the PDF document:"},
          {IDOK, "OK"},
          {IDCANCEL, "Cancel"}},
         {IDC_DEFAULT_LAYOUT, IDC_DEFAULT_ZOOM, IDC_SET_DEFAULT_READER, IDC_CMDLINE},
         [] { Dialog_Settings(nullptr, gGlobalPrefs); }},
        {IDD_DIALOG_FAV_ADD,
         "Add Favorite",
         {{IDOK, "OK"}, {IDCANCEL, "Cancel"}},
         {IDC_ADD_PAGE_STATIC, IDC_FAV_NAME_EDIT},
         [] { Dialog_AddFavorite(nullptr, u"iv", u"Intro", nullptr); }},
    };
}

TEST_F(ViewerDialogsTest, TemplatesInEnglishAndChinese)
{
    for (const char* lang : {"en", "cn"}) {
        SetTranslationsLanguage(lang);
        for (const TemplateCase& c : TemplateCases()) {
            SCOPED_TRACE(std::string(lang) + " template " + std::to_string(c.id));
            // The checks sit in a callback, so without this flag a dialog that never opened would
            // pass unnoticed.
            bool seen = false;
            Answer(c.id,
                   [&](HWND hDlg) {
                       seen = true;
                       EXPECT_EQ(c.id, GetDialogTemplateId(hDlg));
                       EXPECT_EQ(std::u16string(TranslateString(c.title)), Text(hDlg));
                       // If a translation were missing, both sides of the comparison above could
                       // be the same English title. Requiring a different text in Chinese closes
                       // that gap.
                       if (std::string(lang) == "cn") {
                           EXPECT_NE(U(c.title), Text(hDlg)) << "the title stayed English";
                       }
                       for (const auto& [id, english] : c.texts)
                           EXPECT_EQ(std::u16string(TranslateString(english)), ItemText(hDlg, id))
                               << "control " << id;
                       // These controls have contents that depend on the arguments or on lists, so
                       // only their presence is checked.
                       for (int id : c.controls)
                           EXPECT_NE(nullptr, GetDlgItem(hDlg, id)) << "control " << id;
                   },
                   {PressButton(IDCANCEL)});
            c.open();
            EXPECT_TRUE(seen);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Zoom factor (138) and the zoom list

struct ZoomCase {
    const char* what;
    // The zoom passed in, which is also the expected result wherever the input names no usable
    // zoom.
    float current;
    bool restricted;
    std::vector<AutomationAction> actions;
    float expected;
};

TEST_F(ViewerDialogsTest, ZoomTable)
{
    std::vector<ZoomCase> cases;
    // Typed numbers are held to the range 10 to 6400: 5 is raised to 10, and in the next case 9000
    // is lowered to 6400.
    cases.push_back({"typed 5", 100, false, {TypeText(IDC_DEFAULT_ZOOM, u"5")}, 10});
    cases.push_back({"typed 9000", 100, false, {TypeText(IDC_DEFAULT_ZOOM, u"9000")}, 6400});
    // The space in front and the percent sign are both accepted around the number.
    cases.push_back({"typed 150%", 100, false, {TypeText(IDC_DEFAULT_ZOOM, u" 150%")}, 150});
    // Text that is no number leaves the zoom at 125, and so does the negative number in the next
    // case. The dialog still reports success, as the loop below expects for every row.
    cases.push_back({"typed abc", 125, false, {TypeText(IDC_DEFAULT_ZOOM, u"abc")}, 125});
    cases.push_back({"typed -3", 125, false, {TypeText(IDC_DEFAULT_ZOOM, u"-3")}, 125});
    // Row 3 only divides the list and has no zoom of its own, so choosing it keeps 200.
    cases.push_back({"the separator", 200, false, {ChooseRow(3, IDC_DEFAULT_ZOOM)}, 200});
    // The row number doubles as the index into gZoomDialogValues, so the order of the list and of
    // that table must agree.
    cases.push_back(
        {"fit width", 200, false, {ChooseRow(1, IDC_DEFAULT_ZOOM)}, gZoomDialogValues[1]});
    // The restricted list is shorter and starts at 800%, so the same row number means another zoom
    // than in the full list. Its last row, 7, is 25%.
    cases.push_back({"restricted 800%", 100, true, {ChooseRow(0, IDC_DEFAULT_ZOOM)}, 800});
    cases.push_back({"restricted 25%", 100, true, {ChooseRow(7, IDC_DEFAULT_ZOOM)}, 25});
    cases.push_back({"left alone", 133, false, {}, 133});
    for (ZoomCase& c : cases) {
        SCOPED_TRACE(c.what);
        // OK goes last, after the input it confirms. The loop variable is not const because the
        // actions are then moved out of the case.
        c.actions.push_back(PressButton(IDOK));
        Answer(IDD_DIALOG_CUSTOM_ZOOM, nullptr, std::move(c.actions));
        float zoom = c.current;
        EXPECT_TRUE(Dialog_CustomZoom(nullptr, c.restricted, &zoom));
        EXPECT_FLOAT_EQ(c.expected, zoom);
    }

    // The lists and what they show for a zoom that is not listed.
    Answer(IDD_DIALOG_CUSTOM_ZOOM,
           [](HWND hDlg) {
               EXPECT_EQ(17, SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_GETCOUNT, 0, 0));
               // 133.3 matches no row, so nothing is selected and the edit part shows the value
               // without its fraction, as 133%.
               EXPECT_EQ(CB_ERR, SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_GETCURSEL, 0, 0));
               EXPECT_EQ(u"133%", ItemText(hDlg, IDC_DEFAULT_ZOOM));
               // The focus is in the edit field inside the combo box, so it is that field's parent
               // that must be the combo box.
               EXPECT_EQ(GetDlgItem(hDlg, IDC_DEFAULT_ZOOM), GetParent(GetFocus()));
           },
           {PressButton(IDCANCEL)});
    float zoom = 133.3f;
    EXPECT_FALSE(Dialog_CustomZoom(nullptr, false, &zoom));
    // Cancel must leave the exact 133.3, not the rounded 133 that was on display.
    EXPECT_FLOAT_EQ(133.3f, zoom);
    Answer(IDD_DIALOG_CUSTOM_ZOOM,
           [](HWND hDlg) {
               EXPECT_EQ(8, SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_GETCOUNT, 0, 0));
               // 50 is a listed zoom, so its row is selected: row 6 of the 8, just before 25%.
               EXPECT_EQ(6, SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_GETCURSEL, 0, 0));
               EXPECT_EQ(u"50%", ItemText(hDlg, IDC_DEFAULT_ZOOM));
           },
           {PressButton(IDCANCEL)});
    zoom = 50;
    EXPECT_FALSE(Dialog_CustomZoom(nullptr, true, &zoom));
}

// ---------------------------------------------------------------------------------------------
// Go to page (129), password (130), find (137), add favourite (140)

TEST_F(ViewerDialogsTest, GoToPageTakesDigitsOnlyForNumberedPages)
{
    Answer(IDD_DIALOG_GOTO_PAGE,
           [](HWND hDlg) {
               EXPECT_EQ(u"(of 20)", ItemText(hDlg, IDC_GOTO_PAGE_LABEL_OF));
               HWND edit = GetDlgItem(hDlg, IDC_GOTO_PAGE_EDIT);
               EXPECT_EQ(edit, GetFocus());
               DWORD s = 0, e = 0;
               // The selection runs from 0 to 1, the whole of the preset "3", so that typing
               // replaces it.
               SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&s),
                            reinterpret_cast<LPARAM>(&e));
               EXPECT_EQ(0u, s);
               EXPECT_EQ(1u, e);
           },
           {TypeText(IDC_GOTO_PAGE_EDIT, u"1x2"), PressButton(IDOK)});
    // The last argument, true, limits the field to digits: of "1x2" the x is dropped and "12"
    // comes back. With false, the next call accepts the roman numeral "iv".
    EXPECT_EQ(u"12", Take(Dialog_GoToPage(nullptr, u"3", 20, true)));

    Answer(IDD_DIALOG_GOTO_PAGE, nullptr, {TypeText(IDC_GOTO_PAGE_EDIT, u"iv"), PressButton(IDOK)});
    EXPECT_EQ(u"iv", Take(Dialog_GoToPage(nullptr, u"ii", 20, false)));

    Answer(IDD_DIALOG_GOTO_PAGE, nullptr, {PressButton(IDCANCEL)});
    // The <null> that Take gives here tells a cancelled dialog from any page the user entered.
    EXPECT_EQ(u"<null>", Take(Dialog_GoToPage(nullptr, u"ii", 20, false)));
}

TEST_F(ViewerDialogsTest, PasswordIsLimitedAndSetsTheRememberFlag)
{
    Answer(IDD_DIALOG_GET_PASSWORD, nullptr,
           {TypeText(IDC_GET_PASSWORD_EDIT, u"0123456789abcdefghijklmnopqrstuvwxyz"),
            PressButton(IDOK)});
    bool remember = false;
    // 36 characters are typed and 32 are kept: the ten digits and the letters a to v.
    EXPECT_EQ(u"0123456789abcdefghijklmnopqrstuv", Take(Dialog_GetPassword(nullptr, &remember)));
    // The flag turns true with OK alone; no box was pressed for it.
    EXPECT_TRUE(remember);

    Answer(IDD_DIALOG_GET_PASSWORD, nullptr,
           {TypeText(IDC_GET_PASSWORD_EDIT, u"secret"), PressButton(IDCANCEL)});
    // Set back to false, so that the check after Cancel does not see the true left by the first
    // dialog.
    remember = false;
    EXPECT_EQ(u"<null>", Take(Dialog_GetPassword(nullptr, &remember)));
    EXPECT_FALSE(remember);
    // No flag given: nothing to set.
    Answer(IDD_DIALOG_GET_PASSWORD, nullptr,
           {TypeText(IDC_GET_PASSWORD_EDIT, u"secret"), PressButton(IDOK)});
    EXPECT_EQ(u"secret", Take(Dialog_GetPassword(nullptr, nullptr)));
}

TEST_F(ViewerDialogsTest, FindEditDeletesAWordAndKeepsTheCase)
{
    Answer(IDD_FIND,
           [](HWND hDlg) {
               HWND edit = GetDlgItem(hDlg, IDC_FIND_EDIT);
               EXPECT_EQ(u"old text", Text(edit));
               EXPECT_TRUE(Checked(hDlg, IDC_MATCH_CASE));
               EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDC_FIND_NEXT_HINT)));
               // What Ctrl+Backspace posts reaches the edit extensions through the subclass.
               SetWindowTextW(edit, u"two words");
               // Puts the caret behind the nine characters of "two words". Deleting a word to the
               // left then removes "words" and keeps the space.
               SendMessageW(edit, EM_SETSEL, 9, 9);
               SendMessageW(edit, WM_EDIT_DELETE_WORD, 0, 0);
               EXPECT_EQ(u"two ", Text(edit));
           },
           {PressButton(IDC_MATCH_CASE), PressButton(IDOK)});
    // Starts true, so the box opens ticked; the one press in the actions clears it and the flag
    // must come back false.
    bool matchCase = true;
    EXPECT_EQ(u"two ", Take(Dialog_Find(nullptr, u"old text", &matchCase)));
    EXPECT_FALSE(matchCase);

    Answer(IDD_FIND, nullptr, {TypeText(IDC_FIND_EDIT, u"new"), PressButton(IDCANCEL)});
    // True again, to show that Cancel writes neither the text nor the flag.
    matchCase = true;
    EXPECT_EQ(u"<null>", Take(Dialog_Find(nullptr, u"old", &matchCase)));
    EXPECT_TRUE(matchCase);
}

TEST_F(ViewerDialogsTest, FavoriteNameIsTrimmedAndBlanksGiveNone)
{
    Answer(IDD_DIALOG_FAV_ADD,
           [](HWND hDlg) {
               EXPECT_EQ(u"Add page iv to favorites with (optional) name:",
                         ItemText(hDlg, IDC_ADD_PAGE_STATIC));
               EXPECT_EQ(u"Intro", ItemText(hDlg, IDC_FAV_NAME_EDIT));
           },
           {TypeText(IDC_FAV_NAME_EDIT, u"  Chapter 1\t "), PressButton(IDOK)});
    WCHAR* name = nullptr;
    EXPECT_TRUE(Dialog_AddFavorite(nullptr, u"iv", u"Intro", &name));
    EXPECT_EQ(u"Chapter 1", Take(name));

    Answer(IDD_DIALOG_FAV_ADD, nullptr, {TypeText(IDC_FAV_NAME_EDIT, u"   "), PressButton(IDOK)});
    // A marker that is not a real address: it must never be read or freed. Finding null afterwards
    // proves that the function stored null itself instead of leaving the variable alone.
    name = reinterpret_cast<WCHAR*>(1);
    // The name is optional, so blanks still count as a confirmed favorite and the function returns
    // true.
    EXPECT_TRUE(Dialog_AddFavorite(nullptr, u"2", nullptr, &name));
    EXPECT_EQ(nullptr, name);

    Answer(IDD_DIALOG_FAV_ADD, nullptr, {PressButton(IDCANCEL)});
    EXPECT_FALSE(Dialog_AddFavorite(nullptr, u"2", u"x", &name));
}

// ---------------------------------------------------------------------------------------------
// Change language (134) and new version (135)

TEST_F(ViewerDialogsTest, LanguageByDoubleClickOrOk)
{
    Answer(IDD_CHANGE_LANGUAGE,
           [](HWND hDlg) {
               HWND list = GetDlgItem(hDlg, IDC_CHANGE_LANG_LANG_LIST);
               ASSERT_EQ(3, SendMessageW(list, LB_GETCOUNT, 0, 0));
               // The dialog was opened with "tw", whose row is 2. The double click below goes to
               // row 1 instead, so the result "cn" can only come from the click.
               EXPECT_EQ(2, SendMessageW(list, LB_GETCURSEL, 0, 0));
               WCHAR row[64] = {};
               SendMessageW(list, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(row));
               EXPECT_EQ(u"Chinese Simplified (简体中文)", std::u16string(row));
               RECT item;
               SendMessageW(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&item));
               // Aims at the middle of the row, computed from its own rectangle, so that the test
               // does not depend on the row height.
               LPARAM at = MAKELPARAM((item.left + item.right) / 2, (item.top + item.bottom) / 2);
               // Sends the messages in the order a real double click has, with a full press and
               // release first. The double click also closes the dialog, which is why no action
               // follows.
               SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
               SendMessageW(list, WM_LBUTTONUP, 0, at);
               SendMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
           },
           {});
    EXPECT_STREQ("cn", Dialog_ChangeLanguge(nullptr, "tw"));

    Answer(IDD_CHANGE_LANGUAGE, nullptr, {ChooseRow(2), PressButton(IDOK)});
    EXPECT_STREQ("tw", Dialog_ChangeLanguge(nullptr, "en"));
    Answer(IDD_CHANGE_LANGUAGE, nullptr, {ChooseRow(2), PressButton(IDCANCEL)});
    // Cancel gives a null pointer, although row 2 had been chosen.
    EXPECT_EQ(nullptr, Dialog_ChangeLanguge(nullptr, "en"));
}

TEST_F(ViewerDialogsTest, NewVersionAnswersYesOrNoWithTheSkipFlag)
{
    struct Case {
        bool tick;
        int button;
        INT_PTR result;
    };
    // Covers all four combinations, because the flag must be reported whichever button closes the
    // dialog: ticked with Cancel gives IDNO and still sets skip.
    for (Case c : {Case{false, IDOK, IDYES}, Case{true, IDOK, IDYES}, Case{true, IDCANCEL, IDNO},
                   Case{false, IDCANCEL, IDNO}}) {
        SCOPED_TRACE(std::to_string(c.tick) + " " + std::to_string(c.button));
        std::vector<AutomationAction> actions;
        if (c.tick) actions.push_back(PressButton(IDC_SKIP_THIS_VERSION));
        actions.push_back(PressButton(c.button));
        Answer(
            IDD_DIALOG_NEW_VERSION,
            [](HWND hDlg) {
                EXPECT_EQ(u"You have version 3.2.1.0", ItemText(hDlg, IDC_YOU_HAVE));
                EXPECT_EQ(u"New version 3.3 is available. Download new version?",
                          ItemText(hDlg, IDC_NEW_AVAILABLE));
                // The box opens clear in every round, so a tick from an earlier round is not
                // remembered.
                EXPECT_FALSE(Checked(hDlg, IDC_SKIP_THIS_VERSION));
                EXPECT_EQ(GetDlgItem(hDlg, IDOK), GetFocus());
            },
            std::move(actions));
        bool skip = false;
        EXPECT_EQ(c.result, Dialog_NewVersionAvailable(nullptr, u"3.2.1.0", u"3.3", &skip));
        EXPECT_EQ(c.tick, skip);
    }
}

// ---------------------------------------------------------------------------------------------
// Options (136)

TEST_F(ViewerDialogsTest, OptionsReadAndWriteThePreferences)
{
    GlobalPrefs* prefs = gGlobalPrefs;
    // The preferences own their strings on the heap, so the old one is freed before a new copy
    // takes its place.
    free(prefs->DefaultDisplayMode);
    prefs->DefaultDisplayMode = str::Dup(u"facing");
    free(prefs->DefaultZoom);
    prefs->DefaultZoom = str::Dup("fit width");
    prefs->EnableSidebar = 0;
    prefs->RememberStatePerDocument = true;
    // Chosen together with RememberStatePerDocument being true: the per-document box must then be
    // ticked but greyed, since it depends on this setting.
    prefs->RememberOpenedFiles = false;
    prefs->UseSysColors = true;
    prefs->CheckForUpdates = true;
    prefs->EnableTeXEnhancements = false;
    Answer(IDD_DIALOG_SETTINGS,
           [](HWND hDlg) {
               EXPECT_EQ(GetDlgItem(hDlg, IDC_DEFAULT_LAYOUT), GetFocus());
               EXPECT_EQ(7, SendDlgItemMessageW(hDlg, IDC_DEFAULT_LAYOUT, CB_GETCOUNT, 0, 0));
               // "facing" is at index 2 of the seven layouts; choosing index 4 below is stored as
               // "continuous".
               EXPECT_EQ(2, SendDlgItemMessageW(hDlg, IDC_DEFAULT_LAYOUT, CB_GETCURSEL, 0, 0));
               EXPECT_EQ(u"Fit Width", ItemText(hDlg, IDC_DEFAULT_ZOOM));
               EXPECT_FALSE(Checked(hDlg, IDC_SHOW_TOC));
               EXPECT_TRUE(Checked(hDlg, IDC_GLOBAL_PREFS_ONLY));
               EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDC_GLOBAL_PREFS_ONLY)));
               EXPECT_TRUE(Checked(hDlg, IDC_AUTO_UPDATE_CHECKS));
               // The update box shows the stored true but cannot be used, and after OK the
               // preference is expected to be false.
               EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDC_AUTO_UPDATE_CHECKS)));
               EXPECT_FALSE(StyleVisible(hDlg, IDC_SECTION_INVERSESEARCH));
               EXPECT_FALSE(StyleVisible(hDlg, IDC_CMDLINE));
           },
           {ChooseRow(4, IDC_DEFAULT_LAYOUT), TypeText(IDC_DEFAULT_ZOOM, u"150"),
            PressButton(IDC_SHOW_TOC), PressButton(IDC_REMEMBER_OPENED_FILES),
            InspectDialog([](HWND hDlg) {
                // Remembering opened files makes the per-document box usable.
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDC_GLOBAL_PREFS_ONLY)));
            }),
            PressButton(IDC_GLOBAL_PREFS_ONLY), PressButton(IDOK)});
    // OK writes the fields back into the same record: the layout as its name, the zoom as the text
    // "150" and the sidebar, pressed once from 0, as 1.
    EXPECT_EQ(IDOK, Dialog_Settings(nullptr, prefs));
    EXPECT_EQ(u"continuous", W(prefs->DefaultDisplayMode));
    EXPECT_STREQ("150", prefs->DefaultZoom);
    EXPECT_EQ(1, prefs->EnableSidebar);
    EXPECT_TRUE(prefs->RememberOpenedFiles);
    EXPECT_FALSE(prefs->RememberStatePerDocument);
    EXPECT_FALSE(prefs->CheckForUpdates);
    // The inverse search group was hidden, so OK must not store a command from it.
    EXPECT_EQ(nullptr, prefs->InverseSearchCmdLine);

    // Cancel changes nothing, and the old zoom is kept for text that is no zoom.
    Answer(IDD_DIALOG_SETTINGS, nullptr,
           {ChooseRow(0, IDC_DEFAULT_LAYOUT), PressButton(IDC_SHOW_TOC), PressButton(IDCANCEL)});
    EXPECT_EQ(IDCANCEL, Dialog_Settings(nullptr, prefs));
    EXPECT_EQ(u"continuous", W(prefs->DefaultDisplayMode));
    EXPECT_EQ(1, prefs->EnableSidebar);
    Answer(IDD_DIALOG_SETTINGS, nullptr, {TypeText(IDC_DEFAULT_ZOOM, u"none"), PressButton(IDOK)});
    EXPECT_EQ(IDOK, Dialog_Settings(nullptr, prefs));
    EXPECT_STREQ("150", prefs->DefaultZoom);
}

TEST_F(ViewerDialogsTest, OptionsCloseTheGapsOfRemovedGroups)
{
    // The layout below depends on these two colours. With any others the colour box could stay and
    // the expected positions would be wrong, so the test stops here.
    ASSERT_EQ(RGB(0, 0, 0), GetSysColor(COLOR_WINDOWTEXT));
    ASSERT_EQ(RGB(255, 255, 255), GetSysColor(COLOR_WINDOW));
    for (bool tex : {false, true}) {
        SCOPED_TRACE(tex ? "inverse search shown" : "inverse search removed");
        gGlobalPrefs->EnableTeXEnhancements = tex;
        Answer(IDD_DIALOG_SETTINGS,
               [tex](HWND hDlg) {
                   // Black on white: the colour box goes, and everything below it moves up.
                   EXPECT_FALSE(StyleVisible(hDlg, IDC_USE_SYS_COLORS));
                   // A control's bottom is its top plus its height, each rounded.
                   int colours = Py(hDlg, 87) - Py(hDlg, 72);
                   // The height lost with the inverse search group is the distance between its
                   // bottom and the bottom of the Advanced group above: (182 + 52) - (114 + 62) =
                   // 58 units. It is 0 when the group is shown. Each term is converted on its own
                   // because rounding a sum could differ by a pixel.
                   int group =
                       tex ? 0 : Py(hDlg, 182) + Py(hDlg, 52) - Py(hDlg, 114) - Py(hDlg, 62);
                   EXPECT_EQ(Py(hDlg, 7) + Py(hDlg, 101) - colours,
                             ClientRectOf(hDlg, IDC_SECTION_VIEW).bottom);
                   EXPECT_EQ(Py(hDlg, 114) - colours, ClientRectOf(hDlg, IDC_SECTION_ADVANCED).top);
                   // The button sits at 241 units in the template. Without the colour box it moves
                   // up by 15 to about 226, and without the search group by another 58 to about
                   // 168.
                   EXPECT_EQ(Py(hDlg, 241) - colours - group, ClientRectOf(hDlg, IDOK).top);
                   RECT client;
                   GetClientRect(hDlg, &client);
                   // The dialog itself shrinks by the same amounts, so no empty strip is left
                   // under the buttons.
                   EXPECT_EQ(Py(hDlg, 262) - colours - group, client.bottom);
                   EXPECT_EQ(tex, StyleVisible(hDlg, IDC_SECTION_INVERSESEARCH));
                   EXPECT_EQ(tex, StyleVisible(hDlg, IDC_CMDLINE));
                   EXPECT_EQ(tex, StyleVisible(hDlg, IDC_CMDLINE_LABEL));
               },
               {PressButton(IDCANCEL)});
        EXPECT_EQ(IDCANCEL, Dialog_Settings(nullptr, gGlobalPrefs));
    }
}

TEST_F(ViewerDialogsTest, OptionsInverseSearchByTexFlagAndPolicy)
{
    TempDir programs;
    // The content does not matter to the test; the file gives the path stored under the Gvim key
    // something to point to.
    std::ofstream(programs.Path() + "/gvim.exe") << "editor";
    const std::u16string gvim = U(programs.Path() + "/gvim.exe");
    SetRegText(HKEY_LOCAL_MACHINE, u"Software\\Vim\\Gvim", u"path", gvim);
    gGlobalPrefs->EnableTeXEnhancements = true;

    // Detected: the first command is chosen; OK stores it.
    Answer(IDD_DIALOG_SETTINGS,
           [&](HWND hDlg) {
               EXPECT_TRUE(StyleVisible(hDlg, IDC_SECTION_INVERSESEARCH));
               EXPECT_EQ(1, SendDlgItemMessageW(hDlg, IDC_CMDLINE, CB_GETCOUNT, 0, 0));
               EXPECT_EQ(0, SendDlgItemMessageW(hDlg, IDC_CMDLINE, CB_GETCURSEL, 0, 0));
           },
           {PressButton(IDOK)});
    EXPECT_EQ(IDOK, Dialog_Settings(nullptr, gGlobalPrefs));
    // The detected command is the quoted program path followed by the editor's own pattern, with
    // %f for the file in quotes and %l for the line.
    EXPECT_EQ(u"\"" + gvim + u"\" \"%f\" +%l", W(gGlobalPrefs->InverseSearchCmdLine));

    // A stored command is offered alone; a typed one is stored as typed.
    Answer(IDD_DIALOG_SETTINGS,
           [&](HWND hDlg) {
               EXPECT_EQ(1, SendDlgItemMessageW(hDlg, IDC_CMDLINE, CB_GETCOUNT, 0, 0));
               EXPECT_EQ(u"\"" + gvim + u"\" \"%f\" +%l", ItemText(hDlg, IDC_CMDLINE));
           },
           {TypeText(IDC_CMDLINE, u"editor -l %l %f"), PressButton(IDOK)});
    EXPECT_EQ(IDOK, Dialog_Settings(nullptr, gGlobalPrefs));
    EXPECT_EQ(u"editor -l %l %f", W(gGlobalPrefs->InverseSearchCmdLine));

    // Without disk access the group is gone and the command stays.
    gPolicyRestrictions = Perm_All & ~Perm_DiskAccess;
    // The TeX flag is still on, so it is the missing permission alone that hides the group. OK is
    // pressed on purpose: a hidden field must not overwrite the stored command.
    Answer(IDD_DIALOG_SETTINGS,
           [](HWND hDlg) { EXPECT_FALSE(StyleVisible(hDlg, IDC_SECTION_INVERSESEARCH)); },
           {PressButton(IDOK)});
    EXPECT_EQ(IDOK, Dialog_Settings(nullptr, gGlobalPrefs));
    EXPECT_EQ(u"editor -l %l %f", W(gGlobalPrefs->InverseSearchCmdLine));
}

TEST_F(ViewerDialogsTest, OptionsDefaultReaderButtonFollowsRegistryPolicy)
{
    if (IsRunningInPortableMode()) {
        // Decided once per process: a copy outside an installation cannot be made the reader.
        Answer(IDD_DIALOG_SETTINGS,
               [](HWND hDlg) {
                   EXPECT_EQ(u"Default PDF reader can't be changed in portable mode",
                             ItemText(hDlg, IDC_SET_DEFAULT_READER));
                   EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDC_SET_DEFAULT_READER)));
               },
               {PressButton(IDCANCEL)});
        Dialog_Settings(nullptr, gGlobalPrefs);
        GTEST_SKIP() << "portable mode was decided before the installation was planted";
    }
    // Without registry access the button keeps its offer as text but is disabled, as the
    // association could not be written.
    gPolicyRestrictions = Perm_All & ~Perm_RegistryAccess;
    Answer(IDD_DIALOG_SETTINGS,
           [](HWND hDlg) {
               EXPECT_EQ(u"Make PalisorPDF my default PDF reader",
                         ItemText(hDlg, IDC_SET_DEFAULT_READER));
               EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDC_SET_DEFAULT_READER)));
           },
           {PressButton(IDCANCEL)});
    Dialog_Settings(nullptr, gGlobalPrefs);

    gPolicyRestrictions = Perm_All;
    // Pressing the button makes the association at once. The dialog is then cancelled, and the
    // check after it still finds the program registered, so this step does not wait for OK.
    Answer(IDD_DIALOG_SETTINGS, nullptr,
           {PressButton(IDC_SET_DEFAULT_READER), InspectDialog([](HWND hDlg) {
                EXPECT_EQ(u"PalisorPDF is your default PDF reader",
                          ItemText(hDlg, IDC_SET_DEFAULT_READER));
                EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDC_SET_DEFAULT_READER)));
                // The pressed button has just been disabled, so the focus must have moved on to OK
                // to keep the keyboard usable.
                EXPECT_EQ(GetDlgItem(hDlg, IDOK), GetFocus());
            }),
            PressButton(IDCANCEL)});
    Dialog_Settings(nullptr, gGlobalPrefs);
    EXPECT_TRUE(IsExeAssociatedWithPdfExtension());
    // Once associated, the button only says so.
    Answer(IDD_DIALOG_SETTINGS,
           [](HWND hDlg) {
               EXPECT_EQ(u"PalisorPDF is your default PDF reader",
                         ItemText(hDlg, IDC_SET_DEFAULT_READER));
               EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDC_SET_DEFAULT_READER)));
           },
           {PressButton(IDCANCEL)});
    Dialog_Settings(nullptr, gGlobalPrefs);
}

// ---------------------------------------------------------------------------------------------
// The print dialog's Advanced page (139)

struct Sheet {
    // Counts the PSM_CHANGED messages a page sends to say that it has unsaved changes.
    int changed = 0;
};

// The Sheet pointer is stored in the window only after it has been created. Messages sent during
// creation go to DefWindowProcW, so the pointer is read for PSM_CHANGED alone.
LRESULT SheetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == PSM_CHANGED) {
        reinterpret_cast<Sheet*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))->changed++;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST_F(ViewerDialogsTest, PrintPageMapsTheRecordBothWays)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SheetProc;
    wc.lpszClassName = u"ZelvaneTestSheet";
    RegisterClassExW(&wc);
    Sheet sheetState;
    HWND sheet = CreateWindowExW(0, u"ZelvaneTestSheet", u"Print", WS_POPUP, 0, 0, 500, 400,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, sheet);
    // The window keeps a bare pointer to this local, so it must be destroyed before the test ends.
    SetWindowLongPtrW(sheet, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&sheetState));
    // The button starts disabled and is a child of the sheet, not of the page; the page has to
    // reach it through its parent when something changes.
    HWND apply = CreateWindowExW(
        0, u"Button", u"Apply", WS_CHILD | WS_VISIBLE | WS_DISABLED, 0, 360, 80, 24, sheet,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_PRINT_APPLY)), nullptr, nullptr);

    struct Case {
        PrintAdvancedData in;
        int range, scale;
    };
    // Each row pairs a record with the one range button and the one scale button it must tick. The
    // last row holds values outside both enumerations: range 7 falls back to all pages, and scale
    // 9 to original sizes.
    const Case cases[] = {
        {{PrintRangeAll, PrintScaleShrink, false}, IDC_PRINT_RANGE_ALL, IDC_PRINT_SCALE_SHRINK},
        {{PrintRangeEven, PrintScaleFit, true}, IDC_PRINT_RANGE_EVEN, IDC_PRINT_SCALE_FIT},
        {{PrintRangeOdd, PrintScaleNone, false}, IDC_PRINT_RANGE_ODD, IDC_PRINT_SCALE_NONE},
        {{static_cast<PrintRangeAdv>(7), static_cast<PrintScaleAdv>(9), true},
         IDC_PRINT_RANGE_ALL,
         IDC_PRINT_SCALE_NONE},
    };
    for (const Case& c : cases) {
        PrintAdvancedData data = c.in;
        PROPSHEETPAGEW psp;
        FillPrintAdvancedPage(&psp, &data);
        // PSP_PREMATURE has the page created together with its sheet, not on the first visit to
        // its tab.
        EXPECT_EQ(PSP_USETITLE | PSP_PREMATURE, psp.dwFlags);
        EXPECT_EQ(u"Advanced", W(psp.pszTitle));
        // A property sheet passes the PROPSHEETPAGE to the page's dialog procedure as the creation
        // parameter, and the test does the same. Both psp and data must stay alive as long as the
        // page.
        HWND page = CreateDialogParamW(psp.hInstance, psp.pszTemplate, sheet, psp.pfnDlgProc,
                                       reinterpret_cast<LPARAM>(&psp));
        ASSERT_NE(nullptr, page);
        EXPECT_EQ(u"&Even pages only", ItemText(page, IDC_PRINT_RANGE_EVEN));
        // Looks at every button of the group, so a second one left ticked would fail as well.
        for (int id : {IDC_PRINT_RANGE_ALL, IDC_PRINT_RANGE_EVEN, IDC_PRINT_RANGE_ODD})
            EXPECT_EQ(id == c.range, Checked(page, id)) << id;
        for (int id : {IDC_PRINT_SCALE_SHRINK, IDC_PRINT_SCALE_FIT, IDC_PRINT_SCALE_NONE})
            EXPECT_EQ(id == c.scale, Checked(page, id)) << id;
        EXPECT_EQ(c.in.asImage, Checked(page, IDC_PRINT_AS_IMAGE));
        DestroyWindow(page);
    }

    // The page's texts in Chinese.
    SetTranslationsLanguage("cn");
    {
        PrintAdvancedData data;
        PROPSHEETPAGEW psp;
        FillPrintAdvancedPage(&psp, &data);
        EXPECT_EQ(std::u16string(TranslateString("Advanced")), W(psp.pszTitle));
        HWND page = CreateDialogParamW(psp.hInstance, psp.pszTemplate, sheet, psp.pfnDlgProc,
                                       reinterpret_cast<LPARAM>(&psp));
        ASSERT_NE(nullptr, page);
        for (const auto& [id, english] : std::vector<std::pair<int, const char*>>{
                 {IDC_SECTION_PRINT_RANGE, "Print range"},
                 {IDC_PRINT_RANGE_ODD, "&Odd pages only"},
                 {IDC_PRINT_SCALE_NONE, "&Use original page sizes"},
                 {IDC_PRINT_AS_IMAGE, "Print as &image (requires more memory)"}}) {
            EXPECT_EQ(std::u16string(TranslateString(english)), ItemText(page, id));
            // Equality with the translation is not enough, since an untranslated text would also
            // match itself.
            EXPECT_NE(U(english), ItemText(page, id));
        }
        DestroyWindow(page);
    }
    SetTranslationsLanguage("en");

    // A click enables Apply; the apply notification writes the page back.
    PrintAdvancedData data{PrintRangeAll, PrintScaleShrink, false};
    PROPSHEETPAGEW psp;
    FillPrintAdvancedPage(&psp, &data);
    HWND page = CreateDialogParamW(psp.hInstance, psp.pszTemplate, sheet, psp.pfnDlgProc,
                                   reinterpret_cast<LPARAM>(&psp));
    ASSERT_NE(nullptr, page);
    // The sheet shows its page; a click reaches only what is shown.
    ShowWindow(sheet, SW_SHOWNA);
    ShowWindow(page, SW_SHOWNA);
    EXPECT_FALSE(IsWindowEnabled(apply));
    SendDlgItemMessageW(page, IDC_PRINT_AS_IMAGE, BM_CLICK, 0, 0);
    EXPECT_TRUE(IsWindowEnabled(apply));
    // Exactly one message from the click; the five pages opened and destroyed before it, and the
    // creation of this one, sent none.
    EXPECT_EQ(1, sheetState.changed);
    // BM_SETCHECK changes one button and does not clear its neighbours as a click would, so all
    // six are set: the comparison gives 1, ticked, for the two wanted and 0 for the rest.
    for (int id : {IDC_PRINT_RANGE_ALL, IDC_PRINT_RANGE_EVEN, IDC_PRINT_RANGE_ODD,
                   IDC_PRINT_SCALE_SHRINK, IDC_PRINT_SCALE_FIT, IDC_PRINT_SCALE_NONE})
        SendDlgItemMessageW(page, id, BM_SETCHECK,
                            id == IDC_PRINT_RANGE_ODD || id == IDC_PRINT_SCALE_FIT, 0);
    EXPECT_EQ(PrintRangeAll, data.range) << "nothing is written before apply";
    // The notification a property sheet sends when the user presses Apply or OK. It is kept in a
    // variable because it is sent a second time below.
    NMHDR hdr{sheet, 0, PSN_APPLY};
    EXPECT_EQ(PSNRET_NOERROR, SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&hdr)));
    EXPECT_EQ(PrintRangeOdd, data.range);
    EXPECT_EQ(PrintScaleFit, data.scale);
    EXPECT_TRUE(data.asImage);
    // A second round on the same page shows that every apply reads the buttons afresh. The earlier
    // choices are cleared by hand, again because setting one button leaves the others alone.
    SendDlgItemMessageW(page, IDC_PRINT_RANGE_ODD, BM_SETCHECK, BST_UNCHECKED, 0);
    SendDlgItemMessageW(page, IDC_PRINT_RANGE_EVEN, BM_SETCHECK, BST_CHECKED, 0);
    SendDlgItemMessageW(page, IDC_PRINT_SCALE_FIT, BM_SETCHECK, BST_UNCHECKED, 0);
    SendDlgItemMessageW(page, IDC_PRINT_SCALE_SHRINK, BM_SETCHECK, BST_CHECKED, 0);
    SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&hdr));
    EXPECT_EQ(PrintRangeEven, data.range);
    EXPECT_EQ(PrintScaleShrink, data.scale);
    // The order matters: the page goes before the sheet that owns it, and the class can be
    // unregistered only once no window of it exists.
    DestroyWindow(page);
    DestroyWindow(sheet);
    UnregisterClassW(u"ZelvaneTestSheet", nullptr);
}

} // namespace
