// The stream object: all state of the library's one link to the units, its
// start-up and shutdown, the requests, the two worker threads and the
// handling of the units' replies.
//
// Threads: host threads call the exports; the receive thread reads every
// datagram and handles the replies; the supervision thread polls and
// repeats the running operation. m_pLock (re-entrant) guards the operation
// fields marked below and serialises every send; where it and the block
// queue's lock are both held, m_pLock is taken first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "link/wire.h"
#include "store/block_array.h"
#include "store/locks.h"
#include "store/zav_array.h"
#include "sys/event.h"
#include "sys/thread.h"
#include "sys/udp.h"

// Result of AccessData for a write that carries data with a negative count:
// refused before the host's buffer is read (ERROR_INVALID_PARAMETER).
constexpr uint32_t kResultInvalidCount = 87;
constexpr uint32_t kResultBadSectorSize = 12;
constexpr uint32_t kStatusCancelled = 3;
constexpr uint32_t kStatusActive = 4;
// How long a unit's reply may trail the request it answers: the network may
// hold one back or deliver it twice, the later copy coming this much later
// at most. After that no reply to it is expected any more.
constexpr int64_t kLateReplyMs = 250;
// Largest piece of a read asked for at once after a repeat, in data bytes.
constexpr int64_t kMaxPieceBytes = 2 << 20;
// Longest pause of the receive thread for a read's datagrams to gather, and
// the datagrams in sequence, since the stream's last break, before it
// pauses at all.
constexpr uint32_t kMaxGatherUs = 200;
constexpr int kGatherAfterDatagrams = 1024;

// The status-change event, shared with the host threads that wait on it:
// a waiter holds its own reference, so Close never destroys an event that a
// thread is still waiting on.
class CEventSlot {
public:
    std::shared_ptr<sys::Event> load() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_pEvent;
    }
    void store(std::shared_ptr<sys::Event> event) {
        std::shared_ptr<sys::Event> old;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            old = std::exchange(m_pEvent, std::move(event));
        }
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<sys::Event> m_pEvent;  // guarded by m_mutex
};

namespace link_testing {
class StreamPeer;
}

class CZavDataStrm {
    friend class link_testing::StreamPeer;

public:
    CZavDataStrm();
    virtual ~CZavDataStrm();
    CZavDataStrm(const CZavDataStrm&) = delete;
    CZavDataStrm& operator=(const CZavDataStrm&) = delete;

    // Start-up and shutdown (Open / Close and the destructor).
    bool Start();
    void Stop();
    void ReadAdapterAddress(sys::SockAddrIn& addr);

    // Status of the last operation, published without a lock.
    uint32_t GetStatus();
    uint32_t WaitForStatusChange(uint16_t wMilliseconds);
    void CompleteOperation(uint32_t dwCode) REQUIRES(m_pLock);

    // Requests.
    uint32_t AccessData(int32_t nAccess, uint16_t wParam, int64_t qwLba, int64_t qwCount,
                        uint16_t wFlags, uint8_t bParam, uint16_t wSectorSize, const uint8_t* pData);
    uint32_t CancelCurrentOperation();
    uint32_t SendDiscoverService();
    uint32_t SendStatusRequest() REQUIRES(m_pLock);
    uint32_t SendStrmDrvPkt(StrmDrvPkt& pkt) REQUIRES(m_pLock);
    uint32_t SendCurrentRequest() REQUIRES(m_pLock);

    // Device table.
    int64_t GetNumberOfZAVs();
    bool GetZavInfo(uint32_t dwIndex, ZavInfo* pInfo);
    bool ConnectToZAV(uint32_t dwIndex);

    // Replies: one accepted stream-driver datagram from `from`.
    void HandleStrmDrvPkt(const uint8_t* datagram, int length, const sys::SockAddrIn& from);

    // Worker routines; the argument is the stream object.
    static uint32_t SupervisorThread(void* stream);
    static uint32_t ReceiverThread(void* stream);

    bool IsActive() const;

