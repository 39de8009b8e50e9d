// The notice the frame shows after a crash: where the report and the dump are.
#pragma once

#include "platform/core/WinTypes.h"

#include <string>

// Only with DiskAccess: a message box without owner naming both files; OK opens the dump's
// folder with the desktop's handler. A missing report path shows as an empty line.
void ShowCrashNotice(const WCHAR* reportPath, const WCHAR* dumpPath);
// Whether an automation answer waits for the notice (tests and scripted runs without display).
bool CrashNoticeIsAnswered();

// The notice's caption, its text and the folder its OK opens, in UTF-8: what a program apart
// shows when the crashed process cannot draw (or use its heap) any more, made ahead of a crash.
struct CrashNoticeTexts {
    std::string caption, text, folder;
};
CrashNoticeTexts CrashNoticeTextsFor(const WCHAR* reportPath, const WCHAR* dumpPath);
