// Time as the protocol core sees it: microseconds of a monotonic clock (or
// of a simulation's virtual one), and the timers of the link.
#pragma once

#include <cstdint>
#include <limits>

namespace zavcore {

using Micros = int64_t;
constexpr Micros kNever = std::numeric_limits<Micros>::max();
constexpr Micros Ms(int64_t ms) { return ms * 1000; }
// The first instant strictly after t: a timer that fires once its time is
// past, not when it is reached.
constexpr Micros JustAfter(Micros t) { return t == kNever ? kNever : t + 1; }

// The core's timers, each one deadline of the table below.
enum class Timer : uint8_t {
    StatusPoll,     // the link's periodic Status request while an operation runs
    Retry,          // the request again, after a status state other than 1 and 2
    Silence,        // nothing heard from the unit: the request again
    ReadDataGone,   // a read's packets of no kind can no longer be another kind's
    PieceResponse,  // a read's piece all in, its response overdue
    QuietPoll,      // a read's stream quiet: the unit's status
    StartResend,    // a write's first chunk, once more, counted from here
    StartProbe,     // ... the unit's status before that
    NextChunk,      // a write's next chunk after a fence
    FenceProbe,     // ... the unit's status before that
    Probe,          // a write's acknowledgement overdue: the unit's status
};
constexpr int kTimers = 11;

// One deadline per timer, kNever when it is not set. A deadline is reached
// when the time is at it or past it (now >= At); a timer that fires only
// once a time is past is set to JustAfter that time.
class TimerTable {
public:
    Micros At(Timer t) const { return m_at[int(t)]; }
    bool Due(Timer t, Micros now) const { return now >= m_at[int(t)]; }
    void Set(Timer t, Micros at) { m_at[int(t)] = at; }
    void Clear(Timer t) { m_at[int(t)] = kNever; }
    // An operation begins: the last one's timers go; the link's poll stays.
    void ClearOperation() {
        for (int i = 0; i < kTimers; ++i)
            if (Timer(i) != Timer::StatusPoll) m_at[i] = kNever;
    }
    Micros Earliest() const {
        Micros earliest = kNever;
        for (Micros at : m_at) earliest = at < earliest ? at : earliest;
        return earliest;
    }

private:
    // The first status poll of the link is due at once.
    Micros m_at[kTimers] = {-kNever, kNever, kNever, kNever, kNever, kNever,
                            kNever,  kNever, kNever, kNever, kNever};
};

// While an operation runs, a Status request goes out this often...
constexpr Micros kStatusInterval = Ms(2000);
// ... and after this long without any stream-driver datagram from the unit
// the current request goes out again (a write asks for the unit's status).
constexpr Micros kRepeatSilence = Ms(6000);
// A status reply with a state other than 1 and 2 repeats the request after
// this pause.
constexpr Micros kStatusRetryPause = Ms(300);
// How long a unit's reply may trail the request it answers, or another
// reply sent before it: the network may hold one back or deliver it twice,
// the later copy coming this much later at most. After an operation ended,
// no reply to it is expected any more once this has passed.
constexpr Micros kLateReply = Ms(250);
// A read in pieces: a piece whose data are all in waits this long for its
// response before the next is asked for anyway...
constexpr Micros kPieceResponse = Ms(20);
// ... and after this long without any datagram, whatever of the piece is
// not in was lost, and a Status request finds out whether the unit is idle.
constexpr Micros kQuiet = Ms(50);

// A write's retransmission timeout, computed from the round trips of chunks
// acknowledged on their first copy as TCP does (RFC 6298): a smoothed
// estimate plus four times its variation, doubled on each timeout without
// an answer and reset by the next fresh measurement. It decides when a
// chunk's acknowledgement is overdue, and so when the unit is asked for its
// status (a chunk is never sent again blind).
class RetransmitTimer {
public:
    static constexpr Micros kInitial = Ms(1000);
    static constexpr Micros kMin = Ms(50);
    static constexpr Micros kMax = kRepeatSilence;
    static constexpr Micros kGranularity = 100;

    void Sample(Micros rtt) {
        if (rtt < 0) rtt = 0;
        if (!m_bMeasured) {
            m_srtt = rtt;
            m_rttvar = rtt / 2;
            m_bMeasured = true;
        } else {
            const Micros delta = m_srtt > rtt ? m_srtt - rtt : rtt - m_srtt;
            m_rttvar = (3 * m_rttvar + delta) / 4;
            m_srtt = (7 * m_srtt + rtt) / 8;
        }
        m_nBackoff = 0;
    }
    void Backoff() {
        if (m_nBackoff < 16) ++m_nBackoff;
    }
    void ResetBackoff() { m_nBackoff = 0; }
    Micros Timeout() const {
        Micros base = kInitial;
        if (m_bMeasured) {
            const Micros var = 4 * m_rttvar > kGranularity ? 4 * m_rttvar : kGranularity;
            base = m_srtt + var;
        }
        if (base < kMin) base = kMin;
        for (int i = 0; i < m_nBackoff && base < kMax; ++i) base *= 2;
        return base > kMax ? kMax : base;
    }
    bool Measured() const { return m_bMeasured; }
    // The timeout without any backoff; 0 before the first measurement.
    Micros Settled() const {
        if (!m_bMeasured) return 0;
        return m_srtt + (4 * m_rttvar > kGranularity ? 4 * m_rttvar : kGranularity);
    }
    Micros Smoothed() const { return m_srtt; }

private:
    Micros m_srtt = 0;
    Micros m_rttvar = 0;
    int m_nBackoff = 0;
    bool m_bMeasured = false;
};

}  // namespace zavcore
