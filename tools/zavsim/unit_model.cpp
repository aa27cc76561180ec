// What one simulated unit does with what it receives, and what it sends.
#include "unit_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zavsim {

using namespace peer;

namespace {
// Turns received datagrams and the passing of time into replies and a stream of data packets.
// Receive answers most requests at once; a read instead sets the range [pos_, end_), which the
// caller drains by calling Produce while Streaming holds. After the last packet the response goes
// out directly, or waits in ResponsePending until OnTime finds it due. Replace drops the request
// in hand and raises gen_, which is stamped on each outgoing datagram. Replies are built in the
// shared buffer tx_.
constexpr size_t kCacheBytes = 64 * 1024;  // disk read-ahead per unit
// Times here are in nanoseconds while the fault settings are in milliseconds: a delay of 40 ms
// adds 40,000,000.
constexpr int64_t kMs = 1'000'000;
}  // namespace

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

// The disk parameter has been moved from by the time the body runs, so sizes are taken from disk_.
UnitModel::UnitModel(const UnitConfig& cfg, Disk disk, const Settings& settings,
                     WriteCheck* check)
    : cfg_(cfg),
      name_(FormatAddr(cfg.addr)),
      disk_(std::move(disk)),
      settings_(settings),
      check_(check),
      cache_(kCacheBytes),
      storeBuf_(2048) {
  summary_ = cfg.summary;
  if (!cfg.summaryGiven) summary_.push_back({static_cast<int64_t>(disk_.size() / 512), 1});
  text2_ = cfg.text2.value_or("Simulated unit " + name_);
  if (cfg.source1) {
    source1_ = *cfg.source1;
  } else if (!cfg.image.empty()) {
    const auto slash = cfg.image.find_last_of('/');
    source1_ = slash == std::string::npos ? cfg.image : cfg.image.substr(slash + 1);
    // A file name as wide as the field or wider is cut to one less than its width. A source1 given
    // in the configuration is not cut here.
    if (source1_.size() >= kSource1Width) source1_.resize(kSource1Width - 1);
  } else {
    source1_ = "Generated disk";
  }
  source2_ = cfg.source2.value_or(std::to_string(disk_.size()) + " bytes, " +
                                  std::to_string(disk_.size() / 512) + " sectors");
}

// Lines longer than 511 characters are cut. With the log off nothing is formatted.
void UnitModel::Log(Output& out, const char* fmt, ...) {
  if (!settings_.log) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  out.Line(line);
}

// The window is half open: with a start of 100 ms and a length of 50 ms, the unit is silent from
// 100 ms after the operation's first data packet until just before 150 ms. It outlasts the read
// itself, because opStreamed_ stays set until a read without the continued flag arrives.
bool UnitModel::Silent(int64_t now) const {
  const Faults& f = settings_.faults;
  if (!f.silence || !opStreamed_) return false;
  const int64_t from = opFirstData_ + static_cast<int64_t>(f.silenceStartMs) * kMs;
  return now >= from && now < from + static_cast<int64_t>(f.silenceLenMs) * kMs;
}

bool UnitModel::Streaming(int64_t now) const {
  return phase_ == Phase::Streaming && !Vanished() && !Silent(now);
}

// Vanished() stays true until OnTime clears vanishUntil_, so the caller has to call OnTime at the
// returned time even if NextDeadline gives nothing.
std::optional<int64_t> UnitModel::StalledUntil(int64_t now) const {
  if (Vanished()) return vanishUntil_;  // nothing else happens before it comes back
  if (Silent(now))
    return opFirstData_ + static_cast<int64_t>(settings_.faults.silenceStartMs +
                                               settings_.faults.silenceLenMs) * kMs;
  return std::nullopt;
}

std::optional<int64_t> UnitModel::NextDeadline() const {
  if (phase_ == Phase::ResponsePending) return responseAt_;
  return std::nullopt;
}

