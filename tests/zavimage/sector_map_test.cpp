// Sector runs and the mapfile text: golden output, round trips, and every
// way a map can be unfit for resuming.
#include "image/sector_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zavimage::format_mapfile;
using zavimage::MapfileHeader;
using zavimage::parse_mapfile;
using zavimage::ParsedMapfile;
using zavimage::quote_text;
using zavimage::SectorMap;
using zavimage::SectorRun;
using zavimage::SectorState;

// Short names so that the tables below stay readable, one case to a line.
constexpr SectorState N = SectorState::NotRead;
constexpr SectorState G = SectorState::Good;
constexpr SectorState B = SectorState::Bad;

// The arguments of one SectorMap::set() call.
struct SetStep {
    int64_t lba, count;
    SectorState state;
};

// The steps are applied in order to a fresh map, and expected lists all of its runs, the unread
// ones included.
struct RunsCase {
    const char* name;
    std::vector<SetStep> steps;
    std::vector<SectorRun> expected;  // of a map over LBA 100 .. 199
};

// The runs are in LBA order, cover the range without gaps, and two neighbours never have the same
// state. Each set() has to restore this by splitting the runs it cuts and joining equal
// neighbours.
TEST(SectorMap, SetProducesMaximalRuns) {
    // Filling 110..119 between two good runs leaves one run, 100..129. Steps are cut to the range:
    // 50..109 counts from 100 on, and 195 with count 100 stops at 199. For the huge count, 150 +
    // INT64_MAX does not fit in int64_t, so the count must be limited before the end is computed.
    // Steps wholly outside, or with count 0, change nothing.
    const std::vector<RunsCase> cases = {
        {"fresh", {}, {{100, 100, N}}},
        {"front", {{100, 10, G}}, {{100, 10, G}, {110, 90, N}}},
        {"back", {{190, 10, G}}, {{100, 90, N}, {190, 10, G}}},
        {"middle", {{150, 1, B}}, {{100, 50, N}, {150, 1, B}, {151, 49, N}}},
        {"adjacent merge", {{100, 10, G}, {110, 10, G}}, {{100, 20, G}, {120, 80, N}}},
        {"fill hole merges three", {{100, 10, G}, {120, 10, G}, {110, 10, G}}, {{100, 30, G}, {130, 70, N}}},
        {"overwrite across runs", {{100, 10, G}, {105, 10, B}}, {{100, 5, G}, {105, 10, B}, {115, 85, N}}},
        {"whole range", {{100, 10, B}, {100, 100, G}}, {{100, 100, G}}},
        {"clipped below and above", {{50, 60, G}, {195, 100, B}}, {{100, 10, G}, {110, 85, N}, {195, 5, B}}},
        {"outside ignored", {{0, 100, G}, {200, 5, G}, {150, 0, G}}, {{100, 100, N}}},
        {"huge count clamps", {{150, INT64_MAX, G}}, {{100, 50, N}, {150, 50, G}}},
        {"back to not read", {{100, 100, G}, {120, 5, N}}, {{100, 20, G}, {120, 5, N}, {125, 75, G}}},
    };
    for (const RunsCase& c : cases) {
        SectorMap m(100, 100);
        for (const SetStep& s : c.steps) m.set(s.lba, s.count, s.state);
        EXPECT_EQ(m.runs(), c.expected) << c.name;
        // A check that does not depend on the table: the counts must add up to the size of the
        // range, whatever the steps were.
        int64_t sum = 0;
        for (const SectorRun& r : m.runs()) sum += r.count;
        EXPECT_EQ(sum, 100) << c.name;
    }
}

