// Threads, pauses and per-thread COM initialisation.
#pragma once

#include <cstdint>

namespace sys {

using ThreadRoutine = uint32_t (*)(void* arg);
class Thread;

// Starts routine(arg) at once on a new thread whose COM is initialised
// before the routine runs and uninitialised after it returns (where there
// is COM); null if it cannot be created. Returns once the routine runs.
Thread* StartThread(ThreadRoutine routine, void* arg);
// Waits until the thread has ended, then releases it. While the library is
// being unloaded (see NoteLibraryDetach) it does not wait for the thread's
// end, which the system cannot deliver then; it waits only until the
// routine has returned and then ends the parked thread.
void JoinThread(Thread* thread);

void Sleep(uint32_t milliseconds);
// A pause of microseconds (POSIX); Windows pauses for whole milliseconds.
void SleepMicroseconds(uint32_t microseconds);

// Called by the library's entry point on detach: unloading tells whether
// the module is being unloaded from a running process (true) or the process
// is ending (false), when the system has already ended every other thread.
void NoteLibraryDetach(bool unloading);
// True once the process is ending and the system has ended every other
// thread (Windows; never on POSIX, where exit leaves threads running), so a
// count of threads inside a call may never drop again.
bool OtherThreadsEnded();

}  // namespace sys
