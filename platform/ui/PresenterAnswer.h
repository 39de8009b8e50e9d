// Inside the layer: a thread waiting for the presenter's thread to answer it. The screen reader's
// bridge asks the windows' threads its questions from the presenter's thread and waits for their
// answers; a window's thread that waited for the presenter without answering them would hold
// both until the bridge gave up. So, as a thread waiting in SendMessage answers what is sent to
// it, one waiting for the presenter runs the bridge's calls to its windows meanwhile.
#pragma once

#include "platform/ui/WinUser.h"

#include <functional>
#include <future>
#include <memory>

namespace ui_internal {

struct PresenterAnswer;

// Made on the asking thread before its request goes to the presenter.
std::shared_ptr<PresenterAnswer> ExpectPresenterAnswer();
// On the presenter's thread, once the request has run.
void PresenterAnswered(PresenterAnswer& answer);
// On the asking thread: true once answered, having run the bridge's calls meanwhile; false when
// the presenter will answer nothing more.
bool AwaitPresenterAnswer(PresenterAnswer& answer);
// The presenter's thread answers nothing more (its display is gone): every thread waiting for
// it, and every later one, goes on without the answer.
void AbandonPresenterAnswers();

// Runs the bridge's calls waiting for the windows of the thread; set by the accessibility core
// while a bridge listens.
using IncomingCallsHandler = void (*)(DWORD threadId);
void SetIncomingCallsHandler(IncomingCallsHandler handler);

// Runs fn on the presenter's thread, which `post` hands it to, and returns its result; T's
// default once the presenter answers nothing more (fn may then never run).
template <typename T>
T AskPresenterThread(void (*post)(std::function<void()>), std::function<T()> fn)
{
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    std::future<T> result = task->get_future();
    std::shared_ptr<PresenterAnswer> answer = ExpectPresenterAnswer();
    post([task, answer] {
        (*task)();
        PresenterAnswered(*answer);
    });
    if (!AwaitPresenterAnswer(*answer)) return T{};
    return result.get();
}

} // namespace ui_internal
