/*
 * Keeps a list of units up to date on a thread of its own. run builds each listing in local
 * variables without the lock, then merges it into the shared members under m_mu and sleeps on m_cv
 * until the interval ends, a refresh is asked for or the destructor stops it. The getters return
 * copies under the same lock, so they do not wait for a listing in progress.
 */
#include "serve/unit_watch.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "ZavAPI.h"
#include "platform/platform.h"
#include "acquire/unit_link.h"

namespace zavimage::serve {

UnitWatch::UnitWatch(int wait_ms, std::chrono::seconds interval)
    : m_wait_ms(wait_ms), m_interval(interval), m_thread([this] { run(); }) {}

UnitWatch::~UnitWatch() {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    // A listing under way is finished first, so this can take about as long as one listing.
    m_thread.join();
}

void UnitWatch::refresh_now() {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_asked = true;
    }
    m_cv.notify_all();
}

std::vector<ListedUnit> UnitWatch::units() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_units;
}

std::string UnitWatch::listed_at_utc() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_listed_at;
}

std::string UnitWatch::error() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_error;
}

uint64_t UnitWatch::version() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_version;
}

void UnitWatch::run() {
    for (;;) {
        std::vector<ListedUnit> found;
        std::string error;
        try {
            LinkScope link;
            const int64_t n = wait_for_units(std::numeric_limits<int64_t>::max(), m_wait_ms);
            for (int64_t i = 0; i < n; ++i) {
                ZavInfo info{};
                // A unit whose info cannot be read is skipped, but the others keep their own
                // index, so the indexes may have gaps.
                if (GetZavInfo(static_cast<uint32_t>(i), &info) == 1)
                    found.push_back({static_cast<uint32_t>(i), identity_of(info)});
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::unique_lock<std::mutex> lock(m_mu);
        // One listing that misses a unit (an announcement lost on a busy
        // link) keeps it; a unit missing from two in a row has gone.
        for (ListedUnit& old : m_units) {
            const bool again = std::any_of(found.begin(), found.end(),
                                           [&](const ListedUnit& u) { return u.identity == old.identity; });
            // A unit missed once is kept with misses at 1; a second miss makes it 2 and drops it.
            // A unit found again comes from the new listing, with misses back at 0.
            if (!again && error.empty() && ++old.misses < 2) found.push_back(old);
        }
        m_units = std::move(found);
        m_error = std::move(error);
        m_listed_at = platform::utc_time_text();
        ++m_version;  // the listing's time changes even when its units do not
        m_asked = false;
        // The wait releases the lock, which lets the getters and refresh_now in.
        m_cv.wait_for(lock, m_interval, [&] { return m_stop || m_asked; });
        if (m_stop) return;
    }
}

}  // namespace zavimage::serve
