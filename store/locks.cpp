// Depth-keeping lock operations.
#include "store/locks.h"

#include <cstdlib>

// The analysis cannot see through the platform lock underneath; the
// contract is stated on the declarations.
void CAutoCriticalSection::Lock() NO_THREAD_SAFETY_ANALYSIS {
    Enter();
    if (m_nDepth++ == 0) m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CAutoCriticalSection::Unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (--m_nDepth == 0) m_Owner.store(std::thread::id(), std::memory_order_relaxed);
    Leave();
}

void CAutoCriticalSection::AssertHeld() const {
#ifndef NDEBUG
    if (!IsHeld()) std::abort();
#endif
}
