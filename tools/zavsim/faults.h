// Per-datagram fault injection on what a unit sends: loss, duplication,
// truncation, corruption and reordering, applied in that fixed order and
// driven by a seeded generator so that a run can be repeated; and loss of
// what a unit receives.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "options.h"
#include "peer/wire.h"

namespace zavsim {

// Small deterministic generator (splitmix64 sequence).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  double Unit();                      // uniform in [0, 1)
  bool Chance(double p) { return p > 0 && Unit() < p; }
  uint64_t Below(uint64_t n);         // uniform in [0, n), n > 0

 private:
  uint64_t state_;
};

enum class CorruptMode { Protocol, SectorSize, Count };

// Makes a datagram invalid in a way a careful receiver rejects: a protocol
// byte other than 2, or, for a data packet, a sector size of 0 or a count
// that is negative or larger than the datagram holds. Sector data bytes are
// never touched. Returns the mode applied.
CorruptMode Corrupt(Rng& rng, uint8_t* buf, size_t len);

const char* CorruptModeName(CorruptMode m);

// Loses requests on their way to a unit. It draws from a generator of its
// own, so adding it to a run leaves the decisions on what the unit sends
// as they were.
class ReceiveFilter {
 public:
  ReceiveFilter(double drop, uint64_t seed) : drop_(drop), rng_(seed) {}
  bool Drop() { return rng_.Chance(drop_); }

 private:
  double drop_;
  Rng rng_;
};

class FaultFilter {
 public:
  // Travels with a datagram through the filter to the send queue.
  struct Meta {
    bool data = false;  // a data packet (dropped when its request is replaced)
    uint32_t gen = 0;   // request generation of the unit when it was built
    sockaddr_in dst{};  // where it goes
    bool lost = false;  // lost on the way: takes its turn under the rate, never arrives
  };
  class Sink {
   public:
    virtual void Deliver(const uint8_t* buf, size_t len, Meta meta) = 0;
    // A datagram of len bytes that was lost: the unit sent it, the network
    // did not deliver it.
    virtual void Lose(size_t len, Meta meta) {
      (void)len;
      (void)meta;
    }
    // One line's worth of what was done to a datagram, for the log.
    virtual void Fault(const char* what, const uint8_t* buf, size_t len) = 0;

   protected:
    ~Sink() = default;
  };

  static constexpr size_t kHoldSlots = 8;
  static constexpr int64_t kHoldMaxNs = 20'000'000;  // a held datagram waits at most 20 ms

  FaultFilter(const Faults& faults, uint64_t seed) : faults_(faults), rng_(seed) {}

  void Process(const uint8_t* buf, size_t len, Meta meta, int64_t nowNs, Sink& sink);
  // Releases held datagrams that waited longer than kHoldMaxNs.
  void FlushExpired(int64_t nowNs, Sink& sink);
  // Forgets every held datagram.
  void Reset();
  std::optional<int64_t> NextExpiry() const;

 private:
  struct Held {
    bool used = false;
    int countdown = 0;
    int64_t since = 0;
    Meta meta;
    size_t len = 0;
    std::array<uint8_t, peer::kMaxDatagram> bytes{};
  };
  void TickHolds(Sink& sink);

  Faults faults_;
  Rng rng_;
  std::array<Held, kHoldSlots> holds_{};
  std::array<uint8_t, peer::kMaxDatagram> scratch_{};
};

}  // namespace zavsim
