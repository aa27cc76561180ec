// E01 files written and read back through libewf: the bytes, the case
// fields, the error list and the stored digests survive; bad arguments are
// refused before anything is written.
#include "image/ewf_image.h"
#include "image/ewf_sink.h"
#include "image/image_sink.h"
#include "image/sector_map.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace zavimage {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty directory of its own under the system temp directory, named from the
// run's random seed and the test name, and it is deleted afterwards. EwfSinkTest below derives
// from this fixture, so the writer tests and the sink tests share the same setup and path helper.
class EwfImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("zav_ewf_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed can leave a directory of the same name behind. It is cleared
        // first, because the tests check which segment files exist and old ones would mislead
        // them.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    // The path comes back without an extension. The writer puts .E01 behind it, which is why the
    // tests append that suffix themselves when they look for the file.
    std::string base(const char* name) const { return (m_dir / name).string(); }

    fs::path m_dir;
};

// The same size and seed give the same bytes each time, so a failure can be repeated. The varied
// content makes a chunk stored at the wrong offset show up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

TEST_F(EwfImageTest, WrittenBytesFieldsErrorsAndDigestsReadBack) {
    // Uneven appends across chunk boundaries, a tail left to close() as zeros.
    const int64_t media = 3 * 1024 * 1024 + 512 * 7;
    auto data = pattern(static_cast<size_t>(media), 7);
    // The media size is 3,149,312 bytes, or 6,151 sectors. Of these, 3,147,776 bytes are appended
    // and the last three sectors are left unwritten.
    const int64_t written = media - 512 * 3;
    EwfCaseInfo info;
    info.case_number = "2026-017";
    // The quotes here, the two-byte UTF-8 letter in the next field and the markup characters in
    // the description must come back byte for byte.
    info.evidence_number = "HD-3 \"left\" bay";
    info.examiner = "J. M\xc3\xbcller";
    info.description = "Disk <A> & 'B'";
    info.notes = "seized 12:00";
    info.software_version = "0.1";
    {
        EwfWriter w(base("disk"), 512, media, info);
        int64_t off = 0;
        // The break leaves the inner loop alone, so the next step size takes over at the current
        // offset. Appends of 1000 bytes run to 1,575,000, just past half of the media; then come
        // one of 65,536 and one of 33,333. The 1 MiB step is exempt from the break and finishes
        // the rest in two appends, of 1,048,576 and 425,331 bytes.
        for (size_t step : {size_t{1000}, size_t{65536}, size_t{33333}, size_t{1} << 20})
            while (off < written) {
                // The cap keeps the last append from running into the tail that is meant to stay
                // unwritten.
                size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(step), written - off));
                w.append(data.data() + off, n);
                off += n;
                if (off > media / 2 && step != (size_t{1} << 20)) break;
            }
        // Checked before close(), while the count must still stand at the appended bytes without
        // the zero tail.
        ASSERT_EQ(w.written(), written);
        w.add_read_error(100, 8);
        w.add_read_error(2000, 1);
        // Both digests are made-up hex text of the right length, 32 and 40 digits. The test shows
        // that they are stored and returned as given, not that they match the image bytes.
        w.set_md5("0123456789abcdef0123456789abcdef");
        w.set_sha1("00112233445566778899aabbccddeeff00112233");
        w.close();
    }
    ASSERT_EQ(EwfWriter::existing_segments(base("disk")), std::vector<std::string>{base("disk") + ".E01"});

    EwfReader r(EwfWriter::first_segment(base("disk")));
    EXPECT_EQ(r.media_bytes(), media);
    EXPECT_EQ(r.sector_size(), 512u);
    // The buffer is 100 bytes longer than the media, so the read has to stop at the end and return
    // the shorter count. The 0xee fill makes a tail that the read left untouched fail the zero
    // check below.
    std::vector<uint8_t> back(static_cast<size_t>(media) + 100, 0xee);
    ASSERT_EQ(r.read_at(0, back.data(), back.size()), static_cast<size_t>(media));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + written, back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + written, back.begin() + media, [](uint8_t b) { return b == 0; }));
    uint8_t mid[700];
    // The offset 12345 is byte 57 of sector 24, and 700 bytes from there reach into sector 25, so
    // neither end of this read is sector aligned.
    ASSERT_EQ(r.read_at(12345, mid, sizeof mid), sizeof mid);
    EXPECT_TRUE(std::equal(mid, mid + sizeof mid, data.begin() + 12345));
    // A read that starts exactly at the end of the media returns 0 bytes instead of throwing.
    EXPECT_EQ(r.read_at(media, mid, sizeof mid), 0u);

    EXPECT_EQ(r.header_value("case_number"), info.case_number);
    EXPECT_EQ(r.header_value("evidence_number"), info.evidence_number);
    EXPECT_EQ(r.header_value("examiner_name"), info.examiner);
    EXPECT_EQ(r.header_value("description"), info.description);
    EXPECT_EQ(r.header_value("notes"), info.notes);
    EXPECT_EQ(r.hash_value("MD5"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(r.hash_value("SHA1"), "00112233445566778899aabbccddeeff00112233");
    auto errors = r.read_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].first_sector, 100);
    EXPECT_EQ(errors[0].count, 8);
    EXPECT_EQ(errors[1].first_sector, 2000);
    EXPECT_EQ(errors[1].count, 1);
}

