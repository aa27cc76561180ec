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
#include <map>
#include <memory>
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
struct Kind {
    std::string like;     // the template, '#' for each number, the repeated tail as {…}
    size_t before = 0;    // the numbers before the repeated tail (all of them without one)
    bool repeats = false;
};
// The kinds a session's runs named, a letter each, and the numbers of the
// last line of each (those a later line's are written against). A run
// names the kinds new since the runs before (or all anew once the letters
// are used up); each kind's numbers follow from run to run.
struct Kinds {
    std::vector<Kind> kinds;
    std::vector<std::vector<int64_t>> last;     // the numbers of the last line of each kind
    std::vector<std::vector<int64_t>> changes;  // and their changes since the line before it
};
Kinds g_kinds;  // guarded by g_mutex
struct Run {
    Kinds before;        // as the run found them: a run of few lines, written as they came, leaves them so
    size_t named = 0;    // the kinds named before this run
    std::vector<std::pair<std::string, std::string>> lines;  // the first few, as they came (time, text)
    std::vector<std::pair<size_t, std::string>> entries;     // each line's kind and numbers
    int64_t count = 0;
    std::string first_time, last_time;
    std::chrono::steady_clock::time_point started;
};
Run g_run;
constexpr int64_t kRunLines = 4096;
// A read's gaps come as their request, its answer, answers that found gaps
// of their own, status requests, the rate now and then: up to a letter each.
constexpr size_t kRunKinds = 26;
// A run is written at least every second: a killed process loses no more.
constexpr auto kRunAge = std::chrono::seconds(1);
// A stream break, "R=<lba>(exp:<lba>); ": the tail of a line of many is
// folded as one kind, whatever their count.
const std::string kBreak = "R=#(exp:#); ";

// The library names each datagram it lost twice: in the break of its
// stream ("R=x(exp:y); ", x > y: LBAs y up to x did not come) and in the
// request that asks for them again ("S=y; R=y(exp:z); ", z where the
// stream was after the request before). The gaps still open are kept, and a
// request's numbers are written as references to them. The state follows
// the lines' texts only (the same whichever way a line is written), from a
// session's first line on. Guarded by g_mutex.
struct Gaps {
    std::map<int64_t, int64_t> open;  // a gap's first LBA -> its end
    bool has_current = false;         // the gap the last request asked for
    int64_t current_end = 0;          // and its end
    bool in_session = false;          // references are written once a session's first line came

    static constexpr size_t kMaxOpen = 65536;  // the lowest leave first
    static constexpr size_t kReach = 10;       // a reference names one of the first ten

    void reset(bool session) {
        open.clear();
        has_current = false;
        in_session = session;
    }
    // A reference for v: "gK", the first LBA of the K-th open gap (g: the
    // lowest), or "rK", the end of the K-th of the last request's gap and the
    // open ones after it. Empty when none.
    std::string reference(int64_t v) const {
        if (!in_session) return {};
        size_t k = 0;
        for (auto it = open.begin(); it != open.end() && k < kReach; ++it, ++k)
            if (it->first == v) return k ? "g" + std::to_string(k) : "g";
        k = 0;
        if (has_current) {
            if (current_end == v) return "r";
            ++k;
        }
        for (auto it = open.begin(); it != open.end() && k < kReach; ++it, ++k)
            if (it->second == v) return k ? "r" + std::to_string(k) : "r";
        return {};
    }
    // The inverse of reference(): the number "gK" or "rK" names; false when none.
    bool value(const std::string& code, int64_t& v) const {
        size_t k = 0;
        if (code.size() > 1) {
            size_t i = 1;
            int64_t n = 0;
            if (!number_at(code, i, n) || i != code.size() || n >= static_cast<int64_t>(kReach)) return false;
            k = static_cast<size_t>(n);
        }
        if (code[0] == 'r' && has_current) {
            if (k == 0) {
                v = current_end;
                return true;
            }
            --k;
        }
        for (auto it = open.begin(); it != open.end(); ++it, --k)
            if (k == 0) {
                v = code[0] == 'g' ? it->first : it->second;
                return true;
            }
        return false;
    }
    void observe(const std::string& text) { observe_breaks(text, open, has_current, current_end); }

