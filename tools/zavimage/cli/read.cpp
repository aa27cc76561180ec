// zavimage read: one acquisition session, in steps that each take what the
// one before decided:
//   plan_read     the command line and the files alone, before anything is
//                 touched: range, the map a --resume continues, files that
//                 must not exist yet, case texts the format can hold, room;
//   prepare_read  the unit, the image's files, the first record, the
//                 resume's checks of the image and the disk;
//   run_read      the requests for the runs still to read;
//   finish_read   outcome, digests, completing the image, the verification,
//                 the page and the last record.
#include "cli/commands.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <thread>
#include <cinttypes>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZavAPI.h"
#include "acquire/compare.h"
#include "acquire/operation.h"
#include "acquire/outcome.h"
#include "acquire/passes.h"
#include "acquire/planned_files.h"
#include "acquire/read_back.h"
#include "acquire/same_disk.h"
#include "acquire/sinks.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "errors.h"
#include "hash/hash_pipeline.h"
#include "hash/ordered_hash.h"
#include "image/ewf_image.h"
#include "image/ewf_sink.h"
#include "image/image_state.h"
#include "image/space_reserve.h"
#include "platform/platform.h"
#include "report/audit_log.h"
#include "report/case_report.h"
#include "report/library_log.h"
#include "report/messages.h"
#include "report/progress.h"
#include "report/record.h"

#ifndef ZAVIMAGE_VERSION
#define ZAVIMAGE_VERSION "0"
#endif

