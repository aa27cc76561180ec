// The library work-arounds: follow-up requests after a unit error, and the
// pause before a request that follows an error.
#include "acquire/library_workarounds.h"

#include <algorithm>
#include <thread>

#include "ZavAPI.h"
#include "acquire/passes.h"
#include "platform/platform.h"

namespace zavimage {
namespace {

using Clock = std::chrono::steady_clock;

// When the unit ends a read with an error, the library keeps back the block
// it was filling, so the sectors just before the error point never arrive
// (at the end of a disk: up to 127 sectors that exist). The rest of the run
// is asked for again in pieces that halve after each error and grow again
// after each success, until single sectors that the unit refuses alone pin
// where its data end. Bounded: after kPinsInARow refused sectors in a row the
// rest of the run stays unread, and no run takes more than kMaxRetries requests.
constexpr int kPinsInARow = 4;
constexpr int64_t kMaxRetries = 256;
// The library takes an error that comes within 250 ms of the previous
// operation's end for a late reply to that one and waits for the unit's next
// status (2 s) before it believes it; a request sent after this pause has its
// error taken at once.
constexpr auto kPauseAfterError = std::chrono::milliseconds(300);

// Returns after the pause or at an interrupt.
void pause_after_error() {
    const auto until = Clock::now() + kPauseAfterError;
    while (Clock::now() < until && !platform::interrupt_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

OperationOutcome read_run(const SectorRun& run, BlockSink& sink, const SectorMap& received,
                          std::chrono::seconds timeout, RetryReport& report) {
    OperationOutcome out = run_operation({kAccessRead, run.lba, run.count}, &sink, timeout);
    if (out.end != OperationEnd::Ended || out.code == ZAV_STATUS_OK || out.code == ZAV_STATUS_CANCELLED) return out;
    const OperationOutcome unit_error = out;
    const int64_t end = run.lba + run.count;
    int64_t at = next_not_read(received, run.lba, end);
    int64_t piece = end - at;
    int pins = 0;
    int64_t tries = 0;
    while (at < end && tries < kMaxRetries && pins < kPinsInARow) {
        if (platform::interrupt_requested()) return {OperationEnd::Interrupted, GetStatus()};
        piece = std::max<int64_t>(1, std::min(piece, end - at));
        if (out.code != ZAV_STATUS_OK) pause_after_error();
        ++tries;
        ++report.requests;
        out = run_operation({kAccessRead, at, piece}, &sink, timeout);
        if (out.end != OperationEnd::Ended || out.code == ZAV_STATUS_CANCELLED) return out;
        const int64_t next = next_not_read(received, at, end);
        if (out.code == ZAV_STATUS_OK) {
            pins = 0;
            at = next;
            piece *= 2;
        } else if (piece == 1 && next == at) {
            report.refused.push_back(at);
            ++pins;
            ++at;
        } else {
            if (next > at) pins = 0;
            at = next;
            piece /= 2;
        }
    }
    return unit_error;
}

}  // namespace zavimage
