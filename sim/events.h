// The simulation's one event queue on a virtual clock, and the datagrams in
// flight. Events at the same instant run in the order they were scheduled,
// so a run is a function of its seed alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "link/core/timing.h"

namespace sim {

using zavcore::kNever;
using zavcore::Micros;
using zavcore::Ms;

enum class EventKind : uint8_t {
    ToUnit,        // arg: datagram slot; reaches the unit
    ToHost,        // arg: datagram slot; reaches the host's receive buffer
    HostReceive,   // the host's receive thread takes the next datagram
    UnitServe,     // the unit takes its next request
    UnitStream,    // arg: stream generation; the unit sends its next data packet
    UnitWritten,   // arg: job generation; a write chunk is on the disk
    UnitRespond,   // arg: job generation; a read's response or the summary map goes out
    UnitReply,     // arg: datagram slot; a status or cancel reply leaves the unit
    UnitRestart,   // arg: job generation; the unit restarts
    UnitBack,      // a unit that vanished is back
    HostStray,     // a stray datagram (an old one of the unit's, or an unasked status) may reach the host
    HostStep,      // arg: step of the host's schedule
    HostDrain,     // the host takes the blocks it can see
    HostCancel,    // arg: step; the host cancels it if it still runs
    HostWatchdog,  // arg: step; the bound on its virtual time has passed
};

struct Event {
    Micros at;
    uint64_t seq;  // order of scheduling, for events at the same instant
    EventKind kind;
    uint32_t arg;
};

// A binary min-heap on (at, seq).
class EventQueue {
public:
    void Push(Micros at, EventKind kind, uint32_t arg = 0) {
        m_heap.push_back(Event{at, m_nSeq++, kind, arg});
        size_t i = m_heap.size() - 1;
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!Before(m_heap[i], m_heap[parent])) break;
            std::swap(m_heap[i], m_heap[parent]);
            i = parent;
        }
    }
    bool Empty() const { return m_heap.empty(); }
    Micros NextAt() const { return m_heap.empty() ? kNever : m_heap.front().at; }
    Event Pop() {
        const Event top = m_heap.front();
        m_heap.front() = m_heap.back();
        m_heap.pop_back();
        size_t i = 0;
        for (;;) {
            const size_t l = 2 * i + 1, r = l + 1;
            size_t m = i;
            if (l < m_heap.size() && Before(m_heap[l], m_heap[m])) m = l;
            if (r < m_heap.size() && Before(m_heap[r], m_heap[m])) m = r;
            if (m == i) break;
            std::swap(m_heap[i], m_heap[m]);
            i = m;
        }
        return top;
    }

private:
    static bool Before(const Event& a, const Event& b) {
        return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    }
    std::vector<Event> m_heap;
    uint64_t m_nSeq = 0;
};

constexpr size_t kMaxDatagram = 1600;

struct Datagram {
    uint16_t length = 0;
    bool duplicate = false;  // a copy the network made, not one the sender sent
    bool stray = false;      // a datagram that answers nothing (see Simulation's strays)
    Micros sentAt = 0;
    uint8_t bytes[kMaxDatagram];
};

// Datagrams by slot number; a slot is reused once its datagram is gone.
class DatagramPool {
public:
    uint32_t Take() {
        if (!m_free.empty()) {
            const uint32_t slot = m_free.back();
            m_free.pop_back();
            m_slots[slot].duplicate = false;
            m_slots[slot].stray = false;
            return slot;
        }
        m_slots.emplace_back();
        return uint32_t(m_slots.size() - 1);
    }
    uint32_t Copy(uint32_t from) {
        const uint32_t slot = Take();
        Datagram& d = m_slots[slot];
        const Datagram& s = m_slots[from];
        d.length = s.length;
        d.sentAt = s.sentAt;
        std::copy(s.bytes, s.bytes + s.length, d.bytes);
        return slot;
    }
    void Free(uint32_t slot) { m_free.push_back(slot); }
    Datagram& operator[](uint32_t slot) { return m_slots[slot]; }
    size_t InUse() const { return m_slots.size() - m_free.size(); }

private:
    std::vector<Datagram> m_slots;
    std::vector<uint32_t> m_free;
};

}  // namespace sim
