// zavimage write: an image file written to the unit's disk, and read back with --verify.
#include "cli/commands.h"

#include <cinttypes>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "ZavAPI.h"
#include "acquire/operation.h"
#include "acquire/read_back.h"
#include "acquire/sinks.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "errors.h"
#include "hash/hash_pipeline.h"
#include "platform/platform.h"
#include "report/messages.h"

namespace zavimage {

int cmd_write(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    if (o.input.empty()) throw ToolError(kExitUsage, "write needs -i IMAGE");
    if (o.count) throw ToolError(kExitUsage, "write takes its count from the file; --count is not used");
    const int64_t lba = o.lba.value_or(0);

    // Loaded whole and kept until after Close: the library reads each chunk
    // from it while the operation runs, repeats included.
    std::vector<uint8_t> data;
    {
        platform::File f = platform::File::open(o.input, platform::OpenMode::ReadOnly);
        const int64_t size = f.size();
        if (size == 0 || size % kSectorSize != 0)
            throw ToolError(kExitFile, "'" + o.input + "' is not a whole number of 512-byte sectors (" +
                                           std::to_string(size) + " bytes)");
        if (static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max())
            throw ToolError(kExitFile, "'" + o.input + "' is too large to load");
        try {
            data.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            throw ToolError(kExitFile, "'" + o.input + "' is too large to load into memory");
        }
        if (f.read_at(0, data.data(), data.size()) != data.size())
            throw ToolError(kExitFile, "'" + o.input + "' became shorter while it was read");
    }
    const int64_t count = static_cast<int64_t>(data.size() / kSectorSize);
    check_range(lba, count);

    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    note("writing '%s' (%" PRId64 " sectors) to LBA %" PRId64 "..%" PRId64, o.input.c_str(), count, lba,
         lba + count - 1);
    ElapsedSink sink("writing", o.progress_fd);
    // The exports show no progress of a write, so the limit is on the whole
    // operation and off unless asked for.
    const OperationOutcome outcome =
        run_operation({ZAV_ACCESS_WRITE, lba, count, data.data()}, &sink, timeout_of(o, 0));
    std::string word;
    int rc = exit_for(outcome, word);
    sink.finish(word, outcome.code);
    if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());
    if (o.verify && rc == kExitOk) {
        // An acknowledged write proves only that the unit took the data.
        HashPipeline written(o.hashes);
        written.feed(data.data(), data.size());
        const DigestResults want = written.finish();
        note("written: %s", digests_text(want).c_str());
        note("verifying: reading LBA %" PRId64 "..%" PRId64 " back", lba, lba + count - 1);
        const VerificationRecord v =
            read_back(o.hashes, lba, count, want, o.progress_fd, timeout_of(o, kDefaultTimeoutS));
        note("read back: %s", digests_text(v.hashes).c_str());
        note("verification: %s", v.result == "match" ? "match: the unit holds what was written"
                                                     : (v.result + ": the unit does not hold what was written").c_str());
        rc = verification_exit(v);
    }
    return rc;
}

}  // namespace zavimage
