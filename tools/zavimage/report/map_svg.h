// A picture of an acquisition: the range as rows of cells, each cell coloured
// by the worst state of the bytes it covers (bad over unfinished over unread
// over good), so that one bad sector on a 1 TB disk still shows as a whole
// cell. Every drawn rectangle names the exact bytes it covers
// (data-pos/data-bytes), and the rectangles tile the range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/sector_map.h"

namespace zavimage {

// A run of a GNU ddrescue mapfile, in bytes, with its status character:
// '+' finished, '-' bad, '?' not tried, '*' not trimmed, '/' not scraped.
struct MapfileRun {
    int64_t pos;
    int64_t size;
    char status;
};

struct DrawnRange {
    int64_t pos = 0;    // first byte of the range
    int64_t bytes = 0;  // its length
    uint32_t sector_size = 512;
    std::vector<MapfileRun> runs;  // tiling [pos, pos + bytes) in order
};

// Any GNU ddrescue mapfile (comments, the status line, then "pos size
// status" lines). Runs must be in order without overlap; a gap between two
// runs is taken as not tried. Returns false and a message naming the line.
bool parse_ddrescue_mapfile(std::string_view text, DrawnRange& out, std::string& error);

// The same picture for a map zavimage keeps in memory.
DrawnRange drawn_range(const SectorMap& map, uint32_t sector_size);

// A standalone SVG document (no script, no external reference). title is
// shown above the map; it is escaped.
std::string render_map_svg(const DrawnRange& range, const std::string& title);

// Text escaped for XML character data and attribute values.
std::string xml_escape(std::string_view s);

}  // namespace zavimage
