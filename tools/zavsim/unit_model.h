// One simulated unit as a machine without I/O: it is handed the datagrams
// it receives and the time, and hands back the datagrams it sends at that
// time. It reads no clock and touches no socket; the loop in sim.cpp does
// both, and the send queue, the pacing, the network's faults and its
// distance all lie between the two.
//
// What it does:
// - Status: state 2 (with the stream's position, count left and sector
//   size) while it streams or holds a response; 1 when idle.
// - Cancel: ends what it does, answers with a cancel response.
// - A read (any access kind but 3 and 6) streams data packets of 2 sectors
//   (1000 bytes for sector size 1), each with the status bytes of its first
//   two sectors, then the access response: 0, the bad-sector code if the
//   operation (its continued requests included) touched a bad sector, 0x0102
//   if the range runs past the disk's end, 0x0107 if the image failed to
//   read. Data packets are pulled (Produce), so the loop's queue sets the pace.
// - A write chunk is checked (--check-write), stored (--miswrite keeps other
//   bytes) and acknowledged at once, echoing the chunk.
// - A summary map request: the map at once.
// - Any new request replaces the one in hand; data packets of the replaced
//   one that still wait to be sent carry an older Gen() and are dropped.
// - Faults of the unit itself: a silence some time after an operation's
//   first data packet (nothing sent, the stream stalled), vanishing after a
//   number of data packets (nothing sent, nothing heard, what waited to be
//   sent gone), and a delay before a read's response.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk.h"
#include "faults.h"
#include "options.h"
#include "peer/wire.h"

namespace zavsim {

// The name of a record's command, for the log.
const char* CmdName(uint8_t command);

class UnitModel {
 public:
  using Meta = FaultFilter::Meta;

  // Where the unit's output goes: the loop around it.
  class Output {
   public:
    // A datagram the unit sends at `at` (the time it was handed).
    virtual void Send(const uint8_t* buf, size_t len, const Meta& meta, int64_t at) = 0;
    // Room for a data packet of len bytes to be built in place (what the
    // unit builds there counts as sent), or null when it must go through
    // Send.
    virtual uint8_t* Place(size_t len, const Meta& meta) = 0;
    // The unit vanished: what it sent that still waits goes with it.
    virtual void Vanished() = 0;
    // A read's stream to `host` begins.
    virtual void StreamStarts(const sockaddr_in& host) = 0;
    // A line for the log (only called when the log is on).
    virtual void Line(const char* text) = 0;

   protected:
    ~Output() = default;
  };

  // The unit's settings that are the run's, not the unit's own.
  struct Settings {
    Faults faults;
    uint16_t badError = kErrBadSectorDefault;
    bool log = false;
  };
  // Compares write data with the reference of --check-write.
  class WriteCheck {
   public:
    virtual bool Matches(uint64_t offset, const uint8_t* data, size_t length) = 0;

   protected:
    ~WriteCheck() = default;
  };

  UnitModel(const UnitConfig& cfg, Disk disk, const Settings& settings, WriteCheck* check);

  const std::string& Name() const { return name_; }  // dotted address
  const UnitConfig& Config() const { return cfg_; }
  Disk& GetDisk() { return disk_; }

  // A datagram from src reached the unit at now.
  void Receive(const uint8_t* buf, size_t len, sockaddr_in src, int64_t now, Output& out);
  // Its announcement and firmware-service records, to dst (a discovery
  // heard by every unit).
  void Announce(const sockaddr_in& dst, int64_t now, Output& out);
  // Whether a data packet would be built now.
  bool Streaming(int64_t now) const;
  // Builds the next data packet (and what follows it: the response after
  // the last one, or the unit's vanishing).
  void Produce(int64_t now, Output& out);
  // Timers: the end of a vanishing, a delayed response that is due.
  void OnTime(int64_t now, Output& out);
  // Sends nothing until the returned time (vanished or silent).
  std::optional<int64_t> StalledUntil(int64_t now) const;
  // When OnTime has something to do, if not stalled.
  std::optional<int64_t> NextDeadline() const;

  uint32_t Gen() const { return gen_; }
  bool Vanished() const { return vanishUntil_ != 0; }
  bool Silent(int64_t now) const;
  uint64_t WriteRequests() const { return writeRequests_; }
  uint64_t ReadRequests() const { return readRequests_; }

 private:
  enum class Phase { Idle, Streaming, ResponsePending };

  void Log(Output& out, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void Emit(Output& out, const uint8_t* buf, size_t len, bool data, const sockaddr_in& dst,
            int64_t now);
  void Reply(Output& out, const peer::Record& p, const sockaddr_in& dst, int64_t now);
  void HandleRead(const peer::Record& r, const sockaddr_in& src, int64_t now, Output& out);
  void HandleWrite(const peer::Record& r, const uint8_t* data, size_t dataLen,
                   const sockaddr_in& src, int64_t now, Output& out);
  void FinishRead(int64_t now, Output& out);
  void SendReadResponse(int64_t now, Output& out);
  void Replace();
  void Vanish(int64_t now, Output& out);
  uint8_t SectorStatus(int64_t sector) const;
  bool TouchesBad(int64_t firstSector, int64_t lastSector) const;

  UnitConfig cfg_;
  std::string name_;
  Disk disk_;
  Settings settings_;
  WriteCheck* check_;
  std::vector<peer::SummaryEntry> summary_;
  std::string text2_, source1_, source2_;

  // The request being served. A new request of any kind replaces it; gen_
  // counts replacements.
  Phase phase_ = Phase::Idle;
  peer::Record req_;
  sockaddr_in peer_{};
  uint32_t gen_ = 0;
  int64_t pos_ = 0, end_ = 0;  // units still to stream: [pos_, end_)
  bool pastEnd_ = false;
  int64_t responseAt_ = 0;

  // Sticky over the continued requests of one operation.
  bool opStreamed_ = false;  // a data packet went out in this operation
  int64_t opFirstData_ = 0;
  bool opTouchedBad_ = false;
  bool opReadFailed_ = false;

  uint64_t dataPackets_ = 0;  // built over the whole run, for --vanish
  bool vanishUsed_ = false;
  int64_t vanishUntil_ = 0;  // non-zero while vanished
  uint64_t writeRequests_ = 0;  // every write request received, well-formed or not
  uint64_t readRequests_ = 0;   // likewise every read request

  std::vector<uint8_t> cache_;  // the image's read-ahead
  uint64_t cacheOff_ = 0;
  size_t cacheLen_ = 0;
  std::vector<uint8_t> storeBuf_;  // --miswrite's copy
  uint8_t tx_[peer::kMaxDatagram] = {};
};

}  // namespace zavsim
