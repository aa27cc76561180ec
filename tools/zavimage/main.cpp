// zavimage: command line, help text and the mapping of failures to exit codes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "multi_unit.h"
#include "unit_link.h"
#include "sector_map.h"
#include "errors.h"
#include "platform.h"

namespace {

using namespace zavimage;

const char kHelp[] = R"(usage: zavimage COMMAND [options]

Images the disks of ZAV units through the ZavAPI library.

Commands:
  list [--wait MS]
      Lists the units that announce themselves within MS milliseconds
      (default 1500): index and the four texts of each announcement.
  read --unit N [--lba A] --count C -o IMAGE [--resume | --force]
       [--retry-bad] [--progress-fd FD] [--timeout S] [--wait MS]
      Reads sectors A .. A+C-1 (512 bytes each, A defaults to 0) into the
      raw file IMAGE; sector A+i lands at byte i*512. Beside it IMAGE.map
      (GNU ddrescue mapfile) and IMAGE.status (one status byte per sector).
      Ends with the SHA-256 of the image's C*512 bytes and the unit's result
      code. --resume continues from IMAGE.map, requesting only the sectors it
      lists as '?' (and '-' with --retry-bad); it refuses a map made for
      another unit, range or sector size. Without --resume an existing IMAGE,
      map or status file is an error unless --force is given.
      Several units at once: --unit 0,2 or --unit all, with {unit} in the
      image name (-o disk{unit}.img). Each unit is read by a zavimage of its
      own, into its own image, map and record, with its messages in
      IMAGE.log; one progress line per unit. Ctrl+C cancels them all and
      each saves its map; the exit code is the first non-zero one of the
      units, 0 if every unit succeeded.
  verify --unit N -i IMAGE [--lba A] [--count C]
      Reads the range again and compares it with IMAGE (byte i*512 holds
      sector A+i); C defaults to the image's size in sectors. Reports the
      first differing sectors (up to 10) and their number.
  write --unit N [--lba A] -i IMAGE [--timeout S]
      Writes IMAGE (a whole number of 512-byte sectors) to sectors from A.
  summary --unit N [--timeout S]
      Asks the unit for its summary map; the library prints the map on
      standard output.
  cancel [--unit N] [--wait MS]
      Sends a cancel request to unit N (default 0).
  map MAPFILE -o FILE.svg [--force]
      Draws any GNU ddrescue mapfile as a picture: the range in rows of
      cells, read, bad, unfinished and not-read runs in four colours, each
      cell showing the worst state inside it, and the bad runs listed.

Options:
  --unit N         index of the unit as 'list' shows it
  --lba A          first sector (decimal or 0x hexadecimal)
  --count C        number of sectors
  -o, --output F   image file to write
  -i, --input F    image file to read
  --resume         continue an earlier read from its map
  --force          start a read over, replacing existing files
  --retry-bad      with --resume: request '-' sectors again as well
  --progress-fd FD write progress lines "bytes=B total=T rate=R eta=S
                   since_data_ms=M status=W" about once a second to the
                   open descriptor FD, and a last line with status=done,
                   failed, cancelled, interrupted, timeout, incomplete or
                   mismatch and result=CODE (write and summary report
                   "elapsed_ms=M status=W" lines instead)
  --timeout S      give up, cancelling the operation, after S seconds
                   without data and without an end (read, verify, summary:
                   default 60; write: whole operation, default no limit);
                   0 means no limit
  --wait MS        how long to wait for the unit to announce itself
                   (default 1500)
  -h, --help       this text

Output: apart from this help, all of zavimage's messages, its progress and
the 'list' table go to standard error. Standard output carries only the
library's own diagnostic lines, so the two never interleave on one stream. On a terminal, progress
is one updating line; otherwise a plain line every 5 seconds.

Interrupts: SIGINT/SIGTERM (Ctrl+C) cancel the running operation, keep the
data already received and save the map; a second one ends zavimage at once
(the map on disk is still valid: it is replaced atomically, and only after
the image data it describes have been flushed).

Exit codes:
  0  success: the range was read/verified/written, result code 0
  1  the operation ended with a non-zero result code (3: cancelled)
  2  usage error
  3  no unit answered within the wait
  4  unit index out of range
  5  file error (image, map, status or input file)
  6  resume refused: the map is missing, malformed, or made for another
     unit, range or sector size (or the status file does not match)
  7  verify: the unit's data differ from the image
  8  timeout: no data and no end for --timeout seconds (cancelled)
  9  interrupted by SIGINT/SIGTERM (cancelled, state saved)
 10  the library's link did not open, or a request could not be sent
 11  the operation ended with result 0 but sectors never arrived
)";


int64_t number(std::string_view opt, std::string_view value, int64_t max) {
    const auto v = parse_number(value);
    if (!v || *v > max)
        throw ToolError(kExitUsage, std::string(opt) + ": '" + std::string(value) + "' is not a number from 0 to " +
                                        std::to_string(max));
    return *v;
}

// A size with an optional binary suffix (K, M, G, T: powers of 1024), at
// least one sector and a whole number of them.
int64_t split_size(const std::string& text) {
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
    if (!v || *v > (std::numeric_limits<int64_t>::max() >> shift))
        throw ToolError(kExitUsage, "--split: '" + text + "' is not a size (a number with K, M, G or T)");
    const int64_t bytes = *v << shift;
    if (bytes < 512 || bytes % 512 != 0)
        throw ToolError(kExitUsage, "--split: " + std::to_string(bytes) +
                                        " bytes is not a whole number of 512-byte sectors, at least one");
    return bytes;
}

