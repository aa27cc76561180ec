// The simulator's loop: the sockets, the clock and what lies between the
// units (peer/unit.h, with zavsim's settings and disks: unit_disk.h) and
// the host.
//
// One thread serves every unit. Each pass of the loop services timers, then
// lets every streaming unit build data packets into its own send queue (kept
// short, so a new request or a cancel takes effect at once), then drains the
// queues round-robin under one token bucket, then waits in ppoll for requests,
// room to send, or the next timer. No allocation happens per datagram.
//
// With --delay the network has a distance: what leaves a queue under the
// bucket goes onto the unit's wire (a delay line) and is sent once its delay
// has passed; what a unit receives waits in the inbound line as long before
// the unit sees it. Datagrams on a wire are in flight: a new request, a
// cancel or a vanishing unit no longer stops them.
#include "sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "delay_line.h"
#include "disk.h"
#include "faults.h"
#include "unit_disk.h"
#include "peer/wire.h"

namespace zavsim {

volatile sig_atomic_t Sim::stopSignal = 0;

namespace {

using namespace peer;

constexpr size_t kQueueSlots = 256;     // datagrams a unit may have waiting to be sent
constexpr size_t kQueueLowWater = 32;   // a stream is fed only below this many
constexpr size_t kRecvBudget = 128;     // datagrams read from one socket per pass
constexpr size_t kSendBatch = 32;       // datagrams of a unit per sendmmsg
// Produce/drain rounds per pass; requests are read between passes, so a
// repeat is served within about kWorkRounds * kSendBatch datagrams.
constexpr int kWorkRounds = 1;
constexpr int64_t kMs = 1'000'000;
// Datagrams in flight on one unit's wire, and on their way to the units
// (some 26 MB and 8 MB at most): a unit paced at 20,000 datagrams/s keeps
// 2,000 on a wire 100 ms long; one unpaced at 400,000/s reaches the limit
// at 40 ms and then waits for room, as if that were the link's capacity.
constexpr size_t kWireSlots = 16384;
constexpr size_t kInboundSlots = 4096;
// A wait for a delay line ends this much early and the loop spins the rest:
// a sleeping thread here wakes 60-190 us late, which would lengthen every
// delay by as much.
constexpr int64_t kEarlyWakeNs = 250'000;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct OutSlot {
  FaultFilter::Meta meta;
  uint16_t len = 0;
  std::array<uint8_t, kMaxDatagram> bytes{};
};

// Fixed ring of datagrams waiting to be sent.
class OutQueue {
 public:
  explicit OutQueue(size_t slots) : slots_(slots) {}
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  OutSlot* PushBack() {
    if (count_ == slots_.size()) return nullptr;
    OutSlot* s = &slots_[(head_ + count_) % slots_.size()];
    ++count_;
    return s;
  }
  OutSlot& Front() { return slots_[head_]; }
  const OutSlot& Front() const { return slots_[head_]; }
  OutSlot& At(size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  void PopFront() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void Clear() { head_ = count_ = 0; }

 private:
  std::vector<OutSlot> slots_;
  size_t head_ = 0, count_ = 0;
};

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

const char* CmdName(uint8_t command) {
  switch (command) {
    case cmd::kStatus: return "status";
    case cmd::kAccessData: return "access response";
    case cmd::kData: return "data";
    case cmd::kSummaryMap: return "summary map";
    case cmd::kCancel: return "cancel response";
    default: return "record";
  }
}

// The units keep time in microseconds.
int64_t ToMicros(int64_t ns) { return ns / 1000; }

peer::Endpoint ToEndpoint(const sockaddr_in& a) {
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}
sockaddr_in ToSockaddr(const peer::Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(e.addr);
  a.sin_port = htons(e.port);
  return a;
}

// The reference of --check-write, read where each write lands.
struct FileCheck : WriteCheck {
  int fd = -1;
  std::vector<uint8_t> buf = std::vector<uint8_t>(2048);  // as long as a received datagram
  bool Matches(uint64_t offset, const uint8_t* data, size_t length) override {
    const ssize_t got = ::pread(fd, buf.data(), length, static_cast<off_t>(offset));
    return got == static_cast<ssize_t>(length) && std::memcmp(buf.data(), data, length) == 0;
  }
};

}  // namespace

// A unit and what the loop keeps for it: its timers, its sockets, its send
// queue and the faults and distance of its network.
struct Unit : FaultFilter::Sink, peer::Unit::Output {
  Sim::Impl* sim = nullptr;
  std::string name;  // dotted address, for the log
  uint32_t addr = 0;
  std::unique_ptr<UnitDisk> disk;
  std::unique_ptr<peer::Unit> model;
  int fd = -1;
  FaultFilter filter;
  ReceiveFilter received;
  OutQueue queue{kQueueSlots};
  // With --delay: what left the queue and is on its way to the host.
  DelayLine wire{kMaxDatagram, kWireSlots};
  Rng jitter;  // its own, so the fault decisions stay those of a run without delay
  int index = 0;  // position in Sim::Impl::units
  bool blockedOnSend = false;
  bool blockedOnStream = false;  // the socket that was full is streamFd

