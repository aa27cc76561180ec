// Handling of the units' stream-driver replies: the data of a read, the
// acknowledgements of a write, status replies, the summary map and the end
// of an operation.
#include <cstring>

#include "link/log.h"
#include "link/stream.h"

namespace {
constexpr int64_t kRepeatSilence = 6000;
constexpr uint32_t kStatusRetryPauseMs = 300;
// A read's result with any of these bits set is an error; 4 alone is not.
constexpr uint16_t kReadErrorMask = 0xFFFB;

// LBAs from the wire may lie anywhere in the 64-bit range; the one after the
// last wraps around, as in the block queue.
int64_t LbaAfter(int64_t lba, int64_t count) { return int64_t(uint64_t(lba) + uint64_t(count)); }
}  // namespace

void CZavDataStrm::HandleStrmDrvPkt(const uint8_t* datagram, int length,
                                    const sys::SockAddrIn& from) {
    CLockGuard guard(m_pLock.get());
    // Only the connected unit drives the operation; another host or unit on
    // the network cannot put data into the image or end the operation.
    if (from.sin_addr != m_ZavAddr.sin_addr) return;

    m_qwRepeatDeadline = GetTimeMs() + kRepeatSilence;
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
    if (pkt.wSectorSize == 0 || pkt.qwCount < 0 || pkt.qwCount > dataLength / pkt.wSectorSize)
        return;

    // A break in the unit's own stream: a packet of it was lost, or the
    // unit began the stream anew.
    const bool streamBreak = pkt.qwLba != m_qwExpectedLba;
    if (streamBreak) {
        ZavLog("R=%" PRId64 "(exp:%" PRId64 "); ", pkt.qwLba, m_qwExpectedLba);
        m_qwExpectedLba = pkt.qwLba;
    }
    m_qwExpectedLba = LbaAfter(m_qwExpectedLba, pkt.qwCount);
    if (m_CurPkt.bCmd == 0) {
        ZavLog(".");
        return;
    }
    m_bDataSeen = true;
    if (pkt.qwLba == m_CurPkt.qwLba) {
        m_bRepeatRequested = false;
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
            m_BlockArray.AppendData(stored, datagram + kStrmDrvDatagramSize, close);
        m_CurPkt.qwLba = LbaAfter(m_CurPkt.qwLba, pkt.qwCount);
        if (m_CurPkt.qwCount > 0) m_CurPkt.qwCount -= pkt.qwCount;
        if (m_CurPkt.qwCount == 0) {
            m_bAllReceived = true;
            ZavLog("\nAll AccessData LBAs have been received.\n");
        } else if (m_CurPkt.qwCount < 0) {
            m_bAllReceived = true;
        }
    } else if (pkt.qwLba < m_CurPkt.qwLba) {
        // Behind the first missing unit: a duplicate, a late packet, or the
        // unit answering an earlier repeat from further back. Its stream
        // reaches the missing unit in sequence by itself; asking again would
        // restart the unit once more and, with replies in flight, set off
        // one repeat after another.
    } else if (!m_bRepeatRequested || streamBreak) {
        // One repeat per break: it asks for the rest of the range from the
        // first missing unit; the packets still in flight behind the break,
        // which continue the unit's stream, are dropped without another.
        // A new break while a repeat is outstanding means the unit's answer
        // to it lost its own first packet; without asking again the read
        // would wait for the end of the whole stream and a timed repeat.
        SendStrmDrvPkt(m_CurPkt);
        m_bRepeatRequested = true;
    }
}

void CZavDataStrm::EndOperation(uint16_t wError) {
    CompleteOperation(wError);
    ZavLog("\nOperation is completed. Error: %d\n", int(m_dwStatus.load()));
}

void CZavDataStrm::HandleAccessResponse(const StrmDrvPkt& pkt) {
    if (m_CurPkt.bCmd == 0) {
        ZavLog("\nUnexpected StrmPktCmd_AccessData Response Error: %d\n", int(pkt.wError));
        return;
    }
    ZavLog("\nStrmPktCmd_AccessData Response Error: %d\n", int(pkt.wError));

    if (m_CurPkt.bAccess == StrmPktAccess_Write) {
        if (m_pWriteData == nullptr) {
            ZavLog("\nERROR: No data with StrmPktAccess_Write command!\n");
            EndOperation(pkt.wError);
        } else if (m_qwWriteRemaining == m_CurPkt.qwCount) {
            EndOperation(pkt.wError);
        } else {
            // The chunk in flight is acknowledged: move on to the next one.
            m_pWriteData += m_CurPkt.qwCount * m_CurPkt.wSectorSize;
            m_CurPkt.qwLba = LbaAfter(m_CurPkt.qwLba, m_CurPkt.qwCount);
            m_qwWriteRemaining -= m_CurPkt.qwCount;
            SendStrmDrvPkt(m_CurPkt);
        }
        return;
    }

    bool ends = false;
    if (!m_bDataSeen) {
        ends = true;
    } else if (m_bAllReceived) {
        m_BlockArray.CloseBlock();
        ZavLog("SaveEnd; ");
        ends = true;
    }
    if ((pkt.wError & kReadErrorMask) != 0) {
        ZavLog("AccessData Read ERROR: %d;\n", int(pkt.wError));
        EndOperation(pkt.wError);
    } else if (ends) {
        EndOperation(pkt.wError);
    }
}

void CZavDataStrm::HandleStatusReply(const StrmDrvPkt& pkt) {
    const uint8_t state = pkt.bAccess;
    ZavLog("\nStrmPktCmd_Status: %d\n", int(state));
    if (m_CurPkt.bCmd == 0) return;
    if (state == 1) {
        SendStrmDrvPkt(m_CurPkt);
    } else if (state != 2) {
        sys::Sleep(kStatusRetryPauseMs);
        SendStrmDrvPkt(m_CurPkt);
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
    CompleteOperation(pkt.wError);
}
