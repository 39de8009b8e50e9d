// The frame's answer to a DDE offer: only service "TARVIX" and topic "control" get a
// WM_DDE_ACK, and an offer for anything else leaves no atom behind.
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

TEST(DdeServer, InitiateAnswersOnlyItsServiceAndTopic)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ClientProc;
    wc.lpszClassName = u"DdeServerTestClient";
    RegisterClassExW(&wc);
    HWND client = CreateWindowExW(0, u"DdeServerTestClient", u"", WS_POPUP, 0, 0, 1, 1, nullptr,
                                  nullptr, nullptr, nullptr);
    HWND server = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  nullptr, nullptr);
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
    DestroyWindow(server);
    DestroyWindow(client);
}

} // namespace