    // ---- state ----
    CEventSlot m_hEvent;
    bool m_bOpened = false;
    std::unique_ptr<SummaryMapEntry[]> m_pSummaryMap GUARDED_BY(m_pLock);
    CZavArray m_ZavArray;
    std::atomic<uint32_t> m_dwStatus{0};  // written by CompleteOperation only
    CZavDataBlockArray m_BlockArray;
    const uint8_t* m_pWriteData GUARDED_BY(m_pLock) = nullptr;
    int64_t m_qwWriteRemaining GUARDED_BY(m_pLock) = 0;
    // Guarded by m_pLock; bCmd is also read without it (see IsActive) and
    // is therefore only ever written atomically.
    StrmDrvPkt m_CurPkt GUARDED_BY(m_pLock){};
    int64_t m_qwExpectedLba = 0;     // receive thread only
    int64_t m_qwLastSentLba GUARDED_BY(m_pLock) = 0;
    bool m_bRepeatRequested GUARDED_BY(m_pLock) = false;
    bool m_bDataSeen GUARDED_BY(m_pLock) = false;
    bool m_bAllReceived GUARDED_BY(m_pLock) = false;
    sys::SockAddrIn m_ZavAddr GUARDED_BY(m_pLock){};
    std::atomic<bool> m_bSupervisorRun{false};
    sys::Thread* m_hSupervisorThread = nullptr;
    uint16_t m_wLocalPort = 52295;
    const uint16_t m_wZavPort = kZavPort;
    sys::SockAddrIn m_LocalAddr GUARDED_BY(m_pLock){};
    sys::SockAddrIn m_BroadcastAddr GUARDED_BY(m_pLock){};
    sys::UdpSocket m_Socket;
    std::atomic<bool> m_bReceiverRun{false};
    // A write's chunk went out: its acknowledgement is due within
    // microseconds (see ReceiveLoop).
    std::atomic<bool> m_bReplySoon{false};
    // The last datagram carried a read's data in a stream that has run
    // without a break for a while, and more are due; the receive thread's
    // own (see ReceiveLoop).
    std::atomic<bool> m_bDataFlowing{false};
    uint32_t m_nGatherUs = kMaxGatherUs;  // set by Start, before the receive thread runs
    sys::Thread* m_hReceiverThread = nullptr;
    std::unique_ptr<CAutoCriticalSection> m_pLock;
    int64_t m_qwRepeatDeadline GUARDED_BY(m_pLock) = -1;
    int64_t m_qwNextStatusPoll GUARDED_BY(m_pLock) = 0;
    // Every AccessData and Status request that went out gets the next
    // number, so a status reply can be placed against the chunk of a write
    // in flight (see HandleStatusReply).
    uint64_t m_nSendNumber GUARDED_BY(m_pLock) = 0;        // of the last request sent
    uint64_t m_nChunkSendNumber GUARDED_BY(m_pLock) = 0;   // of the last send of the current request
    uint64_t m_nStatusSendNumber GUARDED_BY(m_pLock) = 0;  // of the last Status request
    int64_t m_qwChunkSentAt GUARDED_BY(m_pLock) = 0;  // time of the last send of the current request
    int m_nChunkSends GUARDED_BY(m_pLock) = 0;  // sends of the current request (a write: its chunk)
    bool m_bChunkAcked GUARDED_BY(m_pLock) = false;  // a write's chunk is acknowledged, the next waits
    int64_t m_qwNextChunkAt GUARDED_BY(m_pLock) = 0;  // ... until then, for late acknowledgements
    int8_t m_nAckEcho GUARDED_BY(m_pLock) = -1;  // acks echo the chunk: -1 not known, 0 no, 1 yes
    int m_nEmptyResponses GUARDED_BY(m_pLock) = 0;  // a read's responses that came before any data
    // Until then replies to the last operation may still come.
    int64_t m_qwLateRepliesUntil GUARDED_BY(m_pLock) = INT64_MIN;
    // Stream-driver datagrams handled. The receive thread only counts them;
    // the supervision thread turns a change into a new repeat deadline, so
    // no datagram costs a clock read.
    uint64_t m_nStrmDatagrams GUARDED_BY(m_pLock) = 0;
    uint64_t m_nStrmDatagramsSeen GUARDED_BY(m_pLock) = 0;
    // After a read's first repeat, each request asks for at most a piece of
    // the rest that the socket's buffer holds whole (see SendCurrentRequest).
    int64_t m_qwPieceBytes GUARDED_BY(m_pLock) = kMaxPieceBytes;
    bool m_bInPieces GUARDED_BY(m_pLock) = false;
    int64_t m_qwPieceEnd GUARDED_BY(m_pLock) = 0;      // LBA after the piece asked for last
    int64_t m_qwPieceAskedAt GUARDED_BY(m_pLock) = 0;   // when it was asked for
    int64_t m_qwPieceDoneAt GUARDED_BY(m_pLock) = -1;  // when all of it was in; -1 not yet
    int m_nInSequence GUARDED_BY(m_pLock) = 0;  // data packets since the last break, up to kGatherAfterDatagrams
    bool m_bPieceProgress GUARDED_BY(m_pLock) = false;  // data in sequence since it was asked for
    bool m_bQuietPolled GUARDED_BY(m_pLock) = false;      // a silence made us ask for status
    uint16_t m_wPieceCode GUARDED_BY(m_pLock) = 0;  // first code a piece's response carried
    FwServicePkt m_FwServicePkt{};    // receive thread only

private:
    void SetActiveMark(uint8_t bCmd) REQUIRES(m_pLock);
    uint32_t SendBareRequest(uint8_t bCmd) REQUIRES(m_pLock);
    void ReceiveLoop();
    void Dispatch(const uint8_t* datagram, int length, const sys::SockAddrIn& from);
    void SuperviseLoop();
    void HandleData(const uint8_t* datagram, int length, const StrmDrvPkt& pkt) REQUIRES(m_pLock);
    void HandleAccessResponse(const StrmDrvPkt& pkt) REQUIRES(m_pLock);
    void HandleWriteAck(const StrmDrvPkt& pkt) REQUIRES(m_pLock);
    void SendNextChunk() REQUIRES(m_pLock);
    void HandleStatusReply(const StrmDrvPkt& pkt) REQUIRES(m_pLock);
    void HandleSummaryMap(const uint8_t* datagram, int length, const StrmDrvPkt& pkt) REQUIRES(m_pLock);
    void EndOperation(uint32_t dwCode) REQUIRES(m_pLock);
};