namespace zavimage {
namespace {

using Clock = std::chrono::steady_clock;

// Room beyond the image for the map, status, record, page, log and reserve.
constexpr int64_t kRoomForTheRest = int64_t{4} << 20;

// The window size when --hash-window does not give one: at most about 1024
// windows, none under 16 MiB, a power of two.
int64_t default_window(int64_t bytes) {
    int64_t w = int64_t{16} << 20;
    while (w < bytes / 1024) w <<= 1;
    return w;
}

// The window digests' kind: SHA-256 when it is among the digests (with the
// processors' SHA instructions the cheapest of them, and the extra pass over
// the data costs least), else the first one asked for.
std::string window_digest_name(const std::vector<zavtools::DigestKind>& kinds) {
    for (zavtools::DigestKind k : kinds)
        if (k == zavtools::DigestKind::Sha256) return zavtools::digest_name(k);
    return zavtools::digest_name(kinds.front());
}

std::string digest_list_text(const std::vector<zavtools::DigestKind>& kinds) {
    std::string out;
    for (zavtools::DigestKind k : kinds) out += (out.empty() ? "" : ",") + std::string(zavtools::digest_name(k));
    return out.empty() ? "none" : out;
}

// The settings that a resume carries over, as the record keeps them.
nlohmann::ordered_json options_json(const Options& o) {
    nlohmann::ordered_json j;
    j["hash"] = digest_list_text(o.hashes);
    j["verify"] = o.verify;
    j["timeout_s"] = o.timeout_s ? nlohmann::ordered_json(*o.timeout_s) : nlohmann::ordered_json(nullptr);
    j["wait_ms"] = o.wait_ms;
    return j;
}

AcquisitionRecord base_record(const Options& o, uint32_t unit_index, const UnitIdentity& unit, ImageState& state) {
    AcquisitionRecord r;
    r.tool_version = ZAVIMAGE_VERSION;
    r.library_version = ZAVAPI_VERSION_STRING;
    r.ewf_version = ewf_library_version();
    r.crypto_library = zavtools::crypto_library_text();
    r.operating_system = platform::operating_system_text();
    r.host_name = platform::host_name();
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::absolute(o.output, ec).parent_path();
    r.image_folder = ec ? std::string() : folder.string();
    r.command_line = o.command_line;
    r.case_fields = o.case_fields;
    r.unit_index = unit_index;
    r.unit = unit;
    r.first_lba = state.header().first_lba;
    r.sector_count = state.header().sector_count;
    r.sector_size = state.header().sector_size;
    r.layout = state.image().layout();
    r.map_path = ImageState::map_path_for(o.output);
    r.status_path = ImageState::status_path_for(o.output);
    r.extra["options"] = options_json(o);
    return r;
}

// The image's files that exist now (an E01's working copy is gone once done).
std::vector<std::string> existing_files(ImageState& state) {
    std::vector<std::string> out;
    for (const std::string& f : state.image().files())
        if (platform::file_exists(f)) out.push_back(f);
    return out;
}

void fill_windows(AcquisitionRecord& r, const MapfileHeader& h) {
    r.hash_windows.window_bytes = h.hash_window_bytes;
    r.hash_windows.digest = h.hash_window_digest;
    r.hash_windows.windows.clear();
    const int64_t bytes = h.sector_count * h.sector_size;
    for (const auto& [index, hex] : h.window_digests) {
        const int64_t offset = index * h.hash_window_bytes;
        r.hash_windows.windows.push_back({offset, std::min(h.hash_window_bytes, bytes - offset), hex});
    }
}

// The record's counts and windows from the state; before the state is closed.
void fill_counts(AcquisitionRecord& r, ImageState& state) {
    const SectorMap& m = state.received();
    r.good = m.count_in(SectorState::Good);
    r.bad = m.count_in(SectorState::Bad);
    r.unread = m.count_in(SectorState::NotRead);
    r.bad_ranges = state.bad_ranges();
    r.files = existing_files(state);
    fill_windows(r, state.header());
}

// What the command line and the files decide before the unit is touched.
struct ReadPlan {
    uint32_t unit_index = 0;
    std::string map_path;
    std::string status_path;
    std::optional<ParsedMapfile> prior;  // the map of the acquisition a --resume continues
    int64_t lba = 0;
    int64_t count = 0;
    std::string format;
    // Every name the acquisition writes, taken before its first byte.
    FileReservation files;
};

// The bytes an acquisition may still write: the image's sectors not yet
// read (raw files are sparse until data arrive), an E01 written whole beside
// its working copy, and the files around them. Refused when the image's
// file system has less free; existing image files that a new read replaces
// count as free.
void check_room(const Options& o, const ReadPlan& plan) {
    const int64_t to_read = plan.prior ? plan.prior->map.count_in(SectorState::NotRead) : plan.count;
    const int64_t range = plan.count * kSectorSize;
    int64_t need = to_read * kSectorSize + kRoomForTheRest + (plan.prior ? 0 : plan.count);
    int64_t replaced = 0;
    ImageLayout layout;
    layout.path = o.output;
    layout.bytes = range;
    layout.split_bytes = plan.prior ? plan.prior->header.split_bytes : o.split_bytes;
    parse_format_name(plan.format, layout.format);
    if (layout.format == ImageFormat::Ewf) {
        // Uncompressed data with its tables; compressed data never take more.
        need += range + range / 64;
    }
    for (const std::string& f : image_files(layout)) {
        if (!platform::file_exists(f)) continue;
        const int64_t size = platform::File::open(f, platform::OpenMode::ReadOnly).size();
        // A resume rewrites an E01 but keeps a raw image and the working copy.
        const bool rewritten = !plan.prior || (layout.format == ImageFormat::Ewf && f != ewf_working_copy(o.output));
        if (rewritten) replaced += size;
    }
    const int64_t free = platform::free_bytes(o.output);
    if (free < 0) {
        note("the free space of the destination is not known: not checked");
        return;
    }
    if (free + replaced < need)
        throw ToolError(kExitNoSpace, "not enough room for '" + o.output + "': its file system has " +
                                          std::to_string(free) + " bytes free" +
                                          (replaced ? " (and " + std::to_string(replaced) + " in files replaced)" : "") +
                                          ", the acquisition may need " + std::to_string(need) +
                                          " bytes (image, map, status, record, page and log)");
}

ReadPlan plan_read(const Options& o) {
    ReadPlan plan;
    plan.unit_index = require_unit(o);
    if (o.output.empty()) throw ToolError(kExitUsage, "read needs -o IMAGE");
    const std::string& map_path = plan.map_path = ImageState::map_path_for(o.output);
    plan.status_path = ImageState::status_path_for(o.output);

    std::optional<ParsedMapfile>& prior = plan.prior;
    int64_t& lba = plan.lba = o.lba.value_or(0);
    int64_t& count = plan.count = o.count.value_or(0);
    plan.format = o.format;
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
        if (o.split_bytes > 0 && o.split_bytes != h.split_bytes)
            throw ToolError(kExitResumeRefused, "the map '" + map_path + "' describes " +
                                                    (h.split_bytes > 0 ? "segments of " + std::to_string(h.split_bytes) +
                                                                             " bytes"
                                                                       : std::string("one image file")) +
                                                    "; --split asks for " + std::to_string(o.split_bytes));
        if (o.hash_window > 0 && h.hash_window_bytes > 0 && o.hash_window != h.hash_window_bytes)
            throw ToolError(kExitResumeRefused, "the map '" + map_path + "' keeps windows of " +
                                                    std::to_string(h.hash_window_bytes) + " bytes; --hash-window asks for " +
                                                    std::to_string(o.hash_window));
        lba = h.first_lba;
        count = h.sector_count;
        plan.format = h.image_format;
    } else {
        if (!o.count) throw ToolError(kExitUsage, "read needs --count C (or --resume with an existing map)");
        check_range(lba, count);
    }
    check_range(lba, count);
    // The E01 header cannot hold every text: found out now, not after the
    // unit was asked and the files were made.
    if (plan.format == "ewf") {
        try {
            check_ewf_case_fields(o.case_fields);
        } catch (const platform::FileError& e) {
            throw ToolError(kExitUsage, std::string(e.what()) + " (an E01 header holds no line breaks or tabs)");
        }
    }
    check_room(o, plan);
    const ImageLayout layout = prior ? ImageState::layout_for(o.output, prior->header)
                                     : planned_layout(o.output, o.format, count, o.split_bytes, o.ewf_segment_bytes);
    // A child's log was opened by its parent.
    plan.files = FileReservation::reserve(planned_files(layout, !o.log_on_stderr),
                                          o.resume         ? ReserveMode::Resume
                                          : o.force        ? ReserveMode::Force
                                          : o.files_reserved ? ReserveMode::Reserved
                                                             : ReserveMode::New);
    return plan;
}

// The image's files: a new image, or the one a resume continues.
ImageState open_state(const Options& o, const ReadPlan& plan, const UnitIdentity& unit,
                      const ImageProvenance& provenance) {
    const std::optional<ParsedMapfile>& prior = plan.prior;
    if (prior) {
        ParsedMapfile p = *prior;
        p.header.command_line = o.command_line;
        p.header.start_time = platform::local_time_text();
        if (p.header.hash_window_bytes == 0 && !o.hashes.empty()) {
            // A map from before window digests: they start with this session.
            p.header.hash_window_bytes = o.hash_window > 0 ? o.hash_window : default_window(plan.count * kSectorSize);
            p.header.hash_window_digest = window_digest_name(o.hashes);
        }
        return ImageState::reopen(o.output, p, o.case_fields, provenance);
    }
    MapfileHeader h;
    h.unit = unit;
    h.first_lba = plan.lba;
    h.sector_count = plan.count;
    h.sector_size = kSectorSize;
    h.split_bytes = o.split_bytes;
    h.image_format = o.format;
    if (o.format == "ewf") {
        h.ewf_compression = o.ewf_compression;
        h.ewf_segment_bytes = o.ewf_segment_bytes;
    }
    if (!o.hashes.empty()) {
        h.hash_window_bytes = o.hash_window > 0 ? o.hash_window : default_window(plan.count * kSectorSize);
        h.hash_window_digest = window_digest_name(o.hashes);
    }
    h.command_line = o.command_line;
    h.start_time = platform::local_time_text();
    return ImageState::create(o.output, h, o.case_fields, provenance);
}

// One session of an acquisition, from its first record to its last.
struct ReadSession {
    ReadSession(const Options& options, ReadPlan read_plan, UnitIdentity identity, const ImageProvenance& provenance)
        : o(options), plan(std::move(read_plan)), unit(std::move(identity)), reserve(o.output),
          state(open_state(o, plan, unit, provenance)), timeout(timeout_of(o, kDefaultTimeoutS)) {}