void UnitModel::OnTime(int64_t now, Output& out) {
  if (vanishUntil_ != 0 && now >= vanishUntil_) {
    vanishUntil_ = 0;
    Log(out, "%s: back after vanishing", name_.c_str());
  }
  // A response that falls due during a silence stays pending: one due at 120 ms in a silence from
  // 100 to 150 ms goes out at the first call from 150 ms on.
  if (phase_ == Phase::ResponsePending && now >= responseAt_ && !Silent(now))
    SendReadResponse(now, out);
}

void UnitModel::Emit(Output& out, const uint8_t* buf, size_t len, bool data,
                     const sockaddr_in& dst, int64_t now) {
  // A datagram held back here is lost, not queued for later. That is why OnTime tests Silent
  // itself before it sends a delayed response.
  if (Vanished() || Silent(now)) {
    if (!data) {
      const char* what = buf[4] == type::kStrmDrv ? CmdName(buf[kOffCmd])
                         : buf[4] == type::kZavInfo ? "announcement"
                                                    : "firmware-service record";
      Log(out, "%s: %s, %s not sent", name_.c_str(), Vanished() ? "vanished" : "silent", what);
    }
    return;
  }
  out.Send(buf, len, Meta{data, gen_, dst}, now);
}

void UnitModel::Reply(Output& out, const Record& p, const sockaddr_in& dst, int64_t now) {
  WriteRecord(p, static_cast<uint16_t>(kRecordEnd), tx_);
  Emit(out, tx_, kRecordEnd, false, dst, now);
}

// --- what the unit receives ---------------------------------------------------

void UnitModel::Receive(const uint8_t* buf, size_t len, sockaddr_in src, int64_t now,
                        Output& out) {
  // A broadcast sent from a socket bound to every address arrives with
  // source 0.0.0.0; the sender is then reachable on the loopback address.
  if (src.sin_addr.s_addr == htonl(INADDR_ANY)) src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char from[24] = "";
  if (settings_.log) {
    const uint32_t a = ntohl(src.sin_addr.s_addr);
    std::snprintf(from, sizeof from, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                  a & 255, ntohs(src.sin_port));
  }
  if (len < kHeaderSize || buf[0] != kProtocol) {
    Log(out, "%s: ignored datagram of %zu bytes from %s (bad header)", name_.c_str(), len, from);
    return;
  }
  // Vanishing makes the unit deaf, silence does not: a write received during a silence is still
  // stored, although Emit drops its answer.
  if (Vanished()) {
    Log(out, "%s: vanished, ignored datagram from %s", name_.c_str(), from);
    return;
  }
  const uint16_t packetType = Get16(buf + 4);
  // Tested before the record length, since a discovery needs no more than the header.
  if (packetType == type::kDiscoverService) {
    Log(out, "%s: discovery from %s", name_.c_str(), from);
    Announce(src, now, out);
    return;
  }
  if (packetType != type::kStrmDrv || len < kRecordEnd) {
    Log(out, "%s: ignored datagram type %u of %zu bytes from %s", name_.c_str(), packetType, len,
        from);
    return;
  }
  const Record r = DecodeRecord(buf, len);
  switch (r.cmd) {
    // Status does not call Replace, so a running stream goes on and its waiting packets stay
    // current. For a read of 50 sectors at 100, after 10 packets of 2 sectors it reports lba 120
    // and count 30.
    case cmd::kStatus: {
      Record p;
      p.cmd = cmd::kStatus;
      p.access = phase_ == Phase::Idle ? 1 : 2;
      if (phase_ != Phase::Idle) {
        p.lba = pos_;
        p.count = end_ - pos_;
        p.sectorSize = req_.sectorSize;
      }
      Log(out, "%s: status request from %s, state %u", name_.c_str(), from, p.access);
      Reply(out, p, src, now);
      return;
    }
    case cmd::kCancel: {
      Log(out, "%s: cancel from %s", name_.c_str(), from);
      // Comes before the reply, so that the answer carries the new generation.
      Replace();
      Record p;
      p.cmd = cmd::kCancel;
      Reply(out, p, src, now);
      return;
    }
    case cmd::kAccessData:
      break;
    default:
      Log(out, "%s: ignored command %u from %s", name_.c_str(), r.cmd, from);
      return;
  }
  // Access kinds other than write and summary map all count as reads.
  if (r.access == kAccessWrite) {
    ++writeRequests_;
    HandleWrite(r, buf + kRecordEnd, len - kRecordEnd, src, now, out);
  } else if (r.access == kAccessSummaryMap) {
    Replace();
    Record p = r;
    p.cmd = cmd::kSummaryMap;
    p.error = 0;
    Log(out, "%s: summary map request from %s, %zu entries", name_.c_str(), from,
        summary_.size());
    const size_t n = BuildSummaryMap(p, summary_.data(), summary_.size(), tx_);
    Emit(out, tx_, n, false, src, now);
  } else {
    ++readRequests_;
    HandleRead(r, src, now, out);
  }
}

