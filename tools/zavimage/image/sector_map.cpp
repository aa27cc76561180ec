// Sector runs of an imaging range and their ddrescue-style mapfile text.
#include "image/sector_map.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <optional>

namespace zavimage {

// Keeps the state of a range's sectors as a map from the first LBA of a run to its end and state,
// and turns it into mapfile text and back. The runs tile the range without gaps and neighbours
// differ in state: set() cuts runs with split_at(), replaces what lies between the cuts and
// rejoins equal neighbours with merge_around(). format_mapfile() writes the header as comment
// lines and the runs as byte blocks. parse_mapfile() gathers both, checks them against each other
// and only then rebuilds the runs through set(). A count of zero or less leaves the map without
// runs.
SectorMap::SectorMap(int64_t first_lba, int64_t count) : m_first(first_lba), m_count(count) {
    if (count > 0) m_runs.emplace(first_lba, Span{first_lba + count, SectorState::NotRead});
}

// Makes lba the start of a run without changing the state of any sector. The two ends of the range
// are boundaries already, so they and anything beyond them return early, which also means
// upper_bound() below has a run before it.
void SectorMap::split_at(int64_t lba) {
    if (lba <= m_first || lba >= end_lba()) return;
    auto it = std::prev(m_runs.upper_bound(lba));
    if (it->first == lba) return;
    // The copy has to be taken before the end is cut, because the new run inherits the old end.
    // Splitting [0, 100) at 10 leaves [0, 10) and adds [10, 100) in the same state.
    const Span tail = it->second;
    it->second.end = lba;
    m_runs.emplace_hint(std::next(it), lba, tail);
}

// Joins the run starting at lba with its left and right neighbours where the states match. An lba
// that starts no run is ignored.
void SectorMap::merge_around(int64_t lba) {
    auto it = m_runs.find(lba);
    if (it == m_runs.end()) return;
    if (it != m_runs.begin()) {
        auto before = std::prev(it);
        if (before->second.state == it->second.state) {
            before->second.end = it->second.end;
            m_runs.erase(it);
            // The merged run now starts at the left neighbour, so the check of the right neighbour
            // must go on from there; the erased iterator is no longer valid.
            it = before;
        }
    }
    auto after = std::next(it);
    if (after != m_runs.end() && after->second.state == it->second.state) {
        it->second.end = after->second.end;
        m_runs.erase(after);
    }
}

// Gives the part of [lba, lba + count) inside the range a new state, whatever it was before. In an
// unread range [0, 100), set(10, 5, Good) yields [0, 10) unread, [10, 15) good and [15, 100)
// unread; a following set(15, 5, Good) grows the good run to [10, 20).
void SectorMap::set(int64_t lba, int64_t count, SectorState state) {
    if (count <= 0) return;
    const int64_t begin = std::max(lba, m_first);
    // lba + count cannot overflow for any range a mapfile can describe, but a
    // block from the network is not trusted: clamp before adding.
    const int64_t end = (lba > end_lba() - count) ? end_lba() : std::min(lba + count, end_lba());
    // A block wholly before or after the range ends up here with nothing left after clamping.
    if (begin >= end) return;
    split_at(begin);
    split_at(end);
    // After both splits a run starts at begin, and one starts at end unless that is the end of the
    // range. The erased span is therefore made of whole runs, and one run can take their place
    // without leaving a gap.
    auto first = m_runs.find(begin);
    auto last = m_runs.lower_bound(end);
    m_runs.erase(first, last);
    m_runs.emplace(begin, Span{end, state});
    merge_around(begin);
}

// Returns the whole run that contains lba, which may start before it. The lba must lie inside a
// non-empty range: the lookup takes the run before upper_bound(), and below the first run there is
// none.
SectorRun SectorMap::run_at(int64_t lba) const {
    auto it = std::prev(m_runs.upper_bound(lba));
    return {it->first, it->second.end - it->first, it->second.state};
}

SectorState SectorMap::at(int64_t lba) const {
    // Sectors outside the range count as not read. The check also keeps the lookup below from
    // stepping back in a map without runs.
    if (lba < m_first || lba >= end_lba()) return SectorState::NotRead;
    return std::prev(m_runs.upper_bound(lba))->second.state;
}

std::vector<SectorRun> SectorMap::runs() const {
    std::vector<SectorRun> out;
    out.reserve(m_runs.size());
    for (const auto& [start, span] : m_runs) out.push_back({start, span.end - start, span.state});
    return out;
}

int64_t SectorMap::count_in(SectorState state) const {
    int64_t n = 0;
    for (const auto& [start, span] : m_runs)
        if (span.state == state) n += span.end - start;
    return n;
}

// Runs are ordered by LBA, so the first match is the lowest unread sector. The end of the range as
// result means that none is left, which format_mapfile() uses as its test for a finished run.
int64_t SectorMap::first_not_read() const {
    for (const auto& [start, span] : m_runs)
        if (span.state == SectorState::NotRead) return start;
    return end_lba();
}

// Quotes text so that it fits on one mapfile line and unquote() can restore it byte for byte.
// Quotes and backslashes get a backslash, and bytes outside printable ASCII become \xNN, so a line
// feed is written as \x0A.
std::string quote_text(std::string_view raw) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s = "\"";
    for (char ch : raw) {
        // A plain char may be negative for bytes from 0x80 up, which would break the range test
        // and the index into kHex.
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            s.push_back('\\');
            s.push_back(ch);
        } else if (b >= 0x20 && b < 0x7F) {
            s.push_back(ch);
        } else {
            s += "\\x";
            s.push_back(kHex[b >> 4]);
            s.push_back(kHex[b & 0xF]);
        }
    }
    s.push_back('"');
    return s;
}

