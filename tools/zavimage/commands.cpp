// zavimage's sub-commands: list, read, verify, write, summary, cancel. All of
// the tool's own output goes to standard error; the library writes its
// diagnostic lines to standard output, so the two never share a stream.
#include "commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "ZavAPI.h"
#include "block_slice.h"
#include "errors.h"
#include "ewf_sink.h"
#include "hash_pipeline.h"
#include "html_page.h"
#include "image_state.h"
#include "map_svg.h"
#include "operation.h"
#include "ordered_hash.h"
#include "platform.h"
#include "progress.h"
#include "record.h"
#include "unit_link.h"

#ifndef ZAVIMAGE_VERSION
// Used when the build sets no version; base_record puts it into both version fields of the record.
#define ZAVIMAGE_VERSION "0"
#endif

namespace zavimage {
namespace {

using Clock = std::chrono::steady_clock;

// Fallback in seconds for reads and for the summary request. Writes pass 0 to timeout_of instead,
// and --timeout replaces either.
constexpr int kDefaultTimeoutS = 60;
// Largest sector count whose byte offsets fit a signed 64-bit number.
constexpr int64_t kMaxSectorEnd = std::numeric_limits<int64_t>::max() / kSectorSize;

// Callers pass the text without a line end, since the prefix and the newline are added here. Text
// that is not a literal, such as an error message, has to go in through "%s", or a percent sign in
// it would be read as a conversion. The flush shows a message before the long operation that may
// follow it.
ZAVIMAGE_PRINTF_FORMAT(1, 2)
void note(const char* fmt, ...) {
    std::fputs("zavimage: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Throws where no unit is named instead of falling back to unit 0, so that a command does not run
// on a disk nobody chose. cmd_cancel does not use it and defaults to 0.
uint32_t require_unit(const Options& o) {
    if (!o.unit) throw ToolError(kExitUsage, o.command + " needs --unit N (see 'zavimage list')");
    return *o.unit;
}

// Has to run before byte sizes are computed from lba and count, since it is what keeps those
// products from overflowing.
void check_range(int64_t lba, int64_t count) {
    if (lba < 0) throw ToolError(kExitUsage, "--lba must not be negative");
    if (count < 1) throw ToolError(kExitUsage, "--count must be at least 1");
    // Written as a subtraction because lba + count could itself overflow. With 512-byte sectors
    // the limit is 18014398509481983, so a count of 1 allows a first LBA of at most
    // 18014398509481982. A huge count makes the right side negative, which the lba, already known
    // not to be negative, exceeds.
    if (lba > kMaxSectorEnd - count) throw ToolError(kExitUsage, "the range ends beyond the largest possible LBA");
}

// An explicit --timeout 0 wins over the fallback, because value_or asks whether a value was given
// and not whether it is zero.
std::chrono::seconds timeout_of(const Options& o, int fallback) {
    return std::chrono::seconds(o.timeout_s.value_or(fallback));
}

std::string result_text(uint32_t code) {
    if (code == ZAV_STATUS_OK) return "0 (success)";
    if (code == ZAV_STATUS_CANCELLED) return "3 (cancelled)";
    return std::to_string(code) + " (the unit's result code)";
}

std::string display_text(const std::string& raw) {
    // Bounded, escaped: a unit's texts are untrusted bytes.
    std::string q = quote_text(raw);
    // quote_text puts one quote character at each end, and these two are dropped here, because
    // callers set their own quotes or a table column around the text.
    return q.substr(1, q.size() - 2);
}

// Exit code and progress word for an operation that did not end with 0.
int exit_for(const OperationOutcome& out, std::string& word) {
    // How the operation ended is looked at before its code: after an interrupt or a timeout the
    // code does not influence the word or the exit code. An operation that ended with 0 is handled
    // as well and gives "done" and kExitOk.
    switch (out.end) {
        case OperationEnd::Interrupted:
            word = "interrupted";
            note("interrupted: the operation was cancelled");
            return kExitInterrupted;
        case OperationEnd::TimedOut:
            word = "timeout";
            note("no data and no end from the unit for too long: the operation was cancelled");
            return kExitTimeout;
        case OperationEnd::Ended:
            break;
    }
    if (out.code == ZAV_STATUS_OK) {
        word = "done";
        return kExitOk;
    }
    // A cancelled operation and a failed one share the exit code and differ only in the progress
    // word.
    word = out.code == ZAV_STATUS_CANCELLED ? "cancelled" : "failed";
    return kExitUnitResult;
}

// Progress for operations whose advance the exports do not show: elapsed time.
class ElapsedSink : public BlockSink {
public:
    // The text is kept as a pointer, so it must outlive the sink; the callers pass literals. A
    // negative fd turns the machine-readable lines off.
    ElapsedSink(const char* what, int fd) : m_what(what), m_fd(fd) {}
    void on_block(const ZavDataBlock&) override {}
    void on_tick(Clock::time_point) override {
        const auto now = Clock::now();
        // Ticks may come far more often than a line is wanted. At least five seconds lie between
        // two lines, counted from the moment the sink was made.
        if (now - m_last < std::chrono::seconds(5)) return;
        m_last = now;
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - m_start).count();
        if (s > 0) note("%s, %lld s so far", m_what, static_cast<long long>(s));
        if (m_fd >= 0) machine("active");
    }
    // The caller runs this once the operation has ended, as the sink itself is not told the
    // result. The line goes out however recent the previous one was.
    void finish(const std::string& status, uint32_t result) {
        if (m_fd >= 0) machine(status + " result=" + std::to_string(result));
    }

private:
    void machine(const std::string& status) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
        // When the descriptor no longer takes data, for instance because its reader has gone, m_fd
        // becomes -1. Later lines are then skipped and the operation itself goes on.
        if (!platform::write_fd(m_fd, "elapsed_ms=" + std::to_string(ms) + " status=" + status + "\n")) m_fd = -1;
    }
    const char* m_what;
    int m_fd;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_last = Clock::now();
};

// Stores a read's blocks, hands them to the digests in LBA order and saves
// the state about once a second.
class ReadSink : public BlockSink {
public:
    // One sink serves all the runs of a cmd_read and their smaller retries, so its count of
    // ignored blocks covers the whole session.
    ReadSink(ImageState& state, Progress& progress, OrderedHash& hash)
        : m_state(state), m_progress(progress), m_hash(hash) {}
    void on_block(const ZavDataBlock& block) override {
        BlockSlice sl{};
        // The slice is tested first, and a block with no sector inside the range is not handed to
        // record at all. A block of which record stores nothing is counted as ignored too.
        if (!slice_block(block, m_state.header().first_lba,
                         m_state.header().first_lba + m_state.header().sector_count, sl) ||
            m_state.record(block) == 0) {
            ++m_ignored;
            return;
        }
        // Must come after record: the digests may have to read sectors back from the image once a
        // gap closes, so these have to be stored by then.
        m_hash.on_stored(block, sl);
    }
    void on_tick(Clock::time_point last_data) override {
        m_last_data = last_data;
        const auto now = Clock::now();
        // Saving on each tick would write the map far too often. With this spacing a killed run
        // loses about the last second of the map, and cmd_read saves once more after the last run.
        if (now - m_last_save >= std::chrono::seconds(1)) {
            m_state.save();
            m_last_save = now;
        }
        // The stored sectors include those of earlier sessions, which matches the starting value
        // cmd_read gives to Progress on a resume.
        m_progress.update(m_state.stored_sectors() * kSectorSize, last_data);
    }
    int64_t ignored() const { return m_ignored; }
    Clock::time_point last_data() const { return m_last_data; }

private:
    ImageState& m_state;
    Progress& m_progress;
    OrderedHash& m_hash;
    Clock::time_point m_last_save = Clock::now();
    Clock::time_point m_last_data = Clock::now();
    int64_t m_ignored = 0;
};

// Compares a read's blocks with the image file.
class VerifySink : public BlockSink {
public:
    // The start of the image stands for lba, whatever that is: with lba 100, the image's first
    // sector is compared with the unit's LBA 100. A caller who changes lba moves the place on the
    // unit and not the place in the image.
    VerifySink(ImageSink& image, int64_t lba, int64_t count, Progress& progress)
        : m_image(image), m_first(lba), m_compared(lba, count), m_progress(progress) {}
    void on_block(const ZavDataBlock& block) override {
        BlockSlice sl{};
        if (!slice_block(block, m_first, m_compared.end_lba(), sl)) {
            ++m_ignored;
            return;
        }
        const size_t bytes = static_cast<size_t>(sl.count) * kSectorSize;
        // m_file is as large as the data area of a whole block, so a slice of a block fits without
        // a new allocation.
        const size_t got = m_image.read_at((sl.lba - m_first) * kSectorSize, m_file.data(), bytes);
        for (int64_t i = 0; i < sl.count; ++i) {
            const size_t at = static_cast<size_t>(i) * kSectorSize;
            // A short read from the image makes the sectors it did not fill count as different.
            // With got = 1000, sector 0 needs 512 bytes and is compared, while sector 1 needs 1024
            // and is marked Bad without looking at leftover bytes in m_file.
            const bool same = got >= at + kSectorSize &&
                              std::equal(m_file.begin() + static_cast<std::ptrdiff_t>(at),
                                         m_file.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize),
                                         block.bData + (sl.offset + i) * kSectorSize);
            m_compared.set(sl.lba + i, 1, same ? SectorState::Good : SectorState::Bad);
            // Counted apart from the comparison, because a sector can carry a non-zero status and
            // still equal the image.
            if (block.bStatus[sl.offset + i] != 0) ++m_bad_status;
        }
    }
    void on_tick(Clock::time_point last_data) override {
        m_last_data = last_data;
        // Derived from the map and not from a running sum, so a sector that arrives twice is
        // counted once.
        const int64_t done = m_compared.count() - m_compared.count_in(SectorState::NotRead);
        m_progress.update(done * kSectorSize, last_data);
    }
    const SectorMap& compared() const { return m_compared; }
    int64_t bad_status() const { return m_bad_status; }
    int64_t ignored() const { return m_ignored; }
    Clock::time_point last_data() const { return m_last_data; }

private:
    ImageSink& m_image;
    int64_t m_first;
    SectorMap m_compared;  // Good: equal, Bad: differs, NotRead: not received
    Progress& m_progress;
    std::vector<uint8_t> m_file = std::vector<uint8_t>(sizeof(ZavDataBlock::bData));
    int64_t m_bad_status = 0;
    int64_t m_ignored = 0;
    Clock::time_point m_last_data = Clock::now();
};

// Digests of a read's data in LBA order without an image to read back:
// blocks after a gap wait in memory until it closes. Used to read a range
// back after an acquisition or a write.
class HashSink : public BlockSink {
public:
    // m_next is the first LBA not yet hashed: the pipeline has been fed the sectors from lba up to
    // it, once each and in order. progress may be null, in which case on_tick just keeps the time
    // of the last data.
    HashSink(HashPipeline& pipeline, int64_t lba, int64_t count, Progress* progress)
        : m_pipeline(pipeline), m_next(lba), m_end(lba + count), m_got(lba, count), m_progress(progress) {}
    void on_block(const ZavDataBlock& block) override {
        BlockSlice sl{};
        if (!slice_block(block, m_got.first_lba(), m_end, sl)) {
            ++m_ignored;
            return;
        }
        m_got.set(sl.lba, sl.count, SectorState::Good);
        const uint8_t* data = block.bData + sl.offset * kSectorSize;
        // The whole block lies before m_next, so it repeats data already hashed. Feeding it again
        // would change the digests.
        if (sl.lba + sl.count <= m_next) return;
        if (sl.lba > m_next) {
            // Bounded: past this much waiting data the read is given up as
            // out of order beyond repair; its sectors count as not received.
            if (m_waiting_bytes > (int64_t{512} << 20)) return;
            auto& v = m_waiting[sl.lba];
            v.assign(data, data + sl.count * kSectorSize);
            m_waiting_bytes += sl.count * kSectorSize;
            return;
        }
        take(sl.lba, data, sl.count);
        // The map is sorted by LBA, so looking at its first entry is enough. With m_next at 100, a
        // block for 127..253 waits; when 100..126 arrives, m_next becomes 127, the waiting block
        // is taken and m_next ends at 254.
        while (!m_waiting.empty() && m_waiting.begin()->first <= m_next) {
            auto it = m_waiting.begin();
            const int64_t n = static_cast<int64_t>(it->second.size() / kSectorSize);
            m_waiting_bytes -= static_cast<int64_t>(it->second.size());
            take(it->first, it->second.data(), n);
            m_waiting.erase(it);
        }
    }
    void on_tick(Clock::time_point last_data) override {
        m_last_data = last_data;
        // Shows how far the hashing has come, not how much has arrived: blocks that wait behind a
        // gap do not move it.
        if (m_progress) m_progress->update((m_next - m_got.first_lba()) * kSectorSize, last_data);
    }
    // Sectors that never arrived are hashed as zeros, so that the digests
    // stay defined; such a read-back is incomplete whatever they say.
    int64_t finish_missing() {
        const int64_t missing = m_got.count_in(SectorState::NotRead);
        m_waiting.clear();
        if (m_next < m_end) m_pipeline.feed_zeros((m_end - m_next) * kSectorSize);
        m_next = m_end;
        return missing;
    }
    int64_t hashed_sectors() const { return m_next - m_got.first_lba(); }
    int64_t ignored() const { return m_ignored; }
    Clock::time_point last_data() const { return m_last_data; }

private:
    void take(int64_t lba, const uint8_t* data, int64_t count) {
        // Callers make sure that lba is not past m_next, so skip is never negative. With m_next =
        // 110, a block of 20 sectors from LBA 100 gives skip = 10: its last 10 sectors are hashed
        // and m_next becomes 120. A block hashed before in full gives skip >= count and is
        // dropped.
        const int64_t skip = m_next - lba;
        if (skip >= count) return;
        m_pipeline.feed(data + skip * kSectorSize, static_cast<size_t>(count - skip) * kSectorSize);
        m_next = lba + count;
    }
    HashPipeline& m_pipeline;
    int64_t m_next;
    int64_t m_end;
    SectorMap m_got;
    Progress* m_progress;
    std::map<int64_t, std::vector<uint8_t>> m_waiting;
    int64_t m_waiting_bytes = 0;
    int64_t m_ignored = 0;
    Clock::time_point m_last_data = Clock::now();
};

// Collects a few sectors of a read into memory.
class SampleSink : public BlockSink {
public:
    // The buffer holds the whole range from the start, filled with zeros, so data() means
    // something only once complete() is true.
    SampleSink(int64_t lba, int64_t count)
        : m_first(lba), m_got(lba, count), m_data(static_cast<size_t>(count) * kSectorSize) {}
    void on_block(const ZavDataBlock& block) override {
        BlockSlice sl{};
        if (!slice_block(block, m_first, m_got.end_lba(), sl)) return;
        std::copy(block.bData + sl.offset * kSectorSize, block.bData + (sl.offset + sl.count) * kSectorSize,
                  m_data.begin() + (sl.lba - m_first) * kSectorSize);
        // What arrived in one attempt stays marked for the next, so several requests for the same
        // range can complete the sample together.
        m_got.set(sl.lba, sl.count, SectorState::Good);
    }
    void on_tick(Clock::time_point) override {}
    bool complete() const { return m_got.count_in(SectorState::NotRead) == 0; }
    const std::vector<uint8_t>& data() const { return m_data; }

private:
    int64_t m_first;
    SectorMap m_got;
    std::vector<uint8_t> m_data;
};

const char* digest_title(const std::string& name) {
    if (name == "md5") return "MD5";
    if (name == "sha1") return "SHA-1";
    if (name == "sha256") return "SHA-256";
    if (name == "sha512") return "SHA-512";
    // For a name not listed above the pointer belongs to the argument, so the result must not be
    // kept longer than the string passed in.
    return name.c_str();
}

std::string digests_text(const DigestResults& d) {
    std::string s;
    // The title is turned into a std::string first, because two plain C strings cannot be joined
    // with +.
    for (const auto& [name, hex] : d) s += (s.empty() ? "" : ", ") + std::string(digest_title(name)) + " " + hex;
    return s;
}

// The first sector not received in [from, end), or end.
int64_t next_not_read(const SectorMap& map, int64_t from, int64_t end) {
    // Moves from run to run and not from sector to sector, so a large received range costs one
    // step. A run may reach beyond the end asked about, which is why the function returns end and
    // not from.
    while (from < end) {
        const SectorRun r = map.run_at(from);
        if (r.state == SectorState::NotRead) return from;
        from = r.lba + r.count;
    }
    return end;
}

// When the unit ends a read with an error, the library keeps back the block
// it was filling, so the sectors just before the error point never arrive
// (at the end of a disk: up to 127 sectors that exist). The rest of the run
// is asked for again in pieces that halve after each error and grow again
// after each success, until single sectors that the unit refuses alone pin
// where its data end. Bounded: after kPinsInARow refused sectors in a row the
// rest of the run stays unread, and no run takes more than kMaxRetries requests.
struct RetryReport {
    // Counts over all the runs of a session, unlike the limit in read_run, which starts anew with
    // each run.
    int64_t requests = 0;
    std::vector<int64_t> refused;  // sectors the unit refused alone
};

// Only refusals next to each other add up. A request that succeeds or delivers something sets the
// count back to zero, so single unreadable sectors scattered over a run do not end it.
constexpr int kPinsInARow = 4;
// Also ends the loop when the unit keeps reporting success but delivers nothing, since the
// position would then never advance. If each request fails, the pauses alone come to about 77
// seconds (256 times 300 ms).
constexpr int64_t kMaxRetries = 256;
// The library takes an error that comes within 250 ms of the previous
// operation's end for a late reply to that one and waits for the unit's next
// status (2 s) before it believes it; a request sent after this pause has its
// error taken at once.
constexpr auto kPauseAfterError = std::chrono::milliseconds(300);

// Sleeps in steps of 20 ms so that an interrupt cuts the pause short. It returns nothing, so
// callers have to check for the interrupt themselves.
void pause_after_error() {
    const auto until = Clock::now() + kPauseAfterError;
    while (Clock::now() < until && !platform::interrupt_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Example: LBA 0..999 is requested, the unit's data end at 949 and 0..888 arrived. The retry of
// 111 sectors from 889 fails, 55 succeed and at becomes 944. From there 56, 28, 14 and 7 sectors
// fail, 3 succeed, 6 fail and 3 succeed, which brings at to 950. Requests for 6 and 3 sectors
// fail, then 950, 951, 952 and 953 are refused alone and the loop stops.
OperationOutcome read_run(const SectorRun& run, ReadSink& sink, const ImageState& state, std::chrono::seconds timeout,
                          RetryReport& report) {
    OperationOutcome out = run_operation({kAccessRead, run.lba, run.count}, &sink, timeout);
    // Retries are for an error the unit reported. After an interrupt, a timeout or a cancel, more
    // requests would go against the wish to stop or meet a silent unit.
    if (out.end != OperationEnd::Ended || out.code == ZAV_STATUS_OK || out.code == ZAV_STATUS_CANCELLED) return out;
    const OperationOutcome unit_error = out;
    const int64_t end = run.lba + run.count;
    // The live map is asked, not the saved one, because the blocks just stored may not have been
    // saved yet.
    int64_t at = next_not_read(state.received(), run.lba, end);
    // The first retry asks for the whole rest of the run, which is enough if the error was a
    // passing one.
    int64_t piece = end - at;
    int pins = 0;
    int64_t tries = 0;
    while (at < end && tries < kMaxRetries && pins < kPinsInARow) {
        if (platform::interrupt_requested()) return {OperationEnd::Interrupted, GetStatus()};
        // The upper bound keeps a doubled piece inside the run, and the lower one turns a piece
        // halved down to 0 back into 1.
        piece = std::max<int64_t>(1, std::min(piece, end - at));
        // No pause after a success, so stretches that read well are not slowed down.
        if (out.code != ZAV_STATUS_OK) pause_after_error();
        ++tries;
        ++report.requests;
        out = run_operation({kAccessRead, at, piece}, &sink, timeout);
        if (out.end != OperationEnd::Ended || out.code == ZAV_STATUS_CANCELLED) return out;
        // Progress is taken from what was stored and not from the result code: a request that
        // fails may still have delivered its first sectors.
        const int64_t next = next_not_read(state.received(), at, end);
        if (out.code == ZAV_STATUS_OK) {
            pins = 0;
            at = next;
            piece *= 2;
        } else if (piece == 1 && next == at) {
            report.refused.push_back(at);
            ++pins;
            ++at;
        } else {
            // A failed request that brought in sectors shows that the data go on, so the refusals
            // before it no longer form a row.
            if (next > at) pins = 0;
            at = next;
            piece /= 2;
        }
    }
    // The error that started the retries is returned even when they fetched the rest, so the
    // caller still learns that the unit reported one. The map shows which sectors are there.
    return unit_error;
}

std::vector<SectorRun> runs_to_request(const SectorMap& map, bool retry_bad) {
    std::vector<SectorRun> out;
    for (const SectorRun& r : map.runs()) {
        const bool wanted = r.state == SectorState::NotRead || (retry_bad && r.state == SectorState::Bad);
        if (!wanted) continue;
        // Neighbouring wanted runs become one request. With retry_bad, unread 100..109, bad
        // 110..114 and unread 115..119 give one run of 20 sectors; without it, the bad sectors
        // stay out and two runs of 10 and 5 remain.
        if (!out.empty() && out.back().lba + out.back().count == r.lba) out.back().count += r.count;
        else out.push_back({r.lba, r.count, SectorState::NotRead});
    }
    return out;
}

// The texts come from the unit, so they go through display_text before they reach the terminal.
void describe_unit(uint32_t index, const UnitIdentity& u) {
    note("unit %u: \"%s\" \"%s\", source \"%s\" \"%s\"", index, display_text(u.zav_text1).c_str(),
         display_text(u.zav_text2).c_str(), display_text(u.source_text1).c_str(),
         display_text(u.source_text2).c_str());
}

}  // namespace

int cmd_list(const Options& o) {
    LinkScope link;
    // Every unit gets the whole wait to answer.
    const int64_t n = wait_for_units(std::numeric_limits<int64_t>::max(), o.wait_ms);
    // The wait is made with the largest possible number of units, so it is not cut short when the
    // first one answers. Finding none is an error and not an empty table.
    if (n == 0) throw ToolError(kExitNoUnit, "no unit answered within " + std::to_string(o.wait_ms) + " ms");

    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"index", "zav_text1", "zav_text2", "source_text1", "source_text2"});
    for (int64_t i = 0; i < n; ++i) {
        ZavInfo info{};
        // A unit that gives no information is left out, but the others keep their index, so the
        // number shown is the one --unit expects.
        if (GetZavInfo(static_cast<uint32_t>(i), &info) != 1) continue;
        const UnitIdentity u = identity_of(info);
        rows.push_back({std::to_string(i), display_text(u.zav_text1), display_text(u.zav_text2),
                        display_text(u.source_text1), display_text(u.source_text2)});
    }
    std::array<size_t, 5> width{};
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Two spaces separate the columns: in a column 9 wide, a text of 4 characters is
            // followed by 7. The last column gets no padding, so lines do not end in spaces.
            if (c + 1 < row.size()) line.append(width[c] - row[c].size() + 2, ' ');
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    return kExitOk;
}