void UnitModel::Announce(const sockaddr_in& dst, int64_t now, Output& out) {
  // Announce can also be called without passing through Receive, so it needs its own test.
  if (Vanished()) return;
  const AnnounceTexts texts{cfg_.text1 ? std::string_view(*cfg_.text1) : "ZAV-SIM", text2_,
                            source1_, source2_};
  // Each datagram overwrites tx_, so the output must be done with the buffer when Send returns.
  Emit(out, tx_, BuildAnnouncement(texts, tx_), false, dst, now);
  for (const FwService& fw : cfg_.fwservice) Emit(out, tx_, BuildFwService(fw, tx_), false, dst, now);
}

void UnitModel::HandleRead(const Record& r, const sockaddr_in& src, int64_t now, Output& out) {
  const bool continued = (r.flags & kFlagContinued) != 0;
  Replace();
  req_ = r;
  peer_ = src;
  // A continued read keeps these flags, so its response still reports a bad sector or read failure
  // met by an earlier request of the operation. opFirstData_ needs no reset, as it is not used
  // while opStreamed_ is false.
  if (!continued) {
    opStreamed_ = false;
    opTouchedBad_ = false;
    opReadFailed_ = false;
  }
  Log(out, "%s: read%s access=%u lba=%" PRId64 " count=%" PRId64 " ss=%u flags=0x%04X",
      name_.c_str(), continued ? " (continued)" : "", r.access, r.lba, r.count, r.sectorSize,
      r.flags);
  // Must precede the division by sectorSize below. A count of 0 is accepted and leads straight to
  // the response.
  if ((r.sectorSize != 512 && r.sectorSize != 1) || r.lba < 0 || r.count < 0) {
    Record p = r;
    p.cmd = cmd::kAccessData;
    p.error = kErrBadRequest;
    Log(out, "%s: malformed read, wError=0x%04X", name_.c_str(), p.error);
    Reply(out, p, src, now);
    return;
  }
  const int64_t diskUnits = static_cast<int64_t>(disk_.size() / r.sectorSize);
  pos_ = r.lba;
  if (r.lba >= diskUnits) {
    end_ = r.lba;
    pastEnd_ = r.count > 0;
  } else {
    // Subtracting avoids the overflow that lba + count could cause. On a disk of 1000 sectors, 20
    // sectors at 990 give end_ 1000 and pastEnd_ true: the 10 existing sectors are streamed before
    // the error is reported.
    pastEnd_ = r.count > diskUnits - r.lba;
    end_ = pastEnd_ ? diskUnits : r.lba + r.count;
  }
  // Set before FinishRead, which moves the phase on to Idle or ResponsePending; the other order
  // would leave an empty read streaming.
  phase_ = Phase::Streaming;
  if (pos_ < end_) out.StreamStarts(peer_);
  if (pos_ == end_) FinishRead(now, out);
}

