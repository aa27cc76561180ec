// The unit's sectors read again and compared with an image, sector by
// sector: 'zavimage verify', --verify of a damaged disk (its good sectors
// only), and the resume's checks that the unit still holds the image's disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "acquire/operation.h"
#include "acquire/passes.h"
#include "image/image_sink.h"
#include "image/sector_map.h"
#include "report/progress.h"

namespace zavimage {

struct Comparison {
    int64_t requested = 0;     // sectors asked for
    int64_t received = 0;      // of them, arrived
    int64_t differing = 0;     // received, compared, different
    int64_t not_compared = 0;  // received with a non-zero status byte, or bad in `skip`
    std::vector<int64_t> first_differing;  // up to 10 LBAs
    OperationOutcome end{OperationEnd::Ended, 0};  // of the last request
    std::optional<uint32_t> unit_error;            // the first non-zero result
    PassReport passes;
    int64_t ignored_blocks = 0;
    std::chrono::steady_clock::time_point last_data;

    int64_t not_received() const { return requested - received; }
    int64_t compared() const { return received - not_compared; }
};

// Reads each run of `runs` (inside [lba, lba + count), where image byte 0
// holds sector lba), in passes as a read does, and compares what arrives
// with the image. progress (may be null)
// counts the sectors that arrived; the caller draws its last line.
Comparison compare_with_unit(ImageSink& image, int64_t lba, int64_t count, const std::vector<SectorRun>& runs,
                             const SectorMap* skip, Progress* progress, std::chrono::seconds timeout);

}  // namespace zavimage
