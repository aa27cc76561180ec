// The simulated network's paths.
#include "sim/network.h"

#include <algorithm>

#include "peer/wire.h"

namespace sim {

using namespace peer;

namespace {
// The fixed delay is the same for every datagram on a path, so capping only the extra bounds how
// far two arrivals can swap.
constexpr Micros kMaxExtra = zavcore::kLateReply - 1;
}

// The path keeps references to the queue, pool and trace, so they must outlive it. Each rule gets
// one match counter, which runs for the path's whole life.
Path::Path(const char* name, const PathFaults& faults, Rng rng, EventQueue& queue,
           DatagramPool& pool, EventKind deliver, Trace& trace)
    : m_name(name),
      m_faults(faults),
      m_rng(rng),
      m_queue(queue),
      m_pool(pool),
      m_deliver(deliver),
      m_trace(trace),
      m_ruleMatches(faults.rules.size(), 0) {}

// Fresh delay for a network-made copy; it looks at neither the scripted rules nor the path's
// order.
Micros Path::Extra() {
    Micros extra = m_rng.Range(0, m_faults.jitter);
    if (m_rng.Chance(m_faults.holdBack)) extra += m_rng.Range(1, m_faults.holdBackMax);
    return std::min(extra, kMaxExtra);
}

void Path::Send(uint32_t slot, Micros now, bool mayCopy) {
    Datagram& d = m_pool[slot];
    d.sentAt = now;
    ++m_nSent;
    const uint8_t c = d.length > 7 ? d.bytes[7] : 0;
    const uint8_t a = d.length > 8 ? d.bytes[8] : 0;
    int64_t lba = 0;
    // qwLba is little-endian and ends at byte 18; a shorter datagram counts as lba 0 and so also
    // matches a rule for lba 0.
    if (d.length >= 19)
        for (int i = 0; i < 8; ++i) lba |= int64_t(uint64_t(d.bytes[11 + i]) << (8 * i));

    Micros ruleHold = 0;
    bool ruleLoss = false;
    for (size_t i = 0; i < m_faults.rules.size(); ++i) {
        const PathRule& r = m_faults.rules[i];
        if ((r.cmd >= 0 && r.cmd != c) || (r.access >= 0 && r.access != a) || (r.lba >= 0 && r.lba != lba) ||
            now < r.from || now >= r.until)
            continue;
        // Matches are counted even outside the rule's range: first=2, count=3 hits matches 2, 3
        // and 4. Subtracting first, rather than adding it to count, avoids overflow when count is
        // INT_MAX.
        const int n = m_ruleMatches[i]++;
        if (n < r.first || n - r.first >= r.count) continue;
        if (r.holdBack == 0)
            ruleLoss = true;
        else
            ruleHold = std::max(ruleHold, r.holdBack);
    }
    // A scripted loss beats any hold-back and skips the random draw, which shifts the later draws
    // of this path.
    if (ruleLoss || m_rng.Chance(m_faults.loss)) {
        ++m_nLost;
        if (m_trace.On())
            m_trace.Line(now, "%s LOST %s", m_name, DescribeDatagram(d.bytes, d.length).c_str());
        m_pool.Free(slot);
        return;
    }
    // A path that keeps order queues a datagram behind the one before it
    // (a jittery queue, not several routes); a hold-back still lets it be
    // overtaken.
    Micros jitter = m_rng.Range(0, m_faults.jitter);
    // With delay 100, now 1350 and the last in-order arrival at 1500, jitter becomes at least 50,
    // so this one arrives no earlier than 1500.
    if (!m_faults.reorder) jitter = std::max(jitter, m_lastInOrder - now - m_faults.delay);
    Micros extra = jitter;
    // A held-back datagram leaves m_lastInOrder alone; otherwise those sent after it would wait
    // behind it instead of overtaking.
    if (ruleHold > 0)
        extra = std::max(extra, ruleHold);
    else if (m_rng.Chance(m_faults.holdBack))
        extra += m_rng.Range(1, m_faults.holdBackMax);
    else
        m_lastInOrder = now + m_faults.delay + jitter;
    extra = std::min(extra, kMaxExtra);
    const Micros at = now + m_faults.delay + extra;
    if (m_trace.On())
        m_trace.Line(now, "%s send %s (arrives +%lld us)", m_name,
                     DescribeDatagram(d.bytes, d.length).c_str(), (long long)(at - now));
    m_queue.Push(at, m_deliver, slot);
    if (mayCopy && m_rng.Chance(m_faults.duplicate)) {
        const uint32_t copy = m_pool.Copy(slot);
        m_pool[copy].duplicate = true;
        // Never before the original, and less than kLateReply after it. m_lastInOrder stays
        // unchanged, so later datagrams may overtake the copy.
        const Micros copyAt = std::max(at, now + m_faults.delay + Extra());
        if (m_trace.On())
            m_trace.Line(now, "%s   and a copy of it (arrives +%lld us)", m_name,
                         (long long)(copyAt - now));
        m_queue.Push(copyAt, m_deliver, copy);
    }
}

std::string DescribeDatagram(const uint8_t* bytes, size_t length) {
    char text[200];
    // The length test comes first because byte 4 exists only from five bytes on; -1 stands for no
    // type.
    if (length < 5 || bytes[4] != 6) {
        std::snprintf(text, sizeof text, "type %d datagram of %zu bytes", length > 4 ? bytes[4] : -1,
                      length);
        return text;
    }
    // A truncated record still prints, its absent fields as 0.
    const Record r = DecodeRecord(bytes, length);
    switch (r.cmd) {
        case cmd::kStatus:
            std::snprintf(text, sizeof text, "Status state=%d", r.access);
            break;
        case cmd::kAccessData:
            std::snprintf(text, sizeof text,
                          "AccessData access=%d flags=0x%X lba=%lld count=%lld ss=%d error=0x%04X%s",
                          r.access, r.flags, (long long)r.lba, (long long)r.count, r.sectorSize,
                          r.error, length > kRecordEnd ? " +data" : "");
            break;
        case cmd::kData:
            std::snprintf(text, sizeof text, "Data access=%d lba=%lld count=%lld ss=%d", r.access, (long long)r.lba,
                          (long long)r.count, r.sectorSize);
            break;
        case cmd::kSummaryMap:
            // The size tells the number of entries: 54 bytes are the 36 of the record and two
            // entries of 9.
            std::snprintf(text, sizeof text, "SummaryMap error=0x%04X (%zu bytes)", r.error, length);
            break;
        case cmd::kCancel:
            std::snprintf(text, sizeof text, "Cancel error=0x%04X", r.error);
            break;
        default:
            std::snprintf(text, sizeof text, "bCmd %d", r.cmd);
            break;
    }
    return text;
}

}  // namespace sim
