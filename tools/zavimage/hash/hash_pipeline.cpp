// Digest threads fed through a ring of buffers.
#include "hash/hash_pipeline.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zavimage {
namespace {

// 128 buffers of 256 KiB: 32 MiB in flight covers a pause of a digest
// thread of well over 100 ms at the units' rates.
constexpr size_t kSlots = 128;
// No slot carries more than this, and zero_block() has the same size, so the length of any slot
// also fits the zero block. A feed() of 600 KiB fills three slots, of 256, 256 and 88 KiB.
constexpr size_t kSlotBytes = 256 * 1024;

const uint8_t* zero_block() {
    static const std::vector<uint8_t> zeros(kSlotBytes, 0);
    return zeros.data();
}

}  // namespace

// m_read holds one counter per thread: digest i uses entry i, and the window thread, started only
// for window_bytes above 0, uses the entry after them. Digests, slots and counters reach their
// final size before the first thread starts, because the threads index them while they run.
HashPipeline::HashPipeline(const std::vector<zavtools::DigestKind>& kinds, int64_t window_bytes,
                           zavtools::DigestKind window_kind)
    : m_kinds(kinds), m_slots(kSlots), m_read(kinds.size() + (window_bytes > 0 ? 1 : 0), 0),
      m_window_bytes(window_bytes), m_window_kind(window_kind) {
    for (zavtools::DigestKind k : kinds) m_digests.push_back(zavtools::Digest::create(k));
    for (Slot& s : m_slots) s.data.resize(kSlotBytes);
    zero_block();
    for (size_t i = 0; i < kinds.size(); ++i) m_threads.emplace_back([this, i] { work(i); });
    if (window_bytes > 0) m_threads.emplace_back([this, i = kinds.size()] { work_windows(i); });
}

// Ends the threads when finish() was not called; after finish() none is joinable any more. Slots
// still queued are hashed first, so this can take a moment.
HashPipeline::~HashPipeline() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_end = true;
    }
    m_filled.notify_all();
    for (std::thread& t : m_threads)
        if (t.joinable()) t.join();
}

void HashPipeline::feed(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const size_t n = std::min(len, kSlotBytes);
        push(p, n, false);
        p += n;
        len -= n;
    }
}

void HashPipeline::feed_zeros(int64_t len) {
    while (len > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(kSlotBytes)));
        push(nullptr, n, true);
        len -= static_cast<int64_t>(n);
    }
}

// Hands one slot to all threads and blocks while the slowest is a whole ring behind. With
// m_written at 130 and the slowest counter at 2, 128 slots are in use and the call waits; at 3 it
// goes on and fills slot 130 % 128 = 2. m_finished and m_fed are used without the lock, so feeding
// and finish() belong to one thread.
void HashPipeline::push(const void* data, size_t len, bool zeros) {
    if (m_finished) throw std::logic_error("HashPipeline fed after finish");
    m_fed += static_cast<int64_t>(len);
    // Without a thread there is no counter to take a minimum of, so the bytes are only counted.
    if (m_read.empty()) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_drained.wait(lock, [&] {
        const uint64_t slowest = *std::min_element(m_read.begin(), m_read.end());
        return m_written - slowest < kSlots;
    });
    Slot& s = m_slots[m_written % kSlots];
    // Only this thread writes a free slot; the lock is not needed for the copy
    // itself, but holding it keeps the ring's rule in one place.
    lock.unlock();
    if (!zeros) std::memcpy(s.data.data(), data, len);
    s.len = len;
    s.zeros = zeros;
    lock.lock();
    // The slot becomes visible to the threads here, once its contents are complete; counted
    // earlier, it could be hashed half filled.
    ++m_written;
    lock.unlock();
    m_filled.notify_all();
}

void HashPipeline::work(size_t index) {
    zavtools::Digest& digest = *m_digests[index];
    bool failed = false;
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_end alone does not stop the thread: while its counter is behind m_written it goes on,
        // so slots queued before the end are still hashed.
        m_filled.wait(lock, [&] { return m_read[index] < m_written || m_end; });
        if (m_read[index] == m_written) return;  // the end, everything hashed
        const Slot& s = m_slots[m_read[index] % kSlots];
        // The slot can be read without the lock, since push() does not reuse it until this
        // thread's counter has passed it.
        lock.unlock();
        if (!failed) {
            try {
                digest.update(s.zeros ? zero_block() : s.data.data(), s.len);
            } catch (const std::exception& e) {
                // A failed thread keeps counting slots without hashing them. If it returned
                // instead, its counter would stand still, the ring would fill and push() would
                // wait forever.
                failed = true;
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_error.empty()) m_error = e.what();
            }
        }
        lock.lock();
        ++m_read[index];
        lock.unlock();
        m_drained.notify_one();
    }
}

// Cuts the stream into windows regardless of slot borders. With windows of 100000 bytes, a slot of
// 262144 is hashed as 100000, 100000 and 62144; the open window then takes its missing 37856 bytes
// from the next slot.
void HashPipeline::work_windows(size_t index) {
    std::unique_ptr<zavtools::Digest> digest = zavtools::Digest::create(m_window_kind);
    int64_t window = 0, in_window = 0;
    bool failed = false;
    auto close_window = [&] {
        std::string hex = digest->finish();
        digest = zavtools::Digest::create(m_window_kind);
        std::lock_guard<std::mutex> g(m_mutex);
        m_windows_done.emplace_back(window, std::move(hex));
    };
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_filled.wait(lock, [&] { return m_read[index] < m_written || m_end; });
        if (m_read[index] == m_written) break;  // the end, everything hashed
        const Slot& s = m_slots[m_read[index] % kSlots];
        lock.unlock();
        if (!failed) {
            try {
                const uint8_t* p = s.zeros ? zero_block() : s.data.data();
                size_t left = s.len;
                while (left > 0) {
                    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left),
                                                                           m_window_bytes - in_window));
                    digest->update(p, n);
                    p += n;
                    left -= n;
                    in_window += static_cast<int64_t>(n);
                    if (in_window == m_window_bytes) {
                        close_window();
                        ++window;
                        in_window = 0;
                    }
                }
            } catch (const std::exception& e) {
                failed = true;
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_error.empty()) m_error = e.what();
            }
        }
        lock.lock();
        ++m_read[index];
        lock.unlock();
        m_drained.notify_one();
    }
    // The last window of the stream, shorter than the others.
    if (!failed && in_window > 0) {
        // A stream that is an exact multiple of the window size has in_window at 0 here, so no
        // empty window is added.
        try {
            close_window();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_error.empty()) m_error = e.what();
        }
    }
}

// Swapping empties the list under the lock, so each window is handed out once. One thread appends
// them, which keeps the indexes ascending.
std::vector<std::pair<int64_t, std::string>> HashPipeline::take_windows() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<int64_t, std::string>> out;
    out.swap(m_windows_done);
    return out;
}

// Can be called once, as a joined thread cannot be joined again. After the joins no thread touches
// m_error or the digests, so both are used without the lock; a single failure, the window thread's
// included, withholds all results.
DigestResults HashPipeline::finish() {
    m_finished = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_end = true;
    }
    m_filled.notify_all();
    for (std::thread& t : m_threads) t.join();
    if (!m_error.empty()) throw std::runtime_error("hashing failed: " + m_error);
    DigestResults out;
    for (size_t i = 0; i < m_kinds.size(); ++i)
        out.emplace_back(zavtools::digest_name(m_kinds[i]), m_digests[i]->finish());
    return out;
}

}  // namespace zavimage
