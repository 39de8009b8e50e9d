/*
 * Finds other installed viewers for PDF, XPS and CHM files and opens the window's document in
 * them. PDF programs are picked by name from the handlers registered for the extension; for XPS
 * and CHM the default application is taken. Each ViewWith function first asks its CanViewWith
 * partner, which checks policy, file and document type and looks the program up, then looks it up
 * again for its own copy of the path and hands the arguments to Launch. InstallExternalViewers
 * must run before the menu commands reach any of this.
 */
#include "pdf/viewer/ExternalViewers.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Commands.h"
#include "platform/core/LocalMemory.h"
#include "platform/shell/Shell.h"

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

// The strings wrapped here are released with free, so what goes into a HeapWText has to come from
// the malloc family, not from new.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using HeapWText = std::unique_ptr<WCHAR, FreeDeleter>;

constexpr int kEngineTypeXps = 2;
constexpr int kEngineTypeChmIndex = 13;
// Versions from 6.0 on are told the page.
constexpr DWORD kAdobeVersionWithPages = 0x0005FFFF;

// An existing file that is not a folder.
bool IsProgramFile(const WCHAR* path)
{
    return path != nullptr && *path != 0 && file::Exists(path);
}

// The program's file name without its folder and a trailing ".exe", compared ignoring case.
bool NameIs(const WCHAR* path, const WCHAR* wanted)
{
    std::u16string name(PathFileNamePart(path));
    // Turns "AcroRd32.exe" into "AcroRd32". A name that is nothing but ".exe" stays whole, as
    // cutting it would leave an empty name.
    if (name.size() > 4 && str::EqI(name.c_str() + name.size() - 4, u".exe"))
        name.resize(name.size() - 4);
    return str::EqI(name.c_str(), wanted);
}

// The first ".pdf" handler whose program has one of the names.
WCHAR* FindPdfHandler(std::initializer_list<const WCHAR*> names)
{
    // The caller owns the returned copy. When several programs match, the system's handler order
    // decides, not the order of the names.
    IEnumAssocHandlers* handlers = nullptr;
    if (FAILED(SHAssocEnumHandlers(u".pdf", ASSOC_FILTER_NONE, &handlers)) || handlers == nullptr)
        return nullptr;
    WCHAR* found = nullptr;
    IAssocHandler* handler = nullptr;
    // Next answers S_FALSE at the end of the list, which ends the loop like a match does. Each
    // handler is released and its name freed within the same pass, so a match must be duplicated
    // before that.
    while (found == nullptr && handlers->Next(1, &handler, nullptr) == S_OK) {
        LPWSTR program = nullptr;
        if (SUCCEEDED(handler->GetName(&program)) && IsProgramFile(program)) {
            for (const WCHAR* name : names)
                if (found == nullptr && NameIs(program, name)) found = str::Dup(program);
        }
        CoTaskMemFree(program);
        handler->Release();
    }
    handlers->Release();
    return found;
}

// The program of the default application of the first extension that has one.
WCHAR* DefaultProgramFor(std::initializer_list<const WCHAR*> extensions)
{
    for (const WCHAR* ext : extensions) {
        WCHAR buf[4096];
        // Set anew for each extension, because the query takes the buffer's size from it and
        // writes the result's length back.
        DWORD cch = 4096;
        if (SUCCEEDED(
                AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, ext, nullptr, buf, &cch)) &&
            IsProgramFile(buf))
            return str::Dup(buf);
    }
    return nullptr;
}

// The Disk access policy is granted, and a loaded file still exists.
bool CanViewExternally(WindowInfo* win)
{
    if (!HasPermission(Perm_DiskAccess)) return false;
    // No window or no loaded file counts as viewable: there is nothing whose absence could be
    // noticed.
    return win == nullptr || win->loadedFilePath == nullptr || file::Exists(win->loadedFilePath);
}

// A null window passes, so the answer then is whether the policy allows it and the program is
// installed; callers that go on to launch must test the window themselves. The program search
// comes last, as it is the costly step and the others may settle the matter.
bool CanViewPdf(WindowInfo* win, WCHAR* (*findProgram)())
{
    if (win != nullptr && win->dm != nullptr && win->dm->engineType != kEngineTypePdf) return false;
    if (!CanViewExternally(win)) return false;
    HeapWText program(findProgram());
    return program != nullptr;
}

// A file-type test of the systems' own viewers: a document of one of the engine types, or, with
// none shown, a loaded file with one of the extensions.
bool CanViewType(WindowInfo* win, std::initializer_list<int> engineTypes,
                 std::initializer_list<const WCHAR*> extensions, WCHAR* (*findProgram)())
{
    // Stricter than CanViewPdf: without a window and a loaded path the answer is false, so callers
    // may use both once this returns true.
    if (win == nullptr || win->loadedFilePath == nullptr || !CanViewExternally(win)) return false;
    bool fits = false;
    // With a document shown its engine type alone decides, so an XPS file under an unusual name
    // still fits; the extension counts only when nothing is shown.
    if (win->dm != nullptr) {
        for (int type : engineTypes)
            fits = fits || win->dm->engineType == type;
    } else {
        for (const WCHAR* ext : extensions)
            fits = fits || str::EndsWithI(win->loadedFilePath, ext);
    }
    if (!fits) return false;
    HeapWText program(findProgram());
    return program != nullptr;
}

// Needs a window with a display model, as does PageText; the callers test for it first.
const WCHAR* EngineFile(WindowInfo* win)
{
    return win->dm->Engine()->FileName();
}

