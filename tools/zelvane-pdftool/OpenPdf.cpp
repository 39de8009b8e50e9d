/*
 * Opens a PDF for a command and answers the engine's password questions. Unless the caller brings
 * its own password source, OpenPdf lends the engine one that lives only for that call, so the
 * count of questions starts anew with each document. A path that cannot be converted and a file
 * the engine refuses both end in the same message and a null pointer.
 */
#include "tools/zelvane-pdftool/OpenPdf.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"
#include "tools/common/AskHidden.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxPasswordAttempts = 3;

struct FreeC {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

WCHAR* TerminalPasswordUI::GetPassword(const WCHAR* fileName, unsigned char*, unsigned char*, bool*)
{
    if (++m_asked > kMaxPasswordAttempts) return nullptr;
    if (const char* fromEnv = std::getenv(kPdfPasswordVariable)) {
        // Asked again means it was wrong: asking the same text again would loop.
        return m_asked == 1 ? str::ToWide(fromEnv, CP_UTF8) : nullptr;
    }
    std::unique_ptr<char, FreeC> name(fileName != nullptr ? str::ToUtf8(fileName) : nullptr);
    std::string prompt = std::string("Password for ") + (name ? name.get() : "") + ": ";
    std::string answer;
    WCHAR* pwd = AskHidden(prompt.c_str(), answer) ? str::ToWide(answer.c_str(), CP_UTF8) : nullptr;
    // The wide copy is made by now, so the typed text is wiped; explicit_bzero is not optimized
    // away as a plain memset could be.
    explicit_bzero(answer.data(), answer.size());
    return pwd;
}

std::unique_ptr<PdfEngineImpl> OpenPdf(const char* path, PasswordUI* ui, FileReading reading)
{
    TerminalPasswordUI terminal;
    std::unique_ptr<WCHAR, FreeC> wpath(str::ToWide(path, CP_UTF8));
    std::unique_ptr<PdfEngineImpl> engine;
    if (wpath)
        engine.reset(static_cast<PdfEngineImpl*>(
            PdfEngine::CreateFromFile(wpath.get(), ui != nullptr ? ui : &terminal, reading)));
    if (!engine) std::fprintf(stderr, "zelvane-pdftool: cannot open %s\n", path);
    return engine;
}