namespace {

// Fills in what is settled before the first request. Counts, sessions, digests and results are
// added by cmd_read as they become known.
AcquisitionRecord base_record(const Options& o, uint32_t unit_index, const UnitIdentity& unit, ImageState& state) {
    AcquisitionRecord r;
    r.tool_version = ZAVIMAGE_VERSION;
    // The exports carry no version; the library is built from the same tree.
    r.library_version = ZAVIMAGE_VERSION;
    r.command_line = o.command_line;
    r.case_fields = o.case_fields;
    r.unit_index = unit_index;
    r.unit = unit;
    // The range comes from the state's header and not from the options, because a resume may leave
    // --lba and --count out.
    r.first_lba = state.header().first_lba;
    r.sector_count = state.header().sector_count;
    r.sector_size = state.header().sector_size;
    r.layout = state.image().layout();
    r.files = state.image().files();
    r.map_path = ImageState::map_path_for(o.output);
    r.status_path = ImageState::status_path_for(o.output);
    return r;
}

// Called before the reading and after it, so that the record written first already describes what
// a resumed image holds.
void fill_counts(AcquisitionRecord& r, ImageState& state) {
    const SectorMap& m = state.received();
    r.good = m.count_in(SectorState::Good);
    r.bad = m.count_in(SectorState::Bad);
    r.unread = m.count_in(SectorState::NotRead);
    r.bad_ranges = state.bad_ranges();
}

// Before a resume adds to an image: the unit must still hold the disk the
// image was taken from. A few sectors at the start of the first run received
// and at the end of the last one are read again and compared with the image.
void check_same_disk(ImageState& state, std::chrono::seconds timeout, std::string& note_out) {
    // Sectors marked Bad are no use as samples: the bytes sent with an error may differ from one
    // read to the next, and a good disk would be refused.
    std::vector<SectorRun> good;
    for (const SectorRun& r : state.saved().runs())
        if (r.state == SectorState::Good) good.push_back(r);
    if (good.empty()) {
        note_out = "nothing received before: no sample to compare";
        return;
    }
    constexpr int64_t kSample = 8;
    // A run shorter than 8 sectors is taken whole, so a sample never reaches into sectors that
    // were not received.
    std::vector<SectorRun> samples{{good.front().lba, std::min(kSample, good.front().count), SectorState::Good}};
    const SectorRun& last = good.back();
    const int64_t n = std::min(kSample, last.count);
    // With good runs 0..99 and 200..203 the samples are 0..7 and 200..203. A single run 0..7 gives
    // the same start twice and is read once; a single run 0..9 gives 0..7 and 2..9, which may
    // overlap.
    if (last.lba + last.count - n != samples[0].lba) samples.push_back({last.lba + last.count - n, n, SectorState::Good});
    std::string checked;
    for (const SectorRun& s : samples) {
        SampleSink sink(s.lba, s.count);
        OperationOutcome out{OperationEnd::Ended, ZAV_STATUS_OK};
        // A unit still busy with a request of the process before this one
        // (killed mid-read) may answer the first try with nothing.
        for (int attempt = 0; attempt < 3 && !sink.complete(); ++attempt) {
            if (attempt > 0) pause_after_error();
            // Blocks still waiting from an earlier request are dropped before each try, so that
            // they are not taken for the answer to this one.
            RemoveAllBlocks();
            out = run_operation({kAccessRead, s.lba, s.count}, &sink, timeout);
            if (out.end == OperationEnd::Interrupted)
                throw ToolError(kExitInterrupted, "interrupted while comparing samples");
        }
        // A sample that does not arrive refuses the resume as a difference does: without it
        // nothing shows that the disk is the same.
        if (!sink.complete())
            throw ToolError(kExitResumeRefused, "resume refused: the unit did not deliver the sample LBA " +
                                                    std::to_string(s.lba) + ".." + std::to_string(s.lba + s.count - 1) +
                                                    " (result " + std::to_string(out.code) +
                                                    "), so it cannot be shown to hold the disk of this image");
        std::vector<uint8_t> mine(sink.data().size());
        // The image starts at first_lba, so the position in it is the distance from there: with
        // first_lba 1000, sample LBA 1008 lies at byte 4096.
        const size_t got = state.image().read_at((s.lba - state.header().first_lba) * kSectorSize, mine.data(), mine.size());
        // The length is checked first, since an image file cut short would otherwise be compared
        // by the zeros in the rest of the buffer.
        if (got != mine.size() || mine != sink.data())
            throw ToolError(kExitResumeRefused,
                            "resume refused: LBA " + std::to_string(s.lba) + ".." + std::to_string(s.lba + s.count - 1) +
                                " on the unit differ from the image: the unit holds another disk (or the disk or "
                                "the image changed); --force starts a new image");
        checked += (checked.empty() ? "" : ", ") + std::to_string(s.lba) + ".." + std::to_string(s.lba + s.count - 1);
    }
    note_out = "resumed after comparing LBA " + checked + " on the unit with the image: equal";
}

// Gives the same words as exit_for but prints nothing and sets no exit code, which suits a
// read-back whose caller reports the result.
std::string end_word(const OperationOutcome& out) {
    switch (out.end) {
        case OperationEnd::Interrupted: return "interrupted";
        case OperationEnd::TimedOut: return "timeout";
        case OperationEnd::Ended: break;
    }
    if (out.code == ZAV_STATUS_OK) return "done";
    return out.code == ZAV_STATUS_CANCELLED ? "cancelled" : "failed";
}

// Reads [lba, lba + count) again and computes its digests. result: match
// when they equal `want`, mismatch, or the operation's end word.
VerificationRecord read_back(const std::vector<zavtools::DigestKind>& kinds, int64_t lba, int64_t count,
                             const DigestResults& want, int progress_fd, std::chrono::seconds timeout) {
    VerificationRecord v;
    v.start_utc = platform::utc_time_text();
    HashPipeline pipeline(kinds);
    Progress progress(count * kSectorSize, 0, progress_fd, platform::stderr_is_terminal());
    HashSink sink(pipeline, lba, count, &progress);
    // Blocks left in the library from the operation before would be hashed as if they came from
    // this read.
    RemoveAllBlocks();
    const OperationOutcome out = run_operation({kAccessRead, lba, count}, &sink, timeout);
    // Has to come before pipeline.finish, because it feeds zeros for what is left of the range and
    // also gives the number of missing sectors.
    const int64_t missing = sink.finish_missing();
    v.hashes = pipeline.finish();
    v.end_utc = platform::utc_time_text();
    // After an interrupt or a timeout the field stays empty, so the record does not show a code
    // the unit never gave for a finished read.
    if (out.end == OperationEnd::Ended) v.unit_result = out.code;
    std::string word = end_word(out);
    // Missing sectors are looked at before the digests. They are hashed as zeros, so the digests
    // could match an image that holds zeros there although the unit never sent them.
    if (word == "done") word = missing > 0 ? "incomplete" : (v.hashes == want ? "match" : "mismatch");
    v.result = word;
    // Progress has no word of its own for a match, so it is shown as "done"; the other words go
    // through unchanged.
    progress.finish((count - missing) * kSectorSize, sink.last_data(), word == "match" ? "done" : word, out.code);
    if (missing > 0) note("read-back: %" PRId64 " of %" PRId64 " sectors did not arrive", missing, count);
    return v;
}

int verification_exit(const VerificationRecord& v) {
    if (v.result == "match") return kExitOk;
    if (v.result == "mismatch") return kExitMismatch;
    if (v.result == "incomplete") return kExitIncomplete;
    if (v.result == "interrupted") return kExitInterrupted;
    if (v.result == "timeout") return kExitTimeout;
    // What remains is "failed" or "cancelled", where the unit ended the read with a code of its
    // own.
    return kExitUnitResult;
}

}  // namespace

