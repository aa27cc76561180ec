// POSIX threads behind the thread service.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "sys/thread.h"

namespace sys {

class Thread {
public:
    pthread_t handle;
    ThreadRoutine routine;
    void* arg;
};

namespace {
void* Trampoline(void* p) {
    auto* t = static_cast<Thread*>(p);
    t->routine(t->arg);
    return nullptr;
}
}  // namespace

Thread* StartThread(ThreadRoutine routine, void* arg) {
    auto* t = new (std::nothrow) Thread{pthread_t{}, routine, arg};
    if (t == nullptr) return nullptr;
    if (pthread_create(&t->handle, nullptr, Trampoline, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

// dlclose runs the library's destructors without a lock that thread exit
// needs, so joining is always safe here.
void JoinThread(Thread* thread) {
    if (thread == nullptr) return;
    pthread_join(thread->handle, nullptr);
    delete thread;
}

namespace {
// The whole pause, however often a signal interrupts it.
void SleepFor(timespec ts) {
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
}  // namespace

void SleepMicroseconds(uint32_t microseconds) {
    SleepFor({time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000L});
}

void Sleep(uint32_t milliseconds) {
    SleepFor({time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L});
}

void NoteLibraryDetach(bool) {}

bool OtherThreadsEnded() { return false; }

}  // namespace sys
