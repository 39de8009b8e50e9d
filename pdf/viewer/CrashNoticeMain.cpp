// zelvane-crashnotice REPORT DUMP [LANGUAGE]: the crash notice, shown apart from the crashed
// viewer, which can no longer draw (its heap or a lock its window thread held may be gone with
// the crash). The box names the files in the viewer's language (LANGUAGE, its code; without one
// the user's: Chinese for a "zh" locale, else English) and its OK opens the dump's folder. An
// empty REPORT or DUMP is a file that was not written.
#include "pdf/base/Translations.h"
#include "pdf/viewer/CrashNotice.h"
#include "platform/core/StringConv.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: zelvane-crashnotice REPORT DUMP [LANGUAGE]\n");
        return 2;
    }
    const bool chosen = argc == 4 && GetLanguageIndex(argv[3]) >= 0;
    SetTranslationsLanguage(chosen ? argv[3] : GetLanguageCodeForUser());
    const std::u16string report = Utf8ToUtf16String(argv[1]);
    const std::u16string dump = Utf8ToUtf16String(argv[2]);
    ShowCrashNoticeBox(report.empty() ? nullptr : report.c_str(),
                       dump.empty() ? nullptr : dump.c_str());
    FreeTranslations();
    return 0;
}
