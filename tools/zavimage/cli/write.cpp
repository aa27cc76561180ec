// zavimage write: an image (raw, split or E01) written to the unit's disk in
// chunks, so that memory stays the same whatever the image's size, with a
// record and an audit log of the write; --verify reads the range back.
#include "cli/commands.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZavAPI.h"
#include "acquire/operation.h"
#include "acquire/read_back.h"
#include "acquire/sinks.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "errors.h"
#include "hash/hash_pipeline.h"
#include "image/find_image.h"
#include "platform/platform.h"
#include "report/audit_log.h"
#include "report/library_log.h"
#include "report/messages.h"
#include "report/progress.h"
#include "report/write_record.h"

#ifndef ZAVIMAGE_VERSION
// Fallback for a build that does not define the version itself.
#define ZAVIMAGE_VERSION "0"
#endif

namespace zavimage {
namespace {

// Bytes per write operation: the library reads each chunk from our buffer
// while its operation runs (repeats included), so one buffer of this size is
// all the memory a write of any size takes.
constexpr int64_t kChunkBytes = int64_t{16} << 20;

// Progress of a chunk's operation: the bytes of the chunks before it.
class WriteSink : public BlockSink {
public:
    // Both references must outlive the sink. Because done is held by reference, advancing it in
    // cmd_write moves the progress without a call to the sink.
    WriteSink(Progress& progress, const int64_t& done) : m_progress(progress), m_done(done) {}
    void on_block(const ZavDataBlock&) override {}
    void on_tick(std::chrono::steady_clock::time_point) override {
        m_progress.update(m_done, std::chrono::steady_clock::now());
    }

private:
    Progress& m_progress;
    const int64_t& m_done;
};

std::string format_text(const ImageSink& image) {
    const ImageLayout& l = image.layout();
    // Tested before split_bytes, so an EWF image is named "ewf" whatever its segment size.
    if (l.format == ImageFormat::Ewf) return "ewf";
    if (l.split_bytes > 0) return "raw, split into segments of " + std::to_string(l.split_bytes) + " bytes";
    return "raw";
}

// Why a write ended early and what it did to the disk. Its chunk was in
// flight: the library's last new request shows how far the unit had
// acknowledged it (each piece goes once the one before was acknowledged).
std::string incomplete_write(WriteRecord& rec, const OperationOutcome& outcome, int64_t lba, int64_t done,
                             int64_t chunk_bytes, std::chrono::seconds timeout) {
    // The library's requests are learnt from its captured output. The flush and the pause let the
    // last lines reach library_log before the counters are read.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const library_log::Requests sent = library_log::requests();
    const int64_t chunk_lba = lba + done / kSectorSize;
    const int64_t chunk_end = chunk_lba + chunk_bytes / kSectorSize;  // past its last LBA
    // Starting values for when no request of this chunk was seen: nothing of it counts as
    // acknowledged, yet all of it may have changed.
    int64_t acked_end = chunk_lba, up_to = chunk_end - 1;
    if (sent.last_lba >= chunk_lba && sent.last_lba < chunk_end) {
        acked_end = sent.last_lba;
        // The distance between the last two requests gives the piece size. For a chunk at LBA
        // 32768..65535 with requests at 32768 and 32896, the piece is 128 sectors: acknowledged up
        // to 32895, possibly changed up to 33023. With only one request seen, the piece is taken
        // as 1 sector.
        const int64_t piece = sent.previous_lba >= chunk_lba && sent.previous_lba < sent.last_lba
                                  ? sent.last_lba - sent.previous_lba
                                  : 1;
        up_to = std::min(chunk_end - 1, sent.last_lba + piece - 1);
    }
    // Counted from the first LBA of the whole write, so the completed chunks before this one are
    // included.
    rec.acknowledged_sectors = acked_end - lba;
    // Replaces the total of whole chunks that cmd_write stored before the call.
    rec.bytes_written = rec.acknowledged_sectors * kSectorSize;
    rec.changed_from_lba = lba;
    rec.changed_up_to_lba = up_to;
    std::string cause;
    if (outcome.end == OperationEnd::Interrupted) cause = "interrupted";
    else if (outcome.end == OperationEnd::TimedOut)
        cause = "the unit acknowledged nothing for " + std::to_string(timeout.count()) + " s (--timeout)";
    else cause = "the unit's result code " + result_text(outcome.code) + " for the write from LBA " + std::to_string(chunk_lba);
    return cause + "; the unit acknowledged " + std::to_string(rec.acknowledged_sectors) + " of " +
           std::to_string(rec.sector_count) + " sectors (LBA " + std::to_string(lba) + ".." +
           std::to_string(acked_end - 1) + "); the disk may have been changed from LBA " + std::to_string(lba) +
           " up to LBA " + std::to_string(up_to);
}

}  // namespace

int cmd_write(const Options& o) {
    const uint32_t unit_index = require_unit(o);
    if (o.input.empty()) throw ToolError(kExitUsage, "write needs -i IMAGE");
    if (o.count) throw ToolError(kExitUsage, "write takes its count from the image; --count is not used");
    const int64_t lba = o.lba.value_or(0);

    std::unique_ptr<ImageSink> image = open_existing_image(o.input);
    const int64_t size = image->stored_bytes();
    // Compares what the files hold with what the layout promises, so a missing segment is found
    // before the unit is contacted.
    if (size != image->layout().bytes)
        throw ToolError(kExitFile, "'" + o.input + "' holds " + std::to_string(size) + " bytes, its files should hold " +
                                       std::to_string(image->layout().bytes) + ": a file is missing or cut short");
    // The write is addressed in sectors, so an empty image or a partial last sector is refused.
    // The loop and the progress below can rely on a size above zero.
    if (size == 0 || size % kSectorSize != 0)
        throw ToolError(kExitFile, "'" + o.input + "' is not a whole number of 512-byte sectors (" +
                                       std::to_string(size) + " bytes)");
    // Only an image with a map gets these checks. --force overrides the unread sectors, but not a
    // map that disagrees with the image about its size.
    if (const auto map = existing_map(o.input)) {
        if (map->header.sector_count * map->header.sector_size != size)
            throw ToolError(kExitFile, "'" + o.input + "' holds " + std::to_string(size) + " bytes, its map describes " +
                                           std::to_string(map->header.sector_count * map->header.sector_size));
        const int64_t unread = map->map.count_in(SectorState::NotRead);
        if (unread > 0 && !o.force)
            throw ToolError(kExitFile, "'" + o.input + "' is incomplete: its map lists " + std::to_string(unread) +
                                           " sector(s) never read, which it holds as zeros; --force writes it anyway");
    }
    const int64_t count = size / kSectorSize;
    check_range(lba, count);

    WriteRecord rec;
    rec.tool_version = ZAVIMAGE_VERSION;
    rec.library_version = ZAVIMAGE_VERSION;
    rec.operating_system = platform::operating_system_text();
    rec.command_line = o.command_line;
    rec.unit_index = unit_index;
    rec.source = o.input;
    rec.source_format = format_text(*image);
    // Lists only the files that are there, since an image may name some that do not exist.
    for (const std::string& f : image->files())
        if (platform::file_exists(f)) rec.source_files.push_back(f);
    rec.first_lba = lba;
    rec.sector_count = count;
    rec.start_utc = platform::utc_time_text();
    rec.utc_offset = platform::utc_offset_text();
    const std::string base = write_record_base(o.input, rec.start_utc);
    // Written before the unit is touched: a place where the record cannot
    // be written stops the write here.
    save_write_record(base, rec);
    // Opened only after the first save succeeded, and closed on both ways out of this function.
    audit_log::open(base + ".log.gz", false);
    audit_log::line("zavimage", "write started: " + o.command_line);

    int rc = kExitOk;
    try {
        // Set up before the link, so the library's output while connecting is caught as well.
        // Locals are destroyed in reverse order, so the capture also outlasts the link.
        platform::StdoutCapture capture([](const std::string& line) {
            audit_log::line("library", line);
            library_log::observe(line);
        });
        LinkScope link;
        rec.unit = connect_unit(unit_index, o.wait_ms);
        describe_unit(unit_index, rec.unit);
        note("writing '%s' (%s, %" PRId64 " sectors) to LBA %" PRId64 "..%" PRId64 " in chunks of %" PRId64 " bytes",
             o.input.c_str(), rec.source_format.c_str(), count, lba, lba + count - 1, kChunkBytes);
        // These counters are not reset for this write, so the values before it are kept and
        // subtracted at the end.
        const RequestCounts before = requests_sent();
        const int64_t library_before = library_log::requests().sent;

        HashPipeline written(o.hashes);
        Progress progress(size, 0, o.progress_fd, platform::stderr_is_terminal());
        // A small image gets a buffer of its own size, a larger one a buffer of kChunkBytes.
        std::vector<uint8_t> buf(static_cast<size_t>(std::min(kChunkBytes, size)));
        int64_t done = 0;
        WriteSink sink(progress, done);
        OperationOutcome outcome{OperationEnd::Ended, ZAV_STATUS_OK};
        // The exports show no progress within a write, so the limit is on
        // each chunk's operation and off unless asked for.
        const auto timeout = timeout_of(o, 0);
        while (done < size) {
            // Checked between chunks, before the next one is read or sent.
            if (platform::interrupt_requested()) {
                outcome = {OperationEnd::Interrupted, GetStatus()};
                break;
            }
            // An image of 40 MiB goes out as 16, 16 and 8 MiB. Size and chunk size are both
            // multiples of the sector size, so the division for the sector count below drops
            // nothing.
            const size_t n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(buf.size())));
            if (image->read_at(done, buf.data(), n) != n)
                throw ToolError(kExitFile, "'" + o.input + "' ended at byte " + std::to_string(done) + " while it was written");
            // Hashes the same buffer that is sent, so the digests describe what was handed to the
            // library and not a second read of the file.
            written.feed(buf.data(), n);
            outcome = run_operation({ZAV_ACCESS_WRITE, lba + done / kSectorSize, static_cast<int64_t>(n) / kSectorSize,
                                     buf.data()},
                                    &sink, timeout);
            // Leaves done at the start of the failed chunk, which incomplete_write needs to work
            // out the chunk's LBA.
            if (outcome.end != OperationEnd::Ended || outcome.code != ZAV_STATUS_OK) break;
            done += static_cast<int64_t>(n);
        }
        rec.hashes = written.finish();
        rec.bytes_written = done;
        std::string word;
        rc = exit_for(outcome, word);
        progress.finish(done, std::chrono::steady_clock::now(), word, outcome.code);
        // After an interrupt or a timeout the code is not the unit's answer to a write, so it is
        // not recorded as its result.
        if (outcome.end == OperationEnd::Ended) {
            rec.unit_result = outcome.code;
            note("result code %s", result_text(outcome.code).c_str());
        }
        // Completeness is judged by the bytes of acknowledged chunks. An interrupt that comes
        // after the last chunk no longer makes the write incomplete.
        if (done == size) {
            rec.result = "complete";
            note("written: %s", digests_text(rec.hashes).c_str());
        } else {
            rec.result = "incomplete";
            // The same chunk length as in the loop, which still holds because done was not
            // advanced.
            rec.reason = incomplete_write(rec, outcome, lba, done, static_cast<int64_t>(std::min<int64_t>(
                                                                        size - done, static_cast<int64_t>(buf.size()))),
                                          timeout);
            note("the write is INCOMPLETE: %s", rec.reason.c_str());
        }
        // Only a complete, successful write is read back. The outcome of the comparison then
        // replaces the exit code.
        if (o.verify && rc == kExitOk) {
            // An acknowledged write proves only that the unit took the data.
            note("verifying: reading LBA %" PRId64 "..%" PRId64 " back", lba, lba + count - 1);
            rec.verification = read_back(o.hashes, lba, count, rec.hashes, o.progress_fd, timeout_of(o, kDefaultTimeoutS));
            note("read back: %s", digests_text(rec.verification->hashes).c_str());
            note("verification: %s", rec.verification->result == "match"
                                         ? "match: the unit holds what was written"
                                         : (rec.verification->result + ": the unit does not hold what was written").c_str());
            rc = verification_exit(*rec.verification);
        }
        // Taken after the verification, so the read requests include those of the read-back.
        const RequestCounts after = requests_sent();
        rec.write_requests = after.writes - before.writes;
        rec.read_requests = after.reads - before.reads;
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rec.library_requests = library_log::requests().sent - library_before;
    } catch (const std::exception& e) {
        // Reached by any exception after the log was opened, including a failed connection. The
        // record on disk is updated before the error is passed on, so it does not remain in its
        // "started" state.
        rec.result = "incomplete";
        rec.reason = e.what();
        rec.end_utc = platform::utc_time_text();
        const ToolError* t = dynamic_cast<const ToolError*>(&e);
        // A ToolError brings its own exit code; other exceptions are recorded as file errors.
        rec.exit_code = t ? t->exit_code() : kExitFile;
        try {
            // A failure to save is swallowed here so that it does not hide the error being
            // handled.
            save_write_record(base, rec);
        } catch (const platform::FileError&) {
        }
        audit_log::line("zavimage", std::string("error: ") + e.what());
        audit_log::close();
        // Rethrows the original object, so the caller still sees its real type and exit code.
        throw;
    }
    rec.end_utc = platform::utc_time_text();
    rec.exit_code = rc;
    try {
        save_write_record(base, rec);
    } catch (const platform::FileError& e) {
        note("the record could not be written at the end: %s", e.what());
        // An earlier failure keeps its code; only a successful write turns into a file error
        // because its record could not be saved.
        if (rc == kExitOk) rc = kExitFile;
    }
    note("record: '%s.json' and '%s.txt', log '%s.log.gz'", base.c_str(), base.c_str(), base.c_str());
    audit_log::line("zavimage", "write ended, exit code " + std::to_string(rc));
    audit_log::close();
    return rc;
}

}  // namespace zavimage
