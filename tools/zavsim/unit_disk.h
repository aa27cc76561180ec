// What makes zavsim's units what they are: each is the unit the simulation
// proves (peer/unit.h) with zavsim's settings, in front of a disk of
// zavsim's (an image or a generated one, with the bad sectors and the write
// faults of the command line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disk.h"
#include "options.h"
#include "peer/unit.h"

namespace zavsim {

// Compares write data with the reference of --check-write.
class WriteCheck {
 public:
  virtual bool Matches(uint64_t offset, const uint8_t* data, size_t length) = 0;

 protected:
  ~WriteCheck() = default;
};

class UnitDisk : public peer::Storage {
 public:
  UnitDisk(Disk disk, const UnitConfig& cfg, const Faults& faults, WriteCheck* check);

  Disk& disk() { return disk_; }

  int64_t Size() const override { return static_cast<int64_t>(disk_.size()); }
  bool Read(int64_t offset, uint8_t* out, size_t n) override;
  uint16_t Write(int64_t offset, const uint8_t* data, size_t n) override;
  uint8_t Status(int64_t sector) const override;
  bool TouchesBad(int64_t firstSector, int64_t lastSector) const override;

 private:
  Disk disk_;
  std::vector<BadRange> bad_;
  std::vector<uint64_t> miswrite_;
  WriteCheck* check_;
  std::vector<uint8_t> cache_;  // an image's read-ahead
  uint64_t cacheOff_ = 0;
  size_t cacheLen_ = 0;
  std::vector<uint8_t> store_;  // --miswrite's copy
};

// The unit's settings: a zavsim unit serves each request at once, streams
// as fast as the loop pulls its packets, echoes every chunk, and gives the
// result codes of options.h; the faults of the unit itself (silence,
// vanishing, the response's delay) are the command line's.
peer::UnitParams UnitParamsFor(const UnitConfig& cfg, const Options& opt, uint64_t diskSize);

}  // namespace zavsim
