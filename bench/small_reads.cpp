// small_reads: a host of the library's public exports that reads COUNT
// random 4 KiB ranges (8 sectors each, at 512-byte boundaries) one after
// the other, the baseline of the NBD export's random reads
// (bench/nbdkit_ratio.sh).
//
//   small_reads COUNT DISK_SECTORS [SEED]
//
// Opens the link, connects to the first unit, and prints one JSON line on
// stderr (stdout carries the library's own lines): the reads, those that
// ended without every sector or with a status other than 0, and the time
// from the first request to the last read's end.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "ZavAPI.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: small_reads COUNT DISK_SECTORS [SEED]\n");
        return 2;
    }
    const int64_t count = std::atoll(argv[1]);
    const int64_t sectors = std::atoll(argv[2]);
    std::mt19937_64 rng(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 29);
    if (sectors < 8 || Open() != 1) return 1;
    for (int i = 0; i < 300 && GetNumberOfZAVs() == 0; ++i) WaitForStatusChange(10);
    if (GetNumberOfZAVs() == 0 || ConnectToZAV(0) != 1) {
        std::fprintf(stderr, "small_reads: no unit\n");
        Close();
        return 1;
    }
    std::uniform_int_distribution<int64_t> at(0, sectors - 8);
    int64_t failed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t r = 0; r < count; ++r) {
        RemoveAllBlocks();
        const int64_t lba = at(rng);
        if (AccessData(1, 0, lba, 8, 0, 0, 512, nullptr) != 0) {
            ++failed;
            continue;
        }
        int64_t got = 0;
        uint32_t status;
        for (;;) {
            status = WaitForStatusChange(10);
            while (const ZavDataBlock* b = GetFirstBlock()) {
                got += b->qwCount;
                RemoveFirstBlock();
            }
            if (status != ZAV_STATUS_ACTIVE && GetNumberOfBlocks() == 0) break;
        }
        if (status != 0 || got != 8) ++failed;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "{\"reads\": %lld, \"failed\": %lld, \"seconds\": %.6f}\n", (long long)count,
                 (long long)failed, secs);
    Close();
    return failed == 0 ? 0 : 1;
}
