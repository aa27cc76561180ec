// Shared pieces of the fuzz drivers: a quiet log, encoders of the units'
// datagrams written from the wire format, unit contents that say which
// packet carried them, and a rig that runs the protocol core on a virtual
// clock with effects of its own (a real block queue and device table, a
// record of every send) and checks the core's rules after every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/ZavAPI.h"
#include "link/core/core_driver.h"
#include "peer/wire.h"
#include "store/block_array.h"
#include "store/zav_array.h"

namespace fuzz {

// Prints the violated invariant and aborts, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Log lines go nowhere, or are appended to `capture`.
void Quiet(std::string* capture = nullptr);

constexpr uint32_t kUnitHost = 0x7F000002;      // 127.0.0.2, the connected unit
constexpr uint32_t kStrangerHost = 0x7F000003;  // 127.0.0.3, never connected
constexpr uint16_t kUnitPort = 52293;
sys::SockAddrIn Address(uint32_t host, uint16_t port);

// A stream-driver reply, fields in host order.
using Reply = peer::Record;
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
// Aborts unless the block has a count and unit size a block can hold.
void CheckBlockShape(const ZavDataBlock& b);

// One datagram the core asked to send, read back from its bytes.
struct SentDatagram {
    sys::SockAddrIn to;
    int result;         // what Send returned: 0 sent
    uint8_t type;       // header byte 4: 3 discovery, 6 stream driver
    uint8_t cmd;        // a stream-driver request's command...
    uint8_t access;     // ... access kind
    uint16_t flags;
    int64_t lba;
    int64_t count;
    uint16_t sectorSize;
    size_t dataLength;  // bytes behind the record
    zavcore::Micros at;  // when it went out, on the rig's clock
};

// The protocol core as the driver runs it, on a virtual clock that only the
// fuzz input moves, with effects of the rig's own: Send records the datagram
// and returns the result set here; AppendRun and CloseBlock reach a real
// block queue, Announced a real device table, Completed the record of ends.
//
// Every call is checked afterwards against the rules that hold whatever
// the unit sends:
// - NextDeadline is never in the past when a call returns, and OnTimer at
//   it moves it on;
// - the active mark follows the operations: set by a request that was
//   sent, cleared by the one end each operation has;
// - a datagram from another address or port changes no operation, block,
//   send or (from another port) device table;
// - data packets reach only a read: they append nothing outside one, and
//   never move a write's cursor or make it send;
// - a summary map ends only a summary request, not soon after the last
//   operation ended, with its code and its entries kept, terminator added;
// - a read appends only units of its range, and only on a data packet;
//   after any end of a read (its response, a cancel, a request in its
//   place) every unit appended is in a closed block that the host can take,
//   and a read that ended 0 handed over its whole range, in LBA order, each
//   unit once;
// - a write sends its chunks in order, each with the host's bytes for its
//   LBAs; the next chunk only after an acknowledgement came for the one
//   before, which went out; a chunk goes again only on a timer or on a
//   status reply that may answer a Status request sent after its last copy;
//   a write ends 0 only on an acknowledgement, every chunk sent.
class CoreRig final : public zavcore::CoreEffects {
public:
    // An arbitrary moment on the monotonic clock.
    static constexpr zavcore::Micros kStart = 987'654'321'000;

    CoreRig();

    // The unit at 127.0.0.2 announces itself and is connected.
    void ConnectUnit();

    // The host's requests and what the driver hands to the core.
    uint32_t Access(const zavcore::AccessRequest& request);
    uint32_t Cancel();
    void Deliver(const uint8_t* datagram, size_t length, const sys::SockAddrIn& from);
    void Deliver(const std::vector<uint8_t>& datagram, const sys::SockAddrIn& from) {
        Deliver(datagram.data(), datagram.size(), from);
    }
    // Time passes; the timers fire at their deadlines...
    void Advance(zavcore::Micros by);
    // ... or the driver wakes once, late, at the end.
    void AdvanceLate(zavcore::Micros by);

    // The host takes the first block, checked (by `checkBlock` too), if
    // there is one.
    bool Take();
    void EmptyQueue();
    std::function<void(const ZavDataBlock&)> checkBlock;

