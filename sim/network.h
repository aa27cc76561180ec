// The simulated network, one Path per direction (host to unit, unit to host):
// loss, duplication, a fixed delay with jitter, an occasional hold-back, and
// scripted faults on chosen datagrams.
//
// A unit whose write acknowledgements do not echo the chunk gives nothing
// that tells two of them apart: the network never duplicates such an
// acknowledgement, nor the chunk that would make the unit send it twice
// (the sender says so with `mayCopy`).
//
// The library relies on bounded reordering: a datagram is never delivered
// more than kLateReply after one sent after it in the same direction, and a
// copy the network makes comes at most that much after the original. Every
// delay here is the path's fixed delay plus an extra below kLateReply, which
// keeps both promises.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "sim/events.h"
#include "sim/random.h"
#include "sim/trace.h"

namespace sim {

// A scripted fault: the datagrams of one command sent within a window, or
// the n-th to m-th of them, are lost or held back.
struct PathRule {
    int cmd = -1;     // bCmd (byte 7) the rule looks at; -1 every datagram
    int access = -1;  // and bAccess (byte 8); -1 any
    int64_t lba = -1;  // and qwLba (bytes 11-18); -1 any
    int first = 0;    // the first one it applies to, counting matches from 0
    int count = INT_MAX;
    Micros from = 0;  // sent within [from, until)
    Micros until = kNever;
    Micros holdBack = 0;  // 0: lost; else delivered this much later (below kLateReply)
};

struct PathFaults {
    Micros delay = 100;  // fixed one-way delay
    Micros jitter = 0;   // each datagram adds a uniform [0, jitter]...
    bool reorder = false;  // ... and may overtake one sent before it; else the path keeps order

    double loss = 0;
    double duplicate = 0;
    double holdBack = 0;            // chance of an extra delay of up to holdBackMax
    Micros holdBackMax = Ms(200);
    std::vector<PathRule> rules;

    bool Lossless() const { return loss == 0 && rules.empty(); }
};

class Path {
public:
    Path(const char* name, const PathFaults& faults, Rng rng, EventQueue& queue, DatagramPool& pool,
         EventKind deliver, Trace& trace);

    // Sends the datagram in `slot` now: schedules its delivery (and that of
    // a copy), or frees the slot if it is lost. `mayCopy` false: the network
    // never duplicates this one.
    void Send(uint32_t slot, Micros now, bool mayCopy = true);

    const PathFaults& Faults() const { return m_faults; }
    uint64_t Sent() const { return m_nSent; }
    uint64_t Lost() const { return m_nLost; }

private:
    Micros Extra();

    const char* m_name;
    PathFaults m_faults;
    Rng m_rng;
    EventQueue& m_queue;
    DatagramPool& m_pool;
    EventKind m_deliver;
    Trace& m_trace;
    std::vector<int> m_ruleMatches;
    Micros m_lastInOrder = 0;  // delivery of the last datagram that kept the path's order
    uint64_t m_nSent = 0;
    uint64_t m_nLost = 0;
};

}  // namespace sim
