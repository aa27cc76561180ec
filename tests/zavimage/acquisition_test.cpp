// Digests of an acquisition in LBA order whatever order the blocks come in,
// and the record's JSON and text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "digest.h"
#include "hash/hash_pipeline.h"
#include "hash/ordered_hash.h"
#include "image/block_slice.h"
#include "image/image_state.h"
#include "report/record.h"

namespace {

namespace fs = std::filesystem;
using zavimage::DigestResults;
using zavimage::HashPipeline;
using zavimage::ImageState;
using zavimage::MapfileHeader;
using zavimage::OrderedHash;
using zavtools::DigestKind;

// The order matters: results are compared as lists of name and digest pairs, so the pipeline and
// digests_of_file must both go through the kinds in this sequence.
const std::vector<DigestKind> kAll = {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256, DigestKind::Sha512};

// Sector content that differs everywhere: byte k of sector s.
uint8_t pattern(int64_t sector, int64_t k) { return static_cast<uint8_t>((sector * 131 + k * 7 + (k >> 8)) & 0xFF); }

// Builds a block on the heap as if it came from the unit. The capacity of bData is not checked
// here, so a caller must keep count within it; the tests ask for at most 128 sectors.
std::unique_ptr<ZavDataBlock> block(int64_t lba, int64_t count) {
    auto b = std::make_unique<ZavDataBlock>();
    std::memset(b.get(), 0, sizeof *b);
    b->qwLba = lba;
    b->qwCount = count;
    b->dwSectorSize = 512;
    // Content depends on the absolute LBA, not on the place in the block, so a sector delivered
    // twice carries the same bytes. Sector 5000 starts with (5000 * 131) & 0xFF = 152, sector 5001
    // with 27.
    for (int64_t s = 0; s < count; ++s)
        for (int64_t k = 0; k < 512; ++k) b->bData[s * 512 + k] = pattern(lba + s, k);
    return b;
}

// The reference the pipeline is measured against: the finished file is read whole into memory and
// each digest is computed in one update, with no ordering or threading involved. An image that
// cannot be opened yields no bytes, so the result is then the digests of empty input.
DigestResults digests_of_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    const std::string bytes = s.str();
    DigestResults out;
    for (DigestKind k : kAll) {
        auto d = zavtools::Digest::create(k);
        d->update(bytes.data(), bytes.size());
        out.emplace_back(zavtools::digest_name(k), d->finish());
    }
    return out;
}

// Gives each test a folder of its own, named after the test, and a header for an image of 2000
// sectors, which is 1,024,000 bytes.
class AcquisitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("zavimage_acq_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was killed may have left the folder behind; its files must not be taken for
        // this test's output.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_image = (m_dir / "disk.img").string();
        m_header.unit = {"ZAV", "T2", "S1", "S2"};
        // A start other than 0 keeps LBAs and image offsets apart: LBA 5200 lies at byte (5200 -
        // 5000) * 512 = 102400 of the image.
        m_header.first_lba = 5000;
        m_header.sector_count = 2000;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
    std::string m_image;
    MapfileHeader m_header;
};