    static bool number_at(const std::string& t, size_t& i, int64_t& v) {
        const size_t from = i;
        v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - from < 18) v = v * 10 + (t[i++] - '0');
        return i > from;
    }
    // A request "S=a; " closes the open gaps up to a (a's own becomes the
    // current one); then the line's breaks open theirs (but a line's first
    // break when it starts with a request, "S=" or "s": where the unit's
    // answer to it began).
    static void observe_breaks(const std::string& t, std::map<int64_t, int64_t>& open, bool& has_current,
                               int64_t& current_end) {
        size_t i = 2;
        int64_t a = 0;
        const bool request = t.compare(0, 2, "S=") == 0;
        if (request && number_at(t, i, a) && t.compare(i, 2, "; ") == 0) {
            has_current = false;
            while (!open.empty() && open.begin()->first <= a) {
                if (open.begin()->first == a) {
                    has_current = true;
                    current_end = open.begin()->second;
                }
                open.erase(open.begin());
            }
        }
        bool skip = request || (!t.empty() && t[0] == 's');
        for (size_t at = t.find("R="); at != std::string::npos; at = t.find("R=", at + 2)) {
            size_t j = at + 2;
            int64_t x = 0, y = 0;
            if (!number_at(t, j, x) || t.compare(j, 5, "(exp:") != 0) continue;
            j += 5;
            if (!number_at(t, j, y) || j >= t.size() || t[j] != ')') continue;
            if (std::exchange(skip, false)) continue;
            if (x > y) open[y] = x;
        }
        while (open.size() > kMaxOpen) open.erase(open.begin());
    }
};
Gaps g_gaps;
bool g_legend_written = false;  // in this session: later runs refer to it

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
    g_kinds = Kinds{};
    g_gaps.reset(false);
    g_legend_written = false;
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
    g_run = Run{};
    g_kinds = Kinds{};
    g_gaps.reset(false);
    g_legend_written = false;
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
        // '#', braces and quotes stand for something in a folded line.
        if (c == '#' || c == '{' || c == '}' || c == '"') return false;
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
    // A line that would read as a folded one is said to be as it came.
    if (!text.empty() && text[0] == '[') {
        write_entry(time + " library: [1 line as it came: " + text + "]\n");
        return;
    }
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

// How a run's numbers are read: in full in a session's first run, later
// runs refer to it.
const char* const kLegend =
    "the numbers (#) of each line after its kind's letter (a run names the kinds new since the runs before it in "
    "this session, or all anew when its first is a); {...}: the part repeated once for each further two numbers; "
    "a kind's first line: the first number, then each as the change since the one before; its later lines, in "
    "this run or a later one: each number the line before of that kind had (in {...} its first two only) as the "
    "change since it (= the change before it, ^ the change of the number before it in the line before, 0 none), "
    "the others as the change since the one before; or a reference to a gap: a break R=x(exp:y) with x > y in any "
    "line of the library since this session began (not a line's first when it starts with S= or s) opens the gap "
    "y..x, a request S=a closes those from a on down (the one at a becomes the request's; at most 65536 open, the "
    "lowest closed first); gK: the first LBA y of the K-th open gap from the lowest (g: K=0), rK: the end x of the "
    "K-th of the last request's gap (when it had one) and the open gaps after it (r: K=0), K at most 9";
const char* const kLegendLater = "the numbers (#) as this session's first run of many lines says";

void flush_run() {
    Run& r = g_run;
    if (r.count == 0) return;
    if (r.count < 4) {
        for (const auto& [time, text] : r.lines) write_library_line(time, text);
        g_kinds = std::move(r.before);
    } else {
        // Each line's numbers after its kind's letter; the kinds this run
        // names first, after those named before.
        std::string like = r.named ? "the kinds before" : "";
        for (size_t k = r.named; k < g_kinds.kinds.size(); ++k) {
            if (!like.empty()) like += ", ";
            like += std::string(1, static_cast<char>('a' + k)) + " \"" + g_kinds.kinds[k].like + "\"";
        }
        std::string numbers;
        for (const auto& [k, n] : r.entries) {
            if (!numbers.empty()) numbers += ' ';
            numbers += static_cast<char>('a' + k);
            numbers += n;
        }
        write_entry(r.first_time + " library: [" + std::to_string(r.count) + " lines like " + like + "; " +
                    r.first_time + " .. " + r.last_time + "; " + (g_legend_written ? kLegendLater : kLegend) +
                    ": " + numbers + "]\n");
        g_legend_written = true;
    }
    r = Run{};
}

