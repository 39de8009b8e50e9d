/*
 * Runs the viewer base's system services and turns each outcome into output and an exit code: 0
 * for success, 1 when the service fails, 2 for arguments a command refuses. Paths and text arrive
 * as UTF-8 and are converted to UTF-16 for the service calls; names go back to UTF-8 for printing.
 * The policy command works through process-wide variables, which it sets, prints and then frees.
 * The two clipboard commands end by sleeping, because the process has to outlive the copy.
 */
#include "tools/zelvane-pdfbase/SystemCommands.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/WinUtil.h"
#include "platform/core/StringConv.h"
#include "platform/ui/GdiPlus.h"

#include <chrono>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace pdfbase_tool {

// --mark may stand before or after FILE; a second other word, or an empty FILE, is a usage error.
// The comma in the return statements writes the message first and then yields 2.
int ZoneCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::string file;
    bool mark = false;
    for (const std::string& a : args) {
        if (a == "--mark")
            mark = true;
        else if (file.empty())
            file = a;
        else
            return err << "zelvane-pdfbase: usage: zone FILE [--mark]\n", 2;
    }
    if (file.empty()) return err << "zelvane-pdfbase: usage: zone FILE [--mark]\n", 2;
    std::u16string path = Utf8ToUtf16String(file);
    // Marking comes before the two queries below, so that with --mark they report the new state of
    // the file.
    if (mark && !file::MarkAsFromInternet(path.c_str())) {
        err << "zelvane-pdfbase: cannot mark " << file << "\n";
        return 1;
    }
    out << "zone " << file::GetZoneId(path.c_str()) << "\n";
    out << "untrusted " << (file::IsFromUntrustedZone(path.c_str()) ? "yes" : "no") << "\n";
    return 0;
}

namespace {

// The array belongs to the caller until it is added to a parent. cJSON_CreateString copies the
// text, so utf8 may end with each turn and the list may be freed later.
cJSON* ListToJson(const WStrList& list)
{
    cJSON* array = cJSON_CreateArray();
    for (size_t i = 0; i < list.Size(); i++) {
        std::string utf8 = Utf16ToUtf8String(list.At(i));
        cJSON_AddItemToArray(array, cJSON_CreateString(utf8.c_str()));
    }
    return array;
}

} // namespace

int PoliciesCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    bool restricted = false, plugin = false;
    for (const std::string& a : args) {
        if (a == "--restricted")
            restricted = true;
        else if (a == "--plugin")
            plugin = true;
        else
            return err << "zelvane-pdfbase: usage: policies [--restricted] [--plugin]\n", 2;
    }
    // The policy word and the lists are read after this call and after SetupPluginMode, so with
    // --plugin the JSON shows the state that set-up leaves.
    gPolicyRestrictions = GetPolicies(restricted);
    if (plugin) SetupPluginMode();
    char word[16];
    std::snprintf(word, sizeof word, "0x%X", gPolicyRestrictions);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(json.get(), "policy", word);
    cJSON_AddBoolToObject(json.get(), "pluginMode", gPluginMode);
    cJSON_AddItemToObject(json.get(), "linkProtocols", ListToJson(gAllowedLinkProtocols));
    cJSON_AddItemToObject(json.get(), "safeFileTypes", ListToJson(gAllowedFileTypes));
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(json.get()), cJSON_free);
    out << text.get() << "\n";
    FreePolicyLists();
    return 0;
}

int PrintersCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    int flags = 0;
    for (const std::string& a : args) {
        if (a != "--exclude-virtual")
            return err << "zelvane-pdfbase: usage: printers [--exclude-virtual]\n", 2;
        flags = EXCLUDE_VIRTUAL_PRINTER;
    }
    WCHAR* names = GetAllPrinterNames(flags);
    if (names == nullptr) {
        err << "zelvane-pdfbase: no printer\n";
        return 1;
    }
    out << Utf16ToUtf8String(names) << "\n";
    std::free(names);
    return 0;
}

namespace {

// The clipboard is served by this process: it stays for a while so that others can paste.
constexpr std::chrono::seconds kClipboardHold{30};

} // namespace

int ClipTextCommand(const std::vector<std::string>& args, std::ostream& /*out*/, std::ostream& err)
{
    std::u16string text = Utf8ToUtf16String(args[0]);
    if (!CopyTextToClipboard(text.c_str())) {
        err << "zelvane-pdfbase: the clipboard cannot be opened\n";
        return 1;
    }
    std::this_thread::sleep_for(kClipboardHold);
    return 0;
}

int ClipImageCommand(const std::vector<std::string>& args, std::ostream& /*out*/, std::ostream& err)
{
    std::u16string path = Utf8ToUtf16String(args[0]);
    size_t n = 0;
    std::unique_ptr<char, decltype(&std::free)> data(file::ReadAll(path.c_str(), &n), &std::free);
    if (data == nullptr) {
        err << "zelvane-pdfbase: cannot read " << args[0] << "\n";
        return 1;
    }
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
    // hbmp stays null unless every step of the decoding succeeds, so one test after the shutdown
    // covers a missing stream, an undecodable file and a failed conversion.
    HBITMAP hbmp = nullptr;
    {
        IStream* stream = CreateStreamFromData(data.get(), n);
        // The block ends bmp's life before GdiplusShutdown: GDI+ objects must be gone by then.
        // hbmp is a plain GDI handle and outlives it.
        std::unique_ptr<Gdiplus::Bitmap> bmp(stream != nullptr ? Gdiplus::Bitmap::FromStream(stream)
                                                               : nullptr);
        if (stream != nullptr) stream->Release();
        if (bmp == nullptr || bmp->GetLastStatus() != Gdiplus::Ok ||
            bmp->GetHBITMAP(Gdiplus::Color(255, 255, 255), &hbmp) != Gdiplus::Ok)
            hbmp = nullptr;
    }
    Gdiplus::GdiplusShutdown(token);
    if (hbmp == nullptr) {
        err << "zelvane-pdfbase: " << args[0] << " is no image\n";
        return 1;
    }
    bool ok = CopyImageToClipboard(hbmp);
    DeleteObject(hbmp); // the clipboard holds its own copy
    if (!ok) {
        err << "zelvane-pdfbase: the clipboard cannot be opened\n";
        return 1;
    }
    std::this_thread::sleep_for(kClipboardHold);
    return 0;
}

} // namespace pdfbase_tool
