// The names an acquisition writes are known and taken before its first
// byte: a file that holds one of them is refused (or, with --force, a link
// is removed, never written through); an E01's segments take their names
// only when the set is finished.
#include "acquire/planned_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "errors.h"
#include "image/ewf_image.h"
#include "image/ewf_sink.h"
#include "image/image_sink.h"
#include "platform/platform.h"

namespace zavimage {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh folder, and the helpers take bare names relative to it, so a test can
// list the whole folder and notice any stray file.
class PlannedFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("zav_planned_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string at(const std::string& name) const { return (m_dir / name).string(); }
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the next line runs. An existing file is replaced.
    void put(const std::string& name, const std::string& text) const { std::ofstream(at(name), std::ios::binary) << text; }
    // A file that is missing gives an empty string, just like an empty file; where the difference
    // matters, test for existence as well.
    std::string text_of(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Only describes an image and creates nothing. A split of 0 means one single raw file; the
    // segment size, 1 MiB by default, matters for E01 layouts.
    ImageLayout layout(const std::string& name, ImageFormat format, int64_t bytes, int64_t split = 0,
                       int64_t ewf_segment = int64_t{1} << 20) const {
        ImageLayout l;
        l.path = at(name);
        l.format = format;
        l.bytes = bytes;
        l.split_bytes = split;
        l.ewf_segment_bytes = ewf_segment;
        return l;
    }
    // Every entry of the folder, as names.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(m_dir)) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to make two listings
        // comparable.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path m_dir;
};

// Path and role must match in the same entry; the right path planned under another role does not
// count.
bool plans(const std::vector<PlannedFile>& files, const std::string& path, FileRole role) {
    return std::any_of(files.begin(), files.end(), [&](const PlannedFile& f) { return f.path == path && f.role == role; });
}

TEST_F(PlannedFilesTest, EveryFileOfEveryFormatIsPlanned) {
    struct Case {
        const char* name;
        ImageLayout layout;
        std::vector<std::pair<std::string, FileRole>> image;
    };
    // Split sizes round up: 5 MiB in pieces of 2 MiB needs three files. For the E01, a fourth
    // segment is planned besides the three that 3 MiB / 1 MiB gives, because segments also hold
    // the format's own headers and tables.
    const Case cases[] = {
        {"raw", layout("d.img", ImageFormat::Raw, 4 << 20), {{"d.img", FileRole::Image}}},
        {"split",
         layout("d.img", ImageFormat::Raw, 5 << 20, 2 << 20),
         {{"d.img.001", FileRole::Image}, {"d.img.002", FileRole::Image}, {"d.img.003", FileRole::Image}}},
        {"E01 of 3 MiB in 1 MiB segments",
         layout("z", ImageFormat::Ewf, 3 << 20),
         {{"z.E01", FileRole::EwfSegment}, {"z.E02", FileRole::EwfSegment}, {"z.E03", FileRole::EwfSegment},
          {"z.E04", FileRole::EwfSegment}, {"z.E01.part", FileRole::WorkingCopy},
          {"z.ewf-writing", FileRole::Staging}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<PlannedFile> files = planned_files(c.layout);
        // Checks that the listed files are in the plan; further entries would not fail the test.
        for (const auto& [name, role] : c.image) EXPECT_TRUE(plans(files, at(name), role)) << name;
        // Companion files are named after the layout's path, not after a piece or segment: a split
        // image has d.img.map, not d.img.001.map.
        const std::string o = c.layout.path;
        for (const auto& [path, role] :
             {std::pair{o + ".map", FileRole::Map}, {o + ".map.tmp", FileRole::Temporary},
              {o + ".status", FileRole::Status}, {o + ".json", FileRole::Record}, {o + ".json.tmp", FileRole::Temporary},
              {o + ".txt", FileRole::RecordText}, {o + ".html", FileRole::Page}, {o + ".html.tmp", FileRole::Temporary},
              {o + ".log.gz", FileRole::Log}, {o + ".reserve", FileRole::SpaceReserve}})
            EXPECT_TRUE(plans(files, path, role)) << path;
        // With false as the second argument the plan leaves the log out.
        EXPECT_FALSE(plans(planned_files(c.layout, false), o + ".log.gz", FileRole::Log));
    }
}

TEST_F(PlannedFilesTest, AnExistingFileAnywhereInThePlanIsRefusedAndNothingIsLeft) {
    // A finished raw image named like the third segment of a later E01, and a
    // raw image named like another acquisition's record.
    struct Case {
        const char* name;
        ImageLayout layout;
        const char* existing;
    };
    const Case cases[] = {
        {"E01 segment 3", layout("z", ImageFormat::Ewf, 3 << 20), "z.E03"},
        {"split segment 2", layout("s.img", ImageFormat::Raw, 5 << 20, 2 << 20), "s.img.002"},
        {"record", layout("r.img", ImageFormat::Raw, 1 << 20), "r.img.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.existing, "evidence");
        // Taken after the obstacle is in place, and it also includes the obstacles of earlier
        // cases, whose names do not collide with this one.
        const std::vector<std::string> before = entries();
        // Caught by hand instead of with EXPECT_THROW, because both the exit code and the file
        // named in the message are checked.
        try {
            FileReservation::reserve(planned_files(c.layout), ReserveMode::New);
            ADD_FAILURE() << "reserved over " << c.existing;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.exit_code(), kExitFile);
            EXPECT_NE(std::string(e.what()).find(c.existing), std::string::npos) << e.what();
        }
        // Reservation is all or nothing: names taken before the collision was met, such as z.E01
        // when z.E03 is occupied, must be given back.
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(text_of(c.existing), "evidence");
    }
}

TEST_F(PlannedFilesTest, TwoAcquisitionsCannotHoldOneName) {
    const ImageLayout e01 = layout("y", ImageFormat::Ewf, 3 << 20);
    // The raw image's own name equals the second segment of the E01, so the two plans overlap in
    // y.E02.
    const ImageLayout raw = layout("y.E02", ImageFormat::Raw, 1 << 20);
    // The names stay taken for as long as this object holds them, which the two refusals below
    // rely on.
    FileReservation first = FileReservation::reserve(planned_files(e01), ReserveMode::New);
    EXPECT_THROW(FileReservation::reserve(planned_files(raw), ReserveMode::New), ToolError);
    EXPECT_THROW(FileReservation::reserve(planned_files(e01), ReserveMode::New), ToolError);
    // The lab page reserves, then the acquisition takes its empty files:
    // one that holds data is not a placeholder.
    FileReservation::reserve(planned_files(e01), ReserveMode::Reserved).keep();
    put("y.map", "a map");
    EXPECT_THROW(FileReservation::reserve(planned_files(e01), ReserveMode::Reserved), ToolError);
    fs::remove(at("y.map"));
    // Given back unless kept: then the names are free again.
    first = FileReservation();
    EXPECT_TRUE(entries().empty());
    // The plan refused earlier now succeeds. Without keep() the file would be gone again before
    // the next line looks for it.
    FileReservation::reserve(planned_files(raw), ReserveMode::New).keep();
    EXPECT_TRUE(fs::exists(at("y.E02")));
}

TEST_F(PlannedFilesTest, NoFileIsWrittenThroughALink) {
    put("victim", "victim's bytes");
    // Records whether at least one kind of link could be made, so that a system without links
    // reports a skip instead of an empty pass.
    bool tried = false;
    for (const char* kind : {"symbolic", "hard"}) {
        SCOPED_TRACE(kind);
        fs::remove(at("u.img.json.tmp"));
        std::error_code ec;
        // The link sits on the temporary name of the record, a name that is written during an
        // acquisition but easily forgotten in a check of the final files.
        if (kind[0] == 's') fs::create_symlink(at("victim"), at("u.img.json.tmp"), ec);
        else fs::create_hard_link(at("victim"), at("u.img.json.tmp"), ec);
        if (ec) continue;  // links this system does not make
        tried = true;
        const ImageLayout l = layout("u.img", ImageFormat::Raw, 1 << 20);
        EXPECT_THROW(FileReservation::reserve(planned_files(l), ReserveMode::New), ToolError);
        EXPECT_THROW(FileReservation::reserve(planned_files(l), ReserveMode::Resume), ToolError);
        // The refusal must also hold when a file is opened directly, without a reservation, in
        // each of these modes.
        for (platform::OpenMode m : {platform::OpenMode::ReadWrite, platform::OpenMode::CreateTruncate,
                                     platform::OpenMode::CreateNew})
            EXPECT_THROW(platform::File::open(at("u.img.json.tmp"), m), platform::FileError);
        // A link planted once the names were taken: the file is written afresh beside it.
        platform::write_whole_file(at("u.img.json"), "record");
        EXPECT_EQ(text_of("u.img.json"), "record");
        EXPECT_EQ(text_of("victim"), "victim's bytes");
        // --force removes the link itself.
        if (kind[0] == 's') fs::create_symlink(at("victim"), at("u.img.json.tmp"), ec);
        else fs::create_hard_link(at("victim"), at("u.img.json.tmp"), ec);
        // Force also meets the u.img.json written above and accepts it, while New would refuse it.
        // The link is replaced by a file of its own and its target keeps its bytes.
        FileReservation::reserve(planned_files(l), ReserveMode::Force).keep();
        EXPECT_TRUE(platform::is_own_file(at("u.img.json.tmp")));
        EXPECT_EQ(text_of("victim"), "victim's bytes");
        // Clears the way for the next kind of link: a leftover u.img.json would make New refuse
        // for a reason that has nothing to do with links.
        for (const PlannedFile& f : planned_files(l)) fs::remove(f.path);
    }
    if (!tried) GTEST_SKIP() << "no links on this system";
}

TEST_F(PlannedFilesTest, AnE01TakesItsNamesOnlyWhenFinishedAndWithinThePlan) {
    // Data that do not compress, so that every segment is full.
    ImageLayout l = layout("k", ImageFormat::Ewf, 3 << 20);
    std::vector<uint8_t> data(static_cast<size_t>(l.bytes));
    uint32_t x = 12345;
    // A generator with a fixed start gives the same bytes on every run. The top byte is used
    // because the low bits of such a generator repeat after short periods.
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    FileReservation names = FileReservation::reserve(planned_files(l), ReserveMode::New);
    // The empty placeholders now outlive the reservation object; finishing the image has to deal
    // with them.
    names.keep();
    auto sink = create_image(l);
    // Holds back the last 4096 bytes, so the image is certainly unfinished when the segment names
    // are inspected.
    sink->write_at(0, data.data(), data.size() - 4096);
    // Even after a flush the planned segment names still hold empty placeholders; the data written
    // so far is kept elsewhere.
    sink->flush();
    // What a killed acquisition would leave: no segment an E01 reader opens.
    for (const std::string& s : ewf_planned_segments(l)) EXPECT_EQ(fs::file_size(s), 0u) << s;
    sink->write_at(static_cast<int64_t>(data.size()) - 4096, data.data() + data.size() - 4096, 4096);
    // The range is 3145728 / 512 = 6144 sectors, all marked Good. The map is handed over before
    // close(), which completes the set.
    SectorMap map(0, l.bytes / 512);
    map.set(0, l.bytes / 512, SectorState::Good);
    sink->set_sector_map(map);
    sink->close();
    const std::vector<std::string> made = EwfWriter::existing_segments(ewf_base_name(l.path));
    // An assertion that stops the test, since made.front() below needs at least one segment.
    ASSERT_GE(made.size(), 3u);
    const std::vector<std::string> planned = ewf_planned_segments(l);
    // The plan is an upper limit: a segment beyond it would have a name that nobody reserved.
    EXPECT_LE(made.size(), planned.size());
    EXPECT_FALSE(fs::exists(ewf_staging_folder(l.path)));
    // Each planned name exists exactly when a segment was made for it, so placeholders that were
    // not needed must be gone after close().
    for (const std::string& s : planned)
        EXPECT_EQ(fs::exists(s), std::find(made.begin(), made.end(), s) != made.end()) << s;
    // Opening the first segment is enough to read the full range, which shows that the set belongs
    // together under its final names.
    EwfReader r(made.front());
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(r.read_at(0, back.data(), back.size()), back.size());
    EXPECT_TRUE(back == data);
}

}  // namespace
}  // namespace zavimage