void UnitModel::HandleWrite(const Record& r, const uint8_t* data, size_t dataLen,
                            const sockaddr_in& src, int64_t now, Output& out) {
  Replace();
  req_ = r;
  Record p = r;
  p.cmd = cmd::kAccessData;
  p.error = 0;
  const int64_t ss = r.sectorSize;
  // The sector size is tested first because the last test divides by it. With 1024 data bytes, up
  // to 2 sectors of 512 are accepted; bytes beyond count are ignored.
  if ((ss != 512 && ss != 1) || r.lba < 0 || r.count <= 0 ||
      r.count > static_cast<int64_t>(dataLen) / ss) {
    p.error = kErrBadRequest;
  } else if (const int64_t diskUnits = static_cast<int64_t>(disk_.size() / static_cast<uint64_t>(ss));
             r.lba >= diskUnits || r.count > diskUnits - r.lba) {
    p.error = kErrWriteRange;
  } else {
    // The checks above keep the range inside the disk and the datagram, so neither product can
    // overflow.
    const uint64_t off = static_cast<uint64_t>(r.lba * ss);
    const size_t bytes = static_cast<size_t>(r.count * ss);
    // Compares the data as received, before miswrite alters it, so a deliberate corruption does
    // not show up as a mismatch.
    if (check_ != nullptr && !check_->Matches(off, data, bytes)) p.error = kErrWriteMismatch;
    if (p.error == 0 && !settings_.faults.miswrite.empty()) {
      // What the unit keeps of each sector it is told to store wrongly.
      storeBuf_.assign(data, data + bytes);
      for (const uint64_t lba : settings_.faults.miswrite)
        if (lba * 512 >= off && lba * 512 < off + bytes) storeBuf_[lba * 512 - off] ^= 0xFF;
      data = storeBuf_.data();
    }
    if (p.error == 0) {
      switch (disk_.Write(off, data, bytes)) {
        case Disk::WriteResult::Ok: break;
        case Disk::WriteResult::ReadOnly:
        case Disk::WriteResult::IoError: p.error = kErrWriteFailed; break;
      }
      // Done after a failed write too, since part of the data may have been stored.
      cacheLen_ = 0;  // the read-ahead may hold the old bytes
    }
  }
  Log(out, "%s: write lba=%" PRId64 " count=%" PRId64 " ss=%u (%zu data bytes), wError=0x%04X",
      name_.c_str(), r.lba, r.count, r.sectorSize, dataLen, p.error);
  Reply(out, p, src, now);
}

// --- streaming ----------------------------------------------------------------

uint8_t UnitModel::SectorStatus(int64_t sector) const {
  // Where ranges overlap, the first one listed gives the status.
  for (const BadRange& b : cfg_.bad) {
    if (sector >= b.first && sector <= b.last) return b.status;
  }
  return 0;
}

bool UnitModel::TouchesBad(int64_t firstSector, int64_t lastSector) const {
  for (const BadRange& b : cfg_.bad) {
    if (firstSector <= b.last && lastSector >= b.first) return true;
  }
  return false;
}

