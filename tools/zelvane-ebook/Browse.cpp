// zelvane-ebook browse DIR [START] [--once]: a folder's pages in the embedded HTML window, every
// file served through "its" from that folder and nowhere else. Each call of the window's
// callback is printed as a line.
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/HtmlWindow.h"
#include "platform/core/StringConv.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

// Shows a folder's pages in an HTML window and prints what the window reports back. BrowseCommand
// resolves the folder, puts the browser into a frame window, navigates to the start page and pumps
// messages until a quit message comes. The browser asks FolderCallback for the bytes behind a URL,
// and Load maps the path to a file of the folder or refuses it. The quit comes from the frame's
// destruction or, with --once, from a completed page.
int BrowseCommand(int argc, char** argv);

namespace {

// A null string becomes an empty one, so the callbacks can print a URL without checking it.
std::string Utf8(const WCHAR* s)
{
    return s != nullptr ? Utf16ToUtf8String(s) : std::string();
}

class FolderCallback : public HtmlWindowCallback {
public:
    FolderCallback(std::string dir, bool once) : dir_(std::move(dir)), once_(once) {}

    bool OnBeforeNavigate(const WCHAR* url, bool newWindow) override
    {
        std::string u = Utf8(url);
        // Pages of the folder and nothing else: a link elsewhere is printed, not followed.
        bool allow = !newWindow && !str::StartsWith(url, u"http:") &&
                     !str::StartsWith(url, u"https:") && !str::StartsWith(url, u"file:");
        std::cout << "OnBeforeNavigate " << u << " " << (newWindow ? 1 : 0) << " "
                  << (allow ? "allow" : "cancel") << std::endl;
        return allow;
    }
    void OnDocumentComplete(const WCHAR* url) override
    {
        std::cout << "OnDocumentComplete " << Utf8(url) << std::endl;
        // Only queues the quit: the message loop in BrowseCommand ends later, after this callback
        // has returned.
        if (once_) PostQuitMessage(0);
    }
    // The bytes belong to cache_, not to the caller. A std::map does not move its entries when
    // others are added, so pointers handed out earlier stay valid.
    const unsigned char* GetDataForUrl(const WCHAR* url, size_t* len) override
    {
        std::string path = Utf8(url);
        std::cout << "GetDataForUrl " << path << std::endl;
        std::string* data = Load(path);
        if (data == nullptr) return nullptr;
        *len = data->size();
        return reinterpret_cast<const unsigned char*>(data->data());
    }
    void DownloadData(const WCHAR* url, const unsigned char* /*data*/, size_t len) override
    {
        std::cout << "DownloadData " << Utf8(url) << " " << len << std::endl;
    }
    void OnLButtonDown() override { std::cout << "OnLButtonDown" << std::endl; }

private:
    // The file of an "its" path: decoded, without its query or fragment, and only when it
    // resolves (links followed) to a regular file inside the folder.
    std::string* Load(std::string path)
    {
        // Cut before decoding, so that an encoded %23 or %3F stays part of the file name:
        // "a%23b.htm?x" becomes "a%23b.htm", then "a#b.htm".
        size_t cut = path.find_first_of("?#");
        if (cut != std::string::npos) path.resize(cut);
        std::unique_ptr<char, void (*)(void*)> decoded(str::Dup(path.c_str()), std::free);
        if (!decoded) return nullptr;
        str::UrlDecodeInPlace(decoded.get());
        path = decoded.get();
        if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
        // The key is the decoded path, so a file is read once per spelling and later changes on
        // disk do not show.
        auto it = cache_.find(path);
        if (it != cache_.end()) return &it->second;
        char real[PATH_MAX];
        std::string joined = dir_ + "/" + path;
        if (realpath(joined.c_str(), real) == nullptr) return nullptr;
        std::string resolved = real;
        // The slash belongs to the comparison: with dir_ "/books/a", the file "/books/ab/x.htm"
        // differs at the ninth character and is refused.
        if (resolved.compare(0, dir_.size() + 1, dir_ + "/") != 0) return nullptr;
        // realpath also succeeds for folders and devices, which must not be read as pages.
        struct stat st {};
        if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        std::ifstream in(resolved, std::ios::binary);
        if (!in) return nullptr;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return &(cache_[path] = std::move(bytes));
    }

    std::string dir_;
    bool once_;
    std::map<std::string, std::string> cache_; // served bytes stay valid while the window lives
};

LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (msg == WM_DROPFILES) {
        std::cout << "WM_DROPFILES" << std::endl;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

} // namespace

int BrowseCommand(int argc, char** argv)
{
    bool once = false;
    std::string dir, start = "index.htm";
    int positional = 0;
    // The ++positional in the conditions is always true there; it counts the argument just taken.
    // A third one that is not --once ends in status 2.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--once")
            once = true;
        else if (positional == 0 && ++positional)
            dir = a;
        else if (positional == 1 && ++positional)
            start = a;
        else
            return 2;
    }
    // Load compares resolved file paths with this folder, so the folder must be resolved too.
    char real[PATH_MAX];
    if (dir.empty() || realpath(dir.c_str(), real) == nullptr) {
        std::cerr << "zelvane-ebook: no folder " << dir << "\n";
        return 1;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = FrameProc;
    wc.lpszClassName = u"ZelvaneEbookBrowse";
    RegisterClassExW(&wc);
    HWND frame = CreateWindowExW(0, wc.lpszClassName, u"zelvane-ebook browse", WS_OVERLAPPEDWINDOW,
                                 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
    if (frame == nullptr) return 1;
    ShowWindow(frame, SW_SHOW);
    // Declared before the window that keeps a pointer to it, so it is destroyed after it.
    FolderCallback cb(real, once);
    auto win = std::make_unique<HtmlWindow>(frame, &cb);
    if (!win->Create()) {
        std::cerr << "zelvane-ebook: no browser (no display?)\n";
        win.reset();
        DestroyWindow(frame);
        return 1;
    }
    std::u16string url = u"its://" + Utf8ToUtf16String(std::to_string(win->windowId)) + u"/" +
                         Utf8ToUtf16String(start);
    win->NavigateToUrl(url.c_str());
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    win.reset();
    // Closing the frame has already destroyed it; after --once it still exists.
    if (IsWindow(frame)) DestroyWindow(frame);
    return 0;
}
