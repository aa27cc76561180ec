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
#include <new>
#include <optional>
#include <vector>

#include "ZavAPI.h"
#include "block_slice.h"
#include "errors.h"
#include "image_state.h"
#include "operation.h"
#include "platform.h"
#include "progress.h"
#include "unit_link.h"

namespace zavimage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutS = 60;
// Largest sector count whose byte offsets fit a signed 64-bit number.
constexpr int64_t kMaxSectorEnd = std::numeric_limits<int64_t>::max() / kSectorSize;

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

uint32_t require_unit(const Options& o) {
    if (!o.unit) throw ToolError(kExitUsage, o.command + " needs --unit N (see 'zavimage list')");
    return *o.unit;
}

void check_range(int64_t lba, int64_t count) {
    if (lba < 0) throw ToolError(kExitUsage, "--lba must not be negative");
    if (count < 1) throw ToolError(kExitUsage, "--count must be at least 1");
    if (lba > kMaxSectorEnd - count) throw ToolError(kExitUsage, "the range ends beyond the largest possible LBA");
}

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
    return q.substr(1, q.size() - 2);
}

// Exit code and progress word for an operation that did not end with 0.
int exit_for(const OperationOutcome& out, std::string& word) {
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
    word = out.code == ZAV_STATUS_CANCELLED ? "cancelled" : "failed";
    return kExitUnitResult;
}

// Progress for operations whose advance the exports do not show: elapsed time.
class ElapsedSink : public BlockSink {
public:
    ElapsedSink(const char* what, int fd) : m_what(what), m_fd(fd) {}
    void on_block(const ZavDataBlock&) override {}
    void on_tick(Clock::time_point) override {
        const auto now = Clock::now();
        if (now - m_last < std::chrono::seconds(5)) return;
        m_last = now;
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - m_start).count();
        if (s > 0) note("%s, %lld s so far", m_what, static_cast<long long>(s));
        if (m_fd >= 0) machine("active");
    }
    void finish(const std::string& status, uint32_t result) {
        if (m_fd >= 0) machine(status + " result=" + std::to_string(result));
    }

private:
    void machine(const std::string& status) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
        if (!platform::write_fd(m_fd, "elapsed_ms=" + std::to_string(ms) + " status=" + status + "\n")) m_fd = -1;
    }
    const char* m_what;
    int m_fd;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_last = Clock::now();
};

// Stores a read's blocks and saves the state about once a second.
class ReadSink : public BlockSink {
public:
    ReadSink(ImageState& state, Progress& progress) : m_state(state), m_progress(progress) {}
    void on_block(const ZavDataBlock& block) override {
        if (m_state.record(block) == 0) ++m_ignored;
    }
    void on_tick(Clock::time_point last_data) override {
        m_last_data = last_data;
        const auto now = Clock::now();
        if (now - m_last_save >= std::chrono::seconds(1)) {
            m_state.save();
            m_last_save = now;
        }
        m_progress.update(m_state.stored_sectors() * kSectorSize, last_data);
    }
    int64_t ignored() const { return m_ignored; }
    Clock::time_point last_data() const { return m_last_data; }

private:
    ImageState& m_state;
    Progress& m_progress;
    Clock::time_point m_last_save = Clock::now();
    Clock::time_point m_last_data = Clock::now();
    int64_t m_ignored = 0;
};

// Compares a read's blocks with the image file.
class VerifySink : public BlockSink {
public:
    VerifySink(platform::File& image, int64_t lba, int64_t count, Progress& progress)
        : m_image(image), m_first(lba), m_compared(lba, count), m_progress(progress) {}
    void on_block(const ZavDataBlock& block) override {
        BlockSlice sl{};
        if (!slice_block(block, m_first, m_compared.end_lba(), sl)) {
            ++m_ignored;
            return;
        }
        const size_t bytes = static_cast<size_t>(sl.count) * kSectorSize;
        const size_t got = m_image.read_at((sl.lba - m_first) * kSectorSize, m_file.data(), bytes);
        for (int64_t i = 0; i < sl.count; ++i) {
            const size_t at = static_cast<size_t>(i) * kSectorSize;
            const bool same = got >= at + kSectorSize &&
                              std::equal(m_file.begin() + static_cast<std::ptrdiff_t>(at),
                                         m_file.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize),
                                         block.bData + (sl.offset + i) * kSectorSize);
            m_compared.set(sl.lba + i, 1, same ? SectorState::Good : SectorState::Bad);
            if (block.bStatus[sl.offset + i] != 0) ++m_bad_status;
        }
    }
    void on_tick(Clock::time_point last_data) override {
        m_last_data = last_data;
        const int64_t done = m_compared.count() - m_compared.count_in(SectorState::NotRead);
        m_progress.update(done * kSectorSize, last_data);
    }
    const SectorMap& compared() const { return m_compared; }
    int64_t bad_status() const { return m_bad_status; }
    int64_t ignored() const { return m_ignored; }
    Clock::time_point last_data() const { return m_last_data; }