namespace {

// parse_mapfile() compares and cuts this prefix by its length of 11 characters, so that number
// must change along with the text.
constexpr const char* kKeyPrefix = "# zavimage ";

// Pads to at least eight digits: 512 becomes 0x00000200. Larger values simply grow longer.
std::string hex(int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64, static_cast<uint64_t>(v));
    return buf;
}

// Reverses quote_text(), and also takes lower-case hex digits. Anything that is not one complete
// quoted string gives nullopt.
std::optional<std::string> unquote(std::string_view q) {
    // The length test refuses a lone quote, which would otherwise pass as both the opening and the
    // closing one.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (size_t i = 0; i < q.size(); ++i) {
        const char ch = q[i];
        if (ch == '"') return std::nullopt;
        if (ch != '\\') {
            out.push_back(ch);
            continue;
        }
        // A backslash with nothing after it means that the final quote was itself escaped, so the
        // string was never closed.
        if (++i >= q.size()) return std::nullopt;
        if (q[i] == '"' || q[i] == '\\') {
            out.push_back(q[i]);
            continue;
        }
        if (q[i] != 'x') return std::nullopt;
        int value = 0;
        for (size_t k = 1; k <= 2; ++k) {
            if (i + k >= q.size()) return std::nullopt;
            const char h = q[i + k];
            int d;
            if (h >= '0' && h <= '9') d = h - '0';
            else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            else return std::nullopt;
            value = value * 16 + d;
        }
        out.push_back(static_cast<char>(value));
        // Here i stands on the x; two steps reach the last digit and the loop's own increment
        // moves past it.
        i += 2;
    }
    return out;
}


// Splits at runs of blanks and tabs, so column padding yields no empty tokens. The results are
// views into line and live only as long as its text.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

// A non-negative integer, decimal or 0x-prefixed hexadecimal, as ddrescue
// writes and reads them.
std::optional<int64_t> parse_number(std::string_view s) {
    int base = 10;
    // A bare "0x" is too short to match, stays decimal and is refused at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : s) {
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else return std::nullopt;
        // Tests before multiplying whether v * base + d would exceed the int64_t maximum. For
        // 9223372036854775807 the last step has v = 922337203685477580 and d = 7, which just fits;
        // with d = 8 the limit drops by one and the number is refused.
        if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base))
            return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return static_cast<int64_t>(v);
}

