// In-order hashing over out-of-order blocks.
#include "hash/ordered_hash.h"

#include <algorithm>

#include "platform/platform.h"

namespace zavimage {

OrderedHash::OrderedHash(HashPipeline& pipeline, ImageState& state, bool streaming)
    : m_pipeline(pipeline), m_state(state), m_streaming(streaming), m_frontier(state.header().first_lba),
      m_buf(1 << 20) {}

// Feeds only the part of the slice past the frontier. With the frontier at 1000, a slice of 20
// sectors from 990 ends at 1010: skip is 10 and sectors 1000 to 1009 are hashed. A slice that
// starts beyond the frontier leaves a gap and waits for catch_up().
void OrderedHash::on_stored(const ZavDataBlock& block, const BlockSlice& sl) {
    if (!m_streaming) return;
    const int64_t end = sl.lba + sl.count;
    if (sl.lba > m_frontier || end <= m_frontier) return;
    const int64_t skip = m_frontier - sl.lba;
    m_pipeline.feed(block.bData + (sl.offset + skip) * kSectorSize, static_cast<size_t>(end - m_frontier) * kSectorSize);
    m_frontier = end;
    catch_up();
}

// Stops at the first sector not yet received. A run may begin before the frontier, so its length
// is counted from the frontier and not from run.lba.
void OrderedHash::catch_up() {
    const SectorMap& got = m_state.received();
    while (m_frontier < got.end_lba()) {
        const SectorRun run = got.run_at(m_frontier);
        if (run.state == SectorState::NotRead) return;
        const int64_t end = run.lba + run.count;
        feed_back(m_frontier, end - m_frontier);
        m_frontier = end;
    }
}

// Image offsets count from the range's first sector: with first_lba 2048, sector 2058 lies at byte
// 5120.
void OrderedHash::feed_back(int64_t lba, int64_t count) {
    const int64_t first = m_state.header().first_lba;
    int64_t off = (lba - first) * kSectorSize;
    int64_t left = count * kSectorSize;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(m_buf.size())));
        const size_t got = m_state.image().read_at(off, m_buf.data(), want);
        if (got != want)
            throw platform::FileError("image '" + m_state.image().layout().path + "' ended at byte " +
                                      std::to_string(off + static_cast<int64_t>(got)) + " while it was hashed");
        m_pipeline.feed(m_buf.data(), got);
        off += static_cast<int64_t>(got);
        left -= static_cast<int64_t>(got);
        m_read_back += static_cast<int64_t>(got);
    }
}

// A resumed image is read back even where sectors are marked as not read; only a streaming read
// replaces those with zeros.
int64_t OrderedHash::finish() {
    const SectorMap& got = m_state.received();
    while (m_frontier < got.end_lba()) {
        const SectorRun run = got.run_at(m_frontier);
        const int64_t end = run.lba + run.count;
        if (m_streaming && run.state == SectorState::NotRead) m_pipeline.feed_zeros((end - m_frontier) * kSectorSize);
        else feed_back(m_frontier, end - m_frontier);
        m_frontier = end;
    }
    return m_read_back;
}

}  // namespace zavimage
