/*
 * Keeps a table of the acquisitions in one folder: finished ones are found by their records on
 * disk, new ones run as child processes. start and resume check a request and build the child's
 * arguments, launch starts it, and a reader thread follows its progress until it ends, then reads
 * back what it left. These threads and the callers share the entries under m_mu, while records and
 * maps are read from disk without it. changed() raises the version that wait_for_change waits on,
 * and snapshot gives the new state as JSON.
 */
#include "serve/acquisition_table.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "acquire/planned_files.h"
#include "digest.h"
#include "image/block_slice.h"
#include "image/ewf_sink.h"
#include "image/image_state.h"
#include "cli/multi_unit.h"
#include "report/audit_log.h"
#include "report/record.h"
#include "serve/served_files.h"

namespace zavimage::serve {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One acquisition, started here or found by scan. The table holds it by unique_ptr, so its address
// stays the same while m_entries grows; the reader thread's plain pointer relies on that. Once it
// is in the table, its changing fields are used under m_mu, apart from the reader's blocking read
// of the pipe and the join of that thread.
struct AcquisitionTable::Entry {
    std::string name;
    uint32_t unit_index = 0;
    UnitIdentity unit;
    bool unit_known = false;  // from our own start or from the map's identification
    int64_t lba = 0, count = 0;
    std::string format = "raw";
    CaseFields case_fields;

    bool ours = false;       // started by this server
    bool running = false;
    bool cancel_requested = false;
    platform::ChildProcess child;
    // Must be joined before the entry is destroyed, because destroying a joinable std::thread
    // terminates the program. The table's destructor and resume both do so.
    std::thread reader;
    std::map<std::string, std::string> progress;  // the latest progress line
    // Set by follow once the child has ended; an entry that scan found has none.
    std::optional<int> exit;

    // While this is false, describe takes the sector counts from the record, or counts the whole
    // range as unread.
    bool have_map = false;
    MapSummary map;
    Json record;             // the record as last read; null when there is none
    std::vector<std::pair<std::string, std::string>> files;  // kind, name of those that exist
    std::string error;       // why it ended without a record, or the log's last error line
    // The names of every file it writes, in lower case (Windows' names are
    // the same in any case): held from its start while it runs.
    std::vector<std::string> writes;
};

namespace {

// The parameter is unsigned char because tolower is undefined for negative values, which the bytes
// of UTF-8 text would be where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// What an acquisition NAME writes in dir, as the child plans it.
std::vector<PlannedFile> files_of(const fs::path& dir, const std::string& name, const std::string& format,
                                  int64_t count) {
    ImageLayout layout;
    layout.path = utf8_of(dir / path_from_utf8(name));
    // start refuses a count above INT64_MAX / kSectorSize before it calls this, so that the
    // product fits.
    layout.bytes = count * kSectorSize;
    parse_format_name(format, layout.format);
    return planned_files(layout, true);
}

std::string name_in_folder(const std::string& path) { return utf8_of(path_from_utf8(path).filename()); }

// The files of an acquisition that the page links to, by their kind.
const std::pair<const char*, const char*> kServedKinds[] = {
    {"record", ".json"}, {"text", ".txt"}, {"report", ".html"}, {"map", ".map"}, {"log", ".log.gz"}};

std::string content_type_of(const std::string& kind) {
    if (kind == "record") return "application/json; charset=utf-8";
    if (kind == "report") return "text/html; charset=utf-8";
    return "text/plain; charset=utf-8";
}

// Gives nothing for a symbolic link, anything but a regular file, a file over the limit (16 MiB
// unless the caller asks for more) or one that can't be opened. A failed file_size returns the
// largest value of its type, so it counts as over the limit too. An empty file gives an empty
// string, not nullopt.
std::optional<std::string> read_small_file(const fs::path& p, size_t limit = 16u << 20) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec)) || !fs::is_regular_file(p, ec) || fs::file_size(p, ec) > limit)
        return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns null unless the file holds a JSON object whose "record" names an acquisition. The
