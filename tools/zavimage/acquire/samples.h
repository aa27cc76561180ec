// Where the checks of an image against the unit look: samples spread over
// what was received, asked for once each.
#pragma once

#include <cstdint>
#include <vector>

#include "image/sector_map.h"

namespace zavimage {

// Up to n runs of at most len sectors spread evenly over the sectors of map
// that are Good and lie in [from, to): the first and last such sectors
// included.
std::vector<SectorRun> spread_samples(const SectorMap& map, int64_t from, int64_t to, int n, int64_t len);

// The runs sorted and merged where they overlap or touch: each sector asked
// for once, so that what did not arrive is what the counts say.
std::vector<SectorRun> disjoint_runs(std::vector<SectorRun> runs);

}  // namespace zavimage
