// The verdict of an acquisition and its exit code, the samples a resume
// compares, the window digests, and the report's page as HTML.
#include <gtest/gtest.h>

#include "report/audit_log.h"
#include "report/library_log.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZavAPI.h"
#include "acquire/outcome.h"
#include "acquire/samples.h"
#include "digest.h"
#include "errors.h"
#include "hash/hash_pipeline.h"
#include "image/ewf_image.h"
#include "image/sector_map.h"
#include "report/case_report.h"
#include <zlib.h>
#include "report/map_svg.h"

namespace zavimage {
namespace {

// Facts of a session that the unit itself ended with the given code. The cases below start from
// this and set just the fields they are about, so a clean run is ended(0) with nothing added.
SessionFacts ended(uint32_t code) {
    SessionFacts f;
    f.end = {OperationEnd::Ended, code};
    f.timeout_s = 60;
    return f;
}

TEST(Outcome, EachEndHasItsVerdictReasonAndExitCode) {
    struct Case {
        const char* name;
        SessionFacts facts;
        Verdict verdict;
        int exit_code;
        const char* banner_start;
        const char* word;
    };
    SessionFacts bad = ended(0x0101);
    bad.unit_error = 0x0101;
    bad.bad = 3;
    SessionFacts one_bad = bad;
    one_bad.bad = 1;
    SessionFacts refused = ended(0x0102);
    refused.unit_error = 0x0102;
    refused.not_read = 100;
    refused.refused = {{16384, 100, SectorState::NotRead}};
    SessionFacts full = ended(0);
    full.file_error = full.no_space = true;
    full.not_read = 5;
    SessionFacts write_error = full;
    write_error.no_space = false;
    write_error.file_error_text = "cannot write 'x'";
    SessionFacts interrupted;
    interrupted.end = {OperationEnd::Interrupted, 3};
    interrupted.not_read = 10;
    SessionFacts from_page = interrupted;
    from_page.interrupted_by = "from the lab page by 127.0.0.1";
    SessionFacts silent;
    silent.end = {OperationEnd::TimedOut, 3};
    silent.timeout_s = 60;
    SessionFacts cancelled = ended(ZAV_STATUS_CANCELLED);
    SessionFacts odd = ended(7);
    odd.unit_error = 7;
    SessionFacts missing = ended(0);
    missing.not_read = 1;
    const Case cases[] = {
        {"clean", ended(0), Verdict::Complete, kExitOk, "COMPLETE", "done"},
        {"bad sectors", bad, Verdict::CompleteWithBad, kExitBadSectors, "COMPLETE WITH 3 BAD SECTORS", "bad-sectors"},
        {"one bad sector", one_bad, Verdict::CompleteWithBad, kExitBadSectors, "COMPLETE WITH 1 BAD SECTOR", "bad-sectors"},
        {"past the end", refused, Verdict::Incomplete, kExitIncomplete,
         "INCOMPLETE: 100 sectors never arrived (the unit would not give LBA 16384..16483, result code 258 (0x0102",
         "incomplete"},
        {"missing, result 0", missing, Verdict::Incomplete, kExitIncomplete, "INCOMPLETE: 1 sector never arrived",
         "incomplete"},
        {"destination full", full, Verdict::Incomplete, kExitNoSpace, "INCOMPLETE: the destination is full", "failed"},
        {"write error", write_error, Verdict::Incomplete, kExitFile,
         "INCOMPLETE: the image could not be written: cannot write 'x'", "failed"},
        {"interrupted", interrupted, Verdict::Incomplete, kExitInterrupted,
         "INCOMPLETE: interrupted (SIGINT/SIGTERM), the read was cancelled", "interrupted"},
        {"cancelled from the page", from_page, Verdict::Incomplete, kExitInterrupted,
         "INCOMPLETE: cancelled from the lab page by 127.0.0.1", "interrupted"},
        {"unit silent", silent, Verdict::Incomplete, kExitTimeout, "INCOMPLETE: the unit vanished: no data and no end for 60 s",
         "timeout"},
        {"cancelled at the unit", cancelled, Verdict::Incomplete, kExitUnitResult, "INCOMPLETE: cancelled at the unit",
         "cancelled"},
        {"good data, unit error", odd, Verdict::Complete, kExitUnitResult, "COMPLETE (the unit reported result code 7",
         "done"},
    };
    for (const Case& c : cases) {
        const AcquisitionOutcome o = classify(c.facts);
        EXPECT_EQ(o.verdict, c.verdict) << c.name;
        EXPECT_EQ(o.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(o.banner().rfind(c.banner_start, 0), 0u) << c.name << ": " << o.banner();
        EXPECT_EQ(o.progress_word, c.word) << c.name;
    }
    EXPECT_EQ(classify(bad).result_word(), "complete with bad sectors");
    EXPECT_EQ(classify(full).result_word(), "incomplete");
}

TEST(Samples, SpreadOverTheGoodSectorsWithBothEnds) {
    // Good are 0..3999 and 4010..7999, together 7990 sectors, with a bad gap of ten between them.
    // The spacing check below takes a fifth of those 7990, which is 1598.
    SectorMap m(0, 10000);
    m.set(0, 4000, SectorState::Good);
    m.set(4000, 10, SectorState::Bad);
    m.set(4010, 3990, SectorState::Good);  // 8000..9999 not read
    const auto s = spread_samples(m, 0, m.end_lba(), 16, 64);
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.front().lba, 0);
    // A full sample of 64 therefore covers 7936..7999 and stops before the unread part.
    EXPECT_EQ(s.back().lba + s.back().count, 8000) << "the last sample ends at the last good sector";
    for (const SectorRun& r : s) {
        EXPECT_EQ(r.count, 64);
        // Looking at each sector shows that no sample reaches across the bad gap at 4000..4009.
        for (int64_t x = r.lba; x < r.lba + r.count; ++x) ASSERT_EQ(m.at(x), SectorState::Good) << x;
    }
    // Spread: no stretch of a fifth of the good sectors without a sample.
    for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i].lba - s[i - 1].lba, 7990 / 5);
    // Within [from, to) only; nothing good there gives nothing.
    for (const SectorRun& r : spread_samples(m, 5000, 6000, 4, 64)) {
        EXPECT_GE(r.lba, 5000);
        EXPECT_LE(r.lba + r.count, 6000);
    }
    // 8000..9999 was never read, so the result is empty and not an error; the fresh map in the
    // next check behaves the same.
    EXPECT_TRUE(spread_samples(m, 8000, 10000, 4, 64).empty());
    EXPECT_TRUE(spread_samples(SectorMap(0, 5), 0, 5, 4, 64).empty());
}

