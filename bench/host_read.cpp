// host_read: a host of the library's public exports that reads a range as
// fast as the unit streams it, for the benchmarks.
//
//   host_read COUNT [DRAIN_MS] [SLOW_US_PER_BLOCK] [LIMIT_S]
//
// Opens the link, connects to the first unit that announces itself, reads
// COUNT 512-byte sectors from LBA 0 and drains the block queue every
// DRAIN_MS (default 10) milliseconds, spending SLOW_US_PER_BLOCK
// microseconds of CPU on each block taken (a slow host; default 0); gives
// up, cancelling, after LIMIT_S seconds (default 300). Prints
// one JSON line on stderr (stdout carries the library's own lines): the
// time from the request to the end, the process's CPU time in that span,
// the sectors taken from the queue and, in the counting build, the heap
// allocations made in that span.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ZavAPI.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#ifdef ZAV_COUNT_ALLOCATIONS
// The counting allocator: every operator new of the process, the library's
// included, is counted.
namespace {
std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_liveBytes{0};
std::atomic<int64_t> g_peakBytes{0};
}  // namespace
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const int64_t live = g_liveBytes.fetch_add(int64_t(n)) + int64_t(n);
    int64_t peak = g_peakBytes.load();
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    char* base = static_cast<char*>(p) - 16;
    g_liveBytes.fetch_sub(int64_t(*reinterpret_cast<std::size_t*>(base)));
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#endif

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
#ifdef _WIN32
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto v = [](FILETIME f) { return (double(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e7; };
    return v(k) + v(u);
#else
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
#endif
}

volatile uint64_t g_sink = 0;

// Work a slow host does per block: reads the block for about `us` microseconds.
void Spend(const ZavDataBlock* b, int us) {
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(us);
    uint64_t x = 0;
    size_t i = 0;
    while (Clock::now() < until) {
        for (int k = 0; k < 64; ++k, i = (i + 64) % sizeof b->bData) x += b->bData[i];
    }
    g_sink = g_sink + x;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: host_read COUNT [DRAIN_MS] [SLOW_US_PER_BLOCK] [LIMIT_S]\n");
        return 2;
    }
    const int64_t count = std::atoll(argv[1]);
    const uint16_t drainMs = uint16_t(argc > 2 ? std::atoi(argv[2]) : 10);
    const int slowUs = argc > 3 ? std::atoi(argv[3]) : 0;
    const int limitS = argc > 4 ? std::atoi(argv[4]) : 300;
    if (Open() != 1) {
        std::fprintf(stderr, "host_read: Open failed\n");
        return 1;
    }
    for (int i = 0; i < 300 && GetNumberOfZAVs() == 0; ++i) WaitForStatusChange(10);
    if (GetNumberOfZAVs() == 0 || ConnectToZAV(0) != 1) {
        std::fprintf(stderr, "host_read: no unit\n");
        Close();
        return 1;
    }
    // Drains whatever an earlier operation left.
    RemoveAllBlocks();

#ifdef ZAV_COUNT_ALLOCATIONS
    const int64_t alloc0 = g_allocations.load();
    g_peakBytes.store(g_liveBytes.load());
    const int64_t live0 = g_liveBytes.load();
#endif
    const double cpu0 = CpuSeconds();
    const Clock::time_point t0 = Clock::now();
    int64_t units = 0, blocks = 0;
    uint32_t status = AccessData(1, 0, 0, count, 0, 0, 512, nullptr);
    if (status != 0) {
        std::fprintf(stderr, "host_read: AccessData failed: %u\n", status);
        Close();
        return 1;
    }
    const Clock::time_point limit = t0 + std::chrono::seconds(limitS);
    for (;;) {
        status = WaitForStatusChange(drainMs);
        while (const ZavDataBlock* b = GetFirstBlock()) {
            units += b->qwCount;
            ++blocks;
            if (slowUs > 0) Spend(b, slowUs);
            RemoveFirstBlock();
        }
        if (status != 4) break;
        if (Clock::now() > limit) {
            CancelCurrentOperation();
            status = 0xFFFF;
            break;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    std::fprintf(stderr,
                 "{\"units\": %lld, \"blocks\": %lld, \"status\": %u, \"seconds\": %.6f, \"cpu_seconds\": %.6f",
                 (long long)units, (long long)blocks, status, secs, cpu);
#ifdef ZAV_COUNT_ALLOCATIONS
    std::fprintf(stderr, ", \"allocations\": %lld, \"peak_extra_bytes\": %lld",
                 (long long)(g_allocations.load() - alloc0), (long long)(g_peakBytes.load() - live0));
#endif
    std::fprintf(stderr, "}\n");
    std::fflush(stderr);
    Close();
    return units == count && status == 0 ? 0 : 1;
}
