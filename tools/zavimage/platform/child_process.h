// A child zavimage for each unit of a several-unit read (the library holds one
// link per process): started with its own arguments, its standard error in a
// file, and a pipe on which it writes its progress lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavimage::platform {

// The running program's own file, to start children of it.
std::string own_executable_path();

class ChildProcess {
public:
    // Starts exe with args (argv[1..]). Every argument equal to
    // kProgressFdToken is replaced by the number of the descriptor, in the
    // child, of a pipe's write end whose read end read_progress() reads. The
    // child's standard error goes to stderr_path (appended to or replaced).
    // Throws FileError.
    static constexpr const char* kProgressFdToken = "{progress-fd}";
    // An argument equal to kControlFdToken is replaced likewise by the
    // child's descriptor of a pipe's read end whose write end this object
    // holds: interrupt() closes it, the child's cue to cancel and save (see
    // platform::interrupt_when_closed), and so does the end of this process
    // however it ends, so that no child reads on unwatched.
    static constexpr const char* kControlFdToken = "{control-fd}";
    static ChildProcess start(const std::string& exe, std::vector<std::string> args, const std::string& stderr_path,
                              bool append_stderr);

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();  // waits for a child still running

    // Blocks until the child writes; 0 once it has closed the pipe.
    size_t read_progress(char* buf, size_t n);
    // Asks the child to cancel and save, as Ctrl+C does: by closing the
    // control pipe when it has one (after writing `source`, who asks, on
    // it: see platform::interrupt_source), else (POSIX) by SIGINT. On
    // Windows the console's Ctrl+C reaches every process attached to it
    // already.
    void interrupt(const std::string& source = {});
    // The exit code once the child has ended; nullopt while it runs.
    std::optional<int> poll();
    int wait();

private:
    intptr_t m_process = -1;  // pid or process handle
    int m_progress_fd = -1;
    int m_control_fd = -1;  // our end of the control pipe, when there is one
    std::optional<int> m_exit;
};

}  // namespace zavimage::platform
