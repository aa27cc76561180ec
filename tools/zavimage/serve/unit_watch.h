// The units that answer discovery, for the page: a thread of the server
// opens the library's link, waits for the announcements, notes the units
// and closes the link again, every interval and whenever the page asks.
// A unit that went away drops out after two listings without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/sector_map.h"

namespace zavimage::serve {

struct ListedUnit {
    uint32_t index = 0;
    UnitIdentity identity;
    int misses = 0;  // listings in a row that did not find it
};

class UnitWatch {
public:
    // wait_ms: how long each listing waits for announcements.
    UnitWatch(int wait_ms, std::chrono::seconds interval);
    ~UnitWatch();  // stops the thread
    UnitWatch(const UnitWatch&) = delete;
    UnitWatch& operator=(const UnitWatch&) = delete;

    void refresh_now();
    std::vector<ListedUnit> units();
    std::string listed_at_utc();  // empty before the first listing ends
    std::string error();          // why the last listing failed, if it did
    uint64_t version();           // raised by every listing

private:
    void run();

    const int m_wait_ms;
    const std::chrono::seconds m_interval;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;              // guarded by m_mu
    bool m_asked = false;             // guarded by m_mu
    std::vector<ListedUnit> m_units;  // guarded by m_mu
    std::string m_listed_at;          // guarded by m_mu
    std::string m_error;              // guarded by m_mu
    uint64_t m_version = 0;           // guarded by m_mu
    std::thread m_thread;
};

}  // namespace zavimage::serve