// Blocks of 128 sectors (the last shorter), delivered in orders that leave
// gaps which close later, with duplicates and with sectors that never come:
// the digests equal those of the image file, unread sectors as its zeros.
TEST_F(AcquisitionTest, DigestsEqualTheImageFileWhateverTheOrder) {
    struct Case {
        const char* name;
        bool shuffle;
        bool duplicate;
        std::vector<int64_t> never;  // block indices that never arrive
    };
    const Case cases[] = {
        {"in order", false, false, {}},
        {"shuffled", true, false, {}},
        {"shuffled with duplicates", true, true, {}},
        {"first block missing", true, false, {0}},
        {"middle and last missing", true, false, {7, 15}},
    };
    for (const Case& c : cases) {
        // Without this, bytes written by the case before could stand where this case leaves
        // sectors unread.
        fs::remove(m_image);
        std::vector<int64_t> order;
        // Indices run from 0 to 15, since 15 * 128 = 1920 is still below 2000; the blocks listed
        // in never are left out.
        for (int64_t i = 0; i * 128 < m_header.sector_count; ++i)
            if (std::find(c.never.begin(), c.never.end(), i) == c.never.end()) order.push_back(i);
        if (c.duplicate) order.insert(order.end(), order.begin(), order.begin() + 4);
        // The constant seed makes a failing order come back on the next run with the same standard
        // library.
        if (c.shuffle) std::shuffle(order.begin(), order.end(), std::mt19937(42));
        // Declared outside the inner scope so that the image state is closed and destroyed before
        // the file is read back for comparison.
        DigestResults got;
        {
            ImageState st = ImageState::create(m_image, m_header);
            HashPipeline pipe(kAll);
            // The last argument is true for an image started from nothing in this session; the
            // resumed test below passes false, because there earlier sectors did not go through
            // this pipeline.
            OrderedHash oh(pipe, st, true);
            for (int64_t i : order) {
                const int64_t lba = m_header.first_lba + i * 128;
                // The last block is cut at the end of the range: index 15 starts at LBA 6920, so
                // min(128, 7000 - 6920) gives 80 sectors.
                auto b = block(lba, std::min<int64_t>(128, m_header.first_lba + m_header.sector_count - lba));
                zavimage::BlockSlice sl{};
                ASSERT_TRUE(zavimage::slice_block(*b, m_header.first_lba,
                                                  m_header.first_lba + m_header.sector_count, sl));
                // The block goes into the image before the ordered hash hears of it, since that
                // hash can read stored sectors back through st when a gap closes.
                st.record(*b);
                oh.on_stored(*b, sl);
            }
            // This must come before pipe.finish(): it hands the pipeline whatever is still
            // outstanding, including the zeros of unread sectors. It also needs the image, so st
            // is closed afterwards.
            oh.finish();
            got = pipe.finish();
            st.close();
        }
        EXPECT_EQ(got, digests_of_file(m_image)) << c.name;
    }
}

TEST_F(AcquisitionTest, ResumedImageIsHashedWholeFromTheFile) {
    {
        ImageState st = ImageState::create(m_image, m_header);
        st.record(*block(5000, 128));
        // Saving leaves the mapfile that load_mapfile reads below. The first state then goes out
        // of scope, so two states do not hold the image at once.
        st.save();
    }
    ImageState st = ImageState::reopen(m_image, zavimage::load_mapfile(ImageState::map_path_for(m_image)));
    HashPipeline pipe(kAll);
    OrderedHash oh(pipe, st, false);
    auto b = block(5128, 128);
    zavimage::BlockSlice sl{};
    ASSERT_TRUE(zavimage::slice_block(*b, 5000, 7000, sl));
    st.record(*b);
    oh.on_stored(*b, sl);
    // The count is 1,024,000 bytes. It includes block 5128..5255, although that one was delivered
    // live in this session, and the 1744 sectors that nobody recorded.
    EXPECT_EQ(oh.finish(), 2000 * 512);  // everything read back
    const DigestResults got = pipe.finish();
    st.close();
    EXPECT_EQ(got, digests_of_file(m_image));
}

TEST(HashPipeline, ManySmallAndLargeFeedsAndNoDigest) {
    std::string data(3 * 1024 * 1024 + 77, '\0');
    // The cast keeps bits 24 to 31 of the product, so the bytes vary and a lost or swapped piece
    // changes the digests.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
    HashPipeline pipe(kAll);
    size_t at = 0;
    // Pieces grow as 1, 4, 13, 40 and so on up to 797161 bytes; the fourteenth is cut by min to
    // the 1,950,070 bytes that remain. Small and very large feeds thus meet in one stream.
    for (size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
        const size_t n = std::min(piece, data.size() - at);
        pipe.feed(data.data() + at, n);
        at += n;
    }
    // Feeding zeros by count must hash like feeding real zero bytes, hence the same 1000 bytes
    // appended to the reference data.
    pipe.feed_zeros(1000);
    data.append(1000, '\0');
    const DigestResults got = pipe.finish();
    ASSERT_EQ(got.size(), kAll.size());
    for (size_t i = 0; i < kAll.size(); ++i) {
        auto d = zavtools::Digest::create(kAll[i]);
        d->update(data.data(), data.size());
        EXPECT_EQ(got[i].second, d->finish()) << got[i].first;
    }
    // With no digest asked for, the pipeline must still accept data and finish, giving an empty
    // list.
    HashPipeline none({});
    none.feed(data.data(), data.size());
    EXPECT_TRUE(none.finish().empty());
}

