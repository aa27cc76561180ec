// zavimage's command line: CLI11 matches the options, then each value is
// converted and checked here, so that every message and exit code is ours.
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "acquire/unit_link.h"
#include "cli/multi_unit.h"
#include "cli/options.h"
#include "errors.h"
#include "image/image_sink.h"
#include "image/sector_map.h"
#include "platform/platform.h"
#include "report/record.h"

namespace zavimage {
namespace {

// Turns the argument list into checked Options. CLI11 matches the names and stores most values as
// text in RawOptions; parse_options then converts them one at a time through number, split_size
// and case_text, and the first bad one ends the parse with a ToolError of kExitUsage. Checks that
// combine options read values converted earlier, so the order of the blocks matters: the digests
// come before --verify and --hash-window, the format before --compress and --split. A unit
// identity does not go into Options but to expect_unit.
int64_t number(std::string_view opt, std::string_view value, int64_t max) {
    const auto v = parse_number(value);
    if (!v || *v > max)
        throw ToolError(kExitUsage, std::string(opt) + ": '" + std::string(value) + "' is not a number from 0 to " +
                                        std::to_string(max));
    return *v;
}

// A size with an optional binary suffix (K, M, G, T: powers of 1024), at
// least one sector and a whole number of them.
int64_t split_size(const std::string& text, const char* opt = "--split") {
    // The digits and the suffix are parted here; without a suffix the shift stays 0 and the number
    // counts bytes.
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            case 'T': case 't': shift = 40; break;
            default: break;
        }
        if (shift) digits.pop_back();
    }
    const auto v = parse_number(digits);
    // The limit is shifted down before the value is shifted up, so the multiplication cannot
    // overflow: with G the largest number accepted is 8589934591.
    if (!v || *v > (std::numeric_limits<int64_t>::max() >> shift))
        throw ToolError(kExitUsage, std::string(opt) + ": '" + text + "' is not a size (a number with K, M, G or T)");
    const int64_t bytes = *v << shift;
    // "1K" gives 1024 bytes, two sectors, and passes; "0" and "700" are refused.
    if (bytes < 512 || bytes % 512 != 0)
        throw ToolError(kExitUsage, std::string(opt) + ": " + std::to_string(bytes) +
                                        " bytes is not a whole number of 512-byte sectors, at least one");
    return bytes;
}

// The limit counts bytes, not characters, so text outside ASCII reaches it with fewer characters.
std::string case_text(const char* opt, const std::string& value) {
    // Stored as given (escaped where each record format needs it), never
    // interpreted; only text that no record can hold is refused.
    if (value.size() > 65536) throw ToolError(kExitUsage, std::string(opt) + ": longer than 65536 bytes");
    if (!is_valid_utf8(value)) throw ToolError(kExitUsage, std::string(opt) + ": not valid UTF-8 text");
    return value;
}