// Room kept on the image's disk for the last map and record: a file of
// zeros that is deleted when a write finds the disk full, and at the end.
class SpaceReserve {
public:
    // Static, so that cmd_read can check for a leftover file of this name before a reserve is
    // made.
    static std::string path_for(const std::string& image_path) { return image_path + ".reserve"; }
    explicit SpaceReserve(const std::string& image_path) : m_path(path_for(image_path)) {
        // The zeros are really written and synced, not just the file's size set, so that the space
        // is taken on the disk before the image begins to fill it.
        platform::File f = platform::File::open(m_path, platform::OpenMode::CreateTruncate);
        const std::vector<uint8_t> zeros(kBytes, 0);
        f.write_at(0, zeros.data(), zeros.size());
        f.sync();
    }
    ~SpaceReserve() { release(); }
    // A copy would delete the file when it is destroyed while the other object still counts on the
    // space.
    SpaceReserve(const SpaceReserve&) = delete;
    SpaceReserve& operator=(const SpaceReserve&) = delete;
    void release() noexcept {
        // May be called several times: after a full disk, at the normal end and from the
        // destructor. Just the first call removes the file.
        if (m_held) platform::remove_file(m_path);
        m_held = false;
    }

private:
    // 1 << 20 is 1048576 bytes, or 1 MiB.
    static constexpr size_t kBytes = 1 << 20;
    std::string m_path;
    bool m_held = true;
};

