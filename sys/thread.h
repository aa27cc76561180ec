// Threads, pauses and per-thread COM initialisation.
#pragma once

#include <cstdint>

namespace sys {

using ThreadRoutine = uint32_t (*)(void* arg);
class Thread;

// Starts routine(arg) at once on a new thread; null if it cannot be created.
Thread* StartThread(ThreadRoutine routine, void* arg);
// Waits until the thread has ended, then releases it. While the library is
// being unloaded (see NoteLibraryDetach) it does not wait for the thread's
// end, which the system cannot deliver then; it waits only until the
// routine has returned and then ends the parked thread.
void JoinThread(Thread* thread);

void Sleep(uint32_t milliseconds);

// COM for the calling thread (no-op where there is no COM).
void ComInitialize();
void ComUninitialize();

// Called by the library's entry point on detach: unloading tells whether
// the module is being unloaded from a running process (true) or the process
// is ending (false), when the system has already ended every other thread.
void NoteLibraryDetach(bool unloading);

}  // namespace sys
