// The stream object: the driver of the library's one link to the units. It
// owns the socket, the two worker threads, the device table and the block
// queue, and feeds the protocol core (link/core/) with what happens and the
// time of the monotonic clock; everything the protocol decides, the core
// decides.
//
// Threads: host threads call the exports; the receive thread reads every
// datagram and hands it to the core; the timer thread gives the core the
// time whenever one of its deadlines comes. m_pLock guards the core and so
// serialises every call into it; no thread takes it twice. Where it and
// the block queue's lock are both held, m_pLock is taken first.
//
// The core's output of a call: its runs and closes go to the block queue
// before the lock is let go (their bytes are the core's: the datagram, the
// read's window); its datagrams, log lines, starts and ends are carried out
// after, outside the lock, in the order of the calls (each call takes a
// turn), and each datagram's send is reported back to the core before the
// next turn. The host's requests go one at a time (m_requestMutex): each
// export returns once its request's send was reported.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "link/core/link_core.h"
#include "link/wire.h"
#include "store/block_array.h"
#include "store/locks.h"
#include "store/zav_array.h"
#include "sys/event.h"
#include "sys/thread.h"
#include "sys/udp.h"

// Longest pause of the receive thread for a read's datagrams to gather.
constexpr uint32_t kMaxGatherUs = 200;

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

class CZavDataStrm {
public:
    CZavDataStrm();
    virtual ~CZavDataStrm();
    CZavDataStrm(const CZavDataStrm&) = delete;
    CZavDataStrm& operator=(const CZavDataStrm&) = delete;

    // Start-up and shutdown (Open / Close and the destructor); the caller
    // serialises them.
    bool Start();
    void Stop();
    void ReadAdapterAddress(sys::SockAddrIn& addr);

    // Status of the last operation, published without a lock.
    uint32_t GetStatus();
    uint32_t WaitForStatusChange(uint16_t wMilliseconds);
    bool IsActive() const;

    // Requests.
    uint32_t AccessData(int32_t nAccess, uint16_t wParam, int64_t qwLba, int64_t qwCount,
                        uint16_t wFlags, uint8_t bParam, uint16_t wSectorSize, const uint8_t* pData);
    uint32_t CancelCurrentOperation();
    uint32_t SendDiscoverService();

    // Device table.
    int64_t GetNumberOfZAVs();
    bool GetZavInfo(uint32_t dwIndex, ZavInfo* pInfo);
    bool ConnectToZAV(uint32_t dwIndex);

    // One received datagram, as the receive thread hands it on; a test may
    // look at the core right after, in the same hold of the lock.
    void HandleDatagram(const uint8_t* datagram, int length, const sys::SockAddrIn& from,
                        const std::function<void(zavcore::CLinkCore&)>& underLock = {});

    // When the timer thread next gives the core the time: the core's next
    // deadline as the thread or the last core call saw it (tests look).
    zavcore::Micros TimerWakeAt() const { return m_timerWakeAt.load(std::memory_order_relaxed); }

    // Returns once the output of every call made so far is carried out
    // (its lines printed, its ends published): tests look after it.
    void Settle() EXCLUDES(m_pLock);

    // Runs f on the core under the stream lock (tests look inside).
    template <class F>
    auto WithCore(F f) {
        CPlainGuard guard(m_pLock.get());
        return f(m_Core);
    }

