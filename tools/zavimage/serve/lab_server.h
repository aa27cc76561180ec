// The HTTP side of `zavimage serve`: the page and its script from the binary,
// the state as JSON and as server-sent events, the POSTs that start, cancel
// and resume acquisitions, and the records, reports, maps and logs in --dir.
// Every request passes the RequestGuard first.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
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

    // The state the page shows, as one JSON text.
    std::string state_json();

private:
    void routes();

    ListenAddress m_listen;
    RequestGuard m_guard;
    std::filesystem::path m_dir;
    AcquisitionTable& m_table;
    UnitWatch& m_units;
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<httplib::Server> m_http;
};

}  // namespace zavimage::serve