    SessionRecord& session() { return rec.sessions.back(); }
    bool save_record(const char* when) {
        try {
            write_record(o.output, rec);
            return true;
        } catch (const platform::FileError& e) {
            note("the record could not be written %s: %s", when, e.what());
            return false;
        }
    }

    const Options& o;
    const ReadPlan plan;
    const UnitIdentity unit;
    SpaceReserve reserve;
    ImageState state;
    const std::chrono::seconds timeout;
    AcquisitionRecord rec;
    RequestCounts sent_before;  // the counts when the session started
    int64_t library_before = 0;  // the library's request datagrams then

    // What run_read leaves for finish_read.
    std::vector<SectorRun> runs;
    int64_t stored_before = 0;
    Clock::time_point started;
    std::unique_ptr<Progress> progress;
    std::unique_ptr<HashPipeline> pipeline;
    std::unique_ptr<OrderedHash> ordered;
    std::unique_ptr<ReadSink> sink;
    OperationOutcome outcome{OperationEnd::Ended, ZAV_STATUS_OK};
    std::optional<uint32_t> unit_error;
    PassReport passes;
    std::optional<platform::FileError> file_error;
    // Set when the unit fell silent mid-read and then held other data.
    std::string disk_changed;
};

// The request datagrams the library logged since `before`, once its last
// lines have come through the capture.
int64_t library_requests_since(int64_t before) {
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return library_log::requests().sent - before;
}

std::unique_ptr<ReadSession> prepare_read(const Options& o, ReadPlan plan) {
    const uint32_t unit_index = plan.unit_index;
    const std::string& map_path = plan.map_path;
    const std::optional<ParsedMapfile>& prior = plan.prior;
    const UnitIdentity unit = connect_unit(unit_index, o.wait_ms);
    describe_unit(unit_index, unit);
    if (prior && prior->header.unit != unit) {
        const UnitIdentity& m = prior->header.unit;
        throw ToolError(kExitResumeRefused, "the map '" + map_path + "' was made with another unit: \"" +
                                                display_text(m.zav_text1) + "\" \"" + display_text(m.zav_text2) +
                                                "\", source \"" + display_text(m.source_text1) + "\" \"" +
                                                display_text(m.source_text2) + "\"");
    }

    SessionRecord session;
    session.start_utc = platform::utc_time_text();
    session.utc_offset = platform::utc_offset_text();
    session.command_line = o.command_line;
    session.result = "running";
    session.note = o.carried_over;
    // A resume continues the same acquisition: the earlier sessions stay,
    // and so do the case fields unless given again.
    PreviousRecord prev;
    if (prior) prev = load_previous_record(o.output);
    // What an E01 stores of where it comes from; its acquisition date is the
    // first session's start.
    ImageProvenance provenance;
    provenance.model = unit.source_text1;
    provenance.serial_number = unit.source_text2;
    provenance.software_version = std::string("zavimage ") + ZAVIMAGE_VERSION;
    provenance.operating_system = platform::operating_system_text();
    provenance.acquiry_date =
        platform::posix_seconds_of_utc(prev.sessions.empty() ? session.start_utc : prev.sessions.front().start_utc);
    // The unit's texts are untrusted bytes: only what an E01 header holds.
    for (std::string* t : {&provenance.model, &provenance.serial_number}) {
        std::string clean;
        for (char ch : *t) clean += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? ' ' : ch;
        *t = clean;
    }

    auto s = std::make_unique<ReadSession>(o, std::move(plan), unit, provenance);
    ImageState& state = s->state;
    AcquisitionRecord& rec = s->rec;
    rec = base_record(o, unit_index, unit, state);
    s->sent_before = requests_sent();
    s->library_before = library_log::requests().sent;
    if (s->plan.prior) {
        rec.sessions = std::move(prev.sessions);
        for (auto [mine, theirs] : {std::pair{&rec.case_fields.case_number, &prev.case_fields.case_number},
                                    std::pair{&rec.case_fields.evidence, &prev.case_fields.evidence},
                                    std::pair{&rec.case_fields.examiner, &prev.case_fields.examiner},
                                    std::pair{&rec.case_fields.description, &prev.case_fields.description},
                                    std::pair{&rec.case_fields.notes, &prev.case_fields.notes}})
            if (mine->empty()) *mine = *theirs;
    }
    rec.sessions.push_back(session);
    fill_counts(rec, state);
    // Written before the unit is asked for anything: a place where the record
    // cannot be written stops the run here.
    write_record(o.output, rec);

    if (s->plan.prior) {
        SessionRecord& current = s->session();
        try {
            note("checking the image and the unit before resuming");
            std::string checked;
            check_resume(state, s->timeout, checked);
            note("%s", checked.c_str());
            current.note += (current.note.empty() ? "" : "; ") + checked;
        } catch (const ToolError& e) {
            current.result = "refused";
            current.reason = e.what();
            current.end_utc = platform::utc_time_text();
            const RequestCounts now = requests_sent();
            current.read_requests = now.reads - s->sent_before.reads;
            current.write_requests = now.writes - s->sent_before.writes;
            current.library_requests = library_requests_since(s->library_before);
            rec.result = "refused";
            rec.reason = e.what();
            rec.banner = "RESUME REFUSED: " + std::string(e.what());
            rec.exit_code = e.exit_code();
            s->save_record("after the refused resume");
            throw;
        }
    }
    return s;
}

void run_read(ReadSession& s) {
    const Options& o = s.o;
    const int64_t lba = s.plan.lba, count = s.plan.count;
    ImageState& state = s.state;
    s.runs = runs_to_request(state.saved(), o.retry_bad);
    const std::vector<SectorRun>& runs = s.runs;
    int64_t missing = 0;
    for (const SectorRun& r : runs) missing += r.count;
    s.session().sectors_requested = missing;
    note("reading LBA %" PRId64 "..%" PRId64 " (%" PRId64 " sectors of %u bytes) into '%s': %" PRId64
         " sectors to request in %zu run(s)",
         lba, lba + count - 1, count, static_cast<unsigned>(kSectorSize), o.output.c_str(), missing, runs.size());

    s.stored_before = state.stored_sectors();
    s.started = Clock::now();
    s.progress = std::make_unique<Progress>(count * kSectorSize, s.stored_before * kSectorSize, o.progress_fd,
                                            platform::stderr_is_terminal());
    const MapfileHeader& h = state.header();
    s.pipeline = std::make_unique<HashPipeline>(
        o.hashes, h.hash_window_bytes,
        zavtools::parse_digest_name(h.hash_window_digest).value_or(zavtools::DigestKind::Md5));
    s.ordered = std::make_unique<OrderedHash>(*s.pipeline, state, !s.plan.prior);
    s.sink = std::make_unique<ReadSink>(state, *s.progress, *s.ordered, *s.pipeline);
    OperationOutcome& outcome = s.outcome;
    ReadSink& sink = *s.sink;
    // Blocks left from before this process do not exist; clear anyway so
    // that only this run's data can arrive.
    RemoveAllBlocks();
    try {
        outcome = read_in_passes(runs, sink, state.received(), s.timeout, s.passes);
        s.unit_error = s.passes.unit_error;
    } catch (const platform::FileError& e) {
        // The image could not take more (a full disk, most often); what was
        // stored before stays, and the map below says exactly what.
        s.file_error = e;
        if (e.no_space()) s.reserve.release();
    }
    try {
        sink.take_windows();
        state.save();
    } catch (const platform::FileError& e) {
        note("the map could not be saved: %s (the map on disk is the last one saved, still valid)", e.what());
        if (!s.file_error) s.file_error = e;
    }
    // A unit that fell silent mid-read may have come back with another disk.
    if (!s.file_error && sink.silences() > 0 && outcome.end == OperationEnd::Ended) {
        note("the unit sent nothing for %.1f s in the middle of the read: comparing samples with it",
             sink.longest_silence_s());
        std::string what;
        try {
            if (!unit_still_holds_image(state, sink.silence_before(), s.timeout, what)) s.disk_changed = what;
        } catch (const ToolError& e) {
            s.disk_changed = e.what();
        }
        note("%s", what.empty() ? s.disk_changed.c_str() : what.c_str());
        if (!s.session().note.empty()) s.session().note += "; ";
        s.session().note += what.empty() ? s.disk_changed : what;
        if (!s.disk_changed.empty()) {
            // What came after the silence may be the other disk's: not in the map as read.
            int64_t first = -1, last = -1;
            for (const SectorRun& r : sink.after_silence()) {
                first = first < 0 ? r.lba : std::min(first, r.lba);
                last = std::max(last, r.lba + r.count - 1);
            }
            try {
                const int64_t n = state.forget(sink.after_silence());
                if (n > 0) {
                    const std::string dropped = std::to_string(n) + " sector(s) received after the silence (LBA " +
                                                std::to_string(first) + ".." + std::to_string(last) +
                                                ") marked not read: they may come from the other disk";
                    note("%s", dropped.c_str());
                    s.session().note += "; " + dropped;
                }
            } catch (const platform::FileError& e) {
                note("the map could not be saved: %s", e.what());
                if (!s.file_error) s.file_error = e;
            }
        }
    }
}

VerificationRecord verify_with_unit(ReadSession& s);

// Every file of the acquisition that is there now, with its size; the
// record's two files and the page are written last, with this list.
std::vector<WrittenFile> files_written(ReadSession& s) {
    std::vector<WrittenFile> out;
    for (const PlannedFile& f : planned_files(s.state.image().layout(), !s.o.log_on_stderr)) {
        if (f.role == FileRole::Temporary || f.role == FileRole::Staging || f.role == FileRole::SpaceReserve) continue;
        std::error_code ec;
        const bool record = f.role == FileRole::Record || f.role == FileRole::RecordText || f.role == FileRole::Page;
        const auto bytes = std::filesystem::file_size(f.path, ec);
        if (ec && !record) continue;
        out.push_back({f.path, file_role_name(f.role), record ? -1 : static_cast<int64_t>(bytes)});
    }
    return out;
}

// IMAGE.html, from the record. False when it cannot be written.
bool write_page(ReadSession& s) {
    const std::string path = page_path_for(s.o.output);
    try {
        platform::write_whole_file(path, render_case_report(s.rec, s.state.saved()));
        return true;
    } catch (const platform::FileError& e) {
        note("cannot write the page '%s': %s", path.c_str(), e.what());
        return false;
    }
}

// The image file as written, read back whole through its format and hashed
// with the acquisition's digests.
VerificationRecord::ImageFileCheck check_image_file(ReadSession& s, const char* when) {
    VerificationRecord::ImageFileCheck c;
    c.when = when;
    std::unique_ptr<ImageSink> image = open_image(s.state.image().layout(), false);
    HashPipeline pipeline(s.o.hashes);
    const int64_t bytes = s.plan.count * kSectorSize;
    std::vector<uint8_t> buf(size_t{4} << 20);
    int64_t at = 0;
    while (at < bytes) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(bytes - at, static_cast<int64_t>(buf.size())));
        const size_t got = image->read_at(at, buf.data(), want);
        if (got == 0) break;
        pipeline.feed(buf.data(), got);
        at += static_cast<int64_t>(got);
    }
    c.hashes = pipeline.finish();
    c.time_utc = platform::utc_time_text();
    c.matches = at == bytes && c.hashes == s.rec.hashes;
    note("the image file %s: %s the acquisition's digests%s", when, c.matches ? "matches" : "DIFFERS FROM",
         at == bytes ? "" : (" (it holds " + std::to_string(at) + " bytes, not " + std::to_string(bytes) + ")").c_str());
    return c;
}