// Writes text that parse_mapfile() must be able to read back: the required zavimage comments come
// before the status line, and the blocks follow in LBA order without gaps.
std::string format_mapfile(const MapfileHeader& h, const SectorMap& map) {
    const int64_t ss = h.sector_size;
    const int64_t next = map.first_not_read();
    const bool finished = next == map.end_lba();
    std::string s;
    s += "# Mapfile. Created by zavimage\n";
    // One comment line whatever the arguments hold (case text may carry
    // line breaks): control characters are written as \xNN.
    std::string command_line;
    for (char ch : h.command_line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            command_line += buf;
        } else {
            command_line += ch;
        }
    }
    // This line and the two time lines are for people only. The parser skips them, so a parsed
    // header does not carry their values.
    s += "# Command line: " + command_line + "\n";
    s += "# Start time:   " + h.start_time + "\n";
    s += "# Current time: " + h.current_time + "\n";
    s += finished ? "# Finished\n" : "# Copying non-tried blocks... Pass 1 (forwards)\n";
    s += std::string(kKeyPrefix) + "zav_text1: " + quote_text(h.unit.zav_text1) + "\n";
    s += std::string(kKeyPrefix) + "zav_text2: " + quote_text(h.unit.zav_text2) + "\n";
    s += std::string(kKeyPrefix) + "source_text1: " + quote_text(h.unit.source_text1) + "\n";
    s += std::string(kKeyPrefix) + "source_text2: " + quote_text(h.unit.source_text2) + "\n";
    s += std::string(kKeyPrefix) + "first_lba: " + std::to_string(h.first_lba) + "\n";
    s += std::string(kKeyPrefix) + "sector_count: " + std::to_string(h.sector_count) + "\n";
    s += std::string(kKeyPrefix) + "sector_size: " + std::to_string(h.sector_size) + "\n";
    // Settings at their default are left out, and the parser fills in the same defaults. Changing
    // a default means changing it in both places.
    if (h.image_format != "raw") s += std::string(kKeyPrefix) + "image_format: " + h.image_format + "\n";
    if (h.split_bytes > 0) s += std::string(kKeyPrefix) + "split_bytes: " + std::to_string(h.split_bytes) + "\n";
    if (h.ewf_compression != "none") s += std::string(kKeyPrefix) + "ewf_compression: " + h.ewf_compression + "\n";
    if (h.ewf_segment_bytes > 0)
        s += std::string(kKeyPrefix) + "ewf_segment_bytes: " + std::to_string(h.ewf_segment_bytes) + "\n";
    // Window size, digest name and window digests are written together or not at all, since the
    // parser refuses one without the others it depends on.
    if (h.hash_window_bytes > 0) {
        s += std::string(kKeyPrefix) + "hash_window_bytes: " + std::to_string(h.hash_window_bytes) + "\n";
        s += std::string(kKeyPrefix) + "hash_window_digest: " + h.hash_window_digest + "\n";
        for (const auto& [index, hex] : h.window_digests)
            s += std::string(kKeyPrefix) + "window: " + std::to_string(index) + " " + hex + "\n";
    }
    s += "# current_pos  current_status  current_pass\n";
    // Positions are bytes from LBA 0, not from the start of the range. With 512-byte sectors and
    // sector 2048 as the first unread one, this gives 0x00100000 and a question mark.
    s += hex((finished ? map.end_lba() : next) * ss) + "     " + (finished ? "+" : "?") + "               1\n";
    s += "#      pos        size  status\n";
    // The state's own value is written as the status character, so each SectorState value has to
    // be a character that the parser's switch accepts.
    for (const SectorRun& r : map.runs())
        s += hex(r.lba * ss) + "  " + hex(r.count * ss) + "  " + static_cast<char>(r.state) + "\n";
    return s;
}