// The input is unsorted on purpose. Runs that touch are joined, 0..63 and 64..73 giving 74
// sectors, and so are runs that overlap, 100..163 and 130..193 giving 94. The lone sector at 500
// stays as it is.
TEST(Samples, OverlappingRunsAreAskedForOnce) {
    const std::vector<SectorRun> in = {{100, 64, SectorState::NotRead}, {0, 64, SectorState::NotRead},
                                       {130, 64, SectorState::NotRead}, {64, 10, SectorState::NotRead},
                                       {500, 1, SectorState::NotRead}};
    const std::vector<SectorRun> want = {{0, 74, SectorState::NotRead}, {100, 94, SectorState::NotRead},
                                         {500, 1, SectorState::NotRead}};
    EXPECT_EQ(disjoint_runs(in), want);
}

TEST(HashWindows, EveryWindowEqualsTheDigestOfItsBytes) {
    // 3.5 windows of 100,000 bytes, fed in uneven pieces.
    std::vector<uint8_t> data(350000);
    // The low byte of i * 7 repeats after 256 bytes. Adding i >> 9 makes bytes 512 apart differ,
    // so data taken from the wrong place does not look like the right data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    // The whole stream is hashed with SHA-256 while each window of 100000 bytes gets its own MD5.
    HashPipeline p({zavtools::DigestKind::Sha256}, 100000, zavtools::DigestKind::Md5);
    for (size_t at = 0; at < data.size();) {
        // The piece sizes start 1, 32, 1024, 32768, 68576. The fifth piece runs from 33825 to
        // 102400 and so crosses the window border at 100000, which makes the pipeline split one
        // feed between two windows.
        const size_t n = std::min<size_t>(data.size() - at, 1 + (at * 31) % 70000);
        p.feed(data.data() + at, n);
        at += n;
    }
    // The fourth window has just 50000 bytes and no later feed would fill it, so the stream is
    // finished before the windows are taken.
    p.finish();
    auto windows = p.take_windows();
    ASSERT_EQ(windows.size(), 4u);
    for (size_t i = 0; i < windows.size(); ++i) {
        EXPECT_EQ(windows[i].first, static_cast<int64_t>(i));
        const size_t from = i * 100000, n = std::min<size_t>(100000, data.size() - from);
        auto d = zavtools::Digest::create(zavtools::DigestKind::Md5);
        d->update(data.data() + from, n);
        EXPECT_EQ(windows[i].second, d->finish()) << "window " << i;
    }
    // Taking the windows empties the list, so a caller gets each digest once.
    EXPECT_TRUE(p.take_windows().empty());
}

