// The image, status and map files of a read: where a block's bytes land,
// when the map on disk starts to claim them, and resuming from that map.
#include "image/image_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "errors.h"
#include "image/block_slice.h"

namespace {

namespace fs = std::filesystem;
using zavimage::BlockSlice;
using zavimage::ImageState;
using zavimage::MapfileHeader;
using zavimage::ParsedMapfile;
using zavimage::SectorRun;
using zavimage::SectorState;
using zavimage::ToolError;

// One-letter states keep the run tables below short: {1100, 2, G} is two good sectors from LBA
// 1100.
constexpr SectorState N = SectorState::NotRead;
constexpr SectorState G = SectorState::Good;
constexpr SectorState B = SectorState::Bad;

// A block of `count` sectors from lba; sector k filled with byte (lba + k).
std::unique_ptr<ZavDataBlock> make_block(int64_t lba, int64_t count, uint32_t sector_size = 512) {
    auto b = std::make_unique<ZavDataBlock>();
    // Zeroing the block also clears its status bytes, so a test sets just those of the sectors it
    // wants to be bad.
    std::memset(b.get(), 0, sizeof *b);
    b->qwLba = lba;
    b->qwCount = count;
    b->dwSectorSize = sector_size;
    // The fill stops after 128 sectors, so a block that claims 129 can be built without writing
    // further, while qwCount keeps the claimed number. Sectors lie 512 bytes apart whatever
    // sector_size says. The fill byte is the low byte of the LBA: sector 1100 is filled with 76.
    for (int64_t k = 0; k < count && k < 128; ++k)
        std::memset(b->bData + k * 512, static_cast<int>((lba + k) & 0xFF), 512);
    return b;
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Holds the paths and the header for a range of 300 sectors, LBA 1000..1299, but creates no image;
// each test calls create() itself. Because the range doesn't start at 0, mixing up an LBA with a
// file position shows: LBA 1100 belongs at byte 100 * 512 = 51,200.
class ImageStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("zavimage_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_image = (m_dir / "disk.img").string();
        m_header.unit = {"ZAV", "T2", "S1", "S2"};
        m_header.first_lba = 1000;
        // 300 is not a multiple of the 128-sector block, so a full read ends in a short block of
        // 44 sectors.
        m_header.sector_count = 300;
        m_header.sector_size = 512;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Parses the file again on each call, so it shows what a resume would find and not what an
    // open ImageState holds in memory. It throws ToolError when the map is missing or refused.
    ParsedMapfile map_on_disk() const { return zavimage::load_mapfile(ImageState::map_path_for(m_image)); }

    fs::path m_dir;
    std::string m_image;
    MapfileHeader m_header;
};

// A slice gives the first LBA kept, the number of sectors kept and how many sectors to skip at the
// start of the block. A block of 20 sectors from 990 covers 990..1009; the first 10 lie before the
// range, so the slice is {1000, 10, 10}.
TEST(BlockSlice, AcceptsOnlyWellFormedBlocksInRange) {
    struct Case {
        const char* name;
        int64_t lba, count;
        uint32_t size;
        bool ok;
        BlockSlice slice;
    };
    // Range 1000 .. 1299.
    const Case cases[] = {
        {"inside", 1000, 128, 512, true, {1000, 128, 0}},
        {"straddles start", 990, 20, 512, true, {1000, 10, 10}},
        {"straddles end", 1290, 20, 512, true, {1290, 10, 0}},
        {"before", 800, 128, 512, false, {}},
        {"after", 1300, 1, 512, false, {}},
        {"too many sectors", 1000, 129, 512, false, {}},
        {"zero sectors", 1000, 0, 512, false, {}},
        {"negative count", 1000, -1, 512, false, {}},
        {"negative lba", -5, 10, 512, false, {}},
        {"byte units", 1000, 100, 1, false, {}},
        {"sector size 4096", 1000, 16, 4096, false, {}},
    };
    for (const Case& c : cases) {
        // The helper gets a count of at least 1, and the next line puts in the count of the case,
        // so that zero and negative counts reach slice_block.
        auto b = make_block(c.lba, c.count > 0 ? c.count : 1, c.size);
        b->qwCount = c.count;
        BlockSlice s{};
        // The end of the range, 1300, is exclusive: the last sector that can be accepted is 1299.
        ASSERT_EQ(zavimage::slice_block(*b, 1000, 1300, s), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(s.lba, c.slice.lba) << c.name;
            EXPECT_EQ(s.count, c.slice.count) << c.name;
            EXPECT_EQ(s.offset, c.slice.offset) << c.name;
        }
    }
}

TEST_F(ImageStateTest, CreateSizesFilesAndSavesEmptyMap) {
    ImageState st = ImageState::create(m_image, m_header);
    // Both files get their final size at creation: 153,600 image bytes, and one status byte for
    // each of the 300 sectors.
    EXPECT_EQ(fs::file_size(m_image), 300u * 512u);
    EXPECT_EQ(fs::file_size(ImageState::status_path_for(m_image)), 300u);
    const ParsedMapfile p = map_on_disk();
    EXPECT_EQ(p.header.unit, m_header.unit);
    EXPECT_EQ(p.map.runs(), (std::vector<SectorRun>{{1000, 300, N}}));
    // Saving must not leave its temporary file beside the map.
    EXPECT_FALSE(fs::exists(ImageState::map_path_for(m_image) + ".tmp"));
}

// The map must lag behind the data. If a read is killed between record() and save(), some sectors
// are read again on resume, but the map doesn't claim sectors whose bytes may be missing.
TEST_F(ImageStateTest, MapClaimsBlocksOnlyAfterSave) {
    ImageState st = ImageState::create(m_image, m_header);
    auto b = make_block(1100, 4);
    // A nonzero status byte marks its sector bad, here LBA 1102. The sector still counts among the
    // four recorded, and its data is written like that of the others.
    b->bStatus[2] = 0x51;
    EXPECT_EQ(st.record(*b), 4);

    // Data and status bytes are in the files at once ...
    const std::string img = slurp(m_image);
    // Looks at the last byte of each sector, so a sector written short or shifted is noticed.
    for (int64_t k = 0; k < 4; ++k)
        EXPECT_EQ(static_cast<unsigned char>(img[static_cast<size_t>((100 + k) * 512 + 511)]), (1100 + k) & 0xFF);
    // The sector just before the block must still be zero.
    EXPECT_EQ(img[99 * 512], '\0');
    const std::string status = slurp(ImageState::status_path_for(m_image));
    // The length is passed explicitly because the expected text holds zero bytes, at which a plain
    // C string would end.
    EXPECT_EQ(status.substr(100, 4), std::string("\0\0\x51\0", 4));
    // ... the in-memory view has them, the map on disk not yet.
    EXPECT_EQ(st.stored_sectors(), 4);
    EXPECT_EQ(map_on_disk().map.count_in(N), 300);

    st.save();
    EXPECT_EQ(map_on_disk().map.runs(),
              (std::vector<SectorRun>{{1000, 100, N}, {1100, 2, G}, {1102, 1, B}, {1103, 1, G}, {1104, 196, N}}));
}

// record() returns the number of sectors it took. A block just past the end and one with a sector
// size of 1 give 0. The block 1295..1304 gives 5, and its other five sectors must not make the
// image grow.
TEST_F(ImageStateTest, IgnoresBlocksOutsideAndClipsStraddling) {
    ImageState st = ImageState::create(m_image, m_header);
    EXPECT_EQ(st.record(*make_block(1300, 10)), 0);
    EXPECT_EQ(st.record(*make_block(1000, 10, 1)), 0);
    EXPECT_EQ(st.record(*make_block(1295, 10)), 5);
    st.save();
    EXPECT_EQ(fs::file_size(m_image), 300u * 512u);
    EXPECT_EQ(map_on_disk().map.runs(), (std::vector<SectorRun>{{1000, 295, N}, {1295, 5, G}}));
}

TEST_F(ImageStateTest, ReopenContinuesFromSavedMap) {
    {
        ImageState st = ImageState::create(m_image, m_header);
        st.record(*make_block(1000, 128));
        st.save();
        // These bytes do reach the image, but the saved map doesn't know of them, so the reopened
        // state must list 1128 onwards as not read.
        st.record(*make_block(1128, 128));  // never saved: a kill here
    }
    const ParsedMapfile p = map_on_disk();
    ImageState st = ImageState::reopen(m_image, p);
    EXPECT_EQ(st.saved().runs(), (std::vector<SectorRun>{{1000, 128, G}, {1128, 172, N}}));
    st.record(*make_block(1128, 128));
    st.record(*make_block(1256, 44));
    st.save();
    EXPECT_EQ(map_on_disk().map.runs(), (std::vector<SectorRun>{{1000, 300, G}}));
    const std::string img = slurp(m_image);
    // The three blocks of 128, 128 and 44 sectors came from two sessions; together they must fill
    // the range without a hole or a shifted sector.
    for (int64_t k = 0; k < 300; ++k)
        ASSERT_EQ(static_cast<unsigned char>(img[static_cast<size_t>(k * 512)]), (1000 + k) & 0xFF) << k;
}

TEST_F(ImageStateTest, ReopenRefusesMissingOrWrongStatusFile) {
    { ImageState st = ImageState::create(m_image, m_header); }
    const ParsedMapfile p = map_on_disk();
    // One byte short of the 300 expected is enough for a refusal.
    fs::resize_file(ImageState::status_path_for(m_image), 299);
    try {
        ImageState::reopen(m_image, p);
        FAIL() << "accepted a short status file";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.exit_code(), zavimage::kExitResumeRefused);
    }
    fs::remove(ImageState::status_path_for(m_image));
    try {
        ImageState::reopen(m_image, p);
        FAIL() << "accepted a missing status file";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.exit_code(), zavimage::kExitResumeRefused);
    }
}

