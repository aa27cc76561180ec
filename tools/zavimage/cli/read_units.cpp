// The parent of a several-unit read: resolves the units, starts a child per
// unit and follows their progress until all have ended.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "ZavAPI.h"
#include "acquire/unit_link.h"
#include "cli/multi_unit.h"
#include "acquire/planned_files.h"
#include "report/audit_log.h"
#include "errors.h"
#include "image/image_state.h"
#include "platform/child_process.h"
#include "platform/platform.h"
#include "report/progress.h"

namespace zavimage {

namespace {

// What the parent knows of one child: its unit, files and latest progress line.
struct UnitRun {
    // The position in the parent's own table. It fills {unit} in the image name and prefixes
    // forwarded progress lines. The child also gets the identity, because its table may be in
    // another order.
    uint32_t index = 0;
    UnitIdentity identity;
    std::string output;
    std::string log;
    std::string label;  // tells the unit apart from the others on the progress lines
    platform::ChildProcess child;
    std::thread reader;
    // Written by the reader thread and read by the drawing code, both under the mutex in
    // cmd_read_units. The closing summary reads it without the lock, which is sound only because
    // the readers are joined by then.
    std::string line;  // latest complete progress line
    // Empty while the child runs. The polling loop ends once each run has a value here, so the
    // summary can dereference it.
    std::optional<int> exit;

    // Only when the parent gives up early (a later child did not start):
    // this child is cancelled and waited for, which ends its pipe's reader.
    ~UnitRun() {
        // After a normal run cmd_read_units has already joined the reader, so nothing is left to
        // do here.
        if (!reader.joinable()) return;
        child.interrupt();
        child.wait();
        reader.join();
    }
};

// The value of key=value in a progress line; empty when absent.
std::string field(const std::string& line, const std::string& key) {
    // Compares only at the start of each space-separated token, so a key cannot match inside
    // another key or a value. With "bytes=512 total=1024" and key "total", the first token ends at
    // 9, the second starts at 10, and substr(16, 4) gives "1024". A value therefore cannot contain
    // a space.
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (line.compare(at, key.size() + 1, key + "=") == 0) return line.substr(at + key.size() + 1, end - at - key.size() - 1);
        at = end + 1;
    }
    return {};
}

std::string describe(const UnitRun& u) {
    char buf[256];
    const std::string name = u.label.empty() ? "" : " (" + u.label + ")";
    // Empty until the child's first complete progress line has arrived.
    if (u.line.empty()) {
        std::snprintf(buf, sizeof buf, "unit %u%s: starting", u.index, name.c_str());
        return buf;
    }
    // An absent field comes back empty and atof turns that into 0. With bytes=512 and total=1024
    // the line shows 50.0%; a total of 0 shows 100% instead of dividing by zero. snprintf cuts a
    // text that is too long for the buffer.
    const double bytes = std::atof(field(u.line, "bytes").c_str());
    const double total = std::atof(field(u.line, "total").c_str());
    const double rate = std::atof(field(u.line, "rate").c_str());
    const std::string status = field(u.line, "status");
    std::snprintf(buf, sizeof buf, "unit %u%s: %5.1f%% %s of %s, %s/s, %s", u.index, name.c_str(),
                  total > 0 ? 100.0 * bytes / total : 100.0, human_bytes(bytes).c_str(), human_bytes(total).c_str(),
                  human_bytes(rate).c_str(), status.c_str());
    return buf;
}

}  // namespace

