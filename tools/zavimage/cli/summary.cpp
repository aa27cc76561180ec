// zavimage summary: the unit's summary map (the library prints it on standard output).
#include "cli/commands.h"

#include "ZavAPI.h"
#include "acquire/operation.h"
#include "acquire/sinks.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "report/messages.h"

namespace zavimage {

// Asks one unit for its summary map within an open link, shows the elapsed time while the
// operation runs, and turns the way it ended into the exit code.
int cmd_summary(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    note("asking for the summary map (the library prints it on standard output)");
    ElapsedSink sink("waiting for the summary map", o.progress_fd);
    const OperationOutcome outcome =
        run_operation({ZAV_ACCESS_SUMMARY_MAP, 0, 0}, &sink, timeout_of(o, kDefaultTimeoutS));
    std::string word;
    // Has to come before finish(), since it also fills in the word that the sink ends with.
    const int rc = exit_for(outcome, word);
    sink.finish(word, outcome.code);
    if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());
    return rc;
}

}  // namespace zavimage
