// The lock on a plain pthread mutex: the nesting is kept above it, and a
// recursive mutex's own bookkeeping costs more on every packet.
#include <pthread.h>

#include <new>

#include "sys/lock.h"

namespace sys {

static_assert(sizeof(pthread_mutex_t) <= 64);

static pthread_mutex_t* Mutex(unsigned char* storage) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

CriticalSection::CriticalSection() {
    pthread_mutex_init(new (m_storage) pthread_mutex_t, nullptr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(Mutex(m_storage)); }
void CriticalSection::Enter() { pthread_mutex_lock(Mutex(m_storage)); }
void CriticalSection::Leave() { pthread_mutex_unlock(Mutex(m_storage)); }

}  // namespace sys
