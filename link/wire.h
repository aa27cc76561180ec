// Wire records of the unit protocol and the encoders of every datagram the
// library sends. All integers on the wire are little-endian and records are
// packed; the encoders write each field byte by byte, so the host's own byte
// order never shows on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/ZavAPI.h"

// Packet types (low byte of wType, datagram byte 4).
constexpr uint8_t PktType_ZavInfo = 2;
constexpr uint8_t PktType_DiscoverService = 3;
constexpr uint8_t PktType_StrmDrv = 6;
constexpr uint8_t PktType_FwService = 9;

// Stream-driver commands (bCmd).
constexpr uint8_t StrmPktCmd_Status = 1;
constexpr uint8_t StrmPktCmd_AccessData = 2;
constexpr uint8_t StrmPktCmd_Data = 3;
constexpr uint8_t StrmPktCmd_SummaryMap = 4;
constexpr uint8_t StrmPktCmd_Cancel = 5;

// Access kinds the library acts on; every other kind passes through.
constexpr uint8_t StrmPktAccess_Write = 3;
constexpr uint8_t StrmPktAccess_SummaryMap = 6;

// Set on every datagram of an operation after its first.
constexpr uint16_t StrmPktFlag_Continued = 0x80;

constexpr uint8_t kProtocol = 2;
constexpr uint16_t kZavPort = 52293;
constexpr size_t kPktHeaderSize = 7;
constexpr size_t kStrmDrvDatagramSize = 36;  // header + StrmDrvPkt
constexpr size_t kDiscoverDatagramSize = 24;
constexpr size_t kMaxSendDatagram = 1060;    // 2 sectors of 512 bytes
constexpr size_t kReceiveBufferSize = 1600;

#pragma pack(push, 1)

// The 7-byte header of every datagram.
struct PktHeader {
    uint8_t bProtocol;  // always 2
    uint16_t wLength;   // whole datagram, header included
    uint8_t bReserved1;
    uint16_t wType;     // receivers look at its low byte only
    uint8_t bReserved2;
};

// Stream-driver record: the requests, the unit's replies and the library's
// current request. Fields in host order in memory; byte order on the wire
// is handled by the encoder and DecodeStrmDrvPkt.
struct StrmDrvPkt {
    uint8_t bCmd;         // StrmPktCmd_*; non-zero in m_CurPkt = operation active
    uint8_t bAccess;      // access kind; the unit's state in a status reply
    uint16_t wFlags;      // host flags plus StrmPktFlag_Continued
    int64_t qwLba;        // first unit of the range (or of the data carried)
    int64_t qwCount;      // units asked for, or carried by this datagram
    uint16_t wParam;      // host value, passed through
    uint8_t bParam;       // host value, passed through
    uint8_t bStatus0;     // status of the first unit carried (data packets)
    uint8_t bStatus1;     // status of the second unit carried
    uint16_t wSectorSize; // bytes per unit: 512, or 1 for bytes
    uint16_t wError;      // the unit's result code in replies
};

// Payload of the discovery broadcast.
struct DiscoverServicePkt {
    uint16_t wMagic;  // 42
    uint8_t bZero[15];
};

// Firmware-service record as decoded (bytes 5..284 travel XOR-ed with Key).
struct FwServicePkt {
    uint32_t Key;
    int8_t Cmd;
    uint64_t Param1;
    uint64_t Param2;
    uint64_t Result1;
    uint8_t data[256];
};

// One entry of a unit's summary map; a qwValue of 0 ends the list.
struct SummaryMapEntry {
    int64_t qwValue;
    uint8_t bCode;
};

#pragma pack(pop)

static_assert(sizeof(PktHeader) == 7);
static_assert(offsetof(PktHeader, wType) == 4);
static_assert(sizeof(StrmDrvPkt) == 29);
static_assert(offsetof(StrmDrvPkt, wFlags) == 2);
static_assert(offsetof(StrmDrvPkt, qwLba) == 4);
static_assert(offsetof(StrmDrvPkt, qwCount) == 12);
static_assert(offsetof(StrmDrvPkt, wParam) == 20);
static_assert(offsetof(StrmDrvPkt, bParam) == 22);
static_assert(offsetof(StrmDrvPkt, bStatus0) == 23);
static_assert(offsetof(StrmDrvPkt, bStatus1) == 24);
static_assert(offsetof(StrmDrvPkt, wSectorSize) == 25);
static_assert(offsetof(StrmDrvPkt, wError) == 27);
static_assert(sizeof(DiscoverServicePkt) == 17);
static_assert(sizeof(FwServicePkt) == 285);
static_assert(offsetof(FwServicePkt, Param1) == 5);
static_assert(offsetof(FwServicePkt, Result1) == 21);
static_assert(offsetof(FwServicePkt, data) == 29);
static_assert(sizeof(SummaryMapEntry) == 9);
static_assert(sizeof(ZavInfo) == 632);

// Little-endian loads and stores, independent of the host's byte order.
// Inline, so the compiler turns each into one load or store where the host
// is little-endian (the decoder runs for every datagram).
inline uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) {
    return uint64_t(p[0]) | (uint64_t(p[1]) << 8) | (uint64_t(p[2]) << 16) | (uint64_t(p[3]) << 24) |
           (uint64_t(p[4]) << 32) | (uint64_t(p[5]) << 40) | (uint64_t(p[6]) << 48) |
           (uint64_t(p[7]) << 56);
}
inline void StoreLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
    StoreLe32(p, uint32_t(v));
    StoreLe32(p + 4, uint32_t(v >> 32));
}

// Writes the 24-byte discovery request; returns 24.
size_t BuildDiscoverServiceDatagram(uint8_t* buffer);
// Writes header, record and dataLength bytes of data (not read when 0) into
// buffer (room for 36 + dataLength); returns 36 + dataLength.
uint16_t BuildStrmDrvDatagram(const StrmDrvPkt& pkt, const uint8_t* data, size_t dataLength,
                              uint8_t* buffer);

// The record of a received type-6 datagram; fields beyond the received
// bytes read as 0.
StrmDrvPkt DecodeStrmDrvPkt(const uint8_t* datagram, size_t length);
// Summary-map entry i of a datagram (from offset 36); the caller checks
// that it lies within the received bytes.
SummaryMapEntry DecodeSummaryMapEntry(const uint8_t* datagram, size_t i);

// XORs the 70 words from offset 5 of a 285-byte record with its Key, in
// place; decoding and encoding are the same operation.
void XorFwServicePkt(uint8_t* record);
// Decodes a firmware-service payload of `length` bytes (shorter ones read
// as if padded with zero bytes before decoding).
FwServicePkt DecodeFwServicePkt(const uint8_t* payload, size_t length);