// The settings go through format_mapfile() and parse_mapfile() together. With 512-byte sectors the
// 4096 sectors are 2 MiB, so windows of 1 << 20 bytes have the numbers 0 and 1.
TEST(Mapfile, WindowDigestsAndE01SettingsSurviveASave) {
    MapfileHeader h;
    h.unit = {"a", "b", "c", "d"};
    h.sector_count = 4096;
    h.image_format = "ewf";
    h.ewf_compression = "best";
    h.ewf_segment_bytes = 1 << 20;
    h.hash_window_bytes = 1 << 20;
    h.hash_window_digest = "md5";
    h.window_digests = {{0, "00112233445566778899aabbccddeeff"}, {1, "ffeeddccbbaa99887766554433221100"}};
    ParsedMapfile p;
    std::string error;
    ASSERT_TRUE(parse_mapfile(format_mapfile(h, SectorMap(0, 4096)), p, error)) << error;
    EXPECT_EQ(p.header.ewf_compression, "best");
    EXPECT_EQ(p.header.ewf_segment_bytes, 1 << 20);
    EXPECT_EQ(p.header.hash_window_bytes, 1 << 20);
    EXPECT_EQ(p.header.hash_window_digest, "md5");
    EXPECT_EQ(p.header.window_digests, h.window_digests);
    // A window beyond the range, or digests without their size, are refused.
    MapfileHeader beyond = h;
    // Indexing adds a new entry. Window 2 would start at byte 2097152, where the range already
    // ends.
    beyond.window_digests[2] = "00";
    EXPECT_FALSE(parse_mapfile(format_mapfile(beyond, SectorMap(0, 4096)), p, error));
    std::string text = format_mapfile(h, SectorMap(0, 4096));
    const size_t at = text.find("# zavimage hash_window_bytes");
    // The + 1 takes the newline along, so the whole line goes and the digest lines stay behind
    // without the window size they depend on.
    text.erase(at, text.find('\n', at) - at + 1);
    EXPECT_FALSE(parse_mapfile(text, p, error));
}

TEST(EwfCaseTexts, ControlCharactersAreRefusedBeforeAnyFile) {
    EwfCaseInfo ok;
    // Quotes, backslashes and UTF-8 must pass. Where char is signed the two UTF-8 bytes are
    // negative, so a check for control characters has to compare them as unsigned values.
    ok.notes = "quotes \"x\", \\ and M\xc3\xbcller";
    EXPECT_NO_THROW(check_ewf_case_texts(ok));
    for (const char* bad : {"two\nlines", "a\ttab", "bell\x07"}) {
        EwfCaseInfo c;
        c.description = bad;
        EXPECT_THROW(check_ewf_case_texts(c), EwfError) << bad;
    }
}

