// The acquisitions `zavimage serve` knows: those it runs, each a child
// `zavimage read` of its own (the library holds one link per process), and
// those it finds on disk in --dir by their records. A child that crashes
// ends only its own acquisition; one whose record still says "running"
// when no child of ours runs it (the server or the child was killed) is
// shown as interrupted, with the --resume command that continues it.
//
// Thread-safety: every public member may be called from any thread; one
// mutex guards the table, and each change raises its version and wakes
// wait_for_change().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "image/image_sink.h"
#include "serve/live_state.h"
#include "serve/log_errors.h"
#include "serve/served_files.h"
#include "image/sector_map.h"

namespace zavimage::serve {

struct StartRequest {
    uint32_t unit_index = 0;   // the index the server's own listing gave the unit
    UnitIdentity unit;         // how the child finds it in its own listing
    std::string name;          // image name inside --dir
    int64_t lba = 0;
    int64_t count = 0;
    std::optional<int64_t> disk_sectors;  // when the unit announces its disk's size
    std::string format = "raw";
    std::string hashes = "md5,sha1,sha256";
    bool verify = false;
    CaseFields case_fields;
};

class AcquisitionTable {
public:
    // dir: the canonical folder; exe: the zavimage program to start.
    AcquisitionTable(std::filesystem::path dir, std::string exe);
    ~AcquisitionTable();  // cancels the running acquisitions and waits for them
    AcquisitionTable(const AcquisitionTable&) = delete;
    AcquisitionTable& operator=(const AcquisitionTable&) = delete;

    // Adds every record in --dir that is not in the table yet.
    void scan();
    // Starts a child; false with the reason when the request cannot run.
    bool start(const StartRequest& r, std::string& error);
    // client: the address of who asked, for the record and the log.
    bool cancel(const std::string& name, const std::string& client, std::string& error);
    // Continues an interrupted acquisition found on disk with --resume, on
    // the unit at unit_index that announces the texts of its record.
    bool resume(const std::string& name, uint32_t unit_index, const UnitIdentity& unit, std::string& error);
    // The texts of the unit an acquisition found on disk was made from.
    std::optional<UnitIdentity> unit_of(const std::string& name);
    // The file `name` when it is the record, text, report, map or log of an
    // acquisition in the table (found on disk or running) and no
    // acquisition's image; nullopt with the reason otherwise.
    std::optional<ServedFile> served_file(const std::string& name, std::string& error);
    // Whether a child of ours is imaging from the unit with these texts.
    bool unit_busy(const UnitIdentity& unit);

    // Rereads the maps of the running acquisitions (the server calls it
    // about once a second).
    void refresh_maps();
    // Cancels every running acquisition (they save their maps).
    void cancel_all();

    nlohmann::ordered_json snapshot();
    // Raised by every change.
    uint64_t version();
    // The table's version once it differs from seen, or after timeout.
    uint64_t wait_for_change(uint64_t seen, std::chrono::milliseconds timeout);

    static constexpr size_t kMapCells = 256;

private:
    struct Entry;
    Entry* find(const std::string& name);  // with m_mu held
    void changed();                        // with m_mu held
    bool launch(std::unique_ptr<Entry> e, std::vector<std::string> args, std::string& error);
    void follow(Entry* e);                 // the reader thread of one child
    nlohmann::ordered_json describe(const Entry& e) const;

    const std::filesystem::path m_dir;
    const std::string m_exe;
    std::mutex m_mu;
    std::condition_variable m_cv;
    uint64_t m_version = 1;                       // guarded by m_mu
    std::vector<std::unique_ptr<Entry>> m_entries;  // guarded by m_mu; newest last
    LastErrors m_log_errors;                        // thread-safe itself
};

}  // namespace zavimage::serve
