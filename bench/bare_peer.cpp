// bare_peer: the bare host loops the library is measured against, on plain
// sockets (BSD sockets natively, Winsock under Wine).
//
//   bare_peer recv UNIT_IP COUNT [IDLE_MS]
//       Sends one read request for COUNT 512-byte sectors from LBA 0 and
//       receives with one recvfrom per datagram until the unit's access
//       response or IDLE_MS (default 1000) without a datagram. No repeats:
//       what is lost stays lost. Timed from the request to the response.
//   bare_peer recv-copy UNIT_IP COUNT [IDLE_MS]
//       The same, and each data packet's sectors are copied once into 64 KiB
//       blocks of a 4 MiB ring: the one copy a library that hands the host
//       blocks makes, so that what is left between it and the library is
//       the library's own work.
//   bare_peer small-reads UNIT_IP COUNT DISK_SECTORS
//       COUNT reads of 8 sectors at random LBAs (those small_reads asks
//       for), one after the other, each waited for in blocking receives up
//       to its access response.
//   bare_peer pingpong|pingpong-blocking UNIT_IP BYTES
//       Writes BYTES in chunks of two sectors, stop-and-wait: each 1060-byte
//       chunk waits, polling, for its 36-byte acknowledgement (sent again
//       after 200 ms without one, at most 50 times in a row); with
//       pingpong-blocking it waits in a blocking receive instead, as a
//       receive thread does.
//
// Prints one JSON line on stdout.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
using SOCKET = int;
#endif

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
#ifdef _WIN32
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto v = [](FILETIME f) { return (double(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e7; };
    return v(k) + v(u);
#else
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
#endif
}

void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }
int64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return int64_t(v);
}

void Request(uint8_t* b, uint8_t access, int64_t lba, int64_t count, size_t dataBytes) {
    std::memset(b, 0, 36);
    b[0] = 2;
    Put16(b + 1, uint16_t(36 + dataBytes));
    b[4] = 6;
    b[7] = 2;
    b[8] = access;
    Put64(b + 11, uint64_t(lba));
    Put64(b + 19, uint64_t(count));
    Put16(b + 32, 512);
}

