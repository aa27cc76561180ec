// One simulated run: the real protocol core (zavcore::CLinkCore) against the
// simulated unit over the simulated network, on a virtual clock in one event
// queue, driven by a schedule of host operations, with the invariants
// checked as it goes and after every operation. A RunSpec is a whole run: the
// same spec gives the same run, event for event, on every platform.
//
//   RunSpec spec = RandomRun(seed);          // or one written by hand
//   RunResult result = Simulation(spec).Run();
//   for (const Violation& v : result.violations) ...
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <set>
#include <vector>

#include "link/core/core_driver.h"
#include "sim/events.h"
#include "sim/network.h"
#include "sim/random.h"
#include "sim/trace.h"
#include "sim/unit.h"
#include "store/block_array.h"

namespace sim {

struct HostParams {
    int32_t receiveBuffer = 8 << 20;  // bytes of datagrams the socket holds
    // What the system says the socket holds (0: the same): a host may
    // hold less than it reports.
    int32_t reportedBuffer = 0;
    int32_t datagramOverhead = 0;     // bytes each datagram costs beyond its length
    Micros receiveCost = 2;           // the receive thread's time per datagram
    Micros drainMean = Ms(2);         // mean time between the host's looks at the blocks
    double sendFailure = 0;           // chance a send fails (no buffer space, would block, port unreachable)
};

// Datagrams that answer nothing: unasked status replies (idle or busy)
// while a read or a summary request runs, and copies of the unit's earlier
// replies and data packets, some of them seconds old.
struct StrayParams {
    Micros mean = 0;     // mean time between two; 0: none
    Micros lateMax = 0;  // each comes up to this long after it is drawn
    double status = 0.3; // the share that are status replies
};

// One step of the host's schedule.
struct OpSpec {
    enum class Kind : uint8_t {
        Read,     // AccessData with nAccess (any kind but 3 and 6)
        Write,    // AccessData kind 3 with data
        Summary,  // AccessData kind 6
        Inject,   // a datagram as if from the unit (or `fromOther`) reaches the host
        Cancel,   // CancelCurrentOperation, whatever runs
    };
    Kind kind = Kind::Read;
    int32_t nAccess = 1;
    int64_t lba = 0;
    int64_t count = 0;
    uint16_t sectorSize = 512;
    // Started this long after the previous step ended; with `replace`, this
    // long after it started, while it may still run (AccessData replaces it;
    // an injected datagram reaches it, and the step after waits for its end).
    Micros gap = 0;
    bool replace = false;
    Micros cancelAfter = -1;    // the host cancels it this long after its start
    bool lbaFromStream = false; // lba (Inject: inject.lba) is an offset from the last data packet the host got
    Record inject{};            // Inject: the record, with `payload` behind it
    std::vector<uint8_t> payload;
    bool fromOther = false;     // Inject: from another address than the unit's
};

struct RunSpec {
    uint64_t seed = 0;
    int64_t diskSectors = 1024;
    std::vector<int64_t> badSectors;
    UnitParams unit;
    PathFaults toUnit;
    PathFaults toHost;
    HostParams host;
    StrayParams stray;
    std::vector<OpSpec> ops;
    bool keepTimeline = false;  // fill RunResult's unitGot and hostGot
    // Copies of one write chunk the unit may get from the host on a lossy
    // link: a handful, more where the link loses so much that a handful of
    // losses in a row is to be expected (see CopiesBound). On a link that
    // loses and reorders nothing: exactly one, however far or slow the unit.
    int maxCopies = 4;
    // A generous bound on an operation's virtual time, on top of its ideal
    // duration times `slack`.
    Micros boundBase = Ms(30000);
    int slack = 30;
    // A run that takes more events than this is cut short (a storm of
    // datagrams that would otherwise hold the runner for minutes).
    uint64_t maxEvents = 2'000'000;
};

struct Violation {
    uint64_t seed = 0;
    int op = -1;  // the step it concerns, -1 the run as a whole
    Micros at = 0;
    std::string what;
};

struct OpOutcome {
    enum class End : uint8_t { NotStarted, Running, Completed, Replaced, Stuck };
    End end = End::NotStarted;
    uint32_t result = 0;  // AccessData's (or Cancel's) return
    uint32_t code = 0;    // the status it ended with
    Micros startAt = -1;
    Micros endAt = -1;
    int64_t lba = 0;      // as sent (after lbaFromStream)
    int64_t unitsHanded = 0;  // units the core appended to the block queue
    int maxCopies = 0;        // a write: most copies of one chunk the unit got from the host
    int64_t requests = 0;     // datagrams the core sent while it ran
    bool cancelled = false;
};

struct RunStats {
    uint64_t events = 0;
    uint64_t coreCalls = 0;
    uint64_t sentToUnit = 0;
    uint64_t sentToHost = 0;
    uint64_t lost = 0;
    uint64_t overflowed = 0;
    uint64_t strays = 0;        // stray datagrams that reached the host
    uint64_t failedSends = 0;
    uint64_t restarts = 0;
    // Data a read took from a stray copy of a data packet of its own kind
    // (or of none) and range, sent before the sectors changed: nothing in
    // the protocol tells it from a fresh one. Counted here, not a violation.
    uint64_t staleTaken = 0;
    Micros endAt = 0;
};

// A datagram that is not a data packet, when it reached the unit or the
// host's core (and for the host, also what the unit sent when a cancel was
// asked for): the timeline a scenario checks its timing against.
struct Seen {
    Micros at;
    Record record;
};

struct RunResult {
    std::vector<OpOutcome> ops;
    std::vector<Violation> violations;
    RunStats stats;
    std::vector<Seen> unitGot;  // by the unit
    std::vector<Seen> hostGot;  // by the core, from the unit
};

class Simulation : private zavcore::CoreEffects, private UnitObserver {
public:
    explicit Simulation(const RunSpec& spec, FILE* trace = nullptr);
    ~Simulation() override;
    RunResult Run();

