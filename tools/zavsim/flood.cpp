// zavflood: a stranger on the LAN. From an address that is not a unit, it
// sends a host's port a bounded stream of junk: random bytes, truncated
// headers, stream records that look valid (data packets at LBAs the host is
// not waiting for, access, status, cancel and summary replies) and
// 65,507-byte datagrams; never an announcement. A host must drop all of it. Only 127.0.0.0/8 is
// allowed as source and target, and the run ends after --count datagrams or
// --seconds, whichever comes first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "faults.h"
#include "peer/wire.h"

namespace {

using namespace zavsim;
using namespace peer;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

constexpr size_t kLargest = 65507;  // the largest UDP payload over IPv4

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool ParseLoopback(const std::string& s, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return (out >> 24) == 127 && out != 0x7F000000u && out != 0x7FFFFFFFu;
}

enum Kind { kRandom, kTruncated, kStream, kLarge, kKinds };
const char* const kKindNames[kKinds] = {"random", "truncated", "stream", "large"};

struct Flood {
  Rng rng;
  int64_t lbaFirst, lbaCount;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kLargest);

  void Fill(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) buf[i] = static_cast<uint8_t>(rng.Next());
  }

  // A stream record as a unit would send it, with fields a host must not
  // take from anyone but its unit.
  size_t Stream() {
    Record p;
    const uint64_t pick = rng.Below(6);
    const int64_t lba = lbaFirst + static_cast<int64_t>(rng.Below(static_cast<uint64_t>(lbaCount)));
    size_t len = kRecordEnd;
    if (pick <= 2) {  // data packets, the most tempting kind
      p.cmd = cmd::kData;
      p.sectorSize = 512;
      p.count = 1 + static_cast<int64_t>(rng.Below(2));
      p.lba = lba;
      len += static_cast<size_t>(p.count) * 512;
    } else if (pick == 3) {
      p.cmd = cmd::kAccessData;
      p.access = static_cast<uint8_t>(rng.Below(2) ? 1 : 3);
      p.lba = lba;
      p.count = 2;
      p.sectorSize = 512;
      p.error = rng.Below(2) ? 0 : static_cast<uint16_t>(rng.Next());
    } else if (pick == 4) {
      p.cmd = cmd::kStatus;
      p.access = static_cast<uint8_t>(1 + rng.Below(2));
      p.lba = lba;
    } else {
      p.cmd = rng.Below(2) ? cmd::kCancel : cmd::kSummaryMap;
      len += rng.Below(4) * kSummaryEntrySize;
    }
    WriteRecord(p, static_cast<uint16_t>(len), buf.data());
    Fill(kRecordEnd, len);
    return len;
  }

  // By the protocol, whatever announces itself from the units' port is a
  // unit: an announcement is not junk, and none goes out.
  size_t Next(Kind& kind) {
    const size_t len = Build(kind);
    if (len > 4 && buf[0] == kProtocol && buf[4] == type::kZavInfo) buf[4] ^= 0x80;
    return len;
  }

  size_t Build(Kind& kind) {
    const uint64_t r = rng.Below(100);
    kind = r < 30 ? kRandom : r < 55 ? kTruncated : r < 99 ? kStream : kLarge;
    switch (kind) {
      case kRandom: {
        const size_t len = rng.Below(kMaxDatagram + 1);
        Fill(0, len);
        if (len > 0 && rng.Below(2)) buf[0] = kProtocol;  // get past the first check
        return len;
      }
      case kTruncated: {
        Stream();
        return 1 + rng.Below(kRecordEnd - 1);
      }
      case kStream:
        return Stream();
      default: {
        Fill(0, kLargest);
        if (rng.Below(2)) {  // a valid-looking data header on the giant
          Record p;
          p.cmd = cmd::kData;
          p.sectorSize = 512;
          p.count = 2;
          p.lba = lbaFirst;
          WriteRecord(p, 0xFFFF, buf.data());
        }
        return kLargest;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Floods a host's UDP port from a loopback address that is not a unit."};
  std::string from = "127.0.0.77", to = "127.0.0.1";
  uint16_t port = 52295, fromPort = 0;
  uint64_t count = 20000, rate = 2000, seed = 1;
  double seconds = 30;
  int64_t lbaFirst = 0, lbaCount = 16384;
  app.add_option("--from", from, "source address, 127.0.0.0/8")->capture_default_str();
  app.add_option("--to", to, "target address, 127.0.0.0/8")->capture_default_str();
  app.add_option("--port", port, "target port")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_option("--from-port", fromPort, "source port; 52293 looks like a unit (0: any)")
      ->capture_default_str();
  app.add_option("--count", count, "datagrams to send at most")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, uint64_t{10'000'000}));
  app.add_option("--seconds", seconds, "run at most this long")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 3600.0));
  app.add_option("--rate", rate, "datagrams per second")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, uint64_t{1'000'000}));
  app.add_option("--seed", seed, "seed of the content")->capture_default_str();
  app.add_option("--lba-first", lbaFirst, "LBAs of the stream records: first")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--lba-count", lbaCount, "LBAs of the stream records: how many")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  uint32_t fromAddr = 0, toAddr = 0;
  if (!ParseLoopback(from, fromAddr) || !ParseLoopback(to, toAddr)) {
    std::fprintf(stderr, "zavflood: --from and --to must be host addresses in 127.0.0.0/8\n");
    return 2;
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "zavflood: socket: %s\n", std::strerror(errno));
    return 1;
  }
  const int sndbuf = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // The units' port is bound by zavsim with SO_REUSEADDR, on every address
  // too; sharing it needs the same.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_port = htons(fromPort);
  src.sin_addr.s_addr = htonl(fromAddr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    std::fprintf(stderr, "zavflood: bind %s: %s\n", from.c_str(), std::strerror(errno));
    return 1;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(toAddr);

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Flood flood{Rng(seed), lbaFirst, lbaCount};
  uint64_t sent[kKinds] = {}, failed = 0, total = 0;
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  const int64_t gap = static_cast<int64_t>(1e9 / static_cast<double>(rate));
  int64_t due = start;
  while (!g_stop && total < count) {
    const int64_t now = NowNs();
    if (now >= end) break;
    if (now < due) {
      const int64_t wait = std::min(due, end) - now;
      timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      nanosleep(&ts, nullptr);
      continue;
    }
    due += gap;
    if (due < now - 100'000'000) due = now;  // no catch-up burst after a stall
    Kind kind;
    const size_t len = flood.Next(kind);
    ++total;
    if (::sendto(fd, flood.buf.data(), len, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
      ++failed;
    } else {
      ++sent[kind];
    }
  }
  ::close(fd);
  const double took = static_cast<double>(NowNs() - start) / 1e9;
  std::fprintf(stderr, "zavflood: %" PRIu64 " datagrams from %s:%u to %s:%u in %.1f s:", total,
               from.c_str(), fromPort, to.c_str(), port, took);
  for (int k = 0; k < kKinds; ++k) std::fprintf(stderr, " %s %" PRIu64, kKindNames[k], sent[k]);
  std::fprintf(stderr, ", %" PRIu64 " not sent\n", failed);
  return 0;
}
