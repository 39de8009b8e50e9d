// Per-thread message queues: sent messages (also across threads), posted messages, WM_QUIT,
// WM_PAINT for windows with an update area, timers, and the idle turn of the automation.
#include "platform/core/LastError.h"
#include "platform/ui/Automation.h"
#include "platform/ui/DragDrop.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/PresenterAnswer.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/Wintab.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>

using namespace ui_internal;

namespace {

// Ids start at 1 because t_threadId uses 0 to mean that the thread has no id yet.
std::atomic<DWORD> g_nextThreadId{1};
std::atomic<UINT_PTR> g_nextTimerId{0x7F00};
// Guards the map below and also the result and done fields of every SentMessage. Waiting threads
// take it while they hold their own queue's lock, so nothing may take a queue's lock while holding
// this one: the two orders together could deadlock.
std::mutex g_queuesLock;
// The map holds weak pointers, so being listed does not keep the queue of an ended thread alive.
// It is allocated once and never deleted, so threads still running while statics are destroyed can
// go on using it.
std::map<DWORD, std::weak_ptr<MessageQueue>>& Queues()
{
    static auto* m = new std::map<DWORD, std::weak_ptr<MessageQueue>>;
    return *m;
}

thread_local DWORD t_threadId = 0;
thread_local std::shared_ptr<MessageQueue> t_queue;

// One cursor position is shared by all threads. Stamp takes this lock while a queue's lock may be
// held, so it must stay the innermost: take no queue lock inside it.
std::mutex g_cursorLock;
POINT g_cursor{0, 0};

bool InFilter(const MSG& m, HWND hwnd, UINT lo, UINT hi)
{
    // A window filter lets through messages for the window itself and for its descendants.
    if (hwnd != nullptr && m.hwnd != hwnd && !IsChild(hwnd, m.hwnd)) return false;
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

void Stamp(MSG& m)
{
    // The time is cut to 32 bits and wraps after about 49.7 days, so compare two stamps by
    // unsigned subtraction, not by size.
    m.time = static_cast<DWORD>(NowMs());
    GetCursorPos(&m.pt);
}

// Calls every message another thread sent to this one; true when there was one.
bool ProcessSent(const std::shared_ptr<MessageQueue>& q)
{
    bool any = false;
    for (;;) {
        std::shared_ptr<SentMessage> s;
        {
            // The lock covers only the removal. The window procedure called below may post or send
            // to this same queue, and std::mutex cannot be taken twice by one thread.
            std::lock_guard<std::mutex> guard(q->lock);
            if (q->sent.empty()) return any;
            s = q->sent.front();
            q->sent.pop_front();
        }
        any = true;
        LRESULT r = 0;
        // The window belongs to this thread, so SendMessageW calls its procedure directly instead
        // of queueing again. If the window has gone in the meantime the result stays 0, and the
        // message is still marked done so that its sender is released.
        if (IsWindow(s->hwnd)) r = SendMessageW(s->hwnd, s->msg, s->wParam, s->lParam);
        {
            std::lock_guard<std::mutex> guard(g_queuesLock);
            s->result = r;
            s->done = true;
        }
        // Every queue waits on its own condition; wake them all, since the sender is one.
        std::vector<std::shared_ptr<MessageQueue>> all;
        {
            // Only strong references are collected here; the queues are locked after this lock is
            // dropped. A sender's wait condition takes its queue's lock first and then this one,
            // so locking queues inside this block could deadlock.
            std::lock_guard<std::mutex> guard(g_queuesLock);
            for (auto& [id, wq] : Queues())
                if (auto sq = wq.lock()) all.push_back(sq);
        }
        for (auto& sq : all) {
            // Notifying under the queue's lock closes a gap: a waiter that has just found its
            // condition false, but is not yet asleep, still holds the lock and so cannot miss the
            // wake.
            std::lock_guard<std::mutex> guard(sq->lock);
            sq->wake.notify_all();
        }
    }
}

// Returns the oldest posted message that passes the filter. WM_QUIT is made from a flag and
// considered only when no posted message matches, so messages posted before or after
// PostQuitMessage are handed out first.
bool TakePosted(const std::shared_ptr<MessageQueue>& q, LPMSG msg, HWND hwnd, UINT lo, UINT hi,
                bool remove)
{
    std::lock_guard<std::mutex> guard(q->lock);
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it)
        if (InFilter(*it, hwnd, lo, hi)) {
            *msg = *it;
            if (remove) q->posted.erase(it);
            return true;
        }
    if (q->quit && (lo == 0 || (WM_QUIT >= lo && WM_QUIT <= hi))) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, 0, {}};
        Stamp(*msg);
        // Removing WM_QUIT clears the flag, so one PostQuitMessage ends one loop. A look without
        // removal leaves it to be found again.
        if (remove) q->quit = false;
        return true;
    }
    return false;
}

// WM_PAINT is never stored: it is made afresh from the window's state at each look. There is
// therefore nothing to remove, and it keeps coming back until the window no longer needs painting.
bool TakePaint(const std::shared_ptr<MessageQueue>& q, LPMSG msg, HWND hwnd, UINT lo, UINT hi)
{
    if (lo != 0 && !(WM_PAINT >= lo && WM_PAINT <= hi)) return false;
    HWND h = FindPaintWindow(q->threadId);
    if (h == nullptr || (hwnd != nullptr && h != hwnd && !IsChild(hwnd, h))) return false;
    *msg = MSG{h, WM_PAINT, 0, 0, 0, {}};
    Stamp(*msg);
    return true;
}