int cmd_read_units(const Options& o, const UnitSelection& sel) {
    // --all counts as several even if a single unit answers later, because the name pattern is
    // checked before the wait.
    const bool several = sel.all || sel.indices.size() > 1;
    if (o.output.empty()) throw ToolError(kExitUsage, "read: no -o IMAGE given");
    if (several && o.output.find("{unit}") == std::string::npos)
        throw ToolError(kExitUsage, "with several units, -o must contain {unit} (e.g. -o disk{unit}.img), so that "
                                    "each unit gets its own image");

    // Which units, and their texts: a child's table lists the units in the
    // order their announcements reached it, so it finds its unit by them.
    std::vector<std::unique_ptr<UnitRun>> runs;
    {
        LinkScope link;
        // For indices 0 and 2 the wait is for index 2, the highest one named. With --all the value
        // is beyond any real table, so the number of units listed does not satisfy it. Without
        // --all the selection must not be empty, since max_element's result is dereferenced.
        const int64_t wanted = sel.all ? INT64_MAX - 1
                                       : static_cast<int64_t>(*std::max_element(sel.indices.begin(), sel.indices.end()));
        const int64_t n = wait_for_units(wanted, o.wait_ms);
        // Tested before the empty table, so that an interrupted wait is reported as interrupted
        // and not as "no unit answered".
        if (platform::interrupt_requested()) throw ToolError(kExitInterrupted, "interrupted while waiting for the units");
        if (n == 0) throw ToolError(kExitNoUnit, "no unit answered within " + std::to_string(o.wait_ms) + " ms");
        std::vector<uint32_t> indices = sel.indices;
        if (sel.all)
            for (int64_t i = 0; i < n; ++i) indices.push_back(static_cast<uint32_t>(i));
        for (uint32_t i : indices) {
            ZavInfo info{};
            if (static_cast<int64_t>(i) >= n || GetZavInfo(i, &info) != 1)
                throw ToolError(kExitBadIndex, "unit index " + std::to_string(i) + " is out of range: " +
                                                   std::to_string(n) + " unit(s) listed");
            auto u = std::make_unique<UnitRun>();
            u->index = i;
            u->identity = identity_of(info);
            u->output = expand_unit_pattern(o.output, i);
            u->log = log_path_for(u->output);
            // The child finds its unit by these texts, so two equal identities would be ambiguous.
            // An index given twice is refused here too, as it yields the same identity.
            for (const auto& other : runs)
                if (other->identity == u->identity)
                    throw ToolError(kExitUsage, "units " + std::to_string(other->index) + " and " + std::to_string(i) +
                                                    " announce the same texts: they cannot be told apart");
            runs.push_back(std::move(u));
        }
    }
    if (o.resume) {
        // A unit's index may differ from the last run (the table lists units
        // as their announcements arrive): each unit continues the image whose
        // map names it.
        std::vector<std::pair<std::string, UnitIdentity>> maps;
        // All maps are collected under the planned names before any output is reassigned below;
        // looking them up while names change would miss some.
        for (const auto& u : runs) {
            try {
                if (platform::file_exists(ImageState::map_path_for(u->output)))
                    maps.emplace_back(u->output, load_mapfile(ImageState::map_path_for(u->output)).header.unit);
            } catch (const std::exception&) {
                // Left to the child, which says what is wrong with it.
            }
        }
        // Keeps one image from being handed to two units. If units 0 and 1 have swapped places
        // since the last run, unit 0 takes disk1.img and unit 1 takes disk0.img.
        std::vector<std::string> taken;
        for (auto& u : runs)
            for (const auto& [name, id] : maps)
                if (id == u->identity && name != u->output &&
                    std::find(taken.begin(), taken.end(), name) == taken.end()) {
                    std::fprintf(stderr, "zavimage: unit %u (%s) continues '%s', whose map names it\n", u->index,
                                 quote_text(u->identity.zav_text1).c_str(), name.c_str());
                    u->output = name;
                    // The log name derives from the image name, so it has to move along with it.
                    u->log = log_path_for(name);
                    taken.push_back(name);
                }
    }
    {
        std::vector<UnitIdentity> ids;
        for (const auto& u : runs) ids.push_back(u->identity);
        const std::vector<std::string> labels = unit_labels(ids);
        for (size_t i = 0; i < runs.size(); ++i) runs[i]->label = labels[i];
    }
    // Reassignment can make two names meet: a unit without a map keeps its planned disk0.img while
    // another unit's map is also found at disk0.img. This runs before any child starts.
    for (size_t i = 0; i < runs.size(); ++i)
        for (size_t j = i + 1; j < runs.size(); ++j)
            if (runs[i]->output == runs[j]->output)
                throw ToolError(kExitResumeRefused, "units " + std::to_string(runs[i]->index) + " and " +
                                                        std::to_string(runs[j]->index) + " would both continue '" +
                                                        runs[i]->output + "'");
    // All logs are checked before the first child starts, so a refusal does not leave some units
    // already imaging.
    for (const auto& u : runs)
        if (!o.resume && !o.force && platform::file_exists(u->log))
            throw ToolError(kExitFile, "'" + u->log + "' exists; give --force to replace it or --resume");

    const std::string exe = platform::own_executable_path();
    std::mutex mu;
    for (auto& u : runs) {
        std::vector<std::string> args = child_arguments(o.args, u->index, u->identity, u->output, o.command_line);
        args.insert(args.begin(), o.command);
        // Must come before the start below, which on a resume is told to continue the same log.
        if (o.resume) audit_log::trim_to_whole_members(u->log);
        u->child = platform::ChildProcess::start(exe, std::move(args), u->log, o.resume);
        std::fprintf(stderr, "zavimage: unit %u: imaging into '%s' (messages in '%s')\n", u->index, u->output.c_str(),
                     u->log.c_str());
        // The thread gets the pointer to the heap object, not the loop's reference, which ends
        // with each turn. The object stays put because runs no longer grows.
        UnitRun* r = u.get();
        u->reader = std::thread([r, &mu, &o] {
            std::string pending;
            char buf[4096];
            size_t n;
            // Reads may split a line anywhere: "bytes=5" and then "12\n" make one line through
            // pending. A tail without a newline is never shown. The loop ends when read_progress
            // returns 0.
            while ((n = r->child.read_progress(buf, sizeof buf)) > 0) {
                pending.append(buf, n);
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    // The lock also covers the forwarding below, so lines of different units do
                    // not mix on the shared descriptor.
                    std::lock_guard<std::mutex> lock(mu);
                    r->line = pending.substr(0, nl);
                    if (o.progress_fd >= 0)
                        platform::write_fd(o.progress_fd, "unit=" + std::to_string(r->index) + " " + r->line + "\n");
                    pending.erase(0, nl + 1);
                }
            }
        });
    }

    const bool terminal = platform::stderr_is_terminal();
    bool forwarded = false, drawn = false;
    auto last_plain = std::chrono::steady_clock::now();
    auto draw = [&](bool final) {
        std::lock_guard<std::mutex> lock(mu);
        if (terminal) {
            // Moves the cursor up one row per unit to overwrite the previous block, which works
            // because each unit prints exactly one line. The first draw has no block to go back
            // to.
            if (drawn) std::fprintf(stderr, "\x1b[%zuA", runs.size());
            for (const auto& u : runs) std::fprintf(stderr, "\r\x1b[2K%s\n", describe(*u).c_str());
            drawn = true;
        } else if (final || std::chrono::steady_clock::now() - last_plain >= std::chrono::seconds(5)) {
            for (const auto& u : runs) std::fprintf(stderr, "zavimage: %s\n", describe(*u).c_str());
            last_plain = std::chrono::steady_clock::now();
        }
        std::fflush(stderr);
    };
    for (;;) {
        // Passed on once only. The loop then keeps polling until the children have ended by
        // themselves.
        if (platform::interrupt_requested() && !forwarded) {
            for (auto& u : runs) u->child.interrupt();
            forwarded = true;
        }
        bool running = false;
        for (auto& u : runs)
            if (!u->exit) {
                // Only children without an exit code are polled, so a stored code is not
                // overwritten.
                u->exit = u->child.poll();
                running = running || !u->exit;
            }
        if (!running) break;
        draw(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(terminal ? 250 : 100));
    }
    // Joined before the last draw, so that progress lines still in the pipes when the children
    // ended are included in it.
    for (auto& u : runs) u->reader.join();
    draw(true);

    int rc = kExitOk;
    for (const auto& u : runs) {
        std::string status = field(u->line, "status");
        // A child that ended before sending a status is described by its exit code alone.
        if (status.empty()) status = *u->exit == 0 ? "done" : "failed";
        std::fprintf(stderr, "zavimage: unit %u: %s, exit %d, image '%s'\n", u->index, status.c_str(), *u->exit,
                     u->output.c_str());
        // Keeps the first failure in unit order, not in time: exits 0, 4 and 2 return 4.
        if (rc == kExitOk && *u->exit != 0) rc = *u->exit;
    }
    return rc;
}

}  // namespace zavimage
