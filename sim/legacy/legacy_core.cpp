// The link as it was before the protocol core (the stream object with its
// receive handling and supervision thread, taken from git history by
// check_old_link.sh) behind the core's interface, so that the simulation's
// scenarios can be run against the old behaviour and shown to fail there.
//
// The old code reads the clock, sleeps and sends on its socket; here its
// clock is the simulation's, its socket hands datagrams to CoreEffects, its
// supervision thread runs one 10 ms tick at a time when the simulation says
// so, and its receive thread's 300 ms pause holds up what it held up then:
// datagrams wait in the buffer, a host's call waits for the lock, and what
// is sent meanwhile leaves when the pause ends.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "link/core/link_core.h"
#include "link/log.h"
#include "link/stream.h"
#include "sys/event.h"
#include "sys/thread.h"

namespace legacy {
struct Hooks;
Hooks* g_hooks = nullptr;
thread_local bool t_bSupervisor = false;
}  // namespace legacy

namespace zavcore {

class Operation {
public:
    virtual ~Operation() = default;
};

namespace {
constexpr Micros kTick = Ms(10);
constexpr int64_t kEpochMs = 13000000000000;  // old timestamps are on the file-time epoch

class CountingEvent : public sys::Event {
public:
    void Set() override { ++sets; }
    void Wait(uint32_t) override {}
    int sets = 0;
};
}  // namespace

struct LinkContext {
    explicit LinkContext(CoreEffects& e) : fx(e) {}
    CoreEffects& fx;
    CZavDataStrm strm;
    std::shared_ptr<CountingEvent> event = std::make_shared<CountingEvent>();

    Micros now = 0;        // the simulation's time in the call
    Micros sleptTo = 0;    // the receive thread's pause ends then
    Micros nextTick = 0;
    struct Held {
        Micros at;
        sys::SockAddrIn addr;
        std::vector<uint8_t> bytes;
    };
    std::deque<Held> sends;     // sent during the pause: they leave when it ends
    std::deque<Held> received;  // arrived during it: handled when it ends

    // The supervision thread, one tick per turn.
    std::thread supervisor;
    std::mutex mutex;
    std::condition_variable cv;
    bool supervisorTurn = false;

    void Tick() {
        std::unique_lock<std::mutex> lock(mutex);
        supervisorTurn = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !supervisorTurn; });
    }
    // Called on the supervision thread at the end of its tick.
    void Park() {
        std::unique_lock<std::mutex> lock(mutex);
        supervisorTurn = false;
        cv.notify_all();
        cv.wait(lock, [&] { return supervisorTurn; });
    }
};

namespace {
LinkContext* g_ctx = nullptr;

int64_t VirtualMs() { return kEpochMs + (std::max(g_ctx->now, g_ctx->sleptTo)) / 1000; }
}  // namespace

}  // namespace zavcore

// ---- the old code's system services, bent onto the simulation ----