void SetTimeout(SOCKET s, int ms) {
#ifdef _WIN32
    DWORD t = DWORD(ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
#else
    timeval t{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
#endif
}

// One receive that does not wait: -1 when nothing is there.
int RecvNow(SOCKET s, uint8_t* buf, int size, sockaddr_in* from, socklen_t* fl) {
#ifdef _WIN32
    u_long avail = 0;
    if (ioctlsocket(s, FIONREAD, &avail) != 0 || avail == 0) return -1;
    return recvfrom(s, reinterpret_cast<char*>(buf), size, 0, reinterpret_cast<sockaddr*>(from), fl);
#else
    return int(recvfrom(s, buf, size_t(size), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), fl));
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bare_peer recv|recv-copy|pingpong UNIT_IP N [IDLE_MS]\n");
        return 2;
    }
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    const bool pingpong = std::strncmp(argv[1], "pingpong", 8) == 0;
    const bool copy = std::strcmp(argv[1], "recv-copy") == 0;
    // "pingpong-blocking": each acknowledgement waited for in a blocking receive.
    const bool blocking = std::strcmp(argv[1], "pingpong-blocking") == 0;
    const int64_t n = std::atoll(argv[3]);
    const int idleMs = argc > 4 ? std::atoi(argv[4]) : 1000;

    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 100000000;  // as the library asks for
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
    sockaddr_in unit{};
    unit.sin_family = AF_INET;
    unit.sin_port = htons(52293);
    unit.sin_addr.s_addr = inet_addr(argv[2]);

    alignas(8) static uint8_t buf[1600];
    static uint8_t out[1060];
    sockaddr_in from{};
    socklen_t fl = sizeof from;

    if (std::strcmp(argv[1], "small-reads") == 0) {
        // COUNT reads of 8 sectors at the random LBAs small_reads asks for,
        // one after the other, each received in blocking receives up to its
        // access response: the bare request/reply loop.
        const int64_t sectors = argc > 4 ? std::atoll(argv[4]) : 0;
        if (sectors < 8) return 2;
        SetTimeout(s, 1000);
        std::mt19937_64 rng(29);
        std::uniform_int_distribution<int64_t> at(0, sectors - 8);
        int64_t failed = 0;
        const Clock::time_point t0 = Clock::now();
        for (int64_t r = 0; r < n; ++r) {
            Request(out, 1, at(rng), 8, 0);
            sendto(s, reinterpret_cast<const char*>(out), 36, 0, reinterpret_cast<sockaddr*>(&unit), sizeof unit);
            int64_t got = 0;
            for (;;) {
                const int k = (int)recvfrom(s, reinterpret_cast<char*>(buf), sizeof buf, 0,
                                            reinterpret_cast<sockaddr*>(&from), &fl);
                if (k <= 0) break;
                if (k < 36 || buf[4] != 6) continue;
                if (buf[7] == 3) got += Get64(buf + 19);
                if (buf[7] == 2) break;
            }
            if (got != 8) ++failed;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("{\"reads\": %lld, \"failed\": %lld, \"seconds\": %.6f}\n", (long long)n,
                    (long long)failed, secs);
        return failed == 0 ? 0 : 1;
    }

    if (blocking) SetTimeout(s, 200);
    if (!pingpong) {
        SetTimeout(s, idleMs);
        Request(out, 1, 0, n, 0);
        const double cpu0 = CpuSeconds();
        const Clock::time_point t0 = Clock::now();
        sendto(s, reinterpret_cast<const char*>(out), 36, 0, reinterpret_cast<sockaddr*>(&unit), sizeof unit);
        int64_t datagrams = 0, units = 0, inSequence = 0, expected = 0;
        // 64 blocks of 64 KiB, as many as the library keeps for reuse.
        static uint8_t ring[64 << 16];
        size_t ringAt = 0;
        Clock::time_point end = t0;
        bool ended = false;
        for (;;) {
            const int r = (int)recvfrom(s, reinterpret_cast<char*>(buf), sizeof buf, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fl);
            if (r <= 0) break;  // idle
            if (r < 36 || buf[4] != 6) continue;
            if (buf[7] == 2) {
                ended = true;
                end = Clock::now();
                break;
            }
            if (buf[7] != 3) continue;
            end = Clock::now();
            ++datagrams;
            const int64_t lba = Get64(buf + 11), c = Get64(buf + 19);
            units += c;
            if (copy && c > 0 && r >= 36 + c * 512) {
                const size_t bytes = size_t(c) * 512;
                if (ringAt % 65536 + bytes > 65536) ringAt += 65536 - ringAt % 65536;
                if (ringAt + bytes > sizeof ring) ringAt = 0;
                std::memcpy(ring + ringAt, buf + 36, bytes);
                ringAt += bytes;
            }
            if (lba == expected) inSequence += c;
            expected = lba + c;
        }
        const double cpu = CpuSeconds() - cpu0;
        // From the request to the access response (or to the last data packet).
        const double secs = std::chrono::duration<double>(end - t0).count();
        std::printf("{\"datagrams\": %lld, \"units\": %lld, \"in_sequence\": %lld, \"seconds\": %.6f, "
                    "\"cpu_seconds\": %.6f, \"ended\": %s}\n",
                    (long long)datagrams, (long long)units, (long long)inSequence, secs, cpu,
                    ended ? "true" : "false");
        return 0;
    }

    const int64_t units = n / 512;
    int64_t lba = 0, resent = 0;
    for (size_t i = 0; i < 1024; ++i) out[36 + i] = uint8_t(i);
    const double cpu0 = CpuSeconds();
    const Clock::time_point t0 = Clock::now();
    bool ok = true;
    while (lba < units && ok) {
        const int64_t c = units - lba < 2 ? units - lba : 2;
        Request(out, 3, lba, c, size_t(c) * 512);
        int tries = 0;
        for (;;) {
            sendto(s, reinterpret_cast<const char*>(out), int(36 + c * 512), 0,
                   reinterpret_cast<sockaddr*>(&unit), sizeof unit);
            // Waits by polling, never sleeping: the fastest a stop-and-wait
            // host can go (a blocking receive pays a wake-up per chunk).
            const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(200);
            bool acked = false;
            while (!acked && Clock::now() < giveUp) {
                const int r = blocking ? int(recvfrom(s, reinterpret_cast<char*>(buf), sizeof buf, 0,
                                                      reinterpret_cast<sockaddr*>(&from), &fl))
                                       : RecvNow(s, buf, sizeof buf, &from, &fl);
                acked = r >= 36 && buf[4] == 6 && buf[7] == 2 && Get64(buf + 11) == lba;
            }
            if (acked) break;
            ++resent;
            if (++tries == 50) { ok = false; break; }
        }
        lba += c;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("{\"bytes\": %lld, \"chunks\": %lld, \"resent\": %lld, \"seconds\": %.6f, \"cpu_seconds\": %.6f, "
                "\"ok\": %s}\n",
                (long long)(lba * 512), (long long)((lba + 1) / 2), (long long)resent, secs,
                CpuSeconds() - cpu0, ok ? "true" : "false");
    return ok ? 0 : 1;
}