private:
    platform::File& m_image;
    int64_t m_first;
    SectorMap m_compared;  // Good: equal, Bad: differs, NotRead: not received
    Progress& m_progress;
    std::vector<uint8_t> m_file = std::vector<uint8_t>(sizeof(ZavDataBlock::bData));
    int64_t m_bad_status = 0;
    int64_t m_ignored = 0;
    Clock::time_point m_last_data = Clock::now();
};

std::vector<SectorRun> runs_to_request(const SectorMap& map, bool retry_bad) {
    std::vector<SectorRun> out;
    for (const SectorRun& r : map.runs()) {
        const bool wanted = r.state == SectorState::NotRead || (retry_bad && r.state == SectorState::Bad);
        if (!wanted) continue;
        if (!out.empty() && out.back().lba + out.back().count == r.lba) out.back().count += r.count;
        else out.push_back({r.lba, r.count, SectorState::NotRead});
    }
    return out;
}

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
    if (n == 0) throw ToolError(kExitNoUnit, "no unit answered within " + std::to_string(o.wait_ms) + " ms");

    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"index", "zav_text1", "zav_text2", "source_text1", "source_text2"});
    for (int64_t i = 0; i < n; ++i) {
        ZavInfo info{};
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
            if (c + 1 < row.size()) line.append(width[c] - row[c].size() + 2, ' ');
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    return kExitOk;
}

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
        prior = load_mapfile(map_path);
        const MapfileHeader& h = prior->header;
        if ((o.lba && *o.lba != h.first_lba) || (o.count && *o.count != h.sector_count))
            throw ToolError(kExitResumeRefused,
                            "the map '" + map_path + "' covers LBA " + std::to_string(h.first_lba) + ", " +
                                std::to_string(h.sector_count) + " sectors; the command asks for LBA " +
                                std::to_string(lba) + ", " + std::to_string(o.count.value_or(h.sector_count)) +
                                " sectors");
        lba = h.first_lba;
        count = h.sector_count;
    } else {
        if (!o.count) throw ToolError(kExitUsage, "read needs --count C (or --resume with an existing map)");
        check_range(lba, count);
        if (o.split_bytes > 0 && o.split_bytes % kSectorSize != 0)
            throw ToolError(kExitUsage, "--split must be a whole number of 512-byte sectors");
        ImageLayout layout;
        layout.path = o.output;
        layout.bytes = count * kSectorSize;
        layout.split_bytes = o.split_bytes;
        std::vector<std::string> paths = image_files(layout);
        paths.push_back(map_path);
        paths.push_back(status_path);
        for (const std::string& p : paths)
            if (!o.force && platform::file_exists(p))
                throw ToolError(kExitFile, "'" + p + "' exists: --resume continues that run, --force starts over");
    }
    check_range(lba, count);

    LinkScope link;
    const UnitIdentity unit = connect_unit(unit_index, o.wait_ms);
    describe_unit(unit_index, unit);
    if (prior && prior->header.unit != unit) {
        const UnitIdentity& m = prior->header.unit;
        throw ToolError(kExitResumeRefused, "the map '" + map_path + "' was made with another unit: \"" +
                                                display_text(m.zav_text1) + "\" \"" + display_text(m.zav_text2) +
                                                "\", source \"" + display_text(m.source_text1) + "\" \"" +
                                                display_text(m.source_text2) + "\"");
    }

    ImageState state = [&] {
        if (prior) {
            ParsedMapfile p = *prior;
            p.header.command_line = o.command_line;
            p.header.start_time = platform::local_time_text();
            return ImageState::reopen(o.output, p);
        }
        MapfileHeader h;
        h.unit = unit;
        h.first_lba = lba;
        h.sector_count = count;
        h.sector_size = kSectorSize;
        h.split_bytes = o.split_bytes;
        h.command_line = o.command_line;
        h.start_time = platform::local_time_text();
        return ImageState::create(o.output, h);
    }();

    const std::vector<SectorRun> runs = runs_to_request(state.saved(), o.retry_bad);
    int64_t missing = 0;
    for (const SectorRun& r : runs) missing += r.count;
    note("reading LBA %" PRId64 "..%" PRId64 " (%" PRId64 " sectors of %u bytes) into '%s': %" PRId64
         " sectors to request in %zu run(s)",
         lba, lba + count - 1, count, static_cast<unsigned>(kSectorSize), o.output.c_str(), missing, runs.size());

    Progress progress(count * kSectorSize, state.stored_sectors() * kSectorSize, o.progress_fd,
                      platform::stderr_is_terminal());
    ReadSink sink(state, progress);
    OperationOutcome outcome{OperationEnd::Ended, ZAV_STATUS_OK};
    // Blocks left from before this process do not exist; clear anyway so
    // that only this run's data can arrive.
    RemoveAllBlocks();
    for (const SectorRun& r : runs) {
        if (platform::interrupt_requested()) {
            outcome = {OperationEnd::Interrupted, GetStatus()};
            break;
        }
        outcome = run_operation({kAccessRead, r.lba, r.count}, &sink, timeout_of(o, kDefaultTimeoutS));
        if (outcome.end != OperationEnd::Ended || outcome.code != ZAV_STATUS_OK) break;
    }
    state.save();

    std::string word;
    int rc = exit_for(outcome, word);
    const SectorMap& map = state.saved();
    const int64_t good = map.count_in(SectorState::Good);
    const int64_t bad = map.count_in(SectorState::Bad);
    const int64_t not_read = map.count_in(SectorState::NotRead);
    if (rc == kExitOk && not_read > 0) {
        rc = kExitIncomplete;
        word = "incomplete";
    }
    progress.finish(state.stored_sectors() * kSectorSize, sink.last_data(), word, outcome.code);

    if (sink.ignored() > 0) note("%" PRId64 " block(s) outside the range or malformed were ignored", sink.ignored());
    note("sectors: %" PRId64 " received (%" PRId64 " with a non-zero status byte), %" PRId64 " missing, of %" PRId64,
         good + bad, bad, not_read, count);
    const std::string sha = state.image_sha256();
    if (not_read == 0) {
        note("SHA-256 of '%s' (%" PRId64 " bytes): %s", o.output.c_str(), count * kSectorSize, sha.c_str());
    } else {
        note("SHA-256 of '%s' (%" PRId64 " bytes, INCOMPLETE: missing sectors read as zeros): %s", o.output.c_str(),
             count * kSectorSize, sha.c_str());
        note("the image is INCOMPLETE; '%s' lists the missing sectors, --resume requests them", map_path.c_str());
    }
    if (bad > 0) note("%" PRId64 " sector(s) carry a non-zero status byte: marked '-' in the map", bad);
    if (runs.empty()) note("nothing to request: the map has no sector left to read");
    else if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());
    return rc;
}

