// Diagnostic lines (on standard output unless ZAVAPI_LOG says otherwise), and
// the clock every deadline uses.
// Tests may redirect the lines and drive the clock; the product writes to
// stdout and reads the system time.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>

#include "sys/event.h"

// Prints one formatted diagnostic (printf formats; 64-bit numbers through
// PRId64 / PRIX64, which print as "%I64d" / "%I64X" do on Windows).
#if defined(__clang__)
#define ZAV_PRINTF_FORMAT printf  // clang knows no gnu_printf; its printf checks the same
#else
#define ZAV_PRINTF_FORMAT gnu_printf  // mingw's "printf" would mean the msvcrt formats
#endif
void ZavLog(const char* format, ...) __attribute__((format(ZAV_PRINTF_FORMAT, 1, 2)));
// The same for text already formatted (the protocol core's lines).
void ZavLogText(const char* text, size_t length);

// Chooses where the lines go from the environment variable ZAVAPI_LOG,
// called by Open: unset, empty or "stdout": standard output; "stderr";
// "off": nowhere; anything else: a file of that path, appended to (when it
// cannot be opened, standard output, with a notice on standard error).
void ZavLogConfigure();

// A flusher thread registers with ZavLogSetFlusher(true, wake) for as long
// as it runs (false flushes); meanwhile ZavLog may leave lines unflushed
// for it, at most 20 ms after the last flush, and sets `wake` when it
// leaves the first one. ZavLogFlushPending flushes them once they are due
// and returns the microseconds until those still pending are due
// (INT64_MAX when none are): the flusher calls it again by then.
int64_t ZavLogFlushPending();
// `wake` stays alive until the flusher withdraws (false).
void ZavLogSetFlusher(bool bRunning, sys::Event* wake = nullptr);

// The monotonic clock every deadline of the link uses: microseconds, and
// milliseconds. Tests may drive it (below).
int64_t GetTimeUs();
int64_t GetTimeMs();

namespace link_testing {
using LogSink = void (*)(const char* text, size_t length);
using TimeSource = int64_t (*)();
void SetLogSink(LogSink sink);        // null: back to standard output
void SetTimeSource(TimeSource source);  // milliseconds; null: back to the monotonic clock
// A test drives the clock: its time moves when the test says, and no one
// is told, so a thread that waits for a deadline looks at it again often.
bool TimeDriven();
}  // namespace link_testing
