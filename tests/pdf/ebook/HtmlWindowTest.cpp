// The embedded HTML window without a display: the "its" URL grammar, the MIME types its pages
// are served with, window ids, and creation that fails cleanly when nothing can show a page.
#include "pdf/ebook/HtmlWindow.h"

#include "platform/registry/Registry.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Begins like a PNG file but carries no pixels, so a row can pair image bytes with a name that
// says something else.
const unsigned char kPngBytes[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0,
                                   0,    13,  'I', 'H', 'D',  'R',  0,    0,    0, 1,
                                   0,    0,   0,   1,   8,    6,    0,    0,    0};

// Does the least the interface allows. GetDataForUrl returns null and leaves the size unwritten,
// which is enough here because no browser is ever created to ask for a page.
struct NullCallback : HtmlWindowCallback {
    bool OnBeforeNavigate(const WCHAR*, bool) override { return true; }
    void OnDocumentComplete(const WCHAR*) override {}
    const unsigned char* GetDataForUrl(const WCHAR*, size_t*) override { return nullptr; }
    void DownloadData(const WCHAR*, const unsigned char*, size_t) override {}
    void OnLButtonDown() override {}
};

} // namespace

TEST(ItsUrl, GrammarMatchesTheWholeUrl)
{
    struct Case {
        const WCHAR* url;
        bool ok;
        int id;
        const WCHAR* path;
    };
    // The id must be plain digits, so "-3" and " 3" are refused even though a lenient number
    // parser would take them. The path must not be empty, and a query or fragment stays part of
    // it.
    const Case cases[] = {
        {u"its://3/a%20b.htm", true, 3, u"a%20b.htm"}, // still encoded: the callback decodes
        {u"its://12/dir/pic.gif", true, 12, u"dir/pic.gif"},
        {u"its://0/x?y#z", true, 0, u"x?y#z"},
        {u"its://x/a", false, 0, nullptr},
        {u"its://3", false, 0, nullptr},
        {u"its://3/", false, 0, nullptr},
        {u"http://3/a", false, 0, nullptr},
        {u"its://-3/a", false, 0, nullptr},
        {u"its:// 3/a", false, 0, nullptr},
        {u"", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a parse that succeeds without storing the id is caught.
        int id = -1;
        std::u16string path;
        bool ok = ParseItsUrl(c.url, &id, &path);
        EXPECT_EQ(c.ok, ok) << std::string(c.url,
                                           c.url + std::char_traits<char16_t>::length(c.url));
        // Rejected rows have a null path, and building a u16string from null is undefined, so the
        // outputs are compared only when both sides say the URL is valid.
        if (ok && c.ok) {
            EXPECT_EQ(c.id, id);
            EXPECT_EQ(std::u16string(c.path), path);
        }
    }
    EXPECT_FALSE(ParseItsUrl(nullptr, nullptr, nullptr));
}

TEST(ItsUrl, MimeTypesByNameDataAndAssociation)
{
    // A planted association, through a classes root of the test's own, in a registry of its own.
    TempDir home;
    // Declared after the directory, so it is destroyed before it.
    ScopedSetting root("ZELVANE_HOME", home.Path().c_str());
    HKEY classes = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\ItsUrlTest\\Classes", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &classes, nullptr));
    HKEY ext = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(classes, u".zlvx", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &ext, nullptr));
    const WCHAR type[] = u"application/x-zelvane-test";
    // The size is in bytes and includes the terminating null, as REG_SZ data expects.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(ext, u"Content Type", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(type), sizeof(type)));
    RegCloseKey(ext);
    // From here on, lookups under HKEY_CLASSES_ROOT see the planted .zlvx key, until the override
    // is taken back at the end of the test.
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, classes));

    struct Case {
        const WCHAR* path;
        bool png;
        const WCHAR* mime;
    };
    // Since text/html is also the answer for unknown names, the notes.txt;1 row is the one that
    // shows the ";1" being cut off and the dot in "dir.d" being passed over.
    const Case cases[] = {
        {u"pic.gif", true, u"image/png"}, // the bytes tell the truth about an image
        {u"pic.htm", true, u"text/html"}, // but do not make a page an image
        {u"PIC.JPG", false, u"image/jpeg"},
        {u"style.css", false, u"text/css"},
        {u"a.htm;x", false, u"text/html"},
        {u"dir.d/notes.txt;1", false, u"text/plain"},
        {u"index", false, u"text/html"},
        {u"drawing.svg", false, u"image/svg+xml"}, // the shared MIME database
        {u"data.zlvx", false, u"application/x-zelvane-test"},
        {u"x.no-such-extension-here", false, u"text/html"},
    };
    for (const Case& c : cases) {
        static const unsigned char kText[] = "<html></html>";
        // The text's length leaves out its terminating null; the PNG array has none, so its full
        // size is passed.
        std::u16string got = c.png ? MimeFromData(c.path, kPngBytes, sizeof(kPngBytes))
                                   : MimeFromData(c.path, kText, sizeof(kText) - 1);
        EXPECT_EQ(std::u16string(c.mime), got)
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    }

    // The override goes first, while its key is still open; then the handle is closed and the tree
    // deleted.
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    RegCloseKey(classes);
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\ItsUrlTest");
}

TEST(HtmlWindowHeadless, IdsAreNeverReusedAndCreateFailsWithoutADisplay)
{
    setenv("ZELVANE_UI_PRESENTER", "off", 1);
    HWND parent = CreateWindowExW(0, u"STATIC", u"", WS_OVERLAPPEDWINDOW, 0, 0, 424, 300, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, parent);
    NullCallback cb;
    // Counts are compared with this starting value, so windows registered earlier do not matter.
    int before = HtmlWindowRegistrations();
    auto first = std::make_unique<HtmlWindow>(parent, &cb);
    // Copied because the id is still needed after the window is destroyed.
    int64_t firstId = first->windowId;
    EXPECT_EQ(first.get(), FindHtmlWindowById(firstId));
    EXPECT_EQ(before + 1, HtmlWindowRegistrations());
    EXPECT_FALSE(first->Create());
    EXPECT_EQ(nullptr, first->hwndBrowser);
    EXPECT_EQ(nullptr, GetWindow(parent, GW_CHILD)); // nothing left behind
    first.reset();
    EXPECT_EQ(nullptr, FindHtmlWindowById(firstId));
    EXPECT_EQ(before, HtmlWindowRegistrations());

    HtmlWindow second(parent, &cb);
    // With a first id of 5, the second window gets 6 although 5 is free again, so a stale id finds
    // nothing rather than a different window.
    EXPECT_EQ(firstId + 1, second.windowId);
    EXPECT_EQ(nullptr, FindHtmlWindowById(firstId));
    // Without a browser every operation does nothing.
    second.NavigateToUrl(u"its://1/a.htm");
    EXPECT_EQ(nullptr, second.TakeScreenshot(RectI{0, 0, 10, 10}, SIZE{5, 5}));
    EXPECT_EQ(0, second.SendMsgToBrowser(WM_KEYDOWN, VK_NEXT, 0));
    DestroyWindow(parent);
}
