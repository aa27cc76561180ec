// Auto-reset event on a Win32 event object.
#include <windows.h>

#include <new>

#include "sys/event.h"

namespace sys {
namespace {

class Win32Event final : public Event {
public:
    explicit Win32Event(HANDLE h) : m_h(h) {}
    ~Win32Event() override { CloseHandle(m_h); }
    void Set() override { SetEvent(m_h); }
    // The wait result is dropped, so the caller cannot tell a signal from a timeout; 0xFFFFFFFF
    // equals INFINITE.
    void Wait(uint32_t timeoutMs) override { WaitForSingleObject(m_h, timeoutMs); }

private:
    HANDLE m_h;
};

}  // namespace

std::shared_ptr<Event> CreateAutoResetEvent(uint32_t* lastError) {
    // Starts unsignalled. A Set with nobody waiting is kept for one later Wait, and repeated Sets
    // before it count once.
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (h == nullptr) {
        *lastError = GetLastError();
        return nullptr;
    }
    try {
        return std::make_shared<Win32Event>(h);
    } catch (...) {
        // No Win32Event owns the handle yet, so it is closed here.
        CloseHandle(h);
        *lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
}

}  // namespace sys