namespace sys {

class Thread {
public:
    std::thread thread;
};

Thread* StartThread(ThreadRoutine routine, void* arg) {
    auto* t = new Thread;
    t->thread = std::thread([=] { routine(arg); });
    return t;
}
void JoinThread(Thread* t) {
    if (!t) return;
    t->thread.join();
    delete t;
}
void Sleep(uint32_t ms) {
    if (legacy::t_bSupervisor) {
        zavcore::g_ctx->Park();
        return;
    }
    // The receive thread's pause: everything waits for its end.
    zavcore::LinkContext& c = *zavcore::g_ctx;
    c.sleptTo = std::max(c.now, c.sleptTo) + zavcore::Micros(ms) * 1000;
}
void SleepMicroseconds(uint32_t) {}
void NoteLibraryDetach(bool) {}
bool OtherThreadsEnded() { return false; }

UdpSocket::~UdpSocket() = default;
int UdpSocket::Open() { return 0; }
int UdpSocket::SetOption(SockOpt, int32_t) { return 0; }
int UdpSocket::GetOption(SockOpt, int32_t* v) {
    *v = 0;
    return 0;
}
int UdpSocket::Bind(const SockAddrIn&) { return 0; }
int UdpSocket::SendTo(const void* data, int length, const SockAddrIn& to) {
    zavcore::LinkContext& c = *zavcore::g_ctx;
    const auto* p = static_cast<const uint8_t*>(data);
    if (c.sleptTo > c.now)
        c.sends.push_back({c.sleptTo, to, std::vector<uint8_t>(p, p + length)});
    else
        c.fx.Send(to, p, length);
    return 0;
}
int UdpSocket::RecvFrom(void*, int, SockAddrIn*, int* error) {
    *error = kWsaEintr;
    return -1;
}
int UdpSocket::PollRecvFrom(void*, int, SockAddrIn*, int* error) {
    *error = kWsaEwouldblock;
    return -1;
}
void UdpSocket::Close() {}
int NetStartup() { return 0; }
void NetCleanup() {}
uint16_t HostToNet16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
uint16_t NetToHost16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
uint32_t InetAddr(const char*) { return kInaddrNone; }
void InetNtoa(uint32_t addr, char* out, unsigned size) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace sys

// ---- the core's interface on the old stream object ----

namespace zavcore {

namespace {
// Hands over the blocks the old queue closed, in runs of two units (so
// their status bytes travel), the last closing the block as it was closed.
void HandOverClosedBlocks(LinkContext& c) {
    while (const ZavDataBlock* b = c.strm.m_BlockArray.GetFirstBlock()) {
        const int64_t step = b->dwSectorSize == 1 ? b->qwCount : 2;
        for (int64_t i = 0; i < b->qwCount; i += step) {
            const int64_t n = std::min(step, b->qwCount - i);
            SectorRun run{b->qwLba + i, n, b->dwSectorSize, b->bStatus[i < 128 ? i : 0],
                          b->bStatus[i + 1 < 128 ? i + 1 : 0], b->bData + i * b->dwSectorSize};
            c.fx.AppendRun(run, i + n >= b->qwCount);
        }
        c.strm.m_BlockArray.RemoveFirstBlock();
    }
}

// What every entry does: the old code ran, now the world hears of it.
struct Entry {
    explicit Entry(LinkContext& c, Micros now) : ctx(c), sets(c.event->sets) {
        c.now = now;
    }
    ~Entry() {
        HandOverClosedBlocks(ctx);
        if (ctx.event->sets != sets) ctx.fx.Completed(ctx.strm.m_dwStatus.load());
    }
    LinkContext& ctx;
    int sets;
};
}  // namespace

CLinkCore::CLinkCore(CoreEffects& effects, uint16_t zavPortNet)
    : m_ctx(new LinkContext(effects)), m_wZavPortNet(zavPortNet) {
    g_ctx = m_ctx.get();
    link_testing::SetTimeSource(&VirtualMs);
    LinkContext& c = *m_ctx;
    c.strm.m_hEvent.store(c.event);
    c.strm.m_bSupervisorRun.store(true);
    std::unique_lock<std::mutex> lock(c.mutex);
    c.supervisorTurn = true;
    c.supervisor = std::thread([&c] {
        legacy::t_bSupervisor = true;
        CZavDataStrm::SupervisorThread(&c.strm);
    });
    c.cv.wait(lock, [&] { return !c.supervisorTurn; });  // parked after its first tick
}

CLinkCore::~CLinkCore() {
    LinkContext& c = *m_ctx;
    c.strm.m_bSupervisorRun.store(false);
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        c.supervisorTurn = true;
        c.cv.notify_all();
    }
    c.supervisor.join();
    link_testing::SetTimeSource(nullptr);
    g_ctx = nullptr;
}

void CLinkCore::SetReceiveBuffer(int32_t bytes) {
    m_ctx->strm.m_qwPieceBytes = std::clamp<int64_t>(bytes / 4, 64 << 10, kMaxPieceBytes);
}
void CLinkCore::Connect(const sys::SockAddrIn& unit) { m_ctx->strm.m_ZavAddr = unit; }
const sys::SockAddrIn& CLinkCore::Unit() const { return m_ctx->strm.m_ZavAddr; }

uint32_t CLinkCore::AccessData(const AccessRequest& r, Micros now) {
    Entry e(*m_ctx, now);
    return m_ctx->strm.AccessData(r.nAccess, r.wParam, r.qwLba, r.qwCount, r.wFlags, r.bParam, r.wSectorSize,
                                  r.pData);
}
uint32_t CLinkCore::Cancel(Micros now) {
    Entry e(*m_ctx, now);
    return m_ctx->strm.CancelCurrentOperation();
}
uint32_t CLinkCore::Discover(const sys::SockAddrIn&) { return 0; }

void CLinkCore::OnDatagram(const sys::SockAddrIn& from, const uint8_t* d, int length, Micros now) {
    LinkContext& c = *m_ctx;
    if (now < c.sleptTo) {
        c.received.push_back({now, from, std::vector<uint8_t>(d, d + length)});
        return;
    }
    Entry e(c, now);
    if (from.sin_port == m_wZavPortNet && length > 4 && d[0] == 2 && d[4] == 6)
        c.strm.HandleStrmDrvPkt(d, length, from);
}

void CLinkCore::OnTimer(Micros now) {
    LinkContext& c = *m_ctx;
    Entry e(c, now);
    if (now < c.sleptTo) return;
    while (!c.sends.empty() && c.sends.front().at <= now) {
        c.fx.Send(c.sends.front().addr, c.sends.front().bytes.data(), int(c.sends.front().bytes.size()));
        c.sends.pop_front();
    }
    // The datagrams that waited in the buffer, as the thread takes them.
    while (!c.received.empty() && c.sleptTo <= now) {
        LinkContext::Held h = std::move(c.received.front());
        c.received.pop_front();
        const uint8_t* d = h.bytes.data();
        if (h.addr.sin_port == m_wZavPortNet && h.bytes.size() > 4 && d[0] == 2 && d[4] == 6)
            c.strm.HandleStrmDrvPkt(d, int(h.bytes.size()), h.addr);
    }
    if (now >= c.nextTick && c.sleptTo <= now) {
        c.Tick();
        c.nextTick = (now / kTick + 1) * kTick;
    }
}

Micros CLinkCore::NextDeadline() const {
    const LinkContext& c = *m_ctx;
    Micros next = kNever;
    if (!c.sends.empty()) next = std::max(c.sends.front().at, c.sleptTo);
    if (!c.received.empty()) next = std::min(next, c.sleptTo);
    if (c.strm.IsActive()) next = std::min(next, std::max(c.nextTick, c.sleptTo));
    return next;
}

bool CLinkCore::Active() const { return m_ctx->strm.IsActive(); }
bool CLinkCore::DataFlowing() const { return false; }
bool CLinkCore::TakeReplySoon() { return false; }
StrmDrvPkt CLinkCore::CurrentRequest() const { return m_ctx->strm.m_CurPkt; }
int64_t CLinkCore::ExpectedLba() const { return m_ctx->strm.m_qwExpectedLba; }
int64_t CLinkCore::LastSentLba() const { return m_ctx->strm.m_qwLastSentLba; }
int64_t CLinkCore::PieceUnits() const { return 0; }
const SummaryMapEntry* CLinkCore::SummaryMap() const { return m_ctx->strm.m_pSummaryMap.get(); }

}  // namespace zavcore
