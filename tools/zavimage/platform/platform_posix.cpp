// zavimage's operating-system layer on POSIX systems; platform_win32.cpp is
// the other half, and the build compiles one of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "platform/descriptors.h"
#include "platform/platform.h"

namespace zavimage::platform {
namespace {

// Wraps system calls so that most failures become a FileError naming the operation and the path,
// and the others a plain return value. File owns one descriptor: open() checks what it got before
// handing it out, and reads and writes carry their own offsets. To replace a file durably, sync()
// must come before replace_file(). Interrupts meet in this one flag, set by the signal handler or
// by the thread of interrupt_when_closed() and read by interrupt_requested(); nothing here clears
// it. StdoutCapture builds on the raw pipe calls in descriptors.
std::atomic<bool> g_interrupted{false};

// Builds texts such as "cannot open 'a.img': it exists already". no_space ends up in
// FileError::no_space(), which tells a full disk or quota from other failures.
[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& reason, bool no_space = false) {
    throw FileError(what + " '" + path + "': " + reason, no_space);
}

}  // namespace

bool interrupt_requested() { return g_interrupted.load(); }

void broken_down_time(std::time_t t, bool utc, std::tm* out) {
    if (utc)
        gmtime_r(&t, out);
    else
        localtime_r(&t, out);
}

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)); }

// Runs as a signal handler, where locks, allocation and stdio are off limits, so it only stores to
// the atomic flag.
extern "C" void on_interrupt(int) { g_interrupted = true; }

// Cuts at the last slash: "a/b.img" gives "a", "/b.img" gives "/" and a bare "b.img" gives ".", so
// that replace_file() and rename_new() can open the result as a directory.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Closes what this object holds first, dropping a close error since noexcept leaves no way to
// throw it. The move constructor comes through here too, with m_native still kClosed, so that
// close() does nothing. The source ends up closed and cannot close the descriptor a second time.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        try {
            close();
        } catch (const FileError&) {
        }
        m_path = std::move(other.m_path);
        m_native = std::exchange(other.m_native, kClosed);
    }
    return *this;
}

File File::open(const std::string& path, OpenMode mode) {
    // O_NOFOLLOW refuses a symbolic link as the last component; a second
    // hard link is refused below: either would make the write land elsewhere.
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::ReadOnly: flags |= O_RDONLY; break;
        case OpenMode::ReadWrite: flags |= O_RDWR | O_NOFOLLOW; break;
        case OpenMode::CreateTruncate:
        // O_EXCL with O_CREAT fails on any existing name, a dangling symbolic link included, so
        // these modes need no O_NOFOLLOW.
        case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    int fd;
    do fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    // CreateTruncate found the name taken and opens the existing file, leaving O_TRUNC out of the
    // call: emptying it before the link check could destroy another file's data. O_TRUNC goes into
    // flags merely as a note for the resize(0) below, and the switch to ReadWrite turns that check
    // on.
    if (fd < 0 && errno == EEXIST && mode == OpenMode::CreateTruncate) {
        do fd = ::open(path.c_str(), O_CLOEXEC | O_RDWR | O_NOFOLLOW);
        while (fd < 0 && errno == EINTR);
        mode = OpenMode::ReadWrite;
        if (fd >= 0) flags |= O_TRUNC;
    }
    if (fd < 0) {
        const int err = errno;
        fail("cannot open", path, err == ELOOP ? "it is a symbolic link, which zavimage never writes through"
                                  : err == EEXIST ? "it exists already"
                                                  : errno_text(err));
    }
    File f;
    f.m_path = path;
    // From here f owns the descriptor, so a throw from the checks below closes it.
    f.m_native = fd;
    if (mode == OpenMode::ReadWrite) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            fail("cannot open", path, "it is not a file of its own (a link, or not a regular file)");
        if (flags & O_TRUNC) f.resize(0);
    }
    return f;
}

bool File::is_open() const { return m_native != kClosed; }

