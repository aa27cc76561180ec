// Diagnostic output and the library's clock.
#include "link/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/clock.h"

namespace {
std::atomic<link_testing::LogSink> g_sink{nullptr};
std::atomic<link_testing::TimeSource> g_time{nullptr};

// Flushing stdout is a system call (and under Wine a slow one): a write
// sends two lines per chunk, a lossy read one per repeat. While a thread
// calls ZavLogFlushPending every few milliseconds, lines are flushed at
// most every kFlushIntervalMs and the rest by that thread's next call.
constexpr int64_t kFlushIntervalMs = 20;
std::atomic<int> g_nFlushers{0};
std::atomic<bool> g_bPending{false};
std::atomic<int64_t> g_qwLastFlushMs{0};

void Flush(int64_t now) {
    g_bPending.store(false, std::memory_order_relaxed);
    g_qwLastFlushMs.store(now, std::memory_order_relaxed);
    std::fflush(stdout);
}
}  // namespace

void link_testing::SetLogSink(LogSink sink) { g_sink.store(sink); }
void link_testing::SetTimeSource(TimeSource source) { g_time.store(source); }

void ZavLog(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = std::min(size_t(n), sizeof line - 1);
    if (auto sink = g_sink.load()) {
        sink(line, length);
        return;
    }
    std::fwrite(line, 1, length, stdout);
    // Lines that end a thought are flushed so a host watching the output
    // sees them; the short run-on marks of the data path are not.
    if (std::memchr(line, '\n', length) == nullptr) return;
    const int64_t now = sys::MonotonicMicros() / 1000;
    if (g_nFlushers.load(std::memory_order_relaxed) == 0 ||
        now - g_qwLastFlushMs.load(std::memory_order_relaxed) >= kFlushIntervalMs) {
        Flush(now);
    } else {
        g_bPending.store(true, std::memory_order_relaxed);
    }
}

void ZavLogFlushPending() {
    if (g_bPending.load(std::memory_order_relaxed)) Flush(sys::MonotonicMicros() / 1000);
}

void ZavLogSetFlusher(bool bRunning) {
    if (bRunning) {
        g_nFlushers.fetch_add(1);
    } else {
        g_nFlushers.fetch_sub(1);
        Flush(sys::MonotonicMicros() / 1000);
    }
}

int64_t GetTimeUs() {
    if (auto source = g_time.load()) return source() * 1000;
    return sys::MonotonicMicros();
}

int64_t GetTimeMs() {
    if (auto source = g_time.load()) return source();
    return sys::MonotonicMicros() / 1000;
}
