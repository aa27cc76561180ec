// Progress of a running operation on standard error (an updating bar on a
// terminal, periodic plain lines otherwise) and, if asked for, as key=value
// lines on a file descriptor for programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace zavimage {

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // total_bytes: bytes the operation is to deliver in all; done_bytes given
    // to update() count from the start of the range (a resumed read starts
    // above 0). progress_fd < 0: no machine-readable stream; human false: no
    // lines on standard error either.
    Progress(int64_t total_bytes, int64_t start_bytes, int progress_fd, bool terminal, bool human = true);

    // Called often; draws only when the interval for the output has passed.
    void update(int64_t done_bytes, Clock::time_point last_data);
    // Final line; status is one of done, failed, cancelled, interrupted,
    // timeout, incomplete.
    void finish(int64_t done_bytes, Clock::time_point last_data, const std::string& status, uint32_t result);
    // A pass after the read ("verify"): its machine lines say phase=NAME,
    // so that a reader tells them from the read's own.
    void set_phase(std::string phase) { m_phase = std::move(phase); }

private:
    double rate(Clock::time_point now) const;
    std::string human_line(int64_t done_bytes, double since_data_s, double rate_bps) const;
    std::string machine_line(int64_t done_bytes, double since_data_s, double rate_bps,
                             const std::string& status) const;
    void emit(int64_t done_bytes, Clock::time_point now, Clock::time_point last_data, bool final,
              const std::string& status, uint32_t result);

    int64_t m_total;
    std::string m_phase;
    int m_fd;
    bool m_terminal;
    bool m_human;
    Clock::time_point m_started;
    Clock::time_point m_last_human{};
    Clock::time_point m_last_machine{};
    size_t m_bar_width = 0;  // length of the bar line last drawn
    // (time, bytes) over the last seconds, for the rate.
    std::deque<std::pair<Clock::time_point, int64_t>> m_samples;
};

// "12.3 MiB" and the like.
std::string human_bytes(double bytes);

}  // namespace zavimage
