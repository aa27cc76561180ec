// deadlines: how late the library's timers fire on the real clock, against
// a bare thread that sleeps for the same time, in one run.
//
//   deadlines [READS]
//
// A host on the exports and a minimal unit on UDP port 52293 (every
// address) in one process. Each read of 100 sectors gets one data packet
// and then nothing: the library's quiet timer (4 round trips, at least
// 5 ms; on loopback 5 ms) sends a Status request, which the unit times
// from its packet; the host then cancels. The bare side times a 5 ms
// sleep of a thread the same number of times. One JSON line on stderr: per
// side the deadlines, how many came more than 1 ms late, the median and
// the worst lateness in microseconds. Runs inside the private network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ZavAPI.h"

namespace {

constexpr uint16_t kPort = 52293;
constexpr size_t kHeader = 36;
constexpr int64_t kQuietUs = 5000;  // the quiet timer at loopback's round trip

int64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct Figures {
    int64_t deadlines = 0;
    int64_t late = 0;  // more than 1 ms
    int64_t medianUs = 0;
    int64_t worstUs = 0;
};

Figures Summarise(std::vector<int64_t> lateness) {
    Figures f;
    f.deadlines = int64_t(lateness.size());
    if (lateness.empty()) return f;
    std::sort(lateness.begin(), lateness.end());
    f.late = int64_t(lateness.end() - std::upper_bound(lateness.begin(), lateness.end(), 1000));
    f.medianUs = lateness[lateness.size() / 2];
    f.worstUs = lateness.back();
    return f;
}

// The unit: answers discovery; a read gets one data packet of 2 sectors,
// and the first Status request at least 2 ms after it (the quiet timer's,
// not the operation's periodic one) is timed. Status replies say busy, so
// the library only waits.
class Unit {
public:
    bool Start() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(kPort);
        me.sin_addr.s_addr = htonl(INADDR_ANY);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    // Waits for the timing of the current read's quiet timer; -1 if none
    // came within a second.
    int64_t TakeDelay() {
        const int64_t until = NowUs() + 1000000;
        while (NowUs() < until) {
            const int64_t d = m_delay.exchange(-1);
            if (d >= 0) return d;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return -1;
    }

private:
    void Run() {
        uint8_t in[2048];
        uint8_t out[kHeader + 1024] = {};
        int64_t sentAt = -1;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            const int64_t now = NowUs();
            if (n < 7 || in[0] != 2) continue;
            if (from.sin_addr.s_addr == htonl(INADDR_ANY)) from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (in[4] == 3) {  // discovery: a 639-byte announcement
                uint8_t a[639] = {};
                a[0] = 2;
                Put16(a + 1, 639);
                a[4] = 2;
                std::memcpy(a + 7, "DEADLINES", 9);
                ::sendto(m_fd, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                continue;
            }
            if (in[4] != 6 || n < ssize_t(kHeader)) continue;
            std::memcpy(out, in, kHeader);
            out[0] = 2;
            out[4] = 6;
            out[5] = 0;
            Put16(out + 34, 0);
            if (in[7] == 2 && in[8] != 3) {  // a read: one packet of 2 sectors
                Put16(out + 1, uint16_t(kHeader + 1024));
                out[7] = 3;
                Put64(out + 19, 2);
                Put16(out + 32, 512);
                ::sendto(m_fd, out, kHeader + 1024, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                sentAt = NowUs();
            } else if (in[7] == 1) {  // status: busy
                if (sentAt >= 0 && now - sentAt >= 2000) {
                    m_delay.store(now - sentAt);
                    sentAt = -1;
                }
                Put16(out + 1, kHeader);
                out[8] = 2;
                ::sendto(m_fd, out, kHeader, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            } else if (in[7] == 5) {
                sentAt = -1;
            }
        }
    }

    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_delay{-1};
};

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::atoi(argv[1]) : 300;
    Unit unit;
    if (!unit.Start()) {
        std::perror("deadlines: unit");
        return 1;
    }
    if (Open() != 1) return 1;
    for (int i = 0; i < 300 && GetNumberOfZAVs() == 0; ++i) WaitForStatusChange(10);
    if (GetNumberOfZAVs() == 0 || ConnectToZAV(0) != 1) {
        std::fprintf(stderr, "deadlines: no unit\n");
        Close();
        unit.Stop();
        return 1;
    }
    std::vector<int64_t> library, bare;
    int64_t missing = 0;
    for (int r = 0; r < reads; ++r) {
        if (AccessData(1, 0, 1000 + r * 100, 100, 0, 0, 512, nullptr) != 0) {
            ++missing;
            continue;
        }
        const int64_t d = unit.TakeDelay();
        CancelCurrentOperation();
        RemoveAllBlocks();
        if (d < 0) {
            ++missing;
            continue;
        }
        library.push_back(std::max<int64_t>(0, d - kQuietUs));
        // The bare side, interleaved: a thread's plain sleep of the same time.
        const int64_t t0 = NowUs();
        std::this_thread::sleep_for(std::chrono::microseconds(kQuietUs));
        bare.push_back(std::max<int64_t>(0, NowUs() - t0 - kQuietUs));
    }
    Close();
    unit.Stop();
    const Figures l = Summarise(library), b = Summarise(bare);
    std::fprintf(stderr,
                 "{\"library\": {\"deadlines\": %lld, \"late_over_1ms\": %lld, \"median_late_us\": %lld, "
                 "\"worst_late_us\": %lld}, \"bare\": {\"deadlines\": %lld, \"late_over_1ms\": %lld, "
                 "\"median_late_us\": %lld, \"worst_late_us\": %lld}, \"missing\": %lld}\n",
                 (long long)l.deadlines, (long long)l.late, (long long)l.medianUs, (long long)l.worstUs,
                 (long long)b.deadlines, (long long)b.late, (long long)b.medianUs, (long long)b.worstUs,
                 (long long)missing);
    return 0;
}
