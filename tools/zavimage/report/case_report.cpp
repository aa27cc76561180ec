// The acquisition report as one self-contained HTML page with print styles.
#include "report/case_report.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "report/map_svg.h"

namespace zavimage {
namespace {

// Rows a table of runs shows before it points to the map for the rest.
constexpr size_t kRunsListed = 2000;

// Text from the record is escaped here once, at the moment it enters the page. Callers of table()
// therefore hand over plain text: escaping it beforehand would show an ampersand as its entity.
std::string esc(const std::string& s) { return xml_escape(s); }

// Plain decimal digits with a minus sign at most, so the result can go into the markup without
// esc().
std::string num(int64_t v) { return std::to_string(v); }

// Only 1 takes the singular: 0 gives "0 sectors".
std::string sectors_word(int64_t n) { return num(n) + (n == 1 ? " sector" : " sectors"); }

// A unit's text: untrusted bytes, shown escaped as the record has them.
std::string unit_text(const std::string& raw) {
    // The first and last characters of the quoted text are its quotes, dropped here since the
    // table cell already sets the value apart. The result must hold both quotes: size() is
    // unsigned, so a shorter text would make the length wrap around.
    const std::string q = quote_text(raw);
    return q.substr(1, q.size() - 2);
}

std::string hex_byte(uint8_t b) {
    // Four characters and the terminator are needed: 5 becomes "0x05".
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

// Rows are printed in the order they were added, and a label may occur more than once.
struct Rows {
    std::vector<std::pair<std::string, std::string>> rows;  // label, value (plain text)
    void add(const std::string& k, const std::string& v) { rows.emplace_back(k, v); }
};

// A row with an empty value is still printed, so a case field left blank stays visible as blank.
// Line ends inside a value survive because the style gives td.v pre-wrap, which the lists of files
// depend on.
std::string table(const Rows& r) {
    std::string s = "<table class=\"facts\">\n";
    for (const auto& [k, v] : r.rows)
        s += "<tr><td class=\"k\">" + esc(k) + "</td><td class=\"v\">" + esc(v) + "</td></tr>\n";
    return s + "</table>\n";
}

// Goes into the style element as it stands, without escaping, so it must stay fixed text. The
// class names are the ones the functions below write. The page rule with the running header is not
// here because it needs the record's text.
const char* kStyle = R"(
:root{--good:#2ca02c;--bad:#d62728;--warn:#ff9f1c}
*{-webkit-print-color-adjust:exact;print-color-adjust:exact}
body{font-family:sans-serif;font-size:10.5pt;color:#222;margin:24px auto;max-width:1040px;padding:0 16px}
h1{font-size:17pt;margin:0 0 6px}h2{font-size:12.5pt;margin:18px 0 6px;border-bottom:1px solid #bbb}
table{border-collapse:collapse;width:100%}
td,th{padding:2px 10px 2px 0;text-align:left;vertical-align:top}
th{font-weight:bold;border-bottom:1px solid #999;font-size:9.5pt}
td.k{color:#555;white-space:nowrap;width:1%}
td.v,.mono{font-family:monospace;white-space:pre-wrap;overflow-wrap:anywhere}
table.runs td{font-family:monospace;font-size:9pt}
td.time{white-space:nowrap}
td.result{font-weight:bold}
.banner{font-size:17pt;font-weight:bold;padding:8px 12px;margin:12px 0;border:3px solid #888}
.banner.complete{border-color:var(--good)}.banner.bad{border-color:var(--warn)}
.banner.incomplete,.banner.refused{border-color:var(--bad)}
.banner .why{display:block;font-size:10.5pt;font-weight:normal;margin-top:4px}
.map svg{width:100%;height:auto;display:block}
.screen-header{color:#555;font-size:9pt;border-bottom:1px solid #ccc;margin-bottom:10px;padding-bottom:4px}
.signature{margin-top:28px;break-inside:avoid}
.signature td{padding:26px 16px 2px 0;white-space:nowrap}
.signature td.line{border-bottom:1px solid #000;width:40%}
@media print{
  body{margin:0;max-width:none;padding:0}
  .screen-header{display:none}
  h2{break-after:avoid}
  tr,.banner,.map,.signature,section.keep{break-inside:avoid}
}
)";

// Each session takes three table rows: its figures, its result, then its command line with the
// note. The last two leave the number column empty and span the other six, so a change to the
// number of headings must change both colspans.
std::string session_rows(const AcquisitionRecord& r) {
    std::string s =
        "<table class=\"runs sessions\">\n<tr><th>#</th><th>Started</th><th>Ended</th><th>Local time</th>"
        "<th>Requested</th><th>Received</th><th>Requests sent</th></tr>\n";
    for (size_t i = 0; i < r.sessions.size(); ++i) {
        const SessionRecord& x = r.sessions[i];
        // The reason follows the result after a colon only when there is one, so a session without
        // a reason ends in no stray punctuation.
        std::string result = x.result + (x.reason.empty() ? "" : ": " + x.reason);
        // Tests whether a code was recorded, not its value: a unit result of 0 is printed too.
        if (x.unit_result) result += " (unit result " + num(*x.unit_result) + ")";
        // Sessions are numbered from 1. Missing end times are said in words, while a missing
        // offset leaves its cell empty. A negative library_requests drops the "sent" figure,
        // whereas 0 is shown.
        s += "<tr><td>" + num(static_cast<int64_t>(i + 1)) + "</td><td class=\"time\">" +
             esc(utc_display(x.start_utc, "")) + "</td><td class=\"time\">" +
             esc(x.end_utc.empty() ? "(no end recorded)" : utc_display(x.end_utc, "")) + "</td><td class=\"time\">" +
             esc(x.utc_offset.empty() ? "" : "UTC" + x.utc_offset) + "</td><td>" +
             esc(sectors_word(x.sectors_requested)) + "</td><td>" +
             esc(num(x.bytes_received) + " bytes") + "</td><td>" +
             esc(num(x.read_requests) + " read, " + num(x.write_requests) + " write" +
                 (x.library_requests >= 0 ? " (" + num(x.library_requests) + " sent)" : "")) +
             "</td></tr>\n";
        // The result in a row of its own: a column would wrap it line after line.
        s += "<tr><td></td><td colspan=\"6\" class=\"result\">Result: " + esc(result) + "</td></tr>\n";
        // The note is set on a line of its own by the line end in front of it, which the mono
        // class keeps. The line end is added outside esc(), the note itself inside it.
        s += "<tr><td></td><td colspan=\"6\" class=\"mono\">" +
             esc(x.command_line.empty() ? "(command line not recorded)" : x.command_line) +
             (x.note.empty() ? "" : "\n" + esc(x.note)) + "</td></tr>\n";
    }
    return s + "</table>\n";
}

// Runs of sectors as LBAs and byte offsets on the disk and in the image.
struct RunRow {
    // count is at least 1: the last LBA is worked out as lba + count - 1.
    int64_t lba, count;
    std::string extra;  // a status byte
};

// A null extra_title leaves the last column out of both the heading and the rows; the two tests
// must agree or the columns shift. With no runs, empty_text stands in for the whole table.
std::string runs_table(const std::vector<RunRow>& runs, const AcquisitionRecord& r, const char* extra_title,
                       const std::string& empty_text) {
    if (runs.empty()) return "<p>" + esc(empty_text) + "</p>\n";
    const int64_t ss = r.sector_size;
    std::string s = "<table class=\"runs\">\n<tr><th>First LBA</th><th>Last LBA</th><th>Sectors</th>"
                    "<th>Bytes on the disk</th><th>Bytes in the image</th>" +
                    std::string(extra_title ? "<th>" + esc(extra_title) + "</th>" : "") + "</tr>\n";
    for (size_t i = 0; i < runs.size() && i < kRunsListed; ++i) {
        const RunRow& x = runs[i];
        // The image starts at the range's first LBA, so its offsets differ from the disk's. With
        // first_lba 100 and 512-byte sectors, a run of 2 sectors at LBA 110 covers bytes 56320 ..
        // 57343 on the disk and 5120 .. 6143 in the image. Both ends are inclusive.
        const int64_t at = (x.lba - r.first_lba) * ss;
        s += "<tr><td>" + num(x.lba) + "</td><td>" + num(x.lba + x.count - 1) + "</td><td>" + num(x.count) +
             "</td><td>" + num(x.lba * ss) + " .. " + num((x.lba + x.count) * ss - 1) + "</td><td>" + num(at) + " .. " +
             num(at + x.count * ss - 1) + "</td>" + (extra_title ? "<td>" + esc(x.extra) + "</td>" : "") + "</tr>\n";
    }
    s += "</table>\n";
    // Says how many runs were left out, so a shortened table cannot pass for the full list: 2500
    // runs give 2000 rows and "and 500 more runs".
    if (runs.size() > kRunsListed)
        s += "<p>and " + num(static_cast<int64_t>(runs.size() - kRunsListed)) + " more runs: see the map " +
             esc(r.map_path) + "</p>\n";
    return s;
}

// The result has to match word for word. Any other text, an empty one included, falls through to
// "incomplete" and its red border, so an unknown result is never shown as a success.
std::string banner_class(const AcquisitionRecord& r) {
    if (r.result == "complete") return "complete";
    if (r.result == "complete with bad sectors") return "bad";
    if (r.result == "refused") return "refused";
    return "incomplete";
}

std::string verification_section(const AcquisitionRecord& r) {
    // This return also guards the dereference below.
    if (!r.verification) return "<p>Not verified: the acquisition was run without --verify.</p>\n";
    const VerificationRecord& v = *r.verification;
    Rows rows;
    rows.add("Result", v.result);
    rows.add("Method", v.method);
    rows.add("Time", utc_display(v.start_utc, "") + " .. " + utc_display(v.end_utc, ""));
    // The four counts are printed together once one of the tested three is above zero; otherwise
    // the table would show zeros for a comparison that did not take place.
    if (v.compared > 0 || v.not_received > 0 || v.bad_not_compared > 0) {
        rows.add("Sectors compared", num(v.compared));
        rows.add("Sectors different", num(v.differing));
        rows.add("Sectors not received", num(v.not_received));
        rows.add("Bad sectors not compared", num(v.bad_not_compared));
    }
    if (!v.first_differing.empty()) {
        std::string list;
        // The separator goes before each LBA but the first, giving "5, 9, 12".
        for (int64_t lba : v.first_differing) list += (list.empty() ? "" : ", ") + num(lba);
        rows.add("First different LBAs", list);
    }
    for (const auto& [name, hex] : v.hashes) rows.add(name + " read again", hex);
    if (!v.image_checks.empty()) rows.add("Image file", v.image_method);
    // Each check of the image file adds its verdict and then its digests. The labels carry c.when,
    // which tells the rows of one check from those of another.
    for (const VerificationRecord::ImageFileCheck& c : v.image_checks) {
        rows.add("Image file " + c.when,
                 std::string(c.matches ? "matches" : "DIFFERS FROM") + " the acquisition's digests (" +
                     utc_display(c.time_utc, "") + ")");
        for (const auto& [name, hex] : c.hashes) rows.add(name + " of the file " + c.when, hex);
    }
    return table(rows);
}

}  // namespace

// Works byte by byte: bytes from 0x80 up pass unchanged, so UTF-8 text stays whole in a page
// declared as utf-8.
std::string css_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte would be negative, compare as below 0x20 and be
        // escaped as a control; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        // Quotes, backslashes, controls and '<' (no "</style>" in the page)
        // as CSS escapes; a space ends each escape.
        if (ch == '"' || ch == '\\' || ch == '<' || ch == '>' || c < 0x20 || c == 0x7F) {
            // A CSS escape takes up to six hex digits. Without the closing space, a quote followed
            // by "ab" would read as the one escape \22ab.
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\%x ", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// A time in another form, or an empty one, comes back as it is rather than being dropped from the
// report. An offset of another form only leaves out the local time.
std::string utc_display(const std::string& iso, const std::string& offset) {
    // "YYYY-MM-DDTHH:MM:SSZ"
    if (iso.size() != 20 || iso[10] != 'T' || iso[19] != 'Z') return iso;
    std::string s = iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
    // "+HH:MM" / "-HH:MM"
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return s;
    const int sign = offset[0] == '-' ? -1 : 1;
    // The sign applies to hours and minutes together: "-03:30" is -(3 * 60 + 30) = -210 minutes.
    const int off = sign * (std::atoi(offset.substr(1, 2).c_str()) * 60 + std::atoi(offset.substr(4, 2).c_str()));
    int minutes = std::atoi(iso.substr(11, 2).c_str()) * 60 + std::atoi(iso.substr(14, 2).c_str()) + off;
    // Wraps the time of day around midnight. 23:30 at +01:00 is 1470 minutes, which becomes 30, or
    // 00:30. 00:15 at -01:00 is -45; % keeps the minus sign in C++, so 1440 is added before the
    // second %, giving 1395, or 23:15.
    minutes = ((minutes % 1440) + 1440) % 1440;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%s", minutes / 60, minutes % 60, iso.substr(17, 2).c_str());
    return s + " (" + buf + " local time, UTC" + offset + ")";
}

// A running header's text with a break opportunity (a zero-width space)
// every 24 characters of a word: a page's margin box wraps only where the
// text allows, and otherwise runs over the title beside it and off the page.
// Past 160 characters it ends with an ellipsis (the body holds it whole).
std::string breakable(const std::string& text) {
    std::string out;
    // Both count characters, not bytes: run since the last space or break, chars since the start.
    size_t run = 0, chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx. They are copied without being counted,
        // so neither a break nor the cut can fall inside a character.
        const bool starts_char = (c & 0xC0) != 0x80;
        if (starts_char) {
            // The cut comes on meeting character 161, so a text of exactly 160 characters stays
            // whole.
            if (++chars > 160) return out + "\xe2\x80\xa6";
            if (c == ' ') run = 0;
            else if (++run > 24) {
                // The break goes before the 25th character, which then counts as the first of the
                // next stretch: a word of 50 characters breaks after 24 and after 48.
                out += "\xe2\x80\x8b";
                run = 1;
            }
        }
        out += text[i];
    }
    return out;
}

// Builds the page front to back in one string. Counts, bad runs and texts come from the record,
// while the picture and the runs not read come from map, so both arguments must describe the same
// acquisition.
std::string render_case_report(const AcquisitionRecord& r, const SectorMap& map) {
    const std::string image = r.layout.path;
    // Kept unescaped because it is used in two languages: through css_string() in the printed
    // header and through esc() in the header on screen.
    const std::string case_label =
        "Case " + (r.case_fields.case_number.empty() ? std::string("(no number)") : r.case_fields.case_number) +
        (r.case_fields.evidence.empty() ? "" : " \xc2\xb7 Evidence " + r.case_fields.evidence);
    std::string s;
    s += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may be fetched, even by accident.
    s += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "img-src data:\">\n";
    s += "<title>" + esc("Acquisition of " + image) + "</title>\n<style>";
    s += kStyle;
    // The running header and footer of every printed page.
    s += "@page{size:A4;margin:20mm 14mm 18mm 14mm;\n"
         // A long case text wraps within its own box, anywhere if it must,
         // and never runs over the title beside it.
         "@top-left{content:" + css_string(breakable(case_label)) + ";font:9pt sans-serif;color:#333;width:72%;"
         "vertical-align:bottom}\n"
         "@top-right{content:" + css_string("zavimage acquisition report") + ";font:9pt sans-serif;color:#333;"
         "width:28%;white-space:nowrap;vertical-align:bottom}\n"
         "@bottom-left{content:" + css_string(image) + ";font:8pt sans-serif;color:#555}\n"
         "@bottom-right{content:\"Page \" counter(page) \" of \" counter(pages);font:9pt sans-serif;color:#333}}\n";
    s += "</style>\n</head>\n<body>\n";
    // The screen's counterpart of the printed running header; the print styles hide it so that
    // paper does not carry both.
    s += "<div class=\"screen-header\">" + esc(case_label) + "</div>\n";
    s += "<h1>" + esc("Acquisition of " + image) + "</h1>\n";

    Rows c;
    c.add("Case number", r.case_fields.case_number);
    c.add("Evidence", r.case_fields.evidence);
    c.add("Examiner", r.case_fields.examiner);
    c.add("Description", r.case_fields.description);
    c.add("Notes", r.case_fields.notes);
    s += table(c);

    // A record without a banner text shows its bare result instead. The colour comes from the
    // result in either case.
    s += "<div class=\"banner " + banner_class(r) + "\" id=\"outcome\">" + esc(r.banner.empty() ? r.result : r.banner);
    std::string why;
    // Like the unit's code below, this is printed whenever it was recorded, 0 included.
    if (r.exit_code) why = "zavimage exit code " + num(*r.exit_code);
    // The semicolon is added only if the exit code came first; with neither code, the span is left
    // out.
    if (r.unit_result) why += std::string(why.empty() ? "" : "; ") + "the unit's last result code " + num(*r.unit_result);
    if (!why.empty()) s += "<span class=\"why\">" + esc(why) + "</span>";
    s += "</div>\n";

    s += "<h2>Verification</h2>\n" + verification_section(r);

    s += "<h2>Evidence disk</h2>\n";
    Rows d;
    d.add("Source text 1 (as the unit reports it)", unit_text(r.unit.source_text1));
    d.add("Source text 2 (as the unit reports it)", unit_text(r.unit.source_text2));
    d.add("Sector size", num(r.sector_size) + " bytes");
    // The last LBA is inclusive: 1000 sectors of 512 bytes from LBA 0 read "LBA 0 .. 999 (1000
    // sectors, 512000 bytes)".
    d.add("Range", "LBA " + num(r.first_lba) + " .. " + num(r.first_lba + r.sector_count - 1) + " (" +
                       sectors_word(r.sector_count) + ", " + num(r.sector_count * r.sector_size) + " bytes)");
    d.add("Sectors", num(r.good) + " good, " + num(r.bad) + " bad, " + num(r.unread) + " not read");
    d.add("Writes", write_statement(r.sessions));
    s += table(d);

    s += "<h2>Sessions</h2>\n" + session_rows(r);

    s += "<h2>Tool</h2>\n";
    Rows t;
    t.add("zavimage", r.tool_version);
    t.add("ZavAPI library", r.library_version);
    t.add("E01 library", "libewf " + r.ewf_version);
    t.add("Crypto library", r.crypto_library);
    t.add("Operating system", r.operating_system);
    t.add("Host", r.host_name);
    s += table(t);

    s += "<h2>Map</h2>\n<div class=\"map\">\n";
    std::string svg = render_map_svg(drawn_range(map, r.sector_size), "Map of " + image);
    // An XML declaration is not allowed inside an HTML body, so the first line goes if it holds
    // one. Without a line end, npos + 1 wraps to 0 and nothing is erased.
    if (svg.rfind("<?xml", 0) == 0) svg.erase(0, svg.find('\n') + 1);
    // Added without esc(), since it is markup; the title inside was escaped by render_map_svg().
    s += svg + "</div>\n";

    std::vector<RunRow> bad;
    for (const BadRange& b : r.bad_ranges) bad.push_back({b.lba, b.count, hex_byte(b.status)});
    s += "<h2>Bad runs</h2>\n" + runs_table(bad, r, "Status", "No bad sectors.");
    std::vector<RunRow> unread;
    // Only this state is listed: the bad runs have their own table above, with the status byte the
    // map's runs are not asked for.
    for (const SectorRun& run : map.runs())
        if (run.state == SectorState::NotRead) unread.push_back({run.lba, run.count, ""});
    s += "<h2>Runs not read</h2>\n" + runs_table(unread, r, nullptr, "Every sector of the range arrived.");

    s += "<h2>Hashes</h2>\n";
    Rows h;
    for (const auto& [name, hex] : r.hashes) h.add(name, hex);
    // Keeps the table from starting at "Method" as if digests had been forgotten.
    if (r.hashes.empty()) h.add("(none)", "");
    h.add("Method", r.hash_method);
    s += table(h);
    // Both conditions are needed: a window size without digests would give a table with headings
    // only.
    if (r.hash_windows.window_bytes > 0 && !r.hash_windows.windows.empty()) {
        s += "<p>" + esc(r.hash_windows.digest + " of every " + num(r.hash_windows.window_bytes) + " bytes") + "</p>\n";
        s += "<table class=\"runs windows\">\n<tr><th>Bytes in the image</th><th>" + esc(r.hash_windows.digest) +
             "</th></tr>\n";
        for (size_t i = 0; i < r.hash_windows.windows.size() && i < kRunsListed; ++i) {
            const HashWindow& w = r.hash_windows.windows[i];
            // Uses the window's own length, not window_bytes, as a window may be shorter: 512
            // bytes at offset 1048576 read "1048576 .. 1049087".
            s += "<tr><td>" + num(w.offset) + " .. " + num(w.offset + w.bytes - 1) + "</td><td>" + esc(w.hex) +
                 "</td></tr>\n";
        }
        s += "</table>\n";
        if (r.hash_windows.windows.size() > kRunsListed)
            s += "<p>and " + num(static_cast<int64_t>(r.hash_windows.windows.size() - kRunsListed)) +
                 " more windows: see the record " + esc(image) + ".json</p>\n";
    }

    // The unit's section stays on one page.
    s += "<section class=\"keep\">\n<h2>Unit</h2>\n";
    Rows u;
    u.add("Index", num(r.unit_index));
    u.add("ZAV text 1 (as the unit announces it)", unit_text(r.unit.zav_text1));
    u.add("ZAV text 2 (as the unit announces it)", unit_text(r.unit.zav_text2));
    u.add("Address", "(not available through the library)");
    // Closes the section opened before the heading, which the print styles keep unbroken.
    s += table(u) + "</section>\n";

    s += "<h2>Image files</h2>\n";
    Rows f;
    // The additions are independent of each other: a split size is named for any format, the
    // compression and segment limit for Ewf alone.
    std::string format = format_name(r.layout.format);
    if (r.layout.split_bytes > 0) format += ", segments of " + num(r.layout.split_bytes) + " bytes";
    if (r.layout.format == ImageFormat::Ewf)
        format += ", compression " + r.layout.ewf_compression + ", segments of at most " +
                  num(r.layout.ewf_segment_bytes) + " bytes";
    f.add("Format", format);
    std::string files;
    // One path to a line, again relying on pre-wrap in the value cell.
    for (const std::string& x : r.files) files += (files.empty() ? "" : "\n") + x;
    f.add("Files", files);
    f.add("Folder", r.image_folder);
    std::string written;
    // A negative size means that none was recorded for the file, and words take its place; 0 is
    // printed as "0 bytes".
    for (const WrittenFile& x : r.files_written)
        written += (written.empty() ? "" : "\n") + x.path + " (" + x.role + ", " +
                   (x.bytes >= 0 ? num(x.bytes) + " bytes" : std::string("written with this record")) + ")";
    if (!written.empty()) f.add("Files written", written);
    f.add("Map", r.map_path);
    f.add("Status bytes", r.status_path);
    // These names are formed from the image's path, not read from the record, so they must follow
    // any change to how those files are named.
    f.add("Record", image + ".json, " + image + ".txt");
    f.add("Log", image + ".log.gz");
    s += table(f);

    // Both rows have four cells to keep the columns aligned; only the cells of class line get a
    // rule to write on.
    s += "<table class=\"signature\">\n"
         "<tr><td>Examiner</td><td class=\"line\"></td><td>Date</td><td class=\"line\"></td></tr>\n"
         "<tr><td>Signature</td><td class=\"line\"></td><td></td><td></td></tr>\n"
         "</table>\n";
    s += "</body>\n</html>\n";
    return s;
}

}  // namespace zavimage
