// Where the checks of an image against the unit look.
#include "acquire/samples.h"

#include <algorithm>

namespace zavimage {
namespace {

// The good runs of map inside [from, to).
std::vector<SectorRun> good_runs(const SectorMap& map, int64_t from, int64_t to) {
    std::vector<SectorRun> out;
    for (const SectorRun& r : map.runs()) {
        if (r.state != SectorState::Good) continue;
        const int64_t a = std::max(r.lba, from), b = std::min(r.lba + r.count, to);
        if (a < b) out.push_back({a, b - a, SectorState::Good});
    }
    return out;
}

}  // namespace

std::vector<SectorRun> disjoint_runs(std::vector<SectorRun> runs) {
    std::sort(runs.begin(), runs.end(), [](const SectorRun& a, const SectorRun& b) { return a.lba < b.lba; });
    std::vector<SectorRun> out;
    for (const SectorRun& r : runs) {
        if (!out.empty() && r.lba <= out.back().lba + out.back().count) {
            out.back().count = std::max(out.back().lba + out.back().count, r.lba + r.count) - out.back().lba;
            continue;
        }
        out.push_back({r.lba, r.count, SectorState::NotRead});
    }
    return out;
}


std::vector<SectorRun> spread_samples(const SectorMap& map, int64_t from, int64_t to, int n, int64_t len) {
    const std::vector<SectorRun> good = good_runs(map, from, to);
    int64_t total = 0;
    for (const SectorRun& r : good) total += r.count;
    std::vector<SectorRun> out;
    if (total == 0 || n < 1) return out;
    // Sample k starts at the good sector of rank k * (total - 1) / (n - 1)
    // (the last sample ends at the last good sector), each within its run.
    for (int k = 0; k < n; ++k) {
        const int64_t rank = n == 1 ? 0 : static_cast<int64_t>(static_cast<__int128>(k) * (total - 1) / (n - 1));
        int64_t left = rank;
        for (const SectorRun& r : good) {
            if (left >= r.count) {
                left -= r.count;
                continue;
            }
            int64_t start = r.lba + left;
            const int64_t take = std::min(len, r.count);
            if (start + take > r.lba + r.count) start = r.lba + r.count - take;
            const SectorRun s{start, take, SectorState::NotRead};
            if (out.empty() || !(out.back() == s)) out.push_back(s);
            break;
        }
    }
    return out;
}

}  // namespace zavimage
