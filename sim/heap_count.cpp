// Replaces the global operator new and delete of the program it is linked
// into, to keep sim::HeapGauge: each block carries a header with its size
// and whether the core allocated it.
#include <cstdlib>
#include <new>

#include "sim/heap_gauge.h"

namespace {
struct alignas(16) Header {
    size_t size;
    bool core;
};

void* Allocate(size_t size) {
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (h == nullptr) return nullptr;
    h->size = size;
    h->core = sim::HeapGauge::inCore;
    if (h->core) sim::HeapGauge::coreBytes += int64_t(size);
    return h + 1;
}

void Release(void* p) {
    if (p == nullptr) return;
    Header* h = static_cast<Header*>(p) - 1;
    if (h->core) sim::HeapGauge::coreBytes -= int64_t(h->size);
    std::free(h);
}

struct Counting {
    Counting() { sim::HeapGauge::counting = true; }
} g_counting;
}  // namespace

void* operator new(size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
