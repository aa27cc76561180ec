// The runs an acquisition pass requests.
#include "acquire/passes.h"

namespace zavimage {


int64_t next_not_read(const SectorMap& map, int64_t from, int64_t end) {
    while (from < end) {
        const SectorRun r = map.run_at(from);
        if (r.state == SectorState::NotRead) return from;
        from = r.lba + r.count;
    }
    return end;
}

std::vector<SectorRun> runs_to_request(const SectorMap& map, bool retry_bad) {
    std::vector<SectorRun> out;
    for (const SectorRun& r : map.runs()) {
        const bool wanted = r.state == SectorState::NotRead || (retry_bad && r.state == SectorState::Bad);
        if (!wanted) continue;
        if (!out.empty() && out.back().lba + out.back().count == r.lba) out.back().count += r.count;
        else out.push_back({r.lba, r.count, SectorState::NotRead});
    }
    return out;
}

}  // namespace zavimage
