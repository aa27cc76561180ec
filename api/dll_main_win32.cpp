// The DLL's entry point. It only tells the platform layer, on detach,
// whether the module is being unloaded from a live process (FreeLibrary) or
// the process is ending, which decides how the destructor may stop workers.
#include <windows.h>

#include "sys/thread.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) sys::NoteLibraryDetach(reserved == nullptr);
    return TRUE;
}
