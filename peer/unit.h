// A unit as a machine without I/O: the one the simulation proves and the one
// zavsim serves on loopback. It is handed each datagram it receives, with
// the time, and the timers it asked for when they come due; it hands back
// the datagrams it sends with their times and the timers it wants. It reads
// no clock and touches no socket: the simulation's event queue or zavsim's
// loop does, and the network lies between them and the host.
//
// - Requests (AccessData) are served one at a time, in the order they
//   arrive, requestLatency after the unit takes them. A new request (arrived
//   or waiting) ends a read's stream at once (its response is not sent); a
//   write chunk or a summary map in progress finishes first.
// - A read (any access kind but 3 and 6, sector size 512 or 1) streams data
//   packets of 2 sectors (1000 bytes for sector size 1; the last may carry
//   fewer), or framed as packetUnits says (1 to as many units as fit 1,600
//   bytes, varying per packet; each request's stream framed afresh from its
//   first LBA), in LBA order from qwLba, each with the status bytes of its
//   first two sectors (a bad sector never comes third), one every
//   packetInterval, or as fast as the loop pulls them (pulled). Each access
//   kind reads other bytes of the same sectors (kind 1 the disk's own, see
//   KindMask) unless kindMasks is off; a packet names its kind, or 0 where
//   kindZero says. Then, responseDelay later, the access response, which
//   echoes the request with wError: 0; the bad-sector code if it touched a
//   bad sector and bad sectors are errors; the past-end code if the range
//   runs past the disk's end, after streaming what exists; the read-failed
//   code if the disk could not be read.
// - A write chunk (access kind 3) is on the disk writeLatency after the unit
//   takes it; one access response answers each datagram, echoing the chunk's
//   qwLba/qwCount or carrying zeros (echo off); with wrongEcho's chance the
//   chunk is not written and its acknowledgement echoes another LBA or
//   count. Past the end: the write-range code and nothing written.
// - A summary map request (kind 6): a summary-map reply (bCmd 4), entries
//   ended by one of value 0, mapDelay after the unit takes it.
// - Status: state 2 while streaming, writing, waiting to respond or with
//   requests waiting (with the stream's position where statusShowsPosition
//   says); idleState (1, or a faulty unit's other value) when idle.
// - Cancel: ends the stream, drops the chunk being written (not written, not
//   answered) and every waiting request, and answers with a cancel response.
// - Discovery: the announcement and the firmware-service records.
// - While it streams, a unit may say it is still sending: a response with
//   only bit 4 of wError (interim's chance per packet).
// - Restart (restart's chance per request): some time into a request the
//   unit forgets everything it holds, as a cancel would without a reply, and
//   announces itself again.
// - Silence: silenceStart after an operation's first data packet the unit
//   sends nothing for silenceLen and its stream stands still. Vanishing:
//   after vanishAfterPackets data packets it forgets its request, drops what
//   waits to be sent and hears nothing for vanishLen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "peer/random.h"
#include "peer/wire.h"

namespace peer {

using Micros = int64_t;

// An IPv4 address and port, host order.
struct Endpoint {
    uint32_t addr = 0;
    uint16_t port = 0;
};

// The unit's disk, as the unit sees it.
class Storage {
public:
    virtual int64_t Size() const = 0;  // bytes
    // False when the medium failed.
    virtual bool Read(int64_t offset, uint8_t* out, size_t n) = 0;
    // 0, or the code the write's acknowledgement carries.
    virtual uint16_t Write(int64_t offset, const uint8_t* data, size_t n) = 0;
    // A 512-byte sector's status byte (0: sound); sectors past the end are sound.
    virtual uint8_t Status(int64_t sector) const = 0;
    virtual bool TouchesBad(int64_t firstSector, int64_t lastSector) const = 0;

protected:
    ~Storage() = default;
};

enum class BadSectors : uint8_t {
    StatusOnly,  // streamed with their status byte; the read succeeds
    ErrorAtEnd,  // streamed with their status byte; the response says so
    StopAtBad,   // the stream stops before the first bad one
};

// The result codes (wError) the unit gives.
struct Codes {
    uint16_t badSector = 0x0101;
    uint16_t pastEnd = 0x0102;
    uint16_t writeRange = 0x0102;  // a write chunk past the end
    uint16_t badRequest = 0x0104;
    uint16_t readFailed = 0x0107;
};

struct UnitParams {
    bool echo = true;               // write acknowledgements echo the chunk's qwLba/qwCount
    Micros requestLatency = 20;     // from taking a request to acting on it
    Micros packetInterval = 10;     // between two data packets of a stream
    Micros writeLatency = 50;       // per write chunk
    Micros responseDelay = 0;       // a read's last packet to its response
    Micros mapDelay = 0;            // a summary map's delay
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

    // Where zavsim's unit differs from the simulation's.
    bool pulled = false;            // data packets are pulled (Produce) instead of timed
    bool kindMasks = true;          // other access kinds read other bytes
    bool statusShowsPosition = false;  // a busy status gives the stream's LBA, count left and sector size
    bool byteUnitStatus = false;    // packets of byte units carry their sectors' status bytes
    bool stickyBad = false;         // a bad sector counts for the operation, its continued requests included
    bool pastEndFirst = false;      // past the end outranks a bad sector in the response
    bool pastEndAsked = false;      // only a read that asks for a unit past the end runs past it
    bool lenientChunks = false;     // a chunk may hold any count its data hold, and more data
    Codes codes;
    bool silence = false;
    Micros silenceStart = 0, silenceLen = 0;
    bool vanish = false;
    uint64_t vanishAfterPackets = 0;
    Micros vanishLen = 0;

