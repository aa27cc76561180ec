// Inside the protocol core: the state the link keeps across operations, and
// one small machine per kind of operation. A datagram can only do what the
// machine it reaches allows: data packets reach only a read, write
// acknowledgements only a write, a summary map only a summary request.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "link/core/link_core.h"
#include "link/core/read_window.h"

namespace zavcore {

// A read's result with any of these bits set is an error; 4 alone is not.
constexpr uint16_t kReadErrorMask = 0xFFFB;
// Largest piece of a read asked for at once after a repeat, in data bytes.
constexpr int64_t kMaxPieceBytes = 2 << 20;
// Largest a piece grows to.
constexpr int64_t kMaxGrownPieceBytes = 8 << 20;
// Data packets in sequence, since the stream's last break, before the
// receive thread pauses for datagrams to gather.
constexpr int kGatherAfterDatagrams = 1024;

// LBAs from the wire may lie anywhere in the 64-bit range; the one after the
// last wraps around, as in the block queue.
inline int64_t LbaAfter(int64_t lba, int64_t count) {
    return int64_t(uint64_t(lba) + uint64_t(count));
}
// Whether `a` lies before `b`, across the wrap as well.
inline bool LbaBefore(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)) < 0; }

// What outlives a single operation, in four parts, each reset when a link
// opens (LinkContext::ResetLink).

// The datagrams sent and their numbers: every AccessData and Status request
// that went out gets the next number, so a status reply can be placed
// against a chunk in flight; the Status requests not yet answered.
struct StatusRequests {
    uint64_t sendNumber = 0;
    uint64_t statusSendNumber = 0;  // of the last numbered Status request
    // A datagram queued, until its send is reported (CLinkCore::Sent).
    struct PendingSend {
        uint32_t id;
        SentFor sentFor;
        bool data;        // a request that carries a chunk
        uint8_t access;
        Micros at;        // the time of the call that sent it
        int64_t lba;      // a request's
        int64_t count;
        uint64_t op;      // the operation that sent it
    };
    // Keeps a queued datagram's record; false when there is no room.
    bool KeepPending(const PendingSend& send);
    // The record of the datagram `id`, taken; false when none has it.
    bool TakePending(uint32_t id, PendingSend& send);
    uint32_t NextId() {
        if (m_nextId == 0) ++m_nextId;
        return m_nextId++;
    }
    // Whether another Status request may be numbered: not while as many as
    // are remembered are unanswered (a unit that has stalled).
    bool MayAskStatus() const { return m_nAsks < kStatusAsks; }
    // A Status request went out: its number, 0 when it has none.
    uint64_t NumberStatus(Micros at);
    // The unit answers its requests in order, so a status reply answers the
    // oldest Status request not yet answered. Returns that request's send
    // number (0 when none is outstanding: a duplicate or a stray reply,
    // older than anything). A lost reply makes the next ones seem to answer
    // older requests than they do, never newer.
    // `heard`: when the unit was last heard from before this reply. A
    // request counts as lost only once the unit, alive, has had time to
    // answer it (`answerTime`) and then said something else: a unit that
    // stalled answers its requests late, but in order.
    uint64_t Answered(Micros heard, Micros answerTime);
    // Counts as lost every Status request sent before `before`; returns how
    // many were outstanding.
    int ForgetStatusRequests(Micros before);

private:
    struct StatusAsk {
        uint64_t sendNumber;
        Micros sentAt;
    };
    static constexpr int kStatusAsks = 64;
    StatusAsk m_asks[kStatusAsks]{};
    int m_nAskFirst = 0;
    int m_nAsks = 0;
    static constexpr int kPendingSends = 64;
    PendingSend m_pending[kPendingSends]{};
    int m_nPendingFirst = 0;
    int m_nPending = 0;
    uint32_t m_nextId = 1;
};

// The unit as the link has measured it.
struct UnitProfile {
    // The unit's stream: nanoseconds per unit; 0 before the first sample.
    int64_t unitNanos = 0;
    // ... and units per data packet, at that unit size (0: not known).
    int64_t framingUnits = 0;
    uint16_t framingSize = 0;
    // A read's round trip: from a request to the first data packet of its
    // stream; 0 before the first measurement.
    Micros readRtt = 0;
    // The unit's round trip, as a write's acknowledgements measure it; kept
    // for the next write.
    RetransmitTimer rto;
    // Whether the unit's write acknowledgements echo the chunk: -1 not
    // known yet, 1 once one has, 0 once a write found they do not; kept
    // for the connected unit.
    int8_t ackEcho = -1;
    // How long after it was sent a request or its answer may still come.
    Micros TrailTime() const {
        return kLateReply + (rto.Measured() ? rto.Settled() : RetransmitTimer::kInitial);
    }
};