int cmd_verify(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    if (o.input.empty()) throw ToolError(kExitUsage, "verify needs -i IMAGE");
    platform::File image = platform::File::open(o.input, platform::OpenMode::ReadOnly);
    const int64_t size = image.size();
    const int64_t lba = o.lba.value_or(0);
    int64_t count;
    if (o.count) {
        count = *o.count;
        check_range(lba, count);
        if (count > size / kSectorSize)
            throw ToolError(kExitFile, "'" + o.input + "' holds " + std::to_string(size / kSectorSize) +
                                           " whole sectors, fewer than --count");
    } else {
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
    VerifySink sink(image, lba, count, progress);
    RemoveAllBlocks();
    const OperationOutcome outcome = run_operation({kAccessRead, lba, count}, &sink, timeout_of(o, kDefaultTimeoutS));

    std::string word;
    int rc = exit_for(outcome, word);
    const SectorMap& cmp = sink.compared();
    const int64_t differ = cmp.count_in(SectorState::Bad);
    const int64_t not_read = cmp.count_in(SectorState::NotRead);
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
            for (int64_t i = 0; r.state == SectorState::Bad && i < r.count && listed < 10; ++i, ++listed)
                first += (first.empty() ? "" : ", ") + std::to_string(r.lba + i);
            if (listed >= 10) break;
        }
        note("%" PRId64 " sector(s) differ; first: LBA %s", differ, first.c_str());
    }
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
        platform::File f = platform::File::open(o.input, platform::OpenMode::ReadOnly);
        const int64_t size = f.size();
        if (size == 0 || size % kSectorSize != 0)
            throw ToolError(kExitFile, "'" + o.input + "' is not a whole number of 512-byte sectors (" +
                                           std::to_string(size) + " bytes)");
        if (static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max())
            throw ToolError(kExitFile, "'" + o.input + "' is too large to load");
        try {
            data.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            throw ToolError(kExitFile, "'" + o.input + "' is too large to load into memory");
        }
        if (f.read_at(0, data.data(), data.size()) != data.size())
            throw ToolError(kExitFile, "'" + o.input + "' became shorter while it was read");
    }
    const int64_t count = static_cast<int64_t>(data.size() / kSectorSize);
    check_range(lba, count);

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
    const int rc = exit_for(outcome, word);
    sink.finish(word, outcome.code);
    if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());
    return rc;
}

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
    const uint32_t unit_index = o.unit.value_or(0);
    LinkScope link;
    describe_unit(unit_index, connect_unit(unit_index, o.wait_ms));
    const uint32_t sent = CancelCurrentOperation();
    if (sent != 0)
        throw ToolError(kExitLink, "the cancel request could not be sent (error " + std::to_string(sent) + ")");
    note("cancel request sent to unit %u", unit_index);
    return kExitOk;
}

}  // namespace zavimage