// Timers are made into messages only when asked for, and are read without the lock because only
// the owning thread touches its own list.
bool TakeTimer(const std::shared_ptr<MessageQueue>& q, LPMSG msg, HWND hwnd, UINT lo, UINT hi,
               bool remove)
{
    if (lo != 0 && !(WM_TIMER >= lo && WM_TIMER <= hi)) return false;
    unsigned long long now = NowMs();
    for (Timer& t : q->timers)
        if (t.due <= now && (hwnd == nullptr || t.hwnd == hwnd)) {
            *msg = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), 0, {}};
            Stamp(*msg);
            // The next due time counts from now, not from the old one, so missed periods merge
            // into one message. With an interval of 100, a timer due at 1000 and taken at 1350 is
            // next due at 1450.
            if (remove) t.due = now + t.elapse;
            return true;
        }
    return false;
}

// A key from the presenter: its characters came with it (through the input method) and wait
// under the tag in the scan-code bits.
constexpr LPARAM kTextKept = LPARAM(1) << 25;

BOOL TranslatePresenterKey(const MSG* lpMsg)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    // Bits 16 to 23 hold the tag that RouteRecord gave this key, and with it the entry in keyText.
    auto tag = static_cast<BYTE>((lpMsg->lParam >> 16) & 0xFF);
    std::u16string text;
    auto it = q->keyText.find(tag);
    if (it != q->keyText.end()) {
        text = it->second;
        // Erasing would only free the memory with the characters still in it, so the stored copy
        // is wiped first.
        WipeString(it->second);
        q->keyText.erase(it);
    }
    // No text came with the key: the control characters are derived from the virtual key instead.
    // Ctrl+C, for example, gives 0x43 - 0x41 + 1 = 3. Any other key without text yields no
    // WM_CHAR.
    if (text.empty()) {
        UINT vk = static_cast<UINT>(lpMsg->wParam);
        bool control = (q->keyState[VK_CONTROL] & 0x80) != 0;
        if (vk == VK_RETURN)
            text = u"\r";
        else if (vk == VK_ESCAPE)
            text = u"\x1B";
        else if (vk == VK_BACK)
            text = u"\b";
        else if (vk == VK_TAB)
            text = u"\t";
        else if (control && vk >= 'A' && vk <= 'Z')
            text = std::u16string(1, static_cast<char16_t>(vk - 'A' + 1));
    }
    // Each UTF-16 unit becomes its own WM_CHAR, so a character outside the basic plane arrives as
    // two messages. The flag is cleared because the text under the tag has been used up.
    for (char16_t c : text)
        PostMessageW(lpMsg->hwnd, WM_CHAR, c, lpMsg->lParam & ~kTextKept);
    bool any = !text.empty();
    WipeString(text);
    return any ? TRUE : FALSE;
}

// Sets the order of everything a thread can receive: sent messages are called first, then come
// posted messages and WM_QUIT, then presenter input, then painting, and timers last. With a
// filter, input is read on until something matches; the messages that do not match stay posted for
// a later look.
bool Peek(const std::shared_ptr<MessageQueue>& q, LPMSG msg, HWND hwnd, UINT lo, UINT hi,
          bool remove)
{
    ProcessSent(q);
    if (TakePosted(q, msg, hwnd, lo, hi, remove)) return true;
    // Input is read only when the messages it led to are gone, so that each key is handled
    // (and its characters typed) before the next one.
    while (ProcessPresenterInput(q))
        if (TakePosted(q, msg, hwnd, lo, hi, remove)) return true;
    if (TakePaint(q, msg, hwnd, lo, hi)) return true;
    return TakeTimer(q, msg, hwnd, lo, hi, remove);
}

// Sleeps until there may be something to do. It promises no message, since a timeout or a sent
// message also ends it, so the caller has to look again.
void Wait(const std::shared_ptr<MessageQueue>& q)
{
    // Everything is painted: the frames go out before the thread sleeps.
    PresentFrames(q->threadId);
    // The largest value stands for no timer, in which case the wait below has no time limit.
    // Otherwise it lasts until the earliest due time: due at 5000 with now at 4980 waits at most
    // 20 ms, and an overdue timer does not wait at all.
    unsigned long long next = ~0ULL;
    for (const Timer& t : q->timers)
        next = std::min(next, t.due);
    std::unique_lock<std::mutex> lock(q->lock);
    auto ready = [&] {
        return !q->posted.empty() || !q->sent.empty() || !q->input.empty() || q->quit;
    };
    if (ready()) return;
    if (next == ~0ULL) {
        q->wake.wait(lock, ready);
    } else {
        unsigned long long now = NowMs();
        if (next > now) q->wake.wait_for(lock, std::chrono::milliseconds(next - now), ready);
    }
}

} // namespace