void File::write_at(int64_t offset, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        // pwrite() may take only a part: if 4 of 10 bytes at offset 100 go out, the next round
        // writes 6 at offset 104. The descriptor's own position is neither used nor moved.
        const ssize_t n = ::pwrite(static_cast<int>(m_native), p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", m_path, errno_text(errno), errno == ENOSPC || errno == EDQUOT);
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
        const ssize_t n = ::pread(static_cast<int>(m_native), p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", m_path, errno_text(errno));
        // End of file: the caller gets the shorter total, 0 when offset was at or past the end.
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
    if (::fstat(static_cast<int>(m_native), &st) != 0) fail("cannot get the size of", m_path, errno_text(errno));
    return static_cast<int64_t>(st.st_size);
}

void File::resize(int64_t size) {
    int rc;
    do rc = ::ftruncate(static_cast<int>(m_native), static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) fail("cannot resize", m_path, errno_text(errno), errno == ENOSPC || errno == EDQUOT);
}

void File::sync() {
    int rc;
    do rc = ::fsync(static_cast<int>(m_native));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) fail("cannot flush", m_path, errno_text(errno), errno == ENOSPC || errno == EDQUOT);
}

void File::start_writeback(int64_t offset, int64_t len) {
#if defined(__linux__)
    // Without it the pages stay dirty until sync() (the kernel's own
    // writeback waits for far more dirty memory), which then stalls for as
    // long as the disk needs for everything written since the last one.
    ::sync_file_range(static_cast<int>(m_native), static_cast<off_t>(offset), static_cast<off_t>(len),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)len;
#endif
}

void File::close() {
    if (m_native == kClosed) return;
    // Marked closed before the call, so that a failing close() is reported once and the destructor
    // does not close the number again, which may by then belong to another file.
    const int fd = static_cast<int>(std::exchange(m_native, kClosed));
    // close() is not retried on EINTR: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) fail("cannot close", m_path, errno_text(errno));
}

// Follows links, so a dangling one counts as absent here but as taken in name_taken(), which uses
// lstat().
bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename to " + to + ":", from, errno_text(errno));
    // The new directory entry is durable only once the directory is synced.
    const std::string dir = directory_of(to);
    // The rename has already happened by now: a throw from here on means that its durability is
    // unconfirmed, not that the old file is still in place.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open directory", dir, errno_text(errno));
    const int rc = ::fsync(fd);
    // Kept before close(), which may change errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) fail("cannot flush directory", dir, errno_text(err));
}

void remove_file(const std::string& path) noexcept { ::unlink(path.c_str()); }

bool name_taken(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_own_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

std::string path_in(const std::string& dir, const std::string& leaf) { return dir + "/" + leaf; }

void create_directory_new(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) fail("cannot create the folder", path, errno_text(errno));
}

void remove_directory(const std::string& path) noexcept { ::rmdir(path.c_str()); }

void rename_new(const std::string& from, const std::string& to) {
    // A second name made exclusively, then the first removed: rename() would
    // replace whatever holds the new name.
    if (::link(from.c_str(), to.c_str()) != 0) fail("cannot rename to " + to + ":", from, errno_text(errno));
    ::unlink(from.c_str());
    const std::string dir = directory_of(to);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }
void set_stderr_binary() {}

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

// Puts back the whole earlier mask instead of unblocking the two signals, so nested instances
// work. Must run on the thread that constructed it, as the mask belongs to a thread.
InterruptsBlocked::~InterruptsBlocked() {
    sigset_t old;
    std::memcpy(&old, m_saved, sizeof old);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void interrupt_when_closed(int fd) {
    // Started with SIGINT/SIGTERM blocked, so that they still reach the main thread.
    InterruptsBlocked blocked;
    std::thread([fd] {
        std::string said;
        char c;
        for (;;) {
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            // Text beyond the limit is read and dropped, so the loop still reaches the newline.
            if (said.size() < kInterruptSourceMax) said += c;
        }
        // Noted before the flag is set, so whoever sees the flag can already read the source.
        note_interrupt_source(said);
        g_interrupted = true;
    }).detach();
}

bool fd_is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// Loops over partial writes, so false may come after some of the text has gone out. With SIGPIPE
// ignored by install_interrupt_handler(), a vanished reader shows up as EPIPE and ends in false
// too.
bool write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}


std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

int64_t free_bytes(const std::string& path) {
    struct statvfs st{};
    // A path that does not exist yet fails the first call and is then counted by its folder.
    // f_bavail leaves out the blocks reserved for root; 1000 available blocks with an f_frsize of
    // 4096 give 4096000 bytes.
    if (::statvfs(path.c_str(), &st) != 0 && ::statvfs(directory_of(path).c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::string host_name() {
    // Zeroed and passed one byte short, so a name cut to fit still ends in a NUL.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string operating_system_text() {
    struct utsname u{};
    if (::uname(&u) != 0) return "POSIX";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

namespace descriptors {

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
// dup2() sets no close-on-exec flag on onto, so a replaced standard output is still inherited by
// child processes, unlike the descriptors from make_pipe() and duplicate().
bool duplicate_onto(int fd, int onto) {
    int rc;
    do rc = ::dup2(fd, onto);
    while (rc < 0 && errno == EINTR);
    return rc >= 0;
}
std::ptrdiff_t read_some(int fd, void* buf, size_t n) {
    ssize_t got;
    do got = ::read(fd, buf, n);
    while (got < 0 && errno == EINTR);
    return got;
}
void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}
std::string last_error_text() { return errno_text(errno); }

}  // namespace descriptors

}  // namespace zavimage::platform
