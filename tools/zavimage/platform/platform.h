// The operating-system services zavimage needs, with one implementation per
// system (platform_posix.cpp, platform_win32.cpp, chosen by the build): positioned file I/O with durable flushes, atomic
// replacement of a file, terminal detection, interrupt signals, raw fds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Format checking for printf-like helpers. MinGW's C++ runtime uses its own
// C99 printf, which the gnu_printf archetype describes.
#if defined(__MINGW32__)
#define ZAVIMAGE_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define ZAVIMAGE_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace zavimage::platform {

// A failed file operation; what() names the file, the operation and the
// system's reason.
class FileError : public std::runtime_error {
public:
    explicit FileError(const std::string& what, bool no_space = false)
        : std::runtime_error(what), m_no_space(no_space) {}
    // The storage device is full (or the user's quota used up).
    bool no_space() const { return m_no_space; }

private:
    bool m_no_space;
};

// No mode that writes ever goes through a link: a symbolic link (a reparse
// point on Windows) or a second hard link where zavimage writes is refused,
// so a planted link cannot make it overwrite another file.
enum class OpenMode {
    ReadOnly,        // must exist
    ReadWrite,       // must exist, a file of its own (not a link)
    CreateTruncate,  // created, or a file of its own (one zavimage reserved) emptied
    CreateNew,       // created; refused when anything holds the name
};

class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    static File open(const std::string& path, OpenMode mode);

    bool is_open() const;
    const std::string& path() const { return m_path; }
    // Writes all len bytes at offset, or throws.
    void write_at(int64_t offset, const void* data, size_t len);
    // Reads up to len bytes at offset; fewer only at the end of the file.
    size_t read_at(int64_t offset, void* data, size_t len);
    int64_t size() const;
    void resize(int64_t size);
    // Returns once the file's data have reached the storage device.
    void sync();
    // Starts writing [offset, offset + len) to the storage device and returns
    // at once, so that the next sync() finds little left to write; a hint,
    // whose failures the next sync() reports.
    void start_writeback(int64_t offset, int64_t len);
    void close();

private:
    std::string m_path;
    // The system's handle (a descriptor, or a Windows HANDLE), kClosed when none.
    static constexpr intptr_t kClosed = -1;
    intptr_t m_native = kClosed;
};

bool file_exists(const std::string& path);
// Something (a file, a folder, a link, even a dangling one) holds the name.
bool name_taken(const std::string& path);
// path is a regular file of its own: not a link, one name only.
bool is_own_file(const std::string& path);
// The file leaf in folder dir, with the system's own separator.
std::string path_in(const std::string& dir, const std::string& leaf);
// Creates a folder; refused when anything holds the name.
void create_directory_new(const std::string& path);
// Removes an empty folder; nothing when it is not there.
void remove_directory(const std::string& path) noexcept;
// Renames from to to, refused when anything holds to; the rename is durable.
void rename_new(const std::string& from, const std::string& to);
// Bytes free to an unprivileged writer on the file system that holds path
// (or would hold it: a file not yet created counts by its folder); -1 when
// the system does not say.
int64_t free_bytes(const std::string& path);
// Renames from over to (replacing it) and makes the rename itself durable.
void replace_file(const std::string& from, const std::string& to);
void remove_file(const std::string& path) noexcept;
// Writes text to path whole: through a temporary file (path + ".tmp",
// created afresh, never through a link) that then replaces it.
void write_whole_file(const std::string& path, const std::string& text);

bool stderr_is_terminal();
// Standard error takes bytes as they are (a gzip stream): no line-end
// translation on Windows.
void set_stderr_binary();

// SIGINT/SIGTERM (console Ctrl+C, Ctrl+Break, close on Windows) set a flag
// instead of ending the process; a second signal ends it the usual way.
void install_interrupt_handler();
bool interrupt_requested();

// Keeps SIGINT/SIGTERM blocked in the calling thread while it lives. Threads
// started meanwhile (the library's workers) inherit the mask, so the signals
// always reach the main thread and never interrupt the library's calls.
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    unsigned char m_saved[256];
};

// Standard output captured for the audit log: everything written to
// descriptor 1 (the library's lines) still reaches the original standard
// output, and each line is also handed to `line` on a thread of the
// capture's own. The destructor restores descriptor 1 and passes on what is
// left. Throws FileError when the pipe cannot be set up.
class StdoutCapture {
public:
    explicit StdoutCapture(std::function<void(const std::string& line)> line);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

private:
    void pump();
    std::function<void(const std::string&)> m_line;
    int m_saved = -1;  // the original standard output
    int m_read = -1;
    std::thread m_thread;
};

// Sets the interrupt flag, as SIGINT/SIGTERM do, once its other end is
// closed (a parent's cue to cancel, see ChildProcess::kControlFdToken), or a
// line arrives on fd. What the parent wrote first (a line at most, "from the
// lab page by 127.0.0.1") says who cancelled: interrupt_source() returns it.
// Watches from a thread of its own.
void interrupt_when_closed(int fd);
// Who asked to cancel, when the parent said so; empty for a signal.
std::string interrupt_source();

// A raw C-runtime file descriptor given on the command line.
bool fd_is_open(int fd);
bool write_fd(int fd, std::string_view text);

// Local wall-clock time as "YYYY-MM-DD HH:MM:SS".
std::string local_time_text();
// UTC as ISO 8601, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_time_text();
// UTC with milliseconds, "YYYY-MM-DDTHH:MM:SS.mmmZ", for the audit log.
std::string utc_time_text_ms();
// The local time's offset from UTC now, "+01:00" / "-05:30".
std::string utc_offset_text();
// Seconds since 1970-01-01 UTC of an ISO 8601 UTC time, as decimal text
// (as libewf takes an E01's dates: a wall-clock text would be shown as it
// is in every zone); empty when iso is not one.
std::string posix_seconds_of_utc(const std::string& iso_utc);
// This computer's name as the system gives it; empty when it does not.
std::string host_name();
// The system zavimage runs on, e.g. "Linux 6.1.0 x86_64", "Windows 10.0.19045".
std::string operating_system_text();
// The calendar fields of t, in UTC or in local time (the system's reentrant call).
void broken_down_time(std::time_t t, bool utc, std::tm* out);

// The command line's arguments as UTF-8 (Windows hands main() the ANSI code
// page's bytes; the wide command line is converted here).
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace zavimage::platform