TEST_F(EwfImageTest, RefusedArgumentsWriteNothing) {
    struct Case {
        const char* name;
        uint32_t sector_size;
        int64_t media;
        EwfCaseInfo info;
    };
    EwfCaseInfo tab, newline, del;
    tab.case_number = "a\tb";
    newline.notes = "line\nline";
    del.examiner = "x\x7f";
    // The first three cases each put one control character in a different case field. In the
    // fourth, 4000 bytes are seven sectors of 512 with 416 bytes left over, and the fifth has no
    // media at all.
    const Case cases[] = {
        {"tab", 512, 4096, tab},
        {"newline", 512, 4096, newline},
        {"delete", 512, 4096, del},
        {"partial sector", 512, 4000, {}},
        {"empty", 512, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(EwfWriter(base("refused"), c.sector_size, c.media, c.info), EwfError);
        // The cases share one base name, so a file left behind by one of them would also fail
        // those after it.
        EXPECT_FALSE(fs::exists(base("refused") + ".E01"));
    }
}

// The refused append of 4608 bytes must not use up any of the 4096-byte range, since the full-size
// append after it has to succeed. The failed digest calls must likewise leave a writer that can
// still be closed into a readable image.
TEST_F(EwfImageTest, AppendPastTheRangeAndBadDigestsAreErrors) {
    EwfWriter w(base("small"), 512, 4096, {});
    std::vector<uint8_t> buf(4096 + 512);
    EXPECT_THROW(w.append(buf.data(), buf.size()), EwfError);
    w.append(buf.data(), 4096);
    EXPECT_THROW(w.set_md5("abc"), EwfError);
    // This text has the right length for a SHA-1 digest, so it is the non-hex letter that must be
    // caught.
    EXPECT_THROW(w.set_sha1(std::string(40, 'g')), EwfError);
    w.close();
    EwfReader r(EwfWriter::first_segment(base("small")));
    EXPECT_EQ(r.media_bytes(), 4096);
}

}  // namespace
}  // namespace zavimage