    // Every send from now returns `error` (0: sent).
    void SetSendResult(int error) { m_sendResult = error; }
    // The next `count` appends fail as a store that cannot grow does.
    void FailNextAppends(int count) { m_failAppends = count; }

    zavcore::CoreDriver& Core() { return m_core; }
    CZavArray& Units() { return m_units; }
    zavcore::Micros Now() const { return m_now; }
    const std::vector<SentDatagram>& Sent() const { return m_sent; }
    // The last AccessData request that went out; null before any.
    const SentDatagram* LastAccess() const;
    // Codes of the ends, in order (a cancel's 3 included).
    const std::vector<uint32_t>& Completions() const { return m_completions; }
    bool Running() const { return m_running; }
    // Units of the current (or last) read the host took.
    int64_t Taken() const { return m_read.taken; }

private:
    enum class Kind { None, Read, Write, Summary };
    enum class Call { None, Access, Cancel, Datagram, Timer };

    // CoreEffects.
    int Send(const sys::SockAddrIn& to, const uint8_t* datagram, int length) override;
    void AppendRun(const SectorRun& run, bool close) override;
    void CloseBlock() override;
    void Completed(uint32_t code) override;
    void Announced(const sys::SockAddrIn& from, const ZavInfo& info) override;

    void CheckChunk(const SentDatagram& s, const uint8_t* data);
    void AfterCall(Call call);
    // The running operation ended (or was replaced): what it leaves is checked.
    void Ended(bool withCode, uint32_t code);
    // The access kind travels in 8 bits.
    static Kind KindOf(int32_t nAccess) {
        const uint8_t access = uint8_t(nAccess);
        return access == 3 ? Kind::Write : (access == 6 ? Kind::Summary : Kind::Read);
    }

    CZavDataBlockArray m_blocks;
    CZavArray m_units;
    zavcore::CoreDriver m_core;
    zavcore::Micros m_now = kStart;
    int m_sendResult = 0;
    int m_failAppends = 0;
    std::vector<SentDatagram> m_sent;
    std::vector<uint32_t> m_completions;
    bool m_running = false;
    Kind m_kind = Kind::None;
    Kind m_newKind = Kind::None;  // of the request being made
    zavcore::Micros m_lastEndAt = -zavcore::kNever;
    // The last operation was a map request cancelled or replaced: its map
    // may still come (soon after one that took its map, a map is the next's).
    bool m_lastMapCut = false;
    int64_t m_pending = 0;  // units appended, not yet taken

    // The call in progress and, for a datagram, what it is.
    Call m_call = Call::None;
    struct Incoming {
        bool fromUnit = false;      // the connected unit's address and port
        bool otherPort = false;
        bool strmDrv = false;
        uint8_t cmd = 0;
        const uint8_t* bytes = nullptr;
        size_t length = 0;
    } m_in;
    bool m_endedInCall = false;
    uint32_t m_endCode = 0;
    int m_sendsInCall = 0;
    int m_appendsInCall = 0;
    int m_announcedInCall = 0;

    struct ReadState {
        int64_t first = 0;
        int64_t count = 0;
        int64_t taken = 0;
        __int128 takenEnd = 0;
        bool haveTaken = false;
        bool emptied = false;  // the host threw blocks away
    } m_read;

    struct WriteState {
        int64_t first = 0;
        int64_t count = 0;
        uint16_t unitSize = 0;
        uint16_t flags = 0;
        const uint8_t* data = nullptr;
        bool anyChunk = false;     // a chunk was asked to go out
        int64_t chunkAt = 0;       // offset of the chunk in flight...
        int64_t chunkUnits = 0;    // ... its units
        bool chunkWentOut = false; // a copy of it was sent
        size_t lastCopy = 0;       // index in m_sent of its last copy
        int acks = 0;              // acknowledgements since it first went out
    } m_write, m_newWrite;
    // Index in m_sent after the last Status request that went out; 0 none.
    size_t m_statusAfter = 0;
};

}  // namespace fuzz
