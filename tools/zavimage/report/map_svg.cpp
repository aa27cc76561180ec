/*
 * Turns the state of an acquisition into an SVG picture. A range can come from the text of a
 * ddrescue mapfile or from a SectorMap; both become a DrawnRange, a span of bytes cut into runs
 * with one status character each, which the renderer then divides into cells. The renderer walks
 * the runs once from front to back, so they must be in ascending order. xml_escape lives here as
 * well and also serves the HTML pages.
 */
#include "report/map_svg.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace zavimage {
namespace {

// Display classes, in the order a cell shows the worst of them.
enum Kind { kGood = 0, kUnread = 1, kUnfinished = 2, kBad = 3, kKinds = 4 };

// The name goes into the data-state attributes, the label into the legend and tooltips, and the
// fill is shared by cells, legend and bad marks.
struct KindStyle {
    const char* name;
    const char* label;
    const char* fill;
};
// Indexed by Kind, so the entries must stay in the order of the enum.
constexpr std::array<KindStyle, kKinds> kStyles = {{
    {"good", "read", "#2ca02c"},
    {"unread", "not read", "#c7c7c7"},
    {"unfinished", "tried, not finished", "#ff9f1c"},
    {"bad", "bad", "#d62728"},
}};

// Both '*' and '/' count as tried but not finished. Any character not listed, '?' among them, is
// shown as not read, never as good.
Kind kind_of(char status) {
    switch (status) {
        case '+': return kGood;
        case '-': return kBad;
        case '*': case '/': return kUnfinished;
        default: return kUnread;
    }
}

// Keeps about three significant digits: 1536 gives "1.50 KiB", 15360 gives "15.0 KiB" and
// 157286400 gives "150 MiB". Below 1024 the exact count is printed. The limit of 6 is the last
// index of the unit table.
std::string human_bytes(int64_t n) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    char buf[48];
    if (u == 0) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    else std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

std::string num(int64_t v) { return std::to_string(v); }

// The carriage return is removed only at the end, which lets mapfiles with CRLF line ends parse
// like the others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The pieces are views into the line and last only as long as its text. Repeated or trailing
// blanks give no empty field, so callers can rely on the count.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

std::string xml_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Where char is signed, UTF-8 bytes would be negative and be replaced as controls in the
        // default branch; the cast lets them through unchanged.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // Control characters are not allowed in XML 1.0, even escaped.
                if (u < 0x20 && c != '\t' && c != '\n') out += "\xef\xbf\xbd";
                else out += c;
        }
    }
    return out;
}

// The first line that is neither blank nor a comment must be the status line, and every later one
// a run. On failure error names the problem and out may hold the runs read so far, so it is usable
// only after a true result.
bool parse_ddrescue_mapfile(std::string_view text, DrawnRange& out, std::string& error) {
    out = DrawnRange{};
    bool status_line_seen = false;
    int line_no = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // A last line without a newline is still read, and the emptied view then ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        if (line.empty() || line.front() == '#') continue;
        const auto f = fields(line);
        const std::string where = "line " + std::to_string(line_no) + ": ";
        if (!status_line_seen) {
            // current_pos current_status [current_pass]
            if (f.size() < 2 || !parse_number(f[0])) {
                error = where + "expected the status line 'current_pos current_status'";
                return false;
            }
            status_line_seen = true;
            continue;
        }
        // The order of the tests matters: f[2][0] is read only once three fields and a
        // one-character status are known to exist.
        if (f.size() != 3 || f[2].size() != 1 || std::string_view("?*/-+").find(f[2][0]) == std::string_view::npos) {
            error = where + "expected 'pos size status' with status one of ? * / - +";
            return false;
        }
        const auto pos = parse_number(f[0]);
        const auto size = parse_number(f[1]);
        // Written as a subtraction so that the test itself cannot overflow. It also guarantees
        // that pos + size fits for the sums made from stored runs later.
        if (!pos || !size || *size <= 0 || *pos > INT64_MAX - *size) {
            error = where + "position or size is not a number, or the run is empty or too large";
            return false;
        }
        if (!out.runs.empty()) {
            const auto& last = out.runs.back();
            const int64_t end = last.pos + last.size;
            if (*pos < end) {
                error = where + "the run overlaps or precedes the one before it";
                return false;
            }
            // A gap becomes a run of state '?'. After a run of 1024 bytes at 0, one at 4096 first
            // adds a filler at 1024 of 3072 bytes. The runs therefore touch each other, and the
            // first and last alone give the bounds of the range.
            if (*pos > end) out.runs.push_back({end, *pos - end, '?'});
        }
        out.runs.push_back({*pos, *size, f[2][0]});
    }
    if (!status_line_seen) {
        error = "no status line: not a ddrescue mapfile";
        return false;
    }
    if (out.runs.empty()) {
        error = "the mapfile has no runs";
        return false;
    }
    out.pos = out.runs.front().pos;
    out.bytes = out.runs.back().pos + out.runs.back().size - out.pos;
    // Sector numbers are shown when every run is whole 512-byte sectors.
    const bool whole = std::all_of(out.runs.begin(), out.runs.end(),
                                   [](const MapfileRun& r) { return r.pos % 512 == 0 && r.size % 512 == 0; });
    out.sector_size = whole ? 512 : 1;
    return true;
}

