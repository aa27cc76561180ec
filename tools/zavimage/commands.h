// The sub-commands of zavimage and the options they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest.h"
#include "image_sink.h"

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
    bool verify = false;      // read, write: read the range back and compare digests
    std::vector<zavtools::DigestKind> hashes{zavtools::DigestKind::Md5, zavtools::DigestKind::Sha1,
                                             zavtools::DigestKind::Sha256};
    CaseFields case_fields;
    int progress_fd = -1;
    std::optional<int> timeout_s;  // unset: the command's default
    int wait_ms = 1500;
    std::string command_line;  // for the map's header
    // serve: --listen, --dir, --token as given (empty: not given)
    std::string listen, dir, token;
};

// Each returns the process's exit code or throws ToolError / FileError.
int cmd_list(const Options& o);
int cmd_read(const Options& o);
int cmd_verify(const Options& o);
int cmd_write(const Options& o);
int cmd_summary(const Options& o);
int cmd_cancel(const Options& o);
int cmd_map(const Options& o);

// Writes text to path whole: through a temporary file that then replaces it.
void write_whole_file(const std::string& path, const std::string& text);

}  // namespace zavimage