    // The block queue (the block exports) and the device table.
    CZavDataBlockArray& Blocks() { return m_BlockArray; }
    CZavArray& Devices() { return m_ZavArray; }
    // For tests: what is open and running, and where the link is bound;
    // the first local port the next start tries.
    struct Shape {
        bool opened;
        bool timerThread;
        bool receiverThread;
        bool event;
        bool socketOpen;
        uint16_t localPort;
        uint32_t localAddress;  // network byte order
    };
    Shape Look();
    void SetLocalPort(uint16_t port) { m_wLocalPort = port; }
    uint16_t LocalPort() const { return m_wLocalPort; }

private:
    // One call's output, to carry out in its turn.
    struct Batch {
        std::unique_ptr<zavcore::CoreOutput> out;
        uint64_t turn = 0;
        bool due = false;  // holds something for after the lock
    };
    // After a call into the core: its runs and closes into the block queue,
    // the rest into the batch (swapped with the core's) with the next turn;
    // wakes the timer thread when the core's next deadline came earlier
    // than the thread's wake-up.
    void AfterCoreCall(Batch& batch, bool wakeTimer = true) REQUIRES(m_pLock);
    void Store(zavcore::CoreOutput& out) REQUIRES(m_pLock);
    void Append(const SectorRun& run, bool close, bool& failed) REQUIRES(m_pLock);
    // Carries the batch out in its turn, outside the lock, and every batch
    // its reports bring; the send's error of the host's own request.
    uint32_t CarryOut(Batch& batch) EXCLUDES(m_pLock);
    void Completed(uint32_t code);
    void WakeTimerAt() REQUIRES(m_pLock);
    void HandleOne(Batch& batch, const uint8_t* datagram, int length, const sys::SockAddrIn& from,
                   const std::function<void(zavcore::CLinkCore&)>& underLock);

    CEventSlot m_hEvent;
    bool m_bOpened = false;
    CZavArray m_ZavArray;
    CZavDataBlockArray m_BlockArray;
    uint16_t m_wLocalPort = 52295;
    const uint16_t m_wZavPort = kZavPort;
    sys::SockAddrIn m_LocalAddr{};
    sys::SockAddrIn m_BroadcastAddr{};
    sys::UdpSocket m_Socket;
    sys::Thread* m_hTimerThread = nullptr;
    sys::Thread* m_hReceiverThread = nullptr;
    std::unique_ptr<CPlainLock> m_pLock;

    static uint32_t TimerThread(void* stream);
    static uint32_t ReceiverThread(void* stream);
    void TimerLoop();
    // Sets the timer thread's wake-up, if there is one; lets it go.
    void WakeTimer();
    void ReleaseTimerWake();
    void ReceiveLoop();

    zavcore::CLinkCore m_Core GUARDED_BY(m_pLock);
    std::atomic<bool> m_bActive{false};     // the active mark, read without the lock
    std::atomic<uint32_t> m_dwStatus{0};    // written by Completed only
    std::atomic<bool> m_bTimerRun{false};
    std::atomic<bool> m_bReceiverRun{false};
    // The timer thread's wake-up: set up by Start and released by Stop while
    // host threads may be in a request that wakes it (AfterCoreCall), so
    // under the stream lock; the timer thread waits on a copy of its own.
    std::shared_ptr<sys::Event> m_pTimerWake GUARDED_BY(m_pLock);
    std::atomic<zavcore::Micros> m_timerWakeAt{zavcore::kNever};
    // The receive thread's policy, from the core after each datagram: a
    // write's chunk went out (its acknowledgement is looked for at once), a
    // read's data flow (a short pause lets datagrams gather).
    std::atomic<bool> m_bReplySoon{false};
    std::atomic<bool> m_bDataFlowing{false};
    uint32_t m_nGatherUs = kMaxGatherUs;  // set by Start, before the receive thread runs

    // The turns: taken under m_pLock, served in order.
    uint64_t m_nNextTurn GUARDED_BY(m_pLock) = 0;
    std::mutex m_turnMutex;
    std::condition_variable m_turnDone;
    uint64_t m_nTurn = 0;  // guarded by m_turnMutex
    // Datagrams taken out of the core whose send is not reported yet
    // (changed under m_pLock; a datagram waits for none to be left).
    std::atomic<int> m_nUnreported{0};
    // The batches: one each for the receive thread, the timer thread, the
    // host's requests (under m_requestMutex) and HandleDatagram's callers
    // (under m_handMutex).
    std::mutex m_requestMutex;
    std::mutex m_handMutex;
    Batch m_rxBatch;
    Batch m_timerBatch;
    Batch m_requestBatch;
    Batch m_handBatch;
};