// A read's piece after a repeat, in data bytes: it grows up to the most,
// from a quarter of the socket's buffer, while pieces arrive whole.
struct PieceSizing {
    int64_t pieceBytes = kMaxPieceBytes;
    int64_t firstPieceBytes = kMaxPieceBytes;  // ... as the buffer first set it
    int64_t maxPieceBytes = kMaxGrownPieceBytes;
    // ... by this much each time (a quarter of the socket's buffer, 256 KiB
    // at the most).
    int64_t pieceStep = 256 << 10;
};

// What earlier operations may still send: their replies, a read's data, a
// write's copies, a map; and the requests they asked.
struct Trail {
    // Until then replies to the last operation may still come.
    Micros lateRepliesUntil = -kNever;
    // A map request ended without its map (cancelled or replaced): its map
    // may still come until then. (One that took its map leaves none to
    // come but a copy of it, which says what the next request's would.)
    bool summaryUnanswered = false;
    Micros mapsMayTrailUntil = -kNever;
    // Until then data packets of the last read may still come, of that
    // access kind (of more than one: mixed).
    Micros readDataUntil = -kNever;
    uint8_t readAccess = 0;
    bool readAccessMixed = false;
    // Until then a copy of a write's chunk may still be on its way to the
    // unit, or an answer to one on its way back: a chunk went out more than
    // once, or a write was cancelled or replaced with one in flight.
    Micros copiesMayTrailUntil = -kNever;
    // The access kind of the last operation.
    uint8_t lastAccess = StrmPktAccess_Write;
    // The last write's last chunk, whose copied answer a unit that echoes
    // would send.
    int64_t lastChunkLba = 0;
    int64_t lastChunkCount = -1;

    // An operation of this access kind ended (or was replaced): its answers
    // may come until `until`.
    void Ended(Micros now, uint8_t access, Micros until) {
        lastAccess = access;
        lateRepliesUntil = until;
        // The requests that went out before now were this operation's (or
        // earlier ones'): answerable for as long as its answers.
        for (int i = 0; i < m_nAsked; ++i)
            if (m_asked[i].answerableUntil == kNever && m_asked[i].sentAt < now)
                m_asked[i].answerableUntil = lateRepliesUntil;
        for (int k = 0; k < kCountClasses; ++k) {
            if (m_bForgottenRunning[k]) m_forgottenUntil[k] = std::max(m_forgottenUntil[k], lateRepliesUntil);
            m_bForgottenRunning[k] = false;
        }
        if (summaryUnanswered) mapsMayTrailUntil = lateRepliesUntil;
        summaryUnanswered = false;
        if (access != StrmPktAccess_Write && access != StrmPktAccess_SummaryMap) {
            // Two kinds' data may still come: any kind but the next read's
            // is another's.
            readAccessMixed = now < readDataUntil && (readAccessMixed || access != readAccess);
            readAccess = access;
            readDataUntil = lateRepliesUntil;
        }
    }
    // Whether a data packet that names no access kind may be another
    // kind's than `access`: it came while a read of another kind may
    // still send.
    bool DataOfAnotherKindMayCome(uint8_t access, Micros now) const {
        return now < readDataUntil && (readAccessMixed || readAccess != access);
    }
    // The last requests of other kinds than a write, as they went out. A
    // unit echoes the LBA and count of the request it answers (or leaves
    // them 0): from one whose write acknowledgements echo, an answer to one
    // of these can pass for a chunk's only when it names that very chunk.
    void Asked(int64_t lba, int64_t count, Micros now) {
        if (m_nAsked == kAskedKept) {
            // The oldest is forgotten but for its count: while its answers
            // may come, any answer of that count may be one.
            const AskedRange& old = m_asked[m_nAskedNext];
            const int k = CountClass(old.count);
            if (k >= 0 && old.answerableUntil == kNever)
                m_bForgottenRunning[k] = true;
            else if (k >= 0)
                m_forgottenUntil[k] = std::max(m_forgottenUntil[k], old.answerableUntil);
        }
        m_asked[m_nAskedNext] = {lba, count, now, kNever};
        m_nAskedNext = (m_nAskedNext + 1) % kAskedKept;
        m_nAsked = m_nAsked < kAskedKept ? m_nAsked + 1 : kAskedKept;
    }
    // Whether an answer that may still come can name this LBA and count.
    bool MayHaveAsked(int64_t lba, int64_t count, Micros now) const {
        const int k = CountClass(count);
        if (k >= 0 && (m_bForgottenRunning[k] || now < m_forgottenUntil[k])) return true;
        for (int i = 0; i < m_nAsked; ++i)
            if (now < m_asked[i].answerableUntil && m_asked[i].lba == lba && m_asked[i].count == count)
                return true;
        return false;
    }

private:
    struct AskedRange {
        int64_t lba;
        int64_t count;
        Micros sentAt;
        Micros answerableUntil;  // kNever while its operation runs
    };
    static constexpr int kAskedKept = 16;
    AskedRange m_asked[kAskedKept]{};
    int m_nAsked = 0;
    int m_nAskedNext = 0;
    // Requests forgotten, by the count a chunk could share with them: 0, 1,
    // 2, or 3 to 1000 (a chunk is at most 1000 units; other counts never
    // pass for one): until then their answers may come, or while their
    // operation runs.
    static constexpr int kCountClasses = 4;
    static int CountClass(int64_t count) {
        return count < 0 || count > 1000 ? -1 : count < 3 ? int(count) : 3;
    }
    Micros m_forgottenUntil[kCountClasses] = {-kNever, -kNever, -kNever, -kNever};
    bool m_bForgottenRunning[kCountClasses] = {};
};

