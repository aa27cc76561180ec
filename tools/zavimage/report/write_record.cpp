// JSON and text forms of a write's record.
#include "report/write_record.h"

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace zavimage {
namespace {

using Json = nlohmann::ordered_json;

// Runs the unit's text through quote_text and cuts one character off each end, where the quotes
// stand, so the JSON and the text form show the same escaped text. It needs quote_text to return
// at least those two characters, since substr(1) throws on an empty string.
std::string unit_text(const std::string& raw) {
    const std::string q = quote_text(raw);
    return q.substr(1, q.size() - 2);
}

// An absent code becomes null, which keeps it apart from a code of 0.
Json opt_code(const std::optional<uint32_t>& c) { return c ? Json(*c) : Json(nullptr); }

// ordered_json keeps keys in the order they are assigned, so the order of these statements is the
// order in the file. Values not known yet are mostly written as null, so a reader finds the key in
// a running record too.
Json to_json(const WriteRecord& r) {
    Json j;
    j["record"] = "zavimage write record";
    j["record_version"] = 1;
    j["tool"] = {{"name", "zavimage"}, {"version", r.tool_version}};
    j["library"] = {{"name", "ZavAPI"}, {"version", r.library_version}};
    j["operating_system"] = r.operating_system;
    j["command_line"] = r.command_line;
    j["unit"] = {{"index", r.unit_index},
                 {"zav_text1", unit_text(r.unit.zav_text1)},
                 {"zav_text2", unit_text(r.unit.zav_text2)},
                 {"source_text1", unit_text(r.unit.source_text1)},
                 {"source_text2", unit_text(r.unit.source_text2)}};
    j["source"] = {{"path", r.source}, {"format", r.source_format}, {"files", r.source_files}};
    // The byte count is a signed 64-bit product, so sector_count must not exceed INT64_MAX / 512.
    // 2048 sectors give 1048576 bytes.
    j["range"] = {{"first_lba", r.first_lba}, {"sector_count", r.sector_count}, {"sector_size", 512},
                  {"bytes", r.sector_count * 512}};
    j["start"] = r.start_utc;
    j["end"] = r.end_utc.empty() ? Json(nullptr) : Json(r.end_utc);
    j["utc_offset"] = r.utc_offset;
    j["result"] = r.result;
    j["reason"] = r.reason.empty() ? Json(nullptr) : Json(r.reason);
    j["unit_result"] = opt_code(r.unit_result);
    j["exit_code"] = r.exit_code ? Json(*r.exit_code) : Json(nullptr);
    j["bytes_written"] = r.bytes_written;
    j["requests_sent"] = {{"write", r.write_requests}, {"read", r.read_requests}};
    // A negative count means not known and becomes null; 0 is a real count and stays 0.
    j["library_requests"] = r.library_requests >= 0 ? nlohmann::ordered_json(r.library_requests) : nlohmann::ordered_json(nullptr);
    // Unlike the fields that turn null, this key is left out altogether while the changed range is
    // not known (-1).
    if (r.changed_from_lba >= 0)
        j["disk_changed"] = {{"acknowledged_sectors", r.acknowledged_sectors},
                             {"from_lba", r.changed_from_lba},
                             {"up_to_lba", r.changed_up_to_lba}};
    // Starts as an empty object because a default Json is null: with no digests the file then
    // shows {} rather than null.
    Json h = Json::object();
    for (const auto& [name, hex] : r.hashes) h[name] = hex;
    j["hashes_of_data_sent"] = h;
    if (r.verification) {
        Json v;
        v["result"] = r.verification->result;
        v["start"] = r.verification->start_utc;
        v["end"] = r.verification->end_utc;
        Json vh = Json::object();
        for (const auto& [name, hex] : r.verification->hashes) vh[name] = hex;
        v["hashes"] = vh;
        j["verification"] = v;
    } else {
        j["verification"] = nullptr;
    }
    return j;
}

void write_file(const std::string& path, const std::string& text) { platform::write_whole_file(path, text); }

}  // namespace

// Drops the dashes and colons of the ISO time, as Windows allows no colon in a file name:
// 2026-12-23T13:25:01Z becomes 20261223T132501Z. Two writes of one input with the same start time
// get the same base.
std::string write_record_base(const std::string& input, const std::string& start_utc) {
    std::string compact;
    for (char c : start_utc)
        if (c != '-' && c != ':') compact += c;
    return input + ".write-" + compact;
}

std::string write_record_text(const WriteRecord& r) {
    std::string s;
    // Pads the key to 22 columns so that the values line up: "Result" has 6 characters and gets 16
    // spaces.
    auto line = [&](const std::string& key, const std::string& value) {
        s += key;
        // The test comes first because the subtraction is unsigned: for a longer key it would wrap
        // round to a huge count and append would throw.
        if (key.size() < 22) s.append(22 - key.size(), ' ');
        s += value + "\n";
    };
    s += "zavimage write record\n\n";
    line("Result", r.result + (r.reason.empty() ? "" : ": " + r.reason));
    if (r.exit_code) line("Exit code", std::to_string(*r.exit_code));
    line("Tool", "zavimage " + r.tool_version);
    line("Library", "ZavAPI " + r.library_version);
    line("Operating system", r.operating_system);
    line("Command line", escape_controls(r.command_line));
    line("Started (UTC)", r.start_utc + " (local time UTC" + r.utc_offset + ")");
    line("Ended (UTC)", r.end_utc.empty() ? "(running)" : r.end_utc);
    s += "\nSource\n";
    line("  Image", escape_controls(r.source));
    line("  Format", r.source_format);
    for (const std::string& f : r.source_files) line("  File", escape_controls(f));
    for (const auto& [name, hex] : r.hashes) line("  " + name + " sent", hex);
    s += "\nTarget\n";
    line("  Unit", std::to_string(r.unit_index) + ": " + unit_text(r.unit.zav_text1) + " / " +
                       unit_text(r.unit.zav_text2));
    line("  Disk", unit_text(r.unit.source_text1) + " / " + unit_text(r.unit.source_text2));
    // Both ends are inclusive, hence the - 1: 100 sectors from LBA 2048 are shown as LBA 2048 ..
    // 2147.
    line("  Range", "LBA " + std::to_string(r.first_lba) + " .. " + std::to_string(r.first_lba + r.sector_count - 1) +
                        " (" + std::to_string(r.sector_count) + " sectors of 512 bytes)");
    line("  Bytes written", std::to_string(r.bytes_written) + " (acknowledged by the unit)");
    line("  Unit result", r.unit_result ? std::to_string(*r.unit_result) : "(none)");
    line("  Requests sent", std::to_string(r.write_requests) + " write and " + std::to_string(r.read_requests) +
                                " read operations" +
                                (r.library_requests >= 0 ? ", " + std::to_string(r.library_requests) +
                                                               " request datagrams sent by the library (its log lines)"
                                                         : std::string()));
    if (r.changed_from_lba >= 0)
        line("  Disk changed", "LBA " + std::to_string(r.changed_from_lba) + " up to at most LBA " +
                                   std::to_string(r.changed_up_to_lba) + " (" + std::to_string(r.acknowledged_sectors) +
                                   " sectors acknowledged)");
    if (r.verification) {
        s += "\nRead back\n";
        line("  Result", r.verification->result);
        for (const auto& [name, hex] : r.verification->hashes) line("  " + name, hex);
    }
    return s;
}

// The JSON goes first, so if writing it throws, the text file is not touched. The dump keeps UTF-8
// as it is, indents by 2, and the replace handler puts U+FFFD for bytes that are not valid UTF-8;
// the default handler would throw and leave no record.
void save_write_record(const std::string& base, const WriteRecord& r) {
    write_file(base + ".json", to_json(r).dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    write_file(base + ".txt", write_record_text(r));
}

}  // namespace zavimage
