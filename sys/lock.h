// Re-entrant mutual-exclusion lock (a Windows critical section).
#pragma once

#include <cstdint>

namespace sys {

class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter();
    void Leave();

private:
    // Storage for the platform's lock object, large enough for both.
    alignas(8) unsigned char m_storage[64];
};

}  // namespace sys