// The link: its parts, the unit it talks to, the stream it follows, the
// timers, and the senders every operation uses.
struct LinkContext : StatusRequests, UnitProfile, PieceSizing, Trail {
    explicit LinkContext(CoreOutput& o) : out(&o) {}

    // A new link (the library opened): nothing of the last one's requests,
    // measures, pieces, trail or timers is kept.
    void ResetLink() {
        static_cast<StatusRequests&>(*this) = StatusRequests{};
        static_cast<UnitProfile&>(*this) = UnitProfile{};
        static_cast<PieceSizing&>(*this) = PieceSizing{};
        static_cast<Trail&>(*this) = Trail{};
        timers = TimerTable{};
        heardAt = -kNever;
    }

    // Where the calls' output goes (the core's, swapped by the driver).
    CoreOutput* out;
    // A log line, into the output.
    void Log(const char* format, ...) __attribute__((format(ZAV_CORE_PRINTF, 2, 3)));
    sys::SockAddrIn unit{};
    // Start of the last request logged: decides between "S=" and "s".
    int64_t lastSentLba = 0;
    // The LBA the next data packet should carry, following the unit's
    // stream across operations (its breaks are logged).
    int64_t expectedLba = 0;
    // The timers of the link and of the running operation (the periodic
    // Status request is not reset by a new operation).
    TimerTable timers;
    std::unique_ptr<SummaryMapEntry[]> summaryMap;
    bool dataFlowing = false;
    bool replySoon = false;
    // The time of the event being handled, for the datagrams it sends.
    Micros eventAt = 0;
    Micros heardAt = -kNever;  // the last stream-driver datagram from the unit
    // The running operation's serial: a report reaches the operation that
    // sent the datagram only.
    uint64_t opSerial = 0;

