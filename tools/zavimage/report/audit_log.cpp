// The audit log: one mutex-guarded file, written by the main thread and by
// the thread that captures the library's standard output.
#include "report/audit_log.h"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <utility>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace zavimage::audit_log {
namespace {

std::mutex g_mutex;
// Guarded by g_mutex.
platform::File g_file;
int64_t g_offset = 0;
bool g_on_stderr = false;

void write_entry(const std::string& entry) {
    try {
        g_file.write_at(g_offset, entry.data(), entry.size());
        g_offset += static_cast<int64_t>(entry.size());
    } catch (const platform::FileError&) {
        // A log that cannot take more (a full disk) must not end the
        // acquisition; the record says how it ended.
    }
}

// The library writes a line per gap in a read's stream and per piece of a
// write: lines alike but for their numbers, one kind or two in turn. Such a
// run is kept as one line, every number in it (from the second round as the
// change since the line of its kind before), so no line is lost and the
// log stays small. Guarded by g_mutex.
struct Run {
    std::vector<std::string> kinds;                 // one or two templates, '#' for each number
    std::vector<std::vector<int64_t>> last;         // the numbers of the last line of each kind
    std::vector<std::pair<std::string, std::string>> lines;  // the first few, as they came (time, text)
    std::string numbers;
    int64_t count = 0;
    std::string first_time, last_time;
    std::chrono::steady_clock::time_point started;
};
Run g_run;
constexpr int64_t kRunLines = 4096;
// A run is written at least every second: a killed process loses no more.
constexpr auto kRunAge = std::chrono::seconds(1);

}  // namespace

void open(const std::string& path, bool append) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const bool keep = append && platform::file_exists(path);
    g_file = platform::File::open(path, keep ? platform::OpenMode::ReadWrite : platform::OpenMode::CreateTruncate);
    g_offset = keep ? g_file.size() : 0;
    g_on_stderr = false;
    g_run = Run{};
}

void open_on_stderr() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_on_stderr = true;
}

bool is_on_stderr() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_on_stderr;
}

bool is_open() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_on_stderr || g_file.is_open();
}

namespace {

// The template and numbers of a line; false when it cannot be folded.
bool split_numbers(const std::string& text, std::string& kind, std::vector<int64_t>& numbers) {
    kind.clear();
    numbers.clear();
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '#') return false;
        if (c < '0' || c > '9') {
            kind += c;
            ++i;
            continue;
        }
        size_t j = i;
        int64_t v = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') v = v * 10 + (text[j++] - '0');
        // Leading zeros or a number too long would not come back as written.
        if (j - i > 17 || (text[i] == '0' && j - i > 1)) return false;
        kind += '#';
        numbers.push_back(v);
        i = j;
    }
    return !numbers.empty();
}

void flush_run() {
    Run& r = g_run;
    if (r.count == 0) return;
    if (r.count < 4) {
        for (const auto& [time, text] : r.lines) write_entry(time + " library: " + text + "\n");
    } else {
        std::string like = "\"" + r.kinds[0] + "\"";
        if (r.kinds.size() > 1) like += " and \"" + r.kinds[1] + "\" in turn";
        write_entry(r.first_time + " library: [" + std::to_string(r.count) + " lines like " + like + ", " +
                    r.first_time + " .. " + r.last_time + "; the numbers (#) of each line, from the " +
                    (r.kinds.size() > 1 ? "third" : "second") +
                    " on as the change since the line of its kind before (= the change before it, 0 none): " + r.numbers + "]\n");
    }
    r = Run{};
}

void add_to_run(const std::string& time, const std::string& text) {
    std::string kind;
    std::vector<int64_t> numbers;
    if (!split_numbers(text, kind, numbers)) {
        flush_run();
        write_entry(time + " library: " + text + "\n");
        return;
    }
    Run& r = g_run;
    const auto now = std::chrono::steady_clock::now();
    bool fits = r.count > 0 && r.count < kRunLines && now - r.started < kRunAge;
    if (fits) {
        if (r.count == 1 && kind != r.kinds[0]) r.kinds.push_back(kind);
        const size_t at = static_cast<size_t>(r.count % static_cast<int64_t>(r.kinds.size()));
        fits = kind == r.kinds[at] && (at >= r.last.size() || numbers.size() == r.last[at].size());
    }
    if (!fits) {
        flush_run();
        r.kinds = {kind};
        r.first_time = time;
        r.started = now;
    }
    const size_t at = static_cast<size_t>(r.count % static_cast<int64_t>(r.kinds.size()));
    if (!r.numbers.empty()) r.numbers += ' ';
    const bool first_round = at >= r.last.size();
    // A change equal to the one before it in the line is "=", no change at
    // all "0".
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i) r.numbers += ',';
        if (first_round) {
            r.numbers += std::to_string(numbers[i]);
            continue;
        }
        const int64_t d = numbers[i] - r.last[at][i];
        if (i > 0 && d != 0 && d == numbers[i - 1] - r.last[at][i - 1]) r.numbers += '=';
        else if (d == 0) r.numbers += '0';
        else r.numbers += (d > 0 ? "+" : "") + std::to_string(d);
    }
    if (first_round) r.last.push_back(numbers);
    else r.last[at] = numbers;
    if (r.lines.size() < 4) r.lines.emplace_back(time, text);
    r.last_time = time;
    ++r.count;
}

}  // namespace

void line(const char* source, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on_stderr && !g_file.is_open()) return;
    const std::string time = platform::utc_time_text_ms();
    if (g_on_stderr) {
        const std::string entry = time + " " + source + ": " + text + "\n";
        std::fputs(entry.c_str(), stderr);
        std::fflush(stderr);
        return;
    }
    if (std::string(source) == "library") {
        add_to_run(time, text);
        return;
    }
    flush_run();
    write_entry(time + " " + source + ": " + text + "\n");
}

void close() noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
        flush_run();
        if (g_file.is_open()) {
            g_file.sync();
            g_file.close();
        }
    } catch (const platform::FileError&) {
    }
}

}  // namespace zavimage::audit_log
