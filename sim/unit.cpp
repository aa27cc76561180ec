// The simulated unit's disk, and the unit on the simulation's queue and network.
#include "sim/unit.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
// Each step (adding a constant, xor with a shifted copy, multiplying by an odd number) can be
// undone, so two different seeds never give the same salt.
uint64_t SplitMix(uint64_t x) {
    uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The bad sectors that lie on the disk, each once.
int64_t CountBad(int64_t sectors, std::vector<int64_t> bad) {
    // Sorting comes first because std::unique drops only neighbouring duplicates. On 1024 sectors,
    // {5, 2000, 5, -1} counts as 1.
    std::sort(bad.begin(), bad.end());
    bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
    return std::count_if(bad.begin(), bad.end(), [&](int64_t s) { return s >= 0 && s < sectors; });
}
}  // namespace

// The summary map: the disk's sectors, then its bad ones if any.
UnitParams Unit::WithDisk(UnitParams params, int64_t sectors, const std::vector<int64_t>& badSectors) {
    // Any summary the caller put in params is replaced. The bad-sector entry is left out when the
    // count is zero.
    params.summary.clear();
    params.summary.push_back({sectors, 1});
    if (const int64_t bad = CountBad(sectors, badSectors)) params.summary.push_back({bad, 2});
    params.mapDelay = params.responseDelay;
    return params;
}

// m_model is handed this object as its output and storage before the body below sets the salt, the
// bad-sector statuses and the summary, so the disk is complete only once the body has run.
Unit::Unit(const UnitParams& params, int64_t sectors, const std::vector<int64_t>& badSectors,
           uint64_t patternSeed, EventQueue& queue, DatagramPool& pool, Path& toHost, Trace& trace,
           UnitObserver& observer, Rng rng)
    : m_nSectors(sectors),
      m_status(size_t(sectors), 0),
      m_queue(queue),
      m_pool(pool),
      m_toHost(toHost),
      m_trace(trace),
      m_observer(observer),
      m_model(WithDisk(params, sectors, badSectors), *this, *this, rng) {
    // Little-endian words, each different from every other of the disk and
    // from the same word of another seed's disk: the same bytes on every
    // platform, computed where no write has been.
    m_salt = SplitMix(patternSeed);
    // The same range test as in CountBad, so the statuses and the summary's bad count agree.
    for (int64_t s : badSectors)
        if (s >= 0 && s < sectors) m_status[size_t(s)] = kBadSectorStatus;
    for (const peer::SummaryEntry& e : WithDisk(params, sectors, badSectors).summary)
        m_summary.push_back({e.value, e.code});
    m_summary.push_back({0, 0});
}

// Works sector by sector, since each may be written or still pattern. For offset 1000 and n 100,
// it takes 24 bytes from sector 1 (within is 488), then 76 from sector 2. The offset must not be
// negative, and nothing here checks it against the disk's end.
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
                // Multiplying by an odd constant maps different word numbers to different values
                // modulo 2^64, and the xor with the salt keeps them different.
                const uint64_t w = ((at / 8) * 0x9E3779B97F4A7C15ull) ^ m_salt;
                // Starts inside the word when the offset is unaligned: byte 1001 is byte 1 of word
                // 125, and the next word starts again at byte 0.
                for (uint64_t k = at % 8; k < 8 && i < take; ++k, ++i) out[i] = uint8_t(w >> (8 * k));
            }
        }
        out += take;
        offset += int64_t(take);
        n -= take;
    }
}

// Compares through a small stack buffer, so a long range needs no allocation, and stops at the
// first piece that differs. An empty range is equal.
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
            // The new sector is filled with the pattern before it enters m_written. After that,
            // Bytes would read the sector's own unset memory, and a partial write would lose the
            // bytes around it.
            Bytes(sector * 512, 512, fresh.get());
            it = m_written.emplace(sector, std::move(fresh)).first;
        }
        std::memcpy(it->second.get() + within, data, take);
        data += take;
        offset += int64_t(take);
        n -= take;
    }
}

// Both ends are inclusive and clamped to the disk: on 1024 sectors, 1020 to 1030 checks 1020 to
// 1023. A range wholly outside the disk touches nothing bad.
bool Unit::TouchesBad(int64_t firstSector, int64_t lastSector) const {
    const int64_t first = std::max<int64_t>(firstSector, 0);
    const int64_t last = std::min(lastSector, m_nSectors - 1);
    for (int64_t s = first; s <= last; ++s)
        if (m_status[size_t(s)] != 0) return true;
    return false;
}

