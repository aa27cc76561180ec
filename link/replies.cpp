// Handling of the units' stream-driver replies: the data of a read, the
// acknowledgements of a write, status replies, the summary map and the end
// of an operation.
#include <algorithm>
#include <cstring>

#include "link/log.h"
#include "link/stream.h"

namespace {
constexpr uint32_t kStatusRetryPauseMs = 300;
// A read's result with any of these bits set is an error; 4 alone is not.
constexpr uint16_t kReadErrorMask = 0xFFFB;
// Times a read whose response came without any of its data asks again.
constexpr int kEmptyReadRepeats = 3;

// LBAs from the wire may lie anywhere in the 64-bit range; the one after the
// last wraps around, as in the block queue.
int64_t LbaAfter(int64_t lba, int64_t count) { return int64_t(uint64_t(lba) + uint64_t(count)); }
// Whether `a` lies before `b`, across the wrap as well.
bool LbaBefore(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)) < 0; }
}  // namespace

void CZavDataStrm::HandleStrmDrvPkt(const uint8_t* datagram, int length,
                                    const sys::SockAddrIn& from) {
    CLockGuard guard(m_pLock.get());
    // Only the connected unit drives the operation; another host or unit on
    // the network cannot put data into the image or end the operation.
    if (from.sin_addr != m_ZavAddr.sin_addr) return;

    ++m_nStrmDatagrams;  // moves the timed repeat on (see SuperviseLoop)
    const StrmDrvPkt pkt = DecodeStrmDrvPkt(datagram, size_t(length));
    switch (pkt.bCmd) {
        case StrmPktCmd_Data:
            HandleData(datagram, length, pkt);
            break;
        case StrmPktCmd_AccessData:
            HandleAccessResponse(pkt);
            break;
        case StrmPktCmd_Cancel:
            ZavLog("\nStrmPktCmd_Cancel Response Error: %d\n", int(pkt.wError));
            break;
        case StrmPktCmd_Status:
            HandleStatusReply(pkt);
            break;
        case StrmPktCmd_SummaryMap:
            HandleSummaryMap(datagram, length, pkt);
            break;
        default:
            ZavLog("\nUnknown StrmDrvPkt_bCmd: %d\n", int(pkt.bCmd));
            break;
    }
}

