// The delay line: a heap of datagrams on their way and the ready queue.
#include "delay_line.h"

#include <algorithm>
#include <cstring>

namespace zavsim {

uint32_t DelayLine::TakeSlot() {
  if (free_.empty()) {
    // Grows by doubling, so a long run settles on what its distance and
    // rate keep in flight and then allocates nothing more.
    const size_t have = meta_.size();
    const size_t want = std::min(maxSlots_, std::max<size_t>(64, 2 * have));
    arena_.resize(want * slotBytes_);
    meta_.resize(want);
    for (size_t s = want; s-- > have;) free_.push_back(static_cast<uint32_t>(s));
    ready_.reserve(want);
    pending_.reserve(want);
  }
  const uint32_t slot = free_.back();
  free_.pop_back();
  return slot;
}

bool DelayLine::Push(int64_t dueNs, const uint8_t* buf, size_t len, const sockaddr_in& addr,
                     int tag) {
  if (Full() || len > slotBytes_) return false;
  const uint32_t slot = TakeSlot();
  std::memcpy(arena_.data() + slot * slotBytes_, buf, len);
  meta_[slot] = {len, addr, tag};
  pending_.push_back({dueNs, seq_++, slot});
  std::push_heap(pending_.begin(), pending_.end(), Later);
  ++used_;
  return true;
}

void DelayLine::Promote(int64_t nowNs) {
  while (!pending_.empty() && pending_.front().due <= nowNs) {
    std::pop_heap(pending_.begin(), pending_.end(), Later);
    ready_.push_back(pending_.back().slot);
    pending_.pop_back();
    ++readyCount_;
  }
}

DelayLine::Datagram DelayLine::Ready(size_t i) const {
  const uint32_t slot = ready_[readyHead_ + i];
  const Meta& m = meta_[slot];
  return {arena_.data() + slot * slotBytes_, m.len, m.addr, m.tag};
}

void DelayLine::PopReady() {
  free_.push_back(ready_[readyHead_]);
  ++readyHead_;
  --readyCount_;
  --used_;
  if (readyCount_ == 0) {
    ready_.clear();
    readyHead_ = 0;
  } else if (readyHead_ >= 1024 && readyHead_ * 2 >= ready_.size()) {
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<ptrdiff_t>(readyHead_));
    readyHead_ = 0;
  }
}

std::optional<int64_t> DelayLine::NextDue() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().due;
}

}  // namespace zavsim
