// zelvane-crashnotice REPORT DUMP: the crash notice, shown apart from the crashed viewer, which
// can no longer draw (its heap or a lock its window thread held may be gone with the crash). The
// box names both files in the user's language (Chinese for a "zh" locale, else English) and its
// OK opens the dump's folder. An empty REPORT is a report the policy did not let be written.
#include "pdf/base/Translations.h"
#include "pdf/viewer/CrashNotice.h"
#include "platform/core/StringConv.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelvane-crashnotice REPORT DUMP\n");
        return 2;
    }
    SetTranslationsLanguage(GetLanguageCodeForUser());
    const std::u16string report = Utf8ToUtf16String(argv[1]);
    const std::u16string dump = Utf8ToUtf16String(argv[2]);
    ShowCrashNoticeBox(report.empty() ? nullptr : report.c_str(),
                       dump.empty() ? nullptr : dump.c_str());
    FreeTranslations();
    return 0;
}
