// Re-entrant lock on a Win32 critical section.
#include <windows.h>

#include <new>

#include "sys/lock.h"

namespace sys {

static_assert(sizeof(CRITICAL_SECTION) <= 64);

// The constructor builds the CRITICAL_SECTION inside these raw bytes; launder yields a valid
// pointer to that object, which the cast alone does not.
static CRITICAL_SECTION* Section(unsigned char* storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

CriticalSection::CriticalSection() { InitializeCriticalSection(new (m_storage) CRITICAL_SECTION); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(Section(m_storage)); }
void CriticalSection::Enter() { EnterCriticalSection(Section(m_storage)); }
// Must run on the thread that entered; after two nested Enters the lock is free only at the second
// Leave.
void CriticalSection::Leave() { LeaveCriticalSection(Section(m_storage)); }

}  // namespace sys