    std::string name = "unit";      // for the log
    std::string text1 = "ZAV sim", text2, source1, source2;
    std::vector<FwService> fwservice;
    std::vector<SummaryEntry> summary;  // the terminating entry is added
};

// The bytes a read of access kind `access` gets in place of the disk's:
// each byte XOR this (0 for kind 1, distinct and non-zero for the others).
inline uint8_t KindMask(uint8_t access) {
    return access == 1 ? 0 : uint8_t((access + 1) * 0x3B) == 0 ? 0x5A : uint8_t((access + 1) * 0x3B);
}

class Unit {
public:
    enum class Timer : uint8_t { Serve, Stream, Written, Respond, Restart, Back };

    struct SendInfo {
        bool data = false;     // a data packet (stale once Gen() moves on)
        uint32_t gen = 0;      // Gen() when it was built
        Endpoint dst;
        bool mayCopy = true;   // a network may duplicate it (one that echoes nothing it may not)
        bool reply = false;    // a status or cancel reply, leaving at its own time
    };

    // Where the unit's output goes.
    class Output {
    public:
        // A datagram that leaves the unit at `at`.
        virtual void Send(const uint8_t* buf, size_t len, Micros at, const SendInfo& info) = 0;
        // Calls OnTimer(timer, arg) at `at`.
        virtual void Schedule(Micros at, Timer timer, uint32_t arg) = 0;
        // The unit vanished: what it sent that still waits goes with it.
        virtual void Vanished() {}
        // A read's stream to `host` begins.
        virtual void StreamStarts(const Endpoint&) {}
        // A write chunk is about to reach the disk.
        virtual void Writing(const Record&, const uint8_t*, Micros) {}
        virtual bool LogOn() const { return false; }
        virtual void Line(Micros, const char*) {}

    protected:
        ~Output() = default;
    };

    Unit(const UnitParams& params, Storage& storage, Output& out, Rng rng = Rng(0));

    void Receive(const uint8_t* datagram, size_t length, const Endpoint& from, Micros now);
    void OnTimer(Timer timer, uint32_t arg, Micros now);
    // Its announcement and firmware-service records, to dst.
    void Announce(const Endpoint& dst, Micros now);
    // Pulled streams: whether a data packet is to be built now, and building it.
    bool Streaming(Micros now) const;
    void Produce(Micros now);
    // Vanished or silent: nothing goes out until the returned time (or -1).
    Micros StalledUntil(Micros now) const;

    bool Busy() const;
    bool Silent(Micros now) const;
    bool Vanished(Micros now) const { return now < m_vanishUntil; }
    uint32_t Gen() const { return m_nGen; }
    uint64_t Restarts() const { return m_nRestarts; }
    uint64_t WriteRequests() const { return m_nWriteRequests; }
    uint64_t ReadRequests() const { return m_nReadRequests; }
    int64_t Units(uint16_t sectorSize) const {
        return sectorSize == 1 ? m_storage.Size() : m_storage.Size() / 512;
    }

private:
    enum class Phase : uint8_t { Idle, Streaming, Writing, RespondingRead, RespondingMap };
    struct Job {
        Record req;
        Endpoint from;
        std::vector<uint8_t> data;  // a write chunk's
    };

    void Log(Micros now, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Stop();
    void Restart(Micros now);
    int64_t FrameUnits(uint16_t sectorSize);
    void ServeLater(Micros now);
    void Serve(Micros now);
    void StreamNext(Micros now);
    void Written(Micros now);
    void Respond(Micros now);
    void EndStream(Micros now);
    void Vanish(Micros now);
    void Emit(const uint8_t* buf, size_t len, Micros at, const SendInfo& info, Micros now);
    void SendNow(const Record& r, const uint8_t* payload, size_t n, const Endpoint& dst, Micros now,
                 bool mayCopy = true);
    void Reply(const Record& r, const Endpoint& dst, Micros now);

    UnitParams m_params;
    Storage& m_storage;
    Output& m_out;
    Rng m_rng;
    uint64_t m_nRestarts = 0;
    uint64_t m_nWriteRequests = 0, m_nReadRequests = 0;

    std::deque<Job> m_inbox;
    bool m_bServeDue = false;
    Phase m_phase = Phase::Idle;
    uint32_t m_nGen = 0;  // of the job in hand; timers of an ended one are ignored
    Job m_job;
    int64_t m_qwNext = 0;  // next unit of the stream
    int64_t m_qwEnd = 0;   // end of the requested range
    uint16_t m_wCode = 0;  // the job's result so far

    // Sticky over the continued requests of one operation.
    bool m_bOpStreamed = false;  // a data packet went out in this operation
    Micros m_opFirstData = 0;
    bool m_bOpTouchedBad = false;
    bool m_bOpReadFailed = false;

    uint64_t m_nDataPackets = 0;  // over the whole run, for vanishing
    bool m_bVanishUsed = false;
    Micros m_vanishUntil = -1;
    uint8_t m_tx[kMaxDatagram] = {};
};

}  // namespace peer
