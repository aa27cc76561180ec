// The digests of an image computed while it is acquired: bytes are fed in
// image order and each digest runs on a thread of its own, so that hashing
// costs the receiving thread one copy per block and the three usual digests
// run side by side. A bounded set of buffers is shared by the threads; feed()
// waits when all are in use (the library's queue absorbs the pause).
//
// With a window size, one more thread computes a digest of every window of
// that many bytes of the stream (the last one may be shorter), handed out as
// each window is done: a later mismatch can be placed to its window.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "digest.h"

namespace zavimage {

using DigestResults = std::vector<std::pair<std::string, std::string>>;  // name, lowercase hex

class HashPipeline {
public:
    explicit HashPipeline(const std::vector<zavtools::DigestKind>& kinds, int64_t window_bytes = 0,
                          zavtools::DigestKind window_kind = zavtools::DigestKind::Md5);
    ~HashPipeline();
    HashPipeline(const HashPipeline&) = delete;
    HashPipeline& operator=(const HashPipeline&) = delete;

    // The next len bytes of the image.
    void feed(const void* data, size_t len);
    // The next len bytes, all zero, without a source buffer.
    void feed_zeros(int64_t len);
    int64_t fed_bytes() const { return m_fed; }
    // Waits for every thread and returns the digests in the order given.
    // Throws what a digest threw.
    DigestResults finish();
    // The windows finished since the last call: window index, lowercase hex.
    // After finish() the last window is among them.
    std::vector<std::pair<int64_t, std::string>> take_windows();

private:
    struct Slot {
        std::vector<uint8_t> data;
        size_t len = 0;
        bool zeros = false;
    };
    void push(const void* data, size_t len, bool zeros);
    void work(size_t index);
    void work_windows(size_t index);

    std::vector<zavtools::DigestKind> m_kinds;
    std::vector<std::unique_ptr<zavtools::Digest>> m_digests;
    std::vector<Slot> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_filled;   // a slot was filled, or the end
    std::condition_variable m_drained;  // a thread moved on
    uint64_t m_written = 0;             // slots filled so far
    std::vector<uint64_t> m_read;       // slots each thread has hashed
    bool m_end = false;
    std::string m_error;                // the first digest failure
    std::vector<std::thread> m_threads;
    int64_t m_fed = 0;
    bool m_finished = false;
    // Window digests: size, kind, and the ones done but not yet taken (m_mutex).
    int64_t m_window_bytes;
    zavtools::DigestKind m_window_kind;
    std::vector<std::pair<int64_t, std::string>> m_windows_done;
};

}  // namespace zavimage
