// zavimage: command line, help text and the mapping of failures to exit codes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "record.h"
#include "image_sink.h"
#include "multi_unit.h"
#include "unit_link.h"
#include "sector_map.h"
#include "errors.h"
#include "platform.h"
#include "serve_command.h"

namespace {

using namespace zavimage;

// run() prints this text as it stands. CLI11's generated help is switched off in parse(), so an
// option, default or limit changed in the code has to be changed here by hand too.
const char kHelp[] = R"(usage: zavimage COMMAND [options]

Images the disks of ZAV units through the ZavAPI library.

Commands:
  list [--wait MS]
      Lists the units that announce themselves within MS milliseconds
      (default 1500): index and the four texts of each announcement.
  read --unit N [--lba A] --count C -o IMAGE [--resume | --force]
       [--retry-bad] [--split SIZE] [--hash LIST] [--verify]
       [--case T] [--evidence T] [--examiner T] [--description T] [--notes T]
       [--progress-fd FD] [--timeout S] [--wait MS]
      Reads sectors A .. A+C-1 (512 bytes each, A defaults to 0) into the
      raw file IMAGE; sector A+i lands at byte i*512. Beside it IMAGE.map
      (GNU ddrescue mapfile), IMAGE.status (one status byte per sector) and
      the acquisition record IMAGE.json and IMAGE.txt (written at the start
      and at the end, however the read ends). The digests (--hash, default
      md5,sha1,sha256; also sha512, or none) are computed as the data
      arrive, in LBA order; unread sectors count as the image's zeros.
      --split SIZE (K, M, G, T) writes IMAGE.001, IMAGE.002, ... of SIZE
      bytes each. --verify reads the range again at the end and compares
      its digests (exit 7 when they differ). The case fields are free text,
      stored in the record as given. --resume continues from IMAGE.map,
      requesting only the sectors it lists as '?' (and '-' with
      --retry-bad); it refuses a map made for another unit, range or sector
      size, an image shorter than the sectors the map lists as received,
      and a unit whose disk differs from the image in sampled sectors.
      Without --resume an existing image, map, status or record file is an
      error unless --force is given. A read never sends a write request.
      --format ewf writes an Expert Witness (E01) image instead: IMAGE.E01
      (IMAGE.E02, ... past 1500 MiB), uncompressed, with the case fields,
      the digests and the sectors not acquired in its error list. The data
      pass through IMAGE.E01.part, a raw working copy that is removed once
      no sector is left unread; --resume continues from it and writes the
      E01 again.
      Several units at once: --unit 0,2 or --unit all, with {unit} in the
      image name (-o disk{unit}.img). Each unit is read by a zavimage of its
      own, into its own image, map and record, with its messages in
      IMAGE.log; one progress line per unit. Ctrl+C cancels them all and
      each saves its map; the exit code is the first non-zero one of the
      units, 0 if every unit succeeded.
  verify --unit N -i IMAGE [--lba A] [--count C]
      Reads the range again and compares it with IMAGE (byte i*512 holds
      sector A+i; a split image by its first name, IMAGE, with its map);
      C defaults to the image's size in sectors. Reports the first
      differing sectors (up to 10) and their number.
  write --unit N [--lba A] -i IMAGE [--timeout S] [--verify] [--hash LIST]
      Writes IMAGE (a whole number of 512-byte sectors) to sectors from A.
      --verify reads the range back and compares its digests with IMAGE's.
  summary --unit N [--timeout S]
      Asks the unit for its summary map; the library prints the map on
      standard output.
  cancel [--unit N] [--wait MS]
      Sends a cancel request to unit N (default 0).
  serve [--listen ADDR:PORT] [--dir FOLDER] [--token T] [--wait MS]
      A page for a web browser at http://ADDR:PORT/ (default
      127.0.0.1:8470) that lists the units that answer, starts
      acquisitions with their case fields (each a 'zavimage read' of its
      own, its image and files in FOLDER, default the current folder),
      cancels them and shows each live: progress, rate, sectors, map, then
      the result, hashes and links to the record, report, map and log.
      Acquisitions left in FOLDER by earlier runs are listed too; one that
      was cut off is offered its --resume. Beyond loopback the page needs
      the token (--token, at least 16 characters, or a new one printed at
      the start); every change is a POST from the page itself. Ctrl+C
      stops serving and cancels the running acquisitions.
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
  7  verify, --verify: the unit's data differ from the image or from
     what was written
  8  timeout: no data and no end for --timeout seconds (cancelled)
  9  interrupted by SIGINT/SIGTERM (cancelled, state saved)
 10  the library's link did not open, or a request could not be sent
 11  the operation ended with result 0 but sectors never arrived
 12  the disk that holds the image is full (map and record saved)
)";


