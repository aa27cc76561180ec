// The acquisition record beside an image: IMAGE.json for programs and
// IMAGE.txt with the same facts for a person. Both are written at the start
// of every session (result "running", so that an unwritable place is found
// before the unit is touched and a record cut short by a crash never reads as
// finished) and again at its end, whatever the end was. Each file is written
// under a temporary name, flushed and renamed over the old one.
//
// Fields that a feature adds (another image format's segment files, a
// picture's path) go into `extra`: they are merged into the JSON object at
// the top level and listed in the text under "Other".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hash/hash_pipeline.h"
#include "image/image_sink.h"
#include "image/sector_map.h"

namespace zavimage {

struct SessionRecord {
    std::string start_utc;  // ISO 8601, "2026-12-23T13:25:01Z"
    std::string end_utc;    // empty while running
    std::string result;     // running, done, failed, cancelled, interrupted, timeout, incomplete
    std::optional<uint32_t> unit_result;
    int64_t sectors_requested = 0;
    int64_t bytes_received = 0;
    double seconds = 0;
    std::string note;  // what this session did besides reading (resume checks, retries)
};

struct VerificationRecord {
    std::string result;  // match, mismatch, incomplete, failed, interrupted, timeout
    std::optional<uint32_t> unit_result;
    DigestResults hashes;
    std::string start_utc, end_utc;
};

struct AcquisitionRecord {
    std::string tool_version;
    std::string library_version;
    std::string command_line;
    CaseFields case_fields;

    uint32_t unit_index = 0;
    UnitIdentity unit;

    int64_t first_lba = 0;
    int64_t sector_count = 0;
    uint32_t sector_size = 512;

    ImageLayout layout;
    std::vector<std::string> files;
    std::string map_path;
    std::string status_path;

    std::vector<SessionRecord> sessions;  // earlier sessions first
    std::string result = "running";
    std::optional<uint32_t> unit_result;

    int64_t good = 0, bad = 0, unread = 0;
    std::vector<BadRange> bad_ranges;

    DigestResults hashes;
    std::string hash_method;  // how and over what the digests were computed
    std::optional<VerificationRecord> verification;

    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

std::string record_json_path(const std::string& image_path);
// The case fields of the record beside an image; empty ones when it has none.
CaseFields load_case_fields(const std::string& image_path);
std::string record_text_path(const std::string& image_path);

nlohmann::ordered_json record_to_json(const AcquisitionRecord& r);
std::string record_to_text(const AcquisitionRecord& r);
// Writes both files; throws platform::FileError.
void write_record(const std::string& image_path, const AcquisitionRecord& r);
// What a resume carries over from an earlier record of this image: its
// sessions and case fields; empty when there is none or it cannot be read.
struct PreviousRecord {
    std::vector<SessionRecord> sessions;
    CaseFields case_fields;
};
PreviousRecord load_previous_record(const std::string& image_path);

// Free text from the command line: valid UTF-8 or a message why not.
bool is_valid_utf8(const std::string& s);
// For the text record: control characters and backslashes escaped.
std::string escape_text(const std::string& s);

}  // namespace zavimage
