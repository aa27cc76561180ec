// A read: the unit streams the range in data packets, in LBA order, then
// responds. Packets in sequence go to the block queue; those past a gap wait
// in the read's window, and the stream runs on. A request makes the unit
// stream the range it names and ends the stream under way, so what is
// missing is asked for once the stream has ended (its response, or the
// unit gone quiet), or once the window is full: one request for the first
// missing units, holes merged into it while streaming the units held
// between them again costs less than another round trip. After the first
// repeat the rest goes in pieces that the socket's buffer holds whole, each
// piece's response asking for the next; a piece grows while pieces arrive
// whole and halves when much of one was lost (the host's buffer overflowed).
#include <algorithm>

#include "link/core/operation.h"

namespace zavcore {
namespace {
// Times a read whose response came without any of its data asks again.
constexpr int kEmptyReadRepeats = 3;
// Requests in a row for the same first missing unit, each answered by the
// unit without it, before the read ends without it.
constexpr int kFruitlessRepeats = 32;
// Units of a stream before its losses tell an overflow.
constexpr int64_t kOverflowUnits = 256;
}  // namespace

void ReadOperation::OnData(const uint8_t* datagram, const StrmDrvPkt& pkt, bool streamBreak,
                           bool, Micros now) {
    // Units of another size belong to another read's stream, and so do
    // those of another access kind: a source's bytes differ by kind. A
    // packet that names no kind, while a read of another kind may still
    // send, may be that read's.
    if (pkt.wSectorSize != m_cur.wSectorSize) return;
    if (pkt.bAccess != 0 && pkt.bAccess != m_cur.bAccess) return;
    // This read's stream has begun with a packet at its first LBA, or one
    // that names its kind.
    if (pkt.bAccess != 0 || pkt.qwLba == m_firstLba) m_bStreamBegun = true;
    if (pkt.bAccess == 0 && m_ctx.DataOfAnotherKindMayCome(m_cur.bAccess, now)) {
        m_bDroppedUnnamed = true;
        // Before it, a stream that goes on without a break is the last
        // read's, still coming (from a slow host's own buffer, say): so may
        // the rest of it.
        if (!m_bStreamBegun && !streamBreak) m_ctx.ReadDataStillCome(now);
        return;
    }
    // A count of 0 or less misses nothing: a packet past its LBA is no
    // one's, not the sign of a stream whose response would be early.
    if (m_cur.qwCount <= 0 && !AllIn() && pkt.qwLba != m_cur.qwLba) return;
    m_lastDataAt = now;
    if (streamBreak) m_nInSequence = 0;
    if (m_phase == ReadPhase::Asked) m_phase = ReadPhase::Streaming;
    if (pkt.qwLba == m_askedLba && m_askedAt != kNever) {
        // A request asked again may be answered by any of its copies: timed
        // from the first, but by no more than twice the round trip known
        // past the last (a first copy lost, asked again after a silence of
        // seconds, says nothing of the round trip).
        Micros rtt = now - m_askedAt;
        if (m_ctx.readRtt != 0 && m_askedAgainAt > m_askedAt)
            rtt = std::min(rtt, 2 * m_ctx.readRtt + (now - m_askedAgainAt));
        m_ctx.readRtt = m_ctx.readRtt == 0 ? rtt : (7 * m_ctx.readRtt + rtt) / 8;
        m_askedAt = kNever;
        m_streamFrom = now;
        m_nStreamUnits = m_nSkipped = m_nStreamPackets = 0;
        m_overflowSince = kNever;
    }
    // The request's stream: how fast the unit sends, and how much of what
    // was asked for came (for the piece's size).
    if (uint64_t(pkt.qwLba) - uint64_t(m_askedLba) < uint64_t(m_nAskedUnits)) {
        m_nStreamUnits += pkt.qwCount;
        ++m_nStreamPackets;
        m_streamTo = now;
    }
    // The units the stream skipped, where a packet lies past the furthest
    // one so far: more than an eighth of what came is the host's buffer
    // overflowing, not a network that loses one here and there. (Packets
    // past the read's range are no one's.)
    const int64_t jump = int64_t(uint64_t(pkt.qwLba) - uint64_t(m_streamNext));
    const int64_t missing = m_cur.qwCount;  // the record is packed: by value
    const bool inRange = uint64_t(pkt.qwLba) - uint64_t(m_cur.qwLba) < uint64_t(std::max<int64_t>(missing, 0));
    if (inRange && jump >= 0) {
        m_nSkipped += jump;
        m_streamNext = LbaAfter(pkt.qwLba, pkt.qwCount);
    } else if (inRange && m_nSkipped > 0 && !LbaBefore(pkt.qwLba, m_cur.qwLba) &&
               !(m_bWindowOpen && m_window.NextHeld(pkt.qwLba, LbaAfter(pkt.qwLba, 1)) == pkt.qwLba)) {
        // A packet the network reordered fills what the stream seemed to
        // skip: not lost to an overflow after all.
        m_nSkipped = std::max<int64_t>(0, m_nSkipped - pkt.qwCount);
    }
    // A network that reorders shows the same skips for a while: an overflow
    // is one that lasts.
    bool overflowed = false;
    if (8 * m_nSkipped <= m_nStreamUnits) {
        m_overflowSince = kNever;
    } else if (jump > 0 && m_nStreamUnits >= kOverflowUnits) {
        if (m_overflowSince == kNever) m_overflowSince = now;
        overflowed = now >= m_overflowSince + ReorderAllowance(m_overflowSince);
    }
    if (pkt.qwLba == m_cur.qwLba) {
        m_bRepeatRequested = false;
        m_nWindowRepeats = 0;
        m_bProgress = true;
        // Units past the end of the range (a unit that sends more than it
        // was asked for, or anything at all for a count of 0 or less)
        // never reach the host's blocks; the counts below move as before.
        int64_t stored = pkt.qwCount;
        if (AllIn() || m_cur.qwCount <= 0)
            stored = 0;
        else if (m_cur.qwCount > 0 && stored > m_cur.qwCount)
            stored = m_cur.qwCount;
        const bool close = m_cur.qwCount == stored;
        if (stored > 0)
            m_ctx.out->Run({pkt.qwLba, stored, pkt.wSectorSize, pkt.bStatus0, pkt.bStatus1,
                            datagram + kStrmDrvDatagramSize},
                           close);
        m_cur.qwLba = LbaAfter(m_cur.qwLba, pkt.qwCount);
        if (m_cur.qwCount > 0) m_cur.qwCount -= pkt.qwCount;
        if (m_cur.qwCount == 0) {
            m_phase = ReadPhase::AllIn;
            m_ctx.Log("\nAll AccessData LBAs have been received.\n");
        } else if (m_cur.qwCount < 0) {
            m_phase = ReadPhase::AllIn;
        } else if (InPieces() && m_pieceDoneAt < 0 && !LbaBefore(m_cur.qwLba, m_qwPieceEnd)) {
            // The piece asked for is in; its response, right behind it,
            // asks for the next one.
            m_pieceDoneAt = now;
        }
        if (m_bWindowOpen && !AllIn()) Drain(now);
        // The receive thread pauses for datagrams to gather only in a
        // stream that has run without a break for a while: a pause delays
        // the repeat for a lost packet, and the unit streams on meanwhile,
        // data that only have to be dropped. Once all that was asked for
        // is in, the response comes next and is waited for without one.
        if (m_nInSequence < kGatherAfterDatagrams) ++m_nInSequence;
        m_ctx.dataFlowing = m_nInSequence >= kGatherAfterDatagrams && !AllIn() &&
                            !(InPieces() && m_pieceDoneAt >= 0);
    } else if (LbaBefore(pkt.qwLba, m_cur.qwLba)) {
        // Behind the first missing unit: a duplicate, a late packet, or the
        // unit answering an earlier repeat from further back. Its stream
        // reaches the missing unit in sequence by itself; asking again would
        // restart the unit once more and, with replies in flight, set off
        // one repeat after another.
    } else if (AllIn() || m_cur.qwCount <= 0) {
        // Nothing is missing (all in, or a count of 0 or less): a packet
        // past the range is no one's and asks for nothing.
    } else if (Hold(datagram, pkt)) {
        // Kept past the gap, which is asked for once the stream has ended;
        // but after an overflow the unit is faster than the host takes its
        // data: the rest goes at once in pieces that the buffer holds.
        if (overflowed && now >= m_breakAskedAt + BreakGuard()) {
            ToPieces();
            RepeatForData(now);
            m_bRepeatRequested = true;
            m_breakAskedAt = now;
        }
    } else if (now >= m_breakAskedAt + (BreakGuard() << std::min(m_nWindowRepeats, 10))) {
        // The window is full: the gap before it is asked for now. The
        // packets still in flight behind, which continue the old stream,
        // are dropped without another request, and so are those the
        // network reordered or copied: for about two round trips after a
        // repeat its answer is on its way, and a packet past the window is
        // no news. After that one asks again: the answer lost its own first
        // packet, or the old stream is still being taken from a slow host's
        // own buffer: each time after twice the wait.
        ToPieces();
        ++m_nWindowRepeats;
        RepeatForData(now);
        m_bRepeatRequested = true;
        m_breakAskedAt = now;
    }
}

// A repeat that data past a gap set off: the unit is still sending, so the
// request does not count as one the unit answered without the missing unit.
void ReadOperation::RepeatForData(Micros now) {
    m_bRepeatForData = true;
    Repeat(now);
    m_bRepeatForData = false;
}

// After the first repeat, each request asks for at most a piece of what is
// missing: the unit streams what a request names, so asking for the whole
// rest again would have a slow host's buffer flooded into a full buffer
// again. A piece that fits arrives whole; its response asks for the next.
namespace {
// The window of a read: what arrives past a gap while it waits.
constexpr int64_t kWindowBytes = 64 << 20;
// A piece never shrinks below this, nor below these datagrams.
constexpr int64_t kMinPieceBytes = 64 << 10;
constexpr int64_t kMinPieceDatagrams = 64;
}  // namespace

bool ReadOperation::Hold(const uint8_t* datagram, const StrmDrvPkt& pkt) {
    if (m_cur.qwCount <= 0 || AllIn()) return false;
    if (!m_bWindowOpen) {
        m_window.Reset(m_cur.qwLba, m_cur.wSectorSize, kWindowBytes);
        m_bWindowOpen = true;
    }
    // Units past the range never reach the host.
    const uint64_t offset = uint64_t(pkt.qwLba) - uint64_t(int64_t{m_cur.qwLba});
    const int64_t missing = m_cur.qwCount;
    if (offset >= uint64_t(missing)) return true;
    const int64_t carried = pkt.qwCount;  // the record is packed: by value
    const int64_t count = std::min<int64_t>(carried, missing - int64_t(offset));
    if (int64_t(offset) + count > m_window.Capacity()) return false;  // full: ask now
    m_window.Store(pkt.qwLba, count, pkt.bStatus0, pkt.bStatus1, datagram + kStrmDrvDatagramSize);
    // Progress of the last request's stream only: an older stream's packets,
    // still coming, would make a copy of an older response ask again.
    if (uint64_t(pkt.qwLba) - uint64_t(m_askedLba) < uint64_t(m_nAskedUnits)) m_bProgress = true;
    return true;
}

// The gap before the window is filled: the units held right behind it go to
// the host too, as if they had come in sequence.
void ReadOperation::Drain(Micros now) {
    // One item for them all: the driver hands them over two at a time, as
    // the unit's packets would have come (the window keeps their bytes
    // until a later packet takes their slots).
    const int64_t before = m_cur.qwLba;
    const int64_t units = int64_t(uint64_t(m_window.Skip(before)) - uint64_t(before));
    if (units > 0) {
        m_ctx.out->WindowRun(m_window, before, units, m_cur.qwCount == units);
        m_cur.qwLba = LbaAfter(m_cur.qwLba, units);
        m_cur.qwCount -= units;
    }
    if (m_cur.qwCount == 0) {
        m_phase = ReadPhase::AllIn;
        m_ctx.Log("\nAll AccessData LBAs have been received.\n");
    } else if (InPieces() && m_pieceDoneAt < 0 && !LbaBefore(m_cur.qwLba, m_qwPieceEnd)) {
        m_pieceDoneAt = now;
    }
}

// A piece all in waits this long for its response (it comes right behind
// the data), and a piece of which nothing more comes this long before the
// unit is asked whether it is idle: a few round trips, within bounds (the
// old fixed times before one is measured).
Micros ReadOperation::PieceResponseWait() const {
    return m_ctx.readRtt != 0 ? std::clamp<Micros>(2 * m_ctx.readRtt, Ms(2), kPieceResponse) : kPieceResponse;
}

Micros ReadOperation::QuietWait() const {
    return m_ctx.readRtt != 0 ? std::clamp<Micros>(4 * m_ctx.readRtt, Ms(5), kStatusInterval) : kQuiet;
}

// How long skips must last to tell an overflow from packets the network
// reordered: a quarter of the round trip, within bounds (before one was
// measured, the time since the request is one at the least).
Micros ReadOperation::ReorderAllowance(Micros now) const {
    const Micros rtt = m_ctx.readRtt != 0 ? m_ctx.readRtt : m_askedAt != kNever ? now - m_askedAt : 0;
    return std::clamp<Micros>(rtt / 4, Ms(1), Ms(25));
}

Micros ReadOperation::BreakGuard() const {
    const Micros rtt = m_ctx.readRtt != 0 ? m_ctx.readRtt : Ms(2);
    return std::clamp<Micros>(2 * rtt, Ms(1), Ms(100));
}

void ReadOperation::Repeat(Micros now) {
    // A unit that never sends some range: the read ends after a bounded
    // number of requests for it, with what came handed over (a unit gone
    // silent is asked on, as it may come back).
    // A request counts once the last one counted has had two round trips
    // for its answer: what answered sooner may be a copy of an older reply.
    if (m_cur.qwLba != m_fruitlessLba || !m_bAnswered) {
        m_fruitlessLba = m_cur.qwLba;
        m_nFruitless = 0;
        m_fruitlessAt = now;
    } else if (!m_bRepeatForData && now >= m_fruitlessAt + BreakGuard()) {
        m_fruitlessAt = now;
        if (++m_nFruitless >= kFruitlessRepeats && DataSeen()) {
            // An error the unit reported for a piece says why (a unit that
            // stops at a sector it cannot read).
            EndRead((m_wPieceCode & kReadErrorMask) != 0 ? m_wPieceCode : ZAV_STATUS_INCOMPLETE);
            return;
        }
    }
    m_bAnswered = false;
    m_bProgress = false;
    // Once data have come, every request asks for a piece: the unit may be
    // faster than the host (a status poll's repeat, too).
    if (DataSeen()) ToPieces();
    AdaptPiece();
    if (m_askedAt == kNever || m_askedLba != m_cur.qwLba) {
        m_askedAt = now;
        m_askedLba = m_cur.qwLba;
    }
    m_askedAgainAt = now;
    if (!InPieces() || m_cur.qwCount <= 0) {
        m_bAskedPiece = false;
        m_nAskedUnits = m_cur.qwCount;
        m_nStreamUnits = m_nSkipped = m_nStreamPackets = 0;
        m_overflowSince = kNever;
        m_lastAskLba = m_cur.qwLba, m_lastAskCount = m_cur.qwCount;
        m_ctx.SendRequest(m_cur, m_pData, m_qwRemaining);
        return;
    }
    StrmDrvPkt piece = m_cur;
    piece.qwCount = Plan();
    const int64_t rest = m_cur.qwCount;  // the record is packed: by value
    if (m_ctx.unitNanos == 0 && piece.qwCount < std::min(rest, PieceUnits()))
        m_bHoleAskedUntimed = true;
    m_qwPieceEnd = LbaAfter(piece.qwLba, piece.qwCount);
    m_bAskedPiece = piece.qwCount >= std::min(rest, PieceUnits());  // a piece, or all that is missing
    m_nAskedUnits = piece.qwCount;
    m_nStreamUnits = m_nSkipped = m_nStreamPackets = 0;
    m_overflowSince = kNever;
    m_pieceDoneAt = -1;
    m_nQuietPolls = 0;
    m_pieceAskedAt = now;
    m_lastAskLba = piece.qwLba, m_lastAskCount = piece.qwCount;
    m_ctx.SendRequest(piece, m_pData, m_qwRemaining);
}

// A request went out, or not: the send number it had (the last one given,
// when its send failed).
void ReadOperation::Sent(SentFor sentFor, uint64_t, Micros) {
    if (sentFor == SentFor::Request) m_nLastAskSend = m_ctx.sendNumber;
}

// The units of a piece, at least one. The buffer holds datagrams: once the
// unit's framing is known, each unit costs its bytes and its share of a
// packet's header (a unit that sends a byte a packet fills the buffer with
// headers).
int64_t ReadOperation::PieceUnits() const {
    const int64_t size = std::max<int64_t>(1, int64_t{m_cur.wSectorSize});
    const int64_t per = FramingUnits();
    if (per <= 0) return std::max<int64_t>(1, m_ctx.pieceBytes / size);
    return std::max<int64_t>(1, m_ctx.pieceBytes * per / PacketBytes(per));
}

// Units per data packet at this read's unit size, 0 while not known; and
// the bytes such a packet takes.
int64_t ReadOperation::FramingUnits() const {
    return m_ctx.framingSize == m_cur.wSectorSize ? m_ctx.framingUnits : 0;
}
int64_t ReadOperation::PacketBytes(int64_t units) const {
    return units * m_cur.wSectorSize + int64_t(kStrmDrvDatagramSize);
}

// How many units from the first missing one the next request asks for: the
// first hole, and each hole after it while the units held in between take
// the unit less time to stream again than a round trip; where nothing is
// held any more (the stream never got there), a piece. Without the unit's
// rate nothing held is worth sending again, once: after that, while it is
// still not known (no stream long enough came whole: an overflow from the
// start), a piece, as asking hole by hole would cost a round trip a hole
// and never time the unit.
int64_t ReadOperation::Plan() const {
    const int64_t missing = m_cur.qwCount;  // the record is packed: by value
    int64_t cap = std::min(missing, PieceUnits());
    if (!m_bWindowOpen || m_window.Held() == 0) return cap;
    if (m_ctx.unitNanos == 0 && m_bHoleAskedUntimed) return cap;
    cap = std::min(cap, m_window.Capacity());
    const int64_t start = m_cur.qwLba;
    const int64_t limit = LbaAfter(start, cap);
    // Units the unit streams in a round trip (none before both are known).
    const int64_t merge = m_ctx.unitNanos > 0 ? m_ctx.readRtt * 1000 / m_ctx.unitNanos : 0;
    int64_t end = m_window.NextHeld(start, limit);
    while (end != limit) {
        const int64_t heldTo = m_window.NextMissing(end, limit);
        if (heldTo == limit) break;  // held to the end of what may be asked
        if (int64_t(uint64_t(heldTo) - uint64_t(end)) > merge) break;
        end = m_window.NextHeld(heldTo, limit);
    }
    return int64_t(uint64_t(end) - uint64_t(start));
}

// The last request's stream is over: the unit's rate is sampled from it, and
// the piece adapts to what of it came (a request for a hole tells nothing).
void ReadOperation::AdaptPiece() {
    const int64_t asked = m_nAskedUnits, got = std::min(m_nStreamUnits, asked);
    m_nAskedUnits = 0;
    if (m_nStreamPackets >= 16) {
        m_ctx.framingUnits = std::max<int64_t>(1, m_nStreamUnits / m_nStreamPackets);
        m_ctx.framingSize = m_cur.wSectorSize;
    }
    // Timed from the stream's first packet only (one that came late, or
    // never, leaves no start to time it from).
    if (got >= 64 && m_askedAt == kNever && m_streamTo > m_streamFrom) {
        const int64_t ns = (m_streamTo - m_streamFrom) * 1000 / got;
        m_ctx.unitNanos = m_ctx.unitNanos == 0 ? ns : (7 * m_ctx.unitNanos + ns) / 8;
    }
    // Only a whole piece tells: a request for holes, or the first one for
    // the whole range (cut short by the first repeat), does not.
    if (!InPieces() || !m_bAskedPiece) return;
    m_bAskedPiece = false;
    if (16 * (asked - got) <= asked) {
        // Whole, or no more lost than a lossy network takes.
        m_ctx.pieceBytes = std::min(m_ctx.pieceBytes + m_ctx.pieceStep, m_ctx.maxPieceBytes);
    } else if (8 * (asked - got) > asked) {
        // An eighth or more lost: more than a lossy network takes, the
        // host's buffer overflowed.
        // (Not below the least of 64 KiB, the first piece the buffer was
        // given, and a few dozen datagrams of the unit's framing.)
        const int64_t per = FramingUnits();
        int64_t least = std::min(kMinPieceBytes, m_ctx.firstPieceBytes);
        if (per > 0) least = std::min(least, kMinPieceDatagrams * PacketBytes(per));
        m_ctx.pieceBytes = std::max(m_ctx.pieceBytes / 2, std::min(least, m_ctx.pieceBytes));
    }
}

void ReadOperation::OnAccessResponse(const StrmDrvPkt& pkt, Micros now) {
    // A unit echoes the request it answers (or leaves it 0): one that names
    // a range no request still answerable asked for is another read's, a
    // copy long delayed.
    const bool echoes = pkt.qwLba != 0 || pkt.qwCount != 0;
    if (echoes && !m_ctx.MayHaveAsked(pkt.qwLba, pkt.qwCount, now)) return;
    const bool error = (pkt.wError & kReadErrorMask) != 0;
    // A success of an earlier request than the last (a late copy, or the
    // answer to one the last replaced) says nothing of the last.
    if (!error && echoes && (pkt.qwLba != m_lastAskLba || pkt.qwCount != m_lastAskCount)) return;
    // While its data were being dropped a success says nothing of this
    // read; it asks again when they can no longer be another kind's.
    if (!error && m_bDroppedUnnamed) return;
    // Only bit 4: the unit is still sending (a piece all in has had its
    // last packet: this is its response). Before the first data packet
    // too, once all are in, and for a count of 0: it may have overtaken the
    // stream or been overtaken by it, or be a late copy of the last read's;
    // the result comes after it (a lost one is asked for again on silence).
    if (pkt.wError == 4 && !(InPieces() && m_pieceDoneAt >= 0 && !AllIn())) return;
    m_bAnswered = true;
    // An error ends the read at once, whatever is missing: were it a late
    // reply to the last operation, the host only has to ask again; it
    // never loses data for it.
    if (!error && DataSeen() && !AllIn()) {
        // A success while units are missing: the rest was lost, at the tail
        // of the stream where no break shows it, and is asked for at once.
        // A response with nothing in sequence since the last request
        // answers an earlier one (the host reads what the unit sent a while
        // ago) and asks nothing. A code of 4 is kept for no end: it only
        // says the unit was still sending.
        if (m_pieceDoneAt >= 0 || m_bProgress) {
            ToPieces();
            Repeat(now);
        }
        return;
    }
    // Units held past a gap when the stream ends with an error: the gaps
    // before the error are asked for first, as with a piece's error, so
    // that the host gets every unit up to where the unit failed.
    const bool held = m_bWindowOpen && m_window.Held() > 0;
    if ((InPieces() || held) && DataSeen() && !AllIn()) {
        // A piece's error, all of its data in or some: the read goes on
        // with the next piece, as a full-range read would have streamed
        // everything before reporting it. The first error is kept; the
        // error of a request that brought nothing ends the read.
        if (m_pieceDoneAt >= 0 || m_bProgress) {
            if ((m_wPieceCode & kReadErrorMask) == 0) m_wPieceCode = pkt.wError;
            ToPieces();
            Repeat(now);
            return;
        }
    }
    bool ends = false;
    if (!DataSeen()) {
        if (pkt.wError == 0 && m_cur.qwCount > 0) {
            // Success without a single data packet: they were all lost, or
            // this is a late response. Ask again, a few times; a read never
            // ends as a success with its units missing.
            if (m_nEmptyResponses < kEmptyReadRepeats) {
                ++m_nEmptyResponses;
                Repeat(now);
            } else {
                EndRead(ZAV_STATUS_NO_DATA);
            }
            return;
        }
        ends = true;
    } else if (AllIn()) {
        m_ctx.out->CloseBlock();
        m_ctx.Log("SaveEnd; ");
        ends = true;
    }
    if (error) {
        m_ctx.Log("AccessData Read ERROR: %d;\n", int(pkt.wError));
        EndRead(pkt.wError);
    } else if (ends) {
        // An earlier piece's error outweighs this success; a code of its
        // own outweighs an earlier one's.
        const bool earlierError = (m_wPieceCode & kReadErrorMask) != 0;
        EndRead(earlierError || pkt.wError == 0 ? m_wPieceCode : pkt.wError);
    }
}

// Every end of a read hands the host every unit that arrived: the open
// block is closed, whether all came or the read ended early.
void ReadOperation::EndRead(uint32_t code) {
    Close();
    End(code);
}

void ReadOperation::Inspect(OperationView& view) const {
    Operation::Inspect(view);
    view.dataSeen = DataSeen();
    view.allReceived = AllIn();
    view.repeatRequested = m_bRepeatRequested;
}

// The host's blocks run on from the read's first unit without a gap: what
// the window holds past the first missing unit is not handed over.
void ReadOperation::Close() {
    m_ctx.dataFlowing = false;
    m_ctx.out->CloseBlock();
}

// The block queue could not take the run at `lba` (no memory): the units
// from there on are missing again, and what the window held past them is
// dropped, to be asked for again: the host's blocks never skip a unit.
void ReadOperation::AppendFailed(int64_t lba) {
    if (m_cur.qwCount < 0 || !LbaBefore(lba, m_cur.qwLba)) return;
    m_cur.qwCount += int64_t(uint64_t(m_cur.qwLba) - uint64_t(lba));
    m_cur.qwLba = lba;
    m_phase = ReadPhase::Pieces;
    m_bWindowOpen = false;
    m_pieceDoneAt = -1;
}

// Once data have come, the stream may end without anything that shows it
// (its last packets and response lost).
bool ReadOperation::Recovering() const {
    return InPieces() || DataSeen();
}

void ReadOperation::OnOwnTimers(Micros now) {
    // What the retry or the silence did just now counts.
    ArmTimers();
    if (m_bDroppedUnnamed) {
        if (!m_timers.Due(Timer::ReadDataGone, now)) return;
        m_bDroppedUnnamed = false;
        Repeat(now);
        return;
    }
    if (m_timers.Due(Timer::PieceResponse, now)) {
        // The piece is in but its response was lost: the next piece anyway.
        Repeat(now);
    } else if (m_timers.Due(Timer::QuietPoll, now)) {
        // The unit has finished sending and the buffer is empty: whatever
        // is not in was lost. Its status tells whether it is idle (then
        // what is missing is asked for) or still busy. A request or reply
        // the network lost is asked again, each time after twice the wait.
        ++m_nQuietPolls;
        m_quietPolledAt = now;
        m_ctx.SendStatus(now);
    }
}

// Dropped packets of no kind wait for the last read's to be gone; once data
// have come, a piece all in waits for its response, and any other stream
// for the quiet time.
void ReadOperation::ArmTimers() {
    m_timers.Clear(Timer::ReadDataGone);
    m_timers.Clear(Timer::PieceResponse);
    m_timers.Clear(Timer::QuietPoll);
    if (m_bDroppedUnnamed)
        m_timers.Set(Timer::ReadDataGone, m_ctx.readDataUntil);
    else if (AllIn() || !Recovering())
        return;
    else if (InPieces() && m_pieceDoneAt >= 0)
        m_timers.Set(Timer::PieceResponse, JustAfter(m_pieceDoneAt + PieceResponseWait()));
    else
        m_timers.Set(Timer::QuietPoll, QuietPollAt());
}

Micros ReadOperation::QuietPollAt() const {
    // From the read's last data packet: other datagrams (status replies,
    // strays) say nothing of whether its stream still runs.
    const Micros first = std::max(m_lastDataAt, m_pieceAskedAt) + QuietWait();
    if (m_nQuietPolls == 0) return first;
    return std::max(first, m_quietPolledAt + std::min(QuietWait() << std::min(m_nQuietPolls, 16), kStatusInterval));
}

}  // namespace zavcore
