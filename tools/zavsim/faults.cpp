// Fault filter: the random decisions and the mutations of one datagram.
#include "faults.h"

#include <algorithm>
#include <cstring>

#include "disk.h"

namespace zavsim {

// The sequence depends on the state alone, so an equal starting state repeats every decision.
uint64_t Rng::Next() {
  state_ += 0x9E3779B97F4A7C15ull;
  return SplitMix64(state_);
}

// The top 53 bits fill a double's precision exactly: 0 up to 1 - 2^-53, never 1.
double Rng::Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

uint64_t Rng::Below(uint64_t n) { return Next() % n; }

const char* CorruptModeName(CorruptMode m) {
  switch (m) {
    case CorruptMode::Protocol: return "protocol byte";
    case CorruptMode::SectorSize: return "sector size 0";
    case CorruptMode::Count: return "impossible count";
  }
  return "?";
}

CorruptMode Corrupt(Rng& rng, uint8_t* buf, size_t len) {
  using namespace peer;
  const bool dataPacket = len >= kRecordEnd && buf[4] == type::kStrmDrv &&
                          buf[kOffCmd] == cmd::kData && Get16(buf + kOffSectorSize) != 0;
  // Other datagrams get only the protocol fault, with no draw for the choice. The nonzero sector
  // size tested above keeps the division below defined.
  const uint64_t pick = dataPacket ? rng.Below(3) : 0;
  if (pick == 1) {
    Put16(buf + kOffSectorSize, 0);
    return CorruptMode::SectorSize;
  }
  if (pick == 2) {
    // With 1024 bytes after the record and 512-byte sectors, capacity is 2, so the count is 3 to
    // 1048578 or, read as signed, -1 to -1000.
    const uint64_t capacity = (len - kRecordEnd) / Get16(buf + kOffSectorSize);
    const uint64_t count = rng.Below(2) == 0 ? ~uint64_t{0} - rng.Below(1000)  // negative
                                             : capacity + 1 + rng.Below(1u << 20);
    Put64(buf + kOffCount, count);
    return CorruptMode::Count;
  }
  uint8_t v = static_cast<uint8_t>(rng.Below(255));
  if (v >= kProtocol) ++v;  // anything but 2
  buf[0] = v;
  return CorruptMode::Protocol;
}

// Each copy draws its own faults on fresh bytes in scratch_, so a change to the first cannot reach
// the second. Truncation comes before corruption, which then sees the shortened length.
void FaultFilter::Process(const uint8_t* buf, size_t len, Meta meta, int64_t nowNs, Sink& sink) {
  if (rng_.Chance(faults_.loss)) {
    sink.Fault("lost", buf, len);
    sink.Lose(len, meta);
    return;
  }
  const int copies = rng_.Chance(faults_.duplicate) ? 2 : 1;
  if (copies == 2) sink.Fault("duplicated", buf, len);
  for (int c = 0; c < copies; ++c) {
    std::memcpy(scratch_.data(), buf, len);
    size_t l = len;
    if (rng_.Chance(faults_.truncate) && l > 1) {
      // 1 to l - 1 bytes: never empty, so Corrupt still has a first byte to overwrite.
      l = 1 + rng_.Below(l - 1);
      sink.Fault("truncated", scratch_.data(), l);
    }
    if (rng_.Chance(faults_.corrupt)) {
      const CorruptMode m = Corrupt(rng_, scratch_.data(), l);
      sink.Fault(CorruptModeName(m), scratch_.data(), l);
    }
    if (rng_.Chance(faults_.reorder)) {
      // When every slot is taken, the datagram is delivered at once instead.
      auto slot = std::find_if(holds_.begin(), holds_.end(), [](const Held& h) { return !h.used; });
      if (slot != holds_.end()) {
        slot->used = true;
        slot->countdown = 1 + static_cast<int>(rng_.Below(3));
        slot->since = nowNs;
        slot->meta = meta;
        slot->len = l;
        std::memcpy(slot->bytes.data(), scratch_.data(), l);
        sink.Fault("held back", scratch_.data(), l);
        continue;
      }
    }
    sink.Deliver(scratch_.data(), l, meta);
    // Counted after the delivery, so a countdown of 1 puts a held datagram right behind this one.
    TickHolds(sink);
  }
}

void FaultFilter::TickHolds(Sink& sink) {
  for (Held& h : holds_) {
    if (h.used && --h.countdown <= 0) {
      h.used = false;
      sink.Deliver(h.bytes.data(), h.len, h.meta);
    }
  }
}

// Countdowns move only with deliveries; on a quiet line this time limit lets held datagrams out.
void FaultFilter::FlushExpired(int64_t nowNs, Sink& sink) {
  for (Held& h : holds_) {
    if (h.used && nowNs - h.since >= kHoldMaxNs) {
      h.used = false;
      sink.Deliver(h.bytes.data(), h.len, h.meta);
    }
  }
}

// Held datagrams are dropped without a call to the sink; the random state runs on.
void FaultFilter::Reset() {
  for (Held& h : holds_) h.used = false;
}

// The earliest time at which FlushExpired would release a datagram; nullopt when none is held.
std::optional<int64_t> FaultFilter::NextExpiry() const {
  std::optional<int64_t> next;
  for (const Held& h : holds_) {
    if (h.used && (!next || h.since + kHoldMaxNs < *next)) next = h.since + kHoldMaxNs;
  }
  return next;
}

}  // namespace zavsim