// --verify: the image file is hashed as written; a complete disk is read
// again and its digests compared; a damaged one has its good sectors read
// again and compared with the image; then the file is hashed again.
VerificationRecord verify_acquisition(ReadSession& s) {
    VerificationRecord::ImageFileCheck before = check_image_file(s, "after the read");
    VerificationRecord v = verify_with_unit(s);
    v.image_checks.push_back(std::move(before));
    v.image_checks.push_back(check_image_file(s, "after the second read"));
    v.image_method = "the image's " + std::to_string(existing_files(s.state).size()) +
                     " file(s) read back whole through their format (" + s.state.image().layout().path +
                     ") and hashed, once after the read and once after the unit's second read, each compared with "
                     "the acquisition's digests";
    for (const auto& c : v.image_checks)
        if (!c.matches) v.result = "mismatch";
    return v;
}

VerificationRecord verify_with_unit(ReadSession& s) {
    const Options& o = s.o;
    const int64_t lba = s.plan.lba, count = s.plan.count;
    const SectorMap& map = s.state.saved();
    const int64_t bad = map.count_in(SectorState::Bad);
    if (bad == 0 && map.count_in(SectorState::NotRead) == 0) {
        note("verifying: reading LBA %" PRId64 "..%" PRId64 " again", lba, lba + count - 1);
        VerificationRecord v = read_back(o.hashes, lba, count, s.rec.hashes, o.progress_fd, s.timeout);
        v.method = "the range read again and its digests compared with the acquisition's";
        return v;
    }
    std::vector<SectorRun> runs;
    int64_t good = 0;
    for (const SectorRun& r : map.runs())
        if (r.state == SectorState::Good) {
            runs.push_back({r.lba, r.count, SectorState::NotRead});
            good += r.count;
        }
    note("verifying: reading the %" PRId64 " good sector(s) in %zu run(s) again and comparing them with the image",
         good, runs.size());
    VerificationRecord v;
    v.start_utc = platform::utc_time_text();
    std::unique_ptr<ImageSink> image = open_image(s.state.image().layout(), false);
    Progress progress(good * kSectorSize, 0, o.progress_fd, platform::stderr_is_terminal());
    progress.set_phase("verify");
    const Comparison c = compare_with_unit(*image, lba, count, runs, &map, &progress, s.timeout);
    v.end_utc = platform::utc_time_text();
    v.method = "the " + std::to_string(good) + " good sector(s) read again in " + std::to_string(runs.size()) +
               " run(s) (the bad and unread ones skipped) and compared with the image sector by sector";
    v.compared = c.compared();
    v.differing = c.differing;
    v.not_received = c.not_received();
    v.bad_not_compared = bad + c.not_compared;
    v.first_differing = c.first_differing;
    if (c.end.end == OperationEnd::Ended) v.unit_result = c.end.code;
    std::string word = end_word(c.end);
    if (word == "done" || word == "failed")
        word = c.differing > 0 ? "mismatch" : c.not_received() > 0 ? "incomplete" : "match";
    v.result = word;
    progress.finish(c.received * kSectorSize, c.last_data, word == "match" ? "done" : word, c.end.code);
    return v;
}