namespace zavimage {
namespace {

// The E01 image behind ImageSink: blocks in any order, a block written again
// with other bytes, and a gap never filled all end up in the E01 as the
// working copy holds them; the working copy goes once nothing is unread.
class EwfSinkTest : public EwfImageTest {};

TEST_F(EwfSinkTest, OutOfOrderRewrittenAndMissingBlocksReachTheE01) {
    constexpr int64_t kSectors = 2048;
    struct Case {
        const char* name;
        const char* file;
        // In the second case sectors 100..299 arrive last, after everything behind them. In the
        // third, sectors 10..14 and 2000..2047 are written twice.
        std::vector<std::pair<int64_t, int64_t>> writes;  // first sector, count; in this order
        bool leave_gap;                                   // sectors 1000..1099 never written
    };
    const Case cases[] = {
        {"in order", "ordered", {{0, 512}, {512, 512}, {1024, 1024}}, false},
        {"ahead, then the gap", "ahead", {{0, 100}, {300, 700}, {1000, 1048}, {100, 200}}, false},
        {"written again", "again", {{0, 2048}, {10, 5}, {2000, 48}}, false},
        {"gap left", "gap", {{0, 1000}, {1100, 948}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = base(c.file);
        ImageLayout layout;
        layout.path = path;
        layout.bytes = kSectors * 512;
        layout.format = ImageFormat::Ewf;
        layout.case_fields.case_number = "C-1";
        // The expected image starts as zeros, which is what the unwritten gap must read as. Each
        // write is copied over it in the same order as into the sink, so the later of two writes
        // to a sector counts.
        std::vector<uint8_t> want(static_cast<size_t>(layout.bytes), 0);
        uint32_t seed = 1;
        {
            auto sink = create_image(layout);
            for (const auto& [first, n] : c.writes) {
                // The seed moves on with each write, so a sector written again gets different
                // bytes and a stale first copy would be noticed.
                auto bytes = pattern(static_cast<size_t>(n * 512), seed++);
                sink->write_at(first * 512, bytes.data(), bytes.size());
                std::copy(bytes.begin(), bytes.end(), want.begin() + first * 512);
            }
            // The sink learns from this map, before close(), which sectors were read. The NotRead
            // run 1000..1099 must come back as the single entry in the E01 error list, and it is
            // what keeps the working copy on disk.
            SectorMap map(0, kSectors);
            map.set(0, kSectors, SectorState::Good);
            if (c.leave_gap) map.set(1000, 100, SectorState::NotRead);
            sink->set_sector_map(map);
            sink->close();
        }
        EXPECT_EQ(fs::exists(ewf_working_copy(path)), c.leave_gap);
        EwfReader r(path + ".E01");
        std::vector<uint8_t> got(want.size());
        ASSERT_EQ(r.read_at(0, got.data(), got.size()), got.size());
        EXPECT_TRUE(got == want);
        EXPECT_EQ(r.header_value("case_number"), "C-1");
        const auto errors = r.read_errors();
        if (c.leave_gap) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].first_sector, 1000);
            EXPECT_EQ(errors[0].count, 100);
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

// Two halves of 128 sectors are written in two sessions. The first session leaves a working copy
// and no E01; the second reopens that copy, adds the other half and closes, which leaves the E01
// and no working copy.
TEST_F(EwfSinkTest, AnUnfinishedSetIsRemovedAndAResumeWritesItAgain) {
    ImageLayout layout;
    layout.path = base("r");
    layout.bytes = 256 * 512;
    layout.format = ImageFormat::Ewf;
    const auto first = pattern(128 * 512, 5), second = pattern(128 * 512, 6);
    {
        auto sink = create_image(layout);
        sink->write_at(0, first.data(), first.size());
        sink->flush();
        // Ends without close(), as when the acquisition is cut short.
    }
    EXPECT_FALSE(fs::exists(base("r") + ".E01"));
    ASSERT_TRUE(fs::exists(ewf_working_copy(layout.path)));
    {
        auto sink = open_image(layout, true);
        // The working copy has its full length from the start, so this is the size of the whole
        // image although half of it has been written.
        EXPECT_EQ(sink->stored_bytes(), layout.bytes);
        std::vector<uint8_t> back(first.size());
        ASSERT_EQ(sink->read_at(0, back.data(), back.size()), back.size());
        EXPECT_TRUE(back == first);
        sink->write_at(128 * 512, second.data(), second.size());
        SectorMap map(0, 256);
        map.set(0, 256, SectorState::Good);
        sink->set_sector_map(map);
        sink->close();
    }
    EXPECT_FALSE(fs::exists(ewf_working_copy(layout.path)));
    auto done = open_image(layout, false);
    std::vector<uint8_t> got(static_cast<size_t>(layout.bytes));
    ASSERT_EQ(done->read_at(0, got.data(), got.size()), got.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + first.size()));
    std::vector<uint8_t> one(512);
    // Once the set is finished it can't be written again. The exception may come from the opening
    // or from the write; the test accepts either.
    EXPECT_THROW(open_image(layout, true)->write_at(0, one.data(), one.size()), platform::FileError);
}

}  // namespace
}  // namespace zavimage
