// The simulated unit's behaviour.
#include "sim/unit.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim {

namespace {
uint64_t SplitMix(uint64_t x) {
    uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

Unit::Unit(const UnitParams& params, int64_t sectors, const std::vector<int64_t>& badSectors,
           uint64_t patternSeed, EventQueue& queue, DatagramPool& pool, Path& toHost, Trace& trace,
           UnitObserver& observer, Rng rng)
    : m_params(params),
      m_nSectors(sectors),
      m_status(size_t(sectors), 0),
      m_rng(rng),
      m_queue(queue),
      m_pool(pool),
      m_toHost(toHost),
      m_trace(trace),
      m_observer(observer) {
    // Little-endian words, each different from every other of the disk and
    // from the same word of another seed's disk: the same bytes on every
    // platform, computed where no write has been.
    m_salt = SplitMix(patternSeed);
    int64_t bad = 0;
    for (int64_t s : badSectors)
        if (s >= 0 && s < sectors && m_status[size_t(s)] == 0) {
            m_status[size_t(s)] = kBadSectorStatus;
            ++bad;
        }
    m_summary.push_back({sectors, 1});
    if (bad) m_summary.push_back({bad, 2});
    m_summary.push_back({0, 0});
}

void Unit::Bytes(int64_t offset, size_t n, uint8_t* out) const {
    while (n > 0) {
        const int64_t sector = offset / 512;
        const size_t within = size_t(offset % 512);
        const size_t take = std::min(n, 512 - within);
        const auto it = m_written.find(sector);
        if (it != m_written.end()) {
            std::memcpy(out, it->second.get() + within, take);
        } else {
            // A word at a time (offsets within a sector keep 8-byte words whole).
            for (size_t i = 0; i < take;) {
                const uint64_t at = uint64_t(offset) + i;
                const uint64_t w = ((at / 8) * 0x9E3779B97F4A7C15ull) ^ m_salt;
                for (uint64_t k = at % 8; k < 8 && i < take; ++k, ++i) out[i] = uint8_t(w >> (8 * k));
            }
        }
        out += take;
        offset += int64_t(take);
        n -= take;
    }
}

bool Unit::Equal(int64_t offset, const uint8_t* data, size_t n) const {
    uint8_t b[512];
    while (n > 0) {
        const size_t take = std::min<size_t>(n, 512);
        Bytes(offset, take, b);
        if (std::memcmp(b, data, take) != 0) return false;
        data += take;
        offset += int64_t(take);
        n -= take;
    }
    return true;
}

void Unit::Store(int64_t offset, const uint8_t* data, size_t n) {
    while (n > 0) {
        const int64_t sector = offset / 512;
        const size_t within = size_t(offset % 512);
        const size_t take = std::min(n, 512 - within);
        auto it = m_written.find(sector);
        if (it == m_written.end()) {
            std::unique_ptr<uint8_t[]> fresh(new uint8_t[512]);
            Bytes(sector * 512, 512, fresh.get());
            it = m_written.emplace(sector, std::move(fresh)).first;
        }
        std::memcpy(it->second.get() + within, data, take);
        data += take;
        offset += int64_t(take);
        n -= take;
    }
}

bool Unit::TouchesBad(int64_t lba, int64_t count, uint16_t sectorSize) const {
    int64_t first = lba, last = lba + count - 1;  // in sectors
    if (sectorSize == 1) {
        first = lba / 512;
        last = (lba + count - 1) / 512;
    }
    first = std::max<int64_t>(first, 0);
    last = std::min(last, m_nSectors - 1);
    for (int64_t s = first; s <= last; ++s)
        if (m_status[size_t(s)] != 0) return true;
    return false;
}

bool Unit::Busy() const { return m_phase != Phase::Idle || !m_inbox.empty() || m_bServeDue; }

void Unit::Receive(uint32_t slot, Micros now) {
    const Datagram& d = m_pool[slot];
    if (d.length < kRecordEnd || d.bytes[0] != peer::kProtocol || d.bytes[4] != peer::type::kStrmDrv) {
        m_pool.Free(slot);
        return;
    }
    const Record r = DecodeRecord(d.bytes, d.length);
    switch (r.cmd) {
        case cmd::kStatus: {
            Record reply;
            reply.cmd = cmd::kStatus;
            reply.access = Busy() ? 2 : m_params.idleState;
            Reply(reply, now + m_params.replyLatency);
            m_pool.Free(slot);
            break;
        }
        case cmd::kCancel: {
            ++m_nCancels;
            m_lastCancelAt = now;
            Stop();
            for (Job& j : m_inbox)
                if (j.slot != UINT32_MAX) m_pool.Free(j.slot);
            m_inbox.clear();
            Record reply;
            reply.cmd = cmd::kCancel;
            Reply(reply, now + m_params.replyLatency);
            m_pool.Free(slot);
            break;
        }
        case cmd::kAccessData: {
            ++m_nRequests;
            m_lastRequestAt = now;
            Job job;
            job.req = r;
            if (r.access == kAccessWrite) {
                Copies& c = m_copies[{r.lba, r.sectorSize}];
                ++(d.duplicate ? c.duplicated : c.sent);
                job.slot = slot;
            } else {
                m_pool.Free(slot);
            }
            m_inbox.push_back(job);
            if (m_phase == Phase::Streaming || m_phase == Phase::RespondingRead) {
                if (m_trace.On()) m_trace.Line(now, "unit: a new request ends the stream at %lld", (long long)m_qwNext);
                Stop();
            }
            if (m_phase == Phase::Idle) ServeLater(now);
            break;
        }
        default:
            m_pool.Free(slot);
            break;
    }
}

// Ends the job in hand; its pending events are ignored from here on.
void Unit::Stop() {
    ++m_nGen;
    if (m_job.slot != UINT32_MAX) {
        m_pool.Free(m_job.slot);
        m_job.slot = UINT32_MAX;
    }
    m_phase = Phase::Idle;
}

void Unit::ServeLater(Micros now) {
    if (m_bServeDue || m_inbox.empty()) return;
    m_bServeDue = true;
    m_queue.Push(now + m_params.requestLatency, EventKind::UnitServe);
}

void Unit::OnEvent(const Event& e, Micros now) {
    switch (e.kind) {
        case EventKind::UnitServe:
            m_bServeDue = false;
            if (m_phase == Phase::Idle) Serve(now);
            break;
        case EventKind::UnitStream:
            if (e.arg == m_nGen && m_phase == Phase::Streaming) StreamNext(now);
            break;
        case EventKind::UnitWritten:
            if (e.arg == m_nGen && m_phase == Phase::Writing) Written(now);
            break;
        case EventKind::UnitRespond:
            if (e.arg == m_nGen && (m_phase == Phase::RespondingRead || m_phase == Phase::RespondingMap))
                Respond(now);
            break;
        case EventKind::UnitReply:
            Remember(m_pool[e.arg], false);
            m_toHost.Send(e.arg, now);
            break;
        case EventKind::UnitRestart:
            if (e.arg == m_nGen && m_phase != Phase::Idle) Restart(now);
            break;
        default:
            break;
    }
}

void Unit::Serve(Micros now) {
    if (m_inbox.empty()) return;
    m_job = m_inbox.front();
    m_inbox.pop_front();
    ++m_nGen;
    const Record& r = m_job.req;
    m_wCode = 0;
    if (m_rng.Chance(m_params.restart))
        m_queue.Push(now + m_rng.Range(0, Ms(20)), EventKind::UnitRestart, m_nGen);
    if (r.access == kAccessWrite) {
        m_phase = Phase::Writing;
        m_queue.Push(now + m_params.writeLatency, EventKind::UnitWritten, m_nGen);
    } else if (r.access == kAccessSummaryMap) {
        m_phase = Phase::RespondingMap;
        m_queue.Push(now + m_params.responseDelay, EventKind::UnitRespond, m_nGen);
    } else {
        m_qwNext = r.lba;
        m_qwEnd = r.lba + r.count;
        if ((r.sectorSize != 512 && r.sectorSize != 1) || r.count < 0 || r.lba < 0) {
            m_wCode = kErrBadRequest;
            m_qwEnd = m_qwNext;
        }
        m_phase = Phase::Streaming;
        StreamNext(now);
    }
}

void Unit::StreamNext(Micros now) {
    // A request waiting behind the stream ends it, as one that arrives does.
    if (!m_inbox.empty()) {
        Stop();
        ServeLater(now);
        return;
    }
    const Record& r = m_job.req;
    const int64_t units = DiskUnits(r.sectorSize);
    const int64_t limit = std::min(m_qwEnd, units);
    int64_t n = std::min<int64_t>(FrameUnits(r.sectorSize), limit - m_qwNext);
    // Only the first two units' status bytes ride in a packet: a bad
    // sector is never a packet's third unit.
    if (r.sectorSize == 512)
        for (int64_t i = 2; i < n; ++i)
            if (m_status[size_t(m_qwNext + i)] != 0) {
                n = i;
                break;
            }
    if (n > 0 && m_params.bad == BadSectors::StopAtBad) {
        // The packet ends before the first unit of a bad sector.
        const int64_t perSector = r.sectorSize == 1 ? 512 : 1;
        for (int64_t u = m_qwNext; u < m_qwNext + n; u = (u / perSector + 1) * perSector)
            if (m_status[size_t(u / perSector)] != 0) {
                n = u - m_qwNext;
                if (n == 0) m_wCode = kErrBadSector;
                break;
            }
    }
    if (n <= 0) {
        if (m_wCode == 0 && m_qwEnd > units) m_wCode = kErrPastEnd;
        m_phase = Phase::RespondingRead;
        m_queue.Push(now + m_params.responseDelay, EventKind::UnitRespond, m_nGen);
        return;
    }
    if (m_rng.Chance(m_params.interim)) {
        Record still = r;
        still.cmd = cmd::kAccessData;
        still.error = 0x0004;
        SendNow(still, nullptr, 0, now);
    }
    Record p;
    p.cmd = cmd::kData;
    p.access = m_rng.Chance(m_params.kindZero) ? 0 : r.access;
    p.lba = m_qwNext;
    p.count = n;
    p.sectorSize = r.sectorSize;
    if (r.sectorSize == 512) {
        p.status0 = m_status[size_t(m_qwNext)];
        p.status1 = n > 1 ? m_status[size_t(m_qwNext + 1)] : 0;
    }
    if (m_params.bad == BadSectors::ErrorAtEnd && m_wCode == 0 && TouchesBad(m_qwNext, n, r.sectorSize))
        m_wCode = kErrBadSector;
    const size_t offset = size_t(r.sectorSize == 1 ? m_qwNext : m_qwNext * 512);
    uint8_t payload[kMaxDatagram];
    const size_t length = size_t(n) * r.sectorSize;
    Bytes(int64_t(offset), length, payload);
    const uint8_t mask = KindMask(r.access);
    if (mask)
        for (size_t i = 0; i < length; ++i) payload[i] ^= mask;
    SendNow(p, payload, length, now);
    m_qwNext += n;
    m_queue.Push(now + m_params.packetInterval, EventKind::UnitStream, m_nGen);
}

void Unit::Written(Micros now) {
    const Record& r = m_job.req;
    const Datagram& d = m_pool[m_job.slot];
    const size_t dataLength = d.length - kRecordEnd;
    uint16_t code = 0;
    const int64_t limit = r.sectorSize == 1 ? 1000 : 2;
    // Written nowhere, its acknowledgement naming another chunk.
    const bool wrong = m_rng.Chance(m_params.wrongEcho);
    if ((r.sectorSize != 512 && r.sectorSize != 1) || r.count < 1 || r.count > limit || r.lba < 0 ||
        dataLength != size_t(r.count) * r.sectorSize) {
        code = kErrBadRequest;
    } else if (r.lba + r.count > DiskUnits(r.sectorSize)) {
        code = kErrPastEnd;
    } else if (!wrong) {
        m_observer.BeforeDiskWrite(r.lba, r.count, r.sectorSize, d.bytes + kRecordEnd, now);
        const size_t offset = size_t(r.sectorSize == 1 ? r.lba : r.lba * 512);
        Store(int64_t(offset), d.bytes + kRecordEnd, dataLength);
    }
    Record ack;
    ack.cmd = cmd::kAccessData;
    ack.access = kAccessWrite;
    ack.error = code;
    if (m_params.echo) {
        ack.lba = r.lba;
        ack.count = r.count;
        ack.sectorSize = r.sectorSize;
        ack.flags = r.flags;
    }
    if (wrong) {
        // Another LBA, or the same with another count; never one a chunk of
        // a write may have (that would be a unit writing a chunk in another
        // chunk's place, which no answer shows).
        if (m_rng.Chance(0.5)) {
            ack.lba = r.lba + (int64_t(1) << 40);
            ack.count = r.count;
        } else {
            ack.lba = r.lba;
            ack.count = limit + 1;
        }
        ack.sectorSize = r.sectorSize;
    }
    // Nothing in an acknowledgement that echoes nothing tells two apart: the
    // network never duplicates one (see PathFaults).
    SendNow(ack, nullptr, 0, now, m_params.echo);
    m_pool.Free(m_job.slot);
    m_job.slot = UINT32_MAX;
    m_phase = Phase::Idle;
    ServeLater(now);
}

void Unit::Respond(Micros now) {
    const Record& r = m_job.req;
    if (m_phase == Phase::RespondingMap) {
        peer::SummaryEntry list[16];
        size_t count = 0;
        for (const auto& [value, code] : m_summary) list[count++] = {value, code};
        uint8_t entries[peer::kSummaryEntrySize * 16];
        const size_t n = peer::PutSummaryEntries(list, count, entries);
        Record map;
        map.cmd = cmd::kSummaryMap;
        map.access = kAccessSummaryMap;
        SendNow(map, entries, n, now);
    } else {
        Record resp = r;
        resp.cmd = cmd::kAccessData;
        resp.error = m_wCode;
        SendNow(resp, nullptr, 0, now);
    }
    m_phase = Phase::Idle;
    ServeLater(now);
}

// A status or cancel reply, which leaves the unit at `at`.
void Unit::Reply(const Record& r, Micros at) {
    const uint32_t slot = m_pool.Take();
    Datagram& d = m_pool[slot];
    d.length = EncodeRecord(r, nullptr, 0, d.bytes);
    m_queue.Push(at, EventKind::UnitReply, slot);
}

void Unit::SendNow(const Record& r, const uint8_t* payload, size_t n, Micros now, bool mayCopy) {
    const uint32_t slot = m_pool.Take();
    Datagram& d = m_pool[slot];
    d.length = EncodeRecord(r, payload, n, d.bytes);
    Remember(d, r.cmd == cmd::kData);
    m_toHost.Send(slot, now, mayCopy);
}

// Keeps a sample of what the unit sent: every reply, one data packet in
// sixteen, each in a ring of 32.
void Unit::Remember(const Datagram& d, bool data) {
    std::vector<Sent>& ring = data ? m_dataSent : m_replies;
    size_t& n = data ? m_nDataSent : m_nReplies;
    if (data && (n++ % 16) != 0) return;
    if (!data) ++n;
    Sent s;
    s.length = d.length;
    std::memcpy(s.bytes, d.bytes, d.length);
    if (ring.size() < 32)
        ring.push_back(s);
    else
        ring[(data ? n / 16 : n) % 32] = s;
}

// The unit forgets what it was doing and what waits, and announces itself.
void Unit::Restart(Micros now) {
    ++m_nRestarts;
    if (m_trace.On()) m_trace.Line(now, "unit: restarts");
    Stop();
    for (Job& j : m_inbox)
        if (j.slot != UINT32_MAX) m_pool.Free(j.slot);
    m_inbox.clear();
    const uint32_t slot = m_pool.Take();
    Datagram& d = m_pool[slot];
    d.length = uint16_t(peer::BuildAnnouncement({"ZAV sim", "", "", ""}, d.bytes));
    m_toHost.Send(slot, now);
}

// Units in the next packet of a stream of `sectorSize` units.
int64_t Unit::FrameUnits(uint16_t sectorSize) {
    const int64_t framing = sectorSize == 1 ? m_params.packetBytes : m_params.packetUnits;
    if (framing <= 0) return sectorSize == 1 ? 1000 : 2;
    const int64_t fit = int64_t(kMaxDatagram - kRecordEnd) / sectorSize;
    const int64_t most = std::clamp<int64_t>(framing, 1, fit);
    return m_params.varyFraming ? m_rng.Range(1, most) : most;
}

}  // namespace sim
