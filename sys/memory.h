// The heap's free memory given back to the system.
#pragma once

namespace sys {

// Returns the pages of freed heap memory to the system, wherever in the heap
// they lie (the C library keeps them otherwise, most of all those below a
// block still in use). Costs a walk of the heap: call it after large frees,
// not on a hot path.
void ReturnFreedMemory();

}  // namespace sys
