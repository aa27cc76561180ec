// The part of zavimage's operating-system layer that is the same on every
// system; platform_posix.cpp and platform_win32.cpp hold the rest.
#include "platform/platform.h"

#include <ctime>
#include <utility>

namespace zavimage::platform {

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


// Writes text to path through a temporary file beside it, so that a reader
// never sees half a picture.
void write_whole_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        File f = File::open(tmp, platform::OpenMode::CreateTruncate);
        f.write_at(0, text.data(), text.size());
        f.sync();
    }
    replace_file(tmp, path);
}

}  // namespace zavimage::platform