TEST(SectorMap, LookupsAndCounts) {
    SectorMap m(100, 100);
    m.set(100, 10, G);
    m.set(120, 3, B);
    // An LBA outside the range is answered with NotRead and is not an error.
    EXPECT_EQ(m.at(99), N);
    EXPECT_EQ(m.at(100), G);
    EXPECT_EQ(m.at(109), G);
    EXPECT_EQ(m.at(110), N);
    EXPECT_EQ(m.at(122), B);
    EXPECT_EQ(m.count_in(G), 10);
    EXPECT_EQ(m.count_in(B), 3);
    // 100 - 10 good - 3 bad = 87. The unread sectors lie in two runs, 110..119 and 123..199, so
    // the count adds up over runs.
    EXPECT_EQ(m.count_in(N), 87);
    EXPECT_EQ(m.first_not_read(), 110);
    m.set(100, 100, G);
    // With nothing left to read the answer is the LBA just past the range, 100 + 100, and no
    // special value.
    EXPECT_EQ(m.first_not_read(), 200);
}

// A header for LBA 2048..6143. A map saved with it must cover the same range, so tests with
// another range change first_lba and sector_count too.
MapfileHeader sample_header() {
    MapfileHeader h;
    // The texts hold quotes, a control byte and a byte above 0x7F, the kinds that need care in a
    // text file. The explicit length 5 counts s, e, r and the two escaped bytes.
    h.unit = {"ZAV-17", "Firmware 2.1", "Disk \"A\"", std::string("ser\x01\xff", 5)};
    h.first_lba = 2048;
    h.sector_count = 4096;
    h.sector_size = 512;
    h.command_line = "zavimage read --unit 0 --lba 2048 --count 4096 -o disk.img";
    h.start_time = "2024-05-01 10:00:00";
    h.current_time = "2024-05-01 10:00:07";
    return h;
}

// The whole text is compared, spaces included, so any change to the format shows up here. Files
// already saved have to stay readable after such a change.
TEST(Mapfile, GoldenText) {
    SectorMap m(2048, 4096);
    m.set(2048, 1000, G);
    m.set(3048, 2, B);
    // Positions and sizes are bytes in hex, LBA * 512 and count * 512. The status line points at
    // the first unread sector, here right after the two bad ones. In the texts a quote is written
    // as \" and other special bytes as \x with two capital hex digits; the literals below escape
    // these once more for C++.
    const std::string expected =
        "# Mapfile. Created by zavimage\n"
        "# Command line: zavimage read --unit 0 --lba 2048 --count 4096 -o disk.img\n"
        "# Start time:   2024-05-01 10:00:00\n"
        "# Current time: 2024-05-01 10:00:07\n"
        "# Copying non-tried blocks... Pass 1 (forwards)\n"
        "# zavimage zav_text1: \"ZAV-17\"\n"
        "# zavimage zav_text2: \"Firmware 2.1\"\n"
        "# zavimage source_text1: \"Disk \\\"A\\\"\"\n"
        "# zavimage source_text2: \"ser\\x01\\xFF\"\n"
        "# zavimage first_lba: 2048\n"
        "# zavimage sector_count: 4096\n"
        "# zavimage sector_size: 512\n"
        "# current_pos  current_status  current_pass\n"
        "0x0017D400     ?               1\n"  // LBA 3050 * 512
        "#      pos        size  status\n"
        "0x00100000  0x0007D000  +\n"  // LBA 2048, 1000 sectors
        "0x0017D000  0x00000400  -\n"  // LBA 3048, 2 sectors
        "0x0017D400  0x00182C00  ?\n";  // LBA 3050, 3094 sectors
    EXPECT_EQ(format_mapfile(sample_header(), m), expected);
}

TEST(Mapfile, FinishedMapSaysSo) {
    SectorMap m(0, 8);
    m.set(0, 8, G);
    // The sample header describes another range, so its first LBA and count are changed to fit the
    // map of eight sectors.
    MapfileHeader h = sample_header();
    h.first_lba = 0;
    h.sector_count = 8;
    const std::string text = format_mapfile(h, m);
    EXPECT_NE(text.find("# Finished\n"), std::string::npos);
    // With all read, the position is the end of the range, 8 * 512 = 0x1000, and the status is +
    // instead of ?. The newline in front ties the match to the start of a line.
    EXPECT_NE(text.find("\n0x00001000     +               1\n"), std::string::npos);
    EXPECT_NE(text.find("\n0x00000000  0x00001000  +\n"), std::string::npos);
}