// The order of the steps matters. Options and existing files are checked before the unit is
// connected, and a first record is written before data are requested. The runs are then read, the
// map is saved, digests are finished, the image is closed, and the page and the final record are
// written. From the reading on, most failures are noted in rc and the steps go on, so that the
// files on disk describe what was reached.
int cmd_read(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    if (o.output.empty()) throw ToolError(kExitUsage, "read needs -o IMAGE");
    const std::string map_path = ImageState::map_path_for(o.output);
    const std::string status_path = ImageState::status_path_for(o.output);

    std::optional<ParsedMapfile> prior;
    int64_t lba = o.lba.value_or(0);
    int64_t count = o.count.value_or(0);
    if (o.resume) {
        if (o.force) throw ToolError(kExitUsage, "--resume and --force exclude each other");
        // The map is the source of the range on a resume: it replaces lba and count below, and the
        // options may only repeat its values.
        prior = load_mapfile(map_path);
        const MapfileHeader& h = prior->header;
        // An option that was not given is not compared. --lba 0 given outright is, because the
        // test asks whether a value is present.
        if ((o.lba && *o.lba != h.first_lba) || (o.count && *o.count != h.sector_count))
            throw ToolError(kExitResumeRefused,
                            "the map '" + map_path + "' covers LBA " + std::to_string(h.first_lba) + ", " +
                                std::to_string(h.sector_count) + " sectors; the command asks for LBA " +
                                std::to_string(lba) + ", " + std::to_string(o.count.value_or(h.sector_count)) +
                                " sectors");
        // A split size of 0 means that --split was not used, and the resume then follows the map
        // in silence.
        if (o.split_bytes > 0 && o.split_bytes != h.split_bytes)
            throw ToolError(kExitResumeRefused, "the map '" + map_path + "' describes " +
                                                    (h.split_bytes > 0 ? "segments of " + std::to_string(h.split_bytes) +
                                                                             " bytes"
                                                                       : std::string("one image file")) +
                                                    "; --split asks for " + std::to_string(o.split_bytes));
        lba = h.first_lba;
        count = h.sector_count;
    } else {
        if (!o.count) throw ToolError(kExitUsage, "read needs --count C (or --resume with an existing map)");
        // Comes before the layout, because count * kSectorSize could overflow for a count that has
        // not been checked.
        check_range(lba, count);
        ImageLayout layout;
        layout.path = o.output;
        layout.bytes = count * kSectorSize;
        layout.split_bytes = o.split_bytes;
        parse_format_name(o.format, layout.format);
        // The layout is built here just to learn which files the run would create. Without
        // --force, one of them already there stops the run before the unit is connected or a file
        // is truncated.
        std::vector<std::string> paths = image_files(layout);
        for (const std::string& p : {map_path, status_path, record_json_path(o.output), record_text_path(o.output),
                                     SpaceReserve::path_for(o.output), o.output + ".html"})
            paths.push_back(p);
        for (const std::string& p : paths)
            if (!o.force && platform::file_exists(p))
                throw ToolError(kExitFile, "'" + p + "' exists: --resume continues that run, --force starts over");
    }
    // A new run has passed this already. For a resume it is the first check of the numbers that
    // came from the map.
    check_range(lba, count);

    LinkScope link;
    const UnitIdentity unit = connect_unit(unit_index, o.wait_ms);
    describe_unit(unit_index, unit);
    // A quick comparison of the unit's texts. It cannot tell whether another disk sits behind the
    // same unit, which is why check_same_disk follows once the image is open.
    if (prior && prior->header.unit != unit) {
        const UnitIdentity& m = prior->header.unit;
        throw ToolError(kExitResumeRefused, "the map '" + map_path + "' was made with another unit: \"" +
                                                display_text(m.zav_text1) + "\" \"" + display_text(m.zav_text2) +
                                                "\", source \"" + display_text(m.source_text1) + "\" \"" +
                                                display_text(m.source_text2) + "\"");
    }

    // Made before the image, while there is still room, and declared before state, so on an early
    // exit it is removed after state has been destroyed.
    SpaceReserve reserve(o.output);
    ImageState state = [&] {
        if (prior) {
            // A copy is changed: this session's command line and start time go into the header,
            // while the range, the unit and the layout stay as the map has them.
            ParsedMapfile p = *prior;
            p.header.command_line = o.command_line;
            p.header.start_time = platform::local_time_text();
            return ImageState::reopen(o.output, p, o.case_fields);
        }
        MapfileHeader h;
        h.unit = unit;
        h.first_lba = lba;
        h.sector_count = count;
        h.sector_size = kSectorSize;
        h.split_bytes = o.split_bytes;
        h.image_format = o.format;
        h.command_line = o.command_line;
        h.start_time = platform::local_time_text();
        return ImageState::create(o.output, h, o.case_fields);
    }();

    const auto timeout = timeout_of(o, kDefaultTimeoutS);
    AcquisitionRecord rec = base_record(o, unit_index, unit, state);
    if (prior) {
        // A resume continues the same acquisition: the earlier sessions stay,
        // and so do the case fields unless given again.
        PreviousRecord prev = load_previous_record(o.output);
        rec.sessions = std::move(prev.sessions);
        // Each pair holds the address of a field of this run and of the same field of the earlier
        // record. A field given on this command line wins, and an empty one takes the earlier
        // text.
        for (auto [mine, theirs] : {std::pair{&rec.case_fields.case_number, &prev.case_fields.case_number},
                                    std::pair{&rec.case_fields.evidence, &prev.case_fields.evidence},
                                    std::pair{&rec.case_fields.examiner, &prev.case_fields.examiner},
                                    std::pair{&rec.case_fields.description, &prev.case_fields.description},
                                    std::pair{&rec.case_fields.notes, &prev.case_fields.notes}})
            if (mine->empty()) *mine = *theirs;
    }
    rec.sessions.push_back({});
    // session refers into the vector, so nothing may be added to rec.sessions after this line, or
    // the reference would dangle.
    SessionRecord& session = rec.sessions.back();
    session.start_utc = platform::utc_time_text();
    session.result = "running";
    fill_counts(rec, state);
    // Written before the unit is asked for anything: a place where the record
    // cannot be written stops the run here.
    write_record(o.output, rec);
    // Returns false where write_record would throw, so that a record that cannot be saved does not
    // hide the result of the run or an exception on its way out.
    auto save_record = [&](const char* when) {
        try {
            write_record(o.output, rec);
            return true;
        } catch (const platform::FileError& e) {
            note("the record could not be written %s: %s", when, e.what());
            return false;
        }
    };

    if (prior) {
        try {
            check_same_disk(state, timeout, session.note);
            note("%s", session.note.c_str());
        } catch (const ToolError& e) {
            // The record on disk says "running" at this point. The refusal is saved before the
            // exception leaves, since the code that completes the record is not reached any more.
            session.result = "refused";
            session.note = e.what();
            session.end_utc = platform::utc_time_text();
            rec.result = "refused";
            save_record("after the refused resume");
            throw;
        }
    }

    // Taken from the map once, before the reading. A new image gives one run over the whole range,
    // a resume one run for each gap and, with --retry-bad, the bad sectors too.
    const std::vector<SectorRun> runs = runs_to_request(state.saved(), o.retry_bad);
    int64_t missing = 0;
    for (const SectorRun& r : runs) missing += r.count;
    session.sectors_requested = missing;
    note("reading LBA %" PRId64 "..%" PRId64 " (%" PRId64 " sectors of %u bytes) into '%s': %" PRId64
         " sectors to request in %zu run(s)",
         lba, lba + count - 1, count, static_cast<unsigned>(kSectorSize), o.output.c_str(), missing, runs.size());

    const int64_t stored_before = state.stored_sectors();
    const auto started = Clock::now();
    Progress progress(count * kSectorSize, stored_before * kSectorSize, o.progress_fd, platform::stderr_is_terminal());
    HashPipeline pipeline(o.hashes);
    // The last argument tells whether the data are hashed as they arrive. On a resume they are
    // not, because the digests have to begin at the first sector of the image, which an earlier
    // session read.
    OrderedHash ordered(pipeline, state, !prior);
    ReadSink sink(state, progress, ordered);
    OperationOutcome outcome{OperationEnd::Ended, ZAV_STATUS_OK};
    std::optional<uint32_t> unit_error;
    RetryReport retries;
    std::optional<platform::FileError> file_error;
    // Blocks left from before this process do not exist; clear anyway so
    // that only this run's data can arrive.
    RemoveAllBlocks();
    try {
        for (const SectorRun& r : runs) {
            // Checked here too, so that an interrupt between two runs does not start another
            // request.
            if (platform::interrupt_requested()) {
                outcome = {OperationEnd::Interrupted, GetStatus()};
                break;
            }
            outcome = read_run(r, sink, state, timeout, retries);
            if (outcome.end != OperationEnd::Ended || outcome.code == ZAV_STATUS_CANCELLED) break;
            // A unit error ends this run only: the next runs may well be readable.
            if (outcome.code != ZAV_STATUS_OK) unit_error = outcome.code;
        }
        // If three runs end with 0, 5 and 0, outcome says 0 and the 5 is put back here, so the
        // session does not count as a clean read. An interrupt or a cancel is left as it is.
        if (outcome.end == OperationEnd::Ended && outcome.code == ZAV_STATUS_OK && unit_error)
            outcome.code = *unit_error;
    } catch (const platform::FileError& e) {
        // The image could not take more (a full disk, most often); what was
        // stored before stays, and the map below says exactly what.
        file_error = e;
        // Has to happen before state.save below, as the map needs the room that this sets free.
        if (e.no_space()) reserve.release();
    }
    try {
        state.save();
    } catch (const platform::FileError& e) {
        note("the map could not be saved: %s (the map on disk is the last one saved, still valid)", e.what());
        // The first file error is the one reported. A map that cannot be saved after the image
        // failed is usually a consequence of it.
        if (!file_error) file_error = e;
    }

    std::string word;
    int rc = exit_for(outcome, word);
    const SectorMap& map = state.saved();
    const int64_t good = map.count_in(SectorState::Good);
    const int64_t bad = map.count_in(SectorState::Bad);
    const int64_t not_read = map.count_in(SectorState::NotRead);
    // The unit can report success although sectors never arrived, so the map decides whether the
    // read is complete.
    if (rc == kExitOk && not_read > 0) {
        rc = kExitIncomplete;
        word = "incomplete";
    }
    // A file error outranks the words and codes chosen above, because what the unit answered no
    // longer tells how the run ended.
    if (file_error) {
        note("%s", file_error->what());
        rc = file_error->no_space() ? kExitNoSpace : kExitFile;
        word = "failed";
    }
    progress.finish(state.stored_sectors() * kSectorSize, sink.last_data(), word, outcome.code);

    if (sink.ignored() > 0) note("%" PRId64 " block(s) outside the range or malformed were ignored", sink.ignored());
    if (retries.requests > 0)
        note("%" PRId64 " smaller request(s) after the unit's error to reach the sectors before it; %zu sector(s) "
             "refused alone",
             retries.requests, retries.refused.size());
    note("sectors: %" PRId64 " received (%" PRId64 " with a non-zero status byte), %" PRId64 " missing, of %" PRId64,
         good + bad, bad, not_read, count);

    session.end_utc = platform::utc_time_text();
    session.result = word;
    // With nothing to request, outcome still holds its starting value 0, which is not an answer
    // from the unit and so is not recorded as one.
    if (outcome.end == OperationEnd::Ended && !runs.empty()) session.unit_result = outcome.code;
    // Growth of the stored sectors in this session, so the data of earlier sessions are not
    // counted again.
    session.bytes_received = (state.stored_sectors() - stored_before) * kSectorSize;
    session.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (retries.requests > 0) {
        // On a resume the note already holds the result of check_same_disk, and the text about the
        // retries is added behind it.
        if (!session.note.empty()) session.note += "; ";
        session.note += std::to_string(retries.requests) + " smaller request(s) after the unit's error";
        if (!retries.refused.empty())
            session.note += ", the unit refused LBA " + std::to_string(retries.refused.front()) +
                            (retries.refused.size() > 1 ? " and " + std::to_string(retries.refused.size() - 1) + " more"
                                                        : std::string()) +
                            " alone";
    }
    rec.result = word;
    rec.unit_result = session.unit_result;
    fill_counts(rec, state);

    // The digests: streamed ones are finished over the rest of the range; a
    // resumed image is read back whole. An interrupted run is not hashed (a
    // --resume finishes it), nor one whose image could not be written.
    if (outcome.end == OperationEnd::Interrupted || file_error) {
        rec.hash_method = std::string("not computed: the acquisition ") +
                          (file_error ? "could not write the image" : "was interrupted") +
                          "; --resume completes it and hashes the whole image";
    } else {
        try {
            // Must run before pipeline.finish: it feeds what has not been hashed yet, and after
            // that the digests cover the whole range.
            const int64_t read_back_bytes = ordered.finish();
            rec.hashes = pipeline.finish();
            const std::string zeros = not_read > 0 ? "; " + std::to_string(not_read) +
                                                         " unread sector(s) hashed as the zero bytes the image holds"
                                                   : std::string();
            const std::string bads = bad > 0 ? "; " + std::to_string(bad) +
                                                   " bad sector(s) hashed as the bytes the unit sent with them"
                                             : std::string();
            if (prior)
                rec.hash_method = "computed over the whole image (" + std::to_string(count * kSectorSize) +
                                  " bytes, every session) by reading it back at the end of this resumed session" +
                                  zeros + bads;
            else
                rec.hash_method = "computed in one pass over the " + std::to_string(count * kSectorSize) +
                                  " bytes of the image in LBA order as the data arrived (" +
                                  std::to_string(read_back_bytes) +
                                  " bytes that arrived after a gap read back from the image when it closed)" + zeros +
                                  bads;
        } catch (const std::exception& e) {
            // The data are stored by now, so failing to hash them does not undo the run. The
            // reason takes the place of the method in the record, and a good exit code becomes a
            // file error.
            rec.hash_method = std::string("not computed: ") + e.what();
            if (rc == kExitOk) rc = kExitFile;
        }
    }
    for (const auto& [name, hex] : rec.hashes) {
        // Digests over an image with gaps are marked as such on the same line, so that they are
        // not copied as those of a full image.
        if (not_read == 0)
            note("%s of '%s' (%" PRId64 " bytes): %s", digest_title(name), o.output.c_str(), count * kSectorSize,
                 hex.c_str());
        else
            note("%s of '%s' (%" PRId64 " bytes, INCOMPLETE: missing sectors read as zeros): %s", digest_title(name),
                 o.output.c_str(), count * kSectorSize, hex.c_str());
    }
    if (not_read > 0)
        note("the image is INCOMPLETE; '%s' lists the missing sectors, --resume requests them", map_path.c_str());
    if (bad > 0) note("%" PRId64 " sector(s) carry a non-zero status byte: marked '-' in the map", bad);
    // Completes the image's files (an E01 gets its digests, trailer and error
    // list here), before the record names them.
    try {
        // The digests and the bad ranges are handed over before close, since an E01 writes them
        // into its files when it is completed. With no digests computed, the image gets an empty
        // set.
        state.image().set_hashes(rec.hashes);
        state.image().set_bad_ranges(rec.bad_ranges);
        state.close();
        rec.files = state.image().files();
    } catch (const platform::FileError& e) {
        note("%s", e.what());
        rec.result = session.result = "failed";
        // An exit code set earlier is kept, because it tells of the first thing that went wrong.
        if (rc == kExitOk) rc = e.no_space() ? kExitNoSpace : kExitFile;
    } catch (const std::runtime_error& e) {
        note("the image could not be completed: %s", e.what());
        rec.result = session.result = "failed";
        if (rc == kExitOk) rc = kExitFile;
    }
    {
        const MapfileHeader& h = state.header();
        std::vector<HtmlSection> page;
        page.push_back({"Acquisition",
                        {{"Result", word},
                         {"Unit's result code", result_text(outcome.code)},
                         {"Command line", o.command_line},
                         {"Started (local time)", h.start_time},
                         {"Ended (local time)", platform::local_time_text()}}});
        page.push_back({"Unit",
                        {{"Index", std::to_string(unit_index)},
                         {"Text 1", display_text(unit.zav_text1)},
                         {"Text 2", display_text(unit.zav_text2)},
                         {"Source 1", display_text(unit.source_text1)},
                         {"Source 2", display_text(unit.source_text2)}}});
        std::string files;
        // The list comes from the layout, so names without a file on the disk are left out.
        for (const auto& f : state.image().files())
            if (platform::file_exists(f)) files += (files.empty() ? "" : "\n") + f;
        page.push_back({"Image",
                        {{"Format", h.image_format},
                         {"Files", files},
                         {"First LBA", std::to_string(lba)},
                         {"Sectors", std::to_string(count)},
                         {"Sector size", std::to_string(kSectorSize)},
                         {"Good", std::to_string(good)},
                         {"Bad", std::to_string(bad)},
                         {"Not read", std::to_string(not_read)},
                         {"Hash method", rec.hash_method}}});
        std::vector<std::pair<std::string, std::string>> digests;
        for (const auto& [name, hex] : rec.hashes)
            digests.push_back({digest_title(name), hex + (not_read ? " (missing sectors as zeros)" : "")});
        if (!digests.empty()) page.push_back({"Hashes", digests});
        page.push_back({"Case",
                        {{"Case number", rec.case_fields.case_number},
                         {"Evidence", rec.case_fields.evidence},
                         {"Examiner", rec.case_fields.examiner},
                         {"Description", rec.case_fields.description},
                         {"Notes", rec.case_fields.notes}}});
        const std::string html_path = o.output + ".html";
        // The page is an extra: if it cannot be written, the image and the record stay as they
        // are, and just a good exit code changes.
        try {
            write_whole_file(html_path, render_image_html("Acquisition of " + o.output, page,
                                                          render_map_svg(drawn_range(map, kSectorSize),
                                                                         "Map of " + o.output)));
        } catch (const platform::FileError& e) {
            note("cannot write the page '%s': %s", html_path.c_str(), e.what());
            if (rc == kExitOk) rc = kExitFile;
        }
    }
    if (runs.empty()) note("nothing to request: the map has no sector left to read");
    else if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());

    // rc is still kExitOk only if no sector is missing, the digests were computed and the files
    // were completed, so rec.hashes covers the whole image when read_back compares with it.
    if (o.verify && rc == kExitOk) {
        note("verifying: reading LBA %" PRId64 "..%" PRId64 " again", lba, lba + count - 1);
        rec.verification = read_back(o.hashes, lba, count, rec.hashes, o.progress_fd, timeout);
        note("verification: %s (%s)", rec.verification->result.c_str(), digests_text(rec.verification->hashes).c_str());
        // The result of the verification decides the exit code, though the acquisition itself
        // ended well.
        rc = verification_exit(*rec.verification);
    } else if (o.verify) {
        note("not verified: the acquisition did not end complete");
    }

    // Gives the space back just before the last record is written, which is one of the files it
    // was kept for.
    reserve.release();
    if (!save_record("at the end") && rc == kExitOk) rc = kExitFile;
    note("record: '%s' and '%s'", record_json_path(o.output).c_str(), record_text_path(o.output).c_str());
    return rc;
}

