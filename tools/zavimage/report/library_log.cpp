/*
 * Turns log lines into running request totals. observe() scans a line without holding the lock,
 * then adds what it found to the one shared Requests, and requests() returns a copy under the same
 * mutex. The scan carries nothing over between lines, so a line must arrive whole.
 */
#include "report/library_log.h"

#include <cctype>
#include <mutex>

namespace zavimage::library_log {
namespace {

std::mutex g_mutex;
Requests g_requests;  // guarded by g_mutex

}  // namespace

// For example, "S=100; ssS=200; " counts 4 requests, with lba 200 and previous 100.
void observe(const std::string& line) {
    int64_t sent = 0;
    int64_t lba = -1, previous = -1;
    size_t i = 0;
    // A run of 's' counts where a request can stand: at the line's start or
    // right after a "; ", unless a word goes on ("send() failed").
    auto repeats_at = [&](size_t at) {
        size_t end = at;
        while (end < line.size() && line[end] == 's') ++end;
        const bool word = end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) || line[end] == '(');
        return word ? size_t{0} : end - at;
    };
    if (!line.empty() && line[0] == 's') {
        const size_t n = repeats_at(0);
        sent += static_cast<int64_t>(n);
        i = n;
    }
    while (i < line.size()) {
        if (line.compare(i, 2, "S=") == 0 && i + 2 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 2]))) {
            size_t j = i + 2;
            int64_t v = 0;
            while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) v = v * 10 + (line[j++] - '0');
            // Digits without "; " after them are skipped and count as no request.
            if (line.compare(j, 2, "; ") == 0) {
                ++sent;
                previous = lba;
                lba = v;
                i = j + 2;
                const size_t n = repeats_at(i);
                sent += static_cast<int64_t>(n);
                i += n;
                continue;
            }
            i = j;
            continue;
        }
        if (line.compare(i, 2, "; ") == 0) {
            i += 2;
            const size_t n = repeats_at(i);
            sent += static_cast<int64_t>(n);
            i += n;
            continue;
        }
        ++i;
    }
    // Lines without requests never take the lock.
    if (sent == 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_requests.sent += sent;
    if (lba >= 0) {
        // A line with a single new LBA takes its predecessor from earlier lines, so this must come
        // before last_lba is overwritten.
        g_requests.previous_lba = previous >= 0 ? previous : g_requests.last_lba;
        g_requests.last_lba = lba;
        g_requests.last_new = std::chrono::steady_clock::now();
    }
}

Requests requests() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_requests;
}

}  // namespace zavimage::library_log
