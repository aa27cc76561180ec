// zavimage read: one acquisition session in steps, each taking what the one
// before decided:
//   plan_read     the command line and the files alone, before anything is
//                 touched: range, the map a --resume continues, files that
//                 must not exist yet;
//   prepare_read  the unit, the image's files, the first record, the resume's
//                 check of the disk;
//   run_read      the requests for the runs still to read;
//   finish_read   outcome, digests, completing the image, the page, the
//                 verification and the last record.
#include "cli/commands.h"

#include <chrono>
#include <cinttypes>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZavAPI.h"
#include "acquire/library_workarounds.h"
#include "acquire/operation.h"
#include "acquire/passes.h"
#include "acquire/read_back.h"
#include "acquire/same_disk.h"
#include "acquire/sinks.h"
#include "acquire/unit_link.h"
#include "cli/command_support.h"
#include "errors.h"
#include "hash/hash_pipeline.h"
#include "hash/ordered_hash.h"
#include "image/image_state.h"
#include "image/space_reserve.h"
#include "platform/platform.h"
#include "report/html_page.h"
#include "report/map_svg.h"
#include "report/messages.h"
#include "report/progress.h"
#include "report/record.h"

#ifndef ZAVIMAGE_VERSION
#define ZAVIMAGE_VERSION "0"
#endif

