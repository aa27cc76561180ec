// Both halves of zavimage's operating-system layer: Win32 below, POSIX after.
// Everything else in the tool is the same on both systems.
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zavimage::platform {
namespace {

std::atomic<bool> g_interrupted{false};

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& reason) {
    throw FileError(what + " '" + path + "': " + reason);
}

}  // namespace

bool interrupt_requested() { return g_interrupted.load(); }

File::File(File&& other) noexcept { *this = std::move(other); }

File::~File() {
    try {
        close();
    } catch (const FileError&) {
        // A close that fails in a destructor has nowhere to report to; every
        // path that needs the data durable has called sync() before.
    }
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

#ifdef _WIN32

namespace {

std::string win_error(DWORD code) {
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) --n;
    return std::string(buf, n) + " (error " + std::to_string(code) + ")";
}

BOOL WINAPI console_handler(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (g_interrupted.exchange(true)) return FALSE;  // second one: default action ends us
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns; give the main thread time to
            // cancel and save the map.
            g_interrupted = true;
            Sleep(4000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        try {
            close();
        } catch (const FileError&) {
        }
        m_path = std::move(other.m_path);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

File File::open(const std::string& path, OpenMode mode) {
    const DWORD access = mode == OpenMode::ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD disposition = mode == OpenMode::CreateTruncate ? CREATE_ALWAYS : OPEN_EXISTING;
    HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("cannot open", path, win_error(GetLastError()));
    File f;
    f.m_path = path;
    f.m_handle = h;
    return f;
}

bool File::is_open() const { return m_handle != nullptr; }

void File::write_at(int64_t offset, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
        ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD done = 0;
        if (!WriteFile(m_handle, p, chunk, &done, &ov)) fail("cannot write", m_path, win_error(GetLastError()));
        if (done == 0) fail("cannot write", m_path, "no progress");
        p += done;
        len -= done;
        offset += done;
    }
}

size_t File::read_at(int64_t offset, void* data, size_t len) {
    auto* p = static_cast<char*>(data);
    size_t total = 0;
    while (len > 0) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
        ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD done = 0;
        if (!ReadFile(m_handle, p, chunk, &done, &ov)) {
            const DWORD err = GetLastError();
            if (err == ERROR_HANDLE_EOF) break;
            fail("cannot read", m_path, win_error(err));
        }
        if (done == 0) break;
        p += done;
        len -= done;
        offset += done;
        total += done;
    }
    return total;
}

int64_t File::size() const {
    LARGE_INTEGER li{};
    if (!GetFileSizeEx(m_handle, &li)) fail("cannot get the size of", m_path, win_error(GetLastError()));
    return li.QuadPart;
}

void File::resize(int64_t size) {
    LARGE_INTEGER li{};
    li.QuadPart = size;
    if (!SetFilePointerEx(m_handle, li, nullptr, FILE_BEGIN) || !SetEndOfFile(m_handle))
        fail("cannot resize", m_path, win_error(GetLastError()));
}

void File::sync() {
    if (!FlushFileBuffers(m_handle)) fail("cannot flush", m_path, win_error(GetLastError()));
}

void File::close() {
    if (m_handle == nullptr) return;
    HANDLE h = std::exchange(m_handle, nullptr);
    if (!CloseHandle(h)) fail("cannot close", m_path, win_error(GetLastError()));
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void replace_file(const std::string& from, const std::string& to) {
    // WRITE_THROUGH returns only once the move is on disk.
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("cannot rename to " + to + ":", from, win_error(GetLastError()));
}

void remove_file(const std::string& path) noexcept { DeleteFileA(path.c_str()); }

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

void install_interrupt_handler() { SetConsoleCtrlHandler(console_handler, TRUE); }

// The console handler runs on a thread of its own; nothing to block.
InterruptsBlocked::InterruptsBlocked() : m_saved{} {}
InterruptsBlocked::~InterruptsBlocked() = default;

bool fd_is_open(int fd) { return fd >= 0 && _get_osfhandle(fd) != -1; }

bool write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const unsigned chunk = text.size() > 0x10000 ? 0x10000u : static_cast<unsigned>(text.size());
        const int n = _write(fd, text.data(), chunk);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

#else  // POSIX

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)); }

extern "C" void on_interrupt(int) { g_interrupted = true; }

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        try {
            close();
        } catch (const FileError&) {
        }
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

File File::open(const std::string& path, OpenMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::ReadOnly: flags |= O_RDONLY; break;
        case OpenMode::ReadWrite: flags |= O_RDWR; break;
        case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    int fd;
    do fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("cannot open", path, errno_text(errno));
    File f;
    f.m_path = path;
    f.m_fd = fd;
    return f;
}

bool File::is_open() const { return m_fd >= 0; }

void File::write_at(int64_t offset, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::pwrite(m_fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", m_path, errno_text(errno));
        if (n == 0) fail("cannot write", m_path, "no progress");
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
}

size_t File::read_at(int64_t offset, void* data, size_t len) {
    auto* p = static_cast<char*>(data);
    size_t total = 0;
    while (len > 0) {
        const ssize_t n = ::pread(m_fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", m_path, errno_text(errno));
        if (n == 0) break;
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
        total += static_cast<size_t>(n);
    }
    return total;
}

int64_t File::size() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) fail("cannot get the size of", m_path, errno_text(errno));
    return static_cast<int64_t>(st.st_size);
}

void File::resize(int64_t size) {
    int rc;
    do rc = ::ftruncate(m_fd, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) fail("cannot resize", m_path, errno_text(errno));
}

void File::sync() {
    int rc;
    do rc = ::fsync(m_fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) fail("cannot flush", m_path, errno_text(errno));
}

void File::close() {
    if (m_fd < 0) return;
    const int fd = std::exchange(m_fd, -1);
    // close() is not retried on EINTR: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) fail("cannot close", m_path, errno_text(errno));
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename to " + to + ":", from, errno_text(errno));
    // The new directory entry is durable only once the directory is synced.
    const std::string dir = directory_of(to);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open directory", dir, errno_text(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) fail("cannot flush directory", dir, errno_text(err));
}

void remove_file(const std::string& path) noexcept { ::unlink(path.c_str()); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

void install_interrupt_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // One-shot: a second signal takes the default action and ends the process
    // (the saved map stays consistent, it is replaced atomically).
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A --progress-fd reader that goes away must not end the imaging.
    ::signal(SIGPIPE, SIG_IGN);
}

InterruptsBlocked::InterruptsBlocked() : m_saved{} {
    static_assert(sizeof(sigset_t) <= sizeof m_saved);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    std::memcpy(m_saved, &old, sizeof old);
}

InterruptsBlocked::~InterruptsBlocked() {
    sigset_t old;
    std::memcpy(&old, m_saved, sizeof old);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool fd_is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

bool write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

#endif

}  // namespace zavimage::platform
