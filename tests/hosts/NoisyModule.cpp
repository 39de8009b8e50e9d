// A PKCS#11 module that writes to standard output, as some logging modules do: with printf and
// with write(1, ...), when it is loaded and when it is asked for its function list. It hands out
// no functions, so the host refuses it once it has printed.
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned long kGeneralError = 0x5; // CKR_GENERAL_ERROR

void Say(const char* pszWhen)
{
    std::printf("noisy module: printf %s\n", pszWhen);
    char szLine[128];
    int cch = std::snprintf(szLine, sizeof szLine, "noisy module: write %s\n", pszWhen);
    if (write(STDOUT_FILENO, szLine, static_cast<size_t>(cch)) < 0) std::perror("write");
}

__attribute__((constructor)) void SayAtLoad()
{
    Say("at load");
}

} // namespace

extern "C" __attribute__((visibility("default"))) unsigned long C_GetFunctionList(void** ppList)
{
    Say("in C_GetFunctionList");
    if (ppList != nullptr) *ppList = nullptr;
    return kGeneralError;
}