namespace ui_internal {

// The steady clock does not jump when the system time is changed, so due times and deadlines stay
// comparable.
unsigned long long NowMs()
{
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
}

DWORD CurrentThreadId()
{
    if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
    return t_threadId;
}

// A thread's queue is made on first use, and from then on other threads can find it by id. The
// thread keeps the strong reference and the map only a weak one.
std::shared_ptr<MessageQueue> CurrentQueue()
{
    if (!t_queue) {
        t_queue = std::make_shared<MessageQueue>();
        t_queue->threadId = CurrentThreadId();
        std::lock_guard<std::mutex> guard(g_queuesLock);
        // Entries of ended threads are cleared whenever a new thread registers, which keeps the
        // map from growing with every thread that ever ran.
        for (auto it = Queues().begin(); it != Queues().end();)
            it = it->second.expired() ? Queues().erase(it) : std::next(it);
        Queues()[t_queue->threadId] = t_queue;
    }
    return t_queue;
}

struct PresenterAnswer {
    // A strong reference, so the answering thread can still lock and wake the queue even if the
    // waiting thread has ended.
    std::shared_ptr<MessageQueue> queue;
    bool answered = false; // under queue->lock
};

namespace {
std::atomic<IncomingCallsHandler> g_incomingCalls{nullptr};
// Set once the presenter's thread will answer nothing more (its display is gone).
std::atomic<bool> g_presenterGone{false};
} // namespace

void SetIncomingCallsHandler(IncomingCallsHandler handler)
{
    g_incomingCalls.store(handler);
}

// Call this on the thread that will wait, because it binds the answer to that thread's queue.
// AwaitPresenterAnswer then sleeps on the same queue.
std::shared_ptr<PresenterAnswer> ExpectPresenterAnswer()
{
    auto answer = std::make_shared<PresenterAnswer>();
    answer->queue = CurrentQueue();
    return answer;
}

void PresenterAnswered(PresenterAnswer& answer)
{
    // The flag is set under the lock that the waiter tests it under, so the waiter either sees it
    // or is already asleep when the wake comes.
    std::lock_guard<std::mutex> guard(answer.queue->lock);
    answer.answered = true;
    answer.queue->wake.notify_all();
}

void AbandonPresenterAnswers()
{
    // Set before any queue is woken, so each woken waiter finds it. A wait that begins later sees
    // it on its first look and returns without sleeping.
    g_presenterGone = true;
    std::vector<std::shared_ptr<MessageQueue>> all;
    {
        std::lock_guard<std::mutex> guard(g_queuesLock);
        for (auto& [id, wq] : Queues())
            if (auto q = wq.lock()) all.push_back(q);
    }
    for (auto& q : all) {
        std::lock_guard<std::mutex> guard(q->lock);
        q->wake.notify_all();
    }
}

// True once the answer is there, false once the presenter is gone. The answer is tested first, so
// one that arrived before the presenter went away still counts. Posted messages stay in the queue
// for the normal loop.
bool AwaitPresenterAnswer(PresenterAnswer& answer)
{
    MessageQueue& q = *answer.queue;
    for (;;) {
        size_t seen;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (answer.answered) return true;
            if (g_presenterGone.load()) return false;
            // Must be read before the handler runs, not after. If it is 2 here and a call is
            // posted while the handler is working, the size becomes 3, the wait below ends at once
            // and the handler runs again.
            seen = q.posted.size();
        }
        // The bridge queues its call before it posts to the window, and only this thread takes
        // posted messages out: a call queued after this look has grown the queue since `seen`.
        if (IncomingCallsHandler handler = g_incomingCalls.load()) handler(q.threadId);
        std::unique_lock<std::mutex> lock(q.lock);
        q.wake.wait(lock, [&] {
            return answer.answered || q.posted.size() != seen || g_presenterGone.load();
        });
    }
}

// Sends to many windows and drops the results. It returns when all other threads have answered or
// after `within` milliseconds; an entry not yet handled by then stays in its thread's queue and is
// still delivered. Calls to this thread's own windows use up that time but are not cut short.
void SendToWindows(const std::vector<HWND>& windows, UINT msg, WPARAM wParam, LPARAM lParam,
                   unsigned within)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    const unsigned long long end = NowMs() + within;
    // Queued to every thread first: one busy thread does not hold back the others' answers.
    std::vector<std::shared_ptr<SentMessage>> pending;
    std::vector<HWND> own;
    for (HWND h : windows) {
        WindowPtr w = FindWindowQuiet(h);
        if (!w || w->destroyed) continue;
        if (w->threadId == q->threadId) {
            own.push_back(h);
            continue;
        }
        auto s = std::make_shared<SentMessage>();
        *s = SentMessage{h, msg, wParam, lParam, 0, false};
        std::lock_guard<std::mutex> guard(w->queue->lock);
        w->queue->sent.push_back(s);
        w->queue->wake.notify_all();
        pending.push_back(std::move(s));
    }
    // Checked again for each window, because the procedure of an earlier one may have destroyed
    // it.
    for (HWND h : own)
        if (IsWindow(h)) SendMessageW(h, msg, wParam, lParam);
    auto answered = [&] {
        std::lock_guard<std::mutex> guard(g_queuesLock);
        return std::all_of(pending.begin(), pending.end(),
                           [](const std::shared_ptr<SentMessage>& s) { return s->done; });
    };
    for (;;) {
        // Sent messages are handled during the wait, since a receiving thread may itself be
        // sending to this one before it can answer.
        ProcessSent(q);
        if (answered()) return;
        const unsigned long long now = NowMs();
        if (now >= end) return;
        std::unique_lock<std::mutex> lock(q->lock);
        // Sleeps for the time left, but at most 50 ms: with 300 ms left it waits 50, with 20 left
        // it waits 20. The subtraction cannot wrap, because now is below end here.
        q->wake.wait_for(lock, std::chrono::milliseconds(std::min(end - now, 50ULL)),
                         [&] { return !q->sent.empty() || answered(); });
    }
}

} // namespace ui_internal