// The figures agree with each other: 997 good and 3 bad make 1000 sectors, the bad ranges hold 2 +
// 1, and the verification compared 997 and left out 3. Keep that when changing one of them.
AcquisitionRecord damaged_record() {
    AcquisitionRecord r;
    r.tool_version = "1.0";
    r.library_version = "1.0";
    r.operating_system = "Linux";
    // This text would end a style element and close a quoted string if the report copied it
    // unescaped; the report test looks for both.
    r.case_fields.case_number = "2026-9 \"</style><b>\"";
    r.case_fields.examiner = "A <b>B</b>";
    r.unit = {"ZAV", "unit", "disk", "512 bytes"};
    r.first_lba = 0;
    r.sector_count = 1000;
    r.layout.path = "disk.img";
    r.result = "complete with bad sectors";
    r.banner = "COMPLETE WITH 3 BAD SECTORS";
    r.exit_code = 13;
    r.good = 997;
    r.bad = 3;
    r.bad_ranges = {{10, 2, 0x35}, {999, 1, 0x07}};
    SessionRecord s;
    s.start_utc = "2026-12-23T23:30:05Z";
    s.end_utc = "2026-12-24T00:10:00Z";
    s.utc_offset = "+01:00";
    s.command_line = "zavimage read --case '2026-9'";
    s.result = r.result;
    s.read_requests = 2;
    // Two copies, of which the second gets another command line, so the page can be checked for
    // both sessions.
    r.sessions = {s, s};
    r.sessions[1].command_line = "zavimage read --resume";
    VerificationRecord v;
    v.result = "match";
    v.method = "good sectors read again";
    v.compared = 997;
    v.bad_not_compared = 3;
    r.verification = v;
    return r;
}

