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
    if (std::memchr(line, '\n', length) != nullptr) std::fflush(stdout);
}

int64_t GetTimeMs() {
    if (auto source = g_time.load()) return source();
    return sys::SystemTimeMs();
}
