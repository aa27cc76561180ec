// zavimage's mapfile parser on any text. What it accepts must describe a
// consistent range, and the text zavimage writes for it must read back to
// the same range, sector size, unit texts and runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/sector_map.h"

namespace {

// Parses the input, checks the result, formats it, then parses and checks that text again before
// comparing the two. A broken expectation ends in abort, which the fuzzer reports as a crash,
// while refused input returns normally.
[[noreturn]] void Fail(const char* why, const std::string& detail) {
    std::fprintf(stderr, "fuzz invariant violated: %s %s\n", why, detail.c_str());
    std::abort();
}

void CheckRuns(const zavimage::ParsedMapfile& m) {
    if (m.map.first_lba() != m.header.first_lba || m.map.count() != m.header.sector_count)
        Fail("map range differs from the header's", "");
    if (m.header.sector_size < 1 || m.header.sector_size > 65535 || m.header.sector_count < 1)
        Fail("accepted sector size or count out of range", "");
    // Holds the LBA where the next run must start: from 100, runs of 5 and 3 sectors must start at
    // 100 and 105 and leave 108, the end LBA. A gap, an overlap or a wrong order breaks the chain.
    int64_t next = m.map.first_lba();
    for (const zavimage::SectorRun& r : m.map.runs()) {
        if (r.lba != next || r.count < 1) Fail("runs do not tile the range", "");
        next += r.count;
    }
    if (next != m.map.end_lba()) Fail("runs do not reach the end of the range", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zavimage::ParsedMapfile parsed;
    std::string error;
    // Refusal is an ordinary outcome, but it must come with a message; parsed is not looked at
    // afterwards.
    if (!zavimage::parse_mapfile(text, parsed, error)) {
        if (error.empty()) Fail("refused without a message", "");
        return 0;
    }
    CheckRuns(parsed);

    const std::string written = zavimage::format_mapfile(parsed.header, parsed.map);
    zavimage::ParsedMapfile again;
    if (!zavimage::parse_mapfile(written, again, error)) Fail("its own text is refused:", error);
    CheckRuns(again);
    if (!(again.header.unit == parsed.header.unit) || again.header.first_lba != parsed.header.first_lba ||
        again.header.sector_count != parsed.header.sector_count ||
        again.header.sector_size != parsed.header.sector_size || again.map.runs() != parsed.map.runs())
        Fail("reading back its own text changes the map", "");
    // Compares whole texts, so it also catches differences outside the fields compared above.
    if (zavimage::format_mapfile(again.header, again.map) != written) Fail("writing is not stable", "");
    return 0;
}