// records of writes carry "zavimage write record" there, so they are not taken for acquisitions.
// Parsing with exceptions off turns broken text into a discarded value instead of a throw.
Json read_record(const fs::path& p) {
    const auto text = read_small_file(p);
    if (!text) return nullptr;
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("record", "") != "zavimage acquisition record") return nullptr;
    return j;
}

// What is on disk of one acquisition: its record, map and files.
struct DiskState {
    Json record;
    std::optional<ParsedMapfile> map;
    std::vector<std::pair<std::string, std::string>> files;
    std::string last_error;
};

// without_record: whether the rest is wanted when there is no record (why a child ended).
DiskState read_disk_state(const fs::path& dir, const std::string& name, LastErrors& errors, bool without_record) {
    DiskState d;
    d.record = read_record(dir / (name + ".json"));
    if (d.record.is_null() && !without_record) return d;
    // Maps may be up to 256 MiB. One that is too large or does not parse is treated like a missing
    // one, and the record and files are still returned.
    if (const auto text = read_small_file(dir / (name + ".map"), 256u << 20)) {
        ParsedMapfile m;
        std::string error;
        if (parse_mapfile(*text, m, error)) d.map = std::move(m);
    }
    std::error_code ec;
    // symlink_status does not follow links, so a link with a matching name is not listed.
    for (const auto& [kind, ext] : kServedKinds)
        if (fs::is_regular_file(fs::symlink_status(dir / (name + ext), ec))) d.files.emplace_back(kind, name + ext);
    d.last_error = errors.of(dir / (name + ".log.gz"));
    return d;
}

// An argument of the offered command as the system's shell takes it: a
// Windows path (with its backslashes) in double quotes for cmd.exe, which
// knows no single quotes; otherwise in single quotes for a POSIX shell.
std::string shell_quoted(const std::string& a) {
    // An argument made only of these characters goes out bare. An empty one must be quoted, or it
    // would vanish from the command; it ends up as a pair of single quotes.
    if (!a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._+-/:=") ==
                          std::string::npos)
        return a;
    if (a.find('\\') != std::string::npos && a.find('"') == std::string::npos) return "\"" + a + "\"";
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Throws invalid_argument, whose text start hands back as its error. The limit counts bytes, not
// characters, and exactly 65536 still passes.
void check_case_text(const char* what, const std::string& v) {
    if (v.size() > 65536) throw std::invalid_argument(std::string(what) + ": longer than 65536 bytes");
    if (!is_valid_utf8(v)) throw std::invalid_argument(std::string(what) + ": not valid UTF-8 text");
}

}  // namespace

AcquisitionTable::AcquisitionTable(fs::path dir, std::string exe) : m_dir(std::move(dir)), m_exe(std::move(exe)) {}

// Interrupts the children first, since a reader thread returns only after its child has ended. The
// threads are then joined without m_mu: follow takes that lock for its last update, and holding it
// here would block both for good.
AcquisitionTable::~AcquisitionTable() {
    cancel_all();
    std::vector<Entry*> all;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (auto& e : m_entries) all.push_back(e.get());
    }
    for (Entry* e : all)
        if (e->reader.joinable()) e->reader.join();
}

// The caller must hold m_mu. The pointer is good only while the lock is held, as resume can take
// an entry out of the table. Names are compared exactly, case included.
AcquisitionTable::Entry* AcquisitionTable::find(const std::string& name) {
    for (auto& e : m_entries)
        if (e->name == name) return e.get();
    return nullptr;
}

// Call with m_mu held and after the change itself, so that a woken waiter sees the new state.
void AcquisitionTable::changed() {
    ++m_version;
    m_cv.notify_all();
}

uint64_t AcquisitionTable::version() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_version;
}

// Returns at once if the version already differs from seen, otherwise at the next change or at the
// timeout, when it returns seen again. A caller that passes each result as the next seen misses no
// change made between two calls.
uint64_t AcquisitionTable::wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait_for(lock, timeout, [&] { return m_version != seen; });
    return m_version;
}