// Call only while Streaming(now) holds: the packet bypasses Emit and its tests, and pos_ must be
// below end_.
void UnitModel::Produce(int64_t now, Output& out) {
  const int64_t ss = req_.sectorSize;
  const int64_t perPacket = ss == 1 ? 1000 : 2;
  const int64_t n = std::min(perPacket, end_ - pos_);
  const uint64_t off = static_cast<uint64_t>(pos_ * ss);
  const size_t bytes = static_cast<size_t>(n * ss);

  // A generated disk is computed straight into the datagram; an image is
  // read ahead into the cache, one pread per kCacheBytes.
  const bool direct = !disk_.is_image();
  // HandleRead has clipped end_ to the disk, so a refill starting at this packet always covers it.
  // With 512-byte sectors one refill serves 64 full packets.
  if (!direct && (off < cacheOff_ || off + bytes > cacheOff_ + cacheLen_)) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kCacheBytes, disk_.size() - off));
    if (!disk_.Read(off, cache_.data(), len)) {
      Log(out, "%s: read error at byte %" PRIu64, name_.c_str(), off);
      cacheLen_ = 0;
      // Set before FinishRead, which may build the response at once. The stream ends here with
      // pos_ short of end_ and no data packet for the failed part.
      opReadFailed_ = true;
      FinishRead(now, out);
      return;
    }
    cacheOff_ = off;
    cacheLen_ = len;
  }

  Record p = req_;
  p.cmd = cmd::kData;
  p.lba = pos_;
  p.count = n;
  p.error = 0;
  const int64_t firstSector = static_cast<int64_t>(off / 512);
  // For byte reads the two status bytes belong to the sectors of the first two bytes: at offset
  // 511 these are sectors 0 and 1.
  if (ss == 1) {
    p.status0 = SectorStatus(firstSector);
    p.status1 = n > 1 ? SectorStatus(static_cast<int64_t>((off + 1) / 512)) : 0;
  } else {
    p.status0 = SectorStatus(pos_);
    p.status1 = n > 1 ? SectorStatus(pos_ + 1) : 0;
  }
  // Tests the whole packet, not just the two sectors with a status byte: 1000 bytes at offset 511
  // reach into sector 2, which appears in neither.
  if (!cfg_.bad.empty() && TouchesBad(firstSector, static_cast<int64_t>((off + bytes - 1) / 512)))
    opTouchedBad_ = true;
  const size_t len = kRecordEnd + bytes;
  auto build = [&](uint8_t* datagram) {
    WriteRecord(p, static_cast<uint16_t>(len), datagram);
    if (direct) {
      disk_.Read(off, datagram + kRecordEnd, bytes);  // cannot fail for a generated disk
    } else {
      std::memcpy(datagram + kRecordEnd, cache_.data() + (off - cacheOff_), bytes);
    }
  };
  // Neither vanished nor silent (the caller asked Streaming), so it goes out.
  const Meta meta{true, gen_, peer_};
  // A placed packet counts as sent, so it must be built completely in the slot and not sent again.
  if (uint8_t* slot = out.Place(len, meta)) {
    build(slot);
  } else {
    build(tx_);
    out.Send(tx_, len, meta, now);
  }
  if (!opStreamed_) {  // the silence is timed from this packet, which still goes out
    opStreamed_ = true;
    opFirstData_ = now;
  }
  pos_ += n;
  ++dataPackets_;
  const Faults& f = settings_.faults;
  // Tested before the end of the read: if the last packet triggers the vanishing, no response
  // follows.
  if (f.vanish && !vanishUsed_ && dataPackets_ >= f.vanishAfterPackets) {
    Vanish(now, out);
    return;
  }
  if (pos_ == end_) FinishRead(now, out);
}

void UnitModel::Vanish(int64_t now, Output& out) {
  vanishUsed_ = true;
  vanishUntil_ = now + static_cast<int64_t>(settings_.faults.vanishLenMs) * kMs;
  Replace();
  out.Vanished();
  Log(out, "%s: vanished after %" PRIu64 " data packets, back in %" PRIu64 " ms", name_.c_str(),
      dataPackets_, settings_.faults.vanishLenMs);
}

// Idle also discards a delayed response. The flags of the operation are left alone, because a
// continued read still needs them.
void UnitModel::Replace() {
  ++gen_;
  phase_ = Phase::Idle;
}

void UnitModel::FinishRead(int64_t now, Output& out) {
  if (settings_.faults.responseDelayMs > 0) {
    phase_ = Phase::ResponsePending;
    responseAt_ = now + static_cast<int64_t>(settings_.faults.responseDelayMs) * kMs;
  } else {
    SendReadResponse(now, out);
  }
}

void UnitModel::SendReadResponse(int64_t now, Output& out) {
  Record p = req_;
  p.cmd = cmd::kAccessData;
  p.status0 = p.status1 = 0;
  // The first cause that applies wins: a read past the end that also touched a bad sector reports
  // kErrPastEnd. pastEnd_ belongs to this request alone, the other two to the whole operation.
  p.error = pastEnd_ ? kErrPastEnd
            : opReadFailed_ ? kErrReadFailed
            : opTouchedBad_ ? settings_.badError
                            : 0;
  phase_ = Phase::Idle;
  Log(out, "%s: read lba=%" PRId64 " count=%" PRId64 " done, wError=0x%04X", name_.c_str(),
      req_.lba, req_.count, p.error);
  Reply(out, p, peer_, now);
}

}  // namespace zavsim