void CZavDataStrm::HandleData(const uint8_t* datagram, int length, const StrmDrvPkt& pkt) {
    // A packet whose units do not lie within the received bytes (no unit
    // size, a negative count, fewer data than it claims) is dropped whole,
    // as if the network had lost it: storing a part or moving the LBAs by
    // its count would leave a hole or a repeat in the host's data. The
    // break in the sequence then asks the unit for the range again.
    const int64_t dataLength = length > int(kStrmDrvDatagramSize) ? length - 36 : 0;
    // (Without a division per packet: a count within the bytes keeps the
    // product far from overflowing.)
    if (pkt.wSectorSize == 0 || pkt.qwCount < 0 || pkt.qwCount > dataLength ||
        pkt.qwCount * pkt.wSectorSize > dataLength)
        return;

    // A break in the unit's own stream: a packet of it was lost, or the
    // unit began the stream anew. A backward one is the unit starting over
    // from further back, as it does to answer a repeat.
    const bool streamBreak = pkt.qwLba != m_qwExpectedLba;
    const bool backwardBreak = LbaBefore(pkt.qwLba, m_qwExpectedLba);
    if (streamBreak) {
        ZavLog("R=%" PRId64 "(exp:%" PRId64 "); ", pkt.qwLba, m_qwExpectedLba);
        m_qwExpectedLba = pkt.qwLba;
        m_nInSequence = 0;
    }
    m_qwExpectedLba = LbaAfter(m_qwExpectedLba, pkt.qwCount);
    if (m_CurPkt.bCmd == 0) {
        ZavLog(".");
        return;
    }
    m_bDataSeen = true;
    if (pkt.qwLba == m_CurPkt.qwLba) {
        m_bRepeatRequested = false;
        m_bPieceProgress = true;
        // Units past the end of the range (a unit that sends more than it
        // was asked for) never reach the host's blocks; the counts below
        // move as before.
        StrmDrvPkt stored = pkt;
        if (m_bAllReceived)
            stored.qwCount = 0;
        else if (m_CurPkt.qwCount > 0 && stored.qwCount > m_CurPkt.qwCount)
            stored.qwCount = m_CurPkt.qwCount;
        const bool close = m_CurPkt.qwCount == stored.qwCount;
        if (stored.qwCount > 0)
            m_BlockArray.AppendData({stored.qwLba, stored.qwCount, stored.wSectorSize, stored.bStatus0,
                                     stored.bStatus1, datagram + kStrmDrvDatagramSize},
                                    close);
        m_CurPkt.qwLba = LbaAfter(m_CurPkt.qwLba, pkt.qwCount);
        if (m_CurPkt.qwCount > 0) m_CurPkt.qwCount -= pkt.qwCount;
        if (m_CurPkt.qwCount == 0) {
            m_bAllReceived = true;
            ZavLog("\nAll AccessData LBAs have been received.\n");
        } else if (m_CurPkt.qwCount < 0) {
            m_bAllReceived = true;
        } else if (m_bInPieces && m_qwPieceDoneAt < 0 && !LbaBefore(m_CurPkt.qwLba, m_qwPieceEnd)) {
            // The piece asked for is in; its response, right behind it,
            // asks for the next one (HandleAccessResponse).
            m_qwPieceDoneAt = GetTimeMs();
        }
        // The receive thread pauses for datagrams to gather only in a
        // stream that has run without a break for a while: a pause delays
        // the repeat for a lost packet, and the unit streams on meanwhile,
        // data that only have to be dropped. Once all that was asked for
        // is in, the response comes next and is waited for without one.
        if (m_nInSequence < kGatherAfterDatagrams) ++m_nInSequence;
        m_bDataFlowing.store(m_nInSequence >= kGatherAfterDatagrams && !m_bAllReceived &&
                                 !(m_bInPieces && m_qwPieceDoneAt >= 0),
                             std::memory_order_relaxed);
    } else if (LbaBefore(pkt.qwLba, m_CurPkt.qwLba)) {
        // Behind the first missing unit: a duplicate, a late packet, or the
        // unit answering an earlier repeat from further back. Its stream
        // reaches the missing unit in sequence by itself; asking again would
        // restart the unit once more and, with replies in flight, set off
        // one repeat after another.
    } else if (!m_bRepeatRequested || backwardBreak) {
        // One repeat per break: it asks for the rest of the range from the
        // first missing unit; the packets still in flight behind the break,
        // which continue the unit's stream, are dropped without another.
        // A backward break while a repeat is outstanding means the unit's
        // answer to it lost its own first packet; without asking again the
        // read would wait for the end of the whole stream and a timed
        // repeat. A forward one is only another loss in the old stream's
        // tail, which the answer brings anyway.
        m_bInPieces = true;
        SendCurrentRequest();
        m_bRepeatRequested = true;
    }
}

// Sends the running operation's request again. For a read that has had a
// repeat, it asks for at most a piece of the rest: a unit streams faster
// than a busy host may take the data, and then every datagram beyond what
// the socket's buffer holds is lost. Asked for the whole rest, the unit
// would go on filling the buffer with data that can only be dropped, and
// each repeat would be answered into a full buffer again. A piece that
// fits arrives whole; its response asks for the next.
uint32_t CZavDataStrm::SendCurrentRequest() {
    if (!m_bInPieces || m_CurPkt.qwCount <= 0 || m_CurPkt.bAccess == StrmPktAccess_Write ||
        m_CurPkt.bAccess == StrmPktAccess_SummaryMap)
        return SendStrmDrvPkt(m_CurPkt);
    StrmDrvPkt piece = m_CurPkt;
    const int64_t unit = std::max<int64_t>(1, int64_t{piece.wSectorSize});
    const int64_t missing = piece.qwCount;  // the record is packed: by value
    piece.qwCount = std::min(missing, std::max<int64_t>(1, m_qwPieceBytes / unit));
    m_qwPieceEnd = LbaAfter(piece.qwLba, piece.qwCount);
    m_qwPieceDoneAt = -1;
    m_bPieceProgress = false;
    m_bQuietPolled = false;
    m_qwPieceAskedAt = GetTimeMs();
    return SendStrmDrvPkt(piece);
}

