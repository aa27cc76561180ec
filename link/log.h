// Diagnostic lines on standard output, and the clock every deadline uses.
// Tests may redirect the lines and drive the clock; the product writes to
// stdout and reads the system time.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>

// Prints one formatted diagnostic (printf formats; 64-bit numbers through
// PRId64 / PRIX64, which print as "%I64d" / "%I64X" do on Windows).
// Clang checks the same formats under the name printf only.
#if defined(__clang__)
void ZavLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
void ZavLog(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#endif

// System time in milliseconds (FILETIME / 10000).
int64_t GetTimeMs();

namespace link_testing {
using LogSink = void (*)(const char* text, size_t length);
using TimeSource = int64_t (*)();
void SetLogSink(LogSink sink);        // null: back to standard output
void SetTimeSource(TimeSource source);  // null: back to the system clock
}  // namespace link_testing
