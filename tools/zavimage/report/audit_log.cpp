// The audit log: one mutex-guarded gzip stream, written by the main thread
// and by the thread that captures the library's standard output.
#include "report/audit_log.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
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

// The lines of each second are one whole gzip member (zcat reads member
// after member), so whatever happens to the process the file reads up to the
// last second; only a cut-off last member is lost, and trimmed before the
// file is appended to.
z_stream g_z{};
bool g_z_started = false;
bool g_z_pending = false;  // lines taken since the last flush

void emit(const unsigned char* data, size_t n) {
    if (n == 0) return;
    if (g_on_stderr) {
        std::fwrite(data, 1, n, stderr);
        std::fflush(stderr);
        return;
    }
    try {
        g_file.write_at(g_offset, data, n);
        g_offset += static_cast<int64_t>(n);
    } catch (const platform::FileError&) {
        // A log that cannot take more (a full disk) must not end the
        // acquisition; the record says how it ended.
    }
}

void deflate_some(const char* data, size_t n, int mode) {
    if (!g_z_started) {
        g_z = z_stream{};
        // 15 + 16: a gzip header and trailer around the deflate stream.
        if (deflateInit2(&g_z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return;
        g_z_started = true;
    }
    unsigned char out[16384];
    g_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    g_z.avail_in = static_cast<uInt>(n);
    do {
        g_z.next_out = out;
        g_z.avail_out = sizeof out;
        deflate(&g_z, mode);
        emit(out, sizeof out - g_z.avail_out);
    } while (g_z.avail_out == 0);
    if (mode == Z_FINISH) {
        deflateEnd(&g_z);
        g_z_started = false;
    }
}

void write_entry(const std::string& entry) {
    deflate_some(entry.data(), entry.size(), Z_NO_FLUSH);
    g_z_pending = true;
}

// The library writes a line per gap in a read's stream and per piece of a
// write: lines alike but for their numbers, of a few kinds. Such a run is
// kept as one line, every number in it (from a kind's second line on as the
// change since the line of that kind before), so no line is lost and the log
// stays small. Guarded by g_mutex.
struct Run {
    std::vector<std::string> kinds;                 // the templates, '#' for each number
    std::vector<std::vector<int64_t>> last;         // the numbers of the last line of each kind
    std::vector<std::vector<int64_t>> changes;      // and their changes since the line before it
    std::vector<std::pair<std::string, std::string>> lines;  // the first few, as they came (time, text)
    std::vector<std::pair<size_t, std::string>> entries;     // each line's kind and numbers
    int64_t count = 0;
    std::string first_time, last_time;
    std::chrono::steady_clock::time_point started;
};
Run g_run;
constexpr int64_t kRunLines = 4096;
// A read's gaps come as their request, its answer, answers that found gaps
// of their own, status requests: up to this many kinds in one run.
constexpr size_t kRunKinds = 6;
// A run is written at least every second: a killed process loses no more.
constexpr auto kRunAge = std::chrono::seconds(1);

void start_flusher();

// The bytes of f that are whole gzip members, from its start.
int64_t whole_members_size(platform::File& f) {
    const int64_t size = f.size();
    int64_t whole = 0, at = 0;
    std::vector<unsigned char> in(1 << 16), out(1 << 16);
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return 0;
    z.avail_in = 0;
    while (true) {
        if (z.avail_in == 0) {
            const size_t n = at < size ? f.read_at(at, in.data(), in.size()) : 0;
            if (n == 0) break;
            at += static_cast<int64_t>(n);
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            whole = at - static_cast<int64_t>(z.avail_in);
            if (inflateReset(&z) != Z_OK) break;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            break;
        }
    }
    inflateEnd(&z);
    return whole;
}

}  // namespace

int64_t whole_members_size(const std::string& path) {
    if (!platform::file_exists(path)) return 0;
    platform::File f = platform::File::open(path, platform::OpenMode::ReadOnly);
    return whole_members_size(f);
}

void trim_to_whole_members(const std::string& path) {
    if (!platform::file_exists(path)) return;
    platform::File f = platform::File::open(path, platform::OpenMode::ReadWrite);
    const int64_t whole = whole_members_size(f);
    if (whole < f.size()) f.resize(whole);
}

void open(const std::string& path, bool append) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const bool keep = append && platform::file_exists(path);
    g_file = platform::File::open(path, keep ? platform::OpenMode::ReadWrite : platform::OpenMode::CreateTruncate);
    g_offset = keep ? whole_members_size(g_file) : 0;
    if (keep && g_offset < g_file.size()) g_file.resize(g_offset);
    g_on_stderr = false;
    g_run = Run{};
    g_z_started = false;
    g_z_pending = false;
    start_flusher();
}

void open_on_stderr() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on_stderr) {
        std::fflush(stderr);
        platform::set_stderr_binary();
    }
    g_on_stderr = true;
    start_flusher();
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

// A line of many numbers (a stream's gaps, "R=#(exp:#); " each) is kept as
// its template and its numbers, each after the first as the change since the
// one before: the numbers climb, their changes are short.
constexpr size_t kManyNumbers = 8;

void write_library_line(const std::string& time, const std::string& text) {
    std::string kind;
    std::vector<int64_t> numbers;
    if (!split_numbers(text, kind, numbers) || numbers.size() < kManyNumbers) {
        write_entry(time + " library: " + text + "\n");
        return;
    }
    std::string entry = time + " library: [1 line like \"" + kind +
                        "\"; its numbers (#), from the second on as the change since the one before: ";
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i) entry += ' ';
        const int64_t d = i ? numbers[i] - numbers[i - 1] : numbers[i];
        entry += (i && d >= 0 ? "+" : "") + std::to_string(d);
    }
    write_entry(entry + "]\n");
}

