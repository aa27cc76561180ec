// Auto-reset event on a mutex and a condition variable.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sys/event.h"

namespace sys {
namespace {

class PosixEvent final : public Event {
public:
    void Set() override {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_bSignalled = true;
        }
        m_cv.notify_one();
    }
    void Wait(uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> g(m_mutex);
        m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_bSignalled; });
        m_bSignalled = false;  // auto-reset: a wait consumes the signal
    }
    void WaitMicros(int64_t timeoutUs) override {
        // The monotonic clock to the nanosecond (pthread_cond_clockwait);
        // the kernel's timer slack, 50 us by default, is the only rounding.
        std::unique_lock<std::mutex> g(m_mutex);
        if (timeoutUs < 0)
            m_cv.wait(g, [this] { return m_bSignalled; });
        else
            m_cv.wait_for(g, std::chrono::microseconds(timeoutUs), [this] { return m_bSignalled; });
        m_bSignalled = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSignalled = false;
};

}  // namespace

std::shared_ptr<Event> CreateAutoResetEvent(uint32_t* lastError) {
    try {
        return std::make_shared<PosixEvent>();
    } catch (...) {
        *lastError = 8;  // ERROR_NOT_ENOUGH_MEMORY
        return nullptr;
    }
}

}  // namespace sys
