/*
 * Gives the engine tests their shared plumbing for strings, shell tools and opening documents.
 * Take copies a malloc'd text and frees it; U16 and U8 convert through it, and Open hands the
 * converted path to the engine, whose prompts a ListPasswordUI can answer in order.
 */
#include "tests/pdf/engine/EngineFixtures.h"

#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

std::u16string Take(char16_t* s)
{
    // A null becomes the text "<null>", so a comparison shows it instead of crashing.
    std::u16string out = s != nullptr ? s : u"<null>";
    std::free(s);
    return out;
}

std::string Take(char* s)
{
    std::string out = s != nullptr ? s : "<null>";
    std::free(s);
    return out;
}

std::u16string U16(const std::string& utf8)
{
    return Take(str::ToWide(utf8.c_str(), CP_UTF8));
}

std::string U8(const std::u16string& s)
{
    return Take(str::ToUtf8(s.c_str()));
}

std::string RunTool(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    // A tool ended by a signal gives -1. When popen fails, *status stays as the caller set it.
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string Quote(const std::string& s)
{
    // For the shell, a'b becomes 'a'\''b': close, escaped quote, reopen.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

std::unique_ptr<PdfEngineImpl> Open(const std::string& path, PasswordUI* ui)
{
    return std::unique_ptr<PdfEngineImpl>(
        static_cast<PdfEngineImpl*>(PdfEngine::CreateFromFile(U16(path).c_str(), ui)));
}

WCHAR* ListPasswordUI::GetPassword(const WCHAR*, unsigned char*, unsigned char*, bool* save)
{
    // Once the answers run out, null is returned and asked stays put.
    if (static_cast<size_t>(asked) >= answers.size()) return nullptr;
    *save = saveKey;
    return str::Dup(answers[static_cast<size_t>(asked++)].c_str());
}
