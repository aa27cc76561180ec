/*
 * Starts a child with posix_spawn and follows it to its exit code. start() makes the pipes, writes
 * the child's descriptor numbers into the arguments and hands the pid and the parent's pipe ends
 * to the returned object, which owns them from then on. read_progress() drains one pipe,
 * interrupt() uses the other or a signal, and poll() or wait() reaps the child. Once m_exit is set
 * the pid has been given up, so later calls neither wait for it nor signal it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/child_process.h"
#include "platform/platform.h"

extern char** environ;

namespace zavimage::platform {
namespace {

// The child's ends of its progress and control pipes.
constexpr int kChildProgressFd = 3;
// The two numbers follow directly on standard error, so one call can close everything above them
// in the child.
constexpr int kChildControlFd = 4;

// Takes the error as an argument because posix_spawn returns its error instead of setting errno,
// and clean-up calls may change errno first.
[[noreturn]] void fail(const std::string& what, int err) {
    throw FileError(what + ": " + std::strerror(err));
}

// A child ended by a signal gets 128 plus the signal's number, as shells report it: SIGKILL (9)
// gives 137, while exit(3) gives 3.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

std::string own_executable_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) fail("cannot find zavimage's own program file", errno);
    // readlink does not terminate the text, so its length has to come from n.
    return std::string(buf, static_cast<size_t>(n));
}

ChildProcess ChildProcess::start(const std::string& exe, std::vector<std::string> args,
                                 const std::string& stderr_path, bool append_stderr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe for a child's progress", errno);
    int control[2] = {-1, -1};
    for (auto& a : args) {
        if (a == kProgressFdToken) a = std::to_string(kChildProgressFd);
        if (a != kControlFdToken) continue;
        // The pipe is made at the first control token; a repeated token gets the same descriptor.
        if (control[0] < 0 && pipe2(control, O_CLOEXEC) != 0) {
            const int err = errno;
            close(fds[0]);
            close(fds[1]);
            fail("cannot make a pipe for a child's control", err);
        }
        a = std::to_string(kChildControlFd);
    }
    std::vector<char*> argv;
    std::string argv0 = exe;
    argv.push_back(argv0.data());
    // argv points into the strings of args, which must stay unchanged until posix_spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 clears close-on-exec on the child's copy only.
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildProgressFd);
    if (control[0] >= 0) posix_spawn_file_actions_adddup2(&actions, control[0], kChildControlFd);
    // Nothing else of ours reaches the child: a descriptor some thread has
    // open without close-on-exec (a connection the server accepted) would
    // otherwise live on in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, control[0] >= 0 ? kChildControlFd + 1 : kChildProgressFd + 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | (append_stderr ? O_APPEND : O_TRUNC), 0644);
    // A process group of its own: the terminal's Ctrl+C reaches only the
    // parent, which passes it on once (a second one would end the child
    // without saving its map). The default signal mask and actions.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    // A signal ignored here would stay ignored across exec, and interrupt() relies on SIGINT when
    // there is no control pipe.
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // As long as the parent held this write end, read_progress() would never see the end of the
    // pipe.
    close(fds[1]);
    if (control[0] >= 0) close(control[0]);
    if (rc != 0) {
        close(fds[0]);
        if (control[1] >= 0) close(control[1]);
        fail("cannot start '" + exe + "'", rc);
    }
    ChildProcess c;
    c.m_process = pid;
    c.m_progress_fd = fds[0];
    c.m_control_fd = control[1];
    return c;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_process(other.m_process), m_progress_fd(other.m_progress_fd), m_control_fd(other.m_control_fd),
      m_exit(other.m_exit) {
    other.m_process = -1;
    other.m_progress_fd = -1;
    other.m_control_fd = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The destructor waits for a running child, so assigning over one blocks until it has
        // ended.
        this->~ChildProcess();
        new (this) ChildProcess(std::move(other));
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (m_process > 0 && !m_exit) wait();
    if (m_progress_fd >= 0) close(m_progress_fd);
    if (m_control_fd >= 0) close(m_control_fd);
}

size_t ChildProcess::read_progress(char* buf, size_t n) {
    for (;;) {
        const ssize_t got = read(m_progress_fd, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return 0;
    }
}

void ChildProcess::interrupt(const std::string& source) {
    if (m_control_fd >= 0) {
        // A line is far below the pipe's buffer: the write does not wait.
        if (!source.empty()) platform::write_fd(m_control_fd, source + "\n");
        // The close is the child's cue, so the text naming the source has to be in the pipe before
        // it.
        close(m_control_fd);
        m_control_fd = -1;
    } else if (m_process > 0 && !m_exit) {
        kill(static_cast<pid_t>(m_process), SIGINT);
    }
}

std::optional<int> ChildProcess::poll() {
    if (m_exit || m_process <= 0) return m_exit;
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(m_process), &status, WNOHANG);
    // waitpid returns 0 while the child runs, which leaves m_exit empty.
    if (r == static_cast<pid_t>(m_process)) m_exit = exit_code_of(status);
    return m_exit;
}

int ChildProcess::wait() {
    while (!m_exit && m_process > 0) {
        int status = 0;
        // A signal handler may break off the wait, which is then repeated; any other error counts
        // as exit code 1, or the loop would not end.
        const pid_t r = waitpid(static_cast<pid_t>(m_process), &status, 0);
        if (r == static_cast<pid_t>(m_process)) m_exit = exit_code_of(status);
        else if (r < 0 && errno != EINTR) m_exit = 1;
    }
    return m_exit.value_or(1);
}

}  // namespace zavimage::platform