namespace {

// The first LBA of the range the image's map describes, 0 without a map.
int64_t image_first_lba(const std::string& path) {
    const std::string map_path = ImageState::map_path_for(path);
    // An image without a map is taken to start at LBA 0, which --lba can correct.
    if (!platform::file_exists(map_path)) return 0;
    return load_mapfile(map_path).header.first_lba;
}

// Any image zavimage writes: with its map, the layout the map names;
// without one, a raw file, or numbered segments of the size of the first.
std::unique_ptr<ImageSink> open_for_verify(const std::string& path) {
    // An E01 named by its first segment or by its base, with or without its map.
    const std::string base = ewf_base_name(path);
    // Two ways in: the name was a segment and ewf_base_name shortened it, or the name is a base
    // for which no file exists but BASE.E01 does. A raw file that exists under the plain name goes
    // on below.
    if (base != path || (!platform::file_exists(path) && platform::file_exists(base + ".E01"))) {
        if (platform::file_exists(ImageState::map_path_for(base))) {
            const ParsedMapfile m = load_mapfile(ImageState::map_path_for(base));
            // A map of another format falls through, and the size is then taken from the E01
            // itself.
            if (m.header.image_format == "ewf") return open_image(ImageState::layout_for(base, m.header), false);
        }
        ImageLayout l;
        l.path = base;
        l.format = ImageFormat::Ewf;
        l.bytes = ewf_media_bytes(base);
        return open_image(l, false);
    }
    const std::string map_path = ImageState::map_path_for(path);
    if (platform::file_exists(map_path)) {
        const ParsedMapfile m = load_mapfile(map_path);
        return open_image(ImageState::layout_for(path, m.header), false);
    }
    ImageLayout l;
    l.path = path;
    // A plain file without a map is one raw image, and its length is the size.
    if (platform::file_exists(path)) {
        l.bytes = platform::File::open(path, platform::OpenMode::ReadOnly).size();
        return open_image(l, false);
    }
    // A layout of 1 byte in segments of 1 byte has exactly one segment, so image_files gives the
    // name of the first without the numbering being repeated here.
    ImageLayout probe = l;
    probe.split_bytes = 1;
    probe.bytes = 1;
    const std::string first = image_files(probe).front();
    if (!platform::file_exists(first)) throw ToolError(kExitFile, "no image '" + path + "' (nor '" + first + "')");
    l.split_bytes = platform::File::open(first, platform::OpenMode::ReadOnly).size();
    // A size of 0 would leave the loop below with no segment length to count in.
    if (l.split_bytes <= 0) throw ToolError(kExitFile, "'" + first + "' is empty");
    // Segments as long as they exist, each but the last of the first one's size.
    for (int64_t n = 1;; ++n) {
        // Each round assumes n full segments and looks at the last. With files of 1000, 1000 and
        // 300 bytes, rounds 1 and 2 go on and round 3 ends with 2 * 1000 + 300 = 2300. With just
        // the two full ones, round 3 finds no file and the size is 2000.
        l.bytes = n * l.split_bytes;
        const std::vector<std::string> names = image_files(l);
        const std::string& last = names.back();
        // The first number without a file ends the image, so segments behind a gap are not looked
        // for.
        if (!platform::file_exists(last)) {
            l.bytes = (n - 1) * l.split_bytes;
            break;
        }
        const int64_t sz = platform::File::open(last, platform::OpenMode::ReadOnly).size();
        if (sz != l.split_bytes) {
            l.bytes = (n - 1) * l.split_bytes + sz;
            break;
        }
    }
    return open_image(l, false);
}

}  // namespace