TEST(Mapfile, RoundTrip) {
    SectorMap m(2048, 4096);
    m.set(2048, 1000, G);
    m.set(3048, 2, B);
    // This leaves unread sectors on both sides, 3050..4999 and 5010..6143, so five runs have to
    // come back in order.
    m.set(5000, 10, G);
    ParsedMapfile p;
    std::string error;
    ASSERT_TRUE(parse_mapfile(format_mapfile(sample_header(), m), p, error)) << error;
    // Compares all four texts, among them the one with bytes 0x01 and 0xFF, which were written as
    // escapes.
    EXPECT_EQ(p.header.unit, sample_header().unit);
    EXPECT_EQ(p.header.first_lba, 2048);
    EXPECT_EQ(p.header.sector_count, 4096);
    EXPECT_EQ(p.header.sector_size, 512u);
    EXPECT_EQ(p.map.runs(), m.runs());
}

TEST(Mapfile, QuotingCoversEveryByte) {
    std::string all;
    // This includes the zero byte and the newline. A newline written as it is would split the
    // header line in two, and a bare quote would end the text early.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    MapfileHeader h = sample_header();
    // Next to the full set stand the short cases: an empty text, a lone backslash and a lone
    // quote.
    h.unit = {all, "", "\\", "\""};
    ParsedMapfile p;
    std::string error;
    ASSERT_TRUE(parse_mapfile(format_mapfile(h, SectorMap(2048, 4096)), p, error)) << error;
    EXPECT_EQ(p.header.unit, h.unit);
    // The length 6 counts a, the quote, b, the backslash, c and the newline. Quote and backslash
    // get a backslash in front; the newline becomes \x0A.
    EXPECT_EQ(quote_text(std::string("a\"b\\c\n", 6)), "\"a\\\"b\\\\c\\x0A\"");
}

// The identification the cases below put in front of their body. Four sectors from LBA 4 are the
// bytes 0x800 up to 0x1000, so the blocks of a good map start at 0x800 and add up to 0x800. Empty
// texts are fine as long as their lines are there.
const char kIdentity[] =
    "# zavimage zav_text1: \"Z\"\n"
    "# zavimage zav_text2: \"\"\n"
    "# zavimage source_text1: \"\"\n"
    "# zavimage source_text2: \"\"\n"
    "# zavimage first_lba: 4\n"
    "# zavimage sector_count: 4\n"
    "# zavimage sector_size: 512\n";

TEST(Mapfile, AcceptsDdrescueVariants) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<SectorRun> expected;
    };
    // Numbers may be decimal, so 2048 is 0x800. In the second case the blocks marked * and / are
    // one sector each and both read as not read, so they join into one run of two; the block
    // marked - becomes two bad sectors.
    const std::vector<Case> cases = {
        {"decimal numbers, no pass, CRLF",
         "2048 ?\r\n2048 1024 +\r\n3072 1024 ?\r\n",
         {{4, 2, G}, {6, 2, N}}},
        {"tried-but-unfinished states read as not read",
         "0x800 * 1\n0x800 0x200 *\n0xA00 0x200 /\n0xC00 0x400 -\n",
         {{4, 2, N}, {6, 2, B}}},
        {"blank lines and trailing blanks",
         "\n0x800 ? 1   \n\n0x800 0x800 +  \n\n",
         {{4, 4, G}}},
        {"foreign comments ignored",
         "# Rescued: 2048 B\n0x800 + 1\n# pos size status\n0x800 0x800 +\n",
         {{4, 4, G}}},
    };
    for (const Case& c : cases) {
        ParsedMapfile p;
        std::string error;
        ASSERT_TRUE(parse_mapfile(std::string(kIdentity) + c.body, p, error)) << c.name << ": " << error;
        EXPECT_EQ(p.map.runs(), c.expected) << c.name;
    }
}

