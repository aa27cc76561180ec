// Diagnostic output and the library's clock.
#include "link/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sys/clock.h"
#include "sys/environment.h"

namespace {
std::atomic<link_testing::LogSink> g_sink{nullptr};
std::atomic<link_testing::TimeSource> g_time{nullptr};

// Where the lines go, chosen by ZAVAPI_LOG at each Open: standard output
// (unset, empty or "stdout"), standard error ("stderr"), nowhere ("off"), or
// a file of that path, appended to. g_outLock makes a switch safe against a
// host thread that logs while another opens the link; it is held only for
// the write itself. A file stays open until the setting changes.
std::mutex g_outLock;
FILE* g_out = stdout;  // guarded by g_outLock; null: off
FILE* g_file = nullptr;  // guarded by g_outLock; the file g_out names, if any
char g_setting[1024] = "";  // guarded by g_outLock; the value g_out was chosen by
std::atomic<bool> g_bOff{false};

// Flushing stdout is a system call (and under Wine a slow one): a write
// sends two lines per chunk, a lossy read one per repeat. While a flusher
// thread runs (ZavLogSetFlusher), lines are flushed at most every
// kFlushIntervalMs; a line left pending wakes that thread, which flushes it
// once the interval has passed.
constexpr int64_t kFlushIntervalMs = 20;
std::atomic<int> g_nFlushers{0};
std::atomic<bool> g_bPending{false};
std::atomic<int64_t> g_qwLastFlushMs{0};
// The flusher's wake-up, registered and withdrawn by the flusher, which
// keeps it alive meanwhile. A plain pointer: unloading the library runs
// the static destructors, maybe before the last flusher withdraws.
sys::Event* g_flusherWake = nullptr;  // guarded by g_outLock

void Flush(int64_t now) {
    g_bPending.store(false, std::memory_order_relaxed);
    g_qwLastFlushMs.store(now, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(g_outLock);
    if (g_out != nullptr) std::fflush(g_out);
}
}  // namespace

void ZavLogConfigure() {
    char value[sizeof g_setting];
    if (!sys::EnvironmentValue("ZAVAPI_LOG", value, sizeof value)) value[0] = 0;
    std::lock_guard<std::mutex> g(g_outLock);
    if (std::strcmp(value, g_setting) == 0 && (g_file != nullptr || value[0] == 0 ||
                                               std::strcmp(value, "stdout") == 0 ||
                                               std::strcmp(value, "stderr") == 0 ||
                                               std::strcmp(value, "off") == 0)) {
        return;
    }
    if (g_out != nullptr) std::fflush(g_out);
    if (g_file != nullptr) std::fclose(g_file);
    g_file = nullptr;
    std::memcpy(g_setting, value, sizeof g_setting);
    if (value[0] == 0 || std::strcmp(value, "stdout") == 0) {
        g_out = stdout;
    } else if (std::strcmp(value, "stderr") == 0) {
        g_out = stderr;
    } else if (std::strcmp(value, "off") == 0) {
        g_out = nullptr;
    } else if ((g_file = std::fopen(value, "ab")) != nullptr) {
        // Binary: the file holds the lines byte for byte as on every platform.
        g_out = g_file;
    } else {
        // The host asked for a file it cannot have: its lines still go
        // somewhere it looks, and it is told why once.
        g_out = stdout;
        std::fprintf(stderr, "ZavAPI: ZAVAPI_LOG file %s cannot be opened; the log goes to standard output\n",
                     value);
    }
    g_bOff.store(g_out == nullptr, std::memory_order_relaxed);
}

void link_testing::SetLogSink(LogSink sink) { g_sink.store(sink); }
void link_testing::SetTimeSource(TimeSource source) { g_time.store(source); }

void ZavLog(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    ZavLogText(line, std::min(size_t(n), sizeof line - 1));
}

void ZavLogText(const char* line, size_t length) {
    if (auto sink = g_sink.load()) {
        sink(line, length);
        return;
    }
    if (g_bOff.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard<std::mutex> g(g_outLock);
        if (g_out == nullptr) return;
        std::fwrite(line, 1, length, g_out);
    }
    // Lines that end a thought are flushed so a host watching the output
    // sees them; the short run-on marks of the data path are not.
    if (std::memchr(line, '\n', length) == nullptr) return;
    const int64_t now = sys::MonotonicMicros() / 1000;
    if (g_nFlushers.load(std::memory_order_relaxed) == 0 ||
        now - g_qwLastFlushMs.load(std::memory_order_relaxed) >= kFlushIntervalMs) {
        Flush(now);
    } else {
        // Only a flusher that can be woken is left a line (the first one
        // left pending since the last flush wakes it: that flush is due
        // before anything else it may wait for); without one, as when
        // another link's thread withdrew it, the line would stay.
        bool flushNow;
        {
            std::lock_guard<std::mutex> g(g_outLock);
            flushNow = g_flusherWake == nullptr;
            if (!flushNow && !g_bPending.exchange(true, std::memory_order_relaxed)) g_flusherWake->Set();
        }
        if (flushNow) Flush(now);
    }
}

int64_t ZavLogFlushPending() {
    if (!g_bPending.load(std::memory_order_relaxed)) return INT64_MAX;
    const int64_t nowUs = sys::MonotonicMicros();
    const int64_t dueUs = (g_qwLastFlushMs.load(std::memory_order_relaxed) + kFlushIntervalMs) * 1000;
    if (nowUs < dueUs) return dueUs - nowUs;
    Flush(nowUs / 1000);
    return INT64_MAX;
}

void ZavLogSetFlusher(bool bRunning, sys::Event* wake) {
    if (bRunning) {
        if (wake != nullptr) {
            std::lock_guard<std::mutex> g(g_outLock);
            g_flusherWake = wake;
        }
        g_nFlushers.fetch_add(1);
    } else {
        g_nFlushers.fetch_sub(1);
        if (wake != nullptr) {
            std::lock_guard<std::mutex> g(g_outLock);
            if (g_flusherWake == wake) g_flusherWake = nullptr;
        }
        Flush(sys::MonotonicMicros() / 1000);
    }
}

int64_t GetTimeUs() {
    if (auto source = g_time.load()) return source() * 1000;
    return sys::MonotonicMicros();
}

bool link_testing::TimeDriven() { return g_time.load() != nullptr; }

int64_t GetTimeMs() {
    if (auto source = g_time.load()) return source();
    return sys::MonotonicMicros() / 1000;
}
