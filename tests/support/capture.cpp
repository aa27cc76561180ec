// Log capture and fake clock.
#include "tests/support/capture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "link/log.h"

namespace zavtest {
namespace {

// Collects library log output in one process-wide buffer and substitutes a settable counter for
// the library's clock. LogCapture installs Sink, which appends under g_mutex and wakes WaitFor;
// FakeClock installs Now, which reads the atomic g_now. The state is global, so two captures or
// two clocks alive together would share it, and destroying either one unhooks both.
std::mutex g_mutex;
std::condition_variable g_cv;
std::string g_text;
std::atomic<int64_t> g_now{0};

void Sink(const char* text, size_t length) {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_text.append(text, length);
    }
    g_cv.notify_all();
}

int64_t Now() { return g_now.load(); }

}  // namespace

LogCapture::LogCapture() {
    Clear();
    link_testing::SetLogSink(&Sink);
}

LogCapture::~LogCapture() { link_testing::SetLogSink(nullptr); }

std::string LogCapture::Text() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_text;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_text.clear();
}

bool LogCapture::WaitFor(const std::string& needle, int timeoutMs) {
    std::unique_lock<std::mutex> g(g_mutex);
    // The predicate runs before the first wait, so text captured earlier returns true at once;
    // false means the time ran out.
    return g_cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                         [&] { return g_text.find(needle) != std::string::npos; });
}

size_t LogCapture::Count(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_mutex);
    size_t n = 0;
    // The search resumes after each match, so matches never overlap: "aa" counts twice in "aaaa".
    for (size_t at = g_text.find(needle); at != std::string::npos;
         at = g_text.find(needle, at + needle.size()))
        ++n;
    return n;
}

FakeClock::FakeClock(int64_t startMs) {
    // Stored before the hook goes in, so the library never reads a stale time.
    g_now.store(startMs);
    link_testing::SetTimeSource(&zavtest::Now);
}

FakeClock::~FakeClock() { link_testing::SetTimeSource(nullptr); }

void FakeClock::Advance(int64_t ms) { g_now.fetch_add(ms); }

int64_t FakeClock::Now() const { return g_now.load(); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zavtest
