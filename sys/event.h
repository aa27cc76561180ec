// Auto-reset event: one Set releases one waiter (or the next wait).
#pragma once

#include <cstdint>
#include <memory>

namespace sys {

class Event {
public:
    virtual ~Event() = default;
    virtual void Set() = 0;
    // Waits for the event at most timeoutMs milliseconds; consumes it.
    virtual void Wait(uint32_t timeoutMs) = 0;
};

// Null on failure, with the system's last-error number in *lastError.
std::shared_ptr<Event> CreateAutoResetEvent(uint32_t* lastError);

}  // namespace sys
