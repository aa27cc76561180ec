// Stream object: construction, start-up, shutdown, the host's requests into
// the core, the core's effects, and the timer thread.
#include "link/stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "link/core/read_window.h"
#include "link/log.h"
#include "sys/registry.h"

namespace {
constexpr int32_t kReceiveBufferBytes = 100000000;
constexpr uint16_t kLastLocalPort = 52395;
constexpr const char* kAdapterKey = "SOFTWARE\\Kelvoran\\QVR";
constexpr const char* kAdapterValue = "ZavNetworkAdapterIpAddress";
// While a test drives the clock, the timer thread looks at it this often.
constexpr int64_t kDrivenClockLookUs = 10000;
}  // namespace

CZavDataStrm::CZavDataStrm()
    : m_pLock(new CPlainLock), m_Core(sys::HostToNet16(kZavPort)) {
    for (Batch* b : {&m_rxBatch, &m_timerBatch, &m_requestBatch, &m_handBatch})
        b->out.reset(new zavcore::CoreOutput);
}

CZavDataStrm::~CZavDataStrm() {
    if (m_bOpened) Stop();
}

CZavDataStrm::Shape CZavDataStrm::Look() {
    return {m_bOpened,          m_hTimerThread != nullptr, m_hReceiverThread != nullptr,
            m_hEvent.load() != nullptr, m_Socket.IsOpen(), m_wLocalPort, m_LocalAddr.sin_addr};
}

bool CZavDataStrm::IsActive() const { return m_bActive.load(std::memory_order_acquire); }

uint32_t CZavDataStrm::GetStatus() {
    // Acquire pairs with the release in Completed: a reader that sees the
    // mark clear also sees the status stored before it.
    if (IsActive()) return kStatusActive;
    return m_dwStatus.load(std::memory_order_relaxed);
}

uint32_t CZavDataStrm::WaitForStatusChange(uint16_t wMilliseconds) {
    // The waiter holds its own reference, so a Close meanwhile never leaves
    // it waiting on a destroyed event.
    std::shared_ptr<sys::Event> event = m_hEvent.load();
    if (event) event->Wait(wMilliseconds);
    return GetStatus();
}

// ---- the core's output ----

void CZavDataStrm::Append(const SectorRun& run, bool close, bool& failed) {
    if (failed) return;
    try {
        m_BlockArray.AppendData(run, close);
    } catch (const std::bad_alloc&) {
        // The queue could not grow: the read asks for these units again.
        failed = true;
        m_Core.AppendFailed(run.qwLba);
    }
}

void CZavDataStrm::Store(zavcore::CoreOutput& out) {
    using Kind = zavcore::OutItem::Kind;
    bool failed = false;
    for (size_t i = 0; i < out.Size(); ++i) {
        const zavcore::OutItem& item = out[i];
        if (item.kind == Kind::Run) {
            Append(item.run, item.close, failed);
        } else if (item.kind == Kind::WindowRun) {
            item.window->Replay(item.run.qwLba, item.run.qwCount, item.close,
                                [&](const SectorRun& run, bool close) {
                                    m_pLock->AssertHeld();
                                    Append(run, close, failed);
                                });
        } else if (item.kind == Kind::CloseBlock) {
            try {
                m_BlockArray.CloseBlock();
            } catch (const std::bad_alloc&) {
                // The block stays open with its units; the next close hands them over.
            }
        }
    }
}

void CZavDataStrm::AfterCoreCall(Batch& batch, bool wakeTimer) {
    using Kind = zavcore::OutItem::Kind;
    zavcore::CoreOutput& out = m_Core.Output();
    Store(out);
    bool rest = false;
    for (size_t i = 0; i < out.Size() && !rest; ++i)
        rest = out[i].kind != Kind::Run && out[i].kind != Kind::WindowRun && out[i].kind != Kind::CloseBlock;
    if (rest) {
        for (size_t i = 0; i < out.Size(); ++i)
            if (out[i].kind == Kind::Datagram) m_nUnreported.fetch_add(1, std::memory_order_relaxed);
        m_Core.SwapOutput(batch.out);
        batch.turn = m_nNextTurn++;
        batch.due = true;
    } else {
        out.Clear();
    }
    if (wakeTimer) WakeTimerAt();
}

