// The audit log: one mutex-guarded file, written by the main thread and by
// the thread that captures the library's standard output.
#include "report/audit_log.h"

#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace zavimage::audit_log {
namespace {

std::mutex g_mutex;
// Guarded by g_mutex.
platform::File g_file;
int64_t g_offset = 0;
bool g_on_stderr = false;

}  // namespace

void open(const std::string& path, bool append) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const bool keep = append && platform::file_exists(path);
    g_file = platform::File::open(path, keep ? platform::OpenMode::ReadWrite : platform::OpenMode::CreateTruncate);
    g_offset = keep ? g_file.size() : 0;
    g_on_stderr = false;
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

void line(const char* source, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on_stderr && !g_file.is_open()) return;
    const std::string entry = platform::utc_time_text_ms() + " " + source + ": " + text + "\n";
    if (g_on_stderr) {
        std::fputs(entry.c_str(), stderr);
        std::fflush(stderr);
        return;
    }
    try {
        g_file.write_at(g_offset, entry.data(), entry.size());
        g_offset += static_cast<int64_t>(entry.size());
    } catch (const platform::FileError&) {
        // A log that cannot take more (a full disk) must not end the
        // acquisition; the record says how it ended.
    }
}

void close() noexcept {
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
        if (g_file.is_open()) {
            g_file.sync();
            g_file.close();
        }
    } catch (const platform::FileError&) {
    }
}

}  // namespace zavimage::audit_log
