// Requests to the units and the supervision thread that keeps a running
// operation alive.
#include <algorithm>
#include <cstring>

#include "link/log.h"
#include "link/stream.h"

namespace {
constexpr int64_t kStatusInterval = 2000;
constexpr int64_t kRepeatSilence = 6000;
constexpr uint32_t kTickMs = 10;
// A unit acknowledges a write's chunk within a few milliseconds; without an
// acknowledgement this long, the chunk or its acknowledgement is lost.
constexpr int64_t kChunkResendMs = 100;
// A read in pieces (see SendCurrentRequest): a piece whose data are all in
// waits this long for its response before the next is asked for anyway...
constexpr int64_t kPieceResponseMs = 20;
// ... and after this long without any datagram, the unit has finished
// sending and the socket's buffer is empty: whatever of the piece is not
// in was lost, and a Status request finds out whether the unit is idle.
constexpr int64_t kQuietMs = 50;
}  // namespace

// Every caller already holds the stream lock, which also serialises the send.
uint32_t CZavDataStrm::SendStrmDrvPkt(StrmDrvPkt& pkt) {
    m_pLock->AssertHeld();
    if (pkt.qwLba != m_qwLastSentLba) {
        m_qwLastSentLba = pkt.qwLba;
        ZavLog("\nS=%" PRId64 "; ", pkt.qwLba);
    } else {
        ZavLog("s");
    }
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
    if (m_pWriteData != nullptr) {
        int64_t limit;
        if (pkt.wSectorSize == 512)
            limit = 2;
        else if (pkt.wSectorSize == 1)
            limit = 1000;
        else
            return kResultBadSectorSize;
        // The cursor moves only when the unit acknowledges the chunk.
        const int64_t chunk = std::clamp<int64_t>(m_qwWriteRemaining, 0, limit);
        pkt.qwCount = chunk;
        data = m_pWriteData;
        dataLength = size_t(chunk) * pkt.wSectorSize;
    }
    uint8_t datagram[kMaxSendDatagram];
    const uint16_t length = BuildStrmDrvDatagram(pkt, data, dataLength, datagram);
    const int error = m_Socket.SendTo(datagram, length, m_ZavAddr);
    if (error != 0) {
        ZavLog("send() failed: error %d\n", error);
        return uint32_t(error);
    }
    m_nChunkSendNumber = ++m_nSendNumber;
    m_qwChunkSentAt = GetTimeMs();
    if (data != nullptr) m_bReplySoon.store(true, std::memory_order_relaxed);
    ++m_nChunkSends;
    return 0;
}

uint32_t CZavDataStrm::AccessData(int32_t nAccess, uint16_t wParam, int64_t qwLba,
                                  int64_t qwCount, uint16_t wFlags, uint8_t bParam,
                                  uint16_t wSectorSize, const uint8_t* pData) {
    // Data with a negative count describe no buffer at all; refuse before
    // anything is read or changed.
    if (pData != nullptr && qwCount < 0) return kResultInvalidCount;

    CLockGuard guard(m_pLock.get());
    // A refused or failed call must leave a running operation with its own
    // write cursor and remaining count.
    const uint8_t* const runningData = m_pWriteData;
    const int64_t runningRemaining = m_qwWriteRemaining;
    m_pWriteData = pData;
    m_qwWriteRemaining = qwCount;

    StrmDrvPkt pkt{};
    pkt.bCmd = StrmPktCmd_AccessData;
    pkt.bAccess = uint8_t(nAccess);
    pkt.wFlags = wFlags;
    pkt.qwLba = qwLba;
    pkt.qwCount = qwCount;
    pkt.wParam = wParam;
    pkt.bParam = bParam;
    pkt.wSectorSize = wSectorSize;

    const uint32_t result = SendStrmDrvPkt(pkt);
    if (result == 0) {
        // Everything but the mark first, then the mark: a reader that sees
        // the operation active never sees a half-copied record.
        StrmDrvPkt current = pkt;
        current.wFlags = uint16_t(current.wFlags | StrmPktFlag_Continued);
        std::memcpy(reinterpret_cast<uint8_t*>(&m_CurPkt) + 1,
                    reinterpret_cast<const uint8_t*>(&current) + 1, sizeof current - 1);
        SetActiveMark(current.bCmd);
        m_bRepeatRequested = false;
        m_bDataSeen = false;
        m_bAllReceived = false;
        m_nChunkSends = 1;
        m_bChunkAcked = false;
        m_nAckEcho = -1;
        m_nEmptyResponses = 0;
        m_bInPieces = false;
        m_qwPieceDoneAt = -1;
        m_bPieceProgress = false;
        m_bQuietPolled = false;
        m_wPieceCode = 0;
        m_qwRepeatDeadline = GetTimeMs() + kRepeatSilence;
    } else if (IsActive()) {
        m_pWriteData = runningData;
        m_qwWriteRemaining = runningRemaining;
    }
    if (nAccess == StrmPktAccess_SummaryMap && m_pSummaryMap) m_pSummaryMap.reset();
    return result;
}