std::string quoted_arg(const std::string& a) {
    // An empty argument is quoted too, or it would vanish from the recorded command line.
    if (!a.empty() && a.find_first_of(" \t\"'\\") == std::string::npos) return a;
    std::string q = "'";
    // A single quote cannot stand inside single quotes: the string is closed, an escaped quote
    // added and the string opened again, so it's becomes 'it'\''s'.
    for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

// The values as given on the command line; converted and checked after
// CLI11 has matched them, so that every message and exit code is ours.
struct RawOptions {
    // An empty string here can mean not given or given empty; only the option's count in CLI11
    // tells the two apart.
    std::string unit, unit_identity, lba, count, progress_fd, timeout, wait, split, hash, format;
    std::string hash_window, compress, segment_size, command_line;
    std::string case_number, evidence, examiner, description, notes;
    std::string listen, dir, token, control_fd;
};

// CLI11 keeps references to these variables and fills them during the parse, so o and raw must
// outlive it. Every command gets the whole set; whether an option suits the command is checked
// after the parse.
void add_options(CLI::App* c, Options& o, RawOptions& raw) {
    c->add_option("--unit", raw.unit);
    c->add_option("--unit-identity", raw.unit_identity);
    c->add_option("--lba", raw.lba);
    c->add_option("--count", raw.count);
    c->add_option("-o,--output", o.output);
    c->add_option("-i,--input", o.input);
    c->add_flag("--resume", o.resume);
    c->add_flag("--force", o.force);
    c->add_flag("--retry-bad", o.retry_bad);
    c->add_flag("--verify", o.verify);
    c->add_option("--progress-fd", raw.progress_fd);
    c->add_option("--timeout", raw.timeout);
    c->add_option("--wait", raw.wait);
    c->add_option("--split", raw.split);
    c->add_option("--format", raw.format);
    c->add_option("--hash", raw.hash);
    c->add_option("--hash-window", raw.hash_window);
    c->add_option("--compress", raw.compress);
    c->add_option("--segment-size", raw.segment_size);
    // Set by the parent of a several-unit read for each child.
    c->add_flag("--log-on-stderr", o.log_on_stderr);
    c->add_option("--command-line", raw.command_line);
    c->add_option("--case", raw.case_number);
    c->add_option("--evidence", raw.evidence);
    c->add_option("--examiner", raw.examiner);
    c->add_option("--description", raw.description);
    c->add_option("--notes", raw.notes);
    c->add_option("--control-fd", raw.control_fd);
    c->add_option("--listen", raw.listen);
    c->add_option("--dir", raw.dir);
    c->add_option("--token", raw.token);
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    o.command_line = "zavimage";
    // Built before any check and without the program's path; --command-line replaces it further
    // down.
    for (const std::string& a : args) o.command_line += " " + quoted_arg(a);
    if (args.empty()) throw ToolError(kExitUsage, "no command given");
    if (args[0] == "-h" || args[0] == "--help") {
        o.command = "--help";
        return o;
    }

    // A name added here needs its own branch in run() in main.cpp: whatever matches no branch
    // there ends in cmd_cancel.
    static const std::vector<std::string> kCommands = {"list", "read", "verify", "write", "summary", "cancel", "map", "log", "serve"};
    if (std::find(kCommands.begin(), kCommands.end(), args[0]) == kCommands.end())
        throw ToolError(kExitUsage, "unknown command '" + args[0] + "'");
    o.command = args[0];
    o.args.assign(args.begin() + 1, args.end());

    CLI::App app("zavimage");
    // CLI11's own help flag would leave the parse as an exception derived from ParseError and so
    // end as a usage error. The plain flag added below only sets a bool.
    app.set_help_flag();
    app.allow_windows_style_options(false);
    RawOptions raw;
    CLI::App* sub = app.add_subcommand(o.command);
    sub->set_help_flag();
    bool help = false;
    sub->add_flag("-h,--help", help);
    add_options(sub, o, raw);
    std::string mapfile;
    // Only map and log take a bare argument; with the other commands CLI11 refuses it as an extra
    // one.
    if (o.command == "map") sub->add_option("mapfile", mapfile);
    if (o.command == "log") sub->add_option("logfile", mapfile);
    // This overload of parse takes its arguments from the back of the vector, so they are handed
    // over in reverse, the command name last.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        throw ToolError(kExitUsage, e.what());
    }
    // Tested before any value is converted, so 'read --lba x --help' shows the help instead of an
    // error about x.
    if (help) {
        o.command = "--help";
        return o;
    }
    auto given = [&](const char* name) { return sub->count(name) > 0; };
    // Returns whether the option was given, and refuses a repeat. The count belongs to the option,
    // not the spelling, so -o and --output add up.
    auto once = [&](const char* name) {
        if (sub->count(name) > 1) throw ToolError(kExitUsage, std::string(name) + " is given more than once");
        return given(name);
    };
    for (const char* f : {"--resume", "--force", "--retry-bad", "--verify"}) once(f);
    if (once("--unit")) {
        // Only read takes several units; elsewhere "0,2" goes to number() and is refused there.
        if (o.command == "read" && (raw.unit == "all" || raw.unit.find(',') != std::string::npos)) {
            std::string error;
            // The parsed selection is dropped and the text kept. run() parses it again and
            // dereferences the result without a test, so it relies on this check.
            if (!parse_unit_selection(raw.unit, error)) throw ToolError(kExitUsage, "--unit: " + error);
            o.units = raw.unit;
        } else {
            // The upper limit keeps the cast from cutting the value: 4294967295 passes, 4294967296
            // is refused.
            o.unit = static_cast<uint32_t>(number("--unit", raw.unit, std::numeric_limits<uint32_t>::max()));
        }
    }
    if (once("--unit-identity")) {
        const auto id = decode_identity(raw.unit_identity);
        if (!id) throw ToolError(kExitUsage, "--unit-identity: not the form zavimage passes to its children");
        expect_unit(*id);
    }
    if (once("--lba")) o.lba = number("--lba", raw.lba, std::numeric_limits<int64_t>::max());
    if (once("--count")) o.count = number("--count", raw.count, std::numeric_limits<int64_t>::max());
    // The values are already in o; these two calls only refuse a repeat.
    once("--output");
    once("--input");
    // Both commands read o.input, so the bare argument is moved there and cannot be combined with
    // -i.
    if (!mapfile.empty()) {
        if (given("--input")) throw ToolError(kExitUsage, o.command + " takes its file once, as an argument or -i");
        o.input = mapfile;
    }
    if (once("--control-fd")) {
        o.control_fd = static_cast<int>(number("--control-fd", raw.control_fd, std::numeric_limits<int>::max()));
        if (!platform::fd_is_open(o.control_fd))
            throw ToolError(kExitUsage, "--control-fd: descriptor " + std::to_string(o.control_fd) + " is not open");
    }
    if (once("--progress-fd")) {
        o.progress_fd = static_cast<int>(number("--progress-fd", raw.progress_fd, std::numeric_limits<int>::max()));
        if (!platform::fd_is_open(o.progress_fd))
            throw ToolError(kExitUsage, "--progress-fd: descriptor " + std::to_string(o.progress_fd) + " is not open");
    }
    // At most 86400 seconds, a day. Not given, it stays unset, which differs from 0 and leaves the
    // choice to the command.
    if (once("--timeout")) o.timeout_s = static_cast<int>(number("--timeout", raw.timeout, 24 * 3600));
    if (once("--wait")) o.wait_ms = static_cast<int>(number("--wait", raw.wait, 600000));
    if (once("--split")) o.split_bytes = split_size(raw.split);
    if (once("--format")) {
        o.format = raw.format;
        // Only the name is kept; f just receives the result of the check.
        ImageFormat f;
        if (!parse_format_name(o.format, f)) throw ToolError(kExitUsage, "--format: '" + o.format + "' is not raw or ewf");
    }
    if (once("--hash")) {
        // "none" empties the list, while leaving out --hash keeps the three default digests.
        if (raw.hash == "none") {
            o.hashes.clear();
        } else {
            std::string error;
            const auto list = zavtools::parse_digest_list(raw.hash, error);
            if (!list) throw ToolError(kExitUsage, "--hash: " + error);
            o.hashes = *list;
        }
    }
    if (once("--case")) o.case_fields.case_number = case_text("--case", raw.case_number);
    if (once("--evidence")) o.case_fields.evidence = case_text("--evidence", raw.evidence);
    if (once("--examiner")) o.case_fields.examiner = case_text("--examiner", raw.examiner);
    if (once("--description")) o.case_fields.description = case_text("--description", raw.description);
    if (once("--notes")) o.case_fields.notes = case_text("--notes", raw.notes);
    // once() stands first so that a repeat is refused for serve as well.
    for (const char* name : {"--listen", "--dir", "--token"})
        if (once(name) && o.command != "serve") throw ToolError(kExitUsage, std::string(name) + " belongs to serve");
    o.listen = raw.listen;
    o.dir = raw.dir;
    o.token = raw.token;
    if (o.retry_bad && !o.resume) throw ToolError(kExitUsage, "--retry-bad needs --resume");
    // Judges this command line alone. A resume may later take "none" from the earlier session's
    // record; the read then ends with a note that it was not verified.
    if (o.verify && o.hashes.empty())
        throw ToolError(kExitUsage, "--verify compares digests: it needs --hash other than none");
    if (o.verify && o.command != "read" && o.command != "write")
        throw ToolError(kExitUsage, "--verify belongs to read and write ('zavimage verify' compares an image)");
    if (once("--hash-window")) {
        o.hash_window = split_size(raw.hash_window, "--hash-window");
        if (o.hashes.empty()) throw ToolError(kExitUsage, "--hash-window needs a digest (--hash none gives none)");
    }
    if (once("--compress")) {
        o.ewf_compression = raw.compress;
        if (raw.compress != "none" && raw.compress != "fast" && raw.compress != "best")
            throw ToolError(kExitUsage, "--compress: '" + raw.compress + "' is not none, fast or best");
    }
    if (once("--segment-size")) {
        o.ewf_segment_bytes = split_size(raw.segment_size, "--segment-size");
        // The lower bound is included, the upper one is not: "1M" passes, "2047M" passes, "2G" is
        // refused.
        if (o.ewf_segment_bytes < (int64_t{1} << 20) || o.ewf_segment_bytes >= (int64_t{1} << 31))
            throw ToolError(kExitUsage, "--segment-size: " + std::to_string(o.ewf_segment_bytes) +
                                            " bytes; an E01 segment holds from 1M to just under 2G");
    }
    // o.format is what this command line says, raw unless --format was given; the map of a resumed
    // image has not been read yet.
    if ((given("--compress") || given("--segment-size")) && o.format != "ewf")
        throw ToolError(kExitUsage, "--compress and --segment-size apply to E01 images (--format ewf)");
    once("--log-on-stderr");
    if (once("--command-line")) o.command_line = raw.command_line;
    if (o.format == "ewf" && o.split_bytes > 0)
        throw ToolError(kExitUsage, "--split applies to raw images (an E01 set is split into segments by itself)");
    // Names are kept, not values, so that a resume can tell a typed default from an option left
    // out: --wait 1500 overrides the earlier session's wait, no --wait keeps it.
    for (const char* name : kCarriedOptions)
        if (given(name)) o.given.push_back(name);
    return o;
}

}  // namespace zavimage
