// zavsim's units: their disks and their settings.
#include "unit_disk.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zavsim {

namespace {
// Puts a disk behind a simulated unit and turns the command line's settings into that unit's
// parameters. Image reads go through one read-ahead window, described by cacheOff_ and cacheLen_,
// which a write to the disk empties. Write data meets the reference check first, then the
// deliberate corruption, then the disk. Bad sectors do not make Read or Write fail; Status and
// TouchesBad report them separately.
constexpr size_t kCacheBytes = 64 * 1024;  // an image is read ahead this much at a time
constexpr int64_t kUsPerMs = 1000;
}  // namespace

UnitDisk::UnitDisk(Disk disk, const UnitConfig& cfg, const Faults& faults, WriteCheck* check)
    : disk_(std::move(disk)),
      bad_(cfg.bad),
      miswrite_(faults.miswrite),
      check_(check),
      cache_(kCacheBytes) {}

bool UnitDisk::Read(int64_t offset, uint8_t* out, size_t n) {
  const uint64_t off = static_cast<uint64_t>(offset);
  // A generated disk is computed straight into the datagram; an image is
  // read ahead, one pread per kCacheBytes.
  if (!disk_.is_image()) return disk_.Read(off, out, n);
  // A refill starts at the requested offset: with bytes 0 to 65535 held, 1024 bytes at 65000 would
  // end at 66024, so the window moves to 65000. The caller must keep the range inside the disk and
  // n within kCacheBytes, because the copy below relies on both.
  if (off < cacheOff_ || off + n > cacheOff_ + cacheLen_) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kCacheBytes, disk_.size() - off));
    if (!disk_.Read(off, cache_.data(), len)) {
      // A failed read may have overwritten part of the buffer, so none of it may count as a hit.
      cacheLen_ = 0;
      return false;
    }
    cacheOff_ = off;
    cacheLen_ = len;
  }
  std::memcpy(out, cache_.data() + (off - cacheOff_), n);
  return true;
}

uint16_t UnitDisk::Write(int64_t offset, const uint8_t* data, size_t n) {
  const uint64_t off = static_cast<uint64_t>(offset);
  if (check_ != nullptr && !check_->Matches(off, data, n)) return kErrWriteMismatch;
  if (!miswrite_.empty()) {
    // What the unit keeps of each sector it is told to store wrongly.
    store_.assign(data, data + n);
    // Inverts the sector's first byte if the write covers it: for off 1024 and n 1024, sector 3
    // starts at 1536, which is index 512.
    for (const uint64_t lba : miswrite_)
      if (lba * 512 >= off && lba * 512 < off + n) store_[lba * 512 - off] ^= 0xFF;
    data = store_.data();
  }
  const Disk::WriteResult result = disk_.Write(off, data, n);
  cacheLen_ = 0;  // the read-ahead may hold the old bytes
  return result == Disk::WriteResult::Ok ? 0 : kErrWriteFailed;
}

uint8_t UnitDisk::Status(int64_t sector) const {
  for (const BadRange& b : bad_)
    if (sector >= b.first && sector <= b.last) return b.status;
  return 0;
}

bool UnitDisk::TouchesBad(int64_t firstSector, int64_t lastSector) const {
  // Both ends are inclusive: sectors 10 to 11 touch a bad range of 11 to 20.
  for (const BadRange& b : bad_)
    if (firstSector <= b.last && lastSector >= b.first) return true;
  return false;
}

peer::UnitParams UnitParamsFor(const UnitConfig& cfg, const Options& opt, uint64_t diskSize) {
  peer::UnitParams p;
  p.echo = true;
  p.requestLatency = 0;
  p.packetInterval = 0;
  p.writeLatency = 0;
  p.replyLatency = 0;
  p.mapDelay = 0;
  p.responseDelay = static_cast<int64_t>(opt.faults.responseDelayMs) * kUsPerMs;
  p.bad = peer::BadSectors::ErrorAtEnd;
  p.idleState = 1;
  p.pulled = true;
  p.kindMasks = false;
  p.statusShowsPosition = true;
  p.byteUnitStatus = true;
  p.stickyBad = true;
  p.pastEndFirst = true;
  p.pastEndAsked = true;
  p.lenientChunks = true;
  p.codes.badSector = opt.badError;
  p.codes.pastEnd = kErrPastEnd;
  p.codes.writeRange = kErrWriteRange;
  p.codes.badRequest = kErrBadRequest;
  p.codes.readFailed = kErrReadFailed;
  const Faults& f = opt.faults;
  p.silence = f.silence;
  p.silenceStart = static_cast<int64_t>(f.silenceStartMs) * kUsPerMs;
  p.silenceLen = static_cast<int64_t>(f.silenceLenMs) * kUsPerMs;
  p.vanish = f.vanish;
  p.vanishAfterPackets = f.vanishAfterPackets;
  p.vanishLen = static_cast<int64_t>(f.vanishLenMs) * kUsPerMs;

  p.name = FormatAddr(cfg.addr);
  p.text1 = cfg.text1.value_or("ZAV-SIM");
  // The default text contains p.name, which must therefore be set before this.
  p.text2 = cfg.text2.value_or("Simulated unit " + p.name);
  if (cfg.source1) {
    p.source1 = *cfg.source1;
  } else if (!cfg.image.empty()) {
    const auto slash = cfg.image.find_last_of('/');
    p.source1 = slash == std::string::npos ? cfg.image : cfg.image.substr(slash + 1);
    if (p.source1.size() >= peer::kSource1Width) p.source1.resize(peer::kSource1Width - 1);
  } else {
    p.source1 = "Generated disk";
  }
  p.source2 = cfg.source2.value_or(std::to_string(diskSize) + " bytes, " +
                                   std::to_string(diskSize / 512) + " sectors");
  p.fwservice = cfg.fwservice;
  p.summary = cfg.summary;
  // The flag decides, not emptiness, so a summary given as empty stays empty.
  if (!cfg.summaryGiven) p.summary.push_back({static_cast<int64_t>(diskSize / 512), 1});
  return p;
}

}  // namespace zavsim
