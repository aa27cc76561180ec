// Which sectors an acquisition pass asks the unit for: the runs of the map
// still to be read (and the bad ones again with --retry-bad), each run one
// request.
#pragma once

#include <cstdint>
#include <vector>

#include "image/sector_map.h"

namespace zavimage {

// The first sector not received in [from, end), or end.
int64_t next_not_read(const SectorMap& map, int64_t from, int64_t end);

// The runs to request, adjoining wanted runs merged into one.
std::vector<SectorRun> runs_to_request(const SectorMap& map, bool retry_bad);

}  // namespace zavimage