void CZavDataStrm::WakeTimerAt() {
    // Only a deadline that came earlier wakes the thread: most calls move
    // the next one later (a write's next chunk, a read's next packet), and
    // the thread, woken at the old one, then sleeps on until the new one.
    const zavcore::Micros deadline = m_Core.NextDeadline();
    if (deadline < m_timerWakeAt.load(std::memory_order_relaxed)) {
        m_timerWakeAt.store(deadline, std::memory_order_relaxed);
        if (m_pTimerWake) m_pTimerWake->Set();
    }
}

void CZavDataStrm::Completed(uint32_t code) {
    m_dwStatus.store(code, std::memory_order_relaxed);
    m_bActive.store(false, std::memory_order_release);
    if (std::shared_ptr<sys::Event> event = m_hEvent.load()) event->Set();
}

uint32_t CZavDataStrm::CarryOut(Batch& batch) {
    using Kind = zavcore::OutItem::Kind;
    using zavcore::SentFor;
    uint32_t own = 0;
    while (batch.due) {
        batch.due = false;
        {
            std::unique_lock<std::mutex> turn(m_turnMutex);
            m_turnDone.wait(turn, [&] { return m_nTurn == batch.turn; });
        }
        zavcore::CoreOutput& out = *batch.out;
        struct Report {
            uint32_t id;
            int error;
        };
        Report reports[zavcore::CoreOutput::kItems];
        size_t nReports = 0;
        for (size_t i = 0; i < out.Size(); ++i) {
            const zavcore::OutItem& item = out[i];
            switch (item.kind) {
                case Kind::Log:
                    ZavLogText(out.Text(item), item.length);
                    break;
                case Kind::Datagram: {
                    const int error = m_Socket.SendTo(out.Bytes(item), int(item.length), item.to);
                    if (error != 0)
                        ZavLog("send() failed: error %d\n", error);
                    else if (item.successLength != 0)
                        ZavLogText(out.SuccessText(item), item.successLength);
                    if (item.sentFor == SentFor::Start || item.sentFor == SentFor::Cancel ||
                        item.sentFor == SentFor::Discover)
                        own = uint32_t(error);
                    reports[nReports++] = {item.id, error};
                    break;
                }
                case Kind::Started:
                    m_bActive.store(true, std::memory_order_release);
                    break;
                case Kind::Completed:
                    Completed(item.code);
                    break;
                case Kind::Announced: {
                    ZavInfo info;
                    std::memcpy(&info, out.Bytes(item), sizeof info);
                    try {
                        m_ZavArray.AddOrUpdate(item.to, &info);
                    } catch (const std::bad_alloc&) {
                        // The table could not grow: the announcement is lost
                        // like one the network dropped; the next one comes.
                    }
                    break;
                }
                default:
                    break;  // the runs and closes went to the queue under the lock
            }
        }
        out.Clear();
        // The sends, reported in the order they went out, before the next
        // turn: what they bring (an operation started) is a batch of its own.
        if (nReports != 0) {
            CPlainGuard guard(m_pLock.get());
            for (size_t i = 0; i < nReports; ++i) m_Core.Sent(reports[i].id, reports[i].error);
            m_nUnreported.fetch_sub(int(nReports), std::memory_order_relaxed);
            // An operation that just started has its first status poll due
            // at once: it goes now, before any reply can be handled, not
            // once the timer thread wakes.
            const zavcore::Micros now = GetTimeUs();
            if (now >= m_Core.NextDeadline()) m_Core.OnTimer(now);
            if (m_Core.TakeReplySoon()) m_bReplySoon.store(true, std::memory_order_relaxed);
            AfterCoreCall(batch);
        }
        {
            std::lock_guard<std::mutex> turn(m_turnMutex);
            ++m_nTurn;
        }
        m_turnDone.notify_all();
    }
    return own;
}

void CZavDataStrm::Settle() {
    uint64_t taken;
    {
        CPlainGuard guard(m_pLock.get());
        taken = m_nNextTurn;
    }
    std::unique_lock<std::mutex> turn(m_turnMutex);
    m_turnDone.wait(turn, [&] { return m_nTurn >= taken; });
}

// ---- requests ----