// Sends a 36-byte request whose record is bCmd and zeros (Status, Cancel)
// to the connected unit; the caller holds the stream lock.
uint32_t CZavDataStrm::SendBareRequest(uint8_t bCmd) {
    StrmDrvPkt pkt{};
    pkt.bCmd = bCmd;
    uint8_t datagram[kStrmDrvDatagramSize];
    const uint16_t length = BuildStrmDrvDatagram(pkt, nullptr, 0, datagram);
    const int error = m_Socket.SendTo(datagram, length, m_ZavAddr);
    if (error != 0) ZavLog("send() failed: error %d\n", error);
    return uint32_t(error);
}

uint32_t CZavDataStrm::CancelCurrentOperation() {
    CLockGuard guard(m_pLock.get());
    const uint32_t error = SendBareRequest(StrmPktCmd_Cancel);
    if (error != 0) return error;
    m_qwLateRepliesUntil = GetTimeMs() + kLateReplyMs;
    CompleteOperation(kStatusCancelled);
    ZavLog("\nOperation is interrupted. Error: %d\n", int(m_dwStatus.load()));
    return 0;
}

uint32_t CZavDataStrm::SendStatusRequest() {
    m_pLock->AssertHeld();
    const uint32_t error = SendBareRequest(StrmPktCmd_Status);
    if (error != 0) return error;
    m_nStatusSendNumber = ++m_nSendNumber;
    char address[16];
    sys::InetNtoa(m_ZavAddr.sin_addr, address, sizeof address);
    ZavLog("\nSent Status request to %s\n", address);
    return 0;
}

uint32_t CZavDataStrm::SendDiscoverService() {
    CLockGuard guard(m_pLock.get());
    uint8_t datagram[kDiscoverDatagramSize];
    const size_t length = BuildDiscoverServiceDatagram(datagram);
    const int error = m_Socket.SendTo(datagram, int(length), m_BroadcastAddr);
    if (error != 0) {
        ZavLog("send() failed: error %d\n", error);
        return uint32_t(error);
    }
    ZavLog("\nCZavDataStrm sent DiscoverService request to all.\n");
    return 0;
}

uint32_t CZavDataStrm::SupervisorThread(void* stream) {
    try {
        static_cast<CZavDataStrm*>(stream)->SuperviseLoop();
    } catch (...) {
        // Nothing in a tick allocates; the thread ends normally whatever happens.
    }
    return 0;
}

void CZavDataStrm::SuperviseLoop() {
    // This thread also flushes the log lines left pending, before it waits
    // for the stream lock, so a line is out within a tick or two.
    struct Flusher {
        Flusher() { ZavLogSetFlusher(true); }
        ~Flusher() { ZavLogSetFlusher(false); }
    } flusher;
    for (;;) {
        ZavLogFlushPending();
        {
            CLockGuard guard(m_pLock.get());
            if (m_nStrmDatagrams != m_nStrmDatagramsSeen) {
                // A datagram came since the last tick: the unit is alive.
                m_nStrmDatagramsSeen = m_nStrmDatagrams;
                m_qwRepeatDeadline = GetTimeMs() + kRepeatSilence;
            }
            if (m_CurPkt.bCmd != 0) {
                // The results are ignored: a failed send is tried again
                // when its time comes next.
                if (GetTimeMs() > m_qwNextStatusPoll) {
                    m_qwNextStatusPoll = GetTimeMs() + kStatusInterval;
                    SendStatusRequest();
                }
                const bool writing =
                    m_CurPkt.bAccess == StrmPktAccess_Write && m_pWriteData != nullptr;
                if (m_bChunkAcked) {
                    // A write's next chunk, once the acknowledgements of
                    // the last one's copies had time to arrive.
                    if (GetTimeMs() > m_qwNextChunkAt) SendNextChunk();
                } else if (writing && GetTimeMs() > m_qwChunkSentAt + kChunkResendMs) {
                    SendStrmDrvPkt(m_CurPkt);
                } else if (GetTimeMs() > m_qwRepeatDeadline) {
                    m_qwRepeatDeadline = GetTimeMs() + kRepeatSilence;
                    SendCurrentRequest();
                } else if (m_bInPieces && !m_bAllReceived && !writing) {
                    if (m_qwPieceDoneAt >= 0 && GetTimeMs() > m_qwPieceDoneAt + kPieceResponseMs) {
                        SendCurrentRequest();
                    } else if (!m_bQuietPolled &&
                               GetTimeMs() >= std::max(m_qwRepeatDeadline - kRepeatSilence,
                                                       m_qwPieceAskedAt) + kQuietMs) {
                        m_bQuietPolled = true;
                        SendStatusRequest();
                    }
                }
            }
        }
        sys::Sleep(kTickMs);
        if (!m_bSupervisorRun.load()) break;
    }
}
