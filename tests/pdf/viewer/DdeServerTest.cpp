// The frame's answer to a DDE offer: only service "TARVIX" and topic "control" get a
// WM_DDE_ACK, and an offer for anything else leaves no atom behind. A request for a document no
// window shows is refused, its atom handed back or, to a client that has gone, deleted.
#include "pdf/viewer/DdeServer.h"

#include <gtest/gtest.h>

namespace {

HWND g_answeredBy = nullptr;
LPARAM g_answer = 0;

LRESULT ClientProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_DDE_ACK) {
        g_answeredBy = reinterpret_cast<HWND>(wp);
        g_answer = lp;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A client window that records the answer it gets, and a window standing for the frame.
class DdeServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ClientProc;
        wc.lpszClassName = u"DdeServerTestClient";
        RegisterClassExW(&wc);
        client = CreateWindowExW(0, u"DdeServerTestClient", u"", WS_POPUP, 0, 0, 1, 1, nullptr,
                                 nullptr, nullptr, nullptr);
        server = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
        g_answeredBy = nullptr;
    }
    void TearDown() override
    {
        if (IsWindow(server)) DestroyWindow(server);
        if (IsWindow(client)) DestroyWindow(client);
    }

    HWND client = nullptr;
    HWND server = nullptr;
};

TEST_F(DdeServer, InitiateAnswersOnlyItsServiceAndTopic)
{
    const auto offer = [&](const WCHAR* service, const WCHAR* topic) {
        g_answeredBy = nullptr;
        const ATOM s = GlobalAddAtomW(service), t = GlobalAddAtomW(topic);
        DdeInitiate(server, reinterpret_cast<WPARAM>(client), MAKELPARAM(s, t));
        GlobalDeleteAtom(s);
        GlobalDeleteAtom(t);
    };
    for (auto [service, topic] :
         {std::pair{u"OTHER", kDdeTopicControl}, std::pair{kDdeServerName, u"system"}}) {
        offer(service, topic);
        EXPECT_EQ(nullptr, g_answeredBy);
        EXPECT_EQ(0, GlobalFindAtomW(kDdeServerName));
        EXPECT_EQ(0, GlobalFindAtomW(kDdeTopicControl));
        EXPECT_EQ(0, GlobalFindAtomW(service));
    }
    offer(u"tarvix", u"Control");
    EXPECT_EQ(server, g_answeredBy);
    EXPECT_EQ(GlobalFindAtomW(kDdeServerName), LOWORD(static_cast<DWORD_PTR>(g_answer)));
    EXPECT_EQ(0, HIWORD(static_cast<DWORD_PTR>(g_answer)));
    // The client takes the atoms of the answer.
    GlobalDeleteAtom(LOWORD(static_cast<DWORD_PTR>(g_answer)));
    EXPECT_EQ(0, GlobalFindAtomW(kDdeServerName));
}

TEST_F(DdeServer, ARequestForADocumentNoWindowShowsIsRefused)
{
    const WCHAR* path = u"/nowhere/none.pdf";
    DdeRequest(server, reinterpret_cast<WPARAM>(client),
               MAKELPARAM(CF_UNICODETEXT, GlobalAddAtomW(path)));
    for (MSG m; PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);)
        DispatchMessageW(&m);
    ASSERT_EQ(server, g_answeredBy);
    UINT_PTR status = 1, item = 0;
    ASSERT_TRUE(UnpackDDElParam(WM_DDE_ACK, g_answer, &status, &item));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(GlobalFindAtomW(path), item);
    FreeDDElParam(WM_DDE_ACK, g_answer);
    GlobalDeleteAtom(static_cast<ATOM>(item));
    EXPECT_EQ(0, GlobalFindAtomW(path));

    DestroyWindow(client);
    DdeRequest(server, reinterpret_cast<WPARAM>(client),
               MAKELPARAM(CF_UNICODETEXT, GlobalAddAtomW(path)));
    EXPECT_EQ(0, GlobalFindAtomW(path));
}

} // namespace