// Adds the acquisitions whose records are in the folder but not yet in the table; entries already
// there are left as they are. The names are sorted first because a directory is listed in no fixed
// order.
void AcquisitionTable::scan() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop just ends.
    // increment sets ec anew, so a failed status query on one file does not stop the walk.
    for (fs::directory_iterator it(m_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (p.extension() != ".json" || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string name = utf8_of(p.stem());
        std::string why;
        if (is_plain_name(name, why)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (find(name)) continue;
        }
        // A folder's stray .json (no record) is looked at again on every
        // scan: its log is not read for it.
        DiskState d = read_disk_state(m_dir, name, m_log_errors, false);
        if (d.record.is_null()) continue;
        auto e = std::make_unique<Entry>();
        e->name = name;
        const Json& range = d.record["range"];
        e->lba = range.value("first_lba", int64_t{0});
        e->count = range.value("sector_count", int64_t{0});
        e->format = d.record["image"].value("format", "raw");
        e->unit_index = d.record["unit"].value("index", 0u);
        // The unit's identity comes from the map's header. Without a map unit_known stays false,
        // and unit_of then returns nothing for this entry.
        if (d.map) {
            e->unit = d.map->header.unit;
            e->unit_known = true;
            e->have_map = true;
            e->map = summarize_map(d.map->map, kMapCells);
        }
        e->record = std::move(d.record);
        e->files = std::move(d.files);
        e->error = std::move(d.last_error);
        // The lock was released while the disk was read, so the name is looked up a second time:
        // start may have added it meanwhile, and a name must not be in the table twice.
        std::lock_guard<std::mutex> lock(m_mu);
        if (find(name)) continue;
        m_entries.push_back(std::move(e));
        changed();
    }
}

// Serves a name only if it is an acquisition's name plus one of the served endings and is no
// acquisition's image. The loop does not stop at the first match, because another entry's image
// may bear the same name: a raw acquisition called "x.map" writes an image with the name that "x"
// uses for its map. Images are compared in lower case, as Windows would. The file itself is looked
// at only after the lock is released.
std::optional<ServedFile> AcquisitionTable::served_file(const std::string& name, std::string& error) {
    std::string kind;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& e : m_entries) {
            for (const auto& [k, ext] : kServedKinds)
                if (name == e->name + ext) kind = k;
            // No acquisition's image, whatever its name ends with.
            for (const PlannedFile& f : files_of(m_dir, e->name, e->format, e->count))
                if ((f.role == FileRole::Image || f.role == FileRole::EwfSegment || f.role == FileRole::WorkingCopy) &&
                    lower(name_in_folder(f.path)) == lower(name)) {
                    error = "not served: an image of '" + e->name + "'";
                    return std::nullopt;
                }
        }
    }
    if (kind.empty()) {
        error = "not served: only the records, reports, maps and logs of this folder's acquisitions are";
        return std::nullopt;
    }
    return resolve_served_file(m_dir, name, content_type_of(kind), error);
}

// The answer can be out of date as soon as the lock is released; launch tests the same thing again
// under the lock it starts the child with.
bool AcquisitionTable::unit_busy(const UnitIdentity& unit) {
    std::lock_guard<std::mutex> lock(m_mu);
    for (const auto& e : m_entries)
        if (e->running && e->unit == unit) return true;
    return false;
}

// Returns a copy, so the caller can use it without the lock.
std::optional<UnitIdentity> AcquisitionTable::unit_of(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mu);
    const Entry* e = find(name);
    if (!e || !e->unit_known) return std::nullopt;
    return e->unit;
}