// Converts through parse_number, so 0x10 and 16 give the same result, and max itself is still
// accepted. Callers that cast to a narrower type rely on max to keep the value inside that type.
// The option's name is needed only for the message.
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
    // Works on a copy, because the messages below quote the text as the user typed it, suffix
    // included.
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        // None of the suffix letters is a hexadecimal digit, so a suffix can follow either
        // notation: 0x10M becomes 16 << 20 = 16777216 bytes. Without a suffix the shift stays 0
        // and the number counts bytes.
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
    // The limit is shifted down instead of the value up, so that the test itself cannot overflow.
    // With G the largest number accepted is 8589934591; one more would pass INT64_MAX once shifted
    // by 30.
    if (!v || *v > (std::numeric_limits<int64_t>::max() >> shift))
        throw ToolError(kExitUsage, "--split: '" + text + "' is not a size (a number with K, M, G or T)");
    const int64_t bytes = *v << shift;
    // 1K passes as 1024 bytes, two sectors. 1000 is refused because it leaves 488 bytes over, and
    // 0 is caught by the lower bound, since 0 % 512 alone would let it through.
    if (bytes < 512 || bytes % 512 != 0)
        throw ToolError(kExitUsage, "--split: " + std::to_string(bytes) +
                                        " bytes is not a whole number of 512-byte sectors, at least one");
    return bytes;
}

// Checks one free-text field and hands it back unchanged. The limit counts bytes, not characters,
// so text outside ASCII reaches it with fewer characters; exactly 65536 bytes still pass.
std::string case_text(const char* opt, const std::string& value) {
    // Stored as given (escaped where each record format needs it), never
    // interpreted; only text that no record can hold is refused.
    if (value.size() > 65536) throw ToolError(kExitUsage, std::string(opt) + ": longer than 65536 bytes");
    if (!is_valid_utf8(value)) throw ToolError(kExitUsage, std::string(opt) + ": not valid UTF-8 text");
    return value;
}

// Quotes one argument for the recorded command line in the way of a POSIX shell. A plain word
// stays bare, while an empty argument becomes '' so that it does not vanish between two spaces.
std::string quoted_arg(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"'\\") == std::string::npos) return a;
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens the string again: it's becomes 'it'\''s'.
    for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

// The values as given on the command line; converted and checked after
// CLI11 has matched them, so that every message and exit code is ours.
struct RawOptions {
    // unit stays text because read also takes "all" or a comma list there, which no integer could
    // hold.
    std::string unit, unit_identity, lba, count, progress_fd, timeout, wait, split, hash, format;
    std::string case_number, evidence, examiner, description, notes;
    std::string listen, dir, token;
};

// Binds the options to o and raw by reference. CLI11 writes through these references during
// app.parse, so both objects have to outlive that call. Each command gets the same set, so an
// option that makes no sense for a command is refused only where parse() tests for it.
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
    c->add_option("--case", raw.case_number);
    c->add_option("--evidence", raw.evidence);
    c->add_option("--examiner", raw.examiner);
    c->add_option("--description", raw.description);
    c->add_option("--notes", raw.notes);
    c->add_option("--listen", raw.listen);
    c->add_option("--dir", raw.dir);
    c->add_option("--token", raw.token);
}

