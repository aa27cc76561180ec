// Auto-reset event on a Win32 event object.
#include <windows.h>

#include <new>

#include "sys/event.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace sys {
namespace {

class Win32Event final : public Event {
public:
    Win32Event(HANDLE h, HANDLE timer) : m_h(h), m_timer(timer) {}
    ~Win32Event() override {
        CloseHandle(m_h);
        if (m_timer != nullptr) CloseHandle(m_timer);
    }
    void Set() override { SetEvent(m_h); }
    void Wait(uint32_t timeoutMs) override { WaitForSingleObject(m_h, timeoutMs); }
    void WaitMicros(int64_t timeoutUs) override {
        if (timeoutUs < 0) {
            WaitForSingleObject(m_h, INFINITE);
            return;
        }
        // A wait's own timeout counts in milliseconds and ends on the
        // system's timer tick (15.6 ms unless some program asked for a
        // faster one): a 5 ms deadline would come 10 ms late. A
        // high-resolution waitable timer (Windows 10 1803 on) ends within
        // the wake-up latency, without raising the system's tick rate for
        // every process as timeBeginPeriod would.
        if (m_timer != nullptr) {
            LARGE_INTEGER due;
            due.QuadPart = -timeoutUs * 10;  // relative, in 100 ns
            if (SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE)) {
                const HANDLE both[2] = {m_h, m_timer};
                WaitForMultipleObjects(2, both, FALSE, INFINITE);
                CancelWaitableTimer(m_timer);
                return;
            }
        }
        // Rounded up: a timer never fires before its time.
        const int64_t ms = (timeoutUs + 999) / 1000;
        WaitForSingleObject(m_h, ms >= int64_t(INFINITE) ? INFINITE - 1 : DWORD(ms));
    }

private:
    HANDLE m_h;
    HANDLE m_timer;  // null where the system has no high-resolution timer
};

}  // namespace

std::shared_ptr<Event> CreateAutoResetEvent(uint32_t* lastError) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (h == nullptr) {
        *lastError = GetLastError();
        return nullptr;
    }
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    try {
        return std::make_shared<Win32Event>(h, timer);
    } catch (...) {
        CloseHandle(h);
        if (timer != nullptr) CloseHandle(timer);
        *lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
}

}  // namespace sys
