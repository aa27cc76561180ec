// Wire records exchanged with the host: little-endian field access, the
// stream-driver record, and builders for every datagram a unit sends.
// Independent of the library's own encoders on purpose: the simulator is a
// separate peer, so a shared misunderstanding cannot hide in shared code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zavsim::wire {

inline constexpr uint16_t kUnitPort = 52293;
inline constexpr uint8_t kProtocol = 2;

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kStrmDatagramSize = 36;  // header + 29-byte record
inline constexpr size_t kZavInfoSize = 632;
inline constexpr size_t kAnnounceSize = kHeaderSize + kZavInfoSize;  // 639
inline constexpr size_t kFwRecordSize = 285;
inline constexpr size_t kFwDatagramSize = kHeaderSize + kFwRecordSize;  // 292
inline constexpr size_t kSummaryEntrySize = 9;
inline constexpr size_t kMaxDatagram = 1600;  // the host receives into 1600 bytes
// Entries that fit behind the record, the terminating one included.
inline constexpr size_t kMaxSummaryEntries = (kMaxDatagram - kStrmDatagramSize) / kSummaryEntrySize;

// Field widths inside ZavInfo (each text zero-terminated within its field).
inline constexpr size_t kText1Width = 17;
inline constexpr size_t kText2Width = 33;
inline constexpr size_t kSource1Width = 41;
inline constexpr size_t kSource2Width = 541;

enum PktType : uint8_t {
  PktType_ZavInfo = 2,
  PktType_DiscoverService = 3,
  PktType_StrmDrv = 6,
  PktType_FwService = 9,
};

enum StrmPktCmd : uint8_t {
  StrmPktCmd_Status = 1,
  StrmPktCmd_AccessData = 2,
  StrmPktCmd_Data = 3,
  StrmPktCmd_SummaryMap = 4,
  StrmPktCmd_Cancel = 5,
};

inline constexpr uint8_t StrmPktAccess_Write = 3;
inline constexpr uint8_t StrmPktAccess_SummaryMap = 6;
inline constexpr uint16_t StrmPktFlag_Continued = 0x80;

// Byte offsets of the record fields inside a type-6 datagram.
inline constexpr size_t kOffCmd = 7;
inline constexpr size_t kOffAccess = 8;
inline constexpr size_t kOffFlags = 9;
inline constexpr size_t kOffLba = 11;
inline constexpr size_t kOffCount = 19;
inline constexpr size_t kOffParam = 27;
inline constexpr size_t kOffBParam = 29;
inline constexpr size_t kOffStatus0 = 30;
inline constexpr size_t kOffStatus1 = 31;
inline constexpr size_t kOffSectorSize = 32;
inline constexpr size_t kOffError = 34;

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The 29-byte stream-driver record, unpacked.
struct StrmDrvPkt {
  uint8_t bCmd = 0;
  uint8_t bAccess = 0;
  uint16_t wFlags = 0;
  int64_t qwLba = 0;
  int64_t qwCount = 0;
  uint16_t wParam = 0;
  uint8_t bParam = 0;
  uint8_t bStatus0 = 0;
  uint8_t bStatus1 = 0;
  uint16_t wSectorSize = 0;
  uint16_t wError = 0;
};

// Writes the 7-byte header: protocol 2, total length, type, reserved bytes 0.
void WriteHeader(uint8_t* buf, uint16_t length, uint8_t type);

// Writes header and record into buf[0..36); length is the whole datagram's.
void EncodeStrm(const StrmDrvPkt& pkt, uint8_t* buf, uint16_t length);

// Reads the record from a datagram of at least 36 bytes.
StrmDrvPkt DecodeStrm(const uint8_t* buf);

struct AnnounceTexts {
  std::string_view text1, text2, source1, source2;
};
// Builds the 639-byte announcement into buf (>= 639 bytes). Texts longer
// than their field minus the terminator are cut; callers validate first.
size_t BuildAnnouncement(const AnnounceTexts& texts, uint8_t* buf);

struct FwService {
  uint32_t key = 0;
  int8_t cmd = 0;
  uint64_t param1 = 0, param2 = 0, result1 = 0;
  uint64_t data = 0;  // first 8 bytes of the data area; the rest stay 0
};
// XORs the 70 words from offset 5 of a 285-byte record with its key.
void XorFwRecord(uint8_t* record);
// Builds the 292-byte firmware-service datagram, encoded, into buf.
size_t BuildFwService(const FwService& fw, uint8_t* buf);

struct SummaryEntry {
  int64_t value = 0;
  uint8_t code = 0;
};
// Builds a summary-map reply: record, then the entries, then the terminating
// entry (value 0, code 0). At most kMaxSummaryEntries - 1 entries are taken.
size_t BuildSummaryMap(const StrmDrvPkt& reply, const SummaryEntry* entries, size_t count,
                       uint8_t* buf);

}  // namespace zavsim::wire
