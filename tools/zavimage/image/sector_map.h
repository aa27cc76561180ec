// Per-sector state of an imaging range, kept as runs, and its text form: the
// mapfile format of GNU ddrescue with zavimage's identification comments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavimage {

// The characters are those of a ddrescue mapfile.
enum class SectorState : char {
    NotRead = '?',  // not received yet
    Good = '+',     // received, status byte 0
    Bad = '-',      // received, status byte non-zero
};

struct SectorRun {
    int64_t lba;
    int64_t count;
    SectorState state;
    bool operator==(const SectorRun&) const = default;
};

// States of the sectors first_lba .. first_lba + count - 1, as maximal runs
// of equal state. Every sector starts NotRead.
class SectorMap {
public:
    SectorMap(int64_t first_lba, int64_t count);

    int64_t first_lba() const { return m_first; }
    int64_t count() const { return m_count; }
    int64_t end_lba() const { return m_first + m_count; }

    // Sets count sectors from lba; the part outside the range is ignored.
    void set(int64_t lba, int64_t count, SectorState state);
    SectorState at(int64_t lba) const;
    // The maximal run that holds lba (inside the range).
    SectorRun run_at(int64_t lba) const;
    std::vector<SectorRun> runs() const;
    int64_t count_in(SectorState state) const;
    // The first sector whose state is NotRead, or end_lba() when there is none.
    int64_t first_not_read() const;

private:
    void split_at(int64_t lba);
    void merge_around(int64_t lba);

    int64_t m_first;
    int64_t m_count;
    // Run start -> (run end, state); the runs tile the range without gaps.
    struct Span {
        int64_t end;
        SectorState state;
    };
    std::map<int64_t, Span> m_runs;
};

// The four texts of a unit's announcement, each cut at its terminator or at
// the end of its field.
struct UnitIdentity {
    std::string zav_text1;
    std::string zav_text2;
    std::string source_text1;
    std::string source_text2;
    bool operator==(const UnitIdentity&) const = default;
};

struct MapfileHeader {
    UnitIdentity unit;
    int64_t first_lba = 0;
    int64_t sector_count = 0;
    uint32_t sector_size = 512;
    // How the image is stored: "raw" unless a format says otherwise, and
    // the bytes per segment of a split image (0: one file). Written only
    // when they differ from those defaults.
    std::string image_format = "raw";
    int64_t split_bytes = 0;
    // E01 settings, written for an E01 only ("none", 0: the defaults).
    std::string ewf_compression = "none";
    int64_t ewf_segment_bytes = 0;
    // Digests of the windows of the range that arrived whole, keyed by the
    // window's index: kept with the map at every save, so that a resume can
    // check the image file against the data as they arrived.
    int64_t hash_window_bytes = 0;
    std::string hash_window_digest;
    std::map<int64_t, std::string> window_digests;
    // Informational lines; not read back.
    std::string command_line;
    std::string start_time;
    std::string current_time;
};

// Text of the mapfile: comments, the current_pos/current_status/current_pass
// line, then one "pos size status" line per run, positions and sizes in bytes
// of the unit's disk (lba * sector_size).
std::string format_mapfile(const MapfileHeader& header, const SectorMap& map);

struct ParsedMapfile {
    MapfileHeader header;
    SectorMap map{0, 0};
};

// Parses a mapfile written by format_mapfile. Returns false and a message
// naming the line on any deviation: missing identification, runs that do not
// tile the range exactly, sizes that are not whole sectors, unknown states.
// The ddrescue states '*' and '/' (tried but unfinished) read as NotRead.
// Once the identification has been read, out.header's range and sector size
// are set even when a later line is refused.
bool parse_mapfile(std::string_view text, ParsedMapfile& out, std::string& error);

// A non-negative integer, decimal or 0x-prefixed hexadecimal (as ddrescue
// writes them, and as the command line takes them); nullopt if it is not one
// or exceeds INT64_MAX.
std::optional<int64_t> parse_number(std::string_view s);

// Quoting of a unit text for the identification comments and for display:
// printable ASCII stays, '"' and '\\' are escaped, other bytes become \xNN.
std::string quote_text(std::string_view raw);

}  // namespace zavimage
