// The resume's checks of the image file and the unit, and the check after a
// silence.
#include "acquire/same_disk.h"

#include <algorithm>
#include <thread>

#include "ZavAPI.h"
#include "ZavAPI_strerror.h"
#include "acquire/compare.h"
#include "acquire/passes.h"
#include "acquire/samples.h"
#include "digest.h"
#include "errors.h"
#include "platform/platform.h"

namespace zavimage {
namespace {

// Sectors received where no checked window covers them (the last session's
// end) are compared with the unit up to this many; beyond it, sampled only.
constexpr int64_t kUncoveredLimit = (int64_t{256} << 20) / kSectorSize;
// Samples per spread over the whole range; the check after a silence splits them into two spreads
// of 8. At 64 sectors each, a full spread rereads at most 1024 sectors.
constexpr int kSamples = 16;
constexpr int64_t kSampleSectors = 64;

// Both ends are inclusive, so LBA 100 with count 8 gives "LBA 100..107"; count must be at least 1.
std::string range_text(int64_t lba, int64_t count) {
    return "LBA " + std::to_string(lba) + ".." + std::to_string(lba + count - 1);
}

// A unit still busy with a request of the process before this one (killed
// mid-read) may answer the first request with nothing: asked again after a
// pause, up to three times.
Comparison compare_patiently(ImageState& state, const std::vector<SectorRun>& runs, std::chrono::seconds timeout) {
    const MapfileHeader& h = state.header();
    Comparison c;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            // The pause runs in 20 ms steps so that an interrupt cuts it short.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < until && !platform::interrupt_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Each attempt compares all runs afresh and replaces the earlier result. The saved map
        // goes along so that sectors already bad when the image was taken can be left out of the
        // comparison.
        c = compare_with_unit(state.image(), h.first_lba, h.sector_count, runs, &state.saved(), nullptr, timeout);
        if (c.end.end == OperationEnd::Interrupted) throw ToolError(kExitInterrupted, "interrupted while comparing with the unit");
        // One received sector is enough to stop asking; a partial answer is left to the callers,
        // which look at not_received(). With no runs requested there is nothing to wait for.
        if (c.received > 0 || c.requested == 0) break;
    }
    return c;
}

}  // namespace