// No sector has been received here, so the missing part of the image holds nothing of value and is
// simply extended to full size again.
TEST_F(ImageStateTest, ReopenExtendsShortImage) {
    { ImageState st = ImageState::create(m_image, m_header); }
    fs::resize_file(m_image, 10 * 512);
    ImageState st = ImageState::reopen(m_image, map_on_disk());
    EXPECT_EQ(fs::file_size(m_image), 300u * 512u);
}

// The received runs are 1000..1127 and 1200..1299. The second ends with the image itself, so any
// cut loses received bytes and just the full length is accepted.
TEST_F(ImageStateTest, ReopenRefusesImageShorterThanReceivedSectors) {
    {
        ImageState st = ImageState::create(m_image, m_header);
        st.record(*make_block(1000, 128));
        st.record(*make_block(1200, 100));
        st.save();
    }
    // Cut inside the first run, at its end, and inside the second: only a
    // cut at or after the last received byte may be extended.
    struct Case {
        const char* name;
        uintmax_t bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"1000 bytes", 1000, false},
        {"end of the first run", 128 * 512, false},
        {"inside the last run", 250 * 512, false},
        {"whole", 300 * 512, true},
    };
    for (const Case& c : cases) {
        // One image goes through the cases in turn, shrinking first and then growing. resize_file
        // fills the new part with zeros, so the last case is accepted for its length and not for
        // its contents.
        fs::resize_file(m_image, c.bytes);
        try {
            ImageState st = ImageState::reopen(m_image, map_on_disk());
            EXPECT_TRUE(c.accepted) << c.name;
        } catch (const ToolError& e) {
            EXPECT_FALSE(c.accepted) << c.name;
            EXPECT_EQ(e.exit_code(), zavimage::kExitResumeRefused) << c.name;
        }
        // A refusal must leave the file at the size it was found, without extending it first.
        EXPECT_EQ(fs::file_size(m_image), c.bytes) << c.name << ": a refused image was changed";
    }
}

