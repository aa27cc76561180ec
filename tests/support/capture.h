// Captures the library's diagnostic lines and drives its clock in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zavtest {

// While alive, every diagnostic line goes into a buffer instead of stdout.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string Text();
    void Clear();
    // Waits until the captured text contains `needle`.
    bool WaitFor(const std::string& needle, int timeoutMs = 3000);
    size_t Count(const std::string& needle);
};

// While alive, the library's clock reads this value, moved only by the test.
class FakeClock {
public:
    explicit FakeClock(int64_t startMs = 13'000'000'000'000);
    ~FakeClock();
    void Advance(int64_t ms);
    int64_t Now() const;
};

// Sleeps the calling thread.
void SleepMs(int ms);

}  // namespace zavtest
