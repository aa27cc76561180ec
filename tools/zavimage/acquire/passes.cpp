// The runs an acquisition requests, and its passes over them.
#include "acquire/passes.h"

#include <algorithm>
#include <thread>

#include "ZavAPI.h"
#include "platform/platform.h"

namespace zavimage {
namespace {

// The parts of `runs` that `received` still lists as not read.
std::vector<SectorRun> still_missing(const std::vector<SectorRun>& runs, const SectorMap& received) {
    std::vector<SectorRun> out;
    for (const SectorRun& r : runs) {
        int64_t at = r.lba;
        const int64_t end = r.lba + r.count;
        while (at < end) {
            const SectorRun x = received.run_at(at);
            const int64_t stop = std::min(end, x.lba + x.count);
            if (x.state == SectorState::NotRead) out.push_back({at, stop - at, SectorState::NotRead});
            at = stop;
        }
    }
    return out;
}

bool stops_the_passes(const OperationOutcome& out) {
    return out.end != OperationEnd::Ended || out.code == ZAV_STATUS_CANCELLED;
}

// The unit answers every copy of a request the library sent, and a later
// pass asks for a run it asked for before: the error response to a copy of
// the last request, come late, names the same sectors as the answer to the
// new one, and the library ends the new read with it before its data come.
// Asked again at once, the next copy's late answer does the same, pass after
// pass. A later pass lets those answers come (the library takes a reply for
// the last operation's for 250 ms and a round trip) before it asks after an
// error; the first pass, whose runs differ, loses at most one request to it.
constexpr auto kLateAnswersPause = std::chrono::milliseconds(300);

// Returns after the pause or at an interrupt.
void let_late_answers_come() {
    const auto until = std::chrono::steady_clock::now() + kLateAnswersPause;
    while (std::chrono::steady_clock::now() < until && !platform::interrupt_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Requests for one run in the splitting pass: pieces that halve after an
// error and double after a success, from kFirstPiece sectors, until single
// sectors that the unit refuses alone pin where its data end. Bounded:
// after kPinsInARow refused sectors in a row the rest of the run stays
// missing, and no run takes more than kMaxSplitRequests requests.
constexpr int64_t kFirstPiece = 1024;
constexpr int kPinsInARow = 4;
constexpr int64_t kMaxSplitRequests = 256;

OperationOutcome read_split(const SectorRun& run, BlockSink& sink, const SectorMap& received,
                            std::chrono::seconds timeout, PassReport& report) {
    OperationOutcome out{OperationEnd::Ended, ZAV_STATUS_OK};
    const int64_t end = run.lba + run.count;
    int64_t at = next_not_read(received, run.lba, end);
    int64_t piece = kFirstPiece;
    int pins = 0;
    for (int64_t tries = 0; at < end && tries < kMaxSplitRequests && pins < kPinsInARow; ++tries) {
        if (tries > 0 && out.code != ZAV_STATUS_OK) let_late_answers_come();
        if (platform::interrupt_requested()) return {OperationEnd::Interrupted, GetStatus()};
        piece = std::max<int64_t>(1, std::min(piece, end - at));
        ++report.requests;
        out = run_operation({kAccessRead, at, piece}, &sink, timeout);
        if (stops_the_passes(out)) return out;
        if (out.code != ZAV_STATUS_OK && !report.unit_error) report.unit_error = out.code;
        const int64_t next = next_not_read(received, at, end);
        if (out.code == ZAV_STATUS_OK) {
            pins = 0;
            piece = std::min(piece * 2, kFirstPiece * 8);
        } else if (piece == 1 && next == at) {
            ++pins;
            at = next_not_read(received, at + 1, end);
            continue;
        } else {
            if (next > at) pins = 0;
            piece /= 2;
        }
        at = next;
    }
    return out;
}

}  // namespace

int64_t next_not_read(const SectorMap& map, int64_t from, int64_t end) {
    while (from < end) {
        const SectorRun r = map.run_at(from);
        if (r.state == SectorState::NotRead) return from;
        from = r.lba + r.count;
    }
    return end;
}

std::vector<SectorRun> runs_to_request(const SectorMap& map, bool retry_bad) {
    std::vector<SectorRun> out;
    for (const SectorRun& r : map.runs()) {
        const bool wanted = r.state == SectorState::NotRead || (retry_bad && r.state == SectorState::Bad);
        if (!wanted) continue;
        if (!out.empty() && out.back().lba + out.back().count == r.lba) out.back().count += r.count;
        else out.push_back({r.lba, r.count, SectorState::NotRead});
    }
    return out;
}

OperationOutcome read_in_passes(const std::vector<SectorRun>& runs, BlockSink& sink, const SectorMap& received,
                                std::chrono::seconds timeout, PassReport& report) {
    OperationOutcome out{OperationEnd::Ended, ZAV_STATUS_OK};
    std::vector<SectorRun> todo = runs;
    for (int pass = 0; pass < kMaxPasses && !todo.empty(); ++pass) {
        ++report.passes;
        for (const SectorRun& r : todo) {
            if (pass > 0 && out.code != ZAV_STATUS_OK) let_late_answers_come();
            if (platform::interrupt_requested()) return {OperationEnd::Interrupted, GetStatus()};
            if (pass == kSplittingPass && report.unit_error) {
                out = read_split(r, sink, received, timeout, report);
            } else {
                if (pass > 0) ++report.requests;
                out = run_operation({kAccessRead, r.lba, r.count}, &sink, timeout);
            }
            if (stops_the_passes(out)) return out;
            if (out.code != ZAV_STATUS_OK && !report.unit_error) report.unit_error = out.code;
        }
        // A pass that brought nothing new does not end the passes: a request
        // that a late error response ended at once brings nothing, and asked
        // again brings its data.
        todo = still_missing(runs, received);
    }
    if (report.unit_error) report.refused = todo;
    return out;
}

}  // namespace zavimage