TEST_F(ImageStateTest, SplitImageSegmentsResumeAndShortSegment) {
    // The segments meet at LBA 1128 and 1256. The block 1100..1199 therefore puts 28 sectors into
    // .001 and 72 into .002, and the block 1250..1299 puts 6 into .002 and 44 into .003.
    m_header.split_bytes = 128 * 512;  // 300 sectors: 128 + 128 + 44
    {
        ImageState st = ImageState::create(m_image, m_header);
        // A split image has numbered segments and no file under the plain name.
        EXPECT_FALSE(fs::exists(m_image));
        EXPECT_EQ(fs::file_size(m_image + ".001"), 128u * 512u);
        EXPECT_EQ(fs::file_size(m_image + ".002"), 128u * 512u);
        EXPECT_EQ(fs::file_size(m_image + ".003"), 44u * 512u);
        st.record(*make_block(1100, 100));  // across the first boundary
        st.save();
    }
    const ParsedMapfile p = map_on_disk();
    // The segment size travels in the map file, which is how reopen() can find the segments from
    // the path and the parsed map alone.
    EXPECT_EQ(p.header.split_bytes, 128 * 512);
    {
        ImageState st = ImageState::reopen(m_image, p);
        st.record(*make_block(1250, 50));  // across the second boundary to the end
        st.save();
        std::vector<uint8_t> buf(150 * 512);
        // This single read covers LBA 1100..1249 and crosses from .001 into .002. Sectors
        // 1200..1249 were not received and must read as zeros.
        ASSERT_EQ(st.image().read_at(100 * 512, buf.data(), buf.size()), buf.size());
        for (int64_t k = 0; k < 150; ++k) {
            const int64_t lba = 1100 + k;
            const int want = (lba < 1200 || lba >= 1250) ? (lba & 0xFF) : 0;
            ASSERT_EQ(buf[static_cast<size_t>(k * 512 + 7)], want) << "LBA " << lba;
        }
    }
    const std::string seg2 = slurp(m_image + ".002");
    EXPECT_EQ(static_cast<unsigned char>(seg2[0]), 1128 & 0xFF);
    // A missing middle segment that held received sectors ends the resume.
    fs::remove(m_image + ".002");
    EXPECT_THROW(ImageState::reopen(m_image, map_on_disk()), ToolError);
    // The refused resume must not create the lost segment anew, as an empty one would hide the
    // loss.
    EXPECT_FALSE(fs::exists(m_image + ".002"));
}