// Checks what can be known before a child exists, then builds the entry and the arguments and
// leaves the rest to launch. On false, error holds text for the user and no child was started.
bool AcquisitionTable::start(const StartRequest& r, std::string& error) {
    std::string why;
    if (!is_plain_name(r.name, why)) {
        error = "the image name must be " + why;
        return false;
    }
    ImageFormat format;
    if (!parse_format_name(r.format, format)) {
        error = "the format is raw or ewf";
        return false;
    }
    // The order matters: with count known to be positive, INT64_MAX - count can't overflow. Past
    // this test, both lba + count and count * kSectorSize fit in int64_t.
    if (r.count <= 0 || r.lba < 0 || r.lba > INT64_MAX - r.count || r.count > INT64_MAX / kSectorSize) {
        error = "the range needs a first sector from 0 and a count from 1";
        return false;
    }
    // Compares by subtraction, which can't overflow here. On a disk of 1000 sectors, 100 from
    // sector 900 pass, 101 are refused with "at most 100", and a start at sector 1000 gets "there
    // is none". If the disk's size was not given, the range is not checked against it.
    if (r.disk_sectors && (r.lba >= *r.disk_sectors || r.count > *r.disk_sectors - r.lba)) {
        error = "the disk has " + std::to_string(*r.disk_sectors) + " sectors: from sector " + std::to_string(r.lba) +
                (r.lba >= *r.disk_sectors ? " there is none" : " at most " + std::to_string(*r.disk_sectors - r.lba));
        return false;
    }
    if (r.hashes != "none") {
        if (!zavtools::parse_digest_list(r.hashes, why)) {
            error = "hashes: " + why;
            return false;
        }
    }
    try {
        check_case_text("case", r.case_fields.case_number);
        check_case_text("evidence", r.case_fields.evidence);
        check_case_text("examiner", r.case_fields.examiner);
        check_case_text("description", r.case_fields.description);
        check_case_text("notes", r.case_fields.notes);
    } catch (const std::invalid_argument& e) {
        error = e.what();
        return false;
    }
    if (format == ImageFormat::Ewf) {
        // Found out here, not by a child that fails once started.
        try {
            check_ewf_case_fields(r.case_fields);
        } catch (const std::exception& e) {
            error = std::string(e.what()) + " (an E01 header holds no line breaks or tabs)";
            return false;
        }
    }
    // Every file it would write must be free: the child takes them all
    // exclusively before its first byte and would end on the first taken.
    std::error_code ec;
    std::vector<std::string> writes;
    for (const PlannedFile& f : files_of(m_dir, r.name, r.format, r.count)) {
        const std::string file = name_in_folder(f.path);
        // symlink_status makes a dangling link count as taken too; plain exists would follow it
        // and find nothing.
        if (fs::exists(fs::symlink_status(m_dir / path_from_utf8(file), ec))) {
            error = "'" + r.name + "' would write " + file + ", which exists in this folder";
            return false;
        }
        writes.push_back(lower(file));
    }

    // Still private to this call, so it is filled without the lock; launch puts it in the table.
    auto e = std::make_unique<Entry>();
    e->name = r.name;
    e->unit_index = r.unit_index;
    e->unit = r.unit;
    e->unit_known = true;
    e->lba = r.lba;
    e->count = r.count;
    e->format = r.format;
    e->case_fields = r.case_fields;
    e->writes = std::move(writes);

    // Each value is an element of its own and passes through no shell here, so spaces and quotes
    // in paths or case texts need no quoting, unlike in the command that describe offers.
    std::vector<std::string> args = {"read", "--unit", std::to_string(r.unit_index), "--unit-identity",
                                     encode_identity(r.unit), "--lba", std::to_string(r.lba), "--count",
                                     std::to_string(r.count), "-o", utf8_of(m_dir / r.name), "--format", r.format,
                                     "--hash", r.hashes};
    if (r.verify) args.push_back("--verify");
    const std::pair<const char*, const std::string*> fields[] = {
        {"--case", &r.case_fields.case_number}, {"--evidence", &r.case_fields.evidence},
        {"--examiner", &r.case_fields.examiner}, {"--description", &r.case_fields.description},
        {"--notes", &r.case_fields.notes}};
    for (const auto& [opt, value] : fields)
        if (!value->empty()) args.insert(args.end(), {opt, *value});
    return launch(std::move(e), std::move(args), error);
}

