// zavimage list: the units that announce themselves, one line each on standard error.
#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "ZavAPI.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "errors.h"

namespace zavimage {

// The link has to be open before the units are polled and stay open while their texts are fetched,
// so the scope object lives to the end of the function. The table is built completely before
// anything is printed, because the column widths depend on every row.
int cmd_list(const Options& o) {
    LinkScope link;
    // Every unit gets the whole wait to answer.
    const int64_t n = wait_for_units(std::numeric_limits<int64_t>::max(), o.wait_ms);
    // Only an empty listing is an error. If units were counted but none of their texts can be
    // fetched, the header alone is printed and the command still succeeds.
    if (n == 0) throw ToolError(kExitNoUnit, "no unit answered within " + std::to_string(o.wait_ms) + " ms");

    std::vector<std::array<std::string, 5>> rows;
    // The header is an ordinary row, so its words take part in the width calculation and no column
    // gets narrower than its title.
    rows.push_back({"index", "zav_text1", "zav_text2", "source_text1", "source_text2"});
    for (int64_t i = 0; i < n; ++i) {
        ZavInfo info{};
        // A unit whose announcement cannot be fetched is left out, but the others keep their own
        // index. The printed numbers can therefore have gaps, and each is still the one to give to
        // --unit.
        if (GetZavInfo(static_cast<uint32_t>(i), &info) != 1) continue;
        const UnitIdentity u = identity_of(info);
        rows.push_back({std::to_string(i), display_text(u.zav_text1), display_text(u.zav_text2),
                        display_text(u.source_text1), display_text(u.source_text2)});
    }
    // Starts at zero for each column and grows to the longest cell. The escaped texts are
    // measured, the same strings that are printed below.
    std::array<size_t, 5> width{};
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the column width plus two spaces: under "index" (5 characters) the cell "0"
            // is followed by 5 - 1 + 2 = 6 spaces. The last column gets no padding, so lines have
            // no trailing blanks.
            if (c + 1 < row.size()) line.append(width[c] - row[c].size() + 2, ' ');
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    return kExitOk;
}

}  // namespace zavimage
