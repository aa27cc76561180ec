// zavimage: the command to run, and the mapping of failures to exit codes.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/multi_unit.h"
#include "errors.h"
#include "platform/platform.h"
#include "report/messages.h"
#include "report/audit_log.h"
#include "report/record.h"

namespace {

using namespace zavimage;

int run(const Options& o) {
    if (o.command == "--help") {
        std::fputs(help_text(), stdout);  // no library call has run: stdout is ours here
        return kExitOk;
    }
    platform::install_interrupt_handler();
    if (o.control_fd >= 0) platform::interrupt_when_closed(o.control_fd);
    // A child's standard error is its log, a gzip stream: nothing is written
    // there but through the log, even a refusal before the read starts.
    if (o.log_on_stderr) audit_log::open_on_stderr();
    if (o.command == "list") return cmd_list(o);
    if (o.command == "read" && !o.units.empty()) {
        std::string error;
        return cmd_read_units(o, *parse_unit_selection(o.units, error));
    }
    if (o.command == "read") {
        Options one = o;
        // -o disk{unit}.img names the image after the unit with one unit too.
        if (one.unit) one.output = expand_unit_pattern(one.output, *one.unit);
        // A resumed acquisition keeps the case fields of its record unless new ones are given.
        const CaseFields& c = one.case_fields;
        if (one.resume && c.case_number.empty() && c.evidence.empty() && c.examiner.empty() &&
            c.description.empty() && c.notes.empty())
            one.case_fields = load_case_fields(one.output);
        return cmd_read(one);
    }
    if (o.command == "verify") return cmd_verify(o);
    if (o.command == "write") return cmd_write(o);
    if (o.command == "summary") return cmd_summary(o);
    if (o.command == "map") return cmd_map(o);
    if (o.command == "log") return cmd_log(o);
    if (o.command == "serve") return cmd_serve(o);
    return cmd_cancel(o);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
        return run(parse_options(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())));
    } catch (const ToolError& e) {
        say(std::string("error: ") + e.what());
        if (e.exit_code() == kExitUsage) say("try 'zavimage --help'");
        return e.exit_code();
    } catch (const platform::FileError& e) {
        say(std::string("error: ") + e.what());
        return kExitFile;
    } catch (const std::bad_alloc&) {
        say("error: out of memory");
        return kExitFile;
    } catch (const std::exception& e) {
        say(std::string("error: ") + e.what());
        return kExitFile;
    }
}
