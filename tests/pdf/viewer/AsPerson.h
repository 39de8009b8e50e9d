// The display tests' person: what a person does at the X server (xdotool, xclip, XFixes) runs on
// another thread while the window thread delivers the input and runs the viewer's UI tasks.
#pragma once

#include "pdf/base/ThreadUtil.h"
#include "platform/ui/WinUser.h"

#include <chrono>
#include <future>
#include <utility>

template <typename F> auto AsPerson(F&& act)
{
    auto done = std::async(std::launch::async, std::forward<F>(act));
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        uitask::DrainQueue();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    return done.get();
}