uint32_t CZavDataStrm::AccessData(int32_t nAccess, uint16_t wParam, int64_t qwLba, int64_t qwCount,
                                  uint16_t wFlags, uint8_t bParam, uint16_t wSectorSize,
                                  const uint8_t* pData) {
    std::lock_guard<std::mutex> request(m_requestMutex);
    uint32_t result;
    {
        CPlainGuard guard(m_pLock.get());
        result = m_Core.AccessData({nAccess, wParam, qwLba, qwCount, wFlags, bParam, wSectorSize, pData},
                                   GetTimeUs());
        AfterCoreCall(m_requestBatch);
    }
    // The operation runs (the active mark is set in its turn, before any
    // reply to it can end it) once its request went out.
    const uint32_t sent = CarryOut(m_requestBatch);
    return result != 0 ? result : sent;
}

uint32_t CZavDataStrm::CancelCurrentOperation() {
    std::lock_guard<std::mutex> request(m_requestMutex);
    {
        CPlainGuard guard(m_pLock.get());
        m_Core.Cancel(GetTimeUs());
        AfterCoreCall(m_requestBatch);
    }
    return CarryOut(m_requestBatch);
}

uint32_t CZavDataStrm::SendDiscoverService() {
    std::lock_guard<std::mutex> request(m_requestMutex);
    {
        CPlainGuard guard(m_pLock.get());
        m_Core.Discover(m_BroadcastAddr);
        AfterCoreCall(m_requestBatch);
    }
    return CarryOut(m_requestBatch);
}

int64_t CZavDataStrm::GetNumberOfZAVs() { return m_ZavArray.GetCount(); }

bool CZavDataStrm::GetZavInfo(uint32_t dwIndex, ZavInfo* pInfo) {
    return m_ZavArray.GetInfo(dwIndex, pInfo);
}

bool CZavDataStrm::ConnectToZAV(uint32_t dwIndex) {
    sys::SockAddrIn addr;
    if (!m_ZavArray.GetAddress(dwIndex, &addr)) return false;
    // Under the stream lock, so no request leaves with half an address.
    CPlainGuard guard(m_pLock.get());
    m_Core.Connect(addr);
    return true;
}

void CZavDataStrm::HandleDatagram(const uint8_t* datagram, int length, const sys::SockAddrIn& from,
                                  const std::function<void(zavcore::CLinkCore&)>& underLock) {
    std::lock_guard<std::mutex> hand(m_handMutex);
    HandleOne(m_handBatch, datagram, length, from, underLock);
}

void CZavDataStrm::HandleOne(Batch& batch, const uint8_t* datagram, int length, const sys::SockAddrIn& from,
                             const std::function<void(zavcore::CLinkCore&)>& underLock) {
    for (;;) {
        // A reply may come before its request's send was reported (the
        // unit answers within microseconds): it waits until every datagram
        // that went out counts, as it would have had the send been made
        // under the lock.
        if (m_nUnreported.load(std::memory_order_relaxed) != 0) {
            std::unique_lock<std::mutex> turn(m_turnMutex);
            m_turnDone.wait(turn, [&] { return m_nUnreported.load(std::memory_order_relaxed) == 0; });
        }
        CPlainGuard guard(m_pLock.get());
        if (m_nUnreported.load(std::memory_order_relaxed) != 0) continue;
        try {
            m_Core.OnDatagram(from, datagram, length, GetTimeUs());
        } catch (const std::bad_alloc&) {
            // A store could not grow: this datagram is lost like one the
            // network dropped, and the operation's repeats make it good.
        }
        m_bDataFlowing.store(m_Core.DataFlowing(), std::memory_order_relaxed);
        if (m_Core.TakeReplySoon()) m_bReplySoon.store(true, std::memory_order_relaxed);
        AfterCoreCall(batch);
        if (underLock) underLock(m_Core);
        break;
    }
    CarryOut(batch);
}

// ---- start-up and shutdown ----

