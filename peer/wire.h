// The unit's side of the wire: reading the host's requests and building
// every datagram a unit sends (announcements, firmware-service records,
// status and cancel replies, access responses, data packets, write
// acknowledgements, summary maps). zavsim, the simulation, the tests and the
// fuzzers all speak it; the library never links it. It shares no code with
// the library's own codec (link/wire.*) on purpose: a peer built from the
// byte layout catches a slip there instead of repeating it.
//
// A stream-driver datagram (type 6), byte offsets:
//   0 bProtocol (2)   1 wLength   3 reserved   4 wType (6)   6 reserved
//   7 bCmd   8 bAccess   9 wFlags   11 qwLba   19 qwCount   27 wParam
//   29 bParam   30 bStatus0   31 bStatus1   32 wSectorSize   34 wError
//   36 data, or summary-map entries of 9 bytes (qwValue, bCode)
// Every byte the layout does not fill is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace peer {

constexpr uint16_t kUnitPort = 52293;
constexpr uint8_t kProtocol = 2;

constexpr size_t kHeaderSize = 7;
constexpr size_t kRecordEnd = 36;  // header + the 29-byte record
constexpr size_t kZavInfoSize = 632;
constexpr size_t kAnnounceSize = kHeaderSize + kZavInfoSize;  // 639
constexpr size_t kFwRecordSize = 285;
constexpr size_t kFwDatagramSize = kHeaderSize + kFwRecordSize;  // 292
constexpr size_t kSummaryEntrySize = 9;
constexpr size_t kMaxDatagram = 1600;  // the host receives into 1600 bytes
// Summary-map entries that fit behind the record, the terminating one included.
constexpr size_t kMaxSummaryEntries = (kMaxDatagram - kRecordEnd) / kSummaryEntrySize;

// Field widths inside ZavInfo (each text zero-terminated within its field).
constexpr size_t kText1Width = 17;
constexpr size_t kText2Width = 33;
constexpr size_t kSource1Width = 41;
constexpr size_t kSource2Width = 541;

namespace type {
constexpr uint8_t kZavInfo = 2;
constexpr uint8_t kDiscoverService = 3;
constexpr uint8_t kStrmDrv = 6;
constexpr uint8_t kFwService = 9;
}  // namespace type

namespace cmd {
constexpr uint8_t kStatus = 1;
constexpr uint8_t kAccessData = 2;
constexpr uint8_t kData = 3;
constexpr uint8_t kSummaryMap = 4;
constexpr uint8_t kCancel = 5;
}  // namespace cmd

constexpr uint8_t kAccessWrite = 3;
constexpr uint8_t kAccessSummaryMap = 6;
constexpr uint16_t kFlagContinued = 0x80;

// Byte offsets of the record's fields inside a type-6 datagram.
constexpr size_t kOffCmd = 7;
constexpr size_t kOffAccess = 8;
constexpr size_t kOffFlags = 9;
constexpr size_t kOffLba = 11;
constexpr size_t kOffCount = 19;
constexpr size_t kOffParam = 27;
constexpr size_t kOffBParam = 29;
constexpr size_t kOffStatus0 = 30;
constexpr size_t kOffStatus1 = 31;
constexpr size_t kOffSectorSize = 32;
constexpr size_t kOffError = 34;

inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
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
struct Record {
    uint8_t cmd = 0;
    uint8_t access = 0;
    uint16_t flags = 0;
    int64_t lba = 0;
    int64_t count = 0;
    uint16_t param = 0;
    uint8_t bparam = 0;
    uint8_t status0 = 0;
    uint8_t status1 = 0;
    uint16_t sectorSize = 0;
    uint16_t error = 0;
};

// Writes the 7-byte header: protocol 2, total length, type, reserved bytes 0.
inline void WriteHeader(uint8_t* out, uint16_t length, uint8_t type) {
    out[0] = kProtocol;
    Put16(out + 1, length);
    out[3] = 0;
    Put16(out + 4, type);
    out[6] = 0;
}

// Header and record into out[0, 36) of a type-6 datagram `length` bytes
// long; what follows the record is the caller's.
inline void WriteRecord(const Record& r, uint16_t length, uint8_t* out) {
    WriteHeader(out, length, type::kStrmDrv);
    out[kOffCmd] = r.cmd;
    out[kOffAccess] = r.access;
    Put16(out + kOffFlags, r.flags);
    Put64(out + kOffLba, uint64_t(r.lba));
    Put64(out + kOffCount, uint64_t(r.count));
    Put16(out + kOffParam, r.param);
    out[kOffBParam] = r.bparam;
    out[kOffStatus0] = r.status0;
    out[kOffStatus1] = r.status1;
    Put16(out + kOffSectorSize, r.sectorSize);
    Put16(out + kOffError, r.error);
}

// Header, record and `n` bytes of payload; returns the datagram's length.
inline uint16_t EncodeRecord(const Record& r, const uint8_t* payload, size_t n, uint8_t* out) {
    const uint16_t length = uint16_t(kRecordEnd + n);
    WriteRecord(r, length, out);
    if (n) std::memcpy(out + kRecordEnd, payload, n);
    return length;
}

// The record of a datagram; bytes beyond `length` read as 0.
inline Record DecodeRecord(const uint8_t* datagram, size_t length) {
    uint8_t b[kRecordEnd] = {};
    std::memcpy(b, datagram, length < kRecordEnd ? length : kRecordEnd);
    Record r;
    r.cmd = b[kOffCmd];
    r.access = b[kOffAccess];
    r.flags = Get16(b + kOffFlags);
    r.lba = int64_t(Get64(b + kOffLba));
    r.count = int64_t(Get64(b + kOffCount));
    r.param = Get16(b + kOffParam);
    r.bparam = b[kOffBParam];
    r.status0 = b[kOffStatus0];
    r.status1 = b[kOffStatus1];
    r.sectorSize = Get16(b + kOffSectorSize);
    r.error = Get16(b + kOffError);
    return r;
}

struct AnnounceTexts {
    std::string_view text1, text2, source1, source2;
    uint8_t tail = 0;  // fills the last field after its text's terminator
};
// Builds the 639-byte announcement into out (>= 639 bytes). Texts longer
// than their field minus the terminator are cut.
size_t BuildAnnouncement(const AnnounceTexts& texts, uint8_t* out);

struct FwService {
    uint32_t key = 0;
    int8_t cmd = 0;
    uint64_t param1 = 0, param2 = 0, result1 = 0;
    uint64_t data = 0;  // first 8 bytes of the data area; the rest stay 0
};
// XORs the 70 words from offset 5 of a 285-byte record with its key.
void XorFwRecord(uint8_t* record);
// Builds the 292-byte firmware-service datagram, encoded, into out.
size_t BuildFwService(const FwService& fw, uint8_t* out);

struct SummaryEntry {
    int64_t value = 0;
    uint8_t code = 0;
};
// The entries as given, 9 bytes each; returns the bytes written.
size_t PutSummaryEntries(const SummaryEntry* entries, size_t count, uint8_t* out);
// A summary-map reply: record, the entries, then the terminating entry
// (value 0, code 0). At most kMaxSummaryEntries - 1 entries are taken.
size_t BuildSummaryMap(const Record& reply, const SummaryEntry* entries, size_t count,
                       uint8_t* out);

}  // namespace peer
