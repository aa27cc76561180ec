// write_after_read: how long a small write takes right after a read, against
// the same write right after another write, in one run.
//
//   write_after_read ROUNDS DISK_SECTORS
//
// A host on the exports, connected to the first unit (zavsim on loopback,
// bench/write_after_read.sh): one write first, so the unit's kind of
// acknowledgement is known as in any session after its first write; then
// per round a read of 8 sectors, a write of 2 sectors elsewhere (timed) and
// another write of 2 sectors (timed), each from AccessData to the end of the
// operation. One JSON line on stderr: the medians and worst of both, in
// milliseconds, and their ratio (after a write / after a read: higher is
// better).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "ZavAPI.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kAccessWrite = 3;

// Runs one operation to its end; its status, or -1 if it did not start.
int64_t RunToEnd(int32_t access, int64_t lba, int64_t count, const uint8_t* data) {
    if (AccessData(access, 0, lba, count, 0, 0, 512, data) != 0) return -1;
    uint32_t status;
    while ((status = WaitForStatusChange(100)) == ZAV_STATUS_ACTIVE) {
    }
    RemoveAllBlocks();
    return status;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: write_after_read ROUNDS DISK_SECTORS\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int64_t sectors = std::atoll(argv[2]);
    if (sectors < 64 || Open() != 1) return 1;
    for (int i = 0; i < 300 && GetNumberOfZAVs() == 0; ++i) WaitForStatusChange(10);
    if (GetNumberOfZAVs() == 0 || ConnectToZAV(0) != 1) {
        std::fprintf(stderr, "write_after_read: no unit\n");
        Close();
        return 1;
    }
    std::mt19937_64 rng(25);
    std::uniform_int_distribution<int64_t> at(0, sectors / 2 - 8);
    const std::vector<uint8_t> data(1024, 0x5A);
    int failed = RunToEnd(kAccessWrite, sectors / 4, 2, data.data()) == 0 ? 0 : 1;
    std::vector<double> afterRead, afterWrite;
    for (int r = 0; r < rounds; ++r) {
        if (RunToEnd(1, at(rng), 8, nullptr) != 0) ++failed;
        // Never the chunk the last write ended on: its answer may still come.
        const int64_t lba = sectors / 2 + 4 * (r % (sectors / 16));
        auto t0 = Clock::now();
        if (RunToEnd(kAccessWrite, lba, 2, data.data()) != 0) ++failed;
        afterRead.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        t0 = Clock::now();
        if (RunToEnd(kAccessWrite, lba + 2, 2, data.data()) != 0) ++failed;
        afterWrite.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    Close();
    const double mr = Median(afterRead), mw = Median(afterWrite);
    std::fprintf(stderr,
                 "{\"rounds\": %d, \"failed\": %d, \"after_read_median_ms\": %.3f, \"after_read_worst_ms\": %.3f, "
                 "\"after_write_median_ms\": %.3f, \"after_write_worst_ms\": %.3f, \"ratio\": %.4f}\n",
                 rounds, failed, mr, *std::max_element(afterRead.begin(), afterRead.end()), mw,
                 *std::max_element(afterWrite.begin(), afterWrite.end()), mr > 0 ? mw / mr : 0);
    return failed == 0 ? 0 : 1;
}