std::string quoted_arg(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"'\\") == std::string::npos) return a;
    std::string q = "'";
    for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    o.command_line = "zavimage";
    for (const std::string& a : args) o.command_line += " " + quoted_arg(a);

    size_t i = 0;
    if (args.empty()) throw ToolError(kExitUsage, "no command given");
    o.command = args[i++];
    o.args.assign(args.begin() + 1, args.end());
    if (o.command == "-h" || o.command == "--help") return o;
    static const std::vector<std::string> kCommands = {"list", "read", "verify", "write", "summary", "cancel", "map"};
    bool known = false;
    for (const auto& c : kCommands) known = known || c == o.command;
    if (!known) throw ToolError(kExitUsage, "unknown command '" + o.command + "'");

    while (i < args.size()) {
        std::string opt = args[i++];
        std::optional<std::string> inline_value;
        if (opt.size() > 2 && opt.rfind("--", 0) == 0) {
            const size_t eq = opt.find('=');
            if (eq != std::string::npos) {
                inline_value = opt.substr(eq + 1);
                opt.resize(eq);
            }
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i >= args.size()) throw ToolError(kExitUsage, opt + " needs a value");
            return args[i++];
        };
        auto flag = [&] {
            if (inline_value) throw ToolError(kExitUsage, opt + " takes no value");
        };
        if (o.command == "map" && !opt.empty() && opt[0] != '-' && o.input.empty()) {
            o.input = opt;  // the mapfile
        } else if (opt == "-h" || opt == "--help") {
            o.command = "--help";
            return o;
        } else if (opt == "--unit") {
            const std::string v = value();
            if (o.command == "read" && (v == "all" || v.find(',') != std::string::npos)) {
                std::string error;
                if (!parse_unit_selection(v, error)) throw ToolError(kExitUsage, "--unit: " + error);
                o.units = v;
            } else {
                o.unit = static_cast<uint32_t>(number(opt, v, std::numeric_limits<uint32_t>::max()));
            }
        } else if (opt == "--unit-identity") {
            const auto id = decode_identity(value());
            if (!id) throw ToolError(kExitUsage, "--unit-identity: not the form zavimage passes to its children");
            expect_unit(*id);
        } else if (opt == "--lba") {
            o.lba = number(opt, value(), std::numeric_limits<int64_t>::max());
        } else if (opt == "--count") {
            o.count = number(opt, value(), std::numeric_limits<int64_t>::max());
        } else if (opt == "-o" || opt == "--output") {
            o.output = value();
        } else if (opt == "-i" || opt == "--input") {
            o.input = value();
        } else if (opt == "--split") {
            o.split_bytes = split_size(value());
        } else if (opt == "--resume") {
            flag();
            o.resume = true;
        } else if (opt == "--force") {
            flag();
            o.force = true;
        } else if (opt == "--retry-bad") {
            flag();
            o.retry_bad = true;
        } else if (opt == "--progress-fd") {
            o.progress_fd = static_cast<int>(number(opt, value(), std::numeric_limits<int>::max()));
            if (!platform::fd_is_open(o.progress_fd))
                throw ToolError(kExitUsage, "--progress-fd: descriptor " + std::to_string(o.progress_fd) +
                                                " is not open");
        } else if (opt == "--timeout") {
            o.timeout_s = static_cast<int>(number(opt, value(), 24 * 3600));
        } else if (opt == "--wait") {
            o.wait_ms = static_cast<int>(number(opt, value(), 600000));
        } else {
            throw ToolError(kExitUsage, "unknown option '" + opt + "'");
        }
    }
    if (o.retry_bad && !o.resume) throw ToolError(kExitUsage, "--retry-bad needs --resume");
    return o;
}

int run(const Options& o) {
    if (o.command == "--help") {
        std::fputs(kHelp, stdout);  // no library call has run: stdout is ours here
        return kExitOk;
    }
    platform::install_interrupt_handler();
    if (o.command == "list") return cmd_list(o);
    if (o.command == "read" && !o.units.empty()) {
        std::string error;
        return cmd_read_units(o, *parse_unit_selection(o.units, error));
    }
    if (o.command == "read") return cmd_read(o);
    if (o.command == "verify") return cmd_verify(o);
    if (o.command == "write") return cmd_write(o);
    if (o.command == "summary") return cmd_summary(o);
    if (o.command == "map") return cmd_map(o);
    return cmd_cancel(o);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const ToolError& e) {
        std::fprintf(stderr, "zavimage: error: %s\n", e.what());
        if (e.exit_code() == kExitUsage) std::fputs("zavimage: try 'zavimage --help'\n", stderr);
        return e.exit_code();
    } catch (const platform::FileError& e) {
        std::fprintf(stderr, "zavimage: error: %s\n", e.what());
        return kExitFile;
    } catch (const std::bad_alloc&) {
        std::fputs("zavimage: error: out of memory\n", stderr);
        return kExitFile;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zavimage: error: %s\n", e.what());
        return kExitFile;
    }
}