// A line's kind: its template, a tail of stream breaks folded as one.
Kind kind_of(const std::string& like) {
    Kind k;
    std::string head = like;
    while (head.size() >= kBreak.size() && head.compare(head.size() - kBreak.size(), kBreak.size(), kBreak) == 0)
        head.resize(head.size() - kBreak.size());
    k.repeats = head.size() < like.size();
    k.like = k.repeats ? head + "{" + kBreak + "}" : like;
    k.before = static_cast<size_t>(std::count(head.begin(), head.end(), '#'));
    return k;
}

std::string signed_text(int64_t d) { return (d >= 0 ? "+" : "") + std::to_string(d); }

void add_to_run(const std::string& time, const std::string& text) {
    std::string like;
    std::vector<int64_t> numbers;
    if (!split_numbers(text, like, numbers)) {
        flush_run();
        write_library_line(time, text);
        return;
    }
    const Kind kind = kind_of(like);
    Run& r = g_run;
    Kinds& ks = g_kinds;
    const auto now = std::chrono::steady_clock::now();
    auto known = [&] {
        return static_cast<size_t>(
            std::find_if(ks.kinds.begin(), ks.kinds.end(), [&](const Kind& k) { return k.like == kind.like; }) -
            ks.kinds.begin());
    };
    const bool fits = r.count > 0 && r.count < kRunLines && now - r.started < kRunAge &&
                      (known() < ks.kinds.size() || ks.kinds.size() < kRunKinds);
    if (!fits) {
        flush_run();
        // The letters used up: a run that names its kinds anew.
        if (known() == ks.kinds.size() && ks.kinds.size() == kRunKinds) ks = Kinds{};
        r.before = ks;
        r.named = ks.kinds.size();
        r.first_time = time;
        r.started = now;
    }
    const size_t at = known();
    if (at == ks.kinds.size()) {
        ks.kinds.push_back(kind);
        ks.last.emplace_back();
        ks.changes.emplace_back();
    }
    const std::vector<int64_t>& last = ks.last[at];
    // The numbers the line before of the kind had, and that stand where they
    // stood (of the repeated tail, its first two).
    const size_t relative = std::min(last.size(), kind.repeats ? kind.before + 2 : last.size());
    std::string out;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i) out += ',';
        const int64_t v = numbers[i];
        if (i < relative) {
            // A change equal to the one before it in the line is "=", one
            // equal to the change of the number before it in the line before
            // "^" (a request expected where the one before was sent), no
            // change at all "0".
            const int64_t d = v - last[i];
            if (d == 0) {
                out += '0';
            } else if (i > 0 && d == numbers[i - 1] - last[i - 1]) {
                out += '=';
            } else if (const std::string ref = g_gaps.reference(v); !ref.empty()) {
                out += ref;
            } else if (i > 0 && d == ks.changes[at][i - 1]) {
                out += '^';
            } else {
                out += signed_text(d);
            }
            continue;
        }
        if (const std::string ref = g_gaps.reference(v); !ref.empty()) {
            out += ref;
            continue;
        }
        // Each as the change since the one before (a stream's gaps climb).
        out += i ? signed_text(v - numbers[i - 1]) : std::to_string(v);
    }
    r.entries.emplace_back(at, std::move(out));
    // What a later line is written against (of a repeated tail, its first two).
    const size_t kept = kind.repeats ? std::min(numbers.size(), kind.before + 2) : numbers.size();
    std::vector<int64_t> changes(kept, 0);
    for (size_t i = 0; i < relative && i < kept; ++i) changes[i] = numbers[i] - last[i];
    numbers.resize(kept);
    ks.last[at] = std::move(numbers);
    ks.changes[at] = std::move(changes);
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

