/*
 * Turns progress text, sector runs and a unit's source texts into the small values a page can
 * show. The three functions share no state and do not call one another. Input that does not fit is
 * skipped, not reported: the caller sees a missing key, an empty summary or nullopt.
 */
#include "serve/live_state.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zavimage::serve {

std::map<std::string, std::string> parse_progress_line(std::string_view line) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view item = line.substr(at, end - at);
        const size_t eq = item.find('=');
        // Items without '=' or with an empty key are dropped, doubled spaces among them; a
        // repeated key keeps its last value.
        if (eq != std::string_view::npos && eq > 0) out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

MapSummary summarize_map(const SectorMap& map, size_t cells) {
    MapSummary s;
    const int64_t n = map.count();
    if (n <= 0 || cells == 0) return s;
    // Never more cells than sectors: a cell without any would keep 0 in seen and come out as '*'.
    cells = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cells), n));
    enum : unsigned { kGood = 1, kBad = 2, kUnread = 4 };
    std::vector<unsigned> seen(cells, 0);
    // Cell c holds the sectors [c*n/cells, (c+1)*n/cells) of the range.
    auto cell_of = [&](int64_t offset) {
        // With n = 10 and 4 cells, offset 7 gives 28 / 10, cell 2. The product can outgrow 64
        // bits.
        return static_cast<size_t>(static_cast<__int128>(offset) * static_cast<int64_t>(cells) / n);
    };
    for (const SectorRun& r : map.runs()) {
        const unsigned flag = r.state == SectorState::Good ? kGood : r.state == SectorState::Bad ? kBad : kUnread;
        (r.state == SectorState::Good ? s.good : r.state == SectorState::Bad ? s.bad : s.unread) += r.count;
        const int64_t first = r.lba - map.first_lba();
        const size_t c0 = cell_of(first), c1 = cell_of(first + r.count - 1);
        for (size_t c = c0; c <= c1 && c < cells; ++c) seen[c] |= flag;
    }
    s.cells.reserve(cells);
    // Bad outranks the rest; good and unread together make 5, which equals neither flag and so
    // gives '*'.
    for (unsigned f : seen)
        s.cells += (f & kBad) ? '-' : f == kGood ? '+' : f == kUnread ? '?' : '*';
    return s;
}

std::optional<int64_t> announced_sectors(const UnitIdentity& unit) {
    for (const std::string* text : {&unit.source_text2, &unit.source_text1}) {
        const std::string_view t = *text;
        const size_t word = t.find(" sectors");
        if (word == std::string_view::npos || word == 0) continue;
        size_t first = word;
        while (first > 0 && t[first - 1] >= '0' && t[first - 1] <= '9') --first;
        // A whole number that stands alone: "131072 sectors", not "x131072 sectors".
        if (first == word || word - first > 18 || (first > 0 && t[first - 1] != ' ' && t[first - 1] != ',')) continue;
        // At most 18 digits get here, so stoll cannot overflow; a zero moves on to the next text.
        const int64_t n = std::stoll(std::string(t.substr(first, word - first)));
        if (n > 0) return n;
    }
    return std::nullopt;
}

}  // namespace zavimage::serve
