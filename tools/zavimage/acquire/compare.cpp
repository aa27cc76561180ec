// Sector-by-sector comparison of the unit's data with an image.
#include "acquire/compare.h"

#include "ZavAPI.h"
#include "acquire/sinks.h"
#include "platform/platform.h"
#include "report/progress.h"

namespace zavimage {

// Reads the given runs from the unit through a VerifySink and gathers its tallies into one
// Comparison. The sink's own map goes to read_in_passes as the record of arrivals, so later passes
// ask only for what that map still lists as NotRead.
Comparison compare_with_unit(ImageSink& image, int64_t lba, int64_t count, const std::vector<SectorRun>& runs,
                             const SectorMap* skip, Progress* progress, std::chrono::seconds timeout) {
    Comparison c;
    for (const SectorRun& r : runs) c.requested += r.count;
    Progress silent(c.requested * kSectorSize, 0, -1, false, false);
    VerifySink sink(image, lba, count, progress ? *progress : silent, skip);
    // Blocks left on the queue by an earlier operation would otherwise be drained into this sink.
    RemoveAllBlocks();
    c.end = read_in_passes(runs, sink, sink.compared(), timeout, c.passes);
    c.unit_error = c.passes.unit_error;
    c.received = sink.received();
    c.differing = sink.differing();
    c.not_compared = sink.not_compared();
    c.ignored_blocks = sink.ignored();
    for (const SectorRun& r : sink.compared().runs()) {
        // Bad in this map stands for a differing sector; a first run of 25 yields its first ten
        // LBAs.
        for (int64_t i = 0; r.state == SectorState::Bad && i < r.count && c.first_differing.size() < 10; ++i)
            c.first_differing.push_back(r.lba + i);
        if (c.first_differing.size() >= 10) break;
    }
    c.last_data = sink.last_data();
    return c;
}

}  // namespace zavimage
