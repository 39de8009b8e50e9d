// The notice the frame shows after a crash: where the report and the dump are.
#pragma once

#include "platform/core/WinTypes.h"

// Only with DiskAccess: a message box without owner naming both files; OK opens the dump's
// folder with the desktop's handler. A missing report path shows as an empty line.
void ShowCrashNotice(const WCHAR* reportPath, const WCHAR* dumpPath);
// The box itself, whatever the policy: zelvane-crashnotice shows it apart from a crashed
// process, which started it only with DiskAccess.
void ShowCrashNoticeBox(const WCHAR* reportPath, const WCHAR* dumpPath);
// Whether an automation answer waits for the notice (tests and scripted runs without display).
bool CrashNoticeIsAnswered();
