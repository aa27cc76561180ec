// The stream object: the driver of the library's one link to the units. It
// owns the socket, the two worker threads, the device table and the block
// queue, and feeds the protocol core (link/core/) with what happens and the
// time of the monotonic clock; everything the protocol decides, the core
// decides.
//
// Threads: host threads call the exports; the receive thread reads every
// datagram and hands it to the core; the timer thread gives the core the
// time whenever one of its deadlines comes. m_pLock (re-entrant) guards the
// core and so serialises every call into it and every send; where it and
// the block queue's lock are both held, m_pLock is taken first.
#pragma once

#include <atomic>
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

class CZavDataStrm : private zavcore::CoreEffects {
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

    // One received datagram, as the receive thread hands it on.
    void HandleDatagram(const uint8_t* datagram, int length, const sys::SockAddrIn& from);

    // When the timer thread next gives the core the time: the core's next
    // deadline as the thread or the last core call saw it (tests look).
    zavcore::Micros TimerWakeAt() const { return m_timerWakeAt.load(std::memory_order_relaxed); }

    // Runs f on the core under the stream lock (tests look inside).
    template <class F>
    auto WithCore(F f) {
        CLockGuard guard(m_pLock.get());
        return f(m_Core);
    }

    // ---- state ----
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
    std::unique_ptr<CAutoCriticalSection> m_pLock;

private:
    // What the core asks of the world (called under m_pLock).
    int Send(const sys::SockAddrIn& to, const uint8_t* datagram, int length) override;
    void AppendRun(const SectorRun& run, bool close) override;
    void CloseBlock() override;
    void Completed(uint32_t code) override;
    void Announced(const sys::SockAddrIn& from, const ZavInfo& info) override;

    // After a call into the core: wakes the timer thread when the core's
    // next deadline came earlier than the thread's wake-up.
    void AfterCoreCall() REQUIRES(m_pLock);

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
};
