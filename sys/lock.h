// Mutual-exclusion lock: a Windows critical section, a plain pthread mutex on
// POSIX. Whether one thread may take it twice differs between the two, so
// no caller does: CAutoCriticalSection keeps its own nesting on top.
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