void CZavDataStrm::EndOperation(uint32_t dwCode) {
    m_qwLateRepliesUntil = GetTimeMs() + kLateReplyMs;
    CompleteOperation(dwCode);
    ZavLog("\nOperation is completed. Error: %d\n", int(m_dwStatus.load()));
}

void CZavDataStrm::HandleAccessResponse(const StrmDrvPkt& pkt) {
    if (m_CurPkt.bCmd == 0) {
        ZavLog("\nUnexpected StrmPktCmd_AccessData Response Error: %d\n", int(pkt.wError));
        return;
    }
    ZavLog("\nStrmPktCmd_AccessData Response Error: %d\n", int(pkt.wError));

    if (m_CurPkt.bAccess == StrmPktAccess_Write) {
        HandleWriteAck(pkt);
        return;
    }

    const bool error = (pkt.wError & kReadErrorMask) != 0;
    // An error that comes while units are missing, so soon after the last
    // operation ended that it may be that one's reply (held back or
    // duplicated by the network), does not end this read. Were it this
    // read's, the unit is idle now: its next status reply (state 1) makes
    // the library ask again, and the answer, which comes later, decides.
    if (error && !m_bAllReceived && GetTimeMs() < m_qwLateRepliesUntil) return;

    if (m_bInPieces && m_bDataSeen && !m_bAllReceived && m_CurPkt.bAccess != StrmPktAccess_SummaryMap) {
        // The unit has finished a piece. When all of the one asked for is
        // in, the next follows. When some of it came and then no more, the
        // rest was lost and is asked for at once. A response with nothing
        // in sequence since the last request answers an earlier one (the
        // host reads what the unit sent a while ago) and asks nothing. The
        // code is kept for the end: the range as a whole had it.
        if (m_qwPieceDoneAt >= 0 || m_bPieceProgress) {
            // The first error is kept, or else the first other code.
            if ((pkt.wError & kReadErrorMask) != 0 ? (m_wPieceCode & kReadErrorMask) == 0
                                                   : m_wPieceCode == 0)
                m_wPieceCode = pkt.wError;
            SendCurrentRequest();
            return;
        }
    }

    bool ends = false;
    if (!m_bDataSeen) {
        if (pkt.wError == 0 && m_CurPkt.qwCount > 0 &&
            m_CurPkt.bAccess != StrmPktAccess_SummaryMap) {
            // Success without a single data packet: they were all lost, or
            // this is a late response. Ask again, a few times; a read never
            // ends as a success with its units missing.
            if (m_nEmptyResponses < kEmptyReadRepeats) {
                ++m_nEmptyResponses;
                SendCurrentRequest();
            } else {
                EndOperation(ZAV_STATUS_NO_DATA);
            }
            return;
        }
        ends = true;
    } else if (m_bAllReceived) {
        m_BlockArray.CloseBlock();
        ZavLog("SaveEnd; ");
        ends = true;
    }
    if (error) {
        ZavLog("AccessData Read ERROR: %d;\n", int(pkt.wError));
        EndOperation(pkt.wError);
    } else if (ends) {
        // An earlier piece's error outweighs this success; a code of its
        // own outweighs an earlier one's.
        const bool earlierError = (m_wPieceCode & kReadErrorMask) != 0;
        EndOperation(earlierError || pkt.wError == 0 ? m_wPieceCode : pkt.wError);
    }
}

