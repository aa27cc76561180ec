// zavimage verify: the unit's sectors compared with an image, sector by sector.
#include "cli/commands.h"

#include <cinttypes>
#include <memory>
#include <optional>
#include <string>

#include "ZavAPI.h"
#include "acquire/compare.h"
#include "acquire/outcome.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "errors.h"
#include "image/find_image.h"
#include "platform/platform.h"
#include "report/messages.h"
#include "report/progress.h"

namespace zavimage {

// Compares a range of a unit's sectors with a stored image and reports the result as counts, a
// closing word and an exit code. The image, its map and the range are settled first, so an
// unsuitable file is refused before the unit is contacted. compare_with_unit then does the reading
// and comparing, and everything after it only interprets the Comparison it returns.
int cmd_verify(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    if (o.input.empty()) throw ToolError(kExitUsage, "verify needs -i IMAGE");
    std::unique_ptr<ImageSink> image = open_existing_image(o.input);
    // The image's map, if it has one, says which sectors were bad when it
    // was taken: their bytes are the unit's guess, not compared.
    const std::optional<ParsedMapfile> map = existing_map(o.input);
    const int64_t size = image->stored_bytes();
    // An explicit --lba wins, then the first LBA noted in the image's map, then 0. An image of a
    // later part of the disk is thus compared at its own place without the option.
    const int64_t lba = o.lba.value_or(map ? map->header.first_lba : 0);
    int64_t count;
    if (o.count) {
        count = *o.count;
        check_range(lba, count);
        // Only whole sectors count here: an image of 1,000,000 bytes holds 1953 sectors and 64
        // spare bytes, so --count 1953 is accepted and 1954 is not. Without --count the same file
        // is refused below.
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
    // Progress is kept in bytes, hence the sector counts multiplied by kSectorSize here and in
    // finish().
    Progress progress(count * kSectorSize, 0, o.progress_fd, platform::stderr_is_terminal());
    // The whole range starts as one extent still to be read. Without a map a null pointer is
    // passed, so no sector is known as bad beforehand.
    const Comparison c = compare_with_unit(*image, lba, count, {{lba, count, SectorState::NotRead}},
                                           map ? &map->map : nullptr, &progress, timeout_of(o, kDefaultTimeoutS));

    // The unit ends a read over bad sectors with its error code: the counts
    // say what the comparison found, the code only what cannot be told else.
    std::string word;
    // This result stands when the operation did not end by itself or was cancelled; otherwise the
    // counts replace it below.
    int rc = exit_for(c.end, word);
    if (c.end.end == OperationEnd::Ended && c.end.code != ZAV_STATUS_CANCELLED) {
        rc = kExitOk;
        word = "done";
        // The order sets what matters most: a difference outranks missing sectors, which outrank
        // bad ones, and the unit's own error comes last. With 3 sectors differing and 10 bad the
        // result is a mismatch.
        if (c.differing > 0) {
            rc = kExitMismatch;
            word = "mismatch";
        } else if (c.not_received() > 0) {
            rc = kExitIncomplete;
            word = "incomplete";
        } else if (c.not_compared > 0) {
            rc = kExitBadSectors;
            word = "bad-sectors";
        } else if (c.unit_error) {
            rc = kExitUnitResult;
            word = "failed";
        }
    }
    progress.finish(c.received * kSectorSize, c.last_data, word, c.end.code);

    if (c.differing > 0) {
        std::string first;
        for (int64_t x : c.first_differing) first += (first.empty() ? "" : ", ") + std::to_string(x);
        note("%" PRId64 " sector(s) differ; first: LBA %s", c.differing, first.c_str());
    }
    // Equal sectors are derived from the other counts: 1000 compared with 3 differing gives 997
    // equal.
    note("compared %" PRId64 " of %" PRId64 " sectors: %" PRId64 " equal, %" PRId64 " different, %" PRId64
         " not received, %" PRId64 " bad (not compared)",
         c.compared(), count, c.compared() - c.differing, c.differing, c.not_received(), c.not_compared);
    // The first pass is not an extra one, so 3 passes are reported as 2 more.
    if (c.passes.requests > 0)
        note("%" PRId64 " more request(s) in %d more pass(es) for the sectors still missing", c.passes.requests,
             c.passes.passes - 1);
    if (c.ignored_blocks > 0) note("%" PRId64 " block(s) outside the range or malformed were ignored", c.ignored_blocks);
    if (c.unit_error) note("the unit's first error: result code %s", result_text(*c.unit_error).c_str());
    if (c.end.end == OperationEnd::Ended) note("result code %s", result_text(c.end.code).c_str());
    // Said only for kExitOk, which after an operation that ended by itself means no sector
    // differed, was missing or was left out as bad.
    if (rc == kExitOk) note("the unit's data equal the image");
    if (rc == kExitBadSectors)
        note("the unit's data equal the image except for %s (bad: not compared)",
             sectors_text(c.not_compared).c_str());
    return rc;
}

}  // namespace zavimage
