// Commands 470 to 474: the current file handed to another viewer installed on the desktop,
// positioned on the current page where that viewer allows it. The programs come from the
// desktop's applications for the file type: 470 a ".pdf" handler named AcroRd32, Acrobat or
// acroread; 471 Foxit Reader or FoxitReader; 472 PDFXCview (names compared ignoring case and
// ".exe"); 473 the default application of ".xps" (else ".oxps"); 474 that of ".chm". Each has a
// test (may the window's file go there, and is the program installed) and an action, which does
// nothing when its test fails; the arguments go to the program as they are, without a shell.
#pragma once

#include "platform/core/WinTypes.h"

class WindowInfo;

// The program's path (a new string), or null when it is not installed as an existing file.
WCHAR* GetAdobePath();
WCHAR* GetFoxitPath();
WCHAR* GetPDFXChangePath();
WCHAR* GetXpsViewerPath();
WCHAR* GetHtmlHelpPath();

bool CanViewWithAdobe(WindowInfo* win);
bool CanViewWithFoxit(WindowInfo* win);
bool CanViewWithPDFXChange(WindowInfo* win);
bool CanViewWithXpsViewer(WindowInfo* win);
bool CanViewWithHtmlHelp(WindowInfo* win);
// True when the program was started.
bool ViewWithAdobe(WindowInfo* win);
bool ViewWithFoxit(WindowInfo* win);
bool ViewWithPDFXChange(WindowInfo* win);
bool ViewWithXpsViewer(WindowInfo* win);
bool ViewWithHtmlHelp(WindowInfo* win);

// The frame's commands 470 to 474 go here.
void InstallExternalViewers();
