// The network's distance: datagrams held for a one-way delay (with jitter,
// which may reorder them) before they reach the host or the unit, in a
// bounded pool that grows only as far as a run needs.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zavsim {

// Datagrams on their way, each due at its own time. Push takes a copy; a
// datagram becomes ready once its time has come (Promote), and ready ones
// leave in the order of their due times, ties in the order pushed. Memory:
// at most maxSlots datagrams of slotBytes each, allocated as they are first
// needed; a full line takes nothing more until one has left.
class DelayLine {
 public:
  struct Datagram {
    const uint8_t* bytes;
    size_t len;
    sockaddr_in addr;  // where it goes, or where it came from
    int tag;           // the owner's own mark (which unit received it)
  };

  DelayLine(size_t slotBytes, size_t maxSlots) : slotBytes_(slotBytes), maxSlots_(maxSlots) {}

  bool Full() const { return used_ == maxSlots_; }
  bool empty() const { return used_ == 0; }
  size_t size() const { return used_; }
  size_t capacity() const { return maxSlots_; }

  // Copies the datagram in, due at dueNs; false (nothing kept) when the line
  // is full or len exceeds the slot size.
  bool Push(int64_t dueNs, const uint8_t* buf, size_t len, const sockaddr_in& addr, int tag = 0);
  // Makes every datagram due by nowNs ready.
  void Promote(int64_t nowNs);
  bool HasReady() const { return readyCount_ != 0; }
  size_t ReadyCount() const { return readyCount_; }
  // The i-th ready datagram, 0 the first to leave; valid until the next Push.
  Datagram Ready(size_t i) const;
  void PopReady();
  // When the next datagram not yet ready is due.
  std::optional<int64_t> NextDue() const;

 private:
  struct Pending {
    int64_t due;
    uint64_t seq;
    uint32_t slot;
  };
  struct Meta {
    size_t len = 0;
    sockaddr_in addr{};
    int tag = 0;
  };
  static bool Later(const Pending& a, const Pending& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
  uint32_t TakeSlot();

  size_t slotBytes_, maxSlots_;
  std::vector<uint8_t> arena_;   // slots_ * slotBytes_ bytes
  std::vector<Meta> meta_;       // per slot
  std::vector<uint32_t> free_;   // slots allocated and unused
  std::vector<Pending> pending_;  // a min-heap on (due, seq)
  std::vector<uint32_t> ready_;  // slots in leaving order, from readyHead_ on
  size_t readyHead_ = 0, readyCount_ = 0;
  size_t used_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace zavsim