// Large images are handed to the system's writeback as they are written;
// what lands must be exactly the bytes written, wherever a block falls, for
// one file and for segments, with blocks out of order and written twice.
TEST_F(ImageStateTest, LargeRawImagesHoldEveryBlockAsWritten) {
    constexpr int64_t kBlock = 64 * 1024;
    constexpr int64_t kBlocks = 400;  // 25 MiB: several writeback requests per file
    // Block i's bytes: its index and the offset within it, so a block
    // written at the wrong place or a stale one shows.
    auto fill = [](int64_t i, int round, std::vector<uint8_t>& b) {
        // Block 5 starts with byte 35 in round 0 and with 136 in round 1, and the value goes up by
        // one with each sector of the block.
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 7 + k / 512 + round * 101);
    };
    // 0 gives one file. 7 MiB is exactly 112 blocks, so those segments end on block boundaries.
    // 1,536,000 bytes are about 23.4 blocks, so there a block can lie across two segments.
    for (const int64_t split : {int64_t{0}, int64_t{7} << 20, int64_t{3 * 512 * 1000}}) {
        zavimage::ImageLayout layout;
        layout.path = m_image + "_" + std::to_string(split);
        layout.bytes = kBlocks * kBlock;
        layout.split_bytes = split;
        // After the rotation below, the order is 0..99, 180..259, 100..179, 260..399: 80 blocks
        // run ahead and the 80 they skipped come later.
        std::vector<int64_t> order;
        for (int64_t i = 0; i < kBlocks; ++i) order.push_back(i);
        // A stretch that arrives late (after a repeat), and a few blocks sent twice.
        std::rotate(order.begin() + 100, order.begin() + 180, order.begin() + 260);
        std::vector<uint8_t> b(kBlock);
        {
            auto sink = zavimage::create_image(layout);
            // These three blocks go out first with round 1 bytes, and the loop after it must
            // replace them with round 0. Block 399 is the last of the image, so the far end is
            // written before the rest.
            for (const int64_t i : {int64_t{5}, int64_t{150}, int64_t{399}}) {
                fill(i, 1, b);
                sink->write_at(i * kBlock, b.data(), b.size());
            }
            for (int64_t i : order) {
                fill(i, 0, b);
                sink->write_at(i * kBlock, b.data(), b.size());
            }
            sink->flush();
            sink->close();
        }
        // The image is opened afresh after the first sink is closed and gone, so the comparison
        // doesn't rest on anything that sink kept.
        auto sink = zavimage::open_image(layout, false);
        ASSERT_EQ(sink->stored_bytes(), layout.bytes) << "split " << split;
        std::vector<uint8_t> want(kBlock), got(kBlock);
        for (int64_t i = 0; i < kBlocks; ++i) {
            fill(i, 0, want);
            ASSERT_EQ(sink->read_at(i * kBlock, got.data(), got.size()), got.size());
            ASSERT_EQ(got, want) << "split " << split << ", block " << i;
        }
    }
}

TEST_F(ImageStateTest, LoadMapfileRefusesMissingAndForeignMaps) {
    try {
        (void)map_on_disk();
        FAIL() << "loaded a map that does not exist";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.exit_code(), zavimage::kExitResumeRefused);
    }
    // This is a well-formed ddrescue map, but it lacks the identification that a resume needs. The
    // temporary stream closes at the end of the statement, so the text is on disk before it is
    // loaded.
    std::ofstream(ImageState::map_path_for(m_image)) << "0x00000000 ? 1\n0x00000000 0x00001000 ?\n";
    try {
        (void)map_on_disk();
        FAIL() << "loaded a map without identification";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.exit_code(), zavimage::kExitResumeRefused);
    }
    // A map of 4096-byte sectors: refused for its sector size, not for the
    // blocks that then fail to tile the range.
    std::string text = zavimage::format_mapfile(m_header, zavimage::SectorMap(1000, 300));
    const size_t at = text.find("sector_size: 512");
    // If the header were worded differently the search would fail, and replace() would then throw
    // for a position out of range. The 16 below is the length of the text searched for.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 16, "sector_size: 4096");
    std::ofstream(ImageState::map_path_for(m_image), std::ios::trunc) << text;
    try {
        (void)map_on_disk();
        FAIL() << "loaded a map of 4096-byte sectors";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.exit_code(), zavimage::kExitResumeRefused);
        EXPECT_NE(std::string(e.what()).find("sector size 4096"), std::string::npos) << e.what();
    }
}

}  // namespace
