// Freed heap memory back to the system.
#include "sys/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sys {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
    // Every arena, and the free pages in the middle of each (not only its top).
    malloc_trim(0);
#endif
}

}  // namespace sys