TEST(CaseReport, OpensWithCaseAndVerdictAndShowsEverySessionAndBadRun) {
    const AcquisitionRecord r = damaged_record();
    SectorMap m(0, 1000);
    // Good first, then the bad runs on top, since a later set() overwrites an earlier one. The bad
    // runs match those in the record.
    m.set(0, 1000, SectorState::Good);
    m.set(10, 2, SectorState::Bad);
    m.set(999, 1, SectorState::Bad);
    const std::string page = render_case_report(r, m);
    const size_t case_at = page.find("Case number"), banner = page.find("COMPLETE WITH 3 BAD SECTORS"),
                 verification = page.find("<h2>Verification</h2>"), map = page.find("<svg ");
    // find() returns npos for missing text, and npos is the largest size_t. Without this step a
    // page with no banner would still pass case_at < banner.
    ASSERT_NE(case_at, std::string::npos);
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(case_at, banner);
    EXPECT_LT(banner, verification);
    EXPECT_LT(verification, map);
    // Both sessions with their command lines, in UTC.
    EXPECT_NE(page.find("zavimage read --case &#39;2026-9&#39;"), std::string::npos);
    EXPECT_NE(page.find("zavimage read --resume"), std::string::npos);
    EXPECT_NE(page.find("2026-12-23 23:30:05 UTC"), std::string::npos);
    EXPECT_NE(page.find("UTC+01:00"), std::string::npos);
    // Every bad run with LBAs and byte offsets.
    EXPECT_NE(page.find("<td>10</td><td>11</td><td>2</td><td>5120 .. 6143</td>"), std::string::npos);
    // Offsets are LBA * 512 with an inclusive end: 999 * 512 = 511488 and 1000 * 512 - 1 = 511999.
    EXPECT_NE(page.find("<td>999</td><td>999</td><td>1</td><td>511488 .. 511999</td>"), std::string::npos);
    // Free text cannot close the style or add markup; the running header
    // carries the case number as a CSS string.
    EXPECT_EQ(page.find("</style><b>"), std::string::npos);
    EXPECT_EQ(page.find("<b>B</b>"), std::string::npos);
    // Quotes and angle brackets become hex escapes, each ended by a space. The space matters
    // before the b: without it CSS would read 3cb as one longer code.
    EXPECT_NE(page.find("@top-left{content:\"Case 2026-9 \\22 \\3c /style\\3e \\3c b\\3e \\22 \""), std::string::npos);
    EXPECT_NE(page.find("counter(page) \" of \" counter(pages)"), std::string::npos);
    // The map scales to the page instead of scrolling.
    EXPECT_NE(page.find(".map svg{width:100%;height:auto"), std::string::npos);
    EXPECT_EQ(page.find("overflow-x"), std::string::npos);
    EXPECT_NE(page.find("class=\"signature\""), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(CaseReport, TimesAreShownInUtcWithTheLocalOffset) {
    EXPECT_EQ(utc_display("2026-12-23T23:30:05Z", ""), "2026-12-23 23:30:05 UTC");
    // 23:30:05 plus one hour passes midnight and wraps to 00:30:05; the local part carries a time
    // but no date.
    EXPECT_EQ(utc_display("2026-12-23T23:30:05Z", "+01:00"),
              "2026-12-23 23:30:05 UTC (00:30:05 local time, UTC+01:00)");
    // The sign covers hours and minutes alike: 02:10 less 5:30 is 3:20 before midnight, so 20:40.
    EXPECT_EQ(utc_display("2026-12-23T02:10:00Z", "-05:30"),
              "2026-12-23 02:10:00 UTC (20:40:00 local time, UTC-05:30)");
    // Text that is no time comes back unchanged, so the report still shows what was recorded.
    EXPECT_EQ(utc_display("not a time", "+01:00"), "not a time");
    // b, c and d are hex digits, so each escape before them needs its closing space; \a followed
    // directly by d would be read as the code ad.
    EXPECT_EQ(css_string("a\"b\\c\nd"), "\"a\\22 b\\5c c\\a d\"");
}

TEST(MapPicture, NamesTheRangeEndAtItsRightEdge) {
    // 900 sectors from LBA 100 end at 100 + 900 - 1 = 999, the inclusive number expected in the
    // label.
    SectorMap m(100, 900);
    m.set(100, 900, SectorState::Good);
    const std::string svg = render_map_svg(drawn_range(m, 512), "t");
    EXPECT_NE(svg.find("text-anchor=\"end\" class=\"range-end\">to LBA 999</text>"), std::string::npos) << svg.substr(0, 800);
}

}  // namespace
}  // namespace zavimage