void flush_run() {
    Run& r = g_run;
    if (r.count == 0) return;
    if (r.count < 4) {
        for (const auto& [time, text] : r.lines) write_library_line(time, text);
    } else {
        // One kind: its numbers; several: each line's numbers after its kind's letter.
        const bool lettered = r.kinds.size() > 1;
        std::string like;
        for (size_t k = 0; k < r.kinds.size(); ++k) {
            if (k) like += ", ";
            if (lettered) like += std::string(1, static_cast<char>('a' + k)) + " ";
            like += "\"" + r.kinds[k] + "\"";
        }
        std::string numbers;
        for (const auto& [k, n] : r.entries) {
            if (!numbers.empty()) numbers += ' ';
            if (lettered) numbers += static_cast<char>('a' + k);
            numbers += n;
        }
        write_entry(r.first_time + " library: [" + std::to_string(r.count) + " lines like " + like + "; " +
                    r.first_time + " .. " + r.last_time + "; the numbers (#) of each line" +
                    (lettered ? " after its kind's letter" : "") +
                    "; a kind's first line: each number after the first as the change since the one before; its later "
                    "lines: each as the change since the line of that kind before (= the change before it, ^ the change of the number before it in the line before, 0 none): " + numbers + "]\n");
    }
    r = Run{};
}

void add_to_run(const std::string& time, const std::string& text) {
    std::string kind;
    std::vector<int64_t> numbers;
    if (!split_numbers(text, kind, numbers)) {
        flush_run();
        write_library_line(time, text);
        return;
    }
    Run& r = g_run;
    const auto now = std::chrono::steady_clock::now();
    const bool fits = r.count > 0 && r.count < kRunLines && now - r.started < kRunAge &&
                      (std::find(r.kinds.begin(), r.kinds.end(), kind) != r.kinds.end() || r.kinds.size() < kRunKinds);
    if (!fits) {
        flush_run();
        r.first_time = time;
        r.started = now;
    }
    const size_t at = static_cast<size_t>(std::find(r.kinds.begin(), r.kinds.end(), kind) - r.kinds.begin());
    const bool first = at == r.kinds.size();
    if (first) r.kinds.push_back(kind);
    std::string out;
    // A change equal to the one before it in the line is "=", one equal to
    // the change of the number before it in the line before "^" (a request
    // expected where the one before was sent), no change at all "0".
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i) out += ',';
        if (first) {
            // A kind's first line: each number after the first as the change
            // since the one before (a stream's gaps climb).
            const int64_t d = i ? numbers[i] - numbers[i - 1] : numbers[i];
            out += (i && d >= 0 ? "+" : "") + std::to_string(d);
            continue;
        }
        const int64_t d = numbers[i] - r.last[at][i];
        if (i > 0 && d != 0 && d == numbers[i - 1] - r.last[at][i - 1]) out += '=';
        else if (i > 0 && d != 0 && d == r.changes[at][i - 1]) out += '^';
        else if (d == 0) out += '0';
        else out += (d > 0 ? "+" : "") + std::to_string(d);
    }
    r.entries.emplace_back(at, std::move(out));
    std::vector<int64_t> changes(numbers.size(), 0);
    if (!first)
        for (size_t i = 0; i < numbers.size(); ++i) changes[i] = numbers[i] - r.last[at][i];
    if (first) {
        r.last.push_back(numbers);
        r.changes.push_back(std::move(changes));
    } else {
        r.last[at] = numbers;
        r.changes[at] = std::move(changes);
    }
    if (r.lines.size() < 4) r.lines.emplace_back(time, text);
    r.last_time = time;
    ++r.count;
}

// Every second: a run that old is written, and what was written is flushed.
std::condition_variable g_tick;
bool g_stop = false;  // guarded by g_mutex
std::thread g_flusher;

void flush_now() {
    if (g_run.count > 0 && std::chrono::steady_clock::now() - g_run.started >= kRunAge) flush_run();
    if (g_z_pending && g_z_started) deflate_some(nullptr, 0, Z_FINISH);
    g_z_pending = false;
}

void stop_flusher() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stop = true;
    }
    g_tick.notify_all();
    if (g_flusher.joinable()) g_flusher.join();
}

// Called with g_mutex held.
void start_flusher() {
    if (g_flusher.joinable()) return;
    static bool registered = false;
    if (!registered) {
        registered = true;
        // A process that ends without close() still ends its stream.
        std::atexit([] { close(); });
    }
    g_stop = false;
    g_flusher = std::thread([] {
        std::unique_lock<std::mutex> lock(g_mutex);
        while (!g_stop) {
            g_tick.wait_for(lock, kRunAge);
            if (!g_stop) flush_now();
        }
    });
}

}  // namespace

void line(const char* source, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on_stderr && !g_file.is_open()) return;
    const std::string time = platform::utc_time_text_ms();
    if (std::string(source) == "library") {
        add_to_run(time, text);
        return;
    }
    flush_run();
    write_entry(time + " " + source + ": " + text + "\n");
}

void close() noexcept {
    stop_flusher();
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
        flush_run();
        if (g_z_started) deflate_some(nullptr, 0, Z_FINISH);
        g_z_pending = false;
        if (g_file.is_open()) {
            g_file.sync();
            g_file.close();
        }
    } catch (const platform::FileError&) {
    }
}

}  // namespace zavimage::audit_log