    // The unit as it is (for checks by a test once the run is over).
    const Unit& SimUnit() const { return *m_unit; }
    const zavcore::CLinkCore& Core() const { return *m_core; }

private:
    struct Op {
        OpSpec spec;
        OpOutcome out;
        std::vector<uint8_t> data;  // a write's data
        int64_t lba = 0;
        int64_t nextLba = 0;        // a read: the unit the next run must start with
        Micros bound = 0;
        uint16_t errorSeen = 0;     // a read: an error response to it that reached the core
        std::set<std::pair<int64_t, int64_t>> asked;  // the LBA and count of each of its requests
        int64_t requests = 0;       // datagrams the core sent while it ran
        int64_t strays = 0;         // stray datagrams that reached the core while it ran
        bool staleFed = false;      // a read: got a stray copy it cannot tell from fresh data
        bool ownDataSeen = false;  // a data packet sent since it began was taken
        // A read: the units the core has kept past its first missing one
        // (as its window keeps them), for the rule on what it asks again.
        std::vector<bool> held;
    };
    enum class Call : uint8_t { None, AccessData, Cancel, Datagram, Timer };

    // CoreEffects
    int Send(const sys::SockAddrIn& to, const uint8_t* datagram, int length) override;
    void AppendRun(const SectorRun& run, bool close) override;
    void CloseBlock() override;
    void Completed(uint32_t code) override;
    void Announced(const sys::SockAddrIn& from, const ZavInfo& info) override;
    // UnitObserver
    void BeforeDiskWrite(int64_t lba, int64_t count, uint16_t sectorSize, const uint8_t* data,
                         Micros now) override;

    void Dispatch(const Event& e);
    void ToHost(uint32_t slot);
    void HostReceive();
    void Step(int index);
    void StartOp(int index);
    void CancelOp(int index);
    void Watchdog(int index);
    void AfterCall(Call call, bool activeBefore);
    void EndOp(int index, OpOutcome::End end, uint32_t code);
    void ScheduleNext(int index);
    void Drain();
    void CheckCopies(int index);
    void Finish();
    Micros Bound(const Op& op) const;
    int64_t Datagrams(const Op& op) const;
    uint64_t m_maxEvents = 0;
    uint32_t CallCancel();
    bool LinkClean() const;
    int CopiesBound() const;
    void Violate(int op, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void ScheduleDrain();
    void Stray();
    void NoteHeld(const Record& r, size_t length);
    void CheckAsked(const Record& r);
    bool Disturbed() const;

    RunSpec m_spec;
    Trace m_trace;
    Rng m_hostRng;
    Rng m_faultRng;              // failed sends and strays
    uint32_t m_lastFailure = 0;  // the error of the last failed send
    EventQueue m_queue;
    DatagramPool m_pool;
    std::unique_ptr<Path> m_toUnit;
    std::unique_ptr<Path> m_toHost;
    std::unique_ptr<Unit> m_unit;
    std::unique_ptr<CZavDataBlockArray> m_blocks;
    std::unique_ptr<zavcore::CoreDriver> m_core;
    sys::SockAddrIn m_unitAddr{};
    sys::SockAddrIn m_otherAddr{};

    Micros m_now = 0;
    std::vector<Op> m_ops;
    int m_current = -1;          // the operation that runs, as the host sees it
    int m_lastWrite = -1;        // the write whose chunk copies the unit is counting
    Call m_call = Call::None;    // the core call in progress
    int m_replaced = -1;         // replaced by the AccessData call in progress
    std::vector<bool> m_scheduled;  // step i is in the queue (the last: the run's end)
    std::vector<bool> m_done;       // step i ran beside the operation before it
    int m_pendingEnd = -1;       // Completed during the call in progress
    uint32_t m_pendingCode = 0;
    bool m_bFinished = false;
    bool m_bDrainDue = false;

    // The host's receive buffer and thread.
    std::deque<uint32_t> m_rxQueue;
    int64_t m_rxBytes = 0;
    bool m_bRxDue = false;
    Micros m_rxFreeAt = 0;
    int64_t m_lastDataLba = 0;  // of the last data packet the host received

    // What the core appended and the host took, in order: the host checks
    // every block it takes against these.
    struct Handed {
        int64_t lba;
        int64_t count;
        uint32_t sectorSize;
    };
    std::deque<Handed> m_handed;
    int64_t m_nHanded = 0;
    int64_t m_nTaken = 0;

    // The bytes recent disk writes replaced: a data packet the unit sent
    // before a write reached its sectors may arrive after it, with what
    // the sectors held then.
    struct Overwritten {
        int64_t offset;  // in bytes
        std::vector<uint8_t> old;
    };
    std::deque<Overwritten> m_overwritten;
    // The chunks on the disk, by the write step they belong to: a copy of an
    // earlier step's chunk must not land on bytes a later step wrote.
    struct Written {
        int op;
        int64_t first, last;  // bytes [first, last)
    };
    std::vector<Written> m_written;
    bool HeldByDisk(int64_t offset, const uint8_t* data, size_t length, uint8_t mask) const;

    Micros m_minWriteRtt = 0;
    bool m_bRttReported = false;
    int m_nTimerSameInstant = 0;
    Micros m_lastTimerAt = -1;
    RunResult m_result;
};

}  // namespace sim
