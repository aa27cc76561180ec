/*
 * Starts a child with _wspawnv and follows it through its process handle. The C runtime passes
 * inheritable descriptors on under their own numbers, so start() duplicates the child's pipe ends,
 * writes those numbers into the arguments and closes the duplicates after the start. Standard
 * error is redirected in this process around the spawn and then restored. The returned object owns
 * the handle and the parent's pipe ends until its destructor, which waits for the child first.
 */
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/child_process.h"
#include "platform/platform.h"

namespace zavimage::platform {
namespace {

// Reads errno at the time of the call, so a caller that cleans up after a failed start puts the
// saved value back first.
[[noreturn]] void fail(const std::string& what) { throw FileError(what + ": " + std::strerror(errno)); }

// UTF-8 to UTF-16: the first call measures, the second fills. The empty string is handled apart
// because MultiByteToWideChar fails on a length of 0.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One argument as CommandLineToArgvW reads it back: quotes around it, and
// backslashes doubled only where a quote follows them.
std::wstring quoted(const std::wstring& a) {
    // _wspawnv joins the arguments with spaces, so an empty one needs its quotes or it would
    // vanish from the child's command line.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // A backslash followed by a quote is written as three backslashes and the quote (2 * 1 +
        // 1): the child reads two of them as one backslash and the third as the quote's escape.
        // Before any other character the count stays as it was.
        q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    // The closing quote follows these, so they are doubled: one trailing backslash becomes two and
    // does not escape that quote.
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

}  // namespace

std::string own_executable_path() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]));
    // A result as large as the buffer means that the path was cut off.
    if (n == 0 || n >= sizeof buf / sizeof buf[0]) throw FileError("cannot find zavimage's own program file");
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), len, nullptr, nullptr);
    return s;
}

ChildProcess ChildProcess::start(const std::string& exe, std::vector<std::string> args,
                                 const std::string& stderr_path, bool append_stderr) {
    // Both ends private to this process; the child's copy of the write end
    // is the one inheritable duplicate, which the C runtime hands over by number.
    int fds[2];
    if (_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0) fail("cannot make a pipe for a child's progress");
    // _dup returns an inheritable descriptor even though the pipe was made with _O_NOINHERIT.
    const int child_end = _dup(fds[1]);
    _close(fds[1]);
    if (child_end < 0) {
        _close(fds[0]);
        fail("cannot make a pipe for a child's progress");
    }
    // The control pipe likewise: the child inherits a duplicate of the read
    // end, we keep the write end.
    int control[2] = {-1, -1}, control_child_end = -1;
    for (auto& a : args) {
        if (a == kProgressFdToken) a = std::to_string(child_end);
        if (a != kControlFdToken) continue;
        // control[0] keeps its number after it is closed below, so a repeated token finds the pipe
        // made and reuses control_child_end.
        if (control[0] < 0) {
            if (_pipe(control, 4096, _O_BINARY | _O_NOINHERIT) != 0 || (control_child_end = _dup(control[0])) < 0) {
                for (int fd : {fds[0], child_end, control[0], control[1]})
                    if (fd >= 0) _close(fd);
                fail("cannot make a pipe for a child's control");
            }
            _close(control[0]);
        }
        a = std::to_string(control_child_end);
    }

    // Opened before standard error is touched, so a failure here has only the pipes to clean up.
    const int log = _wopen(wide(stderr_path).c_str(),
                           _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (append_stderr ? _O_APPEND : _O_TRUNC),
                           _S_IREAD | _S_IWRITE);
    if (log < 0) {
        for (int fd : {fds[0], child_end, control_child_end, control[1]})
            if (fd >= 0) _close(fd);
        fail("cannot open '" + stderr_path + "'");
    }
    // The child's standard error is ours at the moment it starts: point
    // ours at the log for that moment. Children start one after another.
    std::fflush(stderr);
    const int saved = _dup(2);
    _dup2(log, 2);
    _close(log);

    std::vector<std::wstring> wargs;
    wargs.push_back(quoted(wide(exe)));
    for (const auto& a : args) wargs.push_back(quoted(wide(a)));
    std::vector<const wchar_t*> argv;
    for (const auto& w : wargs) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // The program's path goes in unquoted; only the entries of argv become part of the command
    // line.
    const std::wstring wexe = wide(exe);
    const intptr_t h = _wspawnv(_P_NOWAIT, wexe.c_str(), argv.data());
    // Kept because the calls that restore standard error and close descriptors may change errno.
    const int spawn_errno = errno;

    _dup2(saved, 2);
    _close(saved);
    // The parent must not keep a write end, or _read would never report the end of the pipe.
    _close(child_end);
    if (control_child_end >= 0) _close(control_child_end);
    if (h == -1) {
        _close(fds[0]);
        if (control[1] >= 0) _close(control[1]);
        errno = spawn_errno;
        fail("cannot start '" + exe + "'");
    }
    ChildProcess c;
    c.m_process = h;
    c.m_progress_fd = fds[0];
    c.m_control_fd = control[1];
    return c;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_process(other.m_process), m_progress_fd(other.m_progress_fd), m_control_fd(other.m_control_fd),
      m_exit(other.m_exit) {
    // With -1 in place the moved-from object's destructor neither waits nor closes anything.
    other.m_process = -1;
    other.m_progress_fd = -1;
    other.m_control_fd = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        this->~ChildProcess();
        new (this) ChildProcess(std::move(other));
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (m_process != -1) {
        if (!m_exit) wait();
        // The handle stays open after the child has ended and its code is known, so it is closed
        // in either case.
        CloseHandle(reinterpret_cast<HANDLE>(m_process));
    }
    if (m_progress_fd >= 0) _close(m_progress_fd);
    if (m_control_fd >= 0) _close(m_control_fd);
}

size_t ChildProcess::read_progress(char* buf, size_t n) {
    const int got = _read(m_progress_fd, buf, static_cast<unsigned>(n));
    // An error (-1) is reported like the end of the pipe, so a loop that reads until 0 ends on
    // both.
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void ChildProcess::interrupt(const std::string& source) {
    // Without a control pipe this does nothing.
    if (m_control_fd >= 0) {
        // A line is far below the pipe's buffer: the write does not wait.
        if (!source.empty()) platform::write_fd(m_control_fd, source + "\n");
        _close(m_control_fd);
        m_control_fd = -1;
    }
}

std::optional<int> ChildProcess::poll() {
    if (m_exit || m_process == -1) return m_exit;
    const HANDLE h = reinterpret_cast<HANDLE>(m_process);
    DWORD code = 0;
    // The wait with timeout 0 comes first because GetExitCodeProcess reports STILL_ACTIVE (259)
    // for a running process, which looks like an exit code.
    if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code)) m_exit = static_cast<int>(code);
    return m_exit;
}

int ChildProcess::wait() {
    if (!m_exit && m_process != -1) {
        const HANDLE h = reinterpret_cast<HANDLE>(m_process);
        // Stays 1 if the exit code cannot be read, so that the child does not pass for successful.
        DWORD code = 1;
        WaitForSingleObject(h, INFINITE);
        GetExitCodeProcess(h, &code);
        m_exit = static_cast<int>(code);
    }
    return m_exit.value_or(1);
}

}  // namespace zavimage::platform
