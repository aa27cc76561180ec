// The part of zavimage's operating-system layer that is the same on every
// system; platform_posix.cpp and platform_win32.cpp hold the rest.
#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/descriptors.h"

namespace zavimage::platform {

namespace {
std::mutex g_source_mu;
std::string g_source;  // guarded by g_source_mu
}  // namespace

void note_interrupt_source(const std::string& said) {
    // Printable text only: it goes into the record, the report and the log.
    std::string clean;
    for (char c : said) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    std::lock_guard<std::mutex> lock(g_source_mu);
    g_source = clean;
}

std::string interrupt_source() {
    std::lock_guard<std::mutex> lock(g_source_mu);
    return g_source;
}

File::File(File&& other) noexcept { *this = std::move(other); }

File::~File() {
    try {
        close();
    } catch (const FileError&) {
        // A close that fails in a destructor has nowhere to report to; every
        // path that needs the data durable has called sync() before.
    }
}

namespace {
std::string time_text(bool utc, const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    broken_down_time(now, utc, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}
}  // namespace

std::string local_time_text() { return time_text(false, "%Y-%m-%d %H:%M:%S"); }

std::string utc_time_text() { return time_text(true, "%Y-%m-%dT%H:%M:%SZ"); }

std::string utc_time_text_ms() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    broken_down_time(t, true, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

namespace {
// Seconds since 1970 of a calendar time read as UTC, whatever the zone.
int64_t seconds_of(const std::tm& tm) {
    using namespace std::chrono;
    const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                         std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
    return duration_cast<seconds>(day.time_since_epoch()).count() + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}
}  // namespace

std::string utc_offset_text() {
    // %z is not an offset on every C runtime (Windows gives the zone's name):
    // the difference of the local and the UTC calendar time instead.
    const std::time_t now = std::time(nullptr);
    std::tm local{}, utc{};
    broken_down_time(now, false, &local);
    broken_down_time(now, true, &utc);
    const int64_t minutes = (seconds_of(local) - seconds_of(utc)) / 60;
    const int64_t a = minutes < 0 ? -minutes : minutes;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', static_cast<int>(a / 60),
                  static_cast<int>(a % 60));
    return buf;
}

std::string posix_seconds_of_utc(const std::string& iso) {
    int y, mo, d, h, mi, se;
    if (iso.size() != 20 || std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &se) != 6)
        return {};
    std::tm utc{};
    utc.tm_year = y - 1900;
    utc.tm_mon = mo - 1;
    utc.tm_mday = d;
    utc.tm_hour = h;
    utc.tm_min = mi;
    utc.tm_sec = se;
    return std::to_string(static_cast<long long>(seconds_of(utc)));
}


// Writes text to path through a temporary file beside it, so that a reader
// never sees half a picture.
void write_whole_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        // A leftover (or planted) name is removed, never written through.
        remove_file(tmp);
        File f = File::open(tmp, platform::OpenMode::CreateNew);
        f.write_at(0, text.data(), text.size());
        f.sync();
    }
    replace_file(tmp, path);
}

StdoutCapture::StdoutCapture(std::function<void(const std::string&)> line) : m_line(std::move(line)) {
    int fds[2];
    std::fflush(stdout);
    if (!descriptors::make_pipe(fds))
        throw FileError("cannot capture standard output: " + descriptors::last_error_text());
    m_saved = descriptors::duplicate(1);
    if (m_saved < 0 || !descriptors::duplicate_onto(fds[1], 1)) {
        const std::string why = descriptors::last_error_text();
        if (m_saved >= 0) descriptors::close_fd(m_saved);
        descriptors::close_fd(fds[0]);
        descriptors::close_fd(fds[1]);
        throw FileError("cannot capture standard output: " + why);
    }
    descriptors::close_fd(fds[1]);
    m_read = fds[0];
    // Started with the interrupts blocked: they belong to the main thread.
    InterruptsBlocked blocked;
    m_thread = std::thread([this] { pump(); });
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    // The pipe's last write end goes: the pump reads to its end and stops.
    descriptors::duplicate_onto(m_saved, 1);
    if (m_thread.joinable()) m_thread.join();
    descriptors::close_fd(m_read);
    descriptors::close_fd(m_saved);
}

void StdoutCapture::pump() {
    std::string pending;
    char buf[4096];
    for (;;) {
        const std::ptrdiff_t n = descriptors::read_some(m_read, buf, sizeof buf);
        if (n <= 0) break;
        write_fd(m_saved, std::string_view(buf, static_cast<size_t>(n)));
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            if (!line.empty()) m_line(line);
        }
    }
    if (!pending.empty()) m_line(pending);
}

}  // namespace zavimage::platform
