// The last error an acquisition's audit log (IMAGE.log.gz) tells, for the
// lab page: the text after the last "TIME zavimage: error: " line, as zcat
// reads the file (member after member, up to a cut-off or damaged end).
//
// A log only grows while its acquisition runs (a resume first trims a
// cut-off last member), so LastErrors remembers, per file, how far it read
// (the end of the last whole member), what it found up to there and the
// bytes just before that point: a later call unpacks only what follows them
// (what was appended since, and a cut-off member again), and the whole file
// when those bytes are no longer there (a log written anew). No file time
// is trusted. The answer is the one a full reading gives.
//
// Thread-safety: LastErrors may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace zavimage::serve {

// Reads the whole file; "" when it has no error line or cannot be read.
std::string last_error_in_log(const std::filesystem::path& log);

class LastErrors {
public:
    std::string of(const std::filesystem::path& log);
    // The compressed bytes the last call to of() unpacked (for the tests).
    int64_t last_unpacked() const;

    // The part of a line kept (an error's text is short; the rest of a
    // longer line does not change whether it is one).
    static constexpr size_t kLineCap = 4096;

    struct Scan {
        std::string last;      // the error found so far
        std::string line;      // the line begun and not yet ended, up to kLineCap
    };

private:
    struct Known {
        int64_t whole = 0;     // read up to here: the end of a whole member
        std::string before;    // the bytes of the file just before `whole`
        Scan scan;             // the state there
    };
    mutable std::mutex m_mu;
    std::map<std::filesystem::path, Known> m_known;  // guarded by m_mu
    int64_t m_last_unpacked = 0;                     // guarded by m_mu
};

}  // namespace zavimage::serve
