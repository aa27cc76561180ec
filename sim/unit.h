// The simulated unit: a disk of 512-byte sectors behind the protocol, simple
// and explicit about each behaviour and fault it can show.
//
// - Requests (AccessData) are served one at a time, in the order they
//   arrive. A new request (arrived or waiting) ends a read's stream at once
//   (its response is not sent); a write chunk or a summary map in progress
//   finishes first.
// - A read (any access kind but 3 and 6, sector size 512 or 1) streams data
//   packets of 2 sectors (1000 bytes for sector size 1; the last may carry
//   fewer), or framed as packetUnits says (1 to as many units as fit 1,600
//   bytes, varying per packet; each request's stream framed afresh from its
//   first LBA), in LBA order from qwLba, each with the status bytes of its
//   first two sectors (a bad sector never comes third), one every
//   packetInterval. Each access kind reads other bytes of the same sectors
//   (kind 1 the disk's own, see KindMask); a packet names its kind, or 0
//   where kindZero says. Then the access response, which
//   echoes the request with wError: 0; 0x0101 if it touched a bad sector and
//   bad sectors are errors; 0x0102 if the range runs past the disk's end,
//   after streaming what exists.
// - A write chunk (access kind 3) is on the disk writeLatency after the unit
//   takes it; one access response answers each datagram, echoing the chunk's
//   qwLba/qwCount or carrying zeros (echo off); with wrongEcho's chance the
//   chunk is not written and its acknowledgement echoes another LBA or
//   count. Past the end: 0x0102 and nothing written.
// - A summary map request (kind 6): a summary-map reply (bCmd 4), entries
//   ended by one of value 0, responseDelay after the unit takes it.
// - Status: state 2 while streaming, writing, waiting to respond or with
//   requests waiting; idleState (1, or a faulty unit's other value) when
//   idle.
// - Cancel: ends the stream, drops the chunk being written (not written, not
//   answered) and every waiting request, and answers with a cancel response.
// - While it streams, a unit may say it is still sending: a response with
//   only bit 4 of wError (interim's chance per packet).
// - Restart (restart's chance per request): some time into a request the
//   unit forgets everything it holds, as a cancel would without a reply, and
//   announces itself again.
// - The disk is a pattern computed from the LBA with the written sectors
//   kept beside it, so a disk may be far larger than what a run writes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "peer/wire.h"
#include "sim/events.h"
#include "sim/network.h"
#include "sim/random.h"
#include "sim/trace.h"

namespace sim {

// The unit's side of the wire, as the simulation names it.
using peer::DecodeRecord;
using peer::EncodeRecord;
using peer::kAccessSummaryMap;
using peer::kAccessWrite;
using peer::kFlagContinued;
using peer::kRecordEnd;
using peer::kUnitPort;
using peer::Record;
namespace cmd = peer::cmd;

constexpr uint16_t kErrBadSector = 0x0101;
constexpr uint16_t kErrPastEnd = 0x0102;
constexpr uint16_t kErrBadRequest = 0x0104;
constexpr uint8_t kBadSectorStatus = 0x10;

enum class BadSectors : uint8_t {
    StatusOnly,  // streamed with their status byte; the read succeeds
    ErrorAtEnd,  // streamed with their status byte; the response says 0x0101
    StopAtBad,   // the stream stops before the first bad one; 0x0101
};

struct UnitParams {
    bool echo = true;               // write acknowledgements echo the chunk's qwLba/qwCount
    Micros requestLatency = 20;     // from taking a request to acting on it
    Micros packetInterval = 10;     // between two data packets of a stream
    Micros writeLatency = 50;       // per write chunk
    Micros responseDelay = 0;       // a read's last packet to its response; a summary map's delay
    Micros replyLatency = 5;        // status and cancel replies
    BadSectors bad = BadSectors::ErrorAtEnd;
    uint8_t idleState = 1;          // the state a status reply gives while idle
    // Framing: 0 the classic 2 sectors or 1000 bytes; else at most this many
    // units a packet (clamped to what fits 1,600 bytes), and with varyFraming
    // 1 to that many, drawn per packet.
    int64_t packetUnits = 0;        // sectors of 512 bytes (at most 3 fit)
    int64_t packetBytes = 0;        // byte units (at most 1,564 fit)
    bool varyFraming = false;
    double kindZero = 0;            // chance a data packet names access kind 0
    double wrongEcho = 0;           // chance an acknowledgement echoes another chunk, unwritten (a unit that echoes)
    double restart = 0;             // chance the unit restarts during a request
    double interim = 0;             // chance per data packet of a response with only bit 4 (still sending) before it
};

// The bytes a read of access kind `access` gets in place of the disk's:
// each byte XOR this (0 for kind 1, distinct and non-zero for the others).
inline uint8_t KindMask(uint8_t access) {
    return access == 1 ? 0 : uint8_t((access + 1) * 0x3B) == 0 ? 0x5A : uint8_t((access + 1) * 0x3B);
}

// Told about every chunk before it reaches the disk, for the checks.
class UnitObserver {
public:
    virtual ~UnitObserver() = default;
    virtual void BeforeDiskWrite(int64_t lba, int64_t count, uint16_t sectorSize,
                                 const uint8_t* data, Micros now) = 0;
};

class Unit {
public:
    Unit(const UnitParams& params, int64_t sectors, const std::vector<int64_t>& badSectors,
         uint64_t patternSeed, EventQueue& queue, DatagramPool& pool, Path& toHost, Trace& trace,
         UnitObserver& observer, Rng rng = Rng(0));

