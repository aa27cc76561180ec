// The HTTP side of `zavimage serve`: the page and its script from the binary,
// the state as JSON and as server-sent events, the POSTs that start, cancel
// and resume acquisitions, and the records, reports, maps and logs in --dir.
// Every request passes the RequestGuard first.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "serve/acquisition_table.h"
#include "serve/request_guard.h"
#include "serve/unit_watch.h"

namespace httplib {
class Server;
}

namespace zavimage::serve {

class LabServer {
public:
    LabServer(const ListenAddress& listen, RequestGuard guard, std::filesystem::path dir, AcquisitionTable& table,
              UnitWatch& units);
    ~LabServer();

    // Binds the address; false with the system's reason when it cannot.
    bool bind(std::string& error);
    // Serves until stop(); call from a thread of its own.
    void run();
    void stop();

    // The state the page shows, as one JSON text: made once for each
    // change, however many pages wait for it.
    std::string state_json();

    // Event streams served at once; one more is refused with 503 (each holds
    // a worker, and the workers beyond them answer everything else).
    static constexpr int kMaxEventStreams = 256;
    static constexpr int kRequestWorkers = 16;

private:
    void routes();

    ListenAddress m_listen;
    RequestGuard m_guard;
    std::filesystem::path m_dir;
    AcquisitionTable& m_table;
    UnitWatch& m_units;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_streams{0};
    std::mutex m_state_mu;
    uint64_t m_state_table = 0, m_state_units = 0;  // guarded by m_state_mu: the versions m_state shows
    std::string m_state;                           // guarded by m_state_mu
    std::unique_ptr<httplib::Server> m_http;
};

}  // namespace zavimage::serve
