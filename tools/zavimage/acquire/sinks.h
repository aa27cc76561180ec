// What happens to the blocks of an operation, one BlockSink per use:
//   ElapsedSink  progress by elapsed time, for operations without data
//   ReadSink     an acquisition: store, hash in LBA order, save the map
//   VerifySink   compare with an image, sector by sector
//   HashSink     digests of a read-back without an image to read from
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "acquire/operation.h"
#include "hash/hash_pipeline.h"
#include "hash/ordered_hash.h"
#include "image/block_slice.h"
#include "image/image_sink.h"
#include "image/image_state.h"
#include "image/sector_map.h"
#include "platform/platform.h"
#include "report/messages.h"
#include "report/progress.h"

namespace zavimage {

// Progress for operations whose advance the exports do not show: elapsed time.
class ElapsedSink : public BlockSink {
public:
    ElapsedSink(const char* what, int fd) : m_what(what), m_fd(fd) {}
    void on_block(const ZavDataBlock&) override {}
    void on_tick(std::chrono::steady_clock::time_point) override {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::seconds(5)) return;
        m_last = now;
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - m_start).count();
        if (s > 0) note("%s, %lld s so far", m_what, static_cast<long long>(s));
        if (m_fd >= 0) machine("active");
    }
    void finish(const std::string& status, uint32_t result) {
        if (m_fd >= 0) machine(status + " result=" + std::to_string(result));
    }

private:
    void machine(const std::string& status) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
        if (!platform::write_fd(m_fd, "elapsed_ms=" + std::to_string(ms) + " status=" + status + "\n")) m_fd = -1;
    }
    const char* m_what;
    int m_fd;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

// Stores a read's blocks, hands them to the digests in LBA order, keeps the
// digests of the windows done with the map, and saves the state about once a
// second. Notes where the unit fell silent for a while in the middle of the
// read: it may have come back with another disk.
class ReadSink : public BlockSink {
public:
    // A gap in the data this long counts as a silence worth checking after.
    static constexpr auto kSilence = std::chrono::seconds(1);

    ReadSink(ImageState& state, Progress& progress, OrderedHash& hash, HashPipeline& pipeline)
        : m_state(state), m_progress(progress), m_hash(hash), m_pipeline(pipeline) {}
    void on_block(const ZavDataBlock& block) override {
        BlockSlice sl{};
        if (!slice_block(block, m_state.header().first_lba,
                         m_state.header().first_lba + m_state.header().sector_count, sl) ||
            m_state.record(block) == 0) {
            ++m_ignored;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_any_data && now - m_last_block >= kSilence) {
            ++m_silences;
            // Sectors below the in-order frontier arrived before it.
            if (m_silence_before < 0) m_silence_before = m_hash.frontier();
            m_longest_silence = std::max(m_longest_silence, now - m_last_block);
        }
        m_any_data = true;
        m_last_block = now;
        if (m_silences > 0) note_after_silence(sl.lba, sl.count);
        m_hash.on_stored(block, sl);
    }
    void on_tick(std::chrono::steady_clock::time_point last_data) override {
        m_last_data = last_data;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last_save >= std::chrono::seconds(1)) {
            take_windows();
            m_state.save();
            m_last_save = now;
        }
        m_progress.update(m_state.stored_sectors() * kSectorSize, last_data);
    }
    // The window digests done so far, into the state (saved with its map).
    void take_windows() {
        for (auto& [index, hex] : m_pipeline.take_windows()) m_state.set_window_digest(index, hex);
    }
    int64_t ignored() const { return m_ignored; }
    std::chrono::steady_clock::time_point last_data() const { return m_last_data; }
    int silences() const { return m_silences; }
    double longest_silence_s() const { return std::chrono::duration<double>(m_longest_silence).count(); }
    // The end of the in-order part received before the first silence; -1 when none.
    int64_t silence_before() const { return m_silence_before; }
    // The sectors stored after the first silence (they may come from
    // another disk), as runs in the order they arrived.
    const std::vector<SectorRun>& after_silence() const { return m_after_silence; }

private:
    void note_after_silence(int64_t lba, int64_t count) {
        if (!m_after_silence.empty() && m_after_silence.back().lba + m_after_silence.back().count == lba) {
            m_after_silence.back().count += count;
            return;
        }
        m_after_silence.push_back({lba, count, SectorState::NotRead});
    }

    ImageState& m_state;
    Progress& m_progress;
    OrderedHash& m_hash;
    HashPipeline& m_pipeline;
    std::chrono::steady_clock::time_point m_last_save = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last_data = std::chrono::steady_clock::now();
    int64_t m_ignored = 0;
    bool m_any_data = false;
    std::chrono::steady_clock::time_point m_last_block;
    int m_silences = 0;
    int64_t m_silence_before = -1;
    std::chrono::steady_clock::duration m_longest_silence{};
    std::vector<SectorRun> m_after_silence;
};