TEST_F(AcquisitionTest, RecordKeepsFreeTextExactAndEscaped) {
    zavimage::AcquisitionRecord r;
    r.tool_version = "1.2";
    r.command_line = "zavimage read -o 'C:\\cases\\disk.img' --notes 'x'";
    r.case_fields.case_number = "2026/17 \"Müller\"";
    r.case_fields.notes = "line one\nline two\t\\ end\x01";
    r.case_fields.examiner = "</script><b>";
    // The explicit length 8 keeps the zero byte and what follows; a plain literal would end after
    // "raw".
    r.unit = {"ZAV\x7f", "two", "src\"1", std::string("raw\0byte", 8)};
    r.first_lba = 5000;
    r.sector_count = 2000;
    r.layout.path = m_image;
    r.files = {m_image};
    r.result = "done";
    r.unit_result = 0;
    r.hashes = {{"md5", "00"}, {"sha1", "11"}};
    zavimage::SessionRecord session;
    session.start_utc = "2026-12-23T10:00:00Z";
    session.end_utc = "2026-12-23T10:01:00Z";
    session.utc_offset = "+01:00";
    session.command_line = "zavimage read --unit 0 -o 'a\\b.img'";
    session.result = "complete with bad sectors";
    session.unit_result = 257;
    session.sectors_requested = 2000;
    session.bytes_received = 1024000;
    session.seconds = 60.0;
    session.read_requests = 3;
    r.sessions.push_back(session);
    r.bad_ranges.push_back({5100, 3, 0x51});
    r.bad_ranges.push_back({5200, 1, 0x07});
    // Entries of extra appear at the top level of the JSON, next to the fixed sections, as the
    // check on segment_files shows.
    r.extra["segment_files"] = {"a.E01", "a.E02"};
    zavimage::write_record(m_image, r);
    EXPECT_FALSE(fs::exists(zavimage::record_json_path(m_image) + ".tmp"));

    std::ifstream f(zavimage::record_json_path(m_image));
    const auto j = nlohmann::json::parse(f);
    EXPECT_EQ(j["case"]["case_number"], r.case_fields.case_number);
    EXPECT_EQ(j["case"]["notes"], r.case_fields.notes);
    EXPECT_EQ(j["case"]["examiner"], r.case_fields.examiner);
    // The parser has already undone JSON's own escaping, so this backslash belongs to the stored
    // value. Unit texts are escaped by the record itself, while the case fields above come back
    // exactly as given.
    EXPECT_EQ(j["unit"]["zav_text1"], "ZAV\\x7F");
    EXPECT_EQ(j["unit"]["source_text1"], "src\\\"1");
    EXPECT_EQ(j["unit"]["source_text2"], "raw\\x00byte");
    EXPECT_EQ(j["range"]["bytes"], 2000 * 512);
    EXPECT_EQ(j["hashes"]["md5"], "00");
    EXPECT_EQ(j["bad_ranges"][0]["status"], "0x51");
    EXPECT_EQ(j["sectors"]["good"], 0);
    EXPECT_EQ(j["sessions"][0]["end"], "2026-12-23T10:01:00Z");
    EXPECT_EQ(j["segment_files"][1], "a.E02");
    EXPECT_TRUE(j["verification"].is_null());

    std::ifstream t(zavimage::record_text_path(m_image));
    std::ostringstream text;
    text << t.rdbuf();
    // In the text form control characters become \x and two lowercase hex digits, and a backslash
    // is doubled so that a typed one cannot be mistaken for an escape.
    EXPECT_NE(text.str().find("line one\\x0aline two\\x09\\\\ end\\x01"), std::string::npos) << text.str();
    // One fact per line: no line break from the case text reached the file.
    EXPECT_EQ(text.str().find("line two\n"), std::string::npos);
    // The command line as typed, backslashes not doubled, so that it can be pasted.
    EXPECT_NE(text.str().find("Command line          zavimage read -o 'C:\\cases\\disk.img' --notes 'x'\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("zavimage read --unit 0 -o 'a\\b.img'\n"), std::string::npos) << text.str();
    // The byte range counts from the image's start: (5200 - 5000) * 512 = 102400, and one sector
    // ends at 102400 + 511 = 102911.
    EXPECT_NE(text.str().find("LBA 5200 .. 5200 (1 sector), bytes 102400 .. 102911 of the image"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("LBA 5100 .. 5102 (3 sectors)"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("zavimage asked the library for 3 read operations and no write request in its session"),
              std::string::npos)
        << text.str();

    EXPECT_EQ(j["requests_sent"]["write"], 0);
    EXPECT_EQ(j["requests_sent"]["read"], 3);

    // Loads from disk what write_record stored; history from earlier sessions has to survive this
    // round trip unchanged.
    const auto prev = zavimage::load_previous_record(m_image);
    ASSERT_EQ(prev.sessions.size(), 1u);
    EXPECT_EQ(prev.sessions[0].bytes_received, 1024000);
    EXPECT_EQ(prev.sessions[0].command_line, session.command_line);
    EXPECT_EQ(prev.sessions[0].utc_offset, "+01:00");
    EXPECT_EQ(prev.sessions[0].read_requests, 3);
    EXPECT_EQ(prev.case_fields.notes, r.case_fields.notes);
}

TEST_F(AcquisitionTest, RecordInUnwritablePlaceFailsAndLeavesNothing) {
    zavimage::AcquisitionRecord r;
    // The parent folder does not exist and write_record must report that with a FileError.
    const std::string image = (m_dir / "no such folder" / "disk.img").string();
    EXPECT_THROW(zavimage::write_record(image, r), zavimage::platform::FileError);
    // A folder where the record should be: refused, the folder untouched.
    fs::create_directories(zavimage::record_json_path(m_image));
    EXPECT_THROW(zavimage::write_record(m_image, r), zavimage::platform::FileError);
    EXPECT_TRUE(fs::is_directory(zavimage::record_json_path(m_image)));
    EXPECT_FALSE(fs::exists(zavimage::record_json_path(m_image) + ".tmp"));
}

TEST(RecordText, Utf8Check) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The refused texts are a lead byte with nothing after it, one followed by a plain character,
    // an overlong form, a surrogate, a value past U+10FFFF and a byte that UTF-8 does not use. A
    // zero byte inside the text is valid.
    const Case cases[] = {
        {"plain", true},       {"M\xc3\xbcller", true}, {"\xe2\x82\xac 5", true}, {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},       {"\xc3(", false},        {"\xc0\xaf", false},      {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false}, {"\xff", false},   {std::string("nul\0in", 6), true},
    };
    for (const Case& c : cases) EXPECT_EQ(zavimage::is_valid_utf8(c.text), c.ok) << c.text;
}

TEST(Mapfile, CommandLineWithLineBreaksStaysOneComment) {
    MapfileHeader h;
    h.unit = {"a", "b", "c", "d"};
    h.first_lba = 0;
    h.sector_count = 10;
    // The middle line has the shape of a map entry covering 0x1400 = 5120 bytes, which is exactly
    // the ten sectors. Written with its line breaks intact, it could be parsed as data instead of
    // comment.
    h.command_line = "zavimage read --notes 'one\n0x00000000 0x00001400 +\ntwo'";
    const std::string text = zavimage::format_mapfile(h, zavimage::SectorMap(0, 10));
    zavimage::ParsedMapfile p;
    std::string error;
    ASSERT_TRUE(zavimage::parse_mapfile(text, p, error)) << error << "\n" << text;
    // If the text had leaked into the map, some of the ten sectors would no longer count as
    // NotRead.
    EXPECT_EQ(p.map.count_in(zavimage::SectorState::NotRead), 10);
}

}  // namespace
