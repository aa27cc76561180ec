// Diagnostic lines (on standard output unless ZAVAPI_LOG says otherwise), and
// the clock every deadline uses.
// Tests may redirect the lines and drive the clock; the product writes to
// stdout and reads the system time.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>

// Prints one formatted diagnostic (printf formats; 64-bit numbers through
// PRId64 / PRIX64, which print as "%I64d" / "%I64X" do on Windows).
#if defined(__clang__)
#define ZAV_PRINTF_FORMAT printf  // clang knows no gnu_printf; its printf checks the same
#else
#define ZAV_PRINTF_FORMAT gnu_printf  // mingw's "printf" would mean the msvcrt formats
#endif
void ZavLog(const char* format, ...) __attribute__((format(ZAV_PRINTF_FORMAT, 1, 2)));

// Chooses where the lines go from the environment variable ZAVAPI_LOG,
// called by Open: unset, empty or "stdout": standard output; "stderr";
// "off": nowhere; anything else: a file of that path, appended to (when it
// cannot be opened, standard output, with a notice on standard error).
void ZavLogConfigure();

// Flushes the lines not yet flushed. A thread that calls it at least every
// 10 ms registers with ZavLogSetFlusher(true) for as long as it does so
// (false flushes); meanwhile ZavLog may leave a line unflushed for it.
void ZavLogFlushPending();
void ZavLogSetFlusher(bool bRunning);

// The monotonic clock every deadline of the link uses: microseconds, and
// milliseconds. Tests may drive it (below).
int64_t GetTimeUs();
int64_t GetTimeMs();

namespace link_testing {
using LogSink = void (*)(const char* text, size_t length);
using TimeSource = int64_t (*)();
void SetLogSink(LogSink sink);        // null: back to standard output
void SetTimeSource(TimeSource source);  // milliseconds; null: back to the monotonic clock
}  // namespace link_testing