    // Sends an AccessData request: logs its start ("S=" or "s"); when data
    // are given, cuts the chunk at `data` (2 sectors of 512 or 1000 bytes of
    // `remaining`) and writes its size into pkt.qwCount. 0 with the request
    // queued, or 12 for data of another sector size (nothing sent).
    uint32_t SendRequest(StrmDrvPkt& pkt, const uint8_t* data, int64_t remaining,
                         SentFor sentFor = SentFor::Request);
    // A 36-byte request of bCmd and zeros (Status, Cancel) to the unit.
    void SendBare(uint8_t bCmd, SentFor sentFor, const char* success = nullptr);
    // A Status request; `sentFor` names what its number is for, once it
    // went out (Operation::Sent).
    void SendStatus(Micros now, SentFor sentFor = SentFor::Status);
    // Queues a datagram; its report (Sent) finishes it. A datagram that
    // finds no room is lost on the host, as if its send had failed.
    void Queue(const sys::SockAddrIn& to, const uint8_t* bytes, size_t length, SentFor sentFor,
               const char* success, const StrmDrvPkt* request, bool data);
    // The report of a datagram that went out: its send number, 0 for one
    // that has none (Cancel, DiscoverService, a Status request past the
    // remembered ones).
    uint64_t Counted(const PendingSend& send);
    // A status reply (StatusRequests::Answered) from this unit.
    uint64_t AnsweredStatus(Micros heard);
    // An operation ended (or was replaced): its answers may still come for
    // the time a reply may trail another, and, from a unit slow enough to
    // still hold some of its requests, for as long as the unit takes to
    // answer one.
    // (Before any answer was measured, as long as the first timeout.)
    void OperationEnded(Micros now, uint8_t access) { Ended(now, access, now + TrailTime()); }
    // A data packet while no read runs: the last read's stream is still
    // coming (from the host's own buffer, as likely as from the network),
    // and so may the rest of it.
    void ReadDataStillCome(Micros now) {
        if (now < readDataUntil) readDataUntil = now + TrailTime();
    }
    void CopyMayTrail(Micros now) { copiesMayTrailUntil = now + TrailTime(); }
};

class Operation {
public:
    Operation(LinkContext& ctx, const StrmDrvPkt& current, const uint8_t* data, int64_t remaining,
              Micros now);
    virtual ~Operation() = default;

    // A stream-driver datagram from the unit: the silence timer restarts.
    void Heard(Micros now) { m_timers.Set(Timer::Silence, JustAfter(now + kRepeatSilence)); }
    // A well-formed data packet while this operation runs; `streamBreak`:
    // it does not continue the unit's stream, `backward`: it lies before
    // where the stream had got to.
    virtual void OnData(const uint8_t* datagram, const StrmDrvPkt& pkt, bool streamBreak,
                        bool backward, Micros now);
    virtual void OnAccessResponse(const StrmDrvPkt& pkt, Micros now) = 0;
    // A status reply; `asked`: the send number of the Status request it
    // answers (see LinkContext::AnsweredStatus).
    virtual void OnStatus(uint8_t state, uint64_t asked, Micros now);
    // A summary map; true when it ends this operation.
    virtual bool TakesSummaryMap(Micros now);
    // A datagram this operation queued was reported: went out with send
    // number `number`, or not (0).
    virtual void Sent(SentFor sentFor, uint64_t number, Micros at) {
        (void)sentFor, (void)number, (void)at;
    }
    // The block queue could not take the run at `lba` (link_core.h).
    virtual void AppendFailed(int64_t lba) { (void)lba; }
    void OnTimer(Micros now);
    // Sets the timers that follow from the operation's state (after every
    // call into the core).
    virtual void ArmTimers() {}
    // Ended by the host (a cancel, or a new request in its place) or by the
    // core: whatever the operation holds for the host is handed over.
    virtual void Close() {}

    const StrmDrvPkt& Current() const { return m_cur; }
    virtual void Inspect(OperationView& view) const;
    bool Ended() const { return m_bEnded; }
    uint32_t Code() const { return m_dwCode; }

protected:
    // Sends the current request again (a read: the rest, or its next piece).
    virtual void Repeat(Micros now);
    // The silence timer of the unit: the current request goes again.
    virtual void OnSilence(Micros now) { Repeat(now); }
    virtual void OnOwnTimers(Micros now) { (void)now; }
    // Ends the operation with its result; the "completed" line follows.
    void End(uint32_t code);

    LinkContext& m_ctx;
    StrmDrvPkt m_cur;  // the current request, as sent again
    const uint8_t* m_pData;
    int64_t m_qwRemaining;
    TimerTable& m_timers;

private:
    bool m_bEnded = false;
    uint32_t m_dwCode = 0;
};

