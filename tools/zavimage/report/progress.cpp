// Progress lines: bar or plain text on stderr, key=value lines on a given fd.
#include "report/progress.h"

#include <cinttypes>
#include <cstdio>

#include "platform/platform.h"
#include "report/audit_log.h"

namespace zavimage {
namespace {

// Turns running byte counts into progress lines, for a person and for a program reading a
// descriptor. update() and finish() both go through emit(), which stores a (time, bytes) sample,
// derives the current rate from the stored samples and then decides separately for each output
// whether its interval has passed. finish() skips those intervals, so the last state is shown
// however recently a line was drawn. The samples, the last draw times and the bar width carry over
// between calls without a lock, so calls on one object must not overlap.
constexpr auto kBarInterval = std::chrono::milliseconds(200);
constexpr auto kPlainInterval = std::chrono::seconds(5);
constexpr auto kMachineInterval = std::chrono::seconds(1);
constexpr auto kRateWindow = std::chrono::seconds(5);

std::string clock_text(double seconds) {
    if (seconds < 0) return "--:--";
    const auto s = static_cast<int64_t>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%" PRId64 ":%02d:%02d", s / 3600, static_cast<int>(s / 60 % 60),
                      static_cast<int>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
    return buf;
}

double seconds_between(Progress::Clock::time_point a, Progress::Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

std::string human_bytes(double bytes) {
    static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t u = 0;
    // Stops at the last unit, so larger values keep growing in TiB instead of running off the
    // table: 1536 becomes "1.5 KiB", 2048 TiB stays "2048.0 TiB".
    while (bytes >= 1024.0 && u + 1 < sizeof kUnits / sizeof kUnits[0]) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
    return buf;
}

Progress::Progress(int64_t total_bytes, int64_t start_bytes, int progress_fd, bool terminal, bool human)
    : m_total(total_bytes), m_fd(progress_fd), m_terminal(terminal), m_human(human), m_started(Clock::now()) {
    // The first sample holds the starting offset, so bytes from before a resume never count
    // towards the rate. It also means front() and back() in rate() always have an element.
    m_samples.emplace_back(m_started, start_bytes);
}

double Progress::rate(Clock::time_point now) const {
    const auto& [t0, b0] = m_samples.front();
    const double dt = seconds_between(t0, now);
    // Over so short a span one block would give a wild figure. The 0 returned here reads as
    // "unknown" in both line builders, which then give no ETA.
    if (dt < 0.2) return 0.0;
    return static_cast<double>(m_samples.back().second - b0) / dt;
}

std::string Progress::human_line(int64_t done, double since_data_s, double rate_bps) const {
    const double frac = m_total > 0 ? static_cast<double>(done) / static_cast<double>(m_total) : 1.0;
    // With 1 GiB in all, 256 MiB done and 50 MiB/s, 768 / 50 = 15.36 s, shown as "0:15".
    const double eta = rate_bps > 0 ? static_cast<double>(m_total - done) / rate_bps : -1.0;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%5.1f%%  %s of %s  %s/s  ETA %s  last data %.1f s ago", frac * 100.0,
                  human_bytes(static_cast<double>(done)).c_str(), human_bytes(static_cast<double>(m_total)).c_str(),
                  human_bytes(rate_bps).c_str(), clock_text(eta).c_str(), since_data_s);
    if (!m_terminal) return std::string("zavimage: ") + buf;
    constexpr int kBar = 24;
    // Truncated, so the bar is full only at 100 %: 0.999 * 24 = 23.976 fills 23 cells.
    const int filled = static_cast<int>(frac * kBar);
    std::string bar = "[";
    for (int i = 0; i < kBar; ++i) bar.push_back(i < filled ? '#' : '.');
    return bar + "] " + buf;
}

std::string Progress::machine_line(int64_t done, double since_data_s, double rate_bps,
                                   const std::string& status) const {
    const int64_t eta = rate_bps > 0 ? static_cast<int64_t>(static_cast<double>(m_total - done) / rate_bps) : -1;
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "bytes=%" PRId64 " total=%" PRId64 " rate=%" PRId64 " eta=%" PRId64 " since_data_ms=%" PRId64
                  " status=%s",
                  done, m_total, static_cast<int64_t>(rate_bps), eta, static_cast<int64_t>(since_data_s * 1000.0),
                  status.c_str());
    // The phase is appended outside the fixed buffer, so its length cannot cut the line short.
    return m_phase.empty() ? std::string(buf) : std::string(buf) + " phase=" + m_phase;
}

void Progress::emit(int64_t done, Clock::time_point now, Clock::time_point last_data, bool final,
                    const std::string& status, uint32_t result) {
    // Sampled on each call, drawn or not. The front is dropped only while the second sample is
    // also older than the window, so the rate spans slightly more than 5 s. Two samples are kept
    // even after a stall: with calls at 0 s and 60 s the rate is the average over that minute.
    m_samples.emplace_back(now, done);
    while (m_samples.size() > 2 && now - m_samples[1].first > kRateWindow) m_samples.pop_front();
    const double r = rate(now);
    const double since = seconds_between(last_data, now);

    const auto human_interval = m_terminal ? kBarInterval : kPlainInterval;
    if (m_human && (final || now - m_last_human >= human_interval)) {
        m_last_human = now;
        std::string line = human_line(done, since, r);
        if (audit_log::is_on_stderr()) {
            // A child's standard error is its log, a gzip stream: the line
            // goes there through the log, timed.
            const std::string prefix = "zavimage: ";
            audit_log::line("zavimage", line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line);
        } else if (m_terminal) {
            // Pad over the longer previous line instead of relying on ANSI
            // erase codes, which older Windows consoles do not know.
            const size_t len = line.size();
            if (len < m_bar_width) line.append(m_bar_width - len, ' ');
            // The width is stored without the padding. After a line of 90 characters, one of 84
            // gets 6 spaces and 84 is remembered.
            m_bar_width = len;
            // The carriage return redraws in place; the newline comes only with the final line, so
            // later output starts on a fresh one.
            std::fprintf(stderr, "\r%s%s", line.c_str(), final ? "\n" : "");
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fflush(stderr);
    }
    if (m_fd >= 0 && (final || now - m_last_machine >= kMachineInterval)) {
        m_last_machine = now;
        std::string line = machine_line(done, since, r, status);
        if (final) line += " result=" + std::to_string(result);
        line += "\n";
        if (!platform::write_fd(m_fd, line)) m_fd = -1;  // reader gone: stop, keep imaging
    }
}

void Progress::update(int64_t done, Clock::time_point last_data) {
    emit(done, Clock::now(), last_data, false, "active", 0);
}

void Progress::finish(int64_t done, Clock::time_point last_data, const std::string& status, uint32_t result) {
    emit(done, Clock::now(), last_data, true, status, result);
}

}  // namespace zavimage