DWORD GetCurrentUiThreadId()
{
    return CurrentThreadId();
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (lpPrevWndFunc == nullptr) return 0;
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

// For a window of the calling thread this is a plain call that overtakes everything posted. For
// another thread's window the message is queued there, and both sides share the SentMessage, so it
// stays valid even if the sender gives up.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return 0;
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    if (w->threadId == q->threadId) return CallWindowProcW(w->proc, hWnd, Msg, wParam, lParam);
    // Another thread's window: its thread calls the procedure while this one waits, still
    // answering what is sent to it meanwhile.
    auto s = std::make_shared<SentMessage>();
    *s = SentMessage{hWnd, Msg, wParam, lParam, 0, false};
    {
        std::lock_guard<std::mutex> guard(w->queue->lock);
        w->queue->sent.push_back(s);
        w->queue->wake.notify_all();
    }
    for (;;) {
        // Without this, two threads sending to each other at the same moment would each wait for
        // the other forever.
        ProcessSent(q);
        {
            std::lock_guard<std::mutex> guard(g_queuesLock);
            if (s->done) return s->result;
        }
        // Woken by what is sent to this thread, and by the answer: the thread that answers wakes
        // every queue once it is done.
        std::unique_lock<std::mutex> lock(q->lock);
        q->wake.wait_for(lock, std::chrono::milliseconds(50), [&] {
            if (!q->sent.empty()) return true;
            std::lock_guard<std::mutex> guard(g_queuesLock);
            return s->done;
        });
        // The window may go away before its thread answers. The 50 ms limit above makes sure this
        // is checked even when nothing wakes the queue.
        if (!IsWindow(hWnd)) return 0;
    }
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<MessageQueue> target;
    if (hWnd == nullptr) {
        // Without a window the message goes to the calling thread's own queue. DispatchMessageW
        // does not deliver it to a procedure, so the loop has to handle it itself.
        target = CurrentQueue();
    } else {
        WindowPtr w = FindWindowObject(hWnd);
        if (!w) return FALSE;
        target = w->queue;
    }
    MSG m{hWnd, Msg, wParam, lParam, 0, {}};
    // Stamped when posted, so the message carries the time and cursor position of that moment, not
    // those of its retrieval.
    Stamp(m);
    std::lock_guard<std::mutex> guard(target->lock);
    target->posted.push_back(m);
    target->wake.notify_all();
    return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<MessageQueue> target;
    {
        std::lock_guard<std::mutex> guard(g_queuesLock);
        auto it = Queues().find(idThread);
        // The target stays null when the thread has ended or has never used its queue, since a
        // queue exists only after CurrentQueue has run on that thread.
        if (it != Queues().end()) target = it->second.lock();
    }
    if (!target) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    MSG m{nullptr, Msg, wParam, lParam, 0, {}};
    Stamp(m);
    std::lock_guard<std::mutex> guard(target->lock);
    target->posted.push_back(m);
    target->wake.notify_all();
    return TRUE;
}

void PostQuitMessage(int nExitCode)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    std::lock_guard<std::mutex> guard(q->lock);
    // A flag rather than a posted message: calling this twice before the loop sees it gives a
    // single WM_QUIT, with the later exit code.
    q->quit = true;
    q->quitCode = nExitCode;
    q->wake.notify_all();
}

// Returns 0 for WM_QUIT and -1 for a bad argument. As -1 is not zero, a loop that tests only for
// nonzero would not stop on it.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != nullptr && !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    for (;;) {
        if (Peek(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
            // Set before the hooks run, so a hook that calls GetMessageTime gets the time of this
            // message.
            q->lastTime = lpMsg->time;
            CallThreadHooks(WH_GETMESSAGE, HC_ACTION, PM_REMOVE, reinterpret_cast<LPARAM>(lpMsg));
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        // Automation gets its turn only when nothing is pending. A step that ran may have produced
        // messages, so the queue is looked at again before the thread sleeps.
        if (RunAutomationStep()) continue;
        Wait(q);
    }
}

// Unlike GetMessageW this returns TRUE for WM_QUIT too, so a polling loop has to test for that
// message itself.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr) return FALSE;
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    if (!Peek(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0)) {
        // A loop that polls also shows what it painted.
        PresentFrames(q->threadId);
        return FALSE;
    }
    q->lastTime = lpMsg->time;
    CallThreadHooks(WH_GETMESSAGE, HC_ACTION, wRemoveMsg & PM_REMOVE,
                    reinterpret_cast<LPARAM>(lpMsg));
    return TRUE;
}

BOOL WaitMessage()
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    MSG m;
    // The look leaves any message in place for the next call, though sent messages are handled and
    // input is routed on the way.
    if (!Peek(q, &m, nullptr, 0, 0, false) && !RunAutomationStep()) Wait(q);
    return TRUE;
}

BOOL TranslateMessage(const MSG* lpMsg)
{
    if (lpMsg != nullptr && lpMsg->message == WM_SYSKEYDOWN) {
        // Alt and a letter or digit: the character, lower case, for the menu bar's mnemonics.
        UINT vk = static_cast<UINT>(lpMsg->wParam);
        // WM_SYSCHAR below is built from the virtual key, so text kept for this key would go
        // unused. It is wiped and removed here rather than left until its tag comes round again.
        if (lpMsg->lParam & kTextKept) {
            std::shared_ptr<MessageQueue> q = CurrentQueue();
            auto it = q->keyText.find(static_cast<BYTE>((lpMsg->lParam >> 16) & 0xFF));
            if (it != q->keyText.end()) {
                WipeString(it->second);
                q->keyText.erase(it);
            }
        }
        bool letter = vk >= 'A' && vk <= 'Z', digit = vk >= '0' && vk <= '9';
        // Bit 29 says that Alt was held. F10 alone also arrives as WM_SYSKEYDOWN but without that
        // bit, so it gives no character. Alt+F gives 0x46 + 32 = 0x66, a lower-case f.
        if (!(lpMsg->lParam & (static_cast<LPARAM>(1) << 29)) || (!letter && !digit)) return FALSE;
        return PostMessageW(lpMsg->hwnd, WM_SYSCHAR, letter ? vk + 32 : vk,
                            lpMsg->lParam & ~kTextKept);
    }
    if (lpMsg == nullptr || lpMsg->message != WM_KEYDOWN) return FALSE;
    UINT vk = static_cast<UINT>(lpMsg->wParam);
    if (lpMsg->lParam & kTextKept) return TranslatePresenterKey(lpMsg);
    // Keys without the presenter's flag, such as those from DeliverKeyInput, carry no text. A
    // fixed table serves them, in which letters always come out lower case whatever the state of
    // Shift.
    char16_t ch = 0;
    if (vk == VK_RETURN)
        ch = u'\r';
    else if (vk == VK_ESCAPE)
        ch = 0x1B;
    else if (vk == VK_BACK)
        ch = 0x08;
    else if (vk == VK_TAB)
        ch = u'\t';
    else if (vk == VK_SPACE)
        ch = u' ';
    else if (vk >= '0' && vk <= '9')
        ch = static_cast<char16_t>(vk);
    else if (vk >= 'A' && vk <= 'Z')
        ch = static_cast<char16_t>(vk + 32);
    if (ch == 0) return FALSE;
    return PostMessageW(lpMsg->hwnd, WM_CHAR, ch, lpMsg->lParam);
}