// Any access kind but a write and the summary map: data packets in LBA
// order into the block queue, then the unit's response.
class ReadOperation final : public Operation {
public:
    ReadOperation(LinkContext& ctx, const StrmDrvPkt& current, const uint8_t* data,
                  int64_t remaining, Micros now)
        : Operation(ctx, current, data, remaining, now), m_askedAt(now), m_askedLba(current.qwLba),
          m_nFirstSend(ctx.sendNumber), m_startAt(now), m_firstLba(current.qwLba),
          m_lastAskLba(current.qwLba), m_lastAskCount(current.qwCount) {
        m_nAskedUnits = current.qwCount;
        m_streamNext = current.qwLba;
    }
    void OnData(const uint8_t* datagram, const StrmDrvPkt& pkt, bool streamBreak, bool backward,
                Micros now) override;
    void OnAccessResponse(const StrmDrvPkt& pkt, Micros now) override;
    void OnStatus(uint8_t state, uint64_t asked, Micros now) override {
        // A reply that answers no Status request of this read (one the unit
        // sent unasked, or an earlier operation's) says nothing of it. One
        // placed against an earlier operation's request, once those can no
        // longer be answered, answers one of this read's: an earlier reply
        // was lost.
        if (asked == 0 || (asked <= m_nFirstSend && now < m_startAt + m_ctx.TrailTime())) return;
        // Idle answers the last request only from a Status request sent
        // after it.
        if (state == 1 && asked > m_nLastAskSend) m_bAnswered = true;
        Operation::OnStatus(state, asked, now);
    }
    void Sent(SentFor sentFor, uint64_t number, Micros at) override;
    void Close() override;
    void AppendFailed(int64_t lba) override;
    void Inspect(OperationView& view) const override;

private:
    void Repeat(Micros now) override;
    void OnOwnTimers(Micros now) override;
    void ArmTimers() override;
    void EndRead(uint32_t code);
    void RepeatForData(Micros now);
    bool m_bRepeatForData = false;
    int m_nWindowRepeats = 0;  // window-full repeats since the stream last moved on

    // Where the read is: its request out and no data yet; data streaming
    // in; asked for piece by piece (after its first repeat); all in, its
    // response awaited.
    enum class ReadPhase : uint8_t { Asked, Streaming, Pieces, AllIn };
    ReadPhase m_phase = ReadPhase::Asked;
    bool DataSeen() const { return m_phase != ReadPhase::Asked; }
    // After the first repeat, each request asks for at most a piece of the
    // rest that the socket's buffer holds whole (and, all in, any repeat).
    bool InPieces() const { return m_phase == ReadPhase::Pieces || m_phase == ReadPhase::AllIn; }
    bool AllIn() const { return m_phase == ReadPhase::AllIn; }
    void ToPieces() {
        if (m_phase == ReadPhase::Streaming) m_phase = ReadPhase::Pieces;
    }
    // Data that named no kind were dropped while another kind's could
    // still come: once they cannot, the read asks again.
    bool m_bDroppedUnnamed = false;
    bool m_bRepeatRequested = false;
    int m_nEmptyResponses = 0;  // responses that came before any data
    int64_t m_qwPieceEnd = 0;      // LBA after the piece asked for last
    Micros m_pieceAskedAt = 0;
    Micros m_pieceDoneAt = -1;      // when all of it was in; -1 not yet
    bool m_bProgress = false;       // data in sequence since the last request
    int m_nQuietPolls = 0;          // Status requests since, for a silence
    Micros m_quietPolledAt = 0;     // ... the last of them
    Micros QuietPollAt() const;
    int m_nInSequence = 0;          // data packets since the last break, capped
    uint16_t m_wPieceCode = 0;      // first code a piece's response carried
    // The last request: when it went out and where its stream starts (for
    // the round trip, measured once per request), and when a break last
    // asked again.
    Micros m_askedAt;
    int64_t m_askedLba;
    Micros m_askedAgainAt = 0;  // the last time it was asked for
    uint64_t m_nFirstSend;  // send number of the read's request
    Micros m_startAt;
    int64_t m_firstLba;
    int64_t m_lastAskLba, m_lastAskCount;  // the last request, as it went out
    uint64_t m_nLastAskSend = m_nFirstSend + 1;  // ... and the send number it had
    bool m_bStreamBegun = false;
    Micros m_lastDataAt = m_startAt;  // the last data packet of this read's kind and size
    Micros m_breakAskedAt = -kNever;
    Micros BreakGuard() const;
    Micros PieceResponseWait() const;
    Micros QuietWait() const;
    // Units that came past a gap wait in the window (a late packet may fill
    // it); false when the window is full and the gap is to be asked for now.
    bool Hold(const uint8_t* datagram, const StrmDrvPkt& pkt);
    void Drain(Micros now);
    ReadWindow m_window;
    bool m_bWindowOpen = false;
    int64_t Plan() const;
    bool m_bHoleAskedUntimed = false;  // a request planned without the unit's rate
    int64_t PieceUnits() const;
    int64_t FramingUnits() const;
    int64_t PacketBytes(int64_t units) const;
    void AdaptPiece();
    bool Recovering() const;
    // The last request's stream: units asked for, units of it that came,
    // and from when to when.
    int64_t m_nAskedUnits = 0;
    int64_t m_streamNext = 0;  // the LBA after the furthest packet of the streams
    int64_t m_nSkipped = 0;    // units the last request's stream skipped
    // Requests in a row for the same first missing unit that the unit
    // answered (a response or a status reply) without sending it.
    int64_t m_fruitlessLba = 0;
    int m_nFruitless = 0;
    Micros m_fruitlessAt = 0;  // when the last of them was counted
    bool m_bAnswered = false;
    int64_t m_nStreamUnits = 0;
    int64_t m_nStreamPackets = 0;
    bool m_bAskedPiece = false;  // the last request asked for a whole piece
    Micros m_overflowSince = kNever;  // since then the stream skips more than an eighth
    Micros ReorderAllowance(Micros now) const;
    Micros m_streamFrom = 0;
    Micros m_streamTo = 0;
};

