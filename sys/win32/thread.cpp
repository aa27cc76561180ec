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
    HANDLE returned = nullptr;  // set once the routine has returned
    HANDLE release = nullptr;   // lets a parked thread end normally
    ThreadRoutine routine = nullptr;
    void* arg = nullptr;
};

namespace {

DWORD WINAPI Trampoline(LPVOID p) {
    auto* t = static_cast<Thread*>(p);
    t->routine(t->arg);
    SignalObjectAndWait(t->returned, t->release, INFINITE, FALSE);
    return 0;
}

void Destroy(Thread* t) {
    if (t->handle != nullptr) CloseHandle(t->handle);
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
    t->returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t->release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (t->returned != nullptr && t->release != nullptr)
        t->handle = CreateThread(nullptr, 0, Trampoline, t, 0, nullptr);
    if (t->handle == nullptr) {
        Destroy(t);
        return nullptr;
    }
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
            // The system has already ended the thread.
            WaitForSingleObject(t->handle, INFINITE);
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

void ComInitialize() { CoInitialize(nullptr); }
void ComUninitialize() { CoUninitialize(); }

void NoteLibraryDetach(bool unloading) { g_detach.store(unloading ? kUnloading : kProcessExit); }

}  // namespace sys