namespace zavimage {
namespace {

// The library's log lines as its senders and receivers interleave them: each
// "S=<lba>; " and each "s" repeat is one request datagram; words are not.
TEST(LibraryLog, EveryRequestDatagramIsCountedAndNoWord) {
    struct Case {
        const char* line;
        int64_t sent;
        int64_t last_lba;  // -1: the line names none
    };
    const Case cases[] = {
        {"S=0; ", 1, 0},
        {"S=4096; sss", 4, 4096},
        {"s", 1, -1},
        {"sR=0(exp:16384); ", 1, -1},
        {"S=10; R=12(exp:11); ss. S=14; s", 5, 14},
        {"SaveEnd; ", 0, -1},
        {" 2606 Bytes/Ms;  ", 0, -1},
        {"setsockopt() failed with error 3", 0, -1},
        {"send() failed: error 10054", 0, -1},
        {"Sent Status request to 127.0.0.5", 0, -1},
        {"StrmPktCmd_Status: 2", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const library_log::Requests before = library_log::requests();
        library_log::observe(c.line);
        const library_log::Requests after = library_log::requests();
        EXPECT_EQ(after.sent - before.sent, c.sent);
        EXPECT_EQ(after.last_lba, c.last_lba >= 0 ? c.last_lba : before.last_lba);
    }
}

}  // namespace
}  // namespace zavimage

namespace zavimage {
namespace {

// The log's lines as they were written (texts only), read as zcat reads
// the file, every member, and unfolded.
std::vector<std::string> unfolded_log(const std::string& path) {
    std::string text;
    gzFile gz = gzopen(path.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << path;
    if (gz) {
        char buf[65536];
        for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        gzclose(gz);
    }
    std::istringstream in(text);
    audit_log::Unfolder unfolder;
    std::vector<std::string> lines, out;
    for (std::string l; std::getline(in, l);) unfolder.take(l, lines);
    for (const std::string& l : lines) out.push_back(l.substr(l.find(' ') + 1));
    return out;
}

// A read of `sectors` as the library logs it at 1 datagram (2 sectors) in
// `one_in` lost: the stream's breaks (the rate now and then in the middle of
// the line), then a request per gap or per gaps close together, in LBA
// order, each after the end of the one before; now and then a request lost
// and sent again ("s"), or one whose answer has gaps of its own, asked for
// next.
void library_read(const std::function<void(const std::string&)>& say, std::mt19937& random, int64_t sectors,
                  unsigned one_in) {
    auto n = [](int64_t v) { return std::to_string(v); };
    say("s");
    say("Sent Status request to 127.0.0.5");
    say("StrmPktCmd_Status: 2");
    std::vector<std::pair<int64_t, int64_t>> gaps;  // first, end
    for (int64_t lba = 0; lba < sectors; lba += 2)
        if (random() % one_in == 0) {
            if (!gaps.empty() && gaps.back().second == lba) gaps.back().second += 2;
            else gaps.emplace_back(lba, lba + 2);
        }
    std::string line;
    for (size_t i = 0; i < gaps.size(); ++i) {
        line += "R=" + n(gaps[i].second) + "(exp:" + n(gaps[i].first) + "); ";
        if (i % 400 == 399) line += " 31450 Bytes/Ms;  ";
        if (i % 1000 == 999) {
            say(line);
            line.clear();
        }
    }
    if (!line.empty()) say(line);
    say("StrmPktCmd_AccessData Response Error: 0");
    int64_t end = sectors;  // where the stream stands
    for (size_t i = 0, count = 0; i < gaps.size(); ++count) {
        const int64_t first = gaps[i].first;
        size_t j = i;  // gaps closer than 40 sectors go in one request
        while (j + 1 < gaps.size() && gaps[j + 1].first - gaps[j].second < 40) ++j;
        int64_t last = gaps[j].second;
        std::string own;  // an answer that lost datagrams of its own: they are asked for next
        std::vector<std::pair<int64_t, int64_t>> again;
        if (count % 30 == 29 && last - first < 100 && (j + 1 == gaps.size() || gaps[j + 1].first > last + 400)) {
            last = first + 400;
            for (int64_t at : {first + 100, first + 300}) {
                again.emplace_back(at, at + 2);
                own += "R=" + n(at + 2) + "(exp:" + n(at) + "); ";
            }
        }
        if (count % 50 == 49) {
            say("S=" + n(first) + "; ");
            say("Sent Status request to 127.0.0.5");
            say("StrmPktCmd_Status: 1");
            say("sR=" + n(first) + "(exp:" + n(end) + "); " + own);
        } else {
            say("S=" + n(first) + "; R=" + n(first) + "(exp:" + n(end) + "); " + own);
        }
        say("StrmPktCmd_AccessData Response Error: 0");
        end = last;
        for (const auto& [f, e] : again) {
            say("S=" + n(f) + "; R=" + n(f) + "(exp:" + n(end) + "); ");
            say("StrmPktCmd_AccessData Response Error: 0");
            end = e;
        }
        i = j + 1;
    }
    say("All AccessData LBAs have been received.");
    say("SaveEnd; ");
    say("Operation is completed. Error: 0");
}

// Runs of library lines, folded, come back line by line, whatever they
// hold: a read's gaps and the requests that name them again (as references
// to them), a write's pieces, more kinds than letters, runs too short to
// fold between others, sessions appended to one log, lines that are kept as
// they are.
TEST(AuditLog, FoldedRunsKeepEveryLine) {
    const std::string path = (std::filesystem::temp_directory_path() / "zav_audit_fold_test.log.gz").string();
    using Say = std::function<void(const char*, const std::string&)>;
    auto lib = [](const Say& say) { return [say](const std::string& t) { say("library", t); }; };
    struct Case {
        const char* what;
        std::function<void(const Say&)> lines;
        uintmax_t most_bytes;  // folded: well under the text's size
    };
    const Case cases[] = {
        {"requests after their gaps, a write's pieces", [](const Say& say) {
             say("zavimage", "session started");
             say("library", "Opening... CZavDataStrm Listening on UDP Port CC47");
             int64_t lba = 58;
             for (int i = 0; i < 300; ++i) {
                 const int64_t next = lba + 2 + (i * 37) % 400;
                 say("library", "S=" + std::to_string(next) + "; R=" + std::to_string(next) + "(exp:" +
                                    std::to_string(lba + 2) + "); ");
                 say("library", "StrmPktCmd_AccessData Response Error: 257");
                 lba = next;
             }
             say("zavimage", "verifying");
             for (int64_t w = 0; w < 5000; w += 2) say("library", "S=" + std::to_string(w) + "; ");
             say("library", "S=7; R=9(exp:8); R=11(exp:10); ");
             say("library", "Sent Status request to 127.0.0.5");
             say("library", "width 0012 kept # as is");
         }, 30000},
        {"a read and its verification, as the library logs them", [&](const Say& say) {
             std::mt19937 random(5);
             say("zavimage", "session started: zavimage read");
             library_read(lib(say), random, 16 * 2048, 100);
             say("zavimage", "verifying");
             library_read(lib(say), random, 16 * 2048, 100);
         }, 2100},  // each request a reference to its gap: 2,400 bytes without
        {"two sessions and a write, appended", [&](const Say& say) {
             std::mt19937 random(6);
             say("zavimage", "session started: first");
             library_read(lib(say), random, 2048, 20);
             audit_log::close();
             audit_log::open(path, true);
             // Before a session's first line: no references to the gaps before.
             library_read(lib(say), random, 2048, 20);
             say("zavimage", "session started: second");
             library_read(lib(say), random, 2048, 20);
             say("zavimage", "write started: third");
             for (int64_t w = 0; w < 600; w += 16) say("library", "S=" + std::to_string(w) + "; ");
         }, 3000},
        {"more kinds than letters, runs of few lines between", [](const Say& say) {
             say("zavimage", "session started");
             for (int round = 0; round < 3; ++round)
                 for (int k = 0; k < 40; ++k) {
                     for (int i = 0; i < (k % 3 ? 5 : 2); ++i)
                         say("library", "kind " + std::string(static_cast<size_t>(k % 26 + 1), 'k') + " " +
                                            std::to_string(k) + " line " + std::to_string(i * round));
                     if (k % 7 == 0) say("zavimage", "between");
                 }
         }, 3000},
        {"lines kept as they are", [](const Say& say) {
             say("zavimage", "session started");
             for (const char* t : {"S=0012; R=12(exp:0)", "a {brace} 12 and 13", "a \"quote\" 12", "# 12",
                                   "[3 lines like \"x\"; 1]", "R=99999999999999999999(exp:1); "})
                 for (int i = 0; i < 5; ++i) say("library", t);
         }, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        std::vector<std::string> want;
        audit_log::open(path, false);
        c.lines([&](const char* source, const std::string& text) {
            audit_log::line(source, text);
            want.push_back(std::string(source) + ": " + text);
        });
        audit_log::close();
        EXPECT_EQ(unfolded_log(path), want);
        EXPECT_LT(std::filesystem::file_size(path), c.most_bytes) << "not folded";
    }
    std::filesystem::remove(path);
}

// A read's stream at 1% loss, as the library logs it, and its repeats of
// the lost pieces. The log keeps every line in order (zcat reads it,
// resumed sessions too) and stays under 50 bytes per MiB read (a TiB read
// and verified, a log under 100 MB).
TEST(AuditLog, LossyReadLogIsSmallAndWhole) {
    const std::string path = (std::filesystem::temp_directory_path() / "zav_audit_lossy_test.log.gz").string();
    std::filesystem::remove(path);
    std::vector<std::string> want;
    auto say = [&](const char* source, const std::string& text) {
        audit_log::line(source, text);
        want.push_back(std::string(source) + ": " + text);
    };
    std::mt19937 random(26);
    const int64_t mib = 64, sectors = mib * 2048;
    for (int session = 0; session < 2; ++session) {
        audit_log::open(path, session > 0);
        say("zavimage", "session started");
        library_read([&](const std::string& t) { say("library", t); }, random, sectors, 100);
        say("zavimage", "session ended, exit code 0");
        audit_log::close();
    }
    EXPECT_EQ(unfolded_log(path), want);
    const auto bytes = std::filesystem::file_size(path);
    EXPECT_EQ(audit_log::whole_members_size(path), static_cast<int64_t>(bytes));
    EXPECT_LT(bytes, static_cast<uintmax_t>(50 * mib * 2)) << "bytes per MiB read: " << bytes / (mib * 2);
    std::filesystem::remove(path);
}

// A run that does not read (a log changed by hand, a reference to no gap)
// is given as it is, and the lines after it still are read.
TEST(AuditLog, ALineThatDoesNotReadIsGivenAsItIs) {
    const std::string after = "T2 library: [4 lines like a \"x #\"; T2 .. T2; L: a1 a0 a+1 a0]";
    for (const std::string bad : {
             "T library: [4 lines like a \"x #\"; T .. T; L: a1 a0 ag a0]",       // no open gap
             "T library: [4 lines like b \"x #\"; T .. T; L: b1 b0 b0 b0]",       // a kind out of turn
             "T library: [2 lines like a \"x #\"; T .. T; L: a1 a1,2]",           // more numbers than the kind
             "T library: [4 lines like the kinds before; T .. T; L: c1 c0]",      // a kind never named
             "T library: [1 line like \"x # #\"; its numbers: 1]",                 // fewer numbers
         }) {
        SCOPED_TRACE(bad);
        audit_log::Unfolder u;
        std::vector<std::string> out;
        u.take(bad, out);
        u.take(after, out);
        EXPECT_EQ(out, (std::vector<std::string>{bad, "T2 library: x 1", "T2 library: x 1", "T2 library: x 2",
                                                 "T2 library: x 2"}));
    }
}

// A session killed midway leaves part of a gzip member at the end; the next
// session trims it off, so zcat reads the sessions before and after.
TEST(AuditLog, ACutOffLogIsTrimmedBeforeItIsAppendedTo) {
    const std::string path = (std::filesystem::temp_directory_path() / "zav_audit_cut_test.log.gz").string();
    const std::string other = path + ".other";
    std::filesystem::remove(path);
    audit_log::open(other, false);
    for (int i = 0; i < 200; ++i) audit_log::line("zavimage", "a line of the session that was killed " + std::to_string(i * i));
    audit_log::close();
    std::string cut;
    {
        std::ifstream in(other, std::ios::binary);
        cut.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove(other);
    ASSERT_GT(cut.size(), 40u);
    std::vector<std::string> want;
    for (int session = 0; session < 2; ++session) {
        audit_log::open(path, session > 0);
        audit_log::line("zavimage", "session " + std::to_string(session));
        want.push_back("zavimage: session " + std::to_string(session));
        audit_log::close();
        std::ofstream(path, std::ios::binary | std::ios::app).write(cut.data(), static_cast<std::streamsize>(cut.size() / 2));
    }
    audit_log::trim_to_whole_members(path);
    EXPECT_EQ(unfolded_log(path), want);
    EXPECT_EQ(audit_log::whole_members_size(path), static_cast<int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace zavimage