void CZavDataStrm::ReadAdapterAddress(sys::SockAddrIn& addr) {
    addr.sin_addr = sys::kInaddrAny;
    sys::RegistryKey key;
    if (!key.OpenReadWrite(kAdapterKey)) return;
    uint8_t text[33] = {};
    uint32_t size = 32;
    switch (key.QueryValue(kAdapterValue, text, &size)) {
        case sys::RegQuery::Ok:
            // The text ends at its terminator or at the end of the 32 bytes.
            text[std::min<uint32_t>(size, 32)] = 0;
            if (text[0] != 0) addr.sin_addr = sys::InetAddr(reinterpret_cast<char*>(text));
            break;
        case sys::RegQuery::NotFound:
            // Put the value in place, empty, for the administrator to fill in.
            key.SetString(kAdapterValue, "");
            break;
        case sys::RegQuery::Failed:
            break;
    }
}

bool CZavDataStrm::Start() {
    // A second start while open first takes the running link down, so no
    // socket, worker or event is left that the next Stop could not reach.
    if (m_bOpened) Stop();

    // Every send takes the stream lock; holding it until the socket is bound
    // keeps a host thread's request (a discovery, a cancel) from sending on
    // the new socket before that: the system would bind it to a port of its
    // own, and our bind would then fail.
    int error = 0;
    {
        CPlainGuard guard(m_pLock.get());
        if ((error = m_Socket.Open()) != 0) {
            ZavLog("socket() failed with error %d\n", error);
            return false;
        }
        int32_t size = 0;
        if ((error = m_Socket.SetOption(sys::SockOpt::ReceiveBuffer, kReceiveBufferBytes)) != 0) {
            ZavLog("setsockopt() failed with error %d\n", error);
        } else if ((error = m_Socket.GetOption(sys::SockOpt::ReceiveBuffer, &size)) != 0) {
            ZavLog("getsockopt() failed with error %d\n", error);
        } else if ((error = m_Socket.SetOption(sys::SockOpt::Broadcast, 1)) != 0) {
            ZavLog("setsockopt() failed with error %d\n", error);
        }
        if (error != 0) {
            m_Socket.Close();
            return false;
        }
        m_Core.ResetLink();
        m_Core.SetReceiveBuffer(size);
        // The receive thread's pause for datagrams to gather (ReceiveLoop)
        // fills at most a quarter of the buffer, even at a datagram a
        // microsecond and 4 KiB of buffer each: an 8 MiB buffer allows the
        // longest, 200 us, Linux's default of 416 KiB 26 us.
        m_nGatherUs = uint32_t(std::clamp<int64_t>(size / 16384, 0, kMaxGatherUs));

        m_LocalAddr = sys::SockAddrIn{};
        m_LocalAddr.sin_family = sys::kAfInet;
        ReadAdapterAddress(m_LocalAddr);
        m_LocalAddr.sin_port = sys::HostToNet16(m_wLocalPort);
        while ((error = m_Socket.Bind(m_LocalAddr)) == sys::kWsaEaddrinuse &&
               m_wLocalPort < kLastLocalPort) {
            ++m_wLocalPort;
            m_LocalAddr.sin_port = sys::HostToNet16(m_wLocalPort);
        }
        if (error != 0) {
            ZavLog("bind() failed with error %d\n", error);
            m_Socket.Close();
            return false;
        }
        ZavLog("CZavDataStrm Listening on UDP Port %04X\n", m_wLocalPort);

        m_BroadcastAddr = sys::SockAddrIn{};
        m_BroadcastAddr.sin_family = sys::kAfInet;
        m_BroadcastAddr.sin_addr = sys::kInaddrBroadcast;
        m_BroadcastAddr.sin_port = sys::HostToNet16(m_wZavPort);
    }

    uint32_t lastError = 0;
    std::shared_ptr<sys::Event> wake = sys::CreateAutoResetEvent(&lastError);
    if (!wake) {
        ZavLog("CreateEvent() failed with error %d\n", int(lastError));
        m_Socket.Close();
        return false;
    }
    {
        CPlainGuard guard(m_pLock.get());
        m_pTimerWake = std::move(wake);
    }
    m_timerWakeAt.store(zavcore::kNever);
    m_bTimerRun.store(true);
    m_hTimerThread = sys::StartThread(&CZavDataStrm::TimerThread, this);
    if (m_hTimerThread == nullptr) {
        m_bTimerRun.store(false);
        ReleaseTimerWake();
        m_Socket.Close();
        return false;
    }
    m_bReceiverRun.store(true);
    m_hReceiverThread = sys::StartThread(&CZavDataStrm::ReceiverThread, this);
    if (m_hReceiverThread == nullptr) {
        m_bReceiverRun.store(false);
        m_bTimerRun.store(false);
        WakeTimer();
        sys::JoinThread(m_hTimerThread);
        m_hTimerThread = nullptr;
        ReleaseTimerWake();
        m_Socket.Close();
        return false;
    }

    std::shared_ptr<sys::Event> event = sys::CreateAutoResetEvent(&lastError);
    if (!event) ZavLog("CreateEvent() failed with error %d\n", int(lastError));
    m_hEvent.store(std::move(event));

    SendDiscoverService();
    m_bOpened = true;
    return true;
}