namespace zavimage {
namespace {

using Clock = std::chrono::steady_clock;

AcquisitionRecord base_record(const Options& o, uint32_t unit_index, const UnitIdentity& unit, ImageState& state) {
    AcquisitionRecord r;
    r.tool_version = ZAVIMAGE_VERSION;
    // The exports carry no version; the library is built from the same tree.
    r.library_version = ZAVIMAGE_VERSION;
    r.command_line = o.command_line;
    r.case_fields = o.case_fields;
    r.unit_index = unit_index;
    r.unit = unit;
    r.first_lba = state.header().first_lba;
    r.sector_count = state.header().sector_count;
    r.sector_size = state.header().sector_size;
    r.layout = state.image().layout();
    r.files = state.image().files();
    r.map_path = ImageState::map_path_for(o.output);
    r.status_path = ImageState::status_path_for(o.output);
    return r;
}

void fill_counts(AcquisitionRecord& r, ImageState& state) {
    const SectorMap& m = state.received();
    r.good = m.count_in(SectorState::Good);
    r.bad = m.count_in(SectorState::Bad);
    r.unread = m.count_in(SectorState::NotRead);
    r.bad_ranges = state.bad_ranges();
}

// What the command line and the files decide before the unit is touched.
struct ReadPlan {
    uint32_t unit_index = 0;
    std::string map_path;
    std::string status_path;
    std::optional<ParsedMapfile> prior;  // the map of the acquisition a --resume continues
    int64_t lba = 0;
    int64_t count = 0;
};

ReadPlan plan_read(const Options& o) {
    ReadPlan plan;
    plan.unit_index = require_unit(o);
    if (o.output.empty()) throw ToolError(kExitUsage, "read needs -o IMAGE");
    const std::string& map_path = plan.map_path = ImageState::map_path_for(o.output);
    const std::string& status_path = plan.status_path = ImageState::status_path_for(o.output);

    std::optional<ParsedMapfile>& prior = plan.prior;
    int64_t& lba = plan.lba = o.lba.value_or(0);
    int64_t& count = plan.count = o.count.value_or(0);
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
        lba = h.first_lba;
        count = h.sector_count;
    } else {
        if (!o.count) throw ToolError(kExitUsage, "read needs --count C (or --resume with an existing map)");
        check_range(lba, count);
        ImageLayout layout;
        layout.path = o.output;
        layout.bytes = count * kSectorSize;
        layout.split_bytes = o.split_bytes;
        parse_format_name(o.format, layout.format);
        std::vector<std::string> paths = image_files(layout);
        for (const std::string& p : {map_path, status_path, record_json_path(o.output), record_text_path(o.output),
                                     SpaceReserve::path_for(o.output), o.output + ".html"})
            paths.push_back(p);
        for (const std::string& p : paths)
            if (!o.force && platform::file_exists(p))
                throw ToolError(kExitFile, "'" + p + "' exists: --resume continues that run, --force starts over");
    }
    check_range(lba, count);
    return plan;
}

// The image's files: a new image, or the one a resume continues.
ImageState open_state(const Options& o, const ReadPlan& plan, const UnitIdentity& unit) {
    const std::optional<ParsedMapfile>& prior = plan.prior;
    const int64_t lba = plan.lba, count = plan.count;
    if (prior) {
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
}

// One session of an acquisition, from its first record to its last.
struct ReadSession {
    ReadSession(const Options& options, ReadPlan read_plan, UnitIdentity identity)
        : o(options), plan(std::move(read_plan)), unit(std::move(identity)), reserve(o.output),
          state(open_state(o, plan, unit)), timeout(timeout_of(o, kDefaultTimeoutS)) {}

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

    // What run_read leaves for finish_read.
    std::vector<SectorRun> runs;
    int64_t stored_before = 0;
    Clock::time_point started;
    std::unique_ptr<Progress> progress;
    std::unique_ptr<HashPipeline> pipeline;
    std::unique_ptr<OrderedHash> ordered;
    std::unique_ptr<ReadSink> sink;
    OperationOutcome outcome{OperationEnd::Ended, ZAV_STATUS_OK};
    RetryReport retries;
    std::optional<platform::FileError> file_error;
};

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

    auto s = std::make_unique<ReadSession>(o, std::move(plan), unit);
    ImageState& state = s->state;
    AcquisitionRecord& rec = s->rec;
    rec = base_record(o, unit_index, unit, state);
    if (s->plan.prior) {
        // A resume continues the same acquisition: the earlier sessions stay,
        // and so do the case fields unless given again.
        PreviousRecord prev = load_previous_record(o.output);
        rec.sessions = std::move(prev.sessions);
        for (auto [mine, theirs] : {std::pair{&rec.case_fields.case_number, &prev.case_fields.case_number},
                                    std::pair{&rec.case_fields.evidence, &prev.case_fields.evidence},
                                    std::pair{&rec.case_fields.examiner, &prev.case_fields.examiner},
                                    std::pair{&rec.case_fields.description, &prev.case_fields.description},
                                    std::pair{&rec.case_fields.notes, &prev.case_fields.notes}})
            if (mine->empty()) *mine = *theirs;
    }
    rec.sessions.push_back({});
    SessionRecord& session = rec.sessions.back();
    session.start_utc = platform::utc_time_text();
    session.result = "running";
    fill_counts(rec, state);
    // Written before the unit is asked for anything: a place where the record
    // cannot be written stops the run here.
    write_record(o.output, rec);

    if (s->plan.prior) {
        try {
            check_same_disk(state, s->timeout, session.note);
            note("%s", session.note.c_str());
        } catch (const ToolError& e) {
            session.result = "refused";
            session.note = e.what();
            session.end_utc = platform::utc_time_text();
            rec.result = "refused";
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
    s.pipeline = std::make_unique<HashPipeline>(o.hashes);
    s.ordered = std::make_unique<OrderedHash>(*s.pipeline, state, !s.plan.prior);
    s.sink = std::make_unique<ReadSink>(state, *s.progress, *s.ordered);
    OperationOutcome& outcome = s.outcome;
    ReadSink& sink = *s.sink;
    const auto timeout = s.timeout;
    RetryReport& retries = s.retries;
    std::optional<platform::FileError>& file_error = s.file_error;
    SpaceReserve& reserve = s.reserve;
    std::optional<uint32_t> unit_error;
    // Blocks left from before this process do not exist; clear anyway so
    // that only this run's data can arrive.
    RemoveAllBlocks();
    try {
        for (const SectorRun& r : runs) {
            if (platform::interrupt_requested()) {
                outcome = {OperationEnd::Interrupted, GetStatus()};
                break;
            }
            outcome = read_run(r, sink, state, timeout, retries);
            if (outcome.end != OperationEnd::Ended || outcome.code == ZAV_STATUS_CANCELLED) break;
            // A unit error ends this run only: the next runs may well be readable.
            if (outcome.code != ZAV_STATUS_OK) unit_error = outcome.code;
        }
        if (outcome.end == OperationEnd::Ended && outcome.code == ZAV_STATUS_OK && unit_error)
            outcome.code = *unit_error;
    } catch (const platform::FileError& e) {
        // The image could not take more (a full disk, most often); what was
        // stored before stays, and the map below says exactly what.
        file_error = e;
        if (e.no_space()) reserve.release();
    }
    try {
        state.save();
    } catch (const platform::FileError& e) {
        note("the map could not be saved: %s (the map on disk is the last one saved, still valid)", e.what());
        if (!file_error) file_error = e;
    }
}

// The page beside the image: IMAGE.html. Returns false when it cannot be written.
bool write_page(ReadSession& s, const std::string& word) {
    const Options& o = s.o;
    const int64_t lba = s.plan.lba, count = s.plan.count;
    ImageState& state = s.state;
    const AcquisitionRecord& rec = s.rec;
    const UnitIdentity& unit = s.unit;
    const uint32_t unit_index = s.plan.unit_index;
    const OperationOutcome& outcome = s.outcome;
    const SectorMap& map = state.saved();
    const int64_t good = map.count_in(SectorState::Good);
    const int64_t bad = map.count_in(SectorState::Bad);
    const int64_t not_read = map.count_in(SectorState::NotRead);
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
    try {
        platform::write_whole_file(html_path, render_image_html("Acquisition of " + o.output, page,
                                                      render_map_svg(drawn_range(map, kSectorSize),
                                                                     "Map of " + o.output)));
    } catch (const platform::FileError& e) {
        note("cannot write the page '%s': %s", html_path.c_str(), e.what());
        return false;
    }
    return true;
}

int finish_read(ReadSession& s) {
    const Options& o = s.o;
    const int64_t lba = s.plan.lba, count = s.plan.count;
    const std::optional<ParsedMapfile>& prior = s.plan.prior;
    const auto timeout = s.timeout;
    const std::string& map_path = s.plan.map_path;
    ImageState& state = s.state;
    AcquisitionRecord& rec = s.rec;
    SessionRecord& session = s.session();
    const OperationOutcome& outcome = s.outcome;
    const std::vector<SectorRun>& runs = s.runs;
    const RetryReport& retries = s.retries;
    const std::optional<platform::FileError>& file_error = s.file_error;
    Progress& progress = *s.progress;
    ReadSink& sink = *s.sink;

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
    if (outcome.end == OperationEnd::Ended && !runs.empty()) session.unit_result = outcome.code;
    session.bytes_received = (state.stored_sectors() - s.stored_before) * kSectorSize;
    session.seconds = std::chrono::duration<double>(Clock::now() - s.started).count();
    if (retries.requests > 0) {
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
            const int64_t read_back_bytes = s.ordered->finish();
            rec.hashes = s.pipeline->finish();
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
    // Completes the image's files (an E01 gets its digests, trailer and error
    // list here), before the record names them.
    try {
        state.image().set_hashes(rec.hashes);
        state.image().set_bad_ranges(rec.bad_ranges);
        state.close();
        rec.files = state.image().files();
    } catch (const platform::FileError& e) {
        note("%s", e.what());
        rec.result = session.result = "failed";
        if (rc == kExitOk) rc = e.no_space() ? kExitNoSpace : kExitFile;
    } catch (const std::runtime_error& e) {
        note("the image could not be completed: %s", e.what());
        rec.result = session.result = "failed";
        if (rc == kExitOk) rc = kExitFile;
    }
    if (!write_page(s, word) && rc == kExitOk) rc = kExitFile;
    if (runs.empty()) note("nothing to request: the map has no sector left to read");
    else if (outcome.end == OperationEnd::Ended) note("result code %s", result_text(outcome.code).c_str());

    if (o.verify && rc == kExitOk) {
        note("verifying: reading LBA %" PRId64 "..%" PRId64 " again", lba, lba + count - 1);
        rec.verification = read_back(o.hashes, lba, count, rec.hashes, o.progress_fd, timeout);
        note("verification: %s (%s)", rec.verification->result.c_str(), digests_text(rec.verification->hashes).c_str());
        rc = verification_exit(*rec.verification);
    } else if (o.verify) {
        note("not verified: the acquisition did not end complete");
    }

    s.reserve.release();
    if (!s.save_record("at the end") && rc == kExitOk) rc = kExitFile;
    note("record: '%s' and '%s'", record_json_path(o.output).c_str(), record_text_path(o.output).c_str());
    return rc;
}

}  // namespace

int cmd_read(const Options& o) {
    ReadPlan plan = plan_read(o);
    LinkScope link;
    std::unique_ptr<ReadSession> session = prepare_read(o, std::move(plan));
    run_read(*session);
    return finish_read(*session);
}

}  // namespace zavimage
