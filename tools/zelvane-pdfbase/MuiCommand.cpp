/*
 * Builds a window from a definition text, lays out its controls and prints their mouse and size
 * events, with the option to run it interactively, paint it into a PNG, or both. MuiCommand drives
 * the whole path: arguments, definition text, parsed controls and layouts, then a wrapper that
 * takes the controls while an EventPrinter is connected to their signals. MuiWndProc finds that
 * wrapper through the window's user data, so messages reach the event manager only between the two
 * SetWindowLongPtrW calls. Bad arguments return 2, and unreadable or unusable input returns 1.
 */
#include "tools/zelvane-pdfbase/MuiCommand.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/WinUtil.h"
#include "pdf/base/mui/Mui.h"
#include "platform/core/StringConv.h"
#include "platform/resources/Resources.h"
#include "platform/ui/WinUser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace pdfbase_tool {

namespace {

constexpr int kUsageError = 2;
constexpr int kInputError = 1;
constexpr UINT kDefinitionResource = 3051;
constexpr const WCHAR* kWindowClass = u"ZelvaneMuiWindow";

int Usage(std::ostream& err, const std::string& problem)
{
    err << "zelvane-pdfbase mui: " << problem << "\n";
    return kUsageError;
}

// Stands in for a null control or name, so that no null char pointer is streamed;
// PlaceholderControl, for one, leaves a control unnamed when its node has no name.
const char* NameOf(const mui::Control* c)
{
    return c != nullptr && c->name != nullptr ? c->name : "(unnamed)";
}

// Prints the events of one window's controls.
class EventPrinter : public sigslot::has_slots {
public:
    explicit EventPrinter(std::ostream& out) : out(out) {}
    // Prints the name of the click event, not of the control. std::endl flushes each line, so a
    // reader on a pipe sees it while the message loop is still running.
    void Clicked(mui::Control* c, int x, int y)
    {
        out << "clicked " << (c->namedEventClick != nullptr ? c->namedEventClick : "") << " " << x
            << " " << y << std::endl;
    }
    void SizeChanged(mui::Control* c, int dx, int dy)
    {
        out << "size " << NameOf(c) << " " << dx << " " << dy << std::endl;
    }
    std::ostream& out;
};

// The window's user data points at this struct. It lives on MuiCommand's stack and owns neither
// pointer, so the user data has to be cleared before MuiCommand returns.
struct MuiWindow {
    mui::HwndWrapper* wrapper = nullptr;
    EventPrinter* printer = nullptr;
};

// Enter and leave are derived by comparing currOver before and after the event manager handles a
// message: moving from control A straight to B prints "leave A", then "enter B".
LRESULT MuiWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* w = reinterpret_cast<MuiWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Handled before the wrapper check, so closing the window ends the GetMessageW loop whatever
    // the user data holds.
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    // CreateWindowExW sends messages before the user data is set, and the default procedure has to
    // answer those or creation fails.
    if (w == nullptr || w->wrapper == nullptr || w->wrapper->evtMgr == nullptr)
        return DefWindowProcW(hwnd, msg, wp, lp);
    mui::EventMgr* mgr = w->wrapper->evtMgr;
    mui::Control* before = mgr->currOver;
    bool handled = false;
    LRESULT res = mgr->OnMessage(msg, wp, lp, handled);
    if (mgr->currOver != before) {
        if (before != nullptr) w->printer->out << "leave " << NameOf(before) << std::endl;
        if (mgr->currOver != nullptr)
            w->printer->out << "enter " << NameOf(mgr->currOver) << std::endl;
    }
    if (handled) return res;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Creator for the kinds given with --placeholder: a plain control that keeps only the name from
// its node.
mui::Control* PlaceholderControl(TextTreeNode* node)
{
    auto* c = new mui::Control();
    TextTreeNode* nameNode = mui::FindNameChild(node);
    if (nameNode != nullptr && nameNode->valStart != nullptr) {
        // valStart and valEnd bound a slice of the definition text, so it is copied to get a
        // terminating zero.
        std::string name(nameNode->valStart, nameNode->valEnd);
        c->SetName(name.c_str());
    }
    return c;
}

// The definition's bytes with a terminating zero.
bool LoadDefinition(const std::string& source, std::string* text)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Any other "res:" name fails here instead of being tried as a file path.
    if (source.rfind("res:", 0) == 0) {
        if (source != "res:3051") return false;
        HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(kDefinitionResource), RT_RCDATA);
        if (res == nullptr) return false;
        auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, res)));
        text->assign(data, SizeofResource(nullptr, res));
        return true;
    }
    std::u16string path = Utf8ToUtf16String(source);
    size_t size = 0;
    // ReadAll hands over a block that is freed below; the std::string copy supplies the
    // terminating zero.
    char* data = file::ReadAll(path.c_str(), &size);
    if (data == nullptr) return false;
    text->assign(data, size);
    std::free(data);
    return true;
}

