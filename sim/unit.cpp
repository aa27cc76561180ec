// The simulated unit's behaviour.
#include "sim/unit.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim {

namespace {
// The addition, both odd multiplications and the xor-shifts are each reversible modulo 2^64, so
// two different seeds can never give the same salt.
uint64_t SplitMix(uint64_t x) {
    uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

// The queue, pool, path, trace and observer are held by reference and must outlive the unit. The
// disk's size is a multiple of 512, so the fill in 8-byte words ends exactly at its end.
Unit::Unit(const UnitParams& params, int64_t sectors, const std::vector<int64_t>& badSectors,
           uint64_t patternSeed, EventQueue& queue, DatagramPool& pool, Path& toHost, Trace& trace,
           UnitObserver& observer)
    : m_params(params),
      m_nSectors(sectors),
      m_disk(size_t(sectors) * 512),
      m_status(size_t(sectors), 0),
      m_queue(queue),
      m_pool(pool),
      m_toHost(toHost),
      m_trace(trace),
      m_observer(observer) {
    // Little-endian words, each different from every other of the disk and
    // from the same word of another seed's disk: the same bytes on every
    // platform. (One multiplication a word: a run may fill 4 MiB.)
    const uint64_t salt = SplitMix(patternSeed);
    for (size_t i = 0; i < m_disk.size(); i += 8) {
        // An odd multiplier maps different word indexes to different products modulo 2^64, and the
        // xor with one salt keeps them different. Word 0 is the salt itself.
        const uint64_t w = ((i / 8) * 0x9E3779B97F4A7C15ull) ^ salt;
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(&m_disk[i], &w, 8);
        else
            PeerStore(&m_disk[i], w, 8);
    }
    // Counts distinct bad sectors: entries off the disk are skipped, and a repeated one already
    // has a non-zero status. On 100 sectors, {5, 5, 100} gives 1.
    int64_t bad = 0;
    for (int64_t s : badSectors)
        if (s >= 0 && s < sectors && m_status[size_t(s)] == 0) {
            m_status[size_t(s)] = kBadSectorStatus;
            ++bad;
        }
    // With 8192 sectors, 3 of them bad, the entries are {8192, 1}, {3, 2}, {0, 0}. The total
    // includes the bad sectors, and the second entry is left out when there are none.
    m_summary.push_back({sectors, 1});
    if (bad) m_summary.push_back({bad, 2});
    m_summary.push_back({0, 0});
}

// The range is turned into whole sectors and clipped to the disk before any status is read. With
// sector size 1, lba 1000 and count 100 cover bytes 1000 to 1099, so sectors 1 and 2 are looked
// at.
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
    // Anything shorter than a record is dropped unanswered before decoding. Written relies on this
    // when it subtracts kRecordEnd from the length.
    if (d.length < kRecordEnd || d.bytes[0] != 2 || d.bytes[4] != 6) {
        m_pool.Free(slot);
        return;
    }
    const Record r = DecodeRecord(d.bytes, d.length);
    switch (r.cmd) {
        case cmd::kStatus: {
            Record reply;
            reply.cmd = cmd::kStatus;
            reply.access = Busy() ? 2 : m_params.idleState;
            // The state is taken when the request arrives, not when the reply leaves, and the job
            // in hand goes on undisturbed.
            Reply(reply, now + m_params.replyLatency);
            m_pool.Free(slot);
            break;
        }
        case cmd::kCancel: {
            ++m_nCancels;
            m_lastCancelAt = now;
            // Stop frees the slot of the job in hand; the loop frees those of waiting writes. A
            // UnitServe event already queued stays queued, and Serve returns at once if the inbox
            // is still empty then.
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
                // Counted on arrival, before any validity check, so a chunk that is later refused
                // or cancelled counts too.
                Copies& c = m_copies[{r.lba, r.sectorSize}];
                ++(d.duplicate ? c.duplicated : c.sent);
                job.slot = slot;
            } else {
                m_pool.Free(slot);
            }
            // The job must be queued before ServeLater runs, since that does nothing for an empty
            // inbox. In the Writing and RespondingMap phases it just waits: Written and Respond
            // call ServeLater when they finish.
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
    // Events carry the generation they were pushed with: one pushed under 7 no longer matches once
    // this makes it 8.
    ++m_nGen;
    if (m_job.slot != UINT32_MAX) {
        m_pool.Free(m_job.slot);
        // Without this mark a second Stop, say from a repeated cancel, would free the same slot
        // twice.
        m_job.slot = UINT32_MAX;
    }
    m_phase = Phase::Idle;
}

// At most one UnitServe event is queued at a time, however many requests arrive before it fires.
void Unit::ServeLater(Micros now) {
    if (m_bServeDue || m_inbox.empty()) return;
    m_bServeDue = true;
    m_queue.Push(now + m_params.requestLatency, EventKind::UnitServe);
}

void Unit::OnEvent(const Event& e, Micros now) {
    switch (e.kind) {
        case EventKind::UnitServe:
            // Cleared before Serve, which can reach ServeLater through StreamNext and must then be
            // able to queue the next event.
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
            // Here the argument is a pool slot, not a generation, so Stop does not hold back a
            // reply already queued.
            m_toHost.Send(e.arg, now);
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
    if (r.access == kAccessWrite) {
        m_phase = Phase::Writing;
        m_queue.Push(now + m_params.writeLatency, EventKind::UnitWritten, m_nGen);
    } else if (r.access == kAccessSummaryMap) {
        m_phase = Phase::RespondingMap;
        m_queue.Push(now + m_params.responseDelay, EventKind::UnitRespond, m_nGen);
    } else {
        m_qwNext = r.lba;
        m_qwEnd = r.lba + r.count;
        // An empty range makes StreamNext send no data and go straight to the response, and the
        // code set here keeps it from reporting kErrPastEnd instead.
        if ((r.sectorSize != 512 && r.sectorSize != 1) || r.count < 0 || r.lba < 0) {
            m_wCode = kErrBadRequest;
            m_qwEnd = m_qwNext;
        }
        m_phase = Phase::Streaming;
        // Called directly, so the first packet leaves at once. If another request is already
        // waiting, this read ends without sending any.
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
    // Reading 5 sectors from 97 on a disk of 100 sends 97 and 98, then 99 alone; the next call
    // gets n = 0. A start beyond the end makes n negative.
    int64_t n = std::min<int64_t>(r.sectorSize == 1 ? 1000 : 2, limit - m_qwNext);
    if (n > 0 && m_params.bad == BadSectors::StopAtBad) {
        // The packet ends before the first unit of a bad sector.
        const int64_t perSector = r.sectorSize == 1 ? 512 : 1;
        // Steps to the start of each following sector. With byte units from 1000 and n = 1000, u
        // is 1000, 1024, 1536; if sector 2 is bad, n becomes 24. The next call starts at 1024,
        // gets n = 0 and sets the error.
        for (int64_t u = m_qwNext; u < m_qwNext + n; u = (u / perSector + 1) * perSector)
            if (m_status[size_t(u / perSector)] != 0) {
                n = u - m_qwNext;
                if (n == 0) m_wCode = kErrBadSector;
                break;
            }
    }
    if (n <= 0) {
        // An error found earlier in the stream wins over running past the end.
        if (m_wCode == 0 && m_qwEnd > units) m_wCode = kErrPastEnd;
        m_phase = Phase::RespondingRead;
        m_queue.Push(now + m_params.responseDelay, EventKind::UnitRespond, m_nGen);
        return;
    }
    Record p;
    p.cmd = cmd::kData;
    p.access = r.access;
    p.lba = m_qwNext;
    p.count = n;
    p.sectorSize = r.sectorSize;
    if (r.sectorSize == 512) {
        p.status0 = m_status[size_t(m_qwNext)];
        // The check on n keeps the last sector of the disk from reading past m_status.
        p.status1 = n > 1 ? m_status[size_t(m_qwNext + 1)] : 0;
    }
    if (m_params.bad == BadSectors::ErrorAtEnd && m_wCode == 0 && TouchesBad(m_qwNext, n, r.sectorSize))
        m_wCode = kErrBadSector;
    const size_t offset = size_t(r.sectorSize == 1 ? m_qwNext : m_qwNext * 512);
    SendNow(p, m_disk.data() + offset, size_t(n) * r.sectorSize, now);
    m_qwNext += n;
    // The call after the last packet finds nothing left and queues the response, so that leaves
    // packetInterval plus responseDelay after the last data.
    m_queue.Push(now + m_params.packetInterval, EventKind::UnitStream, m_nGen);
}

void Unit::Written(Micros now) {
    const Record& r = m_job.req;
    const Datagram& d = m_pool[m_job.slot];
    const size_t dataLength = d.length - kRecordEnd;
    uint16_t code = 0;
    const int64_t limit = r.sectorSize == 1 ? 1000 : 2;
    // The data must match the count exactly. Testing the count's bounds first keeps the product
    // small, at most 1024 bytes.
    if ((r.sectorSize != 512 && r.sectorSize != 1) || r.count < 1 || r.count > limit || r.lba < 0 ||
        dataLength != size_t(r.count) * r.sectorSize) {
        code = kErrBadRequest;
    } else if (r.lba + r.count > DiskUnits(r.sectorSize)) {
        code = kErrPastEnd;
    } else {
        // Called while the disk still holds the old bytes, and only for chunks that will be
        // written. Sector status plays no part: a write to a bad sector succeeds and leaves it
        // bad.
        m_observer.BeforeDiskWrite(r.lba, r.count, r.sectorSize, d.bytes + kRecordEnd, now);
        const size_t offset = size_t(r.sectorSize == 1 ? r.lba : r.lba * 512);
        std::memcpy(m_disk.data() + offset, d.bytes + kRecordEnd, dataLength);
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
        // Each entry takes 9 bytes, an 8-byte value and its code. The constructor makes at most 3,
        // so 27 of the 144 bytes are used.
        uint8_t entries[9 * 16];
        size_t n = 0;
        for (const auto& [value, code] : m_summary) {
            PeerStore(entries + n, uint64_t(value), 8);
            entries[n + 8] = code;
            n += 9;
        }
        Record map;
        map.cmd = cmd::kSummaryMap;
        map.access = kAccessSummaryMap;
        SendNow(map, entries, n, now);
    } else {
        // Starting from a copy of the request is what echoes its fields; only the command and the
        // error are replaced.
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
    // The reply is encoded now and its slot stays taken until the UnitReply event hands it to
    // m_toHost.
    const uint32_t slot = m_pool.Take();
    Datagram& d = m_pool[slot];
    d.length = EncodeRecord(r, nullptr, 0, d.bytes);
    m_queue.Push(at, EventKind::UnitReply, slot);
}

void Unit::SendNow(const Record& r, const uint8_t* payload, size_t n, Micros now, bool mayCopy) {
    const uint32_t slot = m_pool.Take();
    Datagram& d = m_pool[slot];
    d.length = EncodeRecord(r, payload, n, d.bytes);
    // The slot goes to the path with the datagram and is not freed here.
    m_toHost.Send(slot, now, mayCopy);
}

}  // namespace sim
