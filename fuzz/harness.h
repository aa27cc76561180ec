// Shared pieces of the fuzz drivers: a quiet log, a clock that moves only
// when told, encoders of the units' datagrams written from the wire format,
// unit contents that say which packet carried them, and a peer that hands
// datagrams to the stream object the way its receive thread does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/ZavAPI.h"
#include "link/stream.h"
#include "sys/udp.h"

namespace fuzz {

// Prints the violated invariant and aborts, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Log lines go nowhere; the library's clock is the drivers' own.
void Quiet();
void ResetClock();
void AdvanceClock(int64_t milliseconds);

// Every send returns `error` (0: sent) until changed.
void SetSendResult(int error);

// What the library last asked the unit for, read from the sent bytes.
struct SentLog {
    uint64_t datagrams = 0;
    bool haveAccess = false;
    int64_t accessLba = 0;
    int64_t accessCount = 0;
    void Record(const uint8_t* datagram, int length, const sys::SockAddrIn& to);
    void Clear() { *this = SentLog{}; }
};
SentLog& Sent();

constexpr uint32_t kUnitHost = 0x7F000002;      // 127.0.0.2, the connected unit
constexpr uint32_t kStrangerHost = 0x7F000003;  // 127.0.0.3, never connected
constexpr uint16_t kUnitPort = 52293;
sys::SockAddrIn Address(uint32_t host, uint16_t port);

// A stream-driver reply, fields in host order.
struct Reply {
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
// Header, record and `tail` bytes behind it.
std::vector<uint8_t> EncodeReply(const Reply& r, const std::vector<uint8_t>& tail = {});
// A 639-byte announcement of type 2 with the four texts.
std::vector<uint8_t> EncodeAnnouncement(const char* zav1, const char* zav2, const char* source1,
                                        const char* source2);

// Bytes of the unit at `lba` as carried by the packet numbered `tag`: every
// packet gives its units contents of their own, so a unit in a block names
// the packet it came from.
void FillUnit(uint8_t* out, uint32_t unitSize, uint64_t lba, uint32_t tag);
bool UnitMatches(const uint8_t* bytes, uint32_t unitSize, uint64_t lba, uint32_t tag);
// Data bytes of a packet of `count` units from `lba`.
std::vector<uint8_t> PacketData(uint64_t lba, uint64_t count, uint32_t unitSize, uint32_t tag);

// Every packet of units that may have reached the block queue.
class Ledger {
public:
    void Record(uint64_t lba, uint64_t count, uint32_t unitSize, uint32_t tag, uint8_t status0,
                uint8_t status1);
    // The lowest and highest tag of the packets a block's units came from;
    // not known for units under 8 bytes, whose contents may agree by chance.
    struct Tags {
        bool known;
        uint32_t low;
        uint32_t high;
    };
    // Aborts unless the block is well formed and each of its units (data and
    // status byte) is the unit of the same LBA and size of a recorded packet.
    Tags CheckBlock(const ZavDataBlock& b) const;

private:
    struct Packet {
        uint64_t lba;
        uint64_t count;
        uint32_t unitSize;
        uint32_t tag;
        uint8_t status0;
        uint8_t status1;
    };
    bool Carries(const Packet& p, const ZavDataBlock& b, int64_t i) const;
    std::vector<Packet> m_packets;
};

}  // namespace fuzz

namespace link_testing {

// Reaches the stream object's receive dispatch and supervision tick, which
// the receive and supervision threads otherwise call.
class StreamPeer {
public:
    explicit StreamPeer(CZavDataStrm& stream) : m_stream(stream) {}
    // Opens the drivers' socket (no system socket) and connects to the unit
    // at 127.0.0.2 through its announcement.
    void Connect();
    void OpenSocket();
    // One received datagram, in a buffer of exactly its length, handled as
    // the receive loop handles it (a datagram longer than the receive buffer
    // never gets that far).
    void Deliver(const uint8_t* datagram, size_t length, const sys::SockAddrIn& from);
    void Deliver(const std::vector<uint8_t>& datagram, const sys::SockAddrIn& from) {
        Deliver(datagram.data(), datagram.size(), from);
    }
    // One pass of the supervision thread.
    void SuperviseOnce();

private:
    CZavDataStrm& m_stream;
};

}  // namespace link_testing
