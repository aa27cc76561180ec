// Stream object: construction, start-up, shutdown and the publication of an
// operation's end.
#include "link/stream.h"

#include <algorithm>
#include <cstring>

#include "link/log.h"
#include "sys/registry.h"

namespace {
constexpr int32_t kReceiveBufferBytes = 100000000;
constexpr uint16_t kLastLocalPort = 52395;
constexpr const char* kAdapterKey = "SOFTWARE\\Kelvoran\\QVR";
constexpr const char* kAdapterValue = "ZavNetworkAdapterIpAddress";
}  // namespace

CZavDataStrm::CZavDataStrm() : m_pLock(new CAutoCriticalSection) {}

CZavDataStrm::~CZavDataStrm() {
    if (m_bOpened) Stop();
    m_pLock.reset();
}

// The one read of the mark outside the lock; see below.
bool CZavDataStrm::IsActive() const NO_THREAD_SAFETY_ANALYSIS {
    // The active mark is read without the lock: acquire pairs with the
    // release in SetActiveMark, so a reader that sees it clear also sees the
    // status stored before it.
    return std::atomic_ref<const uint8_t>(m_CurPkt.bCmd).load(std::memory_order_acquire) != 0;
}

void CZavDataStrm::SetActiveMark(uint8_t bCmd) {
    std::atomic_ref<uint8_t>(m_CurPkt.bCmd).store(bCmd, std::memory_order_release);
}

uint32_t CZavDataStrm::GetStatus() {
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

void CZavDataStrm::CompleteOperation(uint32_t dwCode) {
    m_pLock->AssertHeld();
    m_dwStatus.store(dwCode, std::memory_order_relaxed);
    SetActiveMark(0);
    if (std::shared_ptr<sys::Event> event = m_hEvent.load()) event->Set();
}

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
        CLockGuard guard(m_pLock.get());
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
        // A piece of a read must fit the buffer with room to spare; the
        // size reported may be more than the system holds (Wine reports
        // what was asked for), hence the cap.
        m_qwPieceBytes = std::clamp<int64_t>(size / 4, 64 << 10, kMaxPieceBytes);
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

    m_bSupervisorRun.store(true);
    m_hSupervisorThread = sys::StartThread(&CZavDataStrm::SupervisorThread, this);
    if (m_hSupervisorThread == nullptr) {
        m_bSupervisorRun.store(false);
        m_Socket.Close();
        return false;
    }
    m_bReceiverRun.store(true);
    m_hReceiverThread = sys::StartThread(&CZavDataStrm::ReceiverThread, this);
    if (m_hReceiverThread == nullptr) {
        m_bReceiverRun.store(false);
        m_bSupervisorRun.store(false);
        sys::JoinThread(m_hSupervisorThread);
        m_hSupervisorThread = nullptr;
        m_Socket.Close();
        return false;
    }

    uint32_t lastError = 0;
    std::shared_ptr<sys::Event> event = sys::CreateAutoResetEvent(&lastError);
    if (!event) ZavLog("CreateEvent() failed with error %d\n", int(lastError));
    m_hEvent.store(std::move(event));

    SendDiscoverService();
    m_bOpened = true;
    return true;
}

void CZavDataStrm::Stop() {
    if (std::shared_ptr<sys::Event> event = m_hEvent.load()) event->Set();
    if (m_hSupervisorThread != nullptr) {
        m_bSupervisorRun.store(false);
        sys::JoinThread(m_hSupervisorThread);
        m_hSupervisorThread = nullptr;
    }
    if (m_hReceiverThread != nullptr) {
        m_bReceiverRun.store(false);
        m_Socket.Close();  // releases the pending receive
        sys::JoinThread(m_hReceiverThread);
        m_hReceiverThread = nullptr;
    }
    m_Socket.Close();
    m_hEvent.store(nullptr);
    m_bOpened = false;
}

int64_t CZavDataStrm::GetNumberOfZAVs() { return m_ZavArray.GetCount(); }

bool CZavDataStrm::GetZavInfo(uint32_t dwIndex, ZavInfo* pInfo) {
    return m_ZavArray.GetInfo(dwIndex, pInfo);
}

bool CZavDataStrm::ConnectToZAV(uint32_t dwIndex) {
    sys::SockAddrIn addr;
    if (!m_ZavArray.GetAddress(dwIndex, &addr)) return false;
    // Under the stream lock, so no request leaves with half an address.
    CLockGuard guard(m_pLock.get());
    m_ZavAddr = addr;
    return true;
}