  // A second socket on the unit's address and port, connected to the host
  // of the latest read: the kernel keeps the route of a connected socket
  // instead of looking it up for every datagram. Datagrams from that host
  // arrive on it too (the kernel prefers the connected socket), so it is
  // read like fd. -1 when none could be made; fd then serves alone.
  int streamFd = -1;
  sockaddr_in streamPeer{};

  uint64_t dataSent = 0;  // sent over the whole run, the lost ones too

  // The unit's timers, soonest first (a heap on time, then order asked).
  struct Due {
    int64_t at = 0;  // microseconds
    uint64_t seq = 0;
    peer::Unit::Timer timer{};
    uint32_t arg = 0;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::vector<Due> timers;
  uint64_t timerSeq = 0;
  // What the unit handed over to leave later than the call that made it.
  struct Later {
    int64_t at = 0;
    FaultFilter::Meta meta;
    std::vector<uint8_t> bytes;
  };
  std::vector<Later> later;
  int64_t clock = 0;  // the time of the latest call into the unit, in microseconds

  Unit(const Faults& f, uint64_t seed)
      : filter(f, seed),
        received(f.dropReceived, SplitMix64(seed ^ 0xD0D0D0D0u)),
        jitter(SplitMix64(seed ^ 0x1E771E77u)) {}

  // The time of a call into the unit, in microseconds, and then the timers
  // due by then and what they set off.
  void At(int64_t now);
  std::optional<int64_t> NextTimer() const;

  void Deliver(const uint8_t* buf, size_t len, FaultFilter::Meta meta) override;
  void Lose(size_t len, FaultFilter::Meta meta) override;
  void Fault(const char* what, const uint8_t* buf, size_t len) override;

  void Send(const uint8_t* buf, size_t len, peer::Micros at,
            const peer::Unit::SendInfo& info) override;
  void Schedule(peer::Micros at, peer::Unit::Timer timer, uint32_t arg) override;
  void Vanished() override;
  void StreamStarts(const peer::Endpoint& host) override;
  bool LogOn() const override;
  void Line(peer::Micros now, const char* text) override;
  const std::string& Name() const { return name; }
};

struct Sim::Impl {
  Options opt;
  std::vector<std::unique_ptr<Unit>> units;
  int wildFd = -1;
  int wakeFd = -1;
  FileCheck check;  // fd -1 without --check-write
  std::atomic<bool> stop{false};
  int64_t startNs = NowNs();

  double tokens = 0;
  double burst = 0;
  double byteTokens = 0;  // --bandwidth's bucket, in bytes
  double byteBurst = 0;
  int64_t lastRefill = 0;
  size_t rr = 0;  // round-robin start

  std::array<uint8_t, 2048> rx{};
  std::vector<pollfd> pfds;
  // With --delay: what the units and the broadcast listener received, each
  // datagram tagged with its unit's index (-1: the listener).
  DelayLine inbound{rx.size(), kInboundSlots};
  Rng inboundJitter{0};

  explicit Impl(Options o) : opt(std::move(o)) {}

  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  Sim::SetupResult Setup(std::string& error);
  bool BindUnitSocket(uint32_t addr, int& fd, std::string& error);
  void ConnectStream(Unit& u, const sockaddr_in& host);
  void WriteReadyFile();
  void Run(const sigset_t* mask);

  void Enqueue(Unit& u, const uint8_t* buf, size_t len, FaultFilter::Meta meta);
  OutSlot* NewSlot(Unit& u, size_t len, FaultFilter::Meta meta);

  void ServiceTimers(int64_t now);
  void Refill(int64_t now);
  bool Produce(Unit& u, int64_t now);
  bool DrainOne(Unit& u, int64_t now);
  bool FlushWire(Unit& u, int64_t now);
  enum class SendOutcome { Sent, Blocked, Retry };
  SendOutcome SendBatch(Unit& u, mmsghdr* msgs, size_t k, bool viaStream, size_t& done);
  void Cost(const OutSlot& s, double& datagrams, double& bytes) const;
  int64_t DrawDelay(Rng& rng) const;
  void DeliverInbound(int64_t now);
  int64_t TimeoutNs(int64_t now, bool busy);

