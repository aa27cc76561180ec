// The resume's check that the unit holds the image's disk.
#include "acquire/same_disk.h"

#include <algorithm>
#include <vector>

#include "ZavAPI.h"
#include "ZavAPI_strerror.h"
#include "acquire/library_workarounds.h"
#include "acquire/operation.h"
#include "acquire/sinks.h"
#include "errors.h"

namespace zavimage {

void check_same_disk(ImageState& state, std::chrono::seconds timeout, std::string& note_out) {
    std::vector<SectorRun> good;
    for (const SectorRun& r : state.saved().runs())
        if (r.state == SectorState::Good) good.push_back(r);
    if (good.empty()) {
        note_out = "nothing received before: no sample to compare";
        return;
    }
    constexpr int64_t kSample = 8;
    std::vector<SectorRun> samples{{good.front().lba, std::min(kSample, good.front().count), SectorState::Good}};
    const SectorRun& last = good.back();
    const int64_t n = std::min(kSample, last.count);
    if (last.lba + last.count - n != samples[0].lba) samples.push_back({last.lba + last.count - n, n, SectorState::Good});
    std::string checked;
    for (const SectorRun& s : samples) {
        SampleSink sink(s.lba, s.count);
        OperationOutcome out{OperationEnd::Ended, ZAV_STATUS_OK};
        // A unit still busy with a request of the process before this one
        // (killed mid-read) may answer the first try with nothing.
        for (int attempt = 0; attempt < 3 && !sink.complete(); ++attempt) {
            if (attempt > 0) pause_after_error();
            RemoveAllBlocks();
            out = run_operation({kAccessRead, s.lba, s.count}, &sink, timeout);
            if (out.end == OperationEnd::Interrupted)
                throw ToolError(kExitInterrupted, "interrupted while comparing samples");
        }
        if (!sink.complete())
            throw ToolError(kExitResumeRefused, "resume refused: the unit did not deliver the sample LBA " +
                                                    std::to_string(s.lba) + ".." + std::to_string(s.lba + s.count - 1) +
                                                    " (result " + std::to_string(out.code) + ": " + zavapi_strerror(out.code) +
                                                    "), so it cannot be shown to hold the disk of this image");
        std::vector<uint8_t> mine(sink.data().size());
        const size_t got = state.image().read_at((s.lba - state.header().first_lba) * kSectorSize, mine.data(), mine.size());
        if (got != mine.size() || mine != sink.data())
            throw ToolError(kExitResumeRefused,
                            "resume refused: LBA " + std::to_string(s.lba) + ".." + std::to_string(s.lba + s.count - 1) +
                                " on the unit differ from the image: the unit holds another disk (or the disk or "
                                "the image changed); --force starts a new image");
        checked += (checked.empty() ? "" : ", ") + std::to_string(s.lba) + ".." + std::to_string(s.lba + s.count - 1);
    }
    note_out = "resumed after comparing LBA " + checked + " on the unit with the image: equal";
}

}  // namespace zavimage
