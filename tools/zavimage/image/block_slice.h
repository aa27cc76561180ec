// Checking a block from the library's queue against the range being worked
// on: only whole 512-byte sectors that fit the record and lie in the range.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ZavAPI.h"

namespace zavimage {

constexpr uint16_t kSectorSize = 512;

struct BlockSlice {
    int64_t lba;     // first sector of the slice
    int64_t count;   // sectors in it
    int64_t offset;  // index of the slice's first sector within the block
};

// The part of the block that lies in [first_lba, end_lba); false when none
// does, or when the block is not one of 512-byte sectors within its record.
inline bool slice_block(const ZavDataBlock& b, int64_t first_lba, int64_t end_lba, BlockSlice& out) {
    constexpr int64_t kMaxUnits = static_cast<int64_t>(sizeof b.bData) / kSectorSize;
    static_assert(kMaxUnits <= static_cast<int64_t>(sizeof b.bStatus), "a status byte for every sector");
    if (b.dwSectorSize != kSectorSize || b.qwCount < 1 || b.qwCount > kMaxUnits || b.qwLba < 0) return false;
    const int64_t begin = std::max(b.qwLba, first_lba);
    const int64_t end = std::min(b.qwLba + b.qwCount, end_lba);
    if (begin >= end) return false;
    out = {begin, end - begin, begin - b.qwLba};
    return true;
}

}  // namespace zavimage
