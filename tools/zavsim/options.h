// Command line of zavsim: the units to serve, the faults to inject and the
// unit's result codes. Parsing is separate from running so it can be tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer/wire.h"

namespace zavsim {

// Result codes (wError) a unit reports. Every one has a bit other than 4 set,
// so the host treats each as an error.
inline constexpr uint16_t kErrBadSectorDefault = 0x0101;  // read touched a bad sector
inline constexpr uint16_t kErrPastEnd = 0x0102;           // read range beyond the disk end
inline constexpr uint16_t kErrWriteMismatch = 0x0103;     // write differs from --check-write
inline constexpr uint16_t kErrWriteRange = 0x0104;        // write range outside the disk
inline constexpr uint16_t kErrBadRequest = 0x0105;        // malformed request
inline constexpr uint16_t kErrWriteFailed = 0x0106;       // image read-only or I/O error
inline constexpr uint16_t kErrReadFailed = 0x0107;        // image read error

inline constexpr uint64_t kDefaultRate = 30000;          // datagrams per second, all units
inline constexpr uint64_t kDefaultDiskSize = 16ull << 20;
inline constexpr uint32_t kDefaultUnitAddr = 0x7F000005;  // 127.0.0.5

struct BadRange {
  int64_t first = 0;  // 512-byte sector numbers, inclusive
  int64_t last = 0;
  uint8_t status = 0;
};

struct UnitConfig {
  uint32_t addr = kDefaultUnitAddr;  // IPv4 address, host order
  std::string image;                 // empty: generated disk
  uint64_t size = kDefaultDiskSize;  // generated disk only
  bool sizeGiven = false;
  std::optional<uint64_t> patternSeed;  // default: the address
  std::optional<std::string> text1, text2, source1, source2;
  std::vector<BadRange> bad;
  std::vector<peer::SummaryEntry> summary;
  bool summaryGiven = false;
  std::vector<peer::FwService> fwservice;

  uint64_t PatternSeed() const { return patternSeed ? *patternSeed : addr; }
};

struct Faults {
  double loss = 0, reorder = 0, duplicate = 0, truncate = 0, corrupt = 0;
  double dropReceived = 0;  // datagrams a unit receives, not what it sends
  bool silence = false;
  uint64_t silenceStartMs = 0, silenceLenMs = 0;
  bool vanish = false;
  uint64_t vanishAfterPackets = 0, vanishLenMs = 0;
  uint64_t responseDelayMs = 0;
  std::string checkWrite;
  // 512-byte sectors stored with their first byte inverted, the write
  // acknowledged as a success: a disk that keeps other data than it got.
  std::vector<uint64_t> miswrite;

  bool AnyPerDatagram() const {
    return loss > 0 || reorder > 0 || duplicate > 0 || truncate > 0 || corrupt > 0;
  }
};

// The network between the units and the host: its distance and the
// bandwidth of what the units send.
struct Network {
  int64_t delayNs = 0;   // one way, in each direction
  int64_t jitterNs = 0;  // each datagram's delay is uniform in delay +- jitter
  // Bytes per second the units send, over all units together, counted as
  // IPv4 packets (the UDP payload and 28 bytes of headers); 0: no limit.
  uint64_t bandwidth = 0;

  bool Delayed() const { return delayNs > 0 || jitterNs > 0; }
};

inline constexpr int64_t kMaxDelayMs = 10000;
inline constexpr size_t kIpUdpHeaderBytes = 28;

struct Options {
  std::vector<UnitConfig> units;
  uint64_t seed = 0;
  Faults faults;
  Network network;
  uint64_t rate = kDefaultRate;  // data packets per second; 0: unpaced
  bool paceReplies = false;      // the rate also paces every other datagram
  bool log = false;
  std::string readyFile;
  std::string writeImage;
  uint16_t badError = kErrBadSectorDefault;
  uint16_t port = peer::kUnitPort;
  bool help = false;
};

// "MS[:JITTER]" in milliseconds, fractions allowed, JITTER at most MS.
bool ParseDelay(const std::string& s, Network& out);
// A number, an optional k/M/G (powers of 1000) and an optional "bit" (bits
// per second) or "B" (bytes per second, the default); 0 for no limit.
bool ParseBandwidth(const std::string& s, uint64_t& bytesPerSecond);

// Parses the arguments after the program name. On failure returns false and
// sets error to a message naming the offending argument.
bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

std::string UsageText();

std::string FormatAddr(uint32_t addr);

}  // namespace zavsim