void CZavDataStrm::Stop() {
    if (std::shared_ptr<sys::Event> event = m_hEvent.load()) event->Set();
    if (m_hTimerThread != nullptr) {
        m_bTimerRun.store(false);
        WakeTimer();
        sys::JoinThread(m_hTimerThread);
        m_hTimerThread = nullptr;
    }
    if (m_hReceiverThread != nullptr) {
        m_bReceiverRun.store(false);
        m_Socket.Close();  // releases the pending receive
        sys::JoinThread(m_hReceiverThread);
        m_hReceiverThread = nullptr;
    }
    m_Socket.Close();
    ReleaseTimerWake();
    m_hEvent.store(nullptr);
    m_bOpened = false;
}

// ---- the timer thread ----

void CZavDataStrm::WakeTimer() {
    CPlainGuard guard(m_pLock.get());
    if (m_pTimerWake) m_pTimerWake->Set();
}

void CZavDataStrm::ReleaseTimerWake() {
    std::shared_ptr<sys::Event> wake;
    {
        CPlainGuard guard(m_pLock.get());
        wake = std::move(m_pTimerWake);
    }
}

uint32_t CZavDataStrm::TimerThread(void* stream) {
    try {
        static_cast<CZavDataStrm*>(stream)->TimerLoop();
    } catch (...) {
        // Nothing in a timer allocates; the thread ends normally whatever happens.
    }
    return 0;
}

// Gives the core the time when its next deadline comes, and no sooner: a
// datagram or a host's request that brings a deadline forward wakes the
// thread (AfterCoreCall). It also flushes the log lines left pending when
// they are due (ZavLogSetFlusher: the first line left pending wakes it),
// for as long as it runs: registered only while an operation ran, it
// would come and go with every small read, woken twice for each.
void CZavDataStrm::TimerLoop() {
    std::shared_ptr<sys::Event> wake;  // the link's, held while the thread runs
    {
        CPlainGuard guard(m_pLock.get());
        wake = m_pTimerWake;
    }
    ZavLogSetFlusher(true, wake.get());
    while (m_bTimerRun.load()) {
        zavcore::Micros wait;
        {
            CPlainGuard guard(m_pLock.get());
            const zavcore::Micros now = GetTimeUs();
            if (now >= m_Core.NextDeadline()) {
                m_Core.OnTimer(now);
                AfterCoreCall(m_timerBatch, false);
            }
            // Woken before the time it meant to wake (a deadline came earlier,
            // and may be gone again: a small read's quiet timer, its read
            // ended within microseconds), the thread keeps that time rather
            // than a later one or none; else every next read would wake it
            // again. At worst it wakes once for a deadline that went away.
            zavcore::Micros deadline = m_Core.NextDeadline();
            const zavcore::Micros meant = m_timerWakeAt.load(std::memory_order_relaxed);
            if (now < meant) deadline = std::min(deadline, meant);
            wait = deadline == zavcore::kNever ? zavcore::kNever : std::max<zavcore::Micros>(0, deadline - now);
            m_timerWakeAt.store(deadline, std::memory_order_relaxed);
        }
        CarryOut(m_timerBatch);
        // The log's own deadline, on the monotonic clock whatever drives ours.
        wait = std::min<zavcore::Micros>(wait, ZavLogFlushPending());
        if (link_testing::TimeDriven() && wait != zavcore::kNever) wait = std::min(wait, kDrivenClockLookUs);
        if (!m_bTimerRun.load()) break;
        if (wait > 0 && wake) wake->WaitMicros(wait == zavcore::kNever ? -1 : wait);
    }
    ZavLogSetFlusher(false, wake.get());
}
