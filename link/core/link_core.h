// The protocol core of the link to the units: every rule of the requests,
// the replies and their timers, with no socket, thread, lock, sleep or clock
// inside. It is fed what happens (a host's request, a datagram, the passing
// of time) together with the time it happened, and queues what it decides
// in its output (link/core/output.h): the datagrams to send, the sector runs
// for the block queue, the start and end of an operation, its log lines.
// The driver takes the output after each call and carries it out, in
// order; each datagram's send is reported back (Sent), and only then does
// it count: it gets its number, and a request that starts or cancels an
// operation takes effect. NextDeadline says when it must next be given the
// time (OnTimer). What it does at any instant is a function of its inputs
// alone, so a test or the simulation can drive it one event at a time on a
// virtual clock (link/core/core_driver.h); the library's driver
// (link/stream.*) feeds it from the socket, its threads and the monotonic
// clock.
//
// Not thread-safe: the caller serialises every call.
#pragma once

#include <cstdint>
#include <memory>

#include "api/ZavAPI.h"
#include "link/core/output.h"
#include "link/core/timing.h"
#include "link/wire.h"
#include "store/block_array.h"
#include "sys/net_addr.h"

// Results the core gives of its own.
// AccessData for data with a negative count: refused before the host's
// buffer is read (ERROR_INVALID_PARAMETER).
constexpr uint32_t kResultInvalidCount = 87;
// AccessData with data of a sector size other than 512 and 1.
constexpr uint32_t kResultBadSectorSize = 12;
constexpr uint32_t kStatusCancelled = 3;
constexpr uint32_t kStatusActive = 4;

namespace zavcore {

// The eight arguments of AccessData.
struct AccessRequest {
    int32_t nAccess = 0;
    uint16_t wParam = 0;
    int64_t qwLba = 0;
    int64_t qwCount = 0;
    uint16_t wFlags = 0;
    uint8_t bParam = 0;
    uint16_t wSectorSize = 0;
    const uint8_t* pData = nullptr;
};

class Operation;
struct LinkContext;

// A running operation as tests see it.
struct OperationView {
    StrmDrvPkt current{};          // the current request, as it would be sent again
    const uint8_t* writeData = nullptr;  // a write's cursor
    int64_t writeRemaining = 0;    // ... and what is not yet acknowledged
    bool dataSeen = false;         // a read's flags
    bool allReceived = false;
    bool repeatRequested = false;
    Micros repeatAt = kNever;      // the silence timer
};

class CLinkCore {
public:
    // zavPortNet: the units' port (52293) in network byte order.
    explicit CLinkCore(uint16_t zavPortNet);
    ~CLinkCore();
    CLinkCore(const CLinkCore&) = delete;
    CLinkCore& operator=(const CLinkCore&) = delete;

    // A new link (the library opened): the status requests and their
    // numbers, the unit's measured profile, the piece sizing, the trail of
    // earlier operations and the timers start afresh. (Not while an
    // operation of the last link still runs: it goes on.)
    void ResetLink();
    // The receive buffer the system granted: sizes a read's pieces.
    void SetReceiveBuffer(int32_t bytes);
    // The unit every request goes to (ConnectToZAV); all zero before.
    void Connect(const sys::SockAddrIn& unit);
    const sys::SockAddrIn& Unit() const;

    // The host's requests. Each returns a result of its own (a request the
    // core refuses) or 0 with its datagram queued; then the export's result
    // is that datagram's send (Sent): the operation starts, or is
    // cancelled, only once it went out.
    uint32_t AccessData(const AccessRequest& request, Micros now);
    uint32_t Cancel(Micros now);
    uint32_t Discover(const sys::SockAddrIn& broadcast);

    // What the calls decided, in order (link/core/output.h); the driver
    // takes it after each call, or swaps it for an empty one.
    CoreOutput& Output() { return *m_out; }
    void SwapOutput(std::unique_ptr<CoreOutput>& empty);
    // The datagram `id` of the output went out (error 0) or could not be
    // sent (the Windows Sockets error): a datagram lost on the host.
    void Sent(uint32_t id, int error);
    // The block queue could not take the run at `lba` (no memory): what the
    // read handed over from there on is asked for again.
    void AppendFailed(int64_t lba);

    // One datagram as received (from any sender), and the passing of time.
    void OnDatagram(const sys::SockAddrIn& from, const uint8_t* datagram, int length, Micros now);
    void OnTimer(Micros now);
    // The earliest time at which OnTimer has something to do; kNever if none.
    Micros NextDeadline() const;

    // An operation runs (the active mark).
    bool Active() const;
    // For the driver's receive policy: a read's data flow in a stream that
    // has run a while without a break, and more are due (a short pause lets
    // datagrams gather); a write's chunk went out and its acknowledgement is
    // due at once (taken: reading clears it).
    bool DataFlowing() const;
    bool TakeReplySoon();

    // For tests: the current request as it would be sent again, the LBA the
    // next data packet should carry, the start of the last request logged,
    // whether a summary map is held and its entries (terminator included).
    StrmDrvPkt CurrentRequest() const;
    int64_t ExpectedLba() const;
    int64_t LastSentLba() const;
    int64_t PieceUnits() const;
    const SummaryMapEntry* SummaryMap() const;
    // For tests: the running operation (all zero when none runs), and the
    // state that outlives operations (link/core/operation.h).
    OperationView Inspect() const;
    LinkContext& Context() { return *m_ctx; }

private:
    void HandleStrmDrv(const uint8_t* datagram, int length, Micros now);
    void Finish(Micros now);
    void Start(Micros now);
    void CancelSent(Micros now);
    // The operation's timers, from its state, after every call.
    void Arm();

    std::unique_ptr<CoreOutput> m_out;
    std::unique_ptr<LinkContext> m_ctx;
    std::unique_ptr<Operation> m_op;  // null while none runs
    // The request of AccessData, queued: the operation it starts.
    struct PendingStart {
        bool pending;
        bool summary;  // a map request: the map held is dropped
        StrmDrvPkt pkt;
        const uint8_t* data;
        int64_t remaining;
    };
    PendingStart m_start{};
    uint16_t m_wZavPortNet;
};

}  // namespace zavcore
