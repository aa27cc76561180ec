// The ddrescue mapfile reader behind 'zavimage map' and the picture drawn
// from a map: refused inputs name their line, gaps read as not tried, and the
// drawn cells tile the range with the worst state of each cell.
#include "report/map_svg.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace zavimage {
namespace {

TEST(DdrescueMapfile, RefusedInputsNameTheReason) {
    struct Case {
        const char* name;
        const char* text;
        const char* error_part;
    };
    const Case cases[] = {
        {"empty", "", "no status line"},
        {"comments only", "# nothing\n", "no status line"},
        {"no runs", "0 +\n", "no runs"},
        {"bad status char", "0 +\n0 512 x\n", "line 2"},
        {"two chars", "0 +\n0 512 ++\n", "line 2"},
        {"zero size", "0 +\n0 0 +\n", "line 2"},
        {"not a number", "0 +\n0 5x2 +\n", "line 2"},
        {"overlap", "0 +\n0 1024 +\n512 512 -\n", "line 3"},
        {"before previous", "0 +\n1024 512 +\n0 512 -\n", "line 3"},
        {"overflow", "0 +\n0x7fffffffffffffff 2 +\n", "line 2"},
        {"bad status line", "x +\n0 512 +\n", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DrawnRange r;
        std::string error;
        EXPECT_FALSE(parse_ddrescue_mapfile(c.text, r, error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
}

TEST(DdrescueMapfile, GapsReadAsNotTriedAndSectorsAreDetected) {
    DrawnRange r;
    std::string error;
    ASSERT_TRUE(parse_ddrescue_mapfile("# c\n0x400 + 1\n0x400 0x200 +\n0x800 512 -\n", r, error)) << error;
    ASSERT_EQ(r.runs.size(), 3u);
    EXPECT_EQ(r.pos, 0x400);
    EXPECT_EQ(r.bytes, 0x600);
    // The first run ends at 0x400 + 0x200 = 0x600 and the next starts at 0x800, so the parser puts
    // a '?' run of 0x200 bytes between them.
    EXPECT_EQ(r.runs[1].pos, 0x600);
    EXPECT_EQ(r.runs[1].status, '?');
    EXPECT_EQ(r.sector_size, 512u);
    // The same DrawnRange is passed again, so the 512 from the first parse must not survive. Sizes
    // of 100 and 3 bytes fit no 512-byte sector, and the size falls back to 1.
    ASSERT_TRUE(parse_ddrescue_mapfile("0 +\n0 100 +\n100 3 -\n", r, error)) << error;
    EXPECT_EQ(r.sector_size, 1u);
}

// The cells of the SVG, in order: (pos, bytes, state).
std::vector<std::tuple<int64_t, int64_t, std::string>> cells(const std::string& svg) {
    std::vector<std::tuple<int64_t, int64_t, std::string>> out;
    // The pattern relies on the order of the attributes: state, then position, then size. If the
    // renderer changes that order, no cell matches and the tests see an empty list.
    static const std::regex cell(R"re(<rect class="run"[^>]* data-state="(\w+)" data-pos="(\d+)" data-bytes="(\d+)")re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cell); it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stoll((*it)[2]), std::stoll((*it)[3]), (*it)[1]);
    return out;
}

TEST(MapPicture, OneBadSectorInATerabyteShowsAndCellsTileTheRange) {
    // The range is exactly 1,000,000,000,000 bytes, far more sectors than a picture can have
    // cells, so many sectors must share one.
    const int64_t sectors = int64_t{1953125000};  // 1 TB of 512-byte sectors
    SectorMap m(0, sectors);
    m.set(0, sectors, SectorState::Good);
    m.set(777777777, 1, SectorState::Bad);
    m.set(sectors - 10, 10, SectorState::NotRead);
    const std::string svg = render_map_svg(drawn_range(m, 512), "disk <1> & \"x\"");
    EXPECT_NE(svg.find("disk &lt;1&gt; &amp; &quot;x&quot;"), std::string::npos);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    const auto c = cells(svg);
    ASSERT_FALSE(c.empty());
    int64_t pos = 0;
    int bad = 0, unread = 0;
    for (const auto& [p, n, state] : c) {
        // Each cell has to start where the one before it ended, which rules out gaps and overlaps;
        // the sum after the loop shows that the last one reaches the end.
        EXPECT_EQ(p, pos);
        EXPECT_GT(n, 0);
        EXPECT_EQ(p % 512, 0);
        pos += n;
        if (state == "bad") {
            ++bad;
            EXPECT_LE(p, int64_t{777777777} * 512);
            EXPECT_GT(p + n, int64_t{777777777} * 512);
        }
        if (state == "unread") ++unread;
    }
    EXPECT_EQ(pos, sectors * 512);
    // The single bad sector must colour its own cell and no neighbour. The ten unread sectors at
    // the end must likewise fall into one cell.
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(unread, 1);
    EXPECT_NE(svg.find("LBA 777777777 to LBA 777777777 (1 sector)"), std::string::npos);
}

// Sectors 100 and 101 have the same state and come out as one cell of 1024 bytes at 100 * 512 =
// 51,200. Sectors 102 and 104 were not set, so they show as unread on either side of the bad one.
TEST(MapPicture, SmallRangeHasACellPerSector) {
    SectorMap m(100, 5);
    m.set(100, 2, SectorState::Good);
    m.set(103, 1, SectorState::Bad);
    const auto c = cells(render_map_svg(drawn_range(m, 512), "t"));
    using T = std::tuple<int64_t, int64_t, std::string>;
    const std::vector<T> expected = {T{51200, 1024, "good"}, T{52224, 512, "unread"}, T{52736, 512, "bad"},
                                     T{53248, 512, "unread"}};
    EXPECT_EQ(c, expected);
}

TEST(MapPicture, ControlCharactersInTheTitleStayValidXml) {
    // XML 1.0 doesn't allow the character 0x01 even when escaped, so it becomes U+FFFD, whose
    // UTF-8 bytes are ef bf bd.
    EXPECT_EQ(xml_escape("a\x01<b>'"), "a\xef\xbf\xbd&lt;b&gt;&#39;");
}

}  // namespace
}  // namespace zavimage
