// Runs a piece of a test on another thread with a time bound.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace zavtest {

// Runs fn on another thread and waits for it, at most a generous bound so
// that a lock left held fails the test instead of hanging the run. On
// timeout the thread is abandoned together with the lock it waits for.
inline bool RunsOnOtherThread(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread t([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

}  // namespace zavtest
