// System time (the FILETIME count divided by 10000), and the monotonic
// clock of the performance counter.
#include <windows.h>

#include "sys/clock.h"

namespace sys {

int64_t SystemTimeMs() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return int64_t(u.QuadPart / 10000);
}

int64_t MonotonicMicros() {
    // The frequency is fixed at boot; read once.
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return int64_t(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const int64_t ticks = int64_t(c.QuadPart);
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

}  // namespace sys