LRESULT DispatchMessageW(const MSG* lpMsg)
{
    if (lpMsg == nullptr) return 0;
    // A timer with a callback bypasses the window procedure, which also makes it work for timers
    // that have no window.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        proc(lpMsg->hwnd, WM_TIMER, static_cast<UINT_PTR>(lpMsg->wParam), lpMsg->time);
        return 0;
    }
    if (lpMsg->hwnd == nullptr) return 0;
    WindowPtr w = FindWindowQuiet(lpMsg->hwnd);
    // A window procedure must run on the thread that owns the window, so a message for another
    // thread's window is not called from here.
    if (!w || w->threadId != CurrentThreadId()) return 0;
    LRESULT r = CallWindowProcW(w->proc, lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
    // A window procedure that ignored WM_PAINT would be asked forever.
    if (lpMsg->message == WM_PAINT) w->hasUpdate = false;
    return r;
}

DWORD GetMessageTime()
{
    return CurrentQueue()->lastTime;
}

// A timer with a window is known by window and id, and success returns 1. One without a window
// gets a generated id, which is returned and is what KillTimer needs later.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    if (hWnd != nullptr) {
        WindowPtr w = FindWindowObject(hWnd);
        if (!w) return 0;
        // The timer is kept in the calling thread's queue, which is where its messages appear, so
        // the window has to belong to this thread.
        if (w->threadId != q->threadId) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    } else {
        nIDEvent = g_nextTimerId.fetch_add(1);
    }
    // With an interval of 0 a timer would be due at every look, and the thread would never sleep
    // in Wait.
    uElapse = std::max<UINT>(uElapse, 10);
    // Setting an existing timer again restarts it with the new interval and callback. A timer
    // without a window never matches here, since its id is new.
    for (Timer& t : q->timers)
        if (t.hwnd == hWnd && t.id == nIDEvent) {
            t.elapse = uElapse;
            t.proc = lpTimerFunc;
            t.due = NowMs() + uElapse;
            return hWnd != nullptr ? 1 : nIDEvent;
        }
    q->timers.push_back(Timer{hWnd, nIDEvent, uElapse, lpTimerFunc, NowMs() + uElapse});
    return hWnd != nullptr ? 1 : nIDEvent;
}

// Finds only the calling thread's timers. No WM_TIMER is left behind in the queue, because
// TakeTimer makes them on demand.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    if (it == q->timers.end()) return FALSE;
    q->timers.erase(it);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The virtual cursor and input

BOOL GetCursorPos(LPPOINT lpPoint)
{
    if (lpPoint == nullptr) return FALSE;
    std::lock_guard<std::mutex> guard(g_cursorLock);
    *lpPoint = g_cursor;
    return TRUE;
}

