// What the protocol core keeps on the heap, for the check that memory holds
// only the blocks the host has not taken: allocations made inside a core
// call (but not inside the CoreEffects it calls back, such as the block
// queue's), less those of them freed since. Counted per thread by the
// replaced operator new of heap_count.cpp, which a program links in to use
// the gauge; without it the gauge reads 0.
#pragma once

#include <cstdint>

namespace sim {

struct HeapGauge {
    static thread_local int64_t coreBytes;  // live bytes the core allocated
    static thread_local bool inCore;        // allocations now are the core's
    static bool counting;                   // heap_count.cpp is linked in
};

// Around a call into the core...
class CoreHeapScope {
public:
    CoreHeapScope() : m_bWas(HeapGauge::inCore) { HeapGauge::inCore = true; }
    ~CoreHeapScope() { HeapGauge::inCore = m_bWas; }
    CoreHeapScope(const CoreHeapScope&) = delete;
    CoreHeapScope& operator=(const CoreHeapScope&) = delete;

private:
    bool m_bWas;
};

// ... and around the core's calls back into the world.
class WorldHeapScope {
public:
    WorldHeapScope() : m_bWas(HeapGauge::inCore) { HeapGauge::inCore = false; }
    ~WorldHeapScope() { HeapGauge::inCore = m_bWas; }
    WorldHeapScope(const WorldHeapScope&) = delete;
    WorldHeapScope& operator=(const WorldHeapScope&) = delete;

private:
    bool m_bWas;
};

}  // namespace sim
