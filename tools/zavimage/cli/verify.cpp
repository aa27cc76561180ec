// zavimage verify: the unit's sectors compared with an image, sector by sector.
#include "cli/commands.h"

#include <cinttypes>
#include <memory>
#include <string>

#include "ZavAPI.h"
#include "acquire/operation.h"
#include "acquire/sinks.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "errors.h"
#include "image/find_image.h"
#include "platform/platform.h"
#include "report/messages.h"
#include "report/progress.h"

namespace zavimage {

int cmd_verify(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    if (o.input.empty()) throw ToolError(kExitUsage, "verify needs -i IMAGE");
    std::unique_ptr<ImageSink> image = open_existing_image(o.input);
    const int64_t size = image->stored_bytes();
    const int64_t lba = o.lba.value_or(image_first_lba(o.input));
    int64_t count;
    if (o.count) {
        count = *o.count;
        check_range(lba, count);
        if (count > size / kSectorSize)
            throw ToolError(kExitFile, "'" + o.input + "' holds " + std::to_string(size / kSectorSize) +
                                           " whole sectors, fewer than --count");
    } else {
        if (size == 0 || size % kSectorSize != 0)
            throw ToolError(kExitFile, "'" + o.input + "' is not a whole number of 512-byte sectors (" +
                                           std::to_string(size) + " bytes); give --count");
        count = size / kSectorSize;
        check_range(lba, count);
    }

    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    note("verifying LBA %" PRId64 "..%" PRId64 " (%" PRId64 " sectors) against '%s'", lba, lba + count - 1, count,
         o.input.c_str());
    Progress progress(count * kSectorSize, 0, o.progress_fd, platform::stderr_is_terminal());
    VerifySink sink(*image, lba, count, progress);
    RemoveAllBlocks();
    const OperationOutcome outcome = run_operation({kAccessRead, lba, count}, &sink, timeout_of(o, kDefaultTimeoutS));

    std::string word;
    int rc = exit_for(outcome, word);
    const SectorMap& cmp = sink.compared();
    const int64_t differ = cmp.count_in(SectorState::Bad);
    const int64_t not_read = cmp.count_in(SectorState::NotRead);
    if (rc == kExitOk && differ > 0) {
        rc = kExitMismatch;
        word = "mismatch";
    } else if (rc == kExitOk && not_read > 0) {
        rc = kExitIncomplete;
        word = "incomplete";
    }
    progress.finish((count - not_read) * kSectorSize, sink.last_data(), word, outcome.code);

    if (differ > 0) {
        std::string first;
        int listed = 0;
        for (const SectorRun& r : cmp.runs()) {
            for (int64_t i = 0; r.state == SectorState::Bad && i < r.count && listed < 10; ++i, ++listed)
                first += (first.empty() ? "" : ", ") + std::to_string(r.lba + i);
            if (listed >= 10) break;
        }
        note("%" PRId64 " sector(s) differ; first: LBA %s", differ, first.c_str());
    }
    note("compared %" PRId64 " of %" PRId64 " sectors: %" PRId64 " equal, %" PRId64 " different, %" PRId64
         " not received",
         count - not_read, count, count - not_read - differ, differ, not_read);
    if (sink.bad_status() > 0) note("%" PRId64 " received sector(s) carry a non-zero status byte", sink.bad_status());
    if (sink.ignored() > 0) note("%" PRId64 " block(s) outside the range or malformed were ignored", sink.ignored());
    if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());
    if (rc == kExitOk) note("the unit's data equal the image");
    return rc;
}

}  // namespace zavimage