// Turns the arguments, without the program name, into checked Options, or throws a ToolError with
// the usage exit code. CLI11 only matches names to values; conversion, ranges, repeats and
// combinations are checked afterwards, in the order of the code below, so the first violation
// found is the one reported.
Options parse(const std::vector<std::string>& args) {
    Options o;
    o.command_line = "zavimage";
    // Recorded before anything is checked or converted, so the line shows the arguments as typed.
    for (const std::string& a : args) o.command_line += " " + quoted_arg(a);
    if (args.empty()) throw ToolError(kExitUsage, "no command given");
    if (args[0] == "-h" || args[0] == "--help") {
        o.command = "--help";
        return o;
    }

    static const std::vector<std::string> kCommands = {"list", "read", "verify", "write", "summary", "cancel", "map", "serve"};
    // The name is tested before CLI11 sees it, because the subcommand registered below is created
    // from args[0] and would otherwise match any word.
    if (std::find(kCommands.begin(), kCommands.end(), args[0]) == kCommands.end())
        throw ToolError(kExitUsage, "unknown command '" + args[0] + "'");
    o.command = args[0];
    o.args.assign(args.begin() + 1, args.end());

    CLI::App app("zavimage");
    // Called without a name, this removes CLI11's built-in help option. -h is then an ordinary
    // flag, and kHelp is the text shown.
    app.set_help_flag();
    // CLI11 enables this style by default on Windows, where an argument that begins with a slash
    // could be taken for an option.
    app.allow_windows_style_options(false);
    RawOptions raw;
    CLI::App* sub = app.add_subcommand(o.command);
    sub->set_help_flag();
    bool help = false;
    sub->add_flag("-h,--help", help);
    add_options(sub, o, raw);
    std::string mapfile;
    // Only map has a positional argument; with the other commands CLI11 reports a stray word as an
    // error.
    if (o.command == "map") sub->add_option("mapfile", mapfile);
    // The vector overload of CLI11's parse expects the arguments last first: list --wait 100 is
    // passed as 100, --wait, list. The command name stays in, since it selects the subcommand.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Rethrown as a ToolError so that main() reports it like the other usage errors and
        // CLI11's own exit codes stay out of use.
        throw ToolError(kExitUsage, e.what());
    }
    // Tested before the values are converted, so a request for help succeeds even beside a number
    // that would be refused below.
    if (help) {
        o.command = "--help";
        return o;
    }
    auto given = [&](const char* name) { return sub->count(name) > 0; };
    // Refuses a repeated option and otherwise tells whether it was given, so one call serves as
    // both the duplicate check and the condition for converting the value.
    auto once = [&](const char* name) {
        if (sub->count(name) > 1) throw ToolError(kExitUsage, std::string(name) + " is given more than once");
        return given(name);
    };
    // These flags are already stored in o by CLI11; the calls are made only to refuse repeats, and
    // their result is dropped.
    for (const char* f : {"--resume", "--force", "--retry-bad", "--verify"}) once(f);
    if (once("--unit")) {
        // Only read accepts several units. There "0,2" or "all" goes to o.units as text and o.unit
        // stays unset; with another command the same text reaches number() and is refused. The
        // selection is parsed here only to report a mistake early, and run() parses it again.
        if (o.command == "read" && (raw.unit == "all" || raw.unit.find(',') != std::string::npos)) {
            std::string error;
            if (!parse_unit_selection(raw.unit, error)) throw ToolError(kExitUsage, "--unit: " + error);
            o.units = raw.unit;
        } else {
            // The upper bound makes the cast to uint32_t lossless.
            o.unit = static_cast<uint32_t>(number("--unit", raw.unit, std::numeric_limits<uint32_t>::max()));
        }
    }
    // An option for child processes, which the help text leaves out. The decoded identity is not
    // kept in Options but goes to expect_unit at once, while the arguments are still being parsed.
    if (once("--unit-identity")) {
        const auto id = decode_identity(raw.unit_identity);
        if (!id) throw ToolError(kExitUsage, "--unit-identity: not the form zavimage passes to its children");
        expect_unit(*id);
    }
    if (once("--lba")) o.lba = number("--lba", raw.lba, std::numeric_limits<int64_t>::max());
    if (once("--count")) o.count = number("--count", raw.count, std::numeric_limits<int64_t>::max());
    // The short forms -o and -i are names of the same two options, so mixing both spellings counts
    // as a repeat as well.
    once("--output");
    once("--input");
    // The positional argument of map shares o.input with -i. Giving both is refused, because this
    // assignment would silently replace the other name.
    if (!mapfile.empty()) {
        if (given("--input")) throw ToolError(kExitUsage, "map takes its mapfile once, as MAPFILE or -i");
        o.input = mapfile;
    }
    if (once("--progress-fd")) {
        o.progress_fd = static_cast<int>(number("--progress-fd", raw.progress_fd, std::numeric_limits<int>::max()));
        // A closed descriptor is reported now as a usage error, before a command has started any
        // work.
        if (!platform::fd_is_open(o.progress_fd))
            throw ToolError(kExitUsage, "--progress-fd: descriptor " + std::to_string(o.progress_fd) + " is not open");
    }
    // The limits are one day (86400 seconds) and ten minutes (600000 milliseconds). Both fit an
    // int, so the casts lose nothing.
    if (once("--timeout")) o.timeout_s = static_cast<int>(number("--timeout", raw.timeout, 24 * 3600));
    if (once("--wait")) o.wait_ms = static_cast<int>(number("--wait", raw.wait, 600000));
    if (once("--split")) o.split_bytes = split_size(raw.split);
    if (once("--format")) {
        o.format = raw.format;
        ImageFormat f;
        // f only receives the result of the check. Options keeps the name as text, and the test
        // against --split further down compares that text.
        if (!parse_format_name(o.format, f)) throw ToolError(kExitUsage, "--format: '" + o.format + "' is not raw or ewf");
    }
    if (once("--hash")) {
        // "none" empties the list, whereas leaving --hash out keeps the list that Options starts
        // with.
        if (raw.hash == "none") {
            o.hashes.clear();
        } else {
            std::string error;
            const auto list = zavtools::parse_digest_list(raw.hash, error);
            if (!list) throw ToolError(kExitUsage, "--hash: " + error);
            o.hashes = *list;
        }
    }
    // A field that is not given stays empty, and run() takes five empty fields as the sign to load
    // those of the record. An option given with empty text therefore counts as not given.
    if (once("--case")) o.case_fields.case_number = case_text("--case", raw.case_number);
    if (once("--evidence")) o.case_fields.evidence = case_text("--evidence", raw.evidence);
    if (once("--examiner")) o.case_fields.examiner = case_text("--examiner", raw.examiner);
    if (once("--description")) o.case_fields.description = case_text("--description", raw.description);
    if (once("--notes")) o.case_fields.notes = case_text("--notes", raw.notes);
    for (const char* name : {"--listen", "--dir", "--token"})
        if (once(name) && o.command != "serve") throw ToolError(kExitUsage, std::string(name) + " belongs to serve");
    // No test is needed here: with another command the loop above has thrown if one of the three
    // was given, so the texts are empty.
    o.listen = raw.listen;
    o.dir = raw.dir;
    o.token = raw.token;
    // Retrying picks out sectors that a map lists as bad, and only a resumed read starts from a
    // map.
    if (o.retry_bad && !o.resume) throw ToolError(kExitUsage, "--retry-bad needs --resume");
    if (o.verify && o.command != "read" && o.command != "write")
        throw ToolError(kExitUsage, "--verify belongs to read and write ('zavimage verify' compares an image)");
    // split_size never returns less than 512, so a value above 0 means that --split was given.
    if (o.format == "ewf" && o.split_bytes > 0)
        throw ToolError(kExitUsage, "--split applies to raw images (an E01 set is split into segments by itself)");
    return o;
}

