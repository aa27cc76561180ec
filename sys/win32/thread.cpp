// Win32 threads behind the thread service, and the unload protocol.
//
// When the host unloads the library with FreeLibrary while the link is
// open, the destructors run under the loader lock. A thread cannot finish
// ending while another thread holds that lock, so waiting for a worker's end
// would never return. Instead each thread runs its routine in a trampoline
// that, once the routine has returned, signals that and parks; the unloading
// thread then ends the parked thread (which holds no lock and has nothing
// left to do) and waits until the system confirms it gone, so no code of the
// library runs on after it is unmapped.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <new>

#include "sys/thread.h"

namespace sys {

namespace {
enum Detach { kNone, kUnloading, kProcessExit };
std::atomic<int> g_detach{kNone};
}  // namespace

class Thread {
public:
    HANDLE handle = nullptr;
    HANDLE started = nullptr;   // set once the thread runs the routine
    HANDLE returned = nullptr;  // set once the routine has returned
    HANDLE release = nullptr;   // lets a parked thread end normally
    ThreadRoutine routine = nullptr;
    void* arg = nullptr;
};

namespace {

// While the library is unloaded the worker is about to be ended by the
// unloading thread, which holds the loader lock; CoUninitialize may wait for
// that lock, so the thread's apartment is left to the end of the thread.
void ComUninitialize() {
    if (g_detach.load() != kUnloading) CoUninitialize();
}

DWORD WINAPI Trampoline(LPVOID p) {
    auto* t = static_cast<Thread*>(p);
    // COM's first initialisation in a process may need the loader lock; it
    // is done before the start is confirmed (see StartThread).
    CoInitialize(nullptr);
    SetEvent(t->started);
    t->routine(t->arg);
    ComUninitialize();
    SignalObjectAndWait(t->returned, t->release, INFINITE, FALSE);
    return 0;
}

void Destroy(Thread* t) {
    if (t->handle != nullptr) CloseHandle(t->handle);
    if (t->started != nullptr) CloseHandle(t->started);
    if (t->returned != nullptr) CloseHandle(t->returned);
    if (t->release != nullptr) CloseHandle(t->release);
    delete t;
}

}  // namespace

Thread* StartThread(ThreadRoutine routine, void* arg) {
    auto* t = new (std::nothrow) Thread;
    if (t == nullptr) return nullptr;
    t->routine = routine;
    t->arg = arg;
    t->started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t->returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t->release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (t->started != nullptr && t->returned != nullptr && t->release != nullptr)
        t->handle = CreateThread(nullptr, 0, Trampoline, t, 0, nullptr);
    if (t->handle == nullptr) {
        Destroy(t);
        return nullptr;
    }
    // A new thread first passes the loader (thread-attach notifications)
    // and then initialises COM. Waiting here until it runs the routine means
    // an unload right after the start never finds a worker still waiting for
    // the loader lock, which it could not get before the unload ends.
    WaitForSingleObject(t->started, INFINITE);
    return t;
}

void JoinThread(Thread* t) {
    if (t == nullptr) return;
    switch (g_detach.load()) {
        case kUnloading:
            // A routine that does not return within 10 s is ended anyway:
            // better a lost worker than a host hung in FreeLibrary.
            WaitForSingleObject(t->returned, 10000);
            TerminateThread(t->handle, 0);
            WaitForSingleObject(t->handle, INFINITE);
            break;
        case kProcessExit:
            // The system has already ended the thread; the bound only
            // guards against a system slow to say so.
            WaitForSingleObject(t->handle, 2000);
            break;
        default:
            WaitForSingleObject(t->returned, INFINITE);
            SetEvent(t->release);
            WaitForSingleObject(t->handle, INFINITE);
            break;
    }
    Destroy(t);
}

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

void SleepMicroseconds(uint32_t microseconds) { ::Sleep((microseconds + 999) / 1000); }

void NoteLibraryDetach(bool unloading) { g_detach.store(unloading ? kUnloading : kProcessExit); }

bool OtherThreadsEnded() { return g_detach.load() == kProcessExit; }

}  // namespace sys
