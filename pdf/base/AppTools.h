// Where the viewer keeps its files (portable or per user), the .pdf association in the
// registry, and the About window's title block and rows.
#pragma once

#include "pdf/base/WinUtil.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinGdi.h"

#include <string>

inline constexpr const WCHAR* kAppProgId = u"PalisorPDF.Zozizuvi";
inline constexpr const WCHAR* kAppDataFolderName = u"PalisorPDF.Zozizuvi";
inline constexpr const WCHAR* kSettingsFileName = u"PalisorPDF_Settings.txt";

// Installed copies (named by the Uninstall key's InstallLocation, or under a program folder:
// /usr, /opt, /usr/local) are not portable. Computed once.
bool IsRunningInPortableMode();
// The same answer, computed anew.
bool DetectPortableMode();
// name in the folder of the host executable (portable) or in the per-user data folder (mode
// 0700, created when missing); null without a name or a folder.
WCHAR* GetAppDataPath(const WCHAR* name);
// A folder GetAppDataPath takes in place of its own choice (created when missing), for a host
// that runs viewers side by side from one executable, each with files of its own; null goes
// back to the usual folder.
void SetAppDataFolder(const WCHAR* dir);

// With RegistryAccess and outside plug-in mode (there the host program is the browser, which
// must not be made the handler): registers the viewer for .pdf for the user and the machine.
void AssociateWithPdfFiles();
void RegisterForPdfExtension(HKEY root);
// Whether .pdf files open with the running program.
bool IsExeAssociatedWithPdfExtension();

// With DiskAccess and SavePreferences: opens the settings file for editing.
void OnMenuAdvancedOptions();

// The size of the title block "PalisorPDF" with its version, shared by the About window and the
// start page.
SIZE MeasureLogo(HDC hdc);

struct AboutLayoutInfo {
    const WCHAR* leftTxt;
    const WCHAR* rightTxt;
    const WCHAR* url;
    RECT leftPos;
    RECT rightPos;
};
inline constexpr int kAboutRowCount = 6;
extern AboutLayoutInfo gAboutLayoutInfo[kAboutRowCount];
// Lays out the About content centred in the client rectangle; returns the content rectangle.
RECT LayoutAboutRows(HDC hdc, RECT client);

inline constexpr const WCHAR* kAboutClassName = u"TARVIX_PDF_ABOUT";
// The About window while it is open (at most one per process), else null.
extern HWND gHwndAbout;
// Activates the About window, or makes it: sized to the About layout plus 16 pixels and shown.
// Its command 416 copies the about text; Escape closes it.
void ShowAboutWindow();
// "PalisorPDF" in the logo font centred in the rectangle, letter by letter: each first in the
// shadow colour a pixel right and down, then in the letter colour.
inline constexpr COLORREF kLogoLetterColor = RGB(0x6E, 0x6E, 0x6E);
inline constexpr COLORREF kLogoShadowColor = RGB(0xDC, 0xDC, 0xDC);
void DrawLogo(HDC hdc, RECT r);
// The About content laid out by LayoutAboutRows: the logo with its version at the top of the
// content rectangle, then the rows' left texts and right texts (text only: the window has no
// links).
void DrawAboutContent(HDC hdc, RECT content);
// A font (CreateScaledFont) selected into the DC until the guard goes.
class SelectedFont {
public:
    SelectedFont(HDC hdc, const WCHAR* face, int size)
        : m_hdc(hdc), m_font(CreateScaledFont(hdc, face, size)), m_old(SelectObject(hdc, m_font))
    {
    }
    ~SelectedFont()
    {
        SelectObject(m_hdc, m_old);
        DeleteObject(m_font);
    }
    SelectedFont(const SelectedFont&) = delete;
    SelectedFont& operator=(const SelectedFont&) = delete;

private:
    HDC m_hdc;
    HFONT m_font;
    HGDIOBJ m_old;
};

// Fills the window's client area with the background colour.
void FillAboutBackground(HWND hwnd, HDC hdc);
// "PalisorPDF v3.2.1.0", a line of as many dashes, then one line per row: the left text padded
// in front to the longest one, ": " and the row's address (or its right text); "\r\n" ends each
// line.
std::u16string GetAboutText();
// Puts the about text on the clipboard (CF_UNICODETEXT).
bool CopyAboutText();
// The copy command, in the About and properties windows too.
inline constexpr int kCopyCommand = 416;

// The background of the viewer's own pages (the About window, the properties window): the
// MainWindowBackground preference, whose default stands for a grey.
COLORREF MainWindowBackgroundColor();