// Runs a finished acquisition again over its old range and format, with the unit index and
// identity given now. It works in three steps: check the entry and copy what is needed under the
// lock, take the old entry out under a second lock, then join its thread and hand a new entry to
// launch.
bool AcquisitionTable::resume(const std::string& name, uint32_t unit_index, const UnitIdentity& unit,
                              std::string& error) {
    std::vector<std::string> args;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        Entry* e = find(name);
        if (!e) {
            error = "no acquisition '" + name + "'";
            return false;
        }
        if (e->running) {
            error = "'" + name + "' is running";
            return false;
        }
        if (!e->have_map) {
            error = "'" + name + "' has no map to continue from";
            return false;
        }
        for (const auto& other : m_entries)
            if (other->running && other->unit == unit) {
                error = "the unit is imaging '" + other->name + "'";
                return false;
            }
        // Built while the lock is held, as e may not be used after it. The digests, --verify and
        // the case fields are not passed again.
        args = {"read", "--unit", std::to_string(unit_index), "--unit-identity", encode_identity(unit),
                "--lba", std::to_string(e->lba), "--count", std::to_string(e->count), "-o",
                utf8_of(m_dir / name), "--format", e->format, "--resume"};
    }
    // The finished entry makes room for the running one of the same name.
    std::unique_ptr<Entry> old;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& p) { return p->name == name; });
        // The lock was free for a moment, so another request may have taken out or restarted this
        // entry since the first check.
        if (it == m_entries.end() || (*it)->running) {
            error = "'" + name + "' changed meanwhile";
            return false;
        }
        old = std::move(*it);
        m_entries.erase(it);
    }
    // The join is short: running was seen false under the lock, and follow sets it in its last
    // locked section. Without it, destroying old would terminate the program.
    if (old->reader.joinable()) old->reader.join();
    auto e = std::make_unique<Entry>();
    e->name = name;
    e->unit_index = unit_index;
    e->unit = unit;
    e->unit_known = true;
    e->lba = old->lba;
    e->count = old->count;
    e->format = old->format;
    for (const PlannedFile& f : files_of(m_dir, name, e->format, e->count)) e->writes.push_back(lower(name_in_folder(f.path)));
    // Carries the old summary over, so the page goes on showing the sectors already read until
    // refresh_maps reads the map of the new run.
    e->have_map = old->have_map;
    e->map = old->map;
    // launch marks the entry as ours, and for those describe shows case_fields and not the
    // record's case, so they must be filled from the old record here.
    if (old->record.is_object() && old->record.contains("case")) {
        const Json& c = old->record["case"];
        e->case_fields = {c.value("case_number", ""), c.value("evidence", ""), c.value("examiner", ""),
                          c.value("description", ""), c.value("notes", "")};
    }
    return launch(std::move(e), std::move(args), error);
}

