// The audit log beside an image, IMAGE.log.gz: every message zavimage prints and
// every line the library writes, each with its UTC time, appended session
// after session. A child of a several-unit read has its standard error in
// that file already (its parent opened it), and writes the same lines there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zavimage::audit_log {

// Starts the log at path: a new file, or appended to (a resumed acquisition).
// Throws platform::FileError.
void open(const std::string& path, bool append);
// The log is standard error itself: messages are written once, with their time.
void open_on_stderr();
bool is_on_stderr();
bool is_open();
// One line from "zavimage" or the "library"; a no-op while no log is open.
void line(const char* source, const std::string& text);
// A log cut off (its process killed) ends in a part of a gzip member, after
// which zcat would read nothing more: trimmed to its whole members before it
// is appended to (by open(), or by a parent before a resumed child's
// standard error is opened on it).
void trim_to_whole_members(const std::string& path);
int64_t whole_members_size(const std::string& path);
// Whether a zavimage line begins a session (a read's or a write's): a
// folded run's references to the library's gaps start anew after it.
bool starts_session(const std::string& text);
// Reads a log's text back as the lines that were written: a folded run
// becomes its lines again (each with the time its run began), a line as it
// came loses its wrapping; other lines stay as they are (a run that does
// not read, changed by hand, too).
class Unfolder {
public:
    Unfolder();
    ~Unfolder();
    Unfolder(const Unfolder&) = delete;
    Unfolder& operator=(const Unfolder&) = delete;
    // One line of the log's text, without its line end: appends the lines
    // it stands for ("TIME SOURCE: TEXT").
    void take(const std::string& line, std::vector<std::string>& out);

private:
    struct State;
    std::unique_ptr<State> m_state;
};
// Flushes and closes the log file; later lines go nowhere (on standard
// error they still go there).
void close() noexcept;

}  // namespace zavimage::audit_log