// Acknowledgements of a write carry no more than the unit's code, so the
// library tells them apart by what it sent:
// - A chunk is sent again only when it may have been lost: its
//   acknowledgement has not come in time (the supervision thread), a status reply answers a Status request sent after the chunk
//   (see HandleStatusReply), or the timed repeat. When a chunk went out
//   more than once, the acknowledgement of every copy may come: the first
//   one counts, and the next chunk waits until the others had time to
//   arrive (kLateReplyMs after the last copy), so none is taken for it.
// - A unit that echoes the chunk's LBA and count in its acknowledgement (as
//   the first acknowledgement of the write shows) has every other echo
//   dropped: a duplicate or a late acknowledgement of another chunk; its
//   next chunk need not wait. Units that echo nothing are served by the
//   rule above alone.
// - Soon after the previous operation ended, an acknowledgement that does
//   not echo the first chunk may be that operation's: instead of counting
//   it, the first chunk goes again, and the rule for copies above applies.
// The write ends on the acknowledgement of its last chunk, with its code.
void CZavDataStrm::HandleWriteAck(const StrmDrvPkt& pkt) {
    if (m_pWriteData == nullptr) {
        ZavLog("\nERROR: No data with StrmPktAccess_Write command!\n");
        EndOperation(pkt.wError);
        return;
    }
    if (m_bChunkAcked) return;
    const bool echoes = pkt.qwLba == m_CurPkt.qwLba && pkt.qwCount == m_CurPkt.qwCount;
    if (m_nAckEcho < 0) {
        if (!echoes && m_nChunkSends == 1 && GetTimeMs() < m_qwLateRepliesUntil) {
            SendStrmDrvPkt(m_CurPkt);
            return;
        }
        m_nAckEcho = echoes ? 1 : 0;
    } else if (m_nAckEcho == 1 && !echoes) {
        return;
    }

    if (m_qwWriteRemaining == m_CurPkt.qwCount) {
        EndOperation(pkt.wError);
        return;
    }
    if (m_nChunkSends > 1 && m_nAckEcho != 1) {
        m_bChunkAcked = true;
        m_qwNextChunkAt = m_qwChunkSentAt + kLateReplyMs;
        if (GetTimeMs() <= m_qwNextChunkAt) return;  // the supervision thread sends it
    }
    SendNextChunk();
}

// Moves the write on to the chunk after the acknowledged one and sends it.
void CZavDataStrm::SendNextChunk() {
    m_pWriteData += m_CurPkt.qwCount * m_CurPkt.wSectorSize;
    m_CurPkt.qwLba = LbaAfter(m_CurPkt.qwLba, m_CurPkt.qwCount);
    m_qwWriteRemaining -= m_CurPkt.qwCount;
    m_bChunkAcked = false;
    m_nChunkSends = 0;
    SendStrmDrvPkt(m_CurPkt);
}

void CZavDataStrm::HandleStatusReply(const StrmDrvPkt& pkt) {
    const uint8_t state = pkt.bAccess;
    ZavLog("\nStrmPktCmd_Status: %d\n", int(state));
    if (m_CurPkt.bCmd == 0) return;
    if (m_CurPkt.bAccess == StrmPktAccess_Write) {
        // Between two chunks the unit is idle. A reply to a Status request
        // sent before the chunk in flight may have been given before the
        // unit saw the chunk; sending it again for that reply would have it
        // written and acknowledged twice. Only a Status request that went
        // out after the chunk's last copy proves the unit idle after it.
        // Replies behind the first one, duplicates included, then come
        // before the chunk's new copy and send nothing more.
        if (m_bChunkAcked || m_nStatusSendNumber < m_nChunkSendNumber) return;
    }
    if (state == 1) {
        SendCurrentRequest();
    } else if (state != 2) {
        // The pause holds the stream lock, which the log's flusher waits for.
        ZavLogFlushPending();
        sys::Sleep(kStatusRetryPauseMs);
        SendCurrentRequest();
    }
}

void CZavDataStrm::HandleSummaryMap(const uint8_t* datagram, int length, const StrmDrvPkt& pkt) {
    if (m_pSummaryMap) return;
    // Entries are read only as far as the received bytes reach. A list that
    // ends there without its terminator is kept with a terminator of value
    // 0 and code 0 added, so the stored map always ends as a map should.
    const size_t available =
        length > int(kStrmDrvDatagramSize) ? size_t(length - 36) / sizeof(SummaryMapEntry) : 0;
    ZavLog("\nStrmPktCmd_SummaryMap: ");
    size_t n = 0;
    SummaryMapEntry terminator{0, 0};
    for (; n < available; ++n) {
        const SummaryMapEntry e = DecodeSummaryMapEntry(datagram, n);
        if (e.qwValue == 0) {
            terminator = e;
            break;
        }
        ZavLog("%02X/%" PRId64 "; ", unsigned(e.bCode), e.qwValue);
    }
    ZavLog("\n");
    std::unique_ptr<SummaryMapEntry[]> map(new SummaryMapEntry[n + 1]);
    for (size_t i = 0; i < n; ++i) map[i] = DecodeSummaryMapEntry(datagram, i);
    map[n] = terminator;
    m_pSummaryMap = std::move(map);
    m_qwLateRepliesUntil = GetTimeMs() + kLateReplyMs;
    CompleteOperation(pkt.wError);
}
