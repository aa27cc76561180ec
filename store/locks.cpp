// Depth-keeping lock operations.
#include "store/locks.h"

void CAutoCriticalSection::Lock() {
    Enter();
    ++m_nDepth;
}

void CAutoCriticalSection::Unlock() {
    --m_nDepth;
    Leave();
}
