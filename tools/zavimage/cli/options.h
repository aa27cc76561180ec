// The options of zavimage's command line, as the commands receive them once
// they are checked (cli/parse_options.cpp), and the help text (cli/help.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest.h"
#include "image/image_sink.h"

namespace zavimage {

struct Options {
    std::string command;
    std::optional<uint32_t> unit;
    std::string units;                // --unit with a list or "all": several units
    std::vector<std::string> args;    // the arguments after the command name, as given
    std::optional<int64_t> lba;
    std::optional<int64_t> count;
    std::string output;  // -o
    std::string input;   // -i
    bool resume = false;
    bool force = false;
    bool retry_bad = false;
    std::string format = "raw";  // --format: raw or ewf
    int64_t split_bytes = 0;  // --split: 0 one image file
    int64_t hash_window = 0;  // --hash-window: bytes per window digest; 0 chosen by the range's size
    std::string ewf_compression = "none";  // --compress: none, fast, best
    int64_t ewf_segment_bytes = 0;         // --segment-size: 0 the default
    bool log_on_stderr = false;  // a child of a several-unit read: standard error is the audit log
    bool verify = false;      // read, write: read the range back and compare digests
    std::vector<zavtools::DigestKind> hashes{zavtools::DigestKind::Md5, zavtools::DigestKind::Sha1,
                                             zavtools::DigestKind::Sha256};
    CaseFields case_fields;
    int progress_fd = -1;
    int control_fd = -1;  // --control-fd (serve's children): closed by the parent to cancel
    std::optional<int> timeout_s;  // unset: the command's default
    int wait_ms = 1500;
    std::string command_line;  // as the examiner typed it (a child: its parent's), for the map and record
    // serve: --listen, --dir, --token as given (empty: not given)
    std::string listen, dir, token;
    // The options of an acquisition's settings given on this command line
    // ("--hash", "--verify", ...): a resume takes the others from the first
    // session.
    std::vector<std::string> given;
    // A resume: what it kept from the earlier session and what it changed.
    std::string carried_over;
    // The acquisition's names were reserved by its caller (the lab page,
    // in-process): the empty files are taken as this acquisition's.
    bool files_reserved = false;
};

// The settings a resume carries over, by their option names.
inline const char* const kCarriedOptions[] = {"--hash", "--verify", "--timeout", "--wait"};

// The options of args (argv[1..]), converted and checked; throws ToolError
// (kExitUsage) with the reason.
Options parse_options(const std::vector<std::string>& args);

// The text of zavimage --help.
const char* help_text();

}  // namespace zavimage