int finish_read(ReadSession& s) {
    const Options& o = s.o;
    const int64_t count = s.plan.count;
    const std::string& map_path = s.plan.map_path;
    const std::optional<ParsedMapfile>& prior = s.plan.prior;
    ImageState& state = s.state;
    AcquisitionRecord& rec = s.rec;
    SessionRecord& session = s.session();
    const OperationOutcome& outcome = s.outcome;
    const std::vector<SectorRun>& runs = s.runs;
    const PassReport& passes = s.passes;
    const std::optional<platform::FileError>& file_error = s.file_error;
    ReadSink& sink = *s.sink;

    const SectorMap& map = state.saved();
    const int64_t good = map.count_in(SectorState::Good);
    const int64_t bad = map.count_in(SectorState::Bad);
    const int64_t not_read = map.count_in(SectorState::NotRead);
    SessionFacts facts;
    facts.end = outcome;
    facts.unit_error = s.unit_error;
    facts.bad = bad;
    facts.not_read = not_read;
    facts.refused = passes.refused;
    facts.file_error = file_error.has_value();
    facts.no_space = file_error && file_error->no_space();
    facts.file_error_text = file_error ? file_error->what() : "";
    facts.timeout_s = static_cast<int>(s.timeout.count());
    facts.interrupted_by = platform::interrupt_source();
    AcquisitionOutcome verdict = classify(facts);
    // The other disk's sectors are not in the map: incomplete, for that reason.
    if (!s.disk_changed.empty()) {
        verdict.verdict = Verdict::Incomplete;
        verdict.reason = s.disk_changed;
        verdict.exit_code = kExitResumeRefused;
        verdict.progress_word = "failed";
    }
    int rc = verdict.exit_code;
    if (file_error) note("%s", file_error->what());
    s.progress->finish(state.stored_sectors() * kSectorSize, sink.last_data(), verdict.progress_word, outcome.code);

    if (sink.ignored() > 0) note("%" PRId64 " block(s) outside the range or malformed were ignored", sink.ignored());
    if (passes.requests > 0)
        note("%" PRId64 " more request(s) in %d more pass(es) for the sectors still missing", passes.requests,
             passes.passes - 1);
    note("sectors: %" PRId64 " received (%" PRId64 " with a non-zero status byte), %" PRId64 " missing, of %" PRId64,
         good + bad, bad, not_read, count);

    const RequestCounts sent = requests_sent();
    session.read_requests = sent.reads - s.sent_before.reads;
    session.write_requests = sent.writes - s.sent_before.writes;
    session.end_utc = platform::utc_time_text();
    session.result = verdict.result_word();
    session.reason = verdict.reason;
    if (outcome.end == OperationEnd::Ended && !runs.empty())
        session.unit_result = s.unit_error ? *s.unit_error : outcome.code;
    session.bytes_received = (state.stored_sectors() - s.stored_before) * kSectorSize;
    session.seconds = std::chrono::duration<double>(Clock::now() - s.started).count();
    if (passes.requests > 0) {
        if (!session.note.empty()) session.note += "; ";
        session.note += std::to_string(passes.requests) + " more request(s) in " + std::to_string(passes.passes - 1) +
                        " more pass(es) for the sectors still missing";
    }
    rec.result = verdict.result_word();
    rec.reason = verdict.reason;
    rec.banner = verdict.banner();
    rec.unit_result = session.unit_result;

    // The digests: streamed ones are finished over the rest of the range; a
    // resumed image is read back whole. An acquisition that is to be
    // continued (interrupted, its image not written) is not hashed: a
    // --resume finishes it and hashes the whole image.
    const bool unfinished = outcome.end == OperationEnd::Interrupted || outcome.end == OperationEnd::TimedOut ||
                            file_error.has_value() || !s.disk_changed.empty();
    if (outcome.end == OperationEnd::Interrupted || file_error) {
        rec.hash_method = std::string("not computed: the acquisition ") +
                          (file_error ? "could not write the image" : "was interrupted") +
                          "; --resume completes it and hashes the whole image";
    } else {
        try {
            const int64_t read_back_bytes = s.ordered->finish();
            rec.hashes = s.pipeline->finish();
            sink.take_windows();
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
            rec.hash_method = std::string("not computed: ") + e.what();
            if (rc == kExitOk) rc = kExitFile;
        }
    }
    for (const auto& [name, hex] : rec.hashes) {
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
    fill_counts(rec, state);
    // Completes the image's files (an E01 gets its digests, trailer and error
    // list here), before the record names them.
    try {
        state.image().set_hashes(rec.hashes);
        state.image().set_bad_ranges(state.bad_ranges());
        state.close(!unfinished);
    } catch (const platform::FileError& e) {
        note("%s", e.what());
        rec.result = session.result = "incomplete";
        rec.reason = session.reason = std::string("the image could not be completed: ") + e.what();
        rec.banner = "INCOMPLETE: " + rec.reason;
        if (rc == kExitOk || rc == kExitBadSectors) rc = e.no_space() ? kExitNoSpace : kExitFile;
    } catch (const std::runtime_error& e) {
        note("the image could not be completed: %s", e.what());
        rec.result = session.result = "incomplete";
        rec.reason = session.reason = std::string("the image could not be completed: ") + e.what();
        rec.banner = "INCOMPLETE: " + rec.reason;
        if (rc == kExitOk || rc == kExitBadSectors) rc = kExitFile;
    }
    rec.files = existing_files(state);
    if (runs.empty()) note("nothing to request: the map has no sector left to read");
    else if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());

    // A damaged disk is verified as well: its good sectors.
    const bool verifiable = rc == kExitOk || rc == kExitBadSectors || rc == kExitIncomplete ||
                            (rc == kExitUnitResult && verdict.verdict == Verdict::Complete);
    if (o.verify && verifiable && !rec.hashes.empty()) {
        rec.verification = verify_acquisition(s);
        const VerificationRecord& v = *rec.verification;
        note("verification: %s (%s)", v.result.c_str(),
             v.hashes.empty() ? (std::to_string(v.compared) + " sectors compared, " + std::to_string(v.differing) +
                                 " different, " + std::to_string(v.not_received) + " not received, " +
                                 std::to_string(v.bad_not_compared) + " bad not compared")
                                    .c_str()
                              : digests_text(v.hashes).c_str());
        if (v.result != "match") rc = verification_exit(v);
    } else if (o.verify) {
        note("not verified: %s", rec.hashes.empty() ? "the acquisition has no digests"
                                                    : "the acquisition did not end with every sector it could read");
    }
    // The verification's reads count as this session's requests too.
    const RequestCounts after = requests_sent();
    session.read_requests = after.reads - s.sent_before.reads;
    session.write_requests = after.writes - s.sent_before.writes;
    session.library_requests = library_requests_since(s.library_before);
    rec.exit_code = rc;
    rec.files_written = files_written(s);
    if (!write_page(s) && rc == kExitOk) rc = kExitFile;
    rec.exit_code = rc;

    s.reserve.release();
    if (!s.save_record("at the end") && rc == kExitOk) rc = kExitFile;
    note("outcome: %s", rec.banner.c_str());
    note("record: '%s' and '%s', page '%s', log '%s'", record_json_path(o.output).c_str(),
         record_text_path(o.output).c_str(), page_path_for(o.output).c_str(), log_path_for(o.output).c_str());
    return rc;
}

