// The simulated unit's own reading and writing of stream-driver datagrams,
// from the byte layout of the protocol: it shares no code with the library's
// encoders, so a mistake there cannot hide behind the same mistake here.
//
//   0 bProtocol (2)   1 wLength   3 reserved   4 wType (6)   6 reserved
//   7 bCmd   8 bAccess   9 wFlags   11 qwLba   19 qwCount   27 wParam
//   29 bParam   30 bStatus0   31 bStatus1   32 wSectorSize   34 wError
//   36 data, or summary-map entries of 9 bytes (qwValue, bCode)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sim {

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
constexpr size_t kRecordEnd = 36;
constexpr uint16_t kUnitPort = 52293;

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

inline uint64_t PeerLoad(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline void PeerStore(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i, v >>= 8) p[i] = uint8_t(v);
}

// The record of a datagram; bytes beyond `length` read as 0.
inline Record DecodeRecord(const uint8_t* datagram, size_t length) {
    uint8_t b[kRecordEnd] = {};
    std::memcpy(b, datagram, length < kRecordEnd ? length : kRecordEnd);
    Record r;
    r.cmd = b[7];
    r.access = b[8];
    r.flags = uint16_t(PeerLoad(b + 9, 2));
    r.lba = int64_t(PeerLoad(b + 11, 8));
    r.count = int64_t(PeerLoad(b + 19, 8));
    r.param = uint16_t(PeerLoad(b + 27, 2));
    r.bparam = b[29];
    r.status0 = b[30];
    r.status1 = b[31];
    r.sectorSize = uint16_t(PeerLoad(b + 32, 2));
    r.error = uint16_t(PeerLoad(b + 34, 2));
    return r;
}

// Header, record and `n` bytes of payload; returns the datagram's length.
inline uint16_t EncodeRecord(const Record& r, const uint8_t* payload, size_t n, uint8_t* out) {
    const size_t length = kRecordEnd + n;
    std::memset(out, 0, kRecordEnd);
    out[0] = 2;
    PeerStore(out + 1, length, 2);
    out[4] = 6;
    out[7] = r.cmd;
    out[8] = r.access;
    PeerStore(out + 9, r.flags, 2);
    PeerStore(out + 11, uint64_t(r.lba), 8);
    PeerStore(out + 19, uint64_t(r.count), 8);
    PeerStore(out + 27, r.param, 2);
    out[29] = r.bparam;
    out[30] = r.status0;
    out[31] = r.status1;
    PeerStore(out + 32, r.sectorSize, 2);
    PeerStore(out + 34, r.error, 2);
    if (n) std::memcpy(out + kRecordEnd, payload, n);
    return uint16_t(length);
}

}  // namespace sim
