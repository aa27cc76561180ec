// What the page shows of a running acquisition, made from what the child
// leaves behind: its progress lines (key=value, as --progress-fd writes them)
// and its mapfile, which it replaces about once a second.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "image/sector_map.h"

namespace zavimage::serve {

// "bytes=1 total=2 status=active" -> {bytes: 1, total: 2, status: active}.
std::map<std::string, std::string> parse_progress_line(std::string_view line);

struct MapSummary {
    int64_t good = 0, bad = 0, unread = 0;
    // One character per cell of the range, in LBA order: '+' every sector
    // read, '-' some sector bad, '*' partly read, '?' nothing read yet. A
    // bad sector shows however large the range.
    std::string cells;
};

MapSummary summarize_map(const SectorMap& map, size_t cells);

// The disk's size in sectors when the unit announces it in a source text
// ("67108864 bytes, 131072 sectors"); nullopt when neither text says.
std::optional<int64_t> announced_sectors(const UnitIdentity& unit);

}  // namespace zavimage::serve
