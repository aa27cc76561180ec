// Freed heap memory back to the system.
#include "sys/memory.h"

#include <windows.h>

namespace sys {

void ReturnFreedMemory() {
    // The process heap decommits large free ranges itself; compacting it
    // coalesces the free blocks and decommits what that frees.
    HeapCompact(GetProcessHeap(), 0);
}

}  // namespace sys
