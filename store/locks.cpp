// Debug check of the lock objects.
#include "store/locks.h"

#include <cstdlib>

void CAutoCriticalSection::AssertHeld() const {
#ifndef NDEBUG
    if (!IsHeld()) std::abort();
#endif
}