// Reads the text line by line and returns true only if the blocks cover the declared range
// exactly. On failure error says why, and out is left alone except for the range and sector size,
// which are set as soon as they are known.
bool parse_mapfile(std::string_view text, ParsedMapfile& out, std::string& error) {
    MapfileHeader h;
    std::optional<std::string> texts[4];
    std::optional<int64_t> first, count, size, split, segment, window;
    std::optional<std::string> format, compression, window_digest;
    std::map<int64_t, std::string> windows;
    bool status_line_seen = false;
    std::vector<SectorRun> runs;
    // Byte position at which the next block has to start; it moves forward with each accepted
    // block.
    int64_t expected_pos = -1;  // known once the range is known

    size_t line_no = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(line_no) + ": " + why;
        return false;
    };

    size_t pos = 0;
    // Equality lets an empty last line, or an empty text, enter once and leave through the break
    // below. A last line without a line feed is still parsed.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        // Dropping the carriage return lets files with CRLF line ends parse too.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty()) {
            if (nl == text.size()) break;
            continue;
        }

        if (line.front() == '#') {
            // Other comments, such as those ddrescue writes, are skipped. Only lines with the
            // zavimage prefix are held to a strict form.
            if (line.substr(0, 11) != kKeyPrefix) continue;
            std::string_view rest = line.substr(11);
            // The first separator ends the key, so a value may contain ": " itself.
            const size_t colon = rest.find(": ");
            if (colon == std::string_view::npos) return fail("malformed zavimage comment");
            const std::string_view key = rest.substr(0, colon);
            const std::string_view value = rest.substr(colon + 2);
            static constexpr std::array<std::string_view, 4> kTextKeys = {"zav_text1", "zav_text2",
                                                                          "source_text1", "source_text2"};
            const auto text_key = std::find(kTextKeys.begin(), kTextKeys.end(), key);
            if (text_key != kTextKeys.end()) {
                auto& slot = texts[text_key - kTextKeys.begin()];
                // A second value for a key is refused rather than letting the later one win, as it
                // could contradict the first.
                if (slot) return fail("repeated " + std::string(key));
                slot = unquote(value);
                if (!slot) return fail("malformed quoted text for " + std::string(key));
                continue;
            }
            std::optional<std::string>* word = key == "image_format"          ? &format
                                               : key == "ewf_compression"     ? &compression
                                               : key == "hash_window_digest" ? &window_digest
                                                                              : nullptr;
            if (word) {
                if (*word) return fail("repeated " + std::string(key));
                if (value.empty() || value.size() > 16 ||
                    value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos)
                    return fail("malformed " + std::string(key));
                *word = std::string(value);
                continue;
            }
            if (key == "window") {
                // "INDEX HEX"
                const size_t space = value.find(' ');
                // Without a space the whole value is taken as the index, and the empty digest then
                // causes the refusal.
                const auto index = parse_number(value.substr(0, std::min(space, value.size())));
                const std::string_view hex = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
                // Digests have to be lower-case hex of at most 128 digits, that is 64 bytes.
                if (!index || hex.empty() || hex.size() > 128 ||
                    hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
                    return fail("malformed window digest");
                if (!windows.emplace(*index, std::string(hex)).second) return fail("repeated window digest");
                continue;
            }
            std::optional<int64_t>* slot = key == "first_lba"      ? &first
                                           : key == "sector_count" ? &count
                                           : key == "sector_size"  ? &size
                                           : key == "split_bytes"  ? &split
                                           : key == "ewf_segment_bytes" ? &segment
                                           : key == "hash_window_bytes" ? &window
                                                                   : nullptr;
            // A new key in format_mapfile() needs a branch above as well, or maps that contain it
            // are refused here.
            if (!slot) return fail("unknown zavimage comment '" + std::string(key) + "'");
            if (*slot) return fail("repeated " + std::string(key));
            *slot = parse_number(value);
            if (!*slot) return fail("malformed number for " + std::string(key));
            continue;
        }

        const auto tok = tokens(line);
        // The first line that is not a comment is the status line; every later one is a block.
        if (!status_line_seen) {
            // current_pos current_status [current_pass]; checked for form only.
            if (tok.size() < 2 || tok.size() > 3 || !parse_number(tok[0]) || tok[1].size() != 1 ||
                std::string_view("?*/-FG+").find(tok[1][0]) == std::string_view::npos ||
                (tok.size() == 3 && !parse_number(tok[2])))
                return fail("malformed current_pos/current_status line");
            status_line_seen = true;
            // The block checks need the range and sector size, so these comments must stand before
            // the status line. The optional ones may also come later.
            if (!first || !count || !size || !texts[0] || !texts[1] || !texts[2] || !texts[3])
                return fail("mapfile lacks zavimage's unit, range or sector size comments");
            if (*size < 1 || *size > 65535) return fail("sector size out of range");
            if (*count < 1) return fail("sector count must be at least 1");
            if (split && (*split < *size || *split % *size != 0))
                return fail("split_bytes is not a whole number of sectors");
            // Dividing first keeps the test itself from overflowing and ensures that (first +
            // count) * size fits in int64_t for the products below. With 512-byte sectors, first +
            // count may reach 18014398509481983.
            if (*first > std::numeric_limits<int64_t>::max() / *size - *count)
                return fail("range too large");
            expected_pos = *first * *size;
            // Known from here on, also if a block below is refused, so that
            // the caller can name a range or sector size that differs.
            out.header.first_lba = *first;
            out.header.sector_count = *count;
            out.header.sector_size = static_cast<uint32_t>(*size);
            continue;
        }

        if (tok.size() != 3 || tok[2].size() != 1) return fail("expected 'pos size status'");
        const auto p = parse_number(tok[0]);
        const auto n = parse_number(tok[1]);
        if (!p || !n) return fail("malformed pos or size");
        // Rejects gaps, overlaps and blocks out of order in one test.
        if (*p != expected_pos) return fail("block does not start where the previous one ended");
        if (*n == 0 || *n % *size != 0 || *p % *size != 0) return fail("block is not whole sectors");
        // Subtracting the position avoids the sum p + n, which could overflow. In a range ending
        // at byte 2048, a block at 1536 may hold at most 512 bytes.
        if (*n > (*first + *count) * *size - *p) return fail("block runs past the end of the range");
        SectorState st;
        switch (tok[2][0]) {
            case '+': st = SectorState::Good; break;
            case '-': st = SectorState::Bad; break;
            // ddrescue's intermediate states all count as not read, so such sectors are read
            // again, and a map saved later shows them as a question mark.
            case '?':
            case '*':
            case '/': st = SectorState::NotRead; break;
            default: return fail("unknown block status '" + std::string(tok[2]) + "'");
        }
        runs.push_back({*p / *size, *n / *size, st});
        expected_pos = *p + *n;
    }

    if (!status_line_seen) {
        error = "no current_pos/current_status line";
        return false;
    }
    // Catches a map cut off after a complete line, whose blocks are valid but stop early.
    if (expected_pos != (*first + *count) * *size) {
        error = "blocks do not cover the whole range";
        return false;
    }
    // A split_bytes comment may also stand after the status line.
    if (split && (*split < *size || *split % *size != 0)) {
        error = "split_bytes is not a whole number of sectors";
        return false;
    }
    // The order follows kTextKeys, whose positions index texts.
    h.unit = {*texts[0], *texts[1], *texts[2], *texts[3]};
    h.first_lba = *first;
    h.sector_count = *count;
    h.sector_size = static_cast<uint32_t>(*size);
    h.image_format = format.value_or("raw");
    h.split_bytes = split.value_or(0);
    h.ewf_compression = compression.value_or("none");
    h.ewf_segment_bytes = segment.value_or(0);
    // Checked only now because this comment may stand anywhere in the text. A window size of zero
    // is refused too, so a size that is present is at least one sector.
    if (window && (*window < *size || *window % *size != 0)) {
        error = "hash_window_bytes is not a whole number of sectors";
        return false;
    }
    if (window.has_value() != window_digest.has_value() || (!window && !windows.empty())) {
        error = "window digests without their window size and digest";
        return false;
    }
    h.hash_window_bytes = window.value_or(0);
    h.hash_window_digest = window_digest.value_or("");
    if (h.hash_window_bytes > 0) {
        // Rounds up, as the last window may be shorter. A range of 2049 sectors of 512 bytes with
        // windows of 1048576 bytes has two windows, so 0 and 1 are the valid indexes.
        const int64_t n = (*count * *size + h.hash_window_bytes - 1) / h.hash_window_bytes;
        // The map is ordered by index, so checking the highest one covers them all.
        if (!windows.empty() && windows.rbegin()->first >= n) {
            error = "a window digest lies beyond the range";
            return false;
        }
    }
    h.window_digests = std::move(windows);
    out.header = std::move(h);
    out.map = SectorMap(*first, *count);
    // Going through set() joins neighbouring blocks that ended up in the same state, for example a
    // question mark block followed by an asterisk block.
    for (const SectorRun& r : runs) out.map.set(r.lba, r.count, r.state);
    return true;
}

}  // namespace zavimage