    // A datagram reaches the unit (the slot is the unit's from here on).
    void Receive(uint32_t slot, Micros now);
    // UnitServe, UnitStream, UnitWritten, UnitRespond, UnitReply.
    void OnEvent(const Event& event, Micros now);

    int64_t Sectors() const { return m_nSectors; }
    // The disk's bytes [offset, offset + n) as they are now.
    void Bytes(int64_t offset, size_t n, uint8_t* out) const;
    bool Equal(int64_t offset, const uint8_t* data, size_t n) const;
    uint8_t Status(int64_t lba) const { return m_status[size_t(lba)]; }
    // Whether [lba, lba + count) units of `sectorSize` touch a bad sector.
    bool TouchesBad(int64_t lba, int64_t count, uint16_t sectorSize) const;
    // The summary map's entries, terminator included.
    const std::vector<std::pair<int64_t, uint8_t>>& SummaryEntries() const { return m_summary; }

    // Copies of each write chunk (by LBA and sector size) received since the
    // last ResetCopies: those the host sent, and those the network made.
    struct Copies {
        int sent = 0;
        int duplicated = 0;
    };
    const std::map<std::pair<int64_t, uint16_t>, Copies>& WriteCopies() const { return m_copies; }
    void ResetCopies() { m_copies.clear(); }

    // The unit's last datagrams (not data packets) and data packets, for
    // the stray copies of them that the host may get much later.
    struct Sent {
        uint16_t length = 0;
        uint8_t bytes[kMaxDatagram];
    };
    const std::vector<Sent>& Replies() const { return m_replies; }
    const std::vector<Sent>& DataSent() const { return m_dataSent; }
    uint64_t Restarts() const { return m_nRestarts; }
    bool Busy() const;

    uint64_t CancelsReceived() const { return m_nCancels; }
    Micros LastCancelAt() const { return m_lastCancelAt; }
    uint64_t RequestsReceived() const { return m_nRequests; }
    Micros LastRequestAt() const { return m_lastRequestAt; }

private:
    enum class Phase : uint8_t { Idle, Streaming, Writing, RespondingRead, RespondingMap };
    struct Job {
        Record req;
        uint32_t slot = UINT32_MAX;  // a write's datagram, kept for its data
    };

    void Stop();
    void Restart(Micros now);
    void Remember(const Datagram& d, bool data);
    void Store(int64_t offset, const uint8_t* data, size_t n);
    int64_t FrameUnits(uint16_t sectorSize);
    void ServeLater(Micros now);
    void Serve(Micros now);
    void StreamNext(Micros now);
    void Written(Micros now);
    void Respond(Micros now);
    void Reply(const Record& r, Micros at);
    void SendNow(const Record& r, const uint8_t* payload, size_t n, Micros now, bool mayCopy = true);
    int64_t DiskUnits(uint16_t sectorSize) const {
        return sectorSize == 1 ? m_nSectors * 512 : m_nSectors;
    }

    UnitParams m_params;
    int64_t m_nSectors;
    uint64_t m_salt = 0;
    std::unordered_map<int64_t, std::unique_ptr<uint8_t[]>> m_written;  // sector -> 512 bytes
    std::vector<uint8_t> m_status;
    Rng m_rng;
    std::vector<Sent> m_replies, m_dataSent;
    size_t m_nReplies = 0, m_nDataSent = 0;
    uint64_t m_nRestarts = 0;
    std::vector<std::pair<int64_t, uint8_t>> m_summary;
    EventQueue& m_queue;
    DatagramPool& m_pool;
    Path& m_toHost;
    Trace& m_trace;
    UnitObserver& m_observer;

    std::deque<Job> m_inbox;
    bool m_bServeDue = false;
    Phase m_phase = Phase::Idle;
    uint32_t m_nGen = 0;  // of the job in hand; events of an ended one are ignored
    Job m_job;
    int64_t m_qwNext = 0;  // next unit of the stream
    int64_t m_qwEnd = 0;   // end of the requested range
    uint16_t m_wCode = 0;  // the job's result so far

    std::map<std::pair<int64_t, uint16_t>, Copies> m_copies;
    uint64_t m_nCancels = 0;
    Micros m_lastCancelAt = -1;
    uint64_t m_nRequests = 0;
    Micros m_lastRequestAt = -1;
};

}  // namespace sim
