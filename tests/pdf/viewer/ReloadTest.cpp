// Reloading a window's document: an encrypted document (qpdf --encrypt) opened with its password
// opens again through the replayed key without asking; the view (page, zoom, rotation, sidebar,
// window state) goes to the loader with the document; a window whose load failed opens the file
// again when the reload is asked for, and by the file watch once its file is back.
#include "pdf/viewer/Reload.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ViewerHooks.h"
#include "platform/core/StringConv.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Answers with a password and asks to keep the key, as the dialog's remember box does.
struct TypedPassword : PasswordUI {
    WCHAR* GetPassword(const WCHAR*, unsigned char*, unsigned char*, bool* saveKey) override
    {
        ++asked;
        *saveKey = true;
        return asked == 1 ? str::Dup(u"user-secret") : nullptr;
    }
    int asked = 0;
};

struct Loaded {
    ViewerLoadArgs args;
    std::u16string file;
    bool withPrompt = false;
    int page = 0;
    std::string zoom;
    int rotation = 0;
    int windowState = 0;
    int sidebar = 0;
    std::vector<int> toc;
};
std::vector<Loaded> g_reloadLoads;
std::vector<std::u16string> g_reopened;
int g_dialogs = 0;

// Stands for the password dialog: counts that it was shown and cancels.
struct Dialog : PasswordUI {
    WCHAR* GetPassword(const WCHAR*, unsigned char*, unsigned char*, bool*) override
    {
        ++g_dialogs;
        return nullptr;
    }
};

// The loader as the window code runs it, reduced to what the reload hands over: a new engine
// opened through the given prompt (the dialog without one) and its model in the window.
bool LoadIntoWindow(const ViewerLoadArgs& args, PasswordUI* prompt, DisplayState* state)
{
    Loaded l;
    l.args = args;
    l.file = args.fileName;
    l.withPrompt = prompt != nullptr;
    l.page = state->PageNo;
    l.zoom = state->Zoom != nullptr ? state->Zoom : "";
    l.rotation = state->Rotation;
    l.windowState = state->WindowState;
    l.sidebar = state->SidebarType;
    if (state->TocState != nullptr)
        for (int v : *state->TocState)
            l.toc.push_back(v);
    g_reloadLoads.push_back(l);
    Dialog dialog;
    PdfEngine* engine =
        PdfEngine::CreateFromFile(args.fileName, prompt != nullptr ? prompt : &dialog);
    if (engine == nullptr) return false;
    WindowInfo* win = args.window;
    delete win->dm;
    win->dm = new DisplayModel(engine, kEngineTypePdf, win);
    win->dm->SetInitialViewSettings(DM_CONTINUOUS, state->PageNo, SizeI{600, 800}, 72);
    return true;
}

WindowInfo* Reopen(const ViewerLoadArgs& args)
{
    g_reopened.push_back(args.fileName);
    EXPECT_TRUE(args.showWin && args.forceReuse && !args.isNewWindow && args.allowFailure &&
                args.placeWindow);
    return args.window;
}