// A map that does not describe the range exactly is refused as a whole, since a resume relies on
// it to know what is still to be read.
TEST(Mapfile, RefusesMalformed) {
    struct Case {
        const char* name;
        std::string text;
    };
    // A std::string copy, because the cases cut lines out of the identification and join others
    // on.
    const std::string id = kIdentity;
    const std::string status = "0x800 ? 1\n";
    // Cutting after the first newline drops the zav_text1 line, so a broken one can take its place
    // without counting as a repeated key. The blocks must run from 0x800 to 0x1000: 0x800 + 0x600
    // ends too early and 0x800 + 0xA00 too late. The overflowing size is 2 to the power 64, one
    // more than 64 bits hold. A split of 768 bytes is one and a half sectors, and it is refused
    // wherever its line stands, even after the blocks.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"no status line", id},
        {"no identification", "0x800 ? 1\n0x800 0x800 ?\n"},
        {"one text missing",
         "# zavimage zav_text1: \"Z\"\n# zavimage zav_text2: \"\"\n# zavimage source_text1: \"\"\n"
         "# zavimage first_lba: 4\n# zavimage sector_count: 4\n# zavimage sector_size: 512\n" +
             status + "0x800 0x800 ?\n"},
        {"repeated key", id + "# zavimage first_lba: 4\n" + status + "0x800 0x800 ?\n"},
        {"unknown key", "# zavimage colour: 4\n" + id + status + "0x800 0x800 ?\n"},
        {"unterminated quote", "# zavimage zav_text1: \"Z\n" + id.substr(id.find('\n') + 1) + status},
        {"bad escape", "# zavimage zav_text1: \"\\q\"\n" + id.substr(id.find('\n') + 1) + status},
        {"short hex escape", "# zavimage zav_text1: \"\\x4\"\n" + id.substr(id.find('\n') + 1) + status},
        {"bad number", "# zavimage first_lba: four\n" + status},
        {"negative number", "# zavimage first_lba: -4\n" + status},
        {"overflowing number", id + status + "0x800 0x10000000000000000 ?\n"},
        {"malformed status line", id + "0x800 ?? 1\n0x800 0x800 ?\n"},
        {"no blocks", id + status},
        {"gap before first", id + status + "0xA00 0x600 ?\n"},
        {"gap", id + status + "0x800 0x200 +\n0xC00 0x400 ?\n"},
        {"overlap", id + status + "0x800 0x400 +\n0xA00 0x600 ?\n"},
        {"short of the end", id + status + "0x800 0x600 ?\n"},
        {"past the end", id + status + "0x800 0xA00 ?\n"},
        {"part of a sector", id + status + "0x800 0x100 +\n0x900 0x700 ?\n"},
        {"zero size", id + status + "0x800 0x0 +\n0x800 0x800 ?\n"},
        {"unknown state", id + status + "0x800 0x800 x\n"},
        {"two fields", id + status + "0x800 0x800\n"},
        {"sector size zero",
         id.substr(0, id.rfind("512")) + "0\n" + status + "0x800 0x800 ?\n"},
        {"count zero", id.substr(0, id.find("sector_count: 4")) + "sector_count: 0\n" +
                           id.substr(id.find("# zavimage sector_size")) + status},
        {"split of part of a sector", id + "# zavimage split_bytes: 1\n" + status + "0x800 0x800 ?\n"},
        {"split of part of a sector after the status line",
         id + status + "# zavimage split_bytes: 1\n0x800 0x800 ?\n"},
        {"split of a sector and a half after the blocks",
         id + status + "0x800 0x800 ?\n# zavimage split_bytes: 768\n"},
    };
    for (const Case& c : cases) {
        ParsedMapfile p;
        std::string error;
        EXPECT_FALSE(parse_mapfile(c.text, p, error)) << c.name;
        // A refusal has to say why, so an empty error text fails the case as well.
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

}  // namespace
