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
    // The same to the microsecond; a negative timeout waits until it is set.
    // Never returns early unless set; late by the system's wake-up latency.
    virtual void WaitMicros(int64_t timeoutUs) = 0;
};

// Null on failure, with the system's last-error number in *lastError.
std::shared_ptr<Event> CreateAutoResetEvent(uint32_t* lastError);

}  // namespace sys