// The image file is checked first and the unit is read only once that passes. Each refusal is
// thrown, so note_out is set only when the resume may go on.
void check_resume(ImageState& state, std::chrono::seconds timeout, std::string& note_out) {
    const MapfileHeader& h = state.header();
    const SectorMap& map = state.saved();
    const int64_t ss = h.sector_size;
    const int64_t range_bytes = h.sector_count * ss;
    if (map.count_in(SectorState::NotRead) == map.count()) {
        note_out = "nothing received before: nothing to compare";
        return;
    }

    // 1. The image file against the digests of the data as they arrived.
    SectorMap covered(h.first_lba, h.sector_count);  // Good: in a checked window
    int64_t windows_checked = 0;
    // Without window digests, covered stays empty and everything received falls to step 2, up to
    // its bound.
    if (h.hash_window_bytes > 0 && !h.window_digests.empty()) {
        const auto kind = zavtools::parse_digest_name(h.hash_window_digest);
        if (!kind)
            throw ToolError(kExitResumeRefused, "the map keeps window digests of an unknown kind '" +
                                                    h.hash_window_digest + "'");
        std::vector<uint8_t> buf(1 << 20);
        for (const auto& [index, hex] : h.window_digests) {
            const int64_t begin = index * h.hash_window_bytes;
            // The last window may be shorter than the others: with a range of 2500 bytes and
            // windows of 1000, window 2 begins at 2000 and has 500 bytes.
            const int64_t bytes = std::min(h.hash_window_bytes, range_bytes - begin);
            const int64_t lba = h.first_lba + begin / ss;
            const int64_t count = bytes / ss;
            if (next_not_read(map, lba, lba + count) < lba + count) continue;  // not whole: not yet digested
            auto digest = zavtools::Digest::create(*kind);
            for (int64_t off = 0; off < bytes;) {
                const size_t want = static_cast<size_t>(std::min<int64_t>(bytes - off, static_cast<int64_t>(buf.size())));
                const size_t got = state.image().read_at(begin + off, buf.data(), want);
                if (got != want)
                    throw ToolError(kExitResumeRefused, "resume refused: the image ends inside window " +
                                                            std::to_string(index) + "; --force starts over");
                digest->update(buf.data(), got);
                off += static_cast<int64_t>(got);
                // Asked after each chunk of at most 1 MiB, so an interrupt need not wait for a
                // whole window to be hashed.
                if (platform::interrupt_requested()) throw ToolError(kExitInterrupted, "interrupted while checking the image");
            }
            if (digest->finish() != hex)
                throw ToolError(kExitResumeRefused,
                                "resume refused: the image file differs from the data as they arrived in window " +
                                    std::to_string(index) + " (" + range_text(lba, count) + ", bytes " +
                                    std::to_string(begin) + ".." + std::to_string(begin + bytes - 1) +
                                    "): it was changed after it was written; --force starts over");
            // Reached only when the digest matched; steps 2 and 3 rely on Good here meaning that
            // the file still holds these sectors as they arrived.
            covered.set(lba, count, SectorState::Good);
            ++windows_checked;
        }
    }

    // 2. What arrived outside the checked windows, against the unit.
    std::vector<SectorRun> uncovered;
    int64_t uncovered_sectors = 0, beyond = 0;
    for (const SectorRun& r : map.runs()) {
        if (r.state == SectorState::NotRead) continue;
        // Splits each received run where covered changes state. A run of LBA 0..999 with 0..511
        // covered is walked in two pieces: 0..511 is passed over and 512..999 goes to the
        // comparison.
        for (int64_t at = r.lba; at < r.lba + r.count;) {
            const SectorRun c = covered.run_at(at);
            const int64_t end = std::min(r.lba + r.count, c.lba + c.count);
            if (c.state != SectorState::Good) {
                // Takes what still fits under the bound and counts the rest as beyond. If 100
                // sectors are left and the piece has 300, 100 are compared in full and 200 are
                // added to beyond; later pieces then take 0.
                const int64_t take = std::min(end - at, kUncoveredLimit - uncovered_sectors);
                if (take > 0) {
                    uncovered.push_back({at, take, SectorState::NotRead});
                    uncovered_sectors += take;
                }
                beyond += end - at - std::max<int64_t>(take, 0);
            }
            at = end;
        }
    }
    // 3. A spread sample of the checked windows (and of what lies beyond the bound).
    std::vector<SectorRun> samples = spread_samples(covered, h.first_lba, map.end_lba(), kSamples, kSampleSectors);
    if (beyond > 0) {
        // A copy of the received map without the sectors already compared in full. It still holds
        // the checked windows, so samples starting in one are dropped below, and fewer than
        // kSamples may be added.
        SectorMap rest = map;
        for (const SectorRun& u : uncovered) rest.set(u.lba, u.count, SectorState::NotRead);
        for (const SectorRun& s : spread_samples(rest, h.first_lba, map.end_lba(), kSamples, kSampleSectors))
            if (covered.at(s.lba) != SectorState::Good) samples.push_back(s);
    }
    std::vector<SectorRun> runs = uncovered;
    runs.insert(runs.end(), samples.begin(), samples.end());
    // Samples can overlap each other or touch the uncovered runs. Merging has each sector
    // requested once, which keeps the requested and not received counts exact.
    runs = disjoint_runs(std::move(runs));
    int64_t sample_sectors = 0;
    for (const SectorRun& s : samples) sample_sectors += s.count;

    const Comparison c = compare_patiently(state, runs, timeout);
    // Differences are judged before missing sectors: one differing sector is reason enough to
    // refuse, however many others failed to arrive.
    if (c.differing > 0)
        throw ToolError(kExitResumeRefused,
                        "resume refused: LBA " + std::to_string(c.first_differing.front()) +
                            " on the unit differs from the image (" + std::to_string(c.differing) +
                            " sector(s) of " + std::to_string(c.requested) +
                            " compared): the unit holds another disk (or the disk or the image changed); --force "
                            "starts a new image");
    // Silence is not taken as agreement: even when all that arrived was equal, one undelivered
    // sector refuses the resume.
    if (c.not_received() > 0)
        throw ToolError(kExitResumeRefused,
                        "resume refused: the unit did not deliver " + std::to_string(c.not_received()) + " of the " +
                            std::to_string(c.requested) + " sectors to compare (result " + std::to_string(c.end.code) +
                            ": " + zavapi_strerror(c.end.code) + "), so it cannot be shown to hold the disk of this image");
    note_out = "resumed after checking " + std::to_string(windows_checked) + " window(s) of the image against their " +
               (h.hash_window_digest.empty() ? std::string("digests") : h.hash_window_digest + " digests") +
               " and comparing " + std::to_string(uncovered_sectors) + " sector(s) not yet in a window and " +
               std::to_string(samples.size()) + " sample(s) of " + std::to_string(sample_sectors) +
               " sector(s) spread over the rest with the unit: equal";
    // These sectors arrived but count neither as differing nor as missing, so they don't refuse
    // the resume; the note tells how many there were.
    if (c.not_compared > 0) note_out += " (" + std::to_string(c.not_compared) + " bad sector(s) not compared)";
    if (beyond > 0) note_out += "; " + std::to_string(beyond) + " received sector(s) beyond the bound were sampled only";
}

// Differing or undelivered data are returned as false for the caller to act on, but an interrupt
// during the comparison still leaves as a ToolError.
bool unit_still_holds_image(ImageState& state, int64_t before_end, std::chrono::seconds timeout,
                            std::string& note_out) {
    const SectorMap& map = state.received();
    // The first half looks only below before_end, at data from before the silence; the second half
    // spreads over everything received, up to the last good sector. If the disk was exchanged, the
    // image holds data of both, and samples from only one side could all agree with the disk now
    // in the unit.
    std::vector<SectorRun> runs = spread_samples(map, map.first_lba(), before_end, kSamples / 2, kSampleSectors);
    for (const SectorRun& s : spread_samples(map, map.first_lba(), map.end_lba(), kSamples / 2, kSampleSectors))
        runs.push_back(s);
    runs = disjoint_runs(std::move(runs));
    // Empty when no received sector is Good, since spread_samples passes over bad ones.
    if (runs.empty()) {
        note_out = "nothing had arrived before the silence";
        return true;
    }
    state.save();  // the samples are compared with the image file
    const Comparison c = compare_patiently(state, runs, timeout);
    if (c.differing > 0) {
        note_out = "after the silence LBA " + std::to_string(c.first_differing.front()) +
                   " on the unit differs from the image: the unit came back with another disk, the image mixes "
                   "two disks";
        return false;
    }
    // Reached only when nothing that arrived differed; the disk is then unproven rather than shown
    // to be another, and the caller gets false all the same.
    if (c.not_received() > 0) {
        note_out = "after the silence the unit did not deliver " + std::to_string(c.not_received()) +
                   " sample sector(s): it cannot be shown to hold the same disk";
        return false;
    }
    // Counts the runs after merging, so samples that overlapped or touched appear as one.
    note_out = "after the silence " + std::to_string(runs.size()) + " sample(s) of " + std::to_string(c.requested) +
               " sector(s) compared with the unit: equal";
    return true;
}

}  // namespace zavimage