// Compares a read's blocks with the image file, sector by sector. Sectors
// that the unit now sends with a non-zero status byte, or that `skip` marks
// bad (bad when the image was taken), are not compared: their bytes are the
// unit's guess, not the disk's data.
class VerifySink : public BlockSink {
public:
    VerifySink(ImageSink& image, int64_t lba, int64_t count, Progress& progress, const SectorMap* skip = nullptr)
        : m_image(image), m_first(lba), m_compared(lba, count), m_not_compared(lba, count), m_progress(progress),
          m_skip(skip) {}
    void on_block(const ZavDataBlock& block) override {
        BlockSlice sl{};
        if (!slice_block(block, m_first, m_compared.end_lba(), sl)) {
            ++m_ignored;
            return;
        }
        const size_t bytes = static_cast<size_t>(sl.count) * kSectorSize;
        const size_t got = m_image.read_at((sl.lba - m_first) * kSectorSize, m_file.data(), bytes);
        // Runs of equal outcome, set in the maps once per run.
        int64_t run_start = 0;
        SectorState run_state = SectorState::NotRead;
        bool run_skipped = false;
        for (int64_t i = 0; i <= sl.count; ++i) {
            SectorState st = SectorState::NotRead;
            bool skipped = false;
            if (i < sl.count) {
                const int64_t lba = sl.lba + i;
                skipped = block.bStatus[sl.offset + i] != 0 || (m_skip && m_skip->at(lba) == SectorState::Bad);
                const size_t at = static_cast<size_t>(i) * kSectorSize;
                const bool same = got >= at + kSectorSize &&
                                  std::equal(m_file.begin() + static_cast<std::ptrdiff_t>(at),
                                             m_file.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize),
                                             block.bData + (sl.offset + i) * kSectorSize);
                st = skipped || same ? SectorState::Good : SectorState::Bad;
                if (i > 0 && st == run_state && skipped == run_skipped) continue;
            }
            if (i > 0) {
                m_compared.set(sl.lba + run_start, i - run_start, run_state);
                m_not_compared.set(sl.lba + run_start, i - run_start, run_skipped ? SectorState::Bad : SectorState::Good);
            }
            run_start = i;
            run_state = st;
            run_skipped = skipped;
        }
    }
    void on_tick(std::chrono::steady_clock::time_point last_data) override {
        m_last_data = last_data;
        m_progress.update(received() * kSectorSize, last_data);
    }
    // Good: equal or not compared, Bad: differs, NotRead: not received.
    const SectorMap& compared() const { return m_compared; }
    int64_t received() const { return m_compared.count() - m_compared.count_in(SectorState::NotRead); }
    int64_t differing() const { return m_compared.count_in(SectorState::Bad); }
    int64_t not_compared() const { return m_not_compared.count_in(SectorState::Bad); }
    int64_t ignored() const { return m_ignored; }
    std::chrono::steady_clock::time_point last_data() const { return m_last_data; }

private:
    ImageSink& m_image;
    int64_t m_first;
    SectorMap m_compared;
    SectorMap m_not_compared;  // Bad: received but not compared
    Progress& m_progress;
    const SectorMap* m_skip;
    std::vector<uint8_t> m_file = std::vector<uint8_t>(sizeof(ZavDataBlock::bData));
    int64_t m_ignored = 0;
    std::chrono::steady_clock::time_point m_last_data = std::chrono::steady_clock::now();
};

// Digests of a read's data in LBA order without an image to read back:
// blocks after a gap wait in memory until it closes. Used to read a range
// back after an acquisition or a write.
class HashSink : public BlockSink {
public:
    HashSink(HashPipeline& pipeline, int64_t lba, int64_t count, Progress* progress)
        : m_pipeline(pipeline), m_next(lba), m_end(lba + count), m_got(lba, count), m_progress(progress) {}
    void on_block(const ZavDataBlock& block) override {
        BlockSlice sl{};
        if (!slice_block(block, m_got.first_lba(), m_end, sl)) {
            ++m_ignored;
            return;
        }
        m_got.set(sl.lba, sl.count, SectorState::Good);
        const uint8_t* data = block.bData + sl.offset * kSectorSize;
        if (sl.lba + sl.count <= m_next) return;
        if (sl.lba > m_next) {
            // Bounded: past this much waiting data the read is given up as
            // out of order beyond repair; its sectors count as not received.
            if (m_waiting_bytes > (int64_t{512} << 20)) return;
            auto& v = m_waiting[sl.lba];
            v.assign(data, data + sl.count * kSectorSize);
            m_waiting_bytes += sl.count * kSectorSize;
            return;
        }
        take(sl.lba, data, sl.count);
        while (!m_waiting.empty() && m_waiting.begin()->first <= m_next) {
            auto it = m_waiting.begin();
            const int64_t n = static_cast<int64_t>(it->second.size() / kSectorSize);
            m_waiting_bytes -= static_cast<int64_t>(it->second.size());
            take(it->first, it->second.data(), n);
            m_waiting.erase(it);
        }
    }
    void on_tick(std::chrono::steady_clock::time_point last_data) override {
        m_last_data = last_data;
        if (m_progress) m_progress->update((m_next - m_got.first_lba()) * kSectorSize, last_data);
    }
    // Sectors that never arrived are hashed as zeros, so that the digests
    // stay defined; such a read-back is incomplete whatever they say.
    int64_t finish_missing() {
        const int64_t missing = m_got.count_in(SectorState::NotRead);
        m_waiting.clear();
        if (m_next < m_end) m_pipeline.feed_zeros((m_end - m_next) * kSectorSize);
        m_next = m_end;
        return missing;
    }
    int64_t hashed_sectors() const { return m_next - m_got.first_lba(); }
    int64_t ignored() const { return m_ignored; }
    std::chrono::steady_clock::time_point last_data() const { return m_last_data; }

private:
    void take(int64_t lba, const uint8_t* data, int64_t count) {
        const int64_t skip = m_next - lba;
        if (skip >= count) return;
        m_pipeline.feed(data + skip * kSectorSize, static_cast<size_t>(count - skip) * kSectorSize);
        m_next = lba + count;
    }
    HashPipeline& m_pipeline;
    int64_t m_next;
    int64_t m_end;
    SectorMap m_got;
    Progress* m_progress;
    std::map<int64_t, std::vector<uint8_t>> m_waiting;
    int64_t m_waiting_bytes = 0;
    int64_t m_ignored = 0;
    std::chrono::steady_clock::time_point m_last_data = std::chrono::steady_clock::now();
};

}  // namespace zavimage