// Sectors become bytes: 2 sectors at LBA 10 of 512 bytes are 1024 bytes at 5120. The state is cast
// straight to the status character, so the values of SectorState must be the characters kind_of
// knows.
DrawnRange drawn_range(const SectorMap& map, uint32_t sector_size) {
    DrawnRange r;
    r.sector_size = sector_size;
    r.pos = map.first_lba() * sector_size;
    r.bytes = map.count() * sector_size;
    for (const auto& run : map.runs())
        r.runs.push_back({run.lba * sector_size, run.count * sector_size, static_cast<char>(run.state)});
    return r;
}

std::string render_map_svg(const DrawnRange& range, const std::string& title) {
    constexpr int kCols = 200, kMaxRows = 10, kCellW = 4, kRowH = 22, kRowGap = 9, kLeft = 96;
    constexpr int kWidth = kLeft + kCols * kCellW + 24;
    // Falls back to single bytes when the range is not a whole number of sectors; labels then say
    // "byte" instead of "LBA".
    const int64_t unit = range.sector_size > 1 && range.bytes % range.sector_size == 0 ? range.sector_size : 1;
    const int64_t units = range.bytes / unit;
    // One cell per unit up to 2000 cells. An empty range still gets one cell, which keeps the
    // division in boundary() away from zero.
    const int64_t cells = std::min<int64_t>(kCols * kMaxRows, std::max<int64_t>(units, 1));
    const int rows = static_cast<int>((cells + kCols - 1) / kCols);
    // Start of cell i in bytes, computed from the whole range so that rounding does not add up.
    // With 5000 units in 2000 cells the first boundaries fall at 0, 2, 5 and 7 units, and
    // boundary(cells) is exactly the end of the range. The product is taken in 128 bits because a
    // cell index times a large byte count can exceed 64.
    auto boundary = [&](int64_t i) {
        return range.pos + static_cast<int64_t>(static_cast<unsigned __int128>(i) * units / cells) * unit;
    };

    std::array<int64_t, kKinds> totals{};
    for (const auto& r : range.runs) totals[kind_of(r.status)] += r.size;

    const int header_h = 78;
    const int map_h = rows * (kRowH + kRowGap);
    std::vector<const MapfileRun*> bad;
    for (const auto& r : range.runs)
        if (r.status == '-') bad.push_back(&r);
    constexpr size_t kBadListed = 12;
    const size_t bad_lines = std::min(bad.size(), kBadListed) + (bad.size() > kBadListed ? 1 : 0);
    // The height is written into the opening tag, so the list at the bottom has to be measured
    // first. 20 bad runs take a heading, 12 entries and one closing line: 14 lines of 16. A line
    // added to that list must be counted here too.
    const int height = header_h + map_h + 40 + static_cast<int>(bad_lines + (bad.empty() ? 0 : 1)) * 16 + 10;

    auto where = [&](int64_t byte) {
        if (unit > 1) return "LBA " + num(byte / unit);
        return "byte " + num(byte);
    };

    std::string s;
    s.reserve(64 * 1024);
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" + num(height) +
         "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
         "\" font-family=\"sans-serif\" font-size=\"12\" data-pos=\"" + num(range.pos) + "\" data-bytes=\"" +
         num(range.bytes) + "\">\n";
    s += "<title>" + xml_escape(title) + "</title>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"12\" y=\"20\" font-size=\"15\" font-weight=\"bold\">" + xml_escape(title) + "</text>\n";
    // The range's end at the right edge: a picture cut off on the right
    // (a page too narrow for it) loses this text first.
    s += "<text x=\"" + num(kWidth - 12) + "\" y=\"20\" text-anchor=\"end\" class=\"range-end\">to " +
         where(range.pos + range.bytes - unit) + "</text>\n";
    // The size is that of the first cell; others may differ by one unit when the units do not
    // divide evenly, hence "or so".
    s += "<text x=\"12\" y=\"38\">" + xml_escape(human_bytes(range.bytes)) + " from " + where(range.pos) +
         "; each cell " + xml_escape(human_bytes(boundary(1) - boundary(0))) +
         (cells < units ? " or so, coloured by the worst state inside it" : "") + "</text>\n";
    // Legend with the share of each state.
    int lx = 12;
    for (int k : {kGood, kBad, kUnfinished, kUnread}) {
        const double pct = range.bytes ? 100.0 * static_cast<double>(totals[k]) / static_cast<double>(range.bytes) : 0;
        char share[32];
        // A share too small for two decimals is shown as below 0.01%, so a single bad sector on a
        // large disk does not read as zero.
        std::snprintf(share, sizeof share, pct > 0 && pct < 0.01 ? "<0.01%%" : "%.2f%%", pct);
        std::string label = std::string(kStyles[k].label) + ": " + human_bytes(totals[k]) + " (" + share + ")";
        s += "<rect x=\"" + num(lx) + "\" y=\"50\" width=\"12\" height=\"12\" fill=\"" + kStyles[k].fill +
             "\" stroke=\"#555555\" stroke-width=\"0.5\"/>";
        s += "<text x=\"" + num(lx + 17) + "\" y=\"60\" class=\"legend\" data-state=\"" + kStyles[k].name +
             "\" data-bytes=\"" + num(totals[k]) + "\">" + xml_escape(label) + "</text>\n";
        // SVG text is not measured here, so the next entry is placed by an estimate of 6 units per
        // character.
        lx += 20 + static_cast<int>(label.size()) * 6 + 16;
    }

    // Cells, merged along a row while they show the same state.
    size_t r = 0;
    // Gives the worst state within [b0, b1) and whether states differ there. The cursor r skips
    // runs that end at or before b0, so cells must be asked for in ascending order. The inner scan
    // leaves r alone, since its last run may reach into the next cell. A cell touching a good and
    // a bad run is bad and mixed; one with no run at all is unread.
    auto cell_kind = [&](int64_t b0, int64_t b1, bool& mixed) {
        while (r < range.runs.size() && range.runs[r].pos + range.runs[r].size <= b0) ++r;
        int worst = -1, first = -1;
        mixed = false;
        for (size_t j = r; j < range.runs.size() && range.runs[j].pos < b1; ++j) {
            const int k = kind_of(range.runs[j].status);
            if (first < 0) first = k;
            else if (k != first) mixed = true;
            worst = std::max(worst, k);
        }
        return worst < 0 ? kUnread : static_cast<Kind>(worst);
    };
    s += "<g class=\"map\" stroke=\"none\">\n";
    for (int row = 0; row < rows; ++row) {
        const int y = header_h + row * (kRowH + kRowGap);
        const int64_t c0 = int64_t{row} * kCols, c1 = std::min<int64_t>(cells, c0 + kCols);
        s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(y + 15) + "\" text-anchor=\"end\" fill=\"#444444\">" +
             xml_escape(human_bytes(boundary(c0) - range.pos)) + "</text>\n";
        int64_t c = c0;
        while (c < c1) {
            bool mixed = false;
            const Kind k = cell_kind(boundary(c), boundary(c + 1), mixed);
            int64_t e = c + 1;
            bool any_mixed = mixed;
            while (e < c1) {
                bool m = false;
                // The cell that ends the merge is asked for again as the start of the next
                // rectangle, so the cursor goes back to where it stood before the probe.
                const size_t keep = r;
                if (cell_kind(boundary(e), boundary(e + 1), m) != k) {
                    r = keep;
                    break;
                }
                any_mixed = any_mixed || m;
                ++e;
            }
            const int64_t b0 = boundary(c), b1 = boundary(e);
            std::string tip = where(b0) + " to " + where(b1 - unit) + " (" + human_bytes(b1 - b0) + "): " +
                              kStyles[k].label + (any_mixed ? ", with other states inside" : "");
            s += "<rect class=\"run\" x=\"" + num(kLeft + (c - c0) * kCellW) + "\" y=\"" + num(y) + "\" width=\"" +
                 num((e - c) * kCellW) + "\" height=\"" + num(kRowH) + "\" fill=\"" + kStyles[k].fill +
                 "\" data-state=\"" + kStyles[k].name + "\" data-pos=\"" + num(b0) + "\" data-bytes=\"" +
                 num(b1 - b0) + "\"><title>" + xml_escape(tip) + "</title></rect>\n";
            // A bad run also gets a mark above its row: one thin cell is
            // easy to miss among thousands.
            if (k == kBad) {
                // The mark is centred over the merged rectangle and rises 6 above it, within the
                // gap of 9 between rows.
                const int64_t mx = kLeft + (c - c0) * kCellW + (e - c) * kCellW / 2;
                s += "<polygon class=\"mark\" points=\"" + num(mx - 4) + "," + num(y - 6) + " " + num(mx + 4) + "," +
                     num(y - 6) + " " + num(mx) + "," + num(y) + "\" fill=\"" + kStyles[kBad].fill + "\"/>\n";
            }
            c = e;
        }
        // The outline comes after the row's cells because SVG paints in document order and they
        // would otherwise cover it.
        s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(y) + "\" width=\"" + num((c1 - c0) * kCellW) +
             "\" height=\"" + num(kRowH) + "\" fill=\"none\" stroke=\"#555555\" stroke-width=\"0.5\"/>\n";
    }
    s += "</g>\n";

    int y = header_h + map_h + 18;
    if (bad.empty()) {
        s += "<text x=\"12\" y=\"" + num(y) + "\">No bad sectors.</text>\n";
    } else {
        // Counts all the bad runs, while the list below stops at 12.
        s += "<text x=\"12\" y=\"" + num(y) + "\" font-weight=\"bold\">Bad runs: " + num(static_cast<int64_t>(bad.size())) +
             "</text>\n";
        for (size_t i = 0; i < std::min(bad.size(), kBadListed); ++i) {
            y += 16;
            const auto& b = *bad[i];
            // The end is inclusive, one unit before the byte after the run: with 512-byte units,
            // 1024 bytes at 5120 read "LBA 10 to LBA 11 (2 sectors)".
            s += "<text x=\"24\" y=\"" + num(y) + "\">" + where(b.pos) + " to " + where(b.pos + b.size - unit) + " (" +
                 (unit > 1 ? num(b.size / unit) + (b.size == unit ? " sector" : " sectors")
                                          : num(b.size) + (b.size == 1 ? " byte" : " bytes")) + ")</text>\n";
        }
        if (bad.size() > kBadListed) {
            y += 16;
            s += "<text x=\"24\" y=\"" + num(y) + "\">and " + num(static_cast<int64_t>(bad.size() - kBadListed)) +
                 " more (see the mapfile)</text>\n";
        }
    }
    s += "</svg>\n";
    return s;
}

}  // namespace zavimage
