// The record of a write to a unit's disk: INPUT.write-YYYYMMDDTHHMMSSZ.json
// and .txt beside the image written (one pair per write, named by its start),
// with the audit log of the same name (.log.gz). It says what was written (the
// image, its files and the digests of the bytes sent), where (the unit, the
// range), how it ended, the requests zavimage sent, and the read-back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hash/hash_pipeline.h"
#include "image/sector_map.h"
#include "report/record.h"

namespace zavimage {

struct WriteRecord {
    std::string tool_version;
    std::string library_version;
    std::string operating_system;
    std::string command_line;
    uint32_t unit_index = 0;
    UnitIdentity unit;
    std::string source;               // -i as given
    std::string source_format;        // raw, raw split into segments, ewf
    std::vector<std::string> source_files;
    int64_t first_lba = 0;
    int64_t sector_count = 0;
    std::string start_utc, end_utc, utc_offset;
    std::string result = "running";   // running, complete, incomplete
    std::string reason;
    std::optional<uint32_t> unit_result;
    std::optional<int> exit_code;
    int64_t bytes_written = 0;        // acknowledged by the unit
    // A write cut short: what the unit acknowledged (from the library's
    // requests) and the LBAs it may have changed; -1 when not known.
    int64_t acknowledged_sectors = -1;
    int64_t changed_from_lba = -1, changed_up_to_lba = -1;
    int64_t write_requests = 0;  // operations zavimage asked the library for
    int64_t read_requests = 0;
    int64_t library_requests = -1;  // request datagrams the library sent for them (its log lines)
    DigestResults hashes;             // of the bytes sent
    std::optional<VerificationRecord> verification;
};

// INPUT.write-20261223T132501Z (without an extension) for a write started at
// the ISO time given.
std::string write_record_base(const std::string& input, const std::string& start_utc);
// Writes BASE.json and BASE.txt; throws platform::FileError.
void save_write_record(const std::string& base, const WriteRecord& r);
std::string write_record_text(const WriteRecord& r);

}  // namespace zavimage