bool AcquisitionTable::launch(std::unique_ptr<Entry> e, std::vector<std::string> args, std::string& error) {
    // Cancelled by closing the control pipe, which also happens when this
    // server ends in any way: no acquisition goes on unwatched.
    // The child's standard error is NAME.log.gz, its audit log: it writes
    // its timed lines there itself (--log-on-stderr), as a gzip stream.
    args.insert(args.end(), {"--progress-fd", platform::ChildProcess::kProgressFdToken, "--control-fd",
                             platform::ChildProcess::kControlFdToken, "--log-on-stderr"});
    // Held from the checks to the insertion, so two requests at the same time can't both pass and
    // start on one unit or one set of files. On a failure the new entry is dropped and the table
    // is unchanged.
    std::lock_guard<std::mutex> lock(m_mu);
    if (find(e->name)) {
        error = "'" + e->name + "' is already in the table";
        return false;
    }
    for (const auto& other : m_entries) {
        if (!other->running) continue;
        if (other->unit == e->unit) {
            error = "the unit is imaging '" + other->name + "' already";
            return false;
        }
        // Two acquisitions at once never share a file: an E01 "y" and a
        // raw "y.E02", or an E01 "x" and a raw "x.E01".
        for (const std::string& f : e->writes)
            if (std::find(other->writes.begin(), other->writes.end(), f) != other->writes.end()) {
                error = "'" + e->name + "' would write " + f + ", which '" + other->name + "' writes";
                return false;
            }
    }
    // Looked up before args is moved into the child below.
    const bool resumed = std::find(args.begin(), args.end(), "--resume") != args.end();
    try {
        const std::string log = utf8_of(m_dir / (e->name + ".log.gz"));
        // A run that was killed can leave a cut gzip member at the end of the log. It is trimmed
        // before the next run adds to the file, since a reader would stop at the broken member and
        // not reach what follows.
        if (resumed) audit_log::trim_to_whole_members(log);
        e->child = platform::ChildProcess::start(m_exe, std::move(args), log, resumed);
    } catch (const std::exception& x) {
        error = x.what();
        return false;
    }
    e->ours = true;
    e->running = true;
    Entry* raw = e.get();
    m_entries.push_back(std::move(e));
    // Started once the entry is in the table. m_mu is still held here, so the thread's first
    // update waits until launch has finished with the entry.
    raw->reader = std::thread([this, raw] { follow(raw); });
    changed();
    return true;
}

// Body of an entry's reader thread. It reads progress until the pipe closes, waits for the child's
// exit, reads what is on disk and publishes it all in one locked step. The blocking parts run
// without m_mu, so a slow child does not hold up the table.
void AcquisitionTable::follow(Entry* e) {
    std::string pending;
    char buf[4096];
    size_t n;
    while ((n = e->child.read_progress(buf, sizeof buf)) > 0) {
        pending.append(buf, n);
        size_t nl;
        std::string last;
        // Of the whole lines in one read only the last is kept, as each replaces the one before; a
        // cut line stays in pending. If a read brings lines A and B and the start of C, B is
        // published and C waits for its rest.
        while ((nl = pending.find('\n')) != std::string::npos) {
            last = pending.substr(0, nl);
            pending.erase(0, nl + 1);
        }
        if (!last.empty()) {
            auto fields = parse_progress_line(last);
            std::lock_guard<std::mutex> lock(m_mu);
            e->progress = std::move(fields);
            changed();
        }
    }
    // The pipe closes when the child ends (or closes it); wait for its exit
    // without holding the table, a little at a time.
    for (;;) {
        {
            // Polled under the lock because cancel and cancel_all use the same child from other
            // threads.
            std::lock_guard<std::mutex> lock(m_mu);
            if (e->child.poll()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read while the entry still counts as running, so resume refuses it until the final state is
    // in place. The log's last error is wanted even without a record, to say why the child ended.
    DiskState d = read_disk_state(m_dir, e->name, m_log_errors, true);
    std::lock_guard<std::mutex> lock(m_mu);
    // Relies on poll giving the status again after it has once reported the end: the test below
    // dereferences exit.
    e->exit = e->child.poll();
    e->running = false;
    e->record = std::move(d.record);
    e->files = std::move(d.files);
    // If no map could be read, the last summary stays.
    if (d.map) {
        e->have_map = true;
        e->map = summarize_map(d.map->map, kMapCells);
    }
    // The log's last error line comes first. The exit status stands in for it only when there is
    // no such line, the status is not 0 and no record was left.
    e->error = d.last_error;
    if (e->error.empty() && *e->exit != 0 && e->record.is_null())
        e->error = "zavimage ended with exit status " + std::to_string(*e->exit) + " before it wrote a record";
    changed();
}

// Only asks the child to stop. The entry stays running, shown as "cancelling", until follow sees
// the child end; the client's name goes along in the reason sent.
bool AcquisitionTable::cancel(const std::string& name, const std::string& client, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mu);
    Entry* e = find(name);
    if (!e || !e->running) {
        error = "'" + name + "' is not running";
        return false;
    }
    e->cancel_requested = true;
    e->child.interrupt("from the lab page by " + client);
    changed();
    return true;
}

// Leaves out those already cancelled, so the reason sent first stands, and does not wait for the
// children to end.
void AcquisitionTable::cancel_all() {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& e : m_entries)
        if (e->running && !e->cancel_requested) {
            e->cancel_requested = true;
            e->child.interrupt("by the lab server, which was stopping");
        }
    changed();
}

// Takes the names under the lock, then reads and parses each map without it, as maps can be large.
// Each entry is looked up again afterwards, because it may have ended or been taken out meanwhile;
// the final map of an ended one is set by follow.
void AcquisitionTable::refresh_maps() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& e : m_entries)
            if (e->running) names.push_back(e->name);
    }
    for (const std::string& name : names) {
        const auto text = read_small_file(m_dir / (name + ".map"), 256u << 20);
        if (!text) continue;
        ParsedMapfile m;
        std::string why;
        if (!parse_mapfile(*text, m, why)) continue;  // caught between two writes: the next turn reads it
        MapSummary s = summarize_map(m.map, kMapCells);
        std::lock_guard<std::mutex> lock(m_mu);
        Entry* e = find(name);
        if (!e || !e->running) continue;
        // An unchanged map must not raise the version, or each turn would wake the waiting callers
        // for nothing.
        if (e->have_map && e->map.cells == s.cells && e->map.good == s.good && e->map.bad == s.bad) continue;
        e->have_map = true;
        e->map = std::move(s);
        changed();
    }
}