// A resume is the same acquisition: every setting of the earlier session
// (in its record) stays unless given anew, and the session says which
// were kept and which changed.
Options with_earlier_settings(const Options& given) {
    Options o = given;
    if (!o.resume) return o;
    const nlohmann::ordered_json prev = load_previous_record(o.output).options;
    if (!prev.is_object()) return o;
    const nlohmann::ordered_json now = options_json(o);
    std::string kept, changed;
    for (const char* name : kCarriedOptions) {
        const std::string key = name == std::string("--hash")      ? "hash"
                                : name == std::string("--verify")  ? "verify"
                                : name == std::string("--timeout") ? "timeout_s"
                                                                   : "wait_ms";
        if (!prev.contains(key)) continue;
        const nlohmann::ordered_json& was = prev.at(key);
        const bool anew = std::find(o.given.begin(), o.given.end(), name) != o.given.end();
        if (anew) {
            if (now.at(key) != was) changed += (changed.empty() ? "" : ", ") + std::string(name) + " " + was.dump() +
                                               " -> " + now.at(key).dump();
            continue;
        }
        if (key == "hash" && was.is_string()) {
            if (was == "none") {
                o.hashes.clear();
            } else {
                std::string error;
                if (const auto list = zavtools::parse_digest_list(was.get<std::string>(), error)) o.hashes = *list;
            }
        } else if (key == "verify" && was.is_boolean()) {
            o.verify = was.get<bool>();
        } else if (key == "timeout_s") {
            o.timeout_s = was.is_number_integer() ? std::optional<int>(was.get<int>()) : std::nullopt;
        } else if (key == "wait_ms" && was.is_number_integer()) {
            o.wait_ms = was.get<int>();
        }
        kept += (kept.empty() ? "" : ", ") + std::string(name) + " " + was.dump();
    }
    o.carried_over = "settings of the earlier session kept: " + (kept.empty() ? std::string("none") : kept) +
                     (changed.empty() ? std::string() : "; changed on this command line: " + changed);
    note("%s", o.carried_over.c_str());
    return o;
}

}  // namespace

int cmd_read(const Options& given) {
    const Options o = with_earlier_settings(given);
    ReadPlan plan = plan_read(o);
    FileReservation files = std::move(plan.files);
    // The audit log from here on: every message, and the library's lines.
    if (o.log_on_stderr) audit_log::open_on_stderr();
    else audit_log::open(log_path_for(o.output), o.resume);
    audit_log::line("zavimage", "session started: " + o.command_line);
    int rc;
    {
        platform::StdoutCapture capture([](const std::string& line) {
            audit_log::line("library", line);
            library_log::observe(line);
        });
        try {
            LinkScope link;
            std::unique_ptr<ReadSession> session = prepare_read(o, std::move(plan));
            files.keep();
            run_read(*session);
            rc = finish_read(*session);
        } catch (const std::exception& e) {
            // main() says it on standard error; a child's standard error is its log already.
            if (!audit_log::is_on_stderr()) audit_log::line("zavimage", std::string("error: ") + e.what());
            audit_log::close();
            throw;
        }
    }
    audit_log::line("zavimage", "session ended, exit code " + std::to_string(rc));
    audit_log::close();
    return rc;
}

}  // namespace zavimage