// A write: one chunk in flight, each acknowledged before the next.
class WriteOperation final : public Operation {
public:
    WriteOperation(LinkContext& ctx, const StrmDrvPkt& current, const uint8_t* data,
                   int64_t remaining, Micros now);
    void OnAccessResponse(const StrmDrvPkt& pkt, Micros now) override;
    void OnStatus(uint8_t state, uint64_t asked, Micros now) override;
    void Sent(SentFor sentFor, uint64_t number, Micros at) override;
    void Close() override;

private:
    void CopySent(uint64_t number, Micros at);
    void Repeat(Micros now) override;
    void OnSilence(Micros now) override;
    void OnOwnTimers(Micros now) override;
    void SendChunk(Micros now);
    void NextChunk(Micros now);
    void EndStartFence(Micros now);
    void Probe(Micros now);
    void CopyAnsweredAsAnother();

    int m_nCopies = 1;              // sends of the chunk in flight that went out
    uint16_t m_wFirstError = 0;     // the first code of a chunk's acknowledgement that was an error
    Micros m_lastCopyAt;
    uint64_t m_nLastCopySend;       // send number of its last copy
    int8_t m_nAckEcho = -1;         // acks echo the chunk: -1 not known, 0 no, 1 yes
    // Where the write is:
    // - StartFence: it started while the last operation's answers may
    //   still come, and counts no acknowledgement until the unit, asked once
    //   everything sent before must have reached it, says it is idle; then
    //   its first chunk goes once more (see the constructor). Its timers:
    //   StartProbe, then StartResend.
    // - Chunk: a chunk in flight, acknowledged before the next.
    // - Fence: a chunk that went out more than once, to a unit whose acks
    //   do not echo it, is acknowledged: the next waits until no ack of its
    //   copies can still come (see OnAccessResponse). Its timers:
    //   FenceProbe, then NextChunk.
    // - EndFence: the last chunk acknowledged by a unit that does not echo:
    //   the write ends with m_wEndCode once the fence's Status request says
    //   idle.
    enum class WritePhase : uint8_t { StartFence, Chunk, Fence, EndFence };
    WritePhase m_phase = WritePhase::Chunk;
    bool Fencing() const { return m_phase == WritePhase::Fence || m_phase == WritePhase::EndFence; }
    uint64_t m_nFenceSend = 0;       // the fence's Status request's send number; 0 not yet
    uint16_t m_wEndCode = 0;
    uint64_t m_nStartProbe = 0;
    // Copies of the chunk in flight in a row answered as another chunk's.
    int m_nCopiesAnsweredAsAnother = 0;
    bool m_bCopyAnsweredAsAnother = false;  // the last copy was
};

// The summary map request (access kind 6): ended by the unit's map.
class SummaryOperation final : public Operation {
public:
    using Operation::Operation;
    void OnAccessResponse(const StrmDrvPkt& pkt, Micros now) override;
    bool TakesSummaryMap(Micros now) override;
    void Close() override { m_ctx.summaryUnanswered = true; }
};

}  // namespace zavcore
