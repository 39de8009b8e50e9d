// zelvane-dde SERVICE TOPIC TEXT
// Opens a DDE conversation with the first window of the user's processes that answers SERVICE
// and TOPIC, has it execute TEXT and prints the status word of its acknowledgement as
// "0x%04x" on standard output. TEXT "-" reads the text from standard input (a text longer than
// one argument may be).
// Exit status: 0 acknowledged, 1 no window answered (or none acknowledged in time), 2 usage,
// 3 the socket folder is not the user's own, 4 a viewer was too busy to take the conversation
// (try again).
#include "platform/core/StringConv.h"
#include "platform/ui/Dde.h"
#include "platform/ui/WinUser.h"
#include "tools/common/Version.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-dde")) return 0;
    if (argc != 4) {
        std::fprintf(stderr, "usage: zelvane-dde SERVICE TOPIC TEXT\n");
        return 2;
    }
    const std::u16string service = Utf8ToUtf16String(argv[1]);
    const std::u16string topic = Utf8ToUtf16String(argv[2]);
    std::string given = argv[3];
    if (given == "-") {
        given.clear();
        char block[65536];
        for (size_t n; (n = std::fread(block, 1, sizeof block, stdin)) > 0;)
            given.append(block, n);
    }
    const std::u16string text = Utf8ToUtf16String(given);
    WORD status = 0;
    const DWORD rc = DdeSocketExecute(service.c_str(), topic.c_str(), text.c_str(), &status);
    switch (rc) {
    case ERROR_SUCCESS: std::printf("0x%04x\n", status); return 0;
    case ERROR_ACCESS_DENIED:
        std::fprintf(stderr, "zelvane-dde: the socket folder is not yours alone\n");
        return 3;
    case ERROR_TIMEOUT: std::fprintf(stderr, "zelvane-dde: no acknowledgement came\n"); return 1;
    case ERROR_BUSY: std::fprintf(stderr, "zelvane-dde: a viewer is busy; try again\n"); return 4;
    default:
        std::fprintf(stderr, "zelvane-dde: no window answered %s %s\n", argv[1], argv[2]);
        return 1;
    }
}