std::u16string PageText(WindowInfo* win)
{
    // If the text cannot be allocated the result is empty, not a null string.
    HeapWText n(str::Format(u"%d", win->dm->CurrentPageNo()));
    return n ? std::u16string(n.get()) : std::u16string();
}

// Starts the program with the arguments; the format's empty placeholders give none.
bool Launch(const WCHAR* program, const std::vector<std::u16string>& args)
{
    std::vector<std::u16string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers are taken once the word list is complete: a vector that grows moves its
    // strings, and short ones keep their characters inside the object. The program itself is the
    // first word, and the words live until LaunchArguments returns.
    std::vector<WCHAR*> argv;
    for (std::u16string& w : words)
        argv.push_back(w.data());
    return LaunchArguments(argv.data(), argv.size());
}

} // namespace

WCHAR* GetAdobePath()
{
    return FindPdfHandler({u"AcroRd32", u"Acrobat", u"acroread"});
}

WCHAR* GetFoxitPath()
{
    return FindPdfHandler({u"Foxit Reader", u"FoxitReader"});
}

WCHAR* GetPDFXChangePath()
{
    return FindPdfHandler({u"PDFXCview"});
}

WCHAR* GetXpsViewerPath()
{
    return DefaultProgramFor({u".xps", u".oxps"});
}

WCHAR* GetHtmlHelpPath()
{
    return DefaultProgramFor({u".chm"});
}

bool CanViewWithAdobe(WindowInfo* win)
{
    return CanViewPdf(win, GetAdobePath);
}

bool CanViewWithFoxit(WindowInfo* win)
{
    return CanViewPdf(win, GetFoxitPath);
}

bool CanViewWithPDFXChange(WindowInfo* win)
{
    return CanViewPdf(win, GetPDFXChangePath);
}

bool CanViewWithXpsViewer(WindowInfo* win)
{
    return CanViewType(win, {kEngineTypeXps}, {u".xps", u".oxps"}, GetXpsViewerPath);
}

bool CanViewWithHtmlHelp(WindowInfo* win)
{
    return CanViewType(win, {kEngineTypeChm, kEngineTypeChmIndex}, {u".chm"}, GetHtmlHelpPath);
}

bool ViewWithAdobe(WindowInfo* win)
{
    // The null test is needed besides the check, which lets a null window pass.
    if (!CanViewWithAdobe(win) || win == nullptr) return false;
    HeapWText exe(GetAdobePath());
    if (!exe) return false;
    // On page 12 the arguments are /A, page=12 and the file. The limit is one below 0x00060000,
    // which is 6.0 with the major number in the upper half. An older program, or a window without
    // a document, gets the loaded file alone.
    if (win->dm != nullptr && GetFileVersion(exe.get()) > kAdobeVersionWithPages)
        return Launch(exe.get(), {u"/A", u"page=" + PageText(win), EngineFile(win)});
    if (win->loadedFilePath == nullptr) return false;
    return Launch(exe.get(), {win->loadedFilePath});
}

bool ViewWithFoxit(WindowInfo* win)
{
    if (!CanViewWithFoxit(win) || win == nullptr) return false;
    HeapWText exe(GetFoxitPath());
    if (!exe) return false;
    // Here the file comes first and the page follows as an argument of its own: on page 12, the
    // file, -n and 12.
    if (win->dm != nullptr) return Launch(exe.get(), {EngineFile(win), u"-n", PageText(win)});
    if (win->loadedFilePath == nullptr) return false;
    return Launch(exe.get(), {win->loadedFilePath});
}

bool ViewWithPDFXChange(WindowInfo* win)
{
    if (!CanViewWithPDFXChange(win) || win == nullptr) return false;
    HeapWText exe(GetPDFXChangePath());
    if (!exe) return false;
    if (win->dm != nullptr)
        return Launch(exe.get(), {u"/A", u"page=" + PageText(win), EngineFile(win)});
    // Reached without a document shown; CanViewPdf accepts a window that has no path either, so
    // the path is tested here.
    if (win->loadedFilePath == nullptr) return false;
    return Launch(exe.get(), {win->loadedFilePath});
}

bool ViewWithXpsViewer(WindowInfo* win)
{
    if (!CanViewWithXpsViewer(win)) return false;
    HeapWText exe(GetXpsViewerPath());
    // The check has proved the window and its path non-null, so both choices are usable. No page
    // is passed: the program opens the file in its own way.
    return exe && Launch(exe.get(), {win->dm != nullptr ? EngineFile(win) : win->loadedFilePath});
}

bool ViewWithHtmlHelp(WindowInfo* win)
{
    if (!CanViewWithHtmlHelp(win)) return false;
    HeapWText exe(GetHtmlHelpPath());
    return exe && Launch(exe.get(), {win->dm != nullptr ? EngineFile(win) : win->loadedFilePath});
}

void InstallExternalViewers()
{
    // The functions' results are dropped, so a launch that fails goes unreported here, and other
    // command ids are ignored.
    gCommandHooks.externalViewerCommand = [](WindowInfo* win, int cmdId) {
        switch (cmdId) {
        case 470: ViewWithAdobe(win); break;
        case 471: ViewWithFoxit(win); break;
        case 472: ViewWithPDFXChange(win); break;
        case 473: ViewWithXpsViewer(win); break;
        case 474: ViewWithHtmlHelp(win); break;
        default: break;
        }
    };
}