// Compares sector by sector with the image and not by digests, so it can name the sectors that
// differ. The image is opened and measured before the unit is connected.
int cmd_verify(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    if (o.input.empty()) throw ToolError(kExitUsage, "verify needs -i IMAGE");
    std::unique_ptr<ImageSink> image = open_for_verify(o.input);
    const int64_t size = image->stored_bytes();
    // The map is looked up even when --lba is given, because the argument of value_or is worked
    // out first.
    const int64_t lba = o.lba.value_or(image_first_lba(o.input));
    int64_t count;
    if (o.count) {
        count = *o.count;
        check_range(lba, count);
        // The division rounds down: an image of 1300 bytes holds 2 whole sectors, so --count 2 is
        // accepted and --count 3 is not.
        if (count > size / kSectorSize)
            throw ToolError(kExitFile, "'" + o.input + "' holds " + std::to_string(size / kSectorSize) +
                                           " whole sectors, fewer than --count");
    } else {
        // Without --count the whole image is compared, so an odd rest at its end cannot be left
        // out silently.
        if (size == 0 || size % kSectorSize != 0)
            throw ToolError(kExitFile, "'" + o.input + "' is not a whole number of 512-byte sectors (" +
                                           std::to_string(size) + " bytes); give --count");
        count = size / kSectorSize;
        check_range(lba, count);
    }

    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    note("verifying LBA %" PRId64 "..%" PRId64 " (%" PRId64 " sectors) against '%s'", lba, lba + count - 1, count,
         o.input.c_str());
    Progress progress(count * kSectorSize, 0, o.progress_fd, platform::stderr_is_terminal());
    VerifySink sink(*image, lba, count, progress);
    RemoveAllBlocks();
    const OperationOutcome outcome = run_operation({kAccessRead, lba, count}, &sink, timeout_of(o, kDefaultTimeoutS));

    std::string word;
    int rc = exit_for(outcome, word);
    const SectorMap& cmp = sink.compared();
    const int64_t differ = cmp.count_in(SectorState::Bad);
    const int64_t not_read = cmp.count_in(SectorState::NotRead);
    // Differences outrank missing sectors: one sector that differs proves a mismatch, whatever
    // else did not arrive. Both are looked at only if the unit ended the read with 0.
    if (rc == kExitOk && differ > 0) {
        rc = kExitMismatch;
        word = "mismatch";
    } else if (rc == kExitOk && not_read > 0) {
        rc = kExitIncomplete;
        word = "incomplete";
    }
    progress.finish((count - not_read) * kSectorSize, sink.last_data(), word, outcome.code);

    if (differ > 0) {
        std::string first;
        int listed = 0;
        for (const SectorRun& r : cmp.runs()) {
            // Lists single LBAs and stops at 10 in all, across runs: bad runs 5..7 and 20..39 give
            // 5, 6, 7 and then 20 to 26.
            for (int64_t i = 0; r.state == SectorState::Bad && i < r.count && listed < 10; ++i, ++listed)
                first += (first.empty() ? "" : ", ") + std::to_string(r.lba + i);
            if (listed >= 10) break;
        }
        note("%" PRId64 " sector(s) differ; first: LBA %s", differ, first.c_str());
    }
    // Not received sectors are taken off first, so equal, different and not received add up to
    // count.
    note("compared %" PRId64 " of %" PRId64 " sectors: %" PRId64 " equal, %" PRId64 " different, %" PRId64
         " not received",
         count - not_read, count, count - not_read - differ, differ, not_read);
    if (sink.bad_status() > 0) note("%" PRId64 " received sector(s) carry a non-zero status byte", sink.bad_status());
    if (sink.ignored() > 0) note("%" PRId64 " block(s) outside the range or malformed were ignored", sink.ignored());
    if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());
    if (rc == kExitOk) note("the unit's data equal the image");
    return rc;
}

