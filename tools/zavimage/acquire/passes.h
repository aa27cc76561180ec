// Which sectors an acquisition asks the unit for, and in how many passes:
// the runs of the map still to be read (and the bad ones again with
// --retry-bad), each run one request; then, as GNU ddrescue goes back for
// what is missing, each later pass asks once more for what is still missing
// of them: sectors lost at the tail of a stream, or after a unit's error
// that ended a read (the library ends a read at its error response and hands
// over every sector that arrived in sequence before it; an error that was a
// late reply of the request before costs one more request, never data, and
// a later pass waits for such replies before it asks after an error).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "acquire/operation.h"
#include "image/sector_map.h"

namespace zavimage {

// The first sector not received in [from, end), or end.
int64_t next_not_read(const SectorMap& map, int64_t from, int64_t end);

// The runs to request, adjoining wanted runs merged into one.
std::vector<SectorRun> runs_to_request(const SectorMap& map, bool retry_bad);

// What the passes did.
struct PassReport {
    int passes = 0;            // the first included
    int64_t requests = 0;      // in the passes after the first
    std::optional<uint32_t> unit_error;  // the first non-zero result of any request
    // What is still missing of the runs after the last pass, when the unit
    // ended a request with an error: the sectors it would not give.
    std::vector<SectorRun> refused;
};

// At most this many passes: one, and three more for what is still missing.
// After a unit's error the second pass asks for what is missing of each run
// in pieces (as ddrescue splits what its first pass left): the library ends
// a read at the unit's error response, and what arrived past a sector lost
// on the way then stays missing; pieces without the sector that makes the
// unit fail end as a success, and the library asks for what they lost.
constexpr int kMaxPasses = 4;
constexpr int kSplittingPass = 1;

// Reads `runs` in passes until nothing of them is missing or kMaxPasses.
// received: the map the sink keeps of what has arrived (NotRead: not yet). An interrupt, a silence past the timeout or a
// cancel at the unit ends the passes at once; the end of the last request
// is returned.
OperationOutcome read_in_passes(const std::vector<SectorRun>& runs, BlockSink& sink, const SectorMap& received,
                                std::chrono::seconds timeout, PassReport& report);

}  // namespace zavimage