class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        gPluginMode = true;
        g_reloadLoads.clear();
        g_reopened.clear();
        g_dialogs = 0;
        m_loadInto = gLoadDocIntoWindowHook;
        m_loadDocument = gLoadDocumentHook;
        gLoadDocIntoWindowHook = LoadIntoWindow;
        gLoadDocumentHook = Reopen;
        m_frame = CreateWindowExW(0, u"Static", u"", WS_OVERLAPPEDWINDOW, 0, 0, 600, 800, nullptr,
                                  nullptr, nullptr, nullptr);
        PdfWriter w;
        w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
        w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
        for (int p = 3; p <= 5; ++p)
            w.Set(p, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>");
        m_plain = m_dir.Path() + "/plain.pdf";
        m_locked = m_dir.Path() + "/locked.pdf";
        ASSERT_TRUE(w.Write(m_plain));
        ASSERT_EQ(0, std::system(("qpdf --encrypt user-secret owner-secret 256 -- '" + m_plain +
                                  "' '" + m_locked + "'")
                                     .c_str()));
    }
    void TearDown() override
    {
        if (m_win) {
            WindowList().Remove(m_win.get());
            m_win.reset();
        }
        DestroyWindow(m_frame);
        gLoadDocIntoWindowHook = m_loadInto;
        gLoadDocumentHook = m_loadDocument;
        gPluginMode = false;
        DeleteGlobalPrefs();
    }
    WindowInfo* Open(const std::string& path, PasswordUI* prompt)
    {
        m_win = std::make_unique<WindowInfo>(m_frame);
        WindowList().Append(m_win.get());
        m_win->loadedFilePath = str::Dup(W(path).c_str());
        PdfEngine* engine = PdfEngine::CreateFromFile(m_win->loadedFilePath, prompt);
        if (engine == nullptr) return m_win.get();
        m_win->dm = new DisplayModel(engine, kEngineTypePdf, m_win.get());
        m_win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{600, 800}, 72);
        return m_win.get();
    }
    TempDir m_dir;
    std::string m_plain, m_locked;
    HWND m_frame = nullptr;
    std::unique_ptr<WindowInfo> m_win;
    bool (*m_loadInto)(const ViewerLoadArgs&, PasswordUI*, DisplayState*) = nullptr;
    WindowInfo* (*m_loadDocument)(const ViewerLoadArgs&) = nullptr;
};

TEST_F(ReloadTest, KeyTextParsing)
{
    unsigned char key[32];
    std::string text(32, 'f');
    text += "00112233zz";
    ASSERT_TRUE(ParseDecryptionKey(text.c_str(), key));
    EXPECT_EQ(0x00, key[0]);
    EXPECT_EQ(0x33, key[3]);
    EXPECT_EQ(0, key[4]); // stops at the first pair that is not hex
    EXPECT_FALSE(ParseDecryptionKey(nullptr, key));
}

TEST_F(ReloadTest, EncryptedDocumentReloadsWithoutAPromptAndKeepsTheView)
{
    TypedPassword typed;
    WindowInfo* win = Open(m_locked, &typed);
    ASSERT_NE(nullptr, win->dm) << "the password opened it";
    EXPECT_EQ(1, typed.asked);
    win->dm->Relayout(150.0f, 90);
    win->dm->GoToPage(2, 0);
    win->sidebarMode = kSidebarSignatures;
    win->bookmarksExpanded.Append(4);
    SetWindowLongW(m_frame, GWL_STYLE, GetWindowLongW(m_frame, GWL_STYLE) | WS_MAXIMIZE);

    ReloadDocument(win, false);
    ASSERT_EQ(1u, g_reloadLoads.size());
    const Loaded& l = g_reloadLoads[0];
    EXPECT_EQ(0, g_dialogs) << "no dialog for a document whose key is known";
    EXPECT_TRUE(l.withPrompt);
    ASSERT_NE(nullptr, win->dm);
    EXPECT_EQ(3, win->dm->PageCount());
    EXPECT_EQ(W(m_locked), l.file);
    EXPECT_EQ(win, l.args.window);
    EXPECT_TRUE(l.args.showWin);
    EXPECT_FALSE(l.args.forceReuse);
    EXPECT_FALSE(l.args.isNewWindow);
    EXPECT_TRUE(l.args.allowFailure);
    EXPECT_FALSE(l.args.placeWindow);
    EXPECT_EQ(2, l.page);
    EXPECT_EQ("150", l.zoom);
    EXPECT_EQ(90, l.rotation);
    EXPECT_EQ(2, l.windowState);
    EXPECT_EQ(kSidebarSignatures, l.sidebar);
    EXPECT_EQ(std::vector<int>{4}, l.toc);

    // The reloaded engine kept the key: a second reload needs no prompt either. An automatic
    // reload may not replace the document by a failure.
    win->fullscreen = true;
    ReloadDocument(win, true);
    ASSERT_EQ(2u, g_reloadLoads.size());
    EXPECT_EQ(0, g_dialogs);
    EXPECT_FALSE(g_reloadLoads[1].args.allowFailure);
    EXPECT_EQ(3, g_reloadLoads[1].windowState);
}

