// Reading a range again after an acquisition or a write and comparing its
// digests with those expected.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "digest.h"
#include "hash/hash_pipeline.h"
#include "report/record.h"

namespace zavimage {

// Reads [lba, lba + count) again and computes its digests. result: match
// when they equal `want`, mismatch, or the operation's end word.
VerificationRecord read_back(const std::vector<zavtools::DigestKind>& kinds, int64_t lba, int64_t count,
                             const DigestResults& want, int progress_fd, std::chrono::seconds timeout);

// The exit code for a verification's result.
int verification_exit(const VerificationRecord& v);

}  // namespace zavimage
