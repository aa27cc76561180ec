// Encoders and decoders of the wire records.
#include "link/wire.h"

#include <algorithm>
#include <cstring>

// The length counts the whole datagram, header included. The one-byte type is widened to a 16-bit
// field, so b[5] is written as zero.
static void StoreHeader(uint8_t* b, uint16_t length, uint8_t type) {
    b[0] = kProtocol;
    StoreLe16(b + 1, length);
    b[3] = 0;
    StoreLe16(b + 4, type);
    b[6] = 0;
}

size_t BuildDiscoverServiceDatagram(uint8_t* buffer) {
    // Callers pass an uninitialised stack buffer, so bytes not set below must be cleared before
    // they go out.
    std::memset(buffer, 0, kDiscoverDatagramSize);
    StoreHeader(buffer, uint16_t(kDiscoverDatagramSize), PktType_DiscoverService);
    StoreLe16(buffer + 7, 42);
    return kDiscoverDatagramSize;
}

uint16_t BuildStrmDrvDatagram(const StrmDrvPkt& pkt, const uint8_t* data, size_t dataLength,
                              uint8_t* buffer) {
    // The buffer must hold the header, record and data together, and that sum must fit 16 bits:
    // two 512-byte sectors give 36 + 1024 = 1060.
    const uint16_t length = uint16_t(kStrmDrvDatagramSize + dataLength);
    StoreHeader(buffer, length, PktType_StrmDrv);
    uint8_t* r = buffer + kPktHeaderSize;
    r[0] = pkt.bCmd;
    r[1] = pkt.bAccess;
    StoreLe16(r + 2, pkt.wFlags);
    StoreLe64(r + 4, uint64_t(pkt.qwLba));
    StoreLe64(r + 12, uint64_t(pkt.qwCount));
    StoreLe16(r + 20, pkt.wParam);
    r[22] = pkt.bParam;
    r[23] = pkt.bStatus0;
    r[24] = pkt.bStatus1;
    StoreLe16(r + 25, pkt.wSectorSize);
    StoreLe16(r + 27, pkt.wError);
    // A request without data passes a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (dataLength != 0) std::memcpy(buffer + kStrmDrvDatagramSize, data, dataLength);
    return length;
}

static StrmDrvPkt DecodeStrmDrvRecord(const uint8_t* r) {
    StrmDrvPkt p;
    p.bCmd = r[0];
    p.bAccess = r[1];
    p.wFlags = LoadLe16(r + 2);
    p.qwLba = int64_t(LoadLe64(r + 4));
    p.qwCount = int64_t(LoadLe64(r + 12));
    p.wParam = LoadLe16(r + 20);
    p.bParam = r[22];
    p.bStatus0 = r[23];
    p.bStatus1 = r[24];
    p.wSectorSize = LoadLe16(r + 25);
    p.wError = LoadLe16(r + 27);
    return p;
}

StrmDrvPkt DecodeStrmDrvPkt(const uint8_t* datagram, size_t length) {
    // Every reply of a unit carries the whole record: read it in place.
    if (length >= kStrmDrvDatagramSize) return DecodeStrmDrvRecord(datagram + kPktHeaderSize);
    // Fields a short datagram doesn't reach read as zero: 20 bytes leave 13 after the header, so
    // qwCount gets only its lowest byte.
    uint8_t r[sizeof(StrmDrvPkt)] = {};
    if (length > kPktHeaderSize) std::memcpy(r, datagram + kPktHeaderSize, length - kPktHeaderSize);
    return DecodeStrmDrvRecord(r);
}

// No length is passed, so the caller must first check that the datagram reaches the end of entry
// i.
SummaryMapEntry DecodeSummaryMapEntry(const uint8_t* datagram, size_t i) {
    const uint8_t* e = datagram + kStrmDrvDatagramSize + i * sizeof(SummaryMapEntry);
    SummaryMapEntry entry;
    entry.qwValue = int64_t(LoadLe64(e));
    entry.bCode = e[8];
    return entry;
}

// Applying it twice restores the record, because the key in bytes 0 to 3 stays unmasked, as does
// byte 4. The 70 words cover bytes 5 to 284.
void XorFwServicePkt(uint8_t* record) {
    const uint32_t key = LoadLe32(record);
    for (size_t i = 0; i < 70; ++i) {
        uint8_t* w = record + 5 + 4 * i;
        StoreLe32(w, LoadLe32(w) ^ key);
    }
}

FwServicePkt DecodeFwServicePkt(const uint8_t* payload, size_t length) {
    uint8_t r[sizeof(FwServicePkt)] = {};
    // Decoding works on a copy, so the payload stays masked; bytes beyond the record are ignored.
    std::memcpy(r, payload, std::min(length, sizeof r));
    XorFwServicePkt(r);
    FwServicePkt p;
    p.Key = LoadLe32(r);
    p.Cmd = int8_t(r[4]);
    p.Param1 = LoadLe64(r + 5);
    p.Param2 = LoadLe64(r + 13);
    p.Result1 = LoadLe64(r + 21);
    std::memcpy(p.data, r + 29, sizeof p.data);
    return p;
}