void Unit::Receive(uint32_t slot, Micros now) {
    const Datagram& d = m_pool[slot];
    // Only datagrams long enough to hold a record are decoded for the counters; the model below
    // gets every datagram, whatever its length or type.
    if (d.length >= kRecordEnd && d.bytes[0] == peer::kProtocol && d.bytes[4] == peer::type::kStrmDrv) {
        const Record r = DecodeRecord(d.bytes, d.length);
        if (r.cmd == cmd::kCancel) {
            ++m_nCancels;
            m_lastCancelAt = now;
        } else if (r.cmd == cmd::kAccessData) {
            ++m_nRequests;
            m_lastRequestAt = now;
            if (r.access == kAccessWrite) {
                Copies& c = m_copies[{r.lba, r.sectorSize}];
                // Copies made by the network are counted apart, so they are not held against the
                // host.
                ++(d.duplicate ? c.duplicated : c.sent);
            }
        }
    }
    m_model.Receive(d.bytes, d.length, peer::Endpoint{}, now);
    // Freed only after the model returns, because d refers to this slot.
    m_pool.Free(slot);
}

void Unit::OnEvent(const Event& e, Micros now) {
    using T = peer::Unit::Timer;
    switch (e.kind) {
        case EventKind::UnitServe: m_model.OnTimer(T::Serve, e.arg, now); break;
        case EventKind::UnitStream: m_model.OnTimer(T::Stream, e.arg, now); break;
        case EventKind::UnitWritten: m_model.OnTimer(T::Written, e.arg, now); break;
        case EventKind::UnitRespond: m_model.OnTimer(T::Respond, e.arg, now); break;
        case EventKind::UnitRestart: m_model.OnTimer(T::Restart, e.arg, now); break;
        case EventKind::UnitBack: m_model.OnTimer(T::Back, e.arg, now); break;
        case EventKind::UnitReply:
            // For this kind the argument is a pool slot that Send filled earlier, not a timer
            // argument.
            Remember(m_pool[e.arg], false);
            m_toHost.Send(e.arg, now);
            break;
        default:
            break;
    }
}

// The inverse of the mapping in OnEvent: a new timer needs a case in both, or it would be queued
// as UnitServe.
void Unit::Schedule(Micros at, peer::Unit::Timer timer, uint32_t arg) {
    using T = peer::Unit::Timer;
    EventKind kind = EventKind::UnitServe;
    switch (timer) {
        case T::Serve: kind = EventKind::UnitServe; break;
        case T::Stream: kind = EventKind::UnitStream; break;
        case T::Written: kind = EventKind::UnitWritten; break;
        case T::Respond: kind = EventKind::UnitRespond; break;
        case T::Restart: kind = EventKind::UnitRestart; break;
        case T::Back: kind = EventKind::UnitBack; break;
    }
    m_queue.Push(at, kind, arg);
}

// What the unit sends goes to the host's path; a status or cancel reply
// leaves at its own time.
void Unit::Send(const uint8_t* buf, size_t len, Micros at, const peer::Unit::SendInfo& info) {
    const uint32_t slot = m_pool.Take();
    Datagram& d = m_pool[slot];
    d.length = uint16_t(len);
    std::memcpy(d.bytes, buf, len);
    // The reply waits in its slot until OnEvent remembers and sends it, so returning here also
    // keeps it from being remembered twice.
    if (info.reply) {
        m_queue.Push(at, EventKind::UnitReply, slot);
        return;
    }
    if (buf[4] == peer::type::kStrmDrv) Remember(d, info.data);
    m_toHost.Send(slot, at, info.mayCopy);
}

void Unit::Writing(const Record& chunk, const uint8_t* data, Micros now) {
    m_observer.BeforeDiskWrite(chunk.lba, chunk.count, chunk.sectorSize, data, now);
}

// Keeps a sample of what the unit sent: every reply, one data packet in
// sixteen, each in a ring of 32.
void Unit::Remember(const Datagram& d, bool data) {
    std::vector<Sent>& ring = data ? m_dataSent : m_replies;
    size_t& n = data ? m_nDataSent : m_nReplies;
    // The counter advances for skipped packets too, so packets 1, 17, 33 and so on are kept.
    if (data && (n++ % 16) != 0) return;
    if (!data) ++n;
    Sent s;
    // Only length bytes are copied and the rest of the array stays unset, so readers must go by
    // length.
    s.length = d.length;
    std::memcpy(s.bytes, d.bytes, d.length);
    // Once the data ring is full, the oldest sample goes first: the 33rd sample is packet 513, and
    // 513 / 16 % 32 gives place 0.
    if (ring.size() < 32)
        ring.push_back(s);
    else
        ring[(data ? n / 16 : n) % 32] = s;
}

}  // namespace sim
