// The outcome of an acquisition as an examiner reads it: complete, complete
// with N bad sectors (every sector arrived, N with a non-zero status byte),
// or incomplete with the reason. A damaged disk is an outcome, not a failure:
// each has its own exit code.
//
//   verdict                      exit  progress word
//   complete                       0   done
//   complete, unit result != 0     1   done (every sector arrived with status 0)
//   complete with N bad sectors   13   bad-sectors
//   incomplete: destination full  12   failed
//   incomplete: image not written  5   failed
//   incomplete: interrupted        9   interrupted
//   incomplete: unit silent        8   timeout
//   incomplete: cancelled at unit  1   cancelled
//   incomplete: sectors missing   11   incomplete
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acquire/operation.h"
#include "image/sector_map.h"

namespace zavimage {

enum class Verdict { Complete, CompleteWithBad, Incomplete };

// What a session's end tells about the range.
struct SessionFacts {
    OperationOutcome end{OperationEnd::Ended, 0};  // the last request's end
    std::optional<uint32_t> unit_error;            // the first non-zero result of any request
    int64_t bad = 0;                               // sectors received with a non-zero status byte
    int64_t not_read = 0;                          // sectors never received
    std::vector<SectorRun> refused;                // still missing after the passes, the unit having ended a request with an error
    bool file_error = false;
    bool no_space = false;
    std::string file_error_text;
    int timeout_s = 0;
    std::string interrupted_by;  // who cancelled, when the parent said ("from the lab page by ADDR")
};

struct AcquisitionOutcome {
    Verdict verdict = Verdict::Incomplete;
    int64_t bad = 0;
    std::string reason;  // why incomplete; for a complete range an unexpected unit result
    int exit_code = 0;
    std::string progress_word;

    // "complete", "complete with bad sectors", "incomplete"
    std::string result_word() const;
    // "COMPLETE", "COMPLETE WITH 3 BAD SECTORS", "INCOMPLETE: the destination is full"
    std::string banner() const;
};

AcquisitionOutcome classify(const SessionFacts& facts);

// "1 sector", "3 sectors".
std::string sectors_text(int64_t n);

}  // namespace zavimage
