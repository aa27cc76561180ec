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
    std::string utc_offset; // the examiner's local time at the start, "+01:00"
    std::string command_line;  // as the examiner typed it
    // running, refused, or the session's verdict: complete, complete with
    // bad sectors, incomplete
    std::string result;
    std::string reason;     // why incomplete
    std::optional<uint32_t> unit_result;
    int64_t sectors_requested = 0;
    int64_t bytes_received = 0;
    double seconds = 0;
    // Requests zavimage itself sent the unit in this session, by kind
    // (the library's repeats of a request are not counted).
    int64_t read_requests = 0;
    int64_t write_requests = 0;
    // Request datagrams the library sent the unit for them, repeats and
    // pieces included, counted from its log lines; -1 when not counted.
    int64_t library_requests = -1;
    std::string note;  // what this session did besides reading (resume checks, retries)
};

struct VerificationRecord {
    std::string result;  // match, mismatch, incomplete, failed, interrupted, timeout
    // How: the digests of the range read again, or the good sectors read
    // again and compared with the image sector by sector.
    std::string method;
    std::optional<uint32_t> unit_result;
    DigestResults hashes;  // the digests of the range read again (digest method)
    int64_t compared = 0;            // sectors compared
    int64_t differing = 0;           // of them, different
    int64_t not_received = 0;        // asked for, never arrived
    int64_t bad_not_compared = 0;    // bad at the acquisition, or now: not compared
    std::vector<int64_t> first_differing;  // up to 10 LBAs
    std::string start_utc, end_utc;
    // The image file as written, hashed whole and compared with the
    // acquisition's digests: once after the read, once after the unit's
    // second read (a file changed meanwhile shows in the second).
    struct ImageFileCheck {
        std::string when;      // "after the read", "after the second read"
        std::string time_utc;
        DigestResults hashes;
        bool matches = false;
    };
    std::vector<ImageFileCheck> image_checks;
    std::string image_method;  // what was hashed, how
};

// A digest per window of the range (the last window may be shorter), over
// the data as they arrived: a later mismatch is placed to its window.
struct HashWindow {
    int64_t offset = 0;  // bytes from the range's start
    int64_t bytes = 0;
    std::string hex;
};
struct HashWindows {
    int64_t window_bytes = 0;  // 0: none kept
    std::string digest;        // "md5", ...
    std::vector<HashWindow> windows;
};

// A file an acquisition wrote, with its size when the record was written.
struct WrittenFile {
    std::string path;
    std::string role;   // "image", "E01 segment", "map", ...
    int64_t bytes = -1; // -1: written last, with the record (its two files, the page)
};

struct AcquisitionRecord {
    std::string tool_version;
    std::string library_version;
    std::string ewf_version;     // libewf's, as it reports itself
    std::string crypto_library;  // what computed the digests, with its version
    std::string host_name;
    std::string image_folder;    // the absolute folder of the image's files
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
    // running, refused, complete, complete with bad sectors, incomplete
    std::string result = "running";
    std::string reason;  // why incomplete (or what a complete range's unit reported)
    std::string banner;  // "COMPLETE WITH 3 BAD SECTORS", for a person
    std::optional<int> exit_code;
    std::optional<uint32_t> unit_result;
    std::string operating_system;  // where zavimage ran

    int64_t good = 0, bad = 0, unread = 0;
    std::vector<BadRange> bad_ranges;

    DigestResults hashes;
    std::string hash_method;  // how and over what the digests were computed
    std::optional<VerificationRecord> verification;
    HashWindows hash_windows;

    // Every file of the acquisition there is now, with its size.
    std::vector<WrittenFile> files_written;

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
    // The acquisition's settings ("options" in the record), an object; null when absent.
    nlohmann::ordered_json options;
};
PreviousRecord load_previous_record(const std::string& image_path);

// Free text from the command line: valid UTF-8 or a message why not.
bool is_valid_utf8(const std::string& s);
// For the text record: control characters and backslashes escaped.
std::string escape_text(const std::string& s);
// For a command line in the text record: control characters escaped, the
// rest (backslashes, quotes) as typed, so that it can be pasted.
std::string escape_controls(const std::string& s);
// The statement on write requests over every session: "zavimage sent the
// unit 3 read requests and no write request (2 sessions)".
std::string write_statement(const std::vector<SessionRecord>& sessions);

}  // namespace zavimage
