// Keeps the digests of a read in LBA order while blocks arrive in any order:
// the in-order prefix of the range is hashed from the blocks themselves; a
// block that lands after a gap is stored and left for later, and when the gap
// closes the now contiguous sectors are read back from the image (they were
// written moments ago, the system's cache holds them) and hashed.
#pragma once

#include <cstdint>
#include <vector>

#include "ZavAPI.h"
#include "hash/hash_pipeline.h"
#include "image/block_slice.h"
#include "image/image_state.h"

namespace zavimage {

class OrderedHash {
public:
    // streaming false: nothing is hashed while blocks arrive (a resumed
    // image holds earlier sessions' bytes); finish() then reads everything.
    OrderedHash(HashPipeline& pipeline, ImageState& state, bool streaming);

    // After state.record() stored the slice sl of block.
    void on_stored(const ZavDataBlock& block, const BlockSlice& sl);

    // Hashes the rest of the range in order: sectors never received as the
    // zero bytes a new image holds there (fresh image), everything else as
    // read back from the image. Returns the bytes read back over the whole read.
    int64_t finish();

    int64_t frontier() const { return m_frontier; }

private:
    void feed_back(int64_t lba, int64_t count);
    void catch_up();

    HashPipeline& m_pipeline;
    ImageState& m_state;
    bool m_streaming;
    int64_t m_frontier;  // sectors before it are hashed
    int64_t m_read_back = 0;
    std::vector<uint8_t> m_buf;
};

}  // namespace zavimage
