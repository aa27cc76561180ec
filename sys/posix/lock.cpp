// Re-entrant lock on a recursive pthread mutex.
#include <pthread.h>

#include <new>

#include "sys/lock.h"

namespace sys {

static_assert(sizeof(pthread_mutex_t) <= 64);

static pthread_mutex_t* Mutex(unsigned char* storage) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (m_storage) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(Mutex(m_storage)); }
void CriticalSection::Enter() { pthread_mutex_lock(Mutex(m_storage)); }
void CriticalSection::Leave() { pthread_mutex_unlock(Mutex(m_storage)); }

}  // namespace sys
