// The simulated unit: the unit zavsim serves too (peer/unit.h), on the
// simulation's event queue and network, with a disk of 512-byte sectors
// behind it and what the checks need to see of it.
//
// - The disk is a pattern computed from the LBA with the written sectors
//   kept beside it, so a disk may be far larger than what a run writes.
// - Its bad sectors have status 0x10; the summary map counts its sectors and
//   its bad ones.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "peer/unit.h"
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
using peer::BadSectors;
using peer::KindMask;
using UnitParams = peer::UnitParams;

constexpr uint16_t kErrBadSector = 0x0101;
constexpr uint16_t kErrPastEnd = 0x0102;
constexpr uint16_t kErrBadRequest = 0x0104;
constexpr uint8_t kBadSectorStatus = 0x10;

// Told about every chunk before it reaches the disk, for the checks.
class UnitObserver {
public:
    virtual ~UnitObserver() = default;
    virtual void BeforeDiskWrite(int64_t lba, int64_t count, uint16_t sectorSize,
                                 const uint8_t* data, Micros now) = 0;
};

class Unit : private peer::Unit::Output, private peer::Storage {
public:
    Unit(const UnitParams& params, int64_t sectors, const std::vector<int64_t>& badSectors,
         uint64_t patternSeed, EventQueue& queue, DatagramPool& pool, Path& toHost, Trace& trace,
         UnitObserver& observer, Rng rng = Rng(0));

    // A datagram reaches the unit (the slot is the unit's from here on).
    void Receive(uint32_t slot, Micros now);
    // UnitServe, UnitStream, UnitWritten, UnitRespond, UnitReply, UnitRestart, UnitBack.
    void OnEvent(const Event& event, Micros now);

    int64_t Sectors() const { return m_nSectors; }
    // The disk's bytes [offset, offset + n) as they are now.
    void Bytes(int64_t offset, size_t n, uint8_t* out) const;
    bool Equal(int64_t offset, const uint8_t* data, size_t n) const;
    uint8_t Status(int64_t sector) const override {
        return sector >= 0 && sector < m_nSectors ? m_status[size_t(sector)] : 0;
    }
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
    uint64_t Restarts() const { return m_model.Restarts(); }
    bool Busy() const { return m_model.Busy(); }

    uint64_t CancelsReceived() const { return m_nCancels; }
    Micros LastCancelAt() const { return m_lastCancelAt; }
    uint64_t RequestsReceived() const { return m_nRequests; }
    Micros LastRequestAt() const { return m_lastRequestAt; }

private:
    // peer::Unit::Output
    void Send(const uint8_t* buf, size_t len, Micros at, const peer::Unit::SendInfo& info) override;
    void Schedule(Micros at, peer::Unit::Timer timer, uint32_t arg) override;
    void Writing(const Record& chunk, const uint8_t* data, Micros now) override;
    bool LogOn() const override { return m_trace.On(); }
    void Line(Micros now, const char* text) override { m_trace.Line(now, "%s", text); }
    // peer::Storage
    int64_t Size() const override { return m_nSectors * 512; }
    bool Read(int64_t offset, uint8_t* out, size_t n) override {
        Bytes(offset, n, out);
        return true;
    }
    uint16_t Write(int64_t offset, const uint8_t* data, size_t n) override {
        Store(offset, data, n);
        return 0;
    }
    bool TouchesBad(int64_t firstSector, int64_t lastSector) const override;

    static UnitParams WithDisk(UnitParams params, int64_t sectors, const std::vector<int64_t>& badSectors);
    void Remember(const Datagram& d, bool data);
    void Store(int64_t offset, const uint8_t* data, size_t n);

    int64_t m_nSectors;
    uint64_t m_salt = 0;
    std::unordered_map<int64_t, std::unique_ptr<uint8_t[]>> m_written;  // sector -> 512 bytes
    std::vector<uint8_t> m_status;
    std::vector<Sent> m_replies, m_dataSent;
    size_t m_nReplies = 0, m_nDataSent = 0;
    std::vector<std::pair<int64_t, uint8_t>> m_summary;
    EventQueue& m_queue;
    DatagramPool& m_pool;
    Path& m_toHost;
    Trace& m_trace;
    UnitObserver& m_observer;
    peer::Unit m_model;

    std::map<std::pair<int64_t, uint16_t>, Copies> m_copies;
    uint64_t m_nCancels = 0;
    Micros m_lastCancelAt = -1;
    uint64_t m_nRequests = 0;
    Micros m_lastRequestAt = -1;
};

}  // namespace sim