int cmd_write(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    if (o.input.empty()) throw ToolError(kExitUsage, "write needs -i IMAGE");
    if (o.count) throw ToolError(kExitUsage, "write takes its count from the file; --count is not used");
    const int64_t lba = o.lba.value_or(0);

    // Loaded whole and kept until after Close: the library reads each chunk
    // from it while the operation runs, repeats included.
    std::vector<uint8_t> data;
    {
        // In a block of its own, so the file is closed before the unit is connected.
        platform::File f = platform::File::open(o.input, platform::OpenMode::ReadOnly);
        const int64_t size = f.size();
        if (size == 0 || size % kSectorSize != 0)
            throw ToolError(kExitFile, "'" + o.input + "' is not a whole number of 512-byte sectors (" +
                                           std::to_string(size) + " bytes)");
        // Matters where size_t has 32 bits: there a file of 4 GiB or more would be cut to a
        // smaller number by the cast below.
        if (static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max())
            throw ToolError(kExitFile, "'" + o.input + "' is too large to load");
        try {
            data.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            throw ToolError(kExitFile, "'" + o.input + "' is too large to load into memory");
        }
        // The size was asked for earlier, so a file cut short in between would leave zeros at the
        // end of the buffer, and these would be written to the unit.
        if (f.read_at(0, data.data(), data.size()) != data.size())
            throw ToolError(kExitFile, "'" + o.input + "' became shorter while it was read");
    }
    const int64_t count = static_cast<int64_t>(data.size() / kSectorSize);
    check_range(lba, count);

    // link is declared after data and so destroyed before it: the buffer still exists while the
    // link is torn down.
    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    note("writing '%s' (%" PRId64 " sectors) to LBA %" PRId64 "..%" PRId64, o.input.c_str(), count, lba,
         lba + count - 1);
    ElapsedSink sink("writing", o.progress_fd);
    // The exports show no progress of a write, so the limit is on the whole
    // operation and off unless asked for.
    const OperationOutcome outcome =
        run_operation({ZAV_ACCESS_WRITE, lba, count, data.data()}, &sink, timeout_of(o, 0));
    std::string word;
    int rc = exit_for(outcome, word);
    // Sends the closing machine line for a failed or interrupted write too, so a program that
    // reads the descriptor learns how it ended.
    sink.finish(word, outcome.code);
    if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());
    if (o.verify && rc == kExitOk) {
        // An acknowledged write proves only that the unit took the data.
        HashPipeline written(o.hashes);
        // Hashes the buffer that was sent, not the file again, so a change to the file since then
        // cannot affect the comparison.
        written.feed(data.data(), data.size());
        const DigestResults want = written.finish();
        note("written: %s", digests_text(want).c_str());
        note("verifying: reading LBA %" PRId64 "..%" PRId64 " back", lba, lba + count - 1);
        const VerificationRecord v =
            read_back(o.hashes, lba, count, want, o.progress_fd, timeout_of(o, kDefaultTimeoutS));
        note("read back: %s", digests_text(v.hashes).c_str());
        note("verification: %s", v.result == "match" ? "match: the unit holds what was written"
                                                     : (v.result + ": the unit does not hold what was written").c_str());
        // Replaces the code of the write, so a write that was acknowledged but does not read back
        // the same ends with an error.
        rc = verification_exit(v);
    }
    return rc;
}

// The map itself does not pass through this function: the sink ignores blocks, and the outcome
// tells just how the request ended.
int cmd_summary(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    note("asking for the summary map (the library prints it on standard output)");
    ElapsedSink sink("waiting for the summary map", o.progress_fd);
    const OperationOutcome outcome =
        run_operation({ZAV_ACCESS_SUMMARY_MAP, 0, 0}, &sink, timeout_of(o, kDefaultTimeoutS));
    std::string word;
    const int rc = exit_for(outcome, word);
    sink.finish(word, outcome.code);
    if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());
    return rc;
}

int cmd_cancel(const Options& o) {
    // The one command here that takes unit 0 when none is named.
    const uint32_t unit_index = o.unit.value_or(0);
    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    // A non-zero return means that the request was not sent. A zero says nothing of whether the
    // operation has stopped, and the function does not wait to find out.
    const uint32_t sent = CancelCurrentOperation();
    if (sent != 0)
        throw ToolError(kExitLink, "the cancel request could not be sent (error " + std::to_string(sent) + ")");
    note("cancel request sent to unit %u", unit_index);
    return kExitOk;
}

}  // namespace zavimage
