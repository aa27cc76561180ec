// A read: the unit streams the range in data packets, in LBA order, then
// responds. Packets in sequence go to the block queue; a break asks once for
// the rest; after the first break the rest is asked for in pieces that the
// socket's buffer holds whole, each piece's response asking for the next.
#include <algorithm>

#include "link/core/operation.h"
#include "link/log.h"

namespace zavcore {
namespace {
// Times a read whose response came without any of its data asks again.
constexpr int kEmptyReadRepeats = 3;
}  // namespace

void ReadOperation::OnData(const uint8_t* datagram, const StrmDrvPkt& pkt, bool streamBreak,
                           bool backward, Micros now) {
    if (streamBreak) m_nInSequence = 0;
    m_bDataSeen = true;
    if (pkt.qwLba == m_cur.qwLba) {
        m_bRepeatRequested = false;
        m_bProgress = true;
        // Units past the end of the range (a unit that sends more than it
        // was asked for) never reach the host's blocks; the counts below
        // move as before.
        int64_t stored = pkt.qwCount;
        if (m_bAllReceived)
            stored = 0;
        else if (m_cur.qwCount > 0 && stored > m_cur.qwCount)
            stored = m_cur.qwCount;
        const bool close = m_cur.qwCount == stored;
        if (stored > 0)
            m_ctx.fx.AppendRun({pkt.qwLba, stored, pkt.wSectorSize, pkt.bStatus0, pkt.bStatus1,
                                datagram + kStrmDrvDatagramSize},
                               close);
        m_cur.qwLba = LbaAfter(m_cur.qwLba, pkt.qwCount);
        if (m_cur.qwCount > 0) m_cur.qwCount -= pkt.qwCount;
        if (m_cur.qwCount == 0) {
            m_bAllReceived = true;
            ZavLog("\nAll AccessData LBAs have been received.\n");
        } else if (m_cur.qwCount < 0) {
            m_bAllReceived = true;
        } else if (m_bInPieces && m_pieceDoneAt < 0 && !LbaBefore(m_cur.qwLba, m_qwPieceEnd)) {
            // The piece asked for is in; its response, right behind it,
            // asks for the next one.
            m_pieceDoneAt = now;
        }
        // The receive thread pauses for datagrams to gather only in a
        // stream that has run without a break for a while: a pause delays
        // the repeat for a lost packet, and the unit streams on meanwhile,
        // data that only have to be dropped. Once all that was asked for
        // is in, the response comes next and is waited for without one.
        if (m_nInSequence < kGatherAfterDatagrams) ++m_nInSequence;
        m_ctx.dataFlowing = m_nInSequence >= kGatherAfterDatagrams && !m_bAllReceived &&
                            !(m_bInPieces && m_pieceDoneAt >= 0);
    } else if (LbaBefore(pkt.qwLba, m_cur.qwLba)) {
        // Behind the first missing unit: a duplicate, a late packet, or the
        // unit answering an earlier repeat from further back. Its stream
        // reaches the missing unit in sequence by itself; asking again would
        // restart the unit once more and, with replies in flight, set off
        // one repeat after another.
    } else if (!m_bRepeatRequested || backward) {
        // One repeat per break: it asks for the rest of the range from the
        // first missing unit; the packets still in flight behind the break,
        // which continue the unit's stream, are dropped without another.
        // A backward break while a repeat is outstanding means the unit's
        // answer to it lost its own first packet; without asking again the
        // read would wait for the end of the whole stream and a timed
        // repeat. A forward one is only another loss in the old stream's
        // tail, which the answer brings anyway.
        m_bInPieces = true;
        Repeat(now);
        m_bRepeatRequested = true;
    }
}

// After the first repeat, each request asks for at most a piece of what is
// missing: the unit streams what a request names, so asking for the whole
// rest again would have a slow host's buffer flooded into a full buffer
// again. A piece that fits arrives whole; its response asks for the next.
void ReadOperation::Repeat(Micros now) {
    m_bProgress = false;
    if (!m_bInPieces || m_cur.qwCount <= 0) {
        m_ctx.SendRequest(m_cur, m_pData, m_qwRemaining);
        return;
    }
    StrmDrvPkt piece = m_cur;
    const int64_t unit = std::max<int64_t>(1, int64_t{piece.wSectorSize});
    const int64_t missing = piece.qwCount;  // the record is packed: by value
    piece.qwCount = std::min(missing, std::max<int64_t>(1, m_ctx.pieceBytes / unit));
    m_qwPieceEnd = LbaAfter(piece.qwLba, piece.qwCount);
    m_pieceDoneAt = -1;
    m_bQuietPolled = false;
    m_pieceAskedAt = now;
    m_ctx.SendRequest(piece, m_pData, m_qwRemaining);
}

void ReadOperation::OnAccessResponse(const StrmDrvPkt& pkt, Micros now) {
    const bool error = (pkt.wError & kReadErrorMask) != 0;
    // An error ends the read at once, whatever is missing: were it a late
    // reply to the last operation, the host only has to ask again; it
    // never loses data for it.
    if (!error && m_bDataSeen && !m_bAllReceived) {
        // A success while units are missing: the rest was lost, at the tail
        // of the stream where no break shows it, and is asked for at once.
        // A response with nothing in sequence since the last request
        // answers an earlier one (the host reads what the unit sent a while
        // ago) and asks nothing. The code is kept for the end: the range as
        // a whole had it.
        if (m_pieceDoneAt >= 0 || m_bProgress) {
            if (m_wPieceCode == 0) m_wPieceCode = pkt.wError;
            m_bInPieces = true;
            Repeat(now);
        }
        return;
    }
    if (m_bInPieces && m_bDataSeen && !m_bAllReceived) {
        // A piece's error, all of its data in or some: the read goes on
        // with the next piece, as a full-range read would have streamed
        // everything before reporting it. The first error is kept.
        if (m_pieceDoneAt >= 0 || m_bProgress) {
            if ((m_wPieceCode & kReadErrorMask) == 0) m_wPieceCode = pkt.wError;
            Repeat(now);
            return;
        }
    }
    bool ends = false;
    if (!m_bDataSeen) {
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
    } else if (m_bAllReceived) {
        m_ctx.fx.CloseBlock();
        ZavLog("SaveEnd; ");
        ends = true;
    }
    if (error) {
        ZavLog("AccessData Read ERROR: %d;\n", int(pkt.wError));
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
    view.dataSeen = m_bDataSeen;
    view.allReceived = m_bAllReceived;
    view.repeatRequested = m_bRepeatRequested;
}

void ReadOperation::Close() {
    m_ctx.dataFlowing = false;
    m_ctx.fx.CloseBlock();
}

void ReadOperation::OnOwnTimers(Micros now) {
    if (!m_bInPieces || m_bAllReceived) return;
    if (m_pieceDoneAt >= 0 && now > m_pieceDoneAt + kPieceResponse) {
        // The piece is in but its response was lost: the next piece anyway.
        Repeat(now);
    } else if (!m_bQuietPolled &&
               now >= std::max(m_repeatAt - kRepeatSilence, m_pieceAskedAt) + kQuiet) {
        // The unit has finished sending and the buffer is empty: whatever
        // of the piece is not in was lost. Its status tells whether it is
        // idle (then the rest is asked for) or still busy.
        m_bQuietPolled = true;
        m_ctx.SendStatus(now);
    }
}

Micros ReadOperation::OwnDeadline() const {
    if (!m_bInPieces || m_bAllReceived) return kNever;
    if (m_pieceDoneAt >= 0) return JustAfter(m_pieceDoneAt + kPieceResponse);
    if (m_bQuietPolled) return kNever;
    return std::max(m_repeatAt - kRepeatSilence, m_pieceAskedAt) + kQuiet;
}

}  // namespace zavcore