TEST_F(ReloadTest, PlainDocumentReloadsWithoutAKey)
{
    WindowInfo* win = Open(m_plain, nullptr);
    ASSERT_NE(nullptr, win->dm);
    ReloadDocument(win, false);
    ASSERT_EQ(1u, g_reloadLoads.size());
    EXPECT_FALSE(g_reloadLoads[0].withPrompt);
    EXPECT_EQ(1, g_reloadLoads[0].windowState);
}

// Asked for, the file is opened again whether or not it is there (a missing one is told); the
// watch's reload opens it only once it is back.
TEST_F(ReloadTest, WindowWithoutAModelReopensWhenAskedOrWhenItsFileIsBack)
{
    WindowInfo* win = Open(m_locked, nullptr);
    ASSERT_EQ(nullptr, win->dm);
    const std::string away = m_dir.Path() + "/away.pdf";
    ASSERT_EQ(0, std::rename(m_locked.c_str(), away.c_str()));
    ReloadDocument(win, true);
    EXPECT_TRUE(g_reopened.empty());
    ReloadDocument(win, false);
    ASSERT_EQ(1u, g_reopened.size());
    EXPECT_EQ(W(m_locked), g_reopened[0]);

    ASSERT_EQ(0, std::rename(away.c_str(), m_locked.c_str()));
    ReloadDocument(win, true);
    ASSERT_EQ(2u, g_reopened.size());
    EXPECT_EQ(W(m_locked), g_reopened[1]);
    EXPECT_TRUE(g_reloadLoads.empty());

    free(win->loadedFilePath);
    win->loadedFilePath = nullptr;
    for (bool autoRefresh : {false, true})
        ReloadDocument(win, autoRefresh);
    EXPECT_EQ(2u, g_reopened.size());
}

TEST_F(ReloadTest, FileReplacedByASignedCopyShowsItsSignatureWithPageAndZoomKept)
{
    WindowInfo* win = Open(m_plain, nullptr);
    ASSERT_NE(nullptr, win->dm);
    EXPECT_FALSE(win->dm->engine->HasTosTree());
    win->dm->Relayout(125.0f, 0);
    win->dm->GoToPage(2, 0);

    // The copy signed by the signing tool, moved over the open file.
    const std::string d = "'" + m_dir.Path() + "/";
    const std::string keys =
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "k.key' && " +
        "openssl req -x509 -new -key " + d +
        "k.key' -sha256 -subj /CN=Reload -days 2 -addext keyUsage=digitalSignature -out " + d +
        "k.pem' && openssl pkcs12 -export -inkey " + d + "k.key' -in " + d +
        "k.pem' -passout pass:pw -out " + d + "k.p12'";
    ASSERT_EQ(0, std::system((keys + " >/dev/null 2>&1").c_str()));
    const std::string sign = "LSAN_OPTIONS=detect_leaks=0 ZELVANE_PFX_PASSWORD=pw " +
                             std::string(ZELVANE_PDFTOOL_PROGRAM) + " sign " + d + "plain.pdf' " +
                             d + "signed.pdf' --pfx " + d + "k.p12' >/dev/null 2>&1 && mv " + d +
                             "signed.pdf' " + d + "plain.pdf'";
    ASSERT_EQ(0, std::system(sign.c_str()));

    ReloadDocument(win, false);
    ASSERT_EQ(1u, g_reloadLoads.size());
    EXPECT_EQ(2, g_reloadLoads[0].page);
    EXPECT_EQ("125", g_reloadLoads[0].zoom);
    ASSERT_NE(nullptr, win->dm);
    EXPECT_TRUE(win->dm->engine->HasTosTree()) << "the reloaded document shows its signature";
}

} // namespace