// Carries out the parsed command and returns the process's exit code. Failures reported by
// exception pass through to main(), which maps them to codes.
int run(const Options& o) {
    if (o.command == "--help") {
        std::fputs(kHelp, stdout);  // no library call has run: stdout is ours here
        return kExitOk;
    }
    // Installed before any command starts, so that an interrupt during the work can lead to a
    // cancel and a saved map instead of ending the process at once.
    platform::install_interrupt_handler();
    if (o.command == "list") return cmd_list(o);
    if (o.command == "read" && !o.units.empty()) {
        std::string error;
        // The result is dereferenced without a test because parse() has already accepted this same
        // text and would have thrown otherwise; error is only there to fill the parameter.
        return cmd_read_units(o, *parse_unit_selection(o.units, error));
    }
    if (o.command == "read") {
        // o is const, and both the image name and the case fields may change before the read, so a
        // copy is altered.
        Options one = o;
        // -o disk{unit}.img names the image after the unit with one unit too.
        if (one.unit) one.output = expand_unit_pattern(one.output, *one.unit);
        // A resumed acquisition keeps the case fields of its record unless new ones are given.
        const CaseFields& c = one.case_fields;
        // The record is looked up by the output name, so the {unit} pattern has to be expanded
        // before this. One new field is enough to skip the loading: with only --notes given, the
        // other four stay empty and are not filled from the record.
        if (one.resume && c.case_number.empty() && c.evidence.empty() && c.examiner.empty() &&
            c.description.empty() && c.notes.empty())
            one.case_fields = load_case_fields(one.output);
        return cmd_read(one);
    }
    if (o.command == "verify") return cmd_verify(o);
    if (o.command == "write") return cmd_write(o);
    if (o.command == "summary") return cmd_summary(o);
    if (o.command == "map") return cmd_map(o);
    if (o.command == "serve") {
        serve::ServeOptions s;
        // An empty text leaves the default of ServeOptions in place, so those defaults are not
        // repeated here.
        if (!o.listen.empty()) s.listen = o.listen;
        if (!o.dir.empty()) s.dir = o.dir;
        s.token = o.token;
        // Tells a token from the command line apart from none; an empty --token counts as none.
        s.token_given = !o.token.empty();
        s.wait_ms = o.wait_ms;
        return serve::run_serve(s);
    }
    // Only cancel is left at this point, since parse() admits eight names and the other seven have
    // returned above. A name added to kCommands without a branch here would end up sending a
    // cancel request.
    return cmd_cancel(o);
}

}  // namespace

// The one place where exceptions become exit codes. The specific handlers have to stay ahead of
// std::exception, which would otherwise take their cases and lose the distinct codes.
int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
        // Drops the program name. The test for an empty list matters because begin() + 1 would
        // then lie beyond the end.
        return run(parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())));
    } catch (const ToolError& e) {
        std::fprintf(stderr, "zavimage: error: %s\n", e.what());
        // The hint is added for usage errors only; for a failed read or a missing unit the help
        // text would not be of use.
        if (e.exit_code() == kExitUsage) std::fputs("zavimage: try 'zavimage --help'\n", stderr);
        return e.exit_code();
    } catch (const platform::FileError& e) {
        std::fprintf(stderr, "zavimage: error: %s\n", e.what());
        return kExitFile;
    } catch (const std::bad_alloc&) {
        // A fixed text written without formatting, so that reporting the lack of memory does not
        // itself ask for a string.
        std::fputs("zavimage: error: out of memory\n", stderr);
        return kExitFile;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zavimage: error: %s\n", e.what());
        // Other library exceptions have no code of their own and share the one for file errors.
        return kExitFile;
    }
}
