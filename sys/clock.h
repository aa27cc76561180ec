// The two clocks: system time for what a person reads, and a monotonic
// clock for every deadline, which a step of the system time never moves.
#pragma once

#include <cstdint>

namespace sys {

// FILETIME / 10000 on Windows; Unix milliseconds + 11644473600000 on POSIX,
// so both builds give the same number for the same moment.
int64_t SystemTimeMs();

// Microseconds since an arbitrary start, never going back
// (CLOCK_MONOTONIC; QueryPerformanceCounter on Windows).
int64_t MonotonicMicros();

}  // namespace sys