// Builds what the page shows of one entry from three sources: the live progress line, the map's
// summary and the record. The caller must hold m_mu, as snapshot does.
Json AcquisitionTable::describe(const Entry& e) const {
    Json j;
    j["name"] = e.name;
    j["unit"] = {{"index", e.unit_index}, {"zav_text1", e.unit.zav_text1}, {"zav_text2", e.unit.zav_text2}};
    j["first_lba"] = e.lba;
    j["count"] = e.count;
    j["format"] = e.format;
    j["running"] = e.running;
    const Json& rec = e.record;
    std::string state;
    // The pass after the read: its progress is its own, the read's stays whole.
    const auto phase = e.progress.find("phase");
    const bool verifying = e.running && phase != e.progress.end() && phase->second == "verify";
    if (e.running) {
        // A requested cancel outranks what the child reports, and before the first progress line
        // the state is "starting".
        const auto it = e.progress.find("status");
        state = e.cancel_requested ? "cancelling"
                : verifying        ? "verifying"
                : it == e.progress.end() ? "starting"
                                         : it->second;
    } else if (rec.is_object()) {
        state = rec.value("result", "unknown");
        // A record left at "running" with no child of ours on it: its
        // process was killed or crashed before it could write the end.
        if (state == "running") state = "interrupted";
    } else {
        state = "failed";
    }
    j["state"] = state;
    // A missing key, or a value that is not a number, gives 0.
    auto num = [&](const char* key) -> double {
        const auto it = e.progress.find(key);
        return it == e.progress.end() ? 0.0 : std::atof(it->second.c_str());
    };
    const double bytes = num("bytes"), total = num("total");
    j["bytes"] = bytes;
    j["total"] = total;
    j["rate"] = num("rate");
    // -1 stands for no estimate, since 0 would mean finished.
    j["eta"] = e.progress.count("eta") ? num("eta") : -1.0;
    int64_t good = e.map.good, bad = e.map.bad, unread = e.map.unread;
    // The map's counts come first, then the record's; with neither, the whole range counts as
    // unread.
    if (!e.have_map && rec.is_object() && rec.contains("sectors")) {
        good = rec["sectors"].value("good", int64_t{0});
        bad = rec["sectors"].value("bad", int64_t{0});
        unread = rec["sectors"].value("unread", int64_t{0});
    }
    if (!e.have_map && !rec.is_object()) unread = e.count;
    j["good"] = good;
    j["bad"] = bad;
    j["unread"] = unread;
    // Bad sectors count as done: of 1000 sectors, 940 good and 10 bad make 95 percent. A count of
    // 0 gives 0 instead of a division by zero.
    double percent = e.count > 0 ? 100.0 * static_cast<double>(good + bad) / static_cast<double>(e.count) : 0.0;
    // The progress line can be ahead of the map last read, so the larger value wins: 960 of 1000
    // bytes lift those 95 percent to 96. The verify pass is left out because its bytes are those
    // of its own pass.
    if (e.running && !verifying && total > 0) percent = std::max(percent, 100.0 * bytes / total);
    j["percent"] = std::min(percent, 100.0);
    j["verify_percent"] = verifying && total > 0 ? Json(std::min(100.0, 100.0 * bytes / total)) : Json(nullptr);
    j["cells"] = e.map.cells;
    if (e.exit) j["exit"] = *e.exit; else j["exit"] = nullptr;
    j["error"] = e.error;
    CaseFields c = e.case_fields;
    // An entry found on disk has empty case_fields, so its case is taken from the record; one
    // started here shows what was asked for, even before a record exists.
    if (!e.ours && rec.is_object() && rec.contains("case")) {
        const Json& rc = rec["case"];
        c = {rc.value("case_number", ""), rc.value("evidence", ""), rc.value("examiner", ""),
             rc.value("description", ""), rc.value("notes", "")};
    }
    j["case"] = {{"case_number", c.case_number}, {"evidence", c.evidence}, {"examiner", c.examiner},
                 {"description", c.description}, {"notes", c.notes}};
    // The record's banner is used only if its result is the state shown. A record left at
    // "running" is shown as interrupted, so its banner is made below instead.
    if (!e.running && rec.is_object() && rec.value("banner", "") != "" && rec.value("result", "") == state) {
        // The record's own verdict, as the report shows it.
        j["banner"] = rec.value("banner", "");
    } else if (!e.running) {
        std::string banner = upper(state);
        // Adds the count unless the state already speaks of bad sectors: "incomplete" with 3 bad
        // ones becomes "INCOMPLETE (3 bad sectors)".
        if (bad > 0 && state.find("bad sector") == std::string::npos)
            banner += " (" + std::to_string(bad) + (bad == 1 ? " bad sector)" : " bad sectors)");
        j["banner"] = banner;
    } else {
        j["banner"] = nullptr;
    }
    j["hashes"] = rec.is_object() && rec.contains("hashes") ? rec["hashes"] : Json::object();
    j["verification"] = rec.is_object() && rec.contains("verification") && rec["verification"].is_object()
                            ? Json(rec["verification"].value("result", ""))
                            : Json(nullptr);
    Json files = Json::object();
    for (const auto& [kind, file] : e.files) files[kind] = file;
    j["files"] = files;
    // What continues it: an end that left sectors unread and a map to go on from.
    const bool resumable = !e.running && e.have_map && unread > 0 &&
                           (state == "interrupted" || state == "cancelled" || state == "timeout" ||
                            state == "failed" || state == "incomplete");
    if (resumable) {
        // Meant to be pasted into a shell, hence the quoting of the path. A raw format is not
        // named, which relies on raw being the default of read.
        std::string cmd = "zavimage read --unit " + std::to_string(e.unit_index) + " --lba " + std::to_string(e.lba) +
                          " --count " + std::to_string(e.count) + " -o " + shell_quoted(utf8_of(m_dir / e.name));
        if (e.format != "raw") cmd += " --format " + e.format;
        j["resume_command"] = cmd + " --resume";
    } else {
        j["resume_command"] = nullptr;
    }
    return j;
}

// One lock covers the whole list, so the entries belong to the same moment. They come in table
// order; a resumed acquisition moves to the end, as launch appends it anew.
Json AcquisitionTable::snapshot() {
    std::lock_guard<std::mutex> lock(m_mu);
    Json list = Json::array();
    for (const auto& e : m_entries) list.push_back(describe(*e));
    return list;
}

}  // namespace zavimage::serve
