// Read-back verification.
#include "acquire/read_back.h"

#include <cinttypes>

#include "ZavAPI.h"
#include "acquire/operation.h"
#include "acquire/sinks.h"
#include "errors.h"
#include "platform/platform.h"
#include "report/messages.h"
#include "report/progress.h"

namespace zavimage {

// Reads a range from the unit a second time, hashes it, and boils the outcome down to one result
// word that is later turned into an exit code. Blocks travel from run_operation into a HashSink,
// which puts them in LBA order and feeds the HashPipeline; the digests are taken from the pipeline
// once the sink has been closed off. The word stored in the record is the only link between the
// two functions, so the spellings used in one must match those tested in the other. A caller may
// pass the record on freely, as it keeps no reference to the sink or the pipeline.
VerificationRecord read_back(const std::vector<zavtools::DigestKind>& kinds, int64_t lba, int64_t count,
                             const DigestResults& want, int progress_fd, std::chrono::seconds timeout) {
    VerificationRecord v;
    v.start_utc = platform::utc_time_text();
    HashPipeline pipeline(kinds);
    // The total is in bytes: 2048 sectors of 512 bytes give 1,048,576. count must be small enough
    // for this product to fit a signed 64-bit number, and the same holds for the byte counts
    // below.
    Progress progress(count * kSectorSize, 0, progress_fd, platform::stderr_is_terminal());
    progress.set_phase("verify");
    // The sink keeps a reference to the pipeline and a pointer to the progress object, so both are
    // declared before it and outlive it.
    HashSink sink(pipeline, lba, count, &progress);
    // Has to come before the operation starts. HashSink accepts a block by its sector range alone
    // and cannot tell which operation it belongs to, and the first data to reach a sector's turn
    // are the ones hashed. A block still queued from earlier work could therefore be hashed in
    // place of the data now read again.
    RemoveAllBlocks();
    // There is no early return after this call: an operation that ended with an error or was cut
    // short still gets digests, an end time and a result word in its record.
    const OperationOutcome out = run_operation({kAccessRead, lba, count}, &sink, timeout);
    // Must run before pipeline.finish(), because it feeds zeros from the point the in-order data
    // reached up to the end of the range. Take sectors 0..99 with 40..49 never received: 0..39 are
    // hashed, the blocks waiting behind the gap are dropped, 60 sectors of zeros follow, and the
    // value returned is 10, the sectors that did not arrive.
    const int64_t missing = sink.finish_missing();
    v.hashes = pipeline.finish();
    v.end_utc = platform::utc_time_text();
    // The code is kept as the unit's result only if the operation really ended. After a timeout or
    // an interrupt the field stays as the record was created, so that a reader does not take
    // out.code for an answer from the unit.
    if (out.end == OperationEnd::Ended) v.unit_result = out.code;
    std::string word = end_word(out);
    // Only "done" is refined; every other end word goes into the record unchanged. Missing sectors
    // are tested before the digests because zeros were hashed in their place: where the expected
    // data are zeros too, the digests could be equal although those sectors were never read again.
    if (word == "done") word = missing > 0 ? "incomplete" : (v.hashes == want ? "match" : "mismatch");
    v.result = word;
    // Reports the bytes received, not the bytes hashed: with 1000 sectors asked for and 10
    // missing, 990 * 512 = 506,880. A "match" is reported as "done", the word progress readers
    // know for success, while "mismatch", "incomplete" and the other end words pass through as
    // they are.
    progress.finish((count - missing) * kSectorSize, sink.last_data(), word == "match" ? "done" : word, out.code);
    if (missing > 0) note("read-back: %" PRId64 " of %" PRId64 " sectors did not arrive", missing, count);
    return v;
}

// Compares the word exactly, and any word without a line of its own falls through to
// kExitUnitResult. That covers an operation that ended with an error, but also an empty result or
// a newly added word, so a new outcome in read_back needs its own line here if it is to have its
// own exit code.
int verification_exit(const VerificationRecord& v) {
    if (v.result == "match") return kExitOk;
    if (v.result == "mismatch") return kExitMismatch;
    if (v.result == "incomplete") return kExitIncomplete;
    if (v.result == "interrupted") return kExitInterrupted;
    if (v.result == "timeout") return kExitTimeout;
    return kExitUnitResult;
}

}  // namespace zavimage
