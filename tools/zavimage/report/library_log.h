// What the library's own log lines (its standard output, in the audit log)
// tell of the requests it sent: every request datagram is logged as
// "S=<lba>; " (a new first LBA) or "s" (the same request again). A write
// sends its next chunk only once the unit acknowledged the one before, so
// the last new LBA shows how far a write got.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zavimage::library_log {

struct Requests {
    int64_t sent = 0;            // request datagrams, repeats included
    int64_t last_lba = -1;       // the first LBA of the last new request; -1 none
    int64_t previous_lba = -1;   // the one before it
    // When the last new request was logged (a write's progress).
    std::chrono::steady_clock::time_point last_new{};
};

// Takes one line of the library's output; thread-safe.
void observe(const std::string& line);
Requests requests();

}  // namespace zavimage::library_log