// Goes through the mouse routing rather than only storing the point, so the window under it
// receives WM_MOUSEMOVE and a tracked window may get WM_MOUSELEAVE.
BOOL SetCursorPos(int X, int Y)
{
    return DeliverMouseInput(WM_MOUSEMOVE, POINT{X, Y});
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* lpEventTrack)
{
    if (lpEventTrack == nullptr || lpEventTrack->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    if (lpEventTrack->dwFlags & TME_CANCEL) {
        if (q->mouseTracked == lpEventTrack->hwndTrack) q->mouseTracked = nullptr;
        return TRUE;
    }
    if (!(lpEventTrack->dwFlags & TME_LEAVE)) return TRUE;
    if (!IsWindow(lpEventTrack->hwndTrack)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    POINT pt;
    GetCursorPos(&pt);
    // If the pointer is already elsewhere the leave message is posted at once. Otherwise the
    // window is remembered for one leave: the routing clears it on posting, and the window has to
    // ask again.
    if (WindowFromPoint(pt) != lpEventTrack->hwndTrack)
        PostMessageW(lpEventTrack->hwndTrack, WM_MOUSELEAVE, 0, 0);
    else
        q->mouseTracked = lpEventTrack->hwndTrack;
    return TRUE;
}

namespace {

bool IsButtonDown(UINT m)
{
    return m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_MBUTTONDOWN;
}

// A press outside the active window asks the window (and through it its parents) whether to
// activate its top-level window and whether the press is meant for it at all; false when the
// press is to be dropped.
bool MouseActivate(const std::shared_ptr<MessageQueue>& q, HWND target, LRESULT hit, UINT msg)
{
    HWND top = GetAncestor(target, GA_ROOT);
    LRESULT answer = MA_ACTIVATE;
    // A window is not asked while the mouse is captured, or when it is itself the active one. The
    // default answer then stands: activate if needed and let the press through.
    if (q->capture == nullptr && target != GetActiveWindow())
        answer = SendMessageW(target, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(top),
                              MAKELPARAM(static_cast<WORD>(hit), static_cast<WORD>(msg)));
    // The top-level window is tested again because the handler of WM_MOUSEACTIVATE may have
    // destroyed it.
    if (answer != MA_NOACTIVATE && answer != MA_NOACTIVATEANDEAT && IsWindow(top) &&
        top != GetActiveWindow())
        SetActiveWindow(top);
    return answer != MA_ACTIVATEANDEAT && answer != MA_NOACTIVATEANDEAT;
}

// A second press of the same button, soon and near enough, on a window whose class wants it.
UINT DoubleClick(const std::shared_ptr<MessageQueue>& q, HWND target, UINT msg, POINT pt)
{
    DWORD now = static_cast<DWORD>(NowMs());
    // The unsigned difference stays right when the 32-bit time wraps: from 0xFFFFFFF0 to 0x10 is
    // 32 ms. The size metrics are full widths, so half of each is allowed on either side of the
    // first press.
    bool again = msg == q->lastClickMessage && target == q->lastClickWindow &&
                 now - q->lastClickTime <= GetDoubleClickTime() &&
                 std::abs(pt.x - q->lastClickPoint.x) <= GetSystemMetrics(SM_CXDOUBLECLK) / 2 &&
                 std::abs(pt.y - q->lastClickPoint.y) <= GetSystemMetrics(SM_CYDOUBLECLK) / 2;
    WindowPtr w = FindWindowQuiet(target);
    if (again && w && (w->cls->style & CS_DBLCLKS)) {
        // Forgets the pair, so a quick third press counts as a first one and not as another double
        // click.
        q->lastClickMessage = 0;
        // The double-click message lies 2 above the press for all three buttons: 0x201 to 0x203,
        // 0x204 to 0x206, 0x207 to 0x209.
        return msg + (WM_LBUTTONDBLCLK - WM_LBUTTONDOWN);
    }
    q->lastClickMessage = msg;
    q->lastClickWindow = target;
    q->lastClickPoint = pt;
    q->lastClickTime = now;
    return msg;
}

// A top-level window that a modal window disables hands a click or an activation on to that
// modal window, which comes to the front.
void ForwardToModal(HWND root)
{
    for (HWND h : TopLevelWindows()) {
        WindowPtr w = FindWindowQuiet(h);
        if (w && w->owner == root && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED) &&
            w->threadId == CurrentThreadId()) {
            SetForegroundWindow(h);
            return;
        }
    }
}

bool EnabledChain(HWND target)
{
    for (HWND h = target; h != nullptr; h = GetParent(h)) {
        if (!IsWindowEnabled(h)) return false;
        // Stops at the top-level window. For an owned window GetParent may return the owner, and a
        // dialog must keep its input although its owner is disabled.
        if (!(GetWindowLongW(h, GWL_STYLE) & WS_CHILD)) break;
    }
    return true;
}

void SetKeyState(const std::shared_ptr<MessageQueue>& q, UINT vk, bool down)
{
    BYTE& k = q->keyState[vk & 0xFF];
    // The toggle flips only on the change from up to down, so auto-repeat leaves it alone. From
    // 0x00, a press gives 0x81, a repeat 0x81, the release 0x01 and the next press 0x80.
    if (down && !(k & 0x80)) k ^= 0x01; // the toggle, as for Caps Lock
    k = static_cast<BYTE>(down ? (k | 0x80) : (k & ~0x80));
}

void SetMouseKeys(const std::shared_ptr<MessageQueue>& q, WPARAM keys)
{
    // The message flags and the virtual keys are numbered differently (MK_MBUTTON is 0x10, its key
    // 0x04), so they need a table.
    const std::pair<WPARAM, UINT> map[] = {
        {MK_LBUTTON, 0x01}, {MK_RBUTTON, 0x02}, {MK_MBUTTON, 0x04}};
    for (const auto& [bit, vk] : map)
        SetKeyState(q, vk, (keys & bit) != 0);
}

// The window that takes keys: the focus, else the active window.
HWND KeyTarget(const std::shared_ptr<MessageQueue>& q)
{
    HWND target = q->focus != nullptr ? q->focus : q->active;
    if (target == nullptr || !IsWindow(target)) return nullptr;
    return EnabledChain(target) ? target : nullptr;
}

// Turns one input record into state changes and posted messages, on the thread that owns the
// queue. It must be called without the queue's lock, since PostMessageW takes it.
void RouteRecord(const std::shared_ptr<MessageQueue>& q, InputRecord& r)
{
    using Kind = InputRecord::Kind;
    switch (r.kind) {
    case Kind::Mouse:
        // Button state and pointer root are set before routing: window procedures called on the
        // way may ask GetKeyState, and SetCursor shows the cursor on pointerRoot.
        SetMouseKeys(q, r.keys);
        q->pointerRoot = r.hwnd;
        RouteMouseInput(r.message, r.pt, r.keys, r.hwnd);
        break;
    case Kind::Wheel: {
        {
            std::lock_guard<std::mutex> guard(g_cursorLock);
            g_cursor = r.pt;
        }
        // The wheel goes to the window under the pointer, not to the focus, and its position stays
        // in screen coordinates. A delta of -120 travels as 0xFF88 in the high word.
        HWND target = IsWindow(r.hwnd) ? DeepestWindowAt(r.hwnd, r.pt) : nullptr;
        if (target != nullptr && EnabledChain(target))
            PostMessageW(target, r.message == WM_MOUSEHWHEEL ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL,
                         MAKEWPARAM(static_cast<WORD>(r.keys), static_cast<WORD>(r.delta)),
                         MAKELPARAM(static_cast<WORD>(r.pt.x), static_cast<WORD>(r.pt.y)));
        break;
    }
    case Kind::Tablet:
        InjectTabletPacket(r.time, static_cast<DWORD>(r.keys), r.pt, r.pressure);
        break;
    case Kind::Drop: DeliverFileDrop(r.files, r.pt); break;
    case Kind::Leave:
        // While the mouse is captured the capturing window still receives the moves, so the leave
        // waits until RouteMouseInput finds another target.
        if (q->mouseTracked != nullptr && q->capture == nullptr) {
            PostMessageW(q->mouseTracked, WM_MOUSELEAVE, 0, 0);
            q->mouseTracked = nullptr;
        }
        break;
    case Kind::Key: {
        // The modifiers as they are after this key: its own press or release counts, not the
        // state from before it. Each key brings the display's state of them, so that a release
        // this thread never heard (the window it went to was closed by the press, as Alt+P
        // closes a dialog) leaves no modifier held: Escape after it is still Escape.
        bool down = r.message == WM_KEYDOWN;
        SetKeyState(q, VK_SHIFT, r.vk == VK_SHIFT ? down : (r.keys & MK_SHIFT) != 0);
        SetKeyState(q, VK_CONTROL, r.vk == VK_CONTROL ? down : (r.keys & MK_CONTROL) != 0);
        SetKeyState(q, VK_MENU, r.vk == VK_MENU ? down : r.alt);
        SetKeyState(q, r.vk, down);
        HWND target = KeyTarget(q);
        if (target == nullptr) break;
        // The tag is a byte and comes round after 256 keys. Text still stored under it belongs to
        // a key that was never translated; it has to go, because emplace below would keep the old
        // entry and lose the new text.
        BYTE tag = q->nextKeyTag++;
        auto old = q->keyText.find(tag);
        if (old != q->keyText.end()) {
            WipeString(old->second);
            q->keyText.erase(old);
        }
        // Repeat count 1 in the low word, the tag in bits 16 to 23, and the flag in bit 25: tag 5
        // gives 0x02050001.
        LPARAM lp = 1 | (static_cast<LPARAM>(tag) << 16) | kTextKept;
        if (r.message == WM_KEYUP)
            lp |= static_cast<LPARAM>(0xC0000000u);
        else if (!r.text.empty())
            q->keyText.emplace(tag, std::move(r.text));
        // Keys with Alt held (and Alt itself, and F10) are the system's: they reach the menu bar.
        UINT msg = r.message;
        // Alt's own release has already cleared its state above, so the key itself is tested as
        // well; its release then still goes out as WM_SYSKEYUP.
        bool alt = r.vk == VK_MENU || (q->keyState[VK_MENU] & 0x80) != 0;
        if (alt || r.vk == VK_F10) msg = down ? WM_SYSKEYDOWN : WM_SYSKEYUP;
        if (alt) lp |= static_cast<LPARAM>(1) << 29;
        PostMessageW(target, msg, r.vk, lp);
        break;
    }
    case Kind::Text:
        // Text that came without a key is posted directly as WM_CHAR, since there is no key
        // message for TranslateMessage to work on.
        if (HWND target = KeyTarget(q))
            for (char16_t c : r.text)
                PostMessageW(target, WM_CHAR, c, 1);
        break;
    case Kind::Activate:
        if (!IsWindow(r.hwnd)) break;
        if (!IsWindowEnabled(r.hwnd))
            ForwardToModal(r.hwnd);
        else if (q->active != r.hwnd)
            SetActiveWindow(r.hwnd);
        break;
    case Kind::Deactivate: DeactivateFromPresenter(r.hwnd); break;
    case Kind::Close:
        // Closing is only requested by a posted command, which leaves the decision to the window's
        // procedure. A disabled window passes the request's attention on to its modal window.
        if (IsWindow(r.hwnd) && IsWindowEnabled(r.hwnd))
            PostMessageW(r.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        else if (IsWindow(r.hwnd))
            ForwardToModal(r.hwnd);
        break;
    case Kind::Configure: PlaceFromPresenter(r.hwnd, r.rect); break;
    case Kind::Maximize: MaximizedFromPresenter(r.hwnd, r.maximized); break;
    }
    // Reached by every case that breaks early too, such as a key with no target, whose text was
    // not moved into keyText.
    WipeString(r.text);
}

} // namespace

namespace ui_internal {

InputRecord::~InputRecord()
{
    WipeString(text);
}

MessageQueue::~MessageQueue()
{
    // Covers keys whose messages were never translated, so their text does not outlive the queue
    // in freed memory.
    for (auto& [tag, text] : keyText)
        WipeString(text);
}

// Takes out a single record and releases the lock before routing it, because routing posts to this
// same queue. Peek depends on the one-at-a-time step to hand out the resulting messages before the
// next record is read.
bool ProcessPresenterInput(const std::shared_ptr<MessageQueue>& q)
{
    InputRecord r;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        if (q->input.empty()) return false;
        r = std::move(q->input.front());
        q->input.pop_front();
    }
    RouteRecord(q, r);
    return true;
}

static bool BeginUserSizing(HWND hwnd, LRESULT hit, POINT ptScreen)
{
    if (hit != HTRIGHT && hit != HTBOTTOM && hit != HTBOTTOMRIGHT) return false;
    PresentBeginSizing(hwnd, hit, ptScreen);
    return true;
}

// A null root marks input made by the program, which gets no cursor choice, double clicks, sizing
// or forwarding to a modal window. With a root, the input comes from the presenter and the target
// is sought only inside that window.
BOOL RouteMouseInput(UINT uMessage, POINT ptScreen, WPARAM keys, HWND root)
{
    {
        std::lock_guard<std::mutex> guard(g_cursorLock);
        g_cursor = ptScreen;
    }
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    // A capturing window receives all mouse input, wherever the pointer is.
    HWND target = q->capture;
    if (target == nullptr)
        target = root == nullptr  ? WindowFromPoint(ptScreen)
                 : IsWindow(root) ? DeepestWindowAt(root, ptScreen)
                                  : nullptr;
    if (q->mouseTracked != nullptr && q->mouseTracked != target) {
        PostMessageW(q->mouseTracked, WM_MOUSELEAVE, 0, 0);
        q->mouseTracked = nullptr;
    }
    if (target == nullptr) return TRUE;
    WindowPtr w = FindWindowQuiet(target);
    if (!w) return FALSE;
    // Input to a disabled window, or to one under a modal dialog, is dropped.
    if (!EnabledChain(target)) {
        if (root != nullptr && IsButtonDown(uMessage)) ForwardToModal(GetAncestor(target, GA_ROOT));
        return FALSE;
    }
    // Outside the client area the window says which part was hit, and only a few parts lead to
    // messages: close, menu and scroll bars. Other hits are used up here without reaching the
    // window, apart from a press on a sizing edge.
    if (!PtInRect(&w->rcClient, ptScreen) && q->capture == nullptr) {
        LRESULT hit =
            SendMessageW(target, WM_NCHITTEST, 0,
                         MAKELPARAM(static_cast<WORD>(ptScreen.x), static_cast<WORD>(ptScreen.y)));
        if (hit == HTCLOSE && uMessage == WM_LBUTTONUP)
            return PostMessageW(target, WM_SYSCOMMAND, SC_CLOSE, 0);
        if (hit == HTMENU && (uMessage == WM_MOUSEMOVE || uMessage == WM_LBUTTONDOWN))
            return PostMessageW(
                target, uMessage == WM_MOUSEMOVE ? WM_NCMOUSEMOVE : WM_NCLBUTTONDOWN,
                static_cast<WPARAM>(HTMENU),
                MAKELPARAM(static_cast<WORD>(ptScreen.x), static_cast<WORD>(ptScreen.y)));
        // A double click on a scroll bar is posted as a plain press, so each of several quick
        // clicks counts.
        if ((hit == HTVSCROLL || hit == HTHSCROLL) &&
            (uMessage == WM_LBUTTONDOWN || uMessage == WM_LBUTTONDBLCLK)) {
            if (!MouseActivate(q, target, hit, uMessage)) return TRUE;
            return PostMessageW(
                target, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit),
                MAKELPARAM(static_cast<WORD>(ptScreen.x), static_cast<WORD>(ptScreen.y)));
        }
        if (root != nullptr && uMessage == WM_LBUTTONDOWN) BeginUserSizing(target, hit, ptScreen);
        return TRUE;
    }
    // A window may claim part of its client area for sizing (a size grip): a person's press
    // there starts sizing instead of reaching the window.
    if (root != nullptr && uMessage == WM_LBUTTONDOWN && q->capture == nullptr &&
        !(w->style & WS_CHILD)) {
        LRESULT hit =
            SendMessageW(target, WM_NCHITTEST, 0,
                         MAKELPARAM(static_cast<WORD>(ptScreen.x), static_cast<WORD>(ptScreen.y)));
        if (BeginUserSizing(target, hit, ptScreen)) return TRUE;
    }
    // From screen to client coordinates: a client area starting at 100 turns 130 into 30. Under
    // capture the result can be negative; -5 travels as 0xFFFB, and the receiver has to read the
    // word as signed.
    POINT pt{ptScreen.x - w->rcClient.left, ptScreen.y - w->rcClient.top};
    if (root != nullptr) {
        // A person's pointer: the window chooses its cursor, and two presses may be a double
        // click.
        if (q->capture == nullptr &&
            !SendMessageW(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target),
                          MAKELPARAM(static_cast<WORD>(HTCLIENT), static_cast<WORD>(uMessage))))
            SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        if (IsButtonDown(uMessage)) uMessage = DoubleClick(q, target, uMessage, ptScreen);
    }
    // The press may just have become a double click, so those messages are tested too; otherwise a
    // second press would skip the activation question.
    if (IsButtonDown(uMessage) || uMessage == WM_LBUTTONDBLCLK || uMessage == WM_RBUTTONDBLCLK ||
        uMessage == WM_MBUTTONDBLCLK) {
        if (!MouseActivate(q, target, HTCLIENT, uMessage)) return TRUE;
    }
    return PostMessageW(target, uMessage, keys,
                        MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y)));
}

} // namespace ui_internal