// Paints into an off-screen bitmap, so the window need not be visible or still exist. The PNG is
// encoded into a memory stream first, and the file is opened only once the encoded bytes are
// there.
bool SavePng(mui::HwndWrapper* wrapper, int dx, int dy, const std::string& file)
{
    Gdiplus::Bitmap bmp(dx, dy, Gdiplus::PixelFormat32bppARGB);
    {
        // The inner block ends the Graphics object before the bitmap is encoded, so no drawing is
        // still pending.
        Gdiplus::Graphics g(&bmp);
        mui::SetQualityModes(&g);
        wrapper->painter->PaintBackgroundAndControls(&g, dx, dy);
    }
    CLSID png{};
    UINT count = 0, size = 0;
    // The size is in bytes and can exceed count times the struct size, because the strings the
    // entries point to share the block. The block must therefore outlive the loop that reads
    // MimeType.
    if (Gdiplus::GdipGetImageEncodersSize(&count, &size) != Gdiplus::Ok || size == 0) return false;
    std::unique_ptr<BYTE[]> block(new BYTE[size]);
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.get());
    if (Gdiplus::GdipGetImageEncoders(count, size, codecs) != Gdiplus::Ok) return false;
    for (UINT i = 0; i < count; ++i)
        if (codecs[i].MimeType != nullptr &&
            std::u16string_view(codecs[i].MimeType) == u"image/png")
            png = codecs[i].Clsid;
    IStream* stream = nullptr;
    // TRUE makes the stream own its memory, so Release frees it.
    if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK) return false;
    bool ok = bmp.Save(stream, &png, nullptr) == Gdiplus::Ok;
    size_t n = 0;
    // Stays null when encoding failed, so one test after Release covers both a failed save and a
    // failed read.
    char* bytes = ok ? ReadAllFromStream(stream, &n) : nullptr;
    stream->Release();
    if (bytes == nullptr) return false;
    std::ofstream f(file, std::ios::binary);
    f.write(bytes, static_cast<std::streamsize>(n));
    std::free(bytes);
    return static_cast<bool>(f);
}

} // namespace