bool starts_session(const std::string& text) {
    return text.rfind("session started", 0) == 0 || text.rfind("write started", 0) == 0;
}

void line(const char* source, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on_stderr && !g_file.is_open()) return;
    const std::string time = platform::utc_time_text_ms();
    if (std::string(source) == "library") {
        add_to_run(time, text);
        g_gaps.observe(text);
        return;
    }
    flush_run();
    write_entry(time + " " + source + ": " + text + "\n");
    if (std::string(source) == "zavimage" && starts_session(text)) {
        g_gaps.reset(true);
        g_kinds = Kinds{};
        g_legend_written = false;
    }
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


namespace {

// The text of a signed number as it is written ("+5", "-2", "7"); false
// when it is not one.
bool parse_number(const std::string& t, int64_t& v) {
    size_t i = 0;
    const bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) ++i;
    if (!Gaps::number_at(t, i, v) || i != t.size()) return false;
    if (negative) v = -v;
    return true;
}

std::vector<std::string> split(const std::string& t, char by) {
    std::vector<std::string> out(1);
    for (char c : t) {
        if (c == by) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

}  // namespace

struct Unfolder::State {
    Gaps gaps;
    std::vector<Kind> kinds;
    std::vector<std::vector<int64_t>> last, changes;

    void reset_kinds() {
        kinds.clear();
        last.clear();
        changes.clear();
    }
    // "TIME library: [1 line like "K"; its numbers ...: N +D -D ...]"
    bool one_line(const std::string& body, std::string& text) const {
        const std::string head = "[1 line like \"";
        if (body.rfind(head, 0) != 0 || body.back() != ']') return false;
        const size_t end = body.find('"', head.size());
        const size_t colon = body.rfind(": ");
        if (end == std::string::npos || colon == std::string::npos || colon < end) return false;
        const std::string like = body.substr(head.size(), end - head.size());
        const std::vector<std::string> numbers = split(body.substr(colon + 2, body.size() - colon - 3), ' ');
        size_t k = 0;
        int64_t v = 0;
        for (char c : like) {
            if (c != '#') {
                text += c;
                continue;
            }
            int64_t d = 0;
            if (k >= numbers.size() || !parse_number(numbers[k], d)) return false;
            v = k++ ? v + d : d;
            text += std::to_string(v);
        }
        return k == numbers.size();
    }
    // "[N lines like a "K0", ... | the kinds before(, k "K")*; T0 .. T1; LEGEND: ENTRIES]"
    bool run(const std::string& time, const std::string& body, std::vector<std::string>& out) {
        const size_t like = body.find(" lines like ");
        if (body.empty() || body[0] != '[' || like == std::string::npos || body.back() != ']') return false;
        size_t q = like + 12;
        const std::string named_before = "the kinds before";
        if (body.compare(q, named_before.size(), named_before) == 0) {
            q += named_before.size();
            q = body.compare(q, 2, ", ") == 0 ? q + 2 : std::string::npos;
        } else {
            reset_kinds();
        }
        while (q != std::string::npos) {
            if (q + 2 >= body.size() || body[q] != static_cast<char>('a' + kinds.size()) || body[q + 2] != '"')
                return false;
            const size_t end = body.find('"', q + 3);
            if (end == std::string::npos) return false;
            Kind k;
            k.like = body.substr(q + 3, end - q - 3);
            const size_t brace = k.like.find('{');
            k.repeats = brace != std::string::npos;
            const std::string head = k.repeats ? k.like.substr(0, brace) : k.like;
            k.before = static_cast<size_t>(std::count(head.begin(), head.end(), '#'));
            kinds.push_back(k);
            last.emplace_back();
            changes.emplace_back();
            q = body.compare(end + 1, 2, ", ") == 0 ? end + 3 : std::string::npos;
        }
        const size_t colon = body.rfind(": ");
        if (colon == std::string::npos) return false;
        for (const std::string& entry : split(body.substr(colon + 2, body.size() - colon - 3), ' ')) {
            if (entry.empty()) return false;
            const size_t at = static_cast<size_t>(entry[0] - 'a');
            if (at >= kinds.size()) return false;
            const Kind& kind = kinds[at];
            const std::vector<int64_t>& before = last[at];
            const size_t relative = std::min(before.size(), kind.repeats ? kind.before + 2 : before.size());
            std::vector<int64_t> now;
            const std::vector<std::string> codes = split(entry.substr(1), ',');
            for (size_t i = 0; i < codes.size(); ++i) {
                const std::string& c = codes[i];
                int64_t v = 0;
                if (c.empty()) return false;
                if (c[0] == 'g' || c[0] == 'r') {
                    if (!gaps.value(c, v)) return false;
                } else if (i >= relative) {
                    if (!parse_number(c, v)) return false;
                    if (i) v += now[i - 1];
                } else if (c == "0") {
                    v = before[i];
                } else if (c == "=") {
                    if (i == 0) return false;
                    v = before[i] + now[i - 1] - before[i - 1];
                } else if (c == "^") {
                    if (i == 0 || i - 1 >= changes[at].size()) return false;
                    v = before[i] + changes[at][i - 1];
                } else {
                    int64_t d = 0;
                    if (!parse_number(c, d)) return false;
                    v = before[i] + d;
                }
                now.push_back(v);
            }
            // The line: the kind's head, then its repeated part for the numbers left.
            const size_t brace = kind.like.find('{');
            const std::string head = kind.repeats ? kind.like.substr(0, brace) : kind.like;
            const std::string unit = kind.repeats ? kind.like.substr(brace + 1, kind.like.size() - brace - 2) : "";
            std::string text;
            size_t k = 0;
            auto fill = [&](const std::string& part) {
                for (char ch : part) {
                    if (ch != '#') text += ch;
                    else if (k < now.size()) text += std::to_string(now[k++]);
                    else return false;
                }
                return true;
            };
            if (!fill(head)) return false;
            while (kind.repeats && k < now.size())
                if (!fill(unit)) return false;
            if (k != now.size()) return false;
            std::vector<int64_t> change(relative, 0);
            for (size_t i = 0; i < relative; ++i) change[i] = now[i] - before[i];
            const size_t kept = kind.repeats ? std::min(now.size(), kind.before + 2) : now.size();
            change.resize(kept, 0);
            now.resize(kept);
            last[at] = std::move(now);
            changes[at] = std::move(change);
            out.push_back(time + " library: " + text);
            gaps.observe(text);
        }
        return true;
    }
};

Unfolder::Unfolder() : m_state(std::make_unique<State>()) {}
Unfolder::~Unfolder() = default;

void Unfolder::take(const std::string& line, std::vector<std::string>& out) {
    State& s = *m_state;
    const size_t sp = line.find(' ');
    const std::string lib = " library: ";
    if (sp != std::string::npos && line.compare(sp, lib.size(), lib) == 0) {
        const std::string time = line.substr(0, sp);
        const std::string body = line.substr(sp + lib.size());
        const std::string as_it_came = "[1 line as it came: ";
        std::string text;
        if (body.rfind(as_it_came, 0) == 0 && body.back() == ']') {
            text = body.substr(as_it_came.size(), body.size() - as_it_came.size() - 1);
        } else if (s.one_line(body, text)) {
        } else if (!body.empty() && body[0] == '[' && body.find(" lines like ") != std::string::npos) {
            // A run; one that does not read (a log changed by hand) is given as it is.
            const size_t before = out.size();
            const State kept = s;
            if (s.run(time, body, out)) return;
            out.resize(before);
            s = kept;
            out.push_back(line);
            return;
        } else {
            text = body;
        }
        out.push_back(time + " library: " + text);
        s.gaps.observe(text);
        return;
    }
    out.push_back(line);
    const std::string own = " zavimage: ";
    if (sp != std::string::npos && line.compare(sp, own.size(), own) == 0 && starts_session(line.substr(sp + own.size()))) {
        s.gaps.reset(true);
        s.reset_kinds();
    }
}

}  // namespace zavimage::audit_log