  void Receive(int fd, Unit* u, int64_t now);
  void Dispatch(Unit* u, const uint8_t* buf, size_t len, sockaddr_in src, int64_t now);
};


void Unit::Deliver(const uint8_t* buf, size_t len, FaultFilter::Meta meta) {
  sim->Enqueue(*this, buf, len, meta);
}

// A lost datagram still takes its turn in the queue and its share of the
// rate and the bandwidth, as on a real link: the host sees a gap in time
// where it should have been.
void Unit::Lose(size_t len, FaultFilter::Meta meta) {
  meta.lost = true;
  sim->NewSlot(*this, len, meta);
}

void Unit::Fault(const char* what, const uint8_t* buf, size_t len) {
  if (!sim->opt.log) return;
  const uint8_t type = len > 4 ? buf[4] : 0;
  if (type == type::kStrmDrv && len >= kRecordEnd) {
    sim->Log("%s: fault: %s: %s lba=%" PRId64 " (%zu bytes)", Name().c_str(), what,
             CmdName(buf[kOffCmd]), static_cast<int64_t>(Get64(buf + kOffLba)), len);
  } else {
    sim->Log("%s: fault: %s: type %u (%zu bytes)", Name().c_str(), what, type, len);
  }
}

void Unit::Send(const uint8_t* buf, size_t len, peer::Micros at,
                const peer::Unit::SendInfo& info) {
  const FaultFilter::Meta meta{info.data, info.gen, ToSockaddr(info.dst)};
  if (at > clock) {
    later.push_back({at, meta, std::vector<uint8_t>(buf, buf + len)});
    return;
  }
  if (sim->opt.faults.AnyPerDatagram()) {
    filter.Process(buf, len, meta, at * 1000, *this);
  } else {
    sim->Enqueue(*this, buf, len, meta);
  }
}

void Unit::Schedule(peer::Micros at, peer::Unit::Timer timer, uint32_t arg) {
  timers.push_back({at, timerSeq++, timer, arg});
  std::push_heap(timers.begin(), timers.end(), std::greater<>());
}

std::optional<int64_t> Unit::NextTimer() const {
  int64_t next = std::numeric_limits<int64_t>::max();
  if (!timers.empty()) next = timers.front().at;
  for (const Later& l : later) next = std::min(next, l.at);
  if (next == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return next;
}

void Unit::At(int64_t now) {
  clock = now;
  for (size_t i = 0; i < later.size();) {
    if (later[i].at > now) {
      ++i;
      continue;
    }
    const Later l = std::move(later[i]);
    later.erase(later.begin() + static_cast<std::ptrdiff_t>(i));
    Send(l.bytes.data(), l.bytes.size(), now,
         peer::Unit::SendInfo{l.meta.data, l.meta.gen, ToEndpoint(l.meta.dst), true, false});
  }
  while (!timers.empty() && timers.front().at <= now) {
    std::pop_heap(timers.begin(), timers.end(), std::greater<>());
    const Due d = timers.back();
    timers.pop_back();
    model->OnTimer(d.timer, d.arg, now);
  }
}

void Unit::Vanished() {
  queue.Clear();
  filter.Reset();
}

void Unit::StreamStarts(const peer::Endpoint& host) { sim->ConnectStream(*this, ToSockaddr(host)); }

bool Unit::LogOn() const { return sim->opt.log; }

void Unit::Line(peer::Micros, const char* text) { sim->Log("%s", text); }

void Sim::Impl::Log(const char* fmt, ...) {
  if (!opt.log) return;
  char line[512];
  const int64_t ms = (NowNs() - startNs) / kMs;
  int n = std::snprintf(line, sizeof line, "zavsim %6" PRId64 ".%03d ", ms / 1000,
                        static_cast<int>(ms % 1000));
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s\n", line);
}

// --- set-up -----------------------------------------------------------------

bool Sim::Impl::BindUnitSocket(uint32_t addr, int& fd, std::string& error) {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Every unit and the broadcast listener share the port; each needs
  // SO_REUSEADDR for the kernel to allow the specific and wildcard binds.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int rcv = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(opt.port);
  sa.sin_addr.s_addr = htonl(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = "bind " + FormatAddr(addr) + ":" + std::to_string(opt.port) + ": " +
            std::strerror(errno);
    return false;
  }
  return true;
}

void Sim::Impl::ConnectStream(Unit& u, const sockaddr_in& host) {
  if (u.streamFd >= 0 && SameEndpoint(u.streamPeer, host)) return;
  std::string error;
  if (u.streamFd < 0 && !BindUnitSocket(u.addr, u.streamFd, error)) {
    if (u.streamFd >= 0) ::close(u.streamFd);
    u.streamFd = -1;
    return;  // fd serves the stream as well, only a little slower
  }
  // Connecting again moves the socket to the new host; the datagrams of the
  // old one that still wait on it are read as usual.
  if (::connect(u.streamFd, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) {
    ::close(u.streamFd);
    u.streamFd = -1;
    u.blockedOnStream = false;
    return;
  }
  u.streamPeer = host;
}

Sim::SetupResult Sim::Impl::Setup(std::string& error) {
  using R = Sim::SetupResult;
  if (!opt.faults.checkWrite.empty()) {
    check.fd = ::open(opt.faults.checkWrite.c_str(), O_RDONLY | O_CLOEXEC);
    if (check.fd < 0) {
      error = "--check-write " + opt.faults.checkWrite + ": " + std::strerror(errno);
      return R::BadFile;
    }
  }
  for (size_t i = 0; i < opt.units.size(); ++i) {
    const UnitConfig& cfg = opt.units[i];
    auto u = std::make_unique<Unit>(opt.faults, SplitMix64(opt.seed ^ (0x5A5A0000u + i)));
    u->sim = this;
    u->index = static_cast<int>(i);
    Disk disk;
    if (!cfg.image.empty()) {
      if (!disk.OpenImage(cfg.image, error)) {
        error = "--image " + error;
        return R::BadFile;
      }
      if (disk.read_only())
        Log("%s: image %s is read-only", FormatAddr(cfg.addr).c_str(), cfg.image.c_str());
    } else {
      disk = Disk::Generated(cfg.size, cfg.PatternSeed());
    }
    u->name = FormatAddr(cfg.addr);
    u->addr = cfg.addr;
    const peer::UnitParams params = UnitParamsFor(cfg, opt, disk.size());
    u->disk = std::make_unique<UnitDisk>(std::move(disk), cfg, opt.faults,
                                         check.fd >= 0 ? &check : nullptr);
    u->model = std::make_unique<peer::Unit>(params, *u->disk, *u);
    units.push_back(std::move(u));
  }
  for (auto& u : units) {
    if (!BindUnitSocket(u->addr, u->fd, error)) return R::SystemError;
  }
  // A socket bound to one address never sees a broadcast; this one does.
  if (!BindUnitSocket(INADDR_ANY, wildFd, error)) return R::SystemError;
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return R::SystemError;
  }
  burst = std::max(4.0, static_cast<double>(opt.rate) / 500.0);
  tokens = burst;
  // 2 ms of the bandwidth, and never less than the largest datagram.
  byteBurst = std::max(static_cast<double>(kMaxDatagram + kIpUdpHeaderBytes),
                       static_cast<double>(opt.network.bandwidth) / 500.0);
  byteTokens = byteBurst;
  lastRefill = NowNs();
  inboundJitter = Rng(SplitMix64(opt.seed ^ 0x1B0B1B0Bu));
  // The kernel may end a wait up to 50 us late by default (its timer slack),
  // on top of the wake-up's own lateness (kEarlyWakeNs).
  if (opt.network.Delayed()) ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  for (auto& u : units) {
    const Disk& disk = u->disk->disk();
    Log("%s: serving %s disk of %" PRIu64 " bytes on port %u", u->Name().c_str(),
        disk.is_image() ? "image" : "generated", disk.size(), opt.port);
  }
  if (!opt.readyFile.empty()) WriteReadyFile();
  return R::Ok;
}

void Sim::Impl::WriteReadyFile() {
  // Written under a temporary name and renamed, so a watcher never sees a
  // partial file.
  const std::string tmp = opt.readyFile + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "pid %d\n", static_cast<int>(::getpid()));
    for (auto& u : units) std::fprintf(f, "unit %s %u\n", u->Name().c_str(), opt.port);
    const bool ok = std::fflush(f) == 0;
    std::fclose(f);
    if (ok && std::rename(tmp.c_str(), opt.readyFile.c_str()) == 0) return;
  }
  std::fprintf(stderr, "zavsim: cannot write ready file %s: %s\n", opt.readyFile.c_str(),
               std::strerror(errno));
}

// --- sending ----------------------------------------------------------------

OutSlot* Sim::Impl::NewSlot(Unit& u, size_t len, FaultFilter::Meta meta) {
  OutSlot* s = u.queue.PushBack();
  if (s == nullptr) {
    Log("%s: send queue full, datagram dropped", u.Name().c_str());
    return nullptr;
  }
  s->meta = meta;
  s->len = static_cast<uint16_t>(len);
  return s;
}

void Sim::Impl::Enqueue(Unit& u, const uint8_t* buf, size_t len, FaultFilter::Meta meta) {
  if (OutSlot* s = NewSlot(u, len, meta)) std::memcpy(s->bytes.data(), buf, len);
}

void Sim::Impl::Refill(int64_t now) {
  const double elapsed = static_cast<double>(now - lastRefill);
  lastRefill = now;
  if (opt.rate != 0)
    tokens = std::min(burst, tokens + elapsed * static_cast<double>(opt.rate) / 1e9);
  if (opt.network.bandwidth != 0)
    byteTokens = std::min(byteBurst, byteTokens + elapsed *
                                                      static_cast<double>(opt.network.bandwidth) / 1e9);
}

// What the datagram takes from the two buckets: one of --rate's tokens if
// paced, its bytes on the link if --bandwidth limits it.
void Sim::Impl::Cost(const OutSlot& s, double& datagrams, double& bytes) const {
  datagrams = opt.rate != 0 && (s.meta.data || opt.paceReplies) ? 1.0 : 0.0;
  bytes = opt.network.bandwidth != 0 ? static_cast<double>(s.len + kIpUdpHeaderBytes) : 0.0;
}

int64_t Sim::Impl::DrawDelay(Rng& rng) const {
  const Network& n = opt.network;
  if (n.jitterNs == 0) return n.delayNs;
  return n.delayNs - n.jitterNs + static_cast<int64_t>(rng.Below(static_cast<uint64_t>(2 * n.jitterNs) + 1));
}

// One sendmmsg of k prepared datagrams through the unit's plain or connected
// socket; done says how many left (or were given up).
Sim::Impl::SendOutcome Sim::Impl::SendBatch(Unit& u, mmsghdr* msgs, size_t k, bool viaStream,
                                            size_t& done) {
  done = 0;
  const int n = ::sendmmsg(viaStream ? u.streamFd : u.fd, msgs, static_cast<unsigned>(k),
                           MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
    u.blockedOnSend = true;
    u.blockedOnStream = viaStream;
    return SendOutcome::Blocked;
  }
  // EINTR, or on the connected socket a port-unreachable answer to an
  // earlier datagram (the host's socket had gone), which the kernel reports
  // once and then forgets: nothing was sent, try again.
  if (n < 0 && (errno == EINTR || (viaStream && errno == ECONNREFUSED))) return SendOutcome::Retry;
  // A datagram the kernel refuses for another reason is given up, as one
  // lost on the way.
  if (n < 0) Log("%s: sendmmsg: %s", u.Name().c_str(), std::strerror(errno));
  done = n < 0 ? 1 : static_cast<size_t>(n);
  return SendOutcome::Sent;
}

// Sends what waits at the front of the unit's queue, up to kSendBatch
// datagrams in one sendmmsg, as far as the rate and the bandwidth allow;
// with --delay puts them on the unit's wire instead.
bool Sim::Impl::DrainOne(Unit& u, int64_t now) {
  const bool delayed = opt.network.Delayed();
  if ((u.blockedOnSend && !delayed) || u.model->Silent(ToMicros(now))) return false;
  bool dropped = false;  // dropping stale packets makes room for the stream
  while (!u.queue.empty()) {
    const OutSlot& s = u.queue.Front();
    if (!(s.meta.data && s.meta.gen != u.model->Gen())) break;
    u.queue.PopFront();  // its request was replaced or cancelled
    dropped = true;
  }
  if (delayed) {
    bool moved = false;
    for (size_t k = 0; k < kSendBatch && !u.queue.empty() && !u.wire.Full(); ++k) {
      const OutSlot& s = u.queue.Front();
      if (s.meta.data && s.meta.gen != u.model->Gen()) break;  // dropped by the next call
      double datagrams = 0, bytes = 0;
      Cost(s, datagrams, bytes);
      if (tokens < datagrams || byteTokens < bytes) break;
      tokens -= datagrams;
      byteTokens -= bytes;
      if (s.meta.data) ++u.dataSent;
      if (!s.meta.lost) u.wire.Push(now + DrawDelay(u.jitter), s.bytes.data(), s.len, s.meta.dst);
      u.queue.PopFront();
      moved = true;
    }
    return moved || dropped;
  }
  // Lost datagrams at the front take their turn and go nowhere.
  while (!u.queue.empty() && u.queue.Front().meta.lost) {
    const OutSlot& s = u.queue.Front();
    if (s.meta.data && s.meta.gen != u.model->Gen()) break;
    double datagrams = 0, bytes = 0;
    Cost(s, datagrams, bytes);
    if (tokens < datagrams || byteTokens < bytes) return dropped;
    tokens -= datagrams;
    byteTokens -= bytes;
    if (s.meta.data) ++u.dataSent;
    u.queue.PopFront();
    dropped = true;
  }
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<iovec, kSendBatch> iovs{};
  size_t k = 0;
  double budget = tokens, byteBudget = byteTokens;
  bool viaStream = false;  // one batch goes through one socket
  while (k < kSendBatch && k < u.queue.size()) {
    OutSlot& s = u.queue.At(k);
    if (s.meta.data && s.meta.gen != u.model->Gen()) break;  // dropped by the next call
    if (s.meta.lost) break;                          // taken by the next call
    const bool toStreamPeer = u.streamFd >= 0 && SameEndpoint(s.meta.dst, u.streamPeer);
    if (k == 0) viaStream = toStreamPeer;
    if (toStreamPeer != viaStream) break;
    double datagrams = 0, bytes = 0;
    Cost(s, datagrams, bytes);
    if (budget < datagrams || byteBudget < bytes) break;
    budget -= datagrams;
    byteBudget -= bytes;
    iovs[k] = {s.bytes.data(), s.len};
    msgs[k].msg_hdr.msg_name = viaStream ? nullptr : &s.meta.dst;
    msgs[k].msg_hdr.msg_namelen = viaStream ? 0 : sizeof s.meta.dst;
    msgs[k].msg_hdr.msg_iov = &iovs[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
    ++k;
  }
  if (k == 0) return dropped;
  size_t done = 0;
  switch (SendBatch(u, msgs.data(), k, viaStream, done)) {
    case SendOutcome::Blocked: return dropped;
    case SendOutcome::Retry: return true;
    case SendOutcome::Sent: break;
  }
  for (size_t i = 0; i < done; ++i) {
    double datagrams = 0, bytes = 0;
    Cost(u.queue.Front(), datagrams, bytes);
    tokens -= datagrams;
    byteTokens -= bytes;
    if (u.queue.Front().meta.data) ++u.dataSent;
    u.queue.PopFront();
  }
  return true;
}

// Sends what on the unit's wire has reached the end of its delay, in the
// order the delays give, up to kSendBatch datagrams per sendmmsg.
bool Sim::Impl::FlushWire(Unit& u, int64_t now) {
  u.wire.Promote(now);
  bool progress = false;
  while (u.wire.HasReady() && !u.blockedOnSend) {
    std::array<mmsghdr, kSendBatch> msgs{};
    std::array<iovec, kSendBatch> iovs{};
    std::array<sockaddr_in, kSendBatch> dsts{};
    size_t k = 0;
    bool viaStream = false;
    for (; k < kSendBatch && k < u.wire.ReadyCount(); ++k) {
      const DelayLine::Datagram d = u.wire.Ready(k);
      const bool toStreamPeer = u.streamFd >= 0 && SameEndpoint(d.addr, u.streamPeer);
      if (k == 0) viaStream = toStreamPeer;
      if (toStreamPeer != viaStream) break;
      dsts[k] = d.addr;
      iovs[k] = {const_cast<uint8_t*>(d.bytes), d.len};
      msgs[k].msg_hdr.msg_name = viaStream ? nullptr : &dsts[k];
      msgs[k].msg_hdr.msg_namelen = viaStream ? 0 : sizeof dsts[k];
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    const SendOutcome r = SendBatch(u, msgs.data(), k, viaStream, done);
    if (r == SendOutcome::Blocked) break;
    progress = true;
    if (r == SendOutcome::Retry) break;  // the next pass tries again
    for (size_t i = 0; i < done; ++i) u.wire.PopReady();
  }
  return progress;
}

// Hands the units what reached the end of its delay on the way in.
void Sim::Impl::DeliverInbound(int64_t now) {
  inbound.Promote(now);
  while (inbound.HasReady()) {
    const DelayLine::Datagram d = inbound.Ready(0);
    Unit* u = d.tag < 0 ? nullptr : units[static_cast<size_t>(d.tag)].get();
    Dispatch(u, d.bytes, d.len, d.addr, now);
    inbound.PopReady();
  }
}

// --- streaming --------------------------------------------------------------

// A data packet of a streaming unit, while its queue has room for more.
bool Sim::Impl::Produce(Unit& u, int64_t now) {
  if (!u.model->Streaming(ToMicros(now)) || u.queue.size() >= kQueueLowWater) return false;
  u.At(ToMicros(now));
  u.model->Produce(ToMicros(now));
  u.At(ToMicros(now));
  return true;
}

void Sim::Impl::ServiceTimers(int64_t now) {
  for (auto& up : units) {
    Unit& u = *up;
    u.At(ToMicros(now));
    if (opt.faults.reorder > 0) u.filter.FlushExpired(now, u);
  }
}

int64_t Sim::Impl::TimeoutNs(int64_t now, bool busy) {
  if (busy) return 0;
  const bool delayed = opt.network.Delayed();
  int64_t next = std::numeric_limits<int64_t>::max();
  auto at = [&](int64_t t) { next = std::min(next, t); };
  for (auto& up : units) {
    const Unit& u = *up;
    if (auto e = u.filter.NextExpiry()) at(*e);
    if (auto due = u.NextTimer()) at(*due * 1000);
    // Vanished or silent: nothing else happens before it ends.
    if (const int64_t stalled = u.model->StalledUntil(ToMicros(now)); stalled >= 0) {
      at(stalled * 1000);
      continue;
    }
    const bool drainable =
        !u.queue.empty() && (delayed ? !u.wire.Full() : !u.blockedOnSend);
    if (drainable) {
      double datagrams = 0, bytes = 0;
      Cost(u.queue.Front(), datagrams, bytes);
      if (tokens < datagrams) {
        at(now + static_cast<int64_t>((datagrams - tokens) * 1e9 / static_cast<double>(opt.rate)) +
           1);
      }
      if (byteTokens < bytes) {
        at(now +
           static_cast<int64_t>((bytes - byteTokens) * 1e9 /
                                static_cast<double>(opt.network.bandwidth)) +
           1);
      }
    }
  }
  // The wires deliver even while their units are silent or vanished.
  for (auto& up : units) {
    const Unit& u = *up;
    if (u.blockedOnSend) continue;  // POLLOUT wakes the loop
    if (u.wire.HasReady()) at(now);
    if (auto due = u.wire.NextDue()) at(*due - kEarlyWakeNs);
  }
  if (inbound.HasReady()) at(now);
  if (auto due = inbound.NextDue()) at(*due - kEarlyWakeNs);
  if (next == std::numeric_limits<int64_t>::max()) return -1;
  return std::max<int64_t>(0, next - now);
}

// --- receiving --------------------------------------------------------------

void Sim::Impl::Receive(int fd, Unit* u, int64_t now) {
  const bool delayed = opt.network.Delayed();
  for (size_t i = 0; i < kRecvBudget; ++i) {
    // A full inbound line leaves the rest in the socket for later.
    if (delayed && inbound.Full()) return;
    sockaddr_in src{};
    iovec iov{rx.data(), rx.size()};
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // ECONNREFUSED: the connected socket's report of an answer that
      // could not be delivered, as the other socket never hears of.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
        Log("recvmsg: %s", std::strerror(errno));
      return;
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0 || msg.msg_namelen < sizeof src ||
        src.sin_family != AF_INET) {
      Log("ignored oversized or foreign datagram");
      continue;
    }
    if (u != nullptr && u->received.Drop()) {
      if (opt.log) {
        const bool strm = n >= static_cast<ssize_t>(kRecordEnd) && rx[4] == type::kStrmDrv;
        Log("%s: fault: lost on its way in: %s lba=%" PRId64 " (%zd bytes)", u->Name().c_str(),
            strm ? (rx[kOffCmd] == cmd::kAccessData ? "request" : CmdName(rx[kOffCmd]))
                 : "datagram",
            strm ? static_cast<int64_t>(Get64(rx.data() + kOffLba)) : 0, n);
      }
      continue;
    }
    if (delayed) {
      inbound.Push(now + DrawDelay(inboundJitter), rx.data(), static_cast<size_t>(n), src,
                   u != nullptr ? u->index : -1);
      continue;
    }
    Dispatch(u, rx.data(), static_cast<size_t>(n), src, now);
  }
}

void Sim::Impl::Dispatch(Unit* u, const uint8_t* buf, size_t len, sockaddr_in src, int64_t now) {
  if (u != nullptr) {
    // A broadcast sent from a socket bound to every address arrives with
    // source 0.0.0.0; the sender is then reachable on the loopback address.
    if (src.sin_addr.s_addr == htonl(INADDR_ANY)) src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u->At(ToMicros(now));
    u->model->Receive(buf, len, ToEndpoint(src), ToMicros(now));
    u->At(ToMicros(now));
    return;
  }
  // The broadcast listener. A broadcast sent from a socket bound to every
  // address arrives with source 0.0.0.0; the sender is then reachable on
  // the loopback address.
  if (src.sin_addr.s_addr == htonl(INADDR_ANY)) src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char from[24] = "";
  if (opt.log) {
    const uint32_t a = ntohl(src.sin_addr.s_addr);
    std::snprintf(from, sizeof from, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                  a & 255, ntohs(src.sin_port));
  }
  if (len < kHeaderSize || buf[0] != kProtocol) {
    Log("%s: ignored datagram of %zu bytes from %s (bad header)", "*", len, from);
    return;
  }
  if (Get16(buf + 4) != type::kDiscoverService) return;
  Log("discovery from %s", from);
  for (auto& up : units) {
    up->At(ToMicros(now));
    up->model->Announce(ToEndpoint(src), ToMicros(now));
  }
}

// --- loop -------------------------------------------------------------------

void Sim::Impl::Run(const sigset_t* mask) {
  // Each unit's socket, then each unit's connected one, the broadcast
  // listener and the wake-up.
  const size_t nu = units.size();
  pfds.resize(2 * nu + 2);
  while (!stop.load(std::memory_order_relaxed) && Sim::stopSignal == 0) {
    int64_t now = NowNs();
    ServiceTimers(now);
    DeliverInbound(now);
    Refill(now);
    bool busy = false;
    for (int round = 0; round < kWorkRounds; ++round) {
      bool progress = false;
      for (size_t k = 0; k < units.size(); ++k) {
        Unit& u = *units[(rr + k) % units.size()];
        // A batch's worth of packets, then one send of them.
        for (size_t i = 0; i < kSendBatch && Produce(u, now); ++i) progress = true;
        if (DrainOne(u, now)) progress = true;
        if (!u.wire.empty() && FlushWire(u, now)) progress = true;
      }
      rr = (rr + 1) % units.size();
      if (!progress) break;
      busy = round + 1 == kWorkRounds;
    }
    now = NowNs();
    const int64_t timeout = TimeoutNs(now, busy);

    // With the inbound line full, what arrives waits in the sockets.
    const short in = opt.network.Delayed() && inbound.Full() ? 0 : POLLIN;
    for (size_t i = 0; i < nu; ++i) {
      const Unit& u = *units[i];
      const bool blocked = u.blockedOnSend && !u.blockedOnStream;
      const bool streamBlocked = u.blockedOnSend && u.blockedOnStream;
      pfds[i] = {u.fd, static_cast<short>(in | (blocked ? POLLOUT : 0)), 0};
      pfds[nu + i] = {u.streamFd, static_cast<short>(in | (streamBlocked ? POLLOUT : 0)), 0};
    }
    pfds[2 * nu] = {wildFd, in, 0};
    pfds[2 * nu + 1] = {wakeFd, POLLIN, 0};
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeout >= 0) {
      ts.tv_sec = static_cast<time_t>(timeout / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(timeout % 1'000'000'000);
      tsp = &ts;
    }
    const int ready = ::ppoll(pfds.data(), pfds.size(), tsp, mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Log("ppoll: %s", std::strerror(errno));
      break;
    }
    if (ready == 0) continue;
    now = NowNs();
    for (size_t i = 0; i < nu; ++i) {
      Unit& u = *units[i];
      if ((pfds[i].revents | pfds[nu + i].revents) & POLLOUT) u.blockedOnSend = false;
      // What waited on fd came before what reached the connected socket.
      if (pfds[i].revents & POLLIN) Receive(u.fd, &u, now);
      if (pfds[nu + i].revents & (POLLIN | POLLERR)) Receive(pfds[nu + i].fd, &u, now);
    }
    if (pfds[2 * nu].revents & POLLIN) Receive(wildFd, nullptr, now);
    if (pfds[2 * nu + 1].revents & POLLIN) {
      uint64_t v = 0;
      [[maybe_unused]] const ssize_t r = ::read(wakeFd, &v, sizeof v);
    }
  }
  Log("stopping");
}

// --- public -----------------------------------------------------------------

Sim::Sim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Sim::~Sim() {
  for (auto& u : impl_->units) {
    if (u->fd >= 0) ::close(u->fd);
    if (u->streamFd >= 0) ::close(u->streamFd);
  }
  if (impl_->wildFd >= 0) ::close(impl_->wildFd);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
  if (impl_->check.fd >= 0) ::close(impl_->check.fd);
}

Sim::SetupResult Sim::Setup(std::string& error) { return impl_->Setup(error); }

void Sim::Run(const sigset_t* pollMask) { impl_->Run(pollMask); }

void Sim::RequestStop() {
  impl_->stop.store(true);
  const uint64_t one = 1;
  if (impl_->wakeFd >= 0) {
    [[maybe_unused]] const ssize_t r = ::write(impl_->wakeFd, &one, sizeof one);
  }
}

bool Sim::Finish() {
  // Always printed: tests of read-only commands check that it stays 0.
  uint64_t writeRequests = 0, readRequests = 0, dataSent = 0;
  for (auto& u : impl_->units) {
    writeRequests += u->model->WriteRequests();
    readRequests += u->model->ReadRequests();
    dataSent += u->dataSent;
  }
  std::fprintf(stderr, "zavsim: write requests received: %" PRIu64 "\n", writeRequests);
  std::fprintf(stderr, "zavsim: read requests received: %" PRIu64 ", data packets sent: %" PRIu64 "\n",
               readRequests, dataSent);
  bool ok = true;
  for (auto& u : impl_->units) {
    if (!u->disk->disk().Flush()) {
      std::fprintf(stderr, "zavsim: %s: flushing image failed: %s\n", u->Name().c_str(),
                   std::strerror(errno));
      ok = false;
    }
  }
  return ok;
}

bool WriteGeneratedImage(const UnitConfig& cfg, const std::string& path, std::string& error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  const Disk disk = Disk::Generated(cfg.size, cfg.PatternSeed());
  bool ok = true;
  for (uint64_t off = 0; ok && off < cfg.size; off += buf.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), cfg.size - off));
    ok = disk.Read(off, buf.data(), n) && std::fwrite(buf.data(), 1, n, f) == n;
  }
  if (std::fclose(f) != 0) ok = false;
  if (!ok) error = path + ": write failed: " + std::strerror(errno);
  return ok;
}

}  // namespace zavsim