BOOL DeliverMouseInput(UINT uMessage, POINT ptScreen)
{
    WPARAM keys = (uMessage == WM_LBUTTONDOWN || uMessage == WM_LBUTTONDBLCLK) ? MK_LBUTTON : 0;
    return RouteMouseInput(uMessage, ptScreen, keys, nullptr);
}

// Posts only a key-down, without a release and without touching keyState, so GetKeyState does not
// report the key as held.
BOOL DeliverKeyInput(UINT vk)
{
    HWND target = GetFocus();
    if (target == nullptr) target = GetActiveWindow();
    if (target == nullptr) return FALSE;
    return PostMessageW(target, WM_KEYDOWN, vk, 1);
}

SHORT GetKeyState(int nVirtKey)
{
    // The cast keeps the index within the 256 entries. An entry of 0x81 comes back as 0x8001,
    // which is negative as a SHORT, so a test for below zero tells whether the key is down.
    BYTE k = CurrentQueue()->keyState[static_cast<BYTE>(nVirtKey)];
    return static_cast<SHORT>(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
}

BOOL GetKeyboardState(BYTE* lpKeyState)
{
    if (lpKeyState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(lpKeyState, CurrentQueue()->keyState, 256);
    return TRUE;
}

BOOL SetKeyboardState(const BYTE* lpKeyState)
{
    if (lpKeyState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Replaces the state of the calling thread only. The next key from the presenter sets Shift,
    // Control and Alt anew.
    std::memcpy(CurrentQueue()->keyState, lpKeyState, 256);
    return TRUE;
}

UINT GetDoubleClickTime()
{
    return 500;
}

HCURSOR SetCursor(HCURSOR hCursor)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    HCURSOR old = q->cursor;
    q->cursor = hCursor;
    // The cursor is passed on only when it changes, as a pointer move can lead here each time.
    if (old != hCursor) PresentCursor(q->pointerRoot, hCursor);
    return old;
}

HCURSOR GetCursor()
{
    return CurrentQueue()->cursor;
}