// All arguments are checked before mui::Initialize, so usage errors need no cleanup; each return
// after it calls mui::Destroy first.
int MuiCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::string definition, layoutName, styleName, pngFile;
    std::vector<std::string> placeholders;
    int dx = 640, dy = 480;
    bool show = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that lacks its value matches no value branch and ends as an unknown argument:
        // a trailing "--png" reports "unknown argument --png".
        const bool hasValue = i + 1 < args.size();
        if (a == "--layout" && hasValue) {
            layoutName = args[++i];
        } else if (a == "--style" && hasValue) {
            styleName = args[++i];
        } else if (a == "--placeholder" && hasValue) {
            placeholders.push_back(args[++i]);
        } else if (a == "--png" && hasValue) {
            pngFile = args[++i];
        } else if (a == "--size" && hasValue) {
            // Both numbers must convert: "800x600" yields 2, while "800" yields 1 and is refused.
            if (std::sscanf(args[++i].c_str(), "%dx%d", &dx, &dy) != 2 || dx < 1 || dy < 1 ||
                dx > 8192 || dy > 8192)
                return Usage(err, "--size takes WxH");
        } else if (a == "--show") {
            show = true;
        } else if (a.rfind("--", 0) == 0 || !definition.empty()) {
            return Usage(err, "unknown argument " + a);
        } else {
            definition = a;
        }
    }
    if (definition.empty()) return Usage(err, "no DEFINITION");
    std::string text;
    if (!LoadDefinition(definition, &text)) {
        err << "zelvane-pdfbase mui: cannot read " << definition << "\n";
        return kInputError;
    }

    mui::Initialize();
    // Registered before the parse, which is when the definition's kinds are turned into controls.
    for (const std::string& kind : placeholders)
        mui::RegisterControlCreatorFor(kind.c_str(), PlaceholderControl);
    auto parsed = std::make_unique<mui::ParsedMui>();
    if (!mui::ParseMuiDefinition(text.data(), text.size(), *parsed)) {
        err << "zelvane-pdfbase mui: " << definition << ": the brackets do not balance\n";
        mui::Destroy();
        return kInputError;
    }
    mui::ILayout* layout = nullptr;
    // A layout asked for by name must exist. Without a name the last one in the definition is
    // used, and with no layouts at all the pointer stays null.
    if (!layoutName.empty()) {
        layout = mui::FindLayoutNamed(*parsed, layoutName.c_str());
        if (layout == nullptr) {
            err << "zelvane-pdfbase mui: no layout " << layoutName << "\n";
            // No wrapper has taken the controls yet, so they are deleted here along with the
            // layouts.
            for (size_t i = 0; i < parsed->allControls.Size(); ++i)
                delete parsed->allControls[i];
            for (size_t i = 0; i < parsed->layouts.Size(); ++i)
                delete parsed->layouts[i];
            mui::Destroy();
            return kInputError;
        }
    } else if (parsed->layouts.Size() > 0) {
        layout = parsed->layouts.Last();
    }

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MuiWndProc;
    wc.lpszClassName = kWindowClass;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, kWindowClass, u"mui", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, dx, dy, nullptr, nullptr, nullptr, nullptr);
    MuiWindow window;
    EventPrinter printer(out);
    window.printer = &printer;
    auto* wrapper = new mui::HwndWrapper(hwnd);
    window.wrapper = wrapper;
    if (!styleName.empty()) wrapper->SetStyle(mui::FindStyleByName(styleName.c_str()));
    for (size_t i = 0; i < parsed->allControls.Size(); ++i) {
        mui::Control* c = parsed->allControls[i];
        // From here on the wrapper owns the control, so the cleanup at the end deletes only
        // layouts.
        wrapper->AddChild(c);
        if (c->namedEventClick != nullptr)
            wrapper->evtMgr->EventsForName(c->namedEventClick)
                ->connect(&printer, &EventPrinter::Clicked);
        if (c->name != nullptr)
            wrapper->evtMgr->EventsForControl(c)->sizeChanged.connect(&printer,
                                                                      &EventPrinter::SizeChanged);
    }
    wrapper->layout = layout;
    // Set before the resize, so the size messages it causes reach the event manager. The signals
    // are connected already, so the first layout can print its "size" lines.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&window));
    // CreateWindowExW took dx and dy as the outer size, frame included; this makes them the size
    // of the client area.
    ResizeClientArea(hwnd, dx, dy);
    wrapper->LayoutToClient();

    int rc = 0;
    if (show) {
        ShowWindow(hwnd, SW_SHOW);
        UpdateWindow(hwnd);
        MSG msg;
        // GetMessageW returns 0 for the quit message and -1 on error, and both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (!pngFile.empty()) {
        // The size of the last layout: the window may be gone already.
        if (wrapper->pos.Width > 0 && wrapper->pos.Height > 0) {
            // The picture follows the last layout: if that was 900x700, the PNG is 900x700 even
            // though --size said 640x480.
            dx = wrapper->pos.Width;
            dy = wrapper->pos.Height;
        }
        if (!SavePng(wrapper, dx, dy, pngFile)) {
            err << "zelvane-pdfbase mui: cannot write " << pngFile << "\n";
            rc = kInputError;
        }
    }
    // Cleared first, so messages sent while the window is destroyed no longer reach the wrapper or
    // the struct on this stack.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    // The window owns its controls and its layout; the other layouts are the definition's.
    wrapper->layout = nullptr;
    // With its layout detached, the wrapper deletes only the controls. The loop below then frees
    // every layout once, including the one that was in use.
    delete wrapper;
    for (size_t i = 0; i < parsed->layouts.Size(); ++i)
        delete parsed->layouts[i];
    mui::Destroy();
    return rc;
}

} // namespace pdfbase_tool
