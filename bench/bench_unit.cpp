// bench_unit: the bare sender of the benchmarks. A minimal unit on UDP port
// 52293 (every address) that answers discovery, streams a read's data
// packets (two 512-byte sectors each) with sendmmsg as fast as it can or at
// a given pace, restarts the stream on a repeated request, answers status
// and cancel, and acknowledges write chunks at once. No faults, no disk:
// the sector bytes are a fixed pattern. It reads requests after every batch
// of at most 32 datagrams, so a repeat is served within a batch.
//
//   bench_unit [--rate N] [--loss P] [--seed N] [--limit-s S] [--ready-file F]
//
// --rate: datagrams per second, token bucket with a 2 ms burst (0 = unpaced)
// --loss: probability that a data packet is not sent (the stream moves on)
// --limit-s: the program ends by itself after S seconds (default 900)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

constexpr uint16_t kPort = 52293;
constexpr size_t kBatch = 32;
constexpr size_t kDataBytes = 1024;
constexpr size_t kHeader = 36;

volatile sig_atomic_t g_stop = 0;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
int64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return int64_t(v);
}

// The 36-byte header and record of a stream-driver datagram, copied from a
// request and changed where the reply differs.
void Reply36(uint8_t* out, const uint8_t* req, uint8_t cmd, uint16_t length) {
    std::memcpy(out, req, kHeader);
    out[0] = 2;
    Put16(out + 1, length);
    out[4] = 6;
    out[5] = 0;
    out[7] = cmd;
    out[30] = out[31] = 0;
    Put16(out + 34, 0);
}

struct Stream {
    bool active = false;
    uint8_t req[kHeader] = {};
    sockaddr_in peer{};
    int64_t pos = 0, end = 0;
};

}  // namespace

int main(int argc, char** argv) {
    double rate = 0, loss = 0, limitS = 900;
    unsigned seed = 1;
    std::string ready;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rate") rate = std::atof(argv[i + 1]);
        else if (a == "--loss") loss = std::atof(argv[i + 1]);
        else if (a == "--seed") seed = unsigned(std::atoi(argv[i + 1]));
        else if (a == "--limit-s") limitS = std::atof(argv[i + 1]);
        else if (a == "--ready-file") ready = argv[i + 1];
        else { std::fprintf(stderr, "bench_unit: unknown option %s\n", argv[i]); return 2; }
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(kPort);
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        std::perror("bench_unit: bind");
        return 1;
    }
    if (!ready.empty()) {
        const std::string tmp = ready + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "pid %d\n", int(getpid()));
            std::fclose(f);
            std::rename(tmp.c_str(), ready.c_str());
        }
    }

    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    static uint8_t out[kBatch][kHeader + kDataBytes];
    for (auto& o : out)
        for (size_t i = 0; i < kDataBytes; ++i) o[kHeader + i] = uint8_t(i * 7 + 3);
    mmsghdr msgs[kBatch] = {};
    iovec iovs[kBatch] = {};
    uint8_t in[2048];
    uint8_t reply[700];
    Stream s;
    double tokens = 0;
    const double burst = rate > 0 ? std::max(4.0, rate / 500.0) : 0;
    int64_t last = NowNs();
    const int64_t deadline = last + int64_t(limitS * 1e9);

    while (!g_stop && NowNs() < deadline) {
        // Requests first: every datagram waiting, without blocking.
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(fd, in, sizeof in, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0) break;
            if (from.sin_addr.s_addr == htonl(INADDR_ANY)) from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (n < 7 || in[0] != 2) continue;
            if (in[4] == 3) {  // discovery: a 639-byte announcement
                std::memset(reply, 0, 639);
                reply[0] = 2;
                Put16(reply + 1, 639);
                reply[4] = 2;
                std::memcpy(reply + 7, "BENCH-UNIT", 10);
                std::memcpy(reply + 7 + 17, "bare sender", 11);
                ::sendto(fd, reply, 639, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                continue;
            }
            if (in[4] != 6 || n < ssize_t(kHeader)) continue;
            const uint8_t cmd = in[7];
            if (cmd == 1) {  // status: 2 while streaming, 1 idle
                Reply36(reply, in, 1, kHeader);
                reply[8] = s.active ? 2 : 1;
                ::sendto(fd, reply, kHeader, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            } else if (cmd == 5) {
                s.active = false;
                Reply36(reply, in, 5, kHeader);
                ::sendto(fd, reply, kHeader, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            } else if (cmd == 2 && in[8] == 3) {  // a write chunk: acknowledged at once
                s.active = false;
                Reply36(reply, in, 2, kHeader);
                ::sendto(fd, reply, kHeader, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            } else if (cmd == 2) {  // a read, new or repeated: stream from its LBA
                std::memcpy(s.req, in, kHeader);
                s.peer = from;
                s.pos = Get64(in + 11);
                s.end = s.pos + Get64(in + 19);
                s.active = Get16(in + 32) == 512 && s.end > s.pos;
                if (!s.active) {
                    Reply36(reply, in, 2, kHeader);
                    ::sendto(fd, reply, kHeader, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                }
            }
        }

        if (!s.active) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            last = NowNs();
            continue;
        }

        size_t budget = kBatch;
        if (rate > 0) {
            const int64_t now = NowNs();
            tokens = std::min(burst, tokens + double(now - last) * rate / 1e9);
            last = now;
            if (tokens < 1.0) {
                const int64_t waitNs = int64_t((1.0 - tokens) * 1e9 / rate);
                if (waitNs > 200000) {
                    pollfd p{fd, POLLIN, 0};
                    ::poll(&p, 1, 0);
                    timespec ts{0, long(std::min<int64_t>(waitNs, 1000000))};
                    ::nanosleep(&ts, nullptr);
                }
                continue;
            }
            budget = std::min<size_t>(kBatch, size_t(tokens));
        }
        size_t k = 0;
        while (k < budget && s.pos < s.end) {
            const int64_t n = std::min<int64_t>(2, s.end - s.pos);
            uint8_t* o = out[k];
            Reply36(o, s.req, 3, uint16_t(kHeader + size_t(n) * 512));
            Put64(o + 11, uint64_t(s.pos));
            Put64(o + 19, uint64_t(n));
            Put16(o + 32, 512);
            s.pos += n;
            if (loss > 0 && coin(rng) < loss) continue;
            iovs[k] = {o, kHeader + size_t(n) * 512};
            msgs[k].msg_hdr = {};
            msgs[k].msg_hdr.msg_name = &s.peer;
            msgs[k].msg_hdr.msg_namelen = sizeof s.peer;
            msgs[k].msg_hdr.msg_iov = &iovs[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            ++k;
        }
        size_t sent = 0;
        while (sent < k) {
            const int r = ::sendmmsg(fd, msgs + sent, unsigned(k - sent), 0);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == ENOBUFS) {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 10);
                    continue;
                }
                std::perror("bench_unit: sendmmsg");
                break;
            }
            sent += size_t(r);
        }
        if (rate > 0) tokens -= double(budget);
        if (s.pos >= s.end) {  // the read's access response
            Reply36(reply, s.req, 2, kHeader);
            ::sendto(fd, reply, kHeader, 0, reinterpret_cast<sockaddr*>(&s.peer), sizeof s.peer);
            s.active = false;
        }
    }
    ::close(fd);
    return 0;
}
