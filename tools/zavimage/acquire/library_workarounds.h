// Work-arounds for the library's behaviour after the unit ends a read with an
// error, in one place so that they go together once the library no longer
// needs them:
//  - the library keeps back the block it was filling when the error came, so
//    the sectors just before the error point never arrive: read_run() asks
//    for the rest of the run again in smaller pieces;
//  - the library takes an error that comes soon after the previous
//    operation's end for a late reply to that one: pause_after_error() waits
//    before the next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "acquire/operation.h"
#include "image/sector_map.h"

namespace zavimage {

struct RetryReport {
    int64_t requests = 0;
    std::vector<int64_t> refused;  // sectors the unit refused alone
};

// Reads one run; after a unit error, the rest of it in smaller requests.
// received: the sink's map of what has arrived (NotRead: not yet). Returns
// the first unit error (or the end that stopped the retries).
OperationOutcome read_run(const SectorRun& run, BlockSink& sink, const SectorMap& received,
                          std::chrono::seconds timeout, RetryReport& report);

}  // namespace zavimage
