// JSON and text forms of the acquisition record.
#include "report/record.h"

#include <cinttypes>
#include <cstdio>

#include "ZavAPI_strerror.h"
#include "platform/platform.h"

namespace zavimage {
namespace {

using Json = nlohmann::ordered_json;

// A unit's text as printable ASCII: the bytes are the unit's, untrusted;
// anything else is escaped as \xNN (the mapfile's quoting without its quotes).
std::string unit_text(const std::string& raw) {
    const std::string q = quote_text(raw);
    // Cuts off the first and last character, so it relies on quote_text returning both quotes,
    // even around an empty text.
    return q.substr(1, q.size() - 2);
}

// No code becomes null, which keeps it apart from a code of 0 that was really reported.
Json opt_code(const std::optional<uint32_t>& c) { return c ? Json(*c) : Json(nullptr); }

Json hashes_json(const DigestResults& h) {
    // Starts as an object, so that an empty set of digests is written as {} and not as null.
    Json j = Json::object();
    for (const auto& [name, hex] : h) j[name] = hex;
    return j;
}

// load_previous_record reads these keys back on a resume. It fetches start, end, result,
// unit_result, sectors_requested, bytes_received and seconds with at(), so renaming or leaving out
// one of them here makes the whole earlier record load as empty. Change both functions together.
Json session_json(const SessionRecord& s) {
    Json j;
    j["start"] = s.start_utc;
    j["end"] = s.end_utc.empty() ? Json(nullptr) : Json(s.end_utc);
    j["utc_offset"] = s.utc_offset;
    j["command_line"] = s.command_line;
    j["result"] = s.result;
    j["reason"] = s.reason.empty() ? Json(nullptr) : Json(s.reason);
    j["unit_result"] = opt_code(s.unit_result);
    j["sectors_requested"] = s.sectors_requested;
    j["bytes_received"] = s.bytes_received;
    j["seconds"] = s.seconds;
    j["requests_sent"] = {{"read", s.read_requests}, {"write", s.write_requests}};
    // The internal -1 for "not counted" does not reach the file. On loading, null leaves the field
    // at its default of -1, so the meaning survives the round trip.
    j["library_requests"] = s.library_requests >= 0 ? Json(s.library_requests) : Json(nullptr);
    if (!s.note.empty()) j["note"] = s.note;
    return j;
}

Json verification_json(const VerificationRecord& v) {
    Json j;
    j["result"] = v.result;
    j["method"] = v.method;
    j["unit_result"] = opt_code(v.unit_result);
    j["start"] = v.start_utc;
    j["end"] = v.end_utc;
    j["hashes"] = hashes_json(v.hashes);
    j["sectors"] = {{"compared", v.compared},
                    {"differing", v.differing},
                    {"not_received", v.not_received},
                    {"bad_not_compared", v.bad_not_compared}};
    j["first_differing_lba"] = v.first_differing;
    // An explicit array, so that a verification without image checks is written as [] and not as
    // null.
    Json checks = Json::array();
    for (const VerificationRecord::ImageFileCheck& c : v.image_checks)
        checks.push_back({{"when", c.when}, {"time", c.time_utc}, {"hashes", hashes_json(c.hashes)},
                          {"matches_acquisition", c.matches}});
    j["image_file"] = {{"method", v.image_method}, {"checks", checks}};
    return j;
}

// A unit's result in the text form: the number and what it means.
std::string code_text(uint32_t code) { return std::to_string(code) + " (" + zavapi_strerror(code) + ")"; }

std::string hex_byte(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

// The target is touched only by the final replace_file, so a failure in an earlier step leaves the
// previous record as it was. The sync must come before the rename: otherwise a power loss could
// leave the new name on a file whose contents never reached the disk.
void write_atomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    try {
        // A leftover (or planted) name is removed, never written through.
        platform::remove_file(tmp);
        platform::File f = platform::File::open(tmp, platform::OpenMode::CreateNew);
        f.write_at(0, text.data(), text.size());
        f.sync();
        f.close();
        platform::replace_file(tmp, path);
    } catch (const platform::FileError&) {
        // Clears away the half-made file, then passes the same error on, so that the caller still
        // learns the record was not written.
        platform::remove_file(tmp);
        throw;
    }
}

std::string sectors_word(int64_t n) { return std::to_string(n) + (n == 1 ? " sector" : " sectors"); }

std::string dump(const Json& j) {
    // Text from the command line was checked to be UTF-8; unit texts are
    // escaped before they get here. Replace rather than throw regardless.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string record_json_path(const std::string& image_path) { return image_path + ".json"; }
std::string record_text_path(const std::string& image_path) { return image_path + ".txt"; }

// Decodes one character per round: the lead byte tells how many bytes follow (n) and gives the top
// bits of the code point (cp), and each following byte adds six more. C3 A9 gives 3, then 3 << 6 |
// 0x29 = 0xE9. An empty string is valid.
bool is_valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // The last following byte sits at i + n and must lie inside the string. A lone C3 at the
        // end gives 0 + 1 >= 1 and is refused before anything past the end is read.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of following bytes. C0 AF decodes to 0x2F, below the 0x80
        // that a two-byte form must reach, and ED A0 80 decodes to the surrogate 0xD800; both are
        // refused. Entry 0 is never used, as ASCII bytes have already gone on to the next round.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Keeps a value on its own line of the text record: a newline in a note comes out as \x0a and
// cannot start something that looks like another entry. Doubling the backslash keeps the result
// unambiguous, since a typed \x0a comes out as \\x0a. Bytes from 0x80 up pass unchanged, so UTF-8
// text stays readable.
std::string escape_text(const std::string& s) {
    std::string out;
    for (char ch : s) {
        // Plain char may be signed. Without the conversion a UTF-8 byte such as 0xC3 would be
        // negative, count as below 0x20 and be escaped.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += ch;
    }
    return out;
}

// Unlike escape_text, this leaves a backslash single, so a typed \x0a and a real newline look the
// same in the result. The JSON form holds the command line without this escaping.
std::string escape_controls(const std::string& s) {
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// Sums the sessions into one sentence, used word for word by both forms of the record. Two
// sessions with 3 and 2 reads and no writes give "5 read operations and no write request over its
// 2 sessions". The list should hold the earlier sessions too, or the sentence covers less than the
// whole acquisition.
std::string write_statement(const std::vector<SessionRecord>& sessions) {
    int64_t reads = 0, writes = 0, datagrams = 0;
    bool counted = true;
    for (const SessionRecord& x : sessions) {
        reads += x.read_requests;
        writes += x.write_requests;
        // One uncounted session drops the datagram clause altogether. With counts of 40 and -1, a
        // total of 40 would pass for the whole while leaving out a session.
        if (x.library_requests < 0) counted = false;
        else datagrams += x.library_requests;
    }
    auto many = [](int64_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    const std::string over = sessions.size() == 1 ? "in its session" : "over its " + std::to_string(sessions.size()) + " sessions";
    // What zavimage asked of the library, and what the library sent the
    // unit for it (a read goes out as many requests: pieces, repeats).
    const std::string sent = counted ? "; the library sent the unit " + many(datagrams, "request datagram") +
                                           " for them, repeats and pieces included (counted from its log lines, "
                                           "in the audit log)"
                                     : "";
    if (writes == 0)
        return "zavimage asked the library for " + many(reads, "read operation") + " and no write request " + over +
               sent;
    return "zavimage asked the library for " + many(reads, "read operation") + " and " +
           many(writes, "write operation") + " " + over + sent;
}

// Builds the full record in memory; keys keep the order in which they are set here. Totals are
// worked out afresh from the sessions on each call, so the caller has no sums to keep up to date.
// record_to_text takes its byte, time and rate totals from this result, which keeps the two forms
// in agreement.
nlohmann::ordered_json record_to_json(const AcquisitionRecord& r) {
    Json j;
    j["record"] = "zavimage acquisition record";
    j["record_version"] = 1;
    j["tool"] = {{"name", "zavimage"}, {"version", r.tool_version}};
    j["library"] = {{"name", "ZavAPI"}, {"version", r.library_version}};
    j["libraries"] = {{"libewf", r.ewf_version}, {"crypto", r.crypto_library}};
    j["operating_system"] = r.operating_system;
    j["host"] = r.host_name;
    j["command_line"] = r.command_line;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array. An element of another shape would turn the whole group into an array.
    j["case"] = {{"case_number", r.case_fields.case_number},
                 {"evidence", r.case_fields.evidence},
                 {"examiner", r.case_fields.examiner},
                 {"description", r.case_fields.description},
                 {"notes", r.case_fields.notes}};
    j["unit"] = {{"index", r.unit_index},
                 // The library's exports do not hand out a unit's address.
                 {"address", nullptr},
                 {"zav_text1", unit_text(r.unit.zav_text1)},
                 {"zav_text2", unit_text(r.unit.zav_text2)},
                 {"source_text1", unit_text(r.unit.source_text1)},
                 {"source_text2", unit_text(r.unit.source_text2)}};
    // All the library tells of the disk behind the unit: the unit's source
    // texts as announced, and what this acquisition read of it.
    j["evidence_disk"] = {{"source_text1", unit_text(r.unit.source_text1)},
                          {"source_text2", unit_text(r.unit.source_text2)},
                          {"sector_size", r.sector_size},
                          {"bytes_acquired", r.sector_count * static_cast<int64_t>(r.sector_size)}};
    j["range"] = {{"first_lba", r.first_lba},
                  {"sector_count", r.sector_count},
                  {"sector_size", r.sector_size},
                  {"bytes", r.sector_count * static_cast<int64_t>(r.sector_size)}};
    j["image"] = {{"path", r.layout.path},
                  {"format", format_name(r.layout.format)},
                  {"split_bytes", r.layout.split_bytes},
                  {"folder", r.image_folder},
                  {"files", r.files},
                  {"map", r.map_path},
                  {"status_file", r.status_path}};
    Json written = Json::array();
    for (const WrittenFile& f : r.files_written)
        written.push_back({{"path", f.path}, {"role", f.role}, {"bytes", f.bytes >= 0 ? Json(f.bytes) : Json(nullptr)}});
    j["files_written"] = written;
    Json sessions = Json::array();
    for (const SessionRecord& s : r.sessions) sessions.push_back(session_json(s));
    j["sessions"] = sessions;
    j["result"] = r.result;
    j["reason"] = r.reason.empty() ? Json(nullptr) : Json(r.reason);
    j["banner"] = r.banner;
    j["exit_code"] = r.exit_code ? Json(*r.exit_code) : Json(nullptr);
    j["unit_result"] = opt_code(r.unit_result);
    // These sums span all sessions, as the write statement does, so the numbers and the sentence
    // beside them match.
    int64_t reads = 0, writes = 0;
    for (const SessionRecord& x : r.sessions) {
        reads += x.read_requests;
        writes += x.write_requests;
    }
    j["requests_sent"] = {{"read", reads}, {"write", writes}};
    j["write_statement"] = write_statement(r.sessions);
    j["sectors"] = {{"good", r.good}, {"bad", r.bad}, {"unread", r.unread}};
    Json bad = Json::array();
    for (const BadRange& b : r.bad_ranges)
        bad.push_back({{"first_lba", b.lba}, {"count", b.count}, {"status", hex_byte(b.status)}});
    j["bad_ranges"] = bad;
    // Repeats happen inside the library, which does not count them for its host.
    j["repeats_requested"] = nullptr;
    int64_t bytes = 0;
    double seconds = 0;
    for (const SessionRecord& s : r.sessions) {
        bytes += s.bytes_received;
        seconds += s.seconds;
    }
    j["bytes_received"] = bytes;
    j["seconds"] = seconds;
    // The rate is over the time spent in sessions, not the time between them: 300,000,000 and
    // 100,000,000 bytes in 10 s each give 20,000,000 bytes/s. With no time recorded it is 0.0,
    // because 0 / 0 would be NaN, which the JSON writer puts out as null.
    j["average_rate_bytes_per_s"] = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    j["hashes"] = hashes_json(r.hashes);
    j["hash_method"] = r.hash_method;
    j["verification"] = r.verification ? verification_json(*r.verification) : Json(nullptr);
    // The digest's name serves as the key of each window's value, so a reader has to look up
    // "digest" first to know which key to fetch.
    Json windows = Json::array();
    for (const HashWindow& w : r.hash_windows.windows)
        windows.push_back({{"offset", w.offset}, {"bytes", w.bytes}, {r.hash_windows.digest, w.hex}});
    // null means that no windows were kept. An empty "windows" array means that they were asked
    // for but none is there yet.
    j["hash_windows"] = r.hash_windows.window_bytes > 0
                            ? Json{{"window_bytes", r.hash_windows.window_bytes},
                                   {"digest", r.hash_windows.digest},
                                   {"windows", windows}}
                            : Json(nullptr);
    // Runs last and assigns, so an extra entry with the name of a key set above replaces that
    // value. The "options" object that load_previous_record looks for is not set in this function,
    // so it has to come in through extra.
    for (const auto& [key, value] : r.extra.items()) j[key] = value;
    return j;
}

// Three kinds of text need three treatments here: the unit's texts go through unit_text, free text
// and paths through escape_text, and command lines through escape_controls. A new line with text
// from outside needs the fitting one, or a control character in it could break the layout.
std::string record_to_text(const AcquisitionRecord& r) {
    std::string s;
    auto line = [&](const std::string& key, const std::string& value) {
        s += key;
        // Values start in column 22: "Tool" gets 18 spaces. A new label should stay shorter than
        // that, so that a gap remains before its value.
        if (key.size() < 22) s.append(22 - key.size(), ' ');
        s += value + "\n";
    };
    const Json j = record_to_json(r);
    s += "zavimage acquisition record\n\n";
    // The banner is the wording meant for a person; until one is set, the plain result stands in,
    // so the outcome line is never blank while there is a result.
    line("Outcome", r.banner.empty() ? r.result : r.banner);
    if (r.exit_code) line("Exit code", std::to_string(*r.exit_code));
    line("Tool", "zavimage " + r.tool_version);
    line("Library", "ZavAPI " + r.library_version);
    line("E01 library", "libewf " + r.ewf_version);
    line("Crypto library", r.crypto_library);
    line("Operating system", r.operating_system);
    line("Host", escape_text(r.host_name));
    line("Command line", escape_controls(r.command_line));
    s += "\nCase\n";
    line("  Case number", escape_text(r.case_fields.case_number));
    line("  Evidence", escape_text(r.case_fields.evidence));
    line("  Examiner", escape_text(r.case_fields.examiner));
    line("  Description", escape_text(r.case_fields.description));
    line("  Notes", escape_text(r.case_fields.notes));
    s += "\nEvidence disk (as the unit announces it)\n";
    line("  Source text 1", unit_text(r.unit.source_text1));
    line("  Source text 2", unit_text(r.unit.source_text2));
    line("  Sector size", std::to_string(r.sector_size) + " bytes");
    line("  Bytes acquired", std::to_string(r.sector_count * static_cast<int64_t>(r.sector_size)));
    line("  Writes", write_statement(r.sessions));
    s += "\nUnit (its texts as the unit announces them)\n";
    line("  Index", std::to_string(r.unit_index));
    line("  Address", "(not available through the library)");
    line("  ZAV text 1", unit_text(r.unit.zav_text1));
    line("  ZAV text 2", unit_text(r.unit.zav_text2));
    s += "\nRange\n";
    line("  First LBA", std::to_string(r.first_lba));
    line("  Sectors", std::to_string(r.sector_count) + " of " + std::to_string(r.sector_size) + " bytes (" +
                          std::to_string(r.sector_count * static_cast<int64_t>(r.sector_size)) + " bytes)");
    s += "\nImage\n";
    std::string format = format_name(r.layout.format);
    if (r.layout.split_bytes > 0) format += ", split into " + std::to_string(r.layout.split_bytes) + "-byte segments";
    if (r.layout.format == ImageFormat::Ewf)
        format += ", compression " + r.layout.ewf_compression + ", segments of at most " +
                  std::to_string(r.layout.ewf_segment_bytes) + " bytes";
    line("  Format", format);
    for (const std::string& f : r.files) line("  File", escape_text(f));
    line("  Map", escape_text(r.map_path));
    line("  Status bytes", escape_text(r.status_path));
    line("  Folder", escape_text(r.image_folder));
    for (const WrittenFile& f : r.files_written)
        line("  Written", escape_text(f.path) + " (" + f.role + ", " +
                              (f.bytes >= 0 ? std::to_string(f.bytes) + " bytes" : std::string("written with this record")) + ")");
    s += "\nSessions (UTC)\n";
    for (size_t i = 0; i < r.sessions.size(); ++i) {
        const SessionRecord& x = r.sessions[i];
        // A session without an end time shows "(running)". The unit result and the datagram count
        // appear only when they were recorded, so an absent count is not mistaken for zero.
        line("  " + std::to_string(i + 1),
             x.start_utc + " .. " + (x.end_utc.empty() ? "(running)" : x.end_utc) +
                 (x.utc_offset.empty() ? "" : " (local time UTC" + x.utc_offset + ")") + "  " + x.result +
                 (x.reason.empty() ? "" : ": " + x.reason) +
                 (x.unit_result ? ", unit result " + code_text(*x.unit_result) : "") + ", " +
                 sectors_word(x.sectors_requested) + " requested, " + std::to_string(x.bytes_received) +
                 " bytes received, " + std::to_string(x.read_requests) + " read and " +
                 std::to_string(x.write_requests) + " write operations" +
                 (x.library_requests >= 0 ? " (" + std::to_string(x.library_requests) + " request datagrams sent)" : ""));
        // The empty label yields 22 spaces, which sets the command line and the note under the
        // session's own text as continuation lines.
        if (!x.command_line.empty()) line("", escape_controls(x.command_line));
        if (!x.note.empty()) line("", escape_text(x.note));
    }
    s += "\nResult\n";
    line("  Result", r.result);
    if (!r.reason.empty()) line("  Reason", r.reason);
    // "(none)" stands for no code at all; a code of 0 is printed with its meaning like the others.
    line("  Unit result", r.unit_result ? code_text(*r.unit_result) : "(none)");
    line("  Sectors good", std::to_string(r.good));
    line("  Sectors bad", std::to_string(r.bad));
    line("  Sectors unread", std::to_string(r.unread));
    // Both ends are inclusive, and the byte offsets count from the start of the range, not of the
    // disk. With first_lba 100, sectors of 512 bytes and a bad range at LBA 1000 of 3 sectors,
    // this gives LBA 1000 .. 1002 and bytes 900 * 512 = 460800 to 903 * 512 - 1 = 462335.
    for (const BadRange& b : r.bad_ranges)
        line("  Bad range", "LBA " + std::to_string(b.lba) + " .. " + std::to_string(b.lba + b.count - 1) + " (" +
                                sectors_word(b.count) + "), bytes " +
                                std::to_string((b.lba - r.first_lba) * r.sector_size) + " .. " +
                                std::to_string((b.lba - r.first_lba + b.count) * r.sector_size - 1) +
                                " of the image, status " + hex_byte(b.status));
    line("  Repeats requested", "(counted inside the library, not reported to the host)");
    line("  Bytes received", std::to_string(j["bytes_received"].get<int64_t>()));
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.0f bytes/s over %.1f s", j["average_rate_bytes_per_s"].get<double>(),
                  j["seconds"].get<double>());
    line("  Average rate", rate);
    s += "\nHashes\n";
    if (r.hashes.empty()) line("  (none)", "");
    for (const auto& [name, hex] : r.hashes) line("  " + name, hex);
    line("  Method", r.hash_method);
    if (r.hash_windows.window_bytes > 0) {
        s += "\nHash windows (" + r.hash_windows.digest + " of every " + std::to_string(r.hash_windows.window_bytes) +
             " bytes)\n";
        for (const HashWindow& w : r.hash_windows.windows)
            line("  " + std::to_string(w.offset), w.hex + "  (" + std::to_string(w.bytes) + " bytes)");
        // Windows were asked for but none is in the list, which is said outright so that the
        // heading does not stand over nothing.
        if (r.hash_windows.windows.empty()) line("  (none complete)", "");
    }
    if (r.verification) {
        const VerificationRecord& v = *r.verification;
        s += "\nVerification against the unit\n";
        line("  Result", v.result);
        line("  Method", v.method);
        line("  Time (UTC)", v.start_utc + " .. " + v.end_utc);
        // Left out when nothing was compared and nothing failed to arrive, as a row of zeros would
        // look like a comparison that had run. The differing sectors are part of the compared ones
        // and need no test of their own.
        if (v.compared > 0 || v.not_received > 0)
            line("  Sectors", std::to_string(v.compared) + " compared, " + std::to_string(v.differing) +
                                  " different, " + std::to_string(v.not_received) + " not received, " +
                                  std::to_string(v.bad_not_compared) + " bad not compared");
        for (const auto& [name, hex] : v.hashes) line("  " + name, hex);
        // The image file's checks have a heading of their own, because they compare the file with
        // the acquisition's digests and can agree even when the unit's second read does not.
        if (!v.image_checks.empty()) {
            s += "\nVerification of the image file\n";
            line("  Method", v.image_method);
            for (const VerificationRecord::ImageFileCheck& c : v.image_checks) {
                line("  " + c.when, std::string(c.matches ? "matches" : "DIFFERS FROM") + " the acquisition's digests (" +
                                         c.time_utc + ")");
                for (const auto& [name, hex] : c.hashes) line("    " + name, hex);
            }
        }
    }
    if (!r.extra.empty()) {
        s += "\nOther\n";
        // A string is written without JSON quotes; other values become compact JSON on a single
        // line. Both are escaped afterwards, so an extra entry cannot spread over several lines.
        for (const auto& [key, value] : r.extra.items())
            line("  " + key, escape_text(value.is_string() ? value.get<std::string>()
                                                           : value.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    return s;
}

// Each file is replaced whole, but the two are not replaced as a pair: if the text cannot be
// written, the new JSON is already in place. The loaders below read just the JSON.
void write_record(const std::string& image_path, const AcquisitionRecord& r) {
    write_atomically(record_json_path(image_path), dump(record_to_json(r)));
    write_atomically(record_text_path(image_path), record_to_text(r));
}

// Gives empty fields rather than an error when the record is absent, too large or malformed, so a
// caller cannot tell these cases apart.
CaseFields load_case_fields(const std::string& image_path) {
    CaseFields c;
    const std::string path = record_json_path(image_path);
    if (!platform::file_exists(path)) return c;
    try {
        platform::File f = platform::File::open(path, platform::OpenMode::ReadOnly);
        const int64_t size = f.size();
        // Caps what is read into memory at 64 MiB; the file is loaded whole before it is parsed.
        if (size > (int64_t{64} << 20)) return c;
        std::string text(static_cast<size_t>(size), '\0');
        // Cut to the number of bytes really read. Zero bytes left over at the end would make the
        // parser reject the text.
        text.resize(f.read_at(0, text.data(), text.size()));
        const Json j = Json::parse(text).at("case");
        // value() covers a missing key with "", but throws when the key holds something other than
        // a string, null included; the handler below then empties all the fields.
        c.case_number = j.value("case_number", "");
        c.evidence = j.value("evidence", "");
        c.examiner = j.value("examiner", "");
        c.description = j.value("description", "");
        c.notes = j.value("notes", "");
    } catch (const std::exception&) {
        // Fields read before the failure are dropped too, so the caller gets either the full set
        // or none.
        c = CaseFields{};
    }
    return c;
}

// Treats the parts differently: missing or mistyped case fields and options are simply left empty,
// while a fault in the session list discards everything, the case fields included. Sessions keep
// the order of the file.
PreviousRecord load_previous_record(const std::string& image_path) {
    PreviousRecord prev;
    std::vector<SessionRecord>& out = prev.sessions;
    const std::string path = record_json_path(image_path);
    if (!platform::file_exists(path)) return prev;
    try {
        platform::File f = platform::File::open(path, platform::OpenMode::ReadOnly);
        const int64_t size = f.size();
        if (size > (int64_t{64} << 20)) return prev;
        std::string text(static_cast<size_t>(size), '\0');
        text.resize(f.read_at(0, text.data(), text.size()));
        const Json j = Json::parse(text);
        if (j.contains("case") && j.at("case").is_object()) {
            const Json& c = j.at("case");
            auto text_of = [&](const char* key) {
                return c.contains(key) && c.at(key).is_string() ? c.at(key).get<std::string>() : std::string();
            };
            // The braces fill the members by position, so this order has to follow that of
            // CaseFields.
            prev.case_fields = {text_of("case_number"), text_of("evidence"), text_of("examiner"),
                                text_of("description"), text_of("notes")};
        }
        if (j.contains("options") && j.at("options").is_object()) prev.options = j.at("options");
        // at() throws when there is no session list, so a JSON file without one counts as no
        // earlier record at all.
        for (const Json& s : j.at("sessions")) {
            SessionRecord x;
            x.start_utc = s.at("start").get<std::string>();
            x.end_utc = s.at("end").is_string() ? s.at("end").get<std::string>() : "";
            x.result = s.at("result").get<std::string>();
            // The parser stores non-negative integers as unsigned, so this takes real codes, 0
            // included; null leaves the field unset.
            if (s.at("unit_result").is_number_unsigned()) x.unit_result = s.at("unit_result").get<uint32_t>();
            x.sectors_requested = s.at("sectors_requested").get<int64_t>();
            x.bytes_received = s.at("bytes_received").get<int64_t>();
            x.seconds = s.at("seconds").get<double>();
            if (s.contains("note")) x.note = s.at("note").get<std::string>();
            auto text_at = [&](const char* key) {
                return s.contains(key) && s.at(key).is_string() ? s.at(key).get<std::string>() : std::string();
            };
            x.command_line = text_at("command_line");
            x.utc_offset = text_at("utc_offset");
            x.reason = text_at("reason");
            // Optional, unlike the fields fetched with at() above: without this object both counts
            // stay 0 and the session is still accepted.
            if (s.contains("requests_sent") && s.at("requests_sent").is_object()) {
                x.read_requests = s.at("requests_sent").value("read", int64_t{0});
                x.write_requests = s.at("requests_sent").value("write", int64_t{0});
            }
            // null or a missing key leaves -1, and this one session then makes write_statement
            // drop its datagram clause for the whole acquisition.
            if (s.contains("library_requests") && s.at("library_requests").is_number_integer())
                x.library_requests = s.at("library_requests").get<int64_t>();
            // A session that never reached its end was cut off (killed or crashed).
            if (x.end_utc.empty() && x.result == "running") x.result = "interrupted (no end recorded)";
            out.push_back(std::move(x));
        }
    } catch (const std::exception&) {
        // out refers to prev.sessions, so this clears the sessions gathered so far as well. A
        // partial list would make the totals and the write statement of the next record too low
        // without any sign of it.
        prev = {};
    }
    return prev;
}

}  // namespace zavimage
