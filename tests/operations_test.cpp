// Whole operations through the exports against a scripted unit: reads that
// stream into the block queue (in order, with gaps and reordering, with a
// failed block allocation), the unit's responses and status replies, writes
// in acknowledged chunks, the summary map, malformed replies, and the host's
// view through GetStatus, WaitForStatusChange and the block exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <limits>
#include <vector>

#include "api/ZavAPI.h"
#include "api/global.h"
#include "link/core/operation.h"
#include "link/stream.h"
#include "store/block_array.h"
#include "store/locks.h"
#include "tests/support/capture.h"
#include "tests/support/test_unit.h"

// Every allocation of this program is counted while g_bCountAllocations is
// set: the tests below check that the library's per-datagram path allocates
// nothing but the blocks that hold the host's data.
namespace {
constexpr size_t kBlockSized = sizeof(ZavDataBlock);
std::atomic<bool> g_bCountAllocations{false};
std::atomic<int64_t> g_nSmallAllocations{0};
std::atomic<int64_t> g_nBlockAllocations{0};
thread_local bool t_bUncounted = false;  // the test's own thread

[[maybe_unused]] void* CountedAllocation(size_t size) {
    if (g_bCountAllocations.load(std::memory_order_relaxed) && !t_bUncounted)
        (size >= kBlockSized ? g_nBlockAllocations : g_nSmallAllocations)
            .fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

// AddressSanitizer brings operator new and delete of its own, which this
// program cannot replace consistently; there the counts are not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocationsCounted = false;
#else
constexpr bool kAllocationsCounted = true;
void* operator new(size_t size) { return CountedAllocation(size); }
void* operator new[](size_t size) { return CountedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

using namespace zavtest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int32_t kRead = 1;  // any access kind but 3 and 6 is a read
constexpr uint8_t kCmdStatus = 1;
constexpr uint8_t kCmdAccess = 2;
constexpr uint8_t kCmdCancel = 5;
constexpr const char* kUnitAddress = "127.0.0.50";
// A datagram the library only logs; tests send it behind others and wait
// for its line to know that everything before it has been handled.
constexpr uint8_t kMarkerCmd = 0xEE;
constexpr const char* kMarkerLine = "\nUnknown StrmDrvPkt_bCmd: 238\n";
constexpr const char* kStatusRequestLine = "\nSent Status request to 127.0.0.50\n";

CZavDataStrm& Strm() { return TheZavDataStrm(); }

StrmDrvPkt CurPkt() {
    return Strm().WithCore([](zavcore::CLinkCore& c) { return c.CurrentRequest(); });
}
// The current request's LBA and count, by value (the record is packed).
int64_t CurLba() { return int64_t{CurPkt().qwLba}; }
int64_t CurCount() { return int64_t{CurPkt().qwCount}; }
int64_t ExpectedLba() {
    return Strm().WithCore([](zavcore::CLinkCore& c) { return c.ExpectedLba(); });
}
int64_t LastSentLba() {
    return Strm().WithCore([](zavcore::CLinkCore& c) { return c.LastSentLba(); });
}
bool Active() { return Strm().IsActive(); }
zavcore::OperationView View() {
    return Strm().WithCore([](zavcore::CLinkCore& c) { return c.Inspect(); });
}
// Runs f on the state the core keeps across operations, under the lock.
template <class F>
auto Ctx(F f) {
    return Strm().WithCore([&](zavcore::CLinkCore& c) { return f(c.Context()); });
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
    const auto end = Clock::now() + milliseconds(timeoutMs);
    while (!pred()) {
        if (Clock::now() > end) return false;
        SleepMs(1);
    }
    return true;
}

std::string Fmt(const char* format, long long value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
std::string Fmt2(const char* format, long long a, long long b) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}
std::string ResponseLine(int error) {
    return Fmt("\nStrmPktCmd_AccessData Response Error: %lld\n", error);
}
std::string CompletedLine(int error) {
    return Fmt("\nOperation is completed. Error: %lld\n", error);
}
std::string RLine(int64_t lba, int64_t expected) {
    return Fmt2("R=%lld(exp:%lld); ", lba, expected);
}
std::string SLine(int64_t lba) { return Fmt("\nS=%lld; ", lba); }
const std::string kAllReceived = "\nAll AccessData LBAs have been received.\n";

// Status byte the tests' unit gives the sector at `lba`.
uint8_t StatusOf(int64_t lba) { return uint8_t(uint64_t(lba) * 7 + 1); }

// A data packet of `count` sectors of 512 bytes with the sectors' status bytes.
Bytes Packet(int64_t lba, int64_t count = 2) {
    return DataPacket(lba, count, 512, StatusOf(lba), StatusOf(int64_t(uint64_t(lba) + 1)));
}

// Checks a block against the tests' sector contents: `count` sectors of 512
// bytes from `lba`, each with its status byte (unless statuses is false).
testing::AssertionResult BlockHolds(const ZavDataBlock* b, int64_t lba, int64_t count,
                                    bool statuses = true) {
    if (b == nullptr) return testing::AssertionFailure() << "no block";
    if (b->qwLba != lba || b->qwCount != count || b->dwSectorSize != 512)
        return testing::AssertionFailure()
               << "block " << b->qwLba << "+" << b->qwCount << " of " << b->dwSectorSize
               << " bytes, expected " << lba << "+" << count << " of 512";
    for (int64_t u = 0; u < count; ++u) {
        const int64_t at = int64_t(uint64_t(lba) + uint64_t(u));  // may wrap
        if (statuses && b->bStatus[u] != StatusOf(at))
            return testing::AssertionFailure() << "status of sector " << at;
        const uint8_t* sector = b->bData + u * 512;
        for (size_t i = 0; i < 512; ++i)
            if (sector[i] != PatternByte(at, i))
                return testing::AssertionFailure() << "byte " << i << " of sector " << at;
    }
    return testing::AssertionSuccess();
}

// The first `length` bytes of a datagram.
Bytes Cut(Bytes b, size_t length) {
    b.resize(length);
    return b;
}
// A datagram with an 8-byte little-endian field replaced.
Bytes With64(Bytes b, size_t at, uint64_t v) {
    PutLe(b, at, v, 8);
    return b;
}
Bytes With16(Bytes b, size_t at, uint16_t v) {
    PutLe(b, at, v, 2);
    return b;
}
Bytes WithCmd(Bytes b, uint8_t cmd) {
    b[7] = cmd;
    return b;
}
// A datagram the library logs as unknown, full of summary-map entries: sent
// first, it leaves plausible bytes in the receive buffer behind a shorter
// datagram, so anything read beyond the received bytes would show.
Bytes MapFiller() {
    std::vector<std::pair<int64_t, uint8_t>> entries(150, {9, 0x99});
    return WithCmd(SummaryMap(entries), 0x77);
}

// Answers the library's repeats (requests with StrmPktFlag_Continued) like a
// unit: the requested sectors in packets of two, then the access response.
void ServeRepeats(TestUnit& u, const Datagram& d) {
    if (!d.IsStrm() || d.Cmd() != kCmdAccess || !(d.Flags() & StrmPktFlag_Continued)) return;
    const int64_t end = d.Lba() + d.Count();
    for (int64_t lba = d.Lba(); lba < end; lba += 2) u.Send(Packet(lba, std::min<int64_t>(2, end - lba)));
    u.Send(Reply(kCmdAccess, 0));
}

// A unit serving a read over a lossy link. Every AccessData request, the
// first and each repeat (which asks for the rest of the range), replaces
// what it is streaming, as a real unit does; it streams the requested
// sectors in packets of two and then the access response. A seeded
// generator loses some packets and swaps others with their successor (never
// the last two of the range, so every loss shows as a break in the
// sequence). The first packet of an answer always arrives: the library asks
// once per break, and the answer to that one request must start the
// sequence again. Status requests get "busy" (state 2) while it streams and
// "ready" (state 1) while it has nothing to do, which makes the library ask
// again should the network have lost more than the unit did.
class LossyReadServer {
public:
    void Start(TestUnit& unit, uint32_t seed, int impairedPerMille) {
        m_rng.seed(seed);
        m_impaired = impairedPerMille;
        m_thread = std::thread([this, &unit] { Run(unit); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    // The unit's responder.
    void OnDatagram(TestUnit& u, const Datagram& d) {
        if (!d.IsStrm()) return;
        if (d.Cmd() == kCmdStatus) {
            bool streaming;
            {
                // A request taken but not yet served keeps the unit busy
                // too: units answer their requests in order.
                std::lock_guard<std::mutex> g(m_mutex);
                streaming = m_streaming || m_generation != m_served;
            }
            u.Send(Reply(kCmdStatus, 0, streaming ? 2 : 1));
        }
        if (d.Cmd() != kCmdAccess) return;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_lba = d.Lba();
            m_count = d.Count();
            ++m_generation;
        }
        m_cv.notify_all();
    }

private:
    void Run(TestUnit& unit) {
        uint64_t served = 0;
        for (;;) {
            int64_t first = 0, count = 0;
            {
                std::unique_lock<std::mutex> g(m_mutex);
                m_streaming = false;
                m_cv.wait(g, [&] { return m_stop || m_generation != served; });
                if (m_stop) return;
                served = m_served = m_generation;
                first = m_lba;
                count = m_count;
                m_streaming = true;
            }
            if (Stream(unit, first, first + count, served)) unit.Send(Reply(kCmdAccess, 0));
        }
    }
    // Streams [first, end); false when a new request or Stop cut it short.
    bool Stream(TestUnit& unit, int64_t first, int64_t end, uint64_t generation) {
        std::optional<Bytes> held;  // a packet that goes out behind the next one
        int sent = 0;
        for (int64_t lba = first; lba < end; lba += 2) {
            {
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_stop || m_generation != generation) return false;
            }
            Bytes p = Packet(lba, std::min<int64_t>(2, end - lba));
            const bool untouched = lba == first || lba + 4 >= end;
            const int roll = untouched ? 1000 : int(m_rng() % 1000);
            if (roll < m_impaired / 2) continue;  // lost
            if (roll < m_impaired && !held) {
                held = std::move(p);
                continue;
            }
            unit.Send(p);
            if (held) {
                unit.Send(*held);
                held.reset();
            }
            // Paced, so the host's socket buffer never overflows.
            if (++sent % 16 == 0) SleepMs(1);
        }
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int64_t m_lba = 0;
    int64_t m_count = 0;
    uint64_t m_generation = 0;
    uint64_t m_served = 0;
    bool m_stop = false;
    bool m_streaming = false;
    std::mt19937 m_rng;  // streaming thread only
    int m_impaired = 0;
    std::thread m_thread;
};

class Operations : public testing::Test {
protected:
    virtual bool FakeTime() const { return true; }

    void SetUp() override {
        // With a clock that stands still, the supervision thread sends one
        // Status request at the start of an operation and no timed repeat
        // until the test moves the clock.
        if (FakeTime()) clock.emplace();
        store_testing::FailNextBlockAllocations(0);
        // Each test opens a link of its own: nothing an earlier test's link
        // measured or left unanswered is kept (the clock starts where the
        // last test's did, and each test's unit is a unit of its own at the
        // same address).
        ASSERT_EQ(Open(), 1);
        // The unit may be listed from an earlier test; its line shows that
        // this announcement has been handled.
        unit.Send(Announcement("ZAV-OPS", "operations unit", "disk", "none"));
        ASSERT_TRUE(log.WaitFor("ZAV-OPS operations unit\n   Source: disk none\n")) << log.Text();
        uint32_t index = 0;
        ASSERT_TRUE(WaitFor([&] { return FindUnit(&index); }));
        ASSERT_EQ(ConnectToZAV(index), 1);
        RemoveAllBlocks();
        log.Clear();
        unit.Clear();
    }

    void TearDown() override {
        server.Stop();
        unit.SetResponder(nullptr);
        if (GetStatus() == kStatusActive) CancelCurrentOperation();
        Close();
        RemoveAllBlocks();
        store_testing::FailNextBlockAllocations(0);
    }

    bool FindUnit(uint32_t* index) {
        const int64_t n = GetNumberOfZAVs();
        for (int64_t i = 0; i < n; ++i) {
            sys::SockAddrIn a{};
            if (Strm().Devices().GetAddress(uint32_t(i), &a) && a.sin_addr == unit.Address()) {
                *index = uint32_t(i);
                return true;
            }
        }
        return false;
    }

    // The library's lines without the supervision thread's Status requests
    // (their moment is the thread's) and without the tests' markers.
    std::string Log() {
        std::string text = log.Text();
        for (const char* drop : {kStatusRequestLine, kMarkerLine}) {
            const std::string needle(drop);
            for (size_t at; (at = text.find(needle)) != std::string::npos;) text.erase(at, needle.size());
        }
        return text;
    }

    // Starts an operation without data and waits until the unit has it.
    void Start(int64_t lba, int64_t count, int32_t access = kRead) {
        const size_t before = unit.ReceivedStrm(kCmdAccess).size();
        ASSERT_EQ(AccessData(access, 0, lba, count, 0, 0, 512, nullptr), 0u) << log.Text();
        ASSERT_TRUE(unit.WaitForCount(kCmdAccess, before + 1));
    }

    // Returns once the library has handled every datagram the unit sent
    // before this call.
    void SyncReceive() {
        const size_t seen = log.Count(kMarkerLine);
        unit.Send(Reply(kMarkerCmd));
        ASSERT_TRUE(WaitFor([&] { return log.Count(kMarkerLine) > seen; })) << log.Text();
    }

    // Waits for the operation's end, moving the clock on by 300 ms whenever
    // nothing has reached the unit for 20 ms (the library waits for its
    // status requests or for late replies).
    // Packets past a gap wait in the window while the stream runs on; the
    // gap is asked for once the stream has ended: here, with the unit's
    // response (a success, with units missing).
    void EndTheStream() {
        SyncReceive();
        unit.Send(Reply(kCmdAccess, 0));
    }

    void RunToTheEnd() {
        size_t seen = 0;
        for (int step = 0; Active(); ++step) {
            ASSERT_LT(step, 200) << "the operation does not end; " << log.Text();
            SleepMs(20);
            const size_t now = unit.Received().size();
            if (now == seen) clock->Advance(300);
            seen = now;
        }
        ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    }

    void WaitForCurLba(int64_t lba) {
        ASSERT_TRUE(WaitFor([&] { return CurLba() == lba; }))
            << "current LBA " << CurLba() << ", expected " << lba;
    }

    // Waits until the operation has ended and the reply that ended it has
    // been handled to its last line (the handler holds the stream lock).
    void WaitForEnd(int timeoutMs = 5000) {
        ASSERT_TRUE(WaitFor([] { return !Active(); }, timeoutMs)) << log.Text();
        Strm().Settle();
    }

    // Number of AccessData requests the library has sent so far, counted
    // behind a Cancel request (which ends a running operation): whatever
    // the library sent before reaches the unit before the Cancel.
    size_t AccessRequestsBehindCancel() {
        SyncReceive();
        const size_t cancels = unit.ReceivedStrm(kCmdCancel).size();
        EXPECT_EQ(CancelCurrentOperation(), 0u);
        EXPECT_TRUE(unit.WaitForCount(kCmdCancel, cancels + 1));
        return unit.ReceivedStrm(kCmdAccess).size();
    }

    // Takes every closed block off the queue, checking that the blocks
    // continue one another from *next; returns false at the first mismatch.
    // `sizes` collects the blocks' unit counts.
    bool Drain(int64_t* next, std::vector<int64_t>* sizes = nullptr) {
        while (const ZavDataBlock* b = GetFirstBlock()) {
            const int64_t count = b->qwCount;
            EXPECT_TRUE(BlockHolds(b, *next, count));
            if (b->qwLba != *next || count < 1) return false;
            *next += count;
            if (sizes) sizes->push_back(count);
            RemoveFirstBlock();
        }
        return true;
    }

    LogCapture log;
    std::optional<FakeClock> clock;
    LossyReadServer server;
    std::vector<uint8_t> writeData;  // host data of a write; outlives the unit's thread
    TestUnit unit{kUnitAddress};
};

class OperationsRealTime : public Operations {
protected:
    bool FakeTime() const override { return false; }
};

// ---------------------------------------------------------------- reads

TEST_F(Operations, ReadOfFourSectorsInTwoPackets) {
    const int64_t base = ExpectedLba();  // in sequence with the unit's stream: no R line
    ASSERT_NO_FATAL_FAILURE(Start(base, 4));
    log.Clear();

    unit.Send(DataPacket(base, 2, 512, 0x11, 0x12));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 2));
    EXPECT_EQ(CurCount(), 2);
    EXPECT_EQ(GetNumberOfBlocks(), 0) << "appended without closing the block";
    EXPECT_EQ(Log(), "");

    unit.Send(DataPacket(base + 2, 2, 512, 0x13, 0x14));
    ASSERT_TRUE(log.WaitFor(kAllReceived));
    EXPECT_EQ(GetNumberOfBlocks(), 1) << "the packet carrying the missing units closes it";
    EXPECT_TRUE(Active());

    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    EXPECT_EQ(Log(), kAllReceived + ResponseLine(0) + "SaveEnd; " + CompletedLine(0));

    ASSERT_EQ(GetNumberOfBlocks(), 1);
    const ZavDataBlock* b = GetFirstBlock();
    EXPECT_TRUE(BlockHolds(b, base, 4, false));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(b->bStatus, b->bStatus + 5),
              (std::vector<uint8_t>{0x11, 0x12, 0x13, 0x14, 0}));
}

// The record lookup of a listed unit without a place for the record finds
// nothing (and writes nowhere); with one it finds the unit.
TEST_F(Operations, GetZavInfoWithoutARecordFindsNothing) {
    uint32_t index = 0;
    ASSERT_TRUE(FindUnit(&index));
    EXPECT_EQ(GetZavInfo(index, nullptr), 0);
    ZavInfo info{};
    EXPECT_EQ(GetZavInfo(index, &info), 1);
    EXPECT_STREQ(info.szZavText1, "ZAV-OPS");
}

// While no operation is active a data packet only moves the LBA the library
// expects next: it prints "." (and the R line when it is out of that
// sequence), and its data are not stored.
TEST_F(Operations, DataWithoutOperationOnlyFollowsTheStream) {
    const int64_t e = ExpectedLba();
    struct Step {
        int64_t lba;
        int64_t count;
        std::string line;
    };
    const Step steps[] = {
        {e + 1000, 2, RLine(e + 1000, e) + "."},
        {e + 1002, 3, "."},
        {e + 7, 1, RLine(e + 7, e + 1005) + "."},
    };
    for (const Step& s : steps) {
        log.Clear();
        unit.Send(Packet(s.lba, s.count));
        ASSERT_NO_FATAL_FAILURE(SyncReceive());
        EXPECT_EQ(Log(), s.line);
        EXPECT_EQ(ExpectedLba(), s.lba + s.count);
    }
    EXPECT_FALSE(Active());
    Strm().Blocks().CloseBlock();  // closes the open block only if it holds units
    EXPECT_EQ(GetNumberOfBlocks(), 0);
}

// Packets past a gap wait in the read's window for the gap to be filled:
// a late packet (the network reordered it) fills it and all of them go to
// the host in order, without a request. A gap that nothing filled by the
// stream's end is asked for alone (with no rate measured, nothing held is
// worth sending again); the answer's copies of packets already held are
// dropped.
TEST_F(Operations, PacketsPastAGapWaitForItAndTheGapAsksWhenNotFilled) {
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 20));
    unit.Send(Packet(base + 2));  // past the gap at base: kept
    unit.Send(Packet(base + 6));  // past another at base + 4: kept
    unit.Send(Packet(base));      // late: fills the first gap
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 4));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), 1u) << "no request for a reordered packet";

    EndTheStream();  // nothing filled base + 4
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 2));
    const Datagram repeat = unit.ReceivedStrm(kCmdAccess).back();
    EXPECT_EQ(repeat.Lba(), base + 4);
    EXPECT_EQ(repeat.Count(), 2) << "the hole alone";
    EXPECT_TRUE(repeat.Flags() & StrmPktFlag_Continued);
    unit.Send(Packet(base + 4));  // the answer fills it; base + 6 follows from the window
    unit.Send(Packet(base + 6));  // the answer's copy of a held packet
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 8));
    for (int64_t lba = base + 8; lba < base + 20; lba += 2) unit.Send(Packet(lba));
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), 2u);
    int64_t next = base;
    EXPECT_TRUE(Drain(&next));
    EXPECT_EQ(next, base + 20) << "each sector once, in order";
}

// After a repeat the library asks for the rest a piece at a time, each
// piece small enough for the socket's buffer: a unit faster than the host
// then fills the buffer with one piece, not with data that can only be
// dropped. The response of a piece whose data are all in asks for the next.
// A piece's error does not end the read: the read ends with the last
// response's error, else with the first error a piece reported, else with
// 0 (a code of 4 only says the unit was still sending). Every sector
// arrives once.
struct PieceCodes {
    const char* name;
    uint16_t first, second, last;  // the three pieces' responses
    uint32_t result;
};
void PrintTo(const PieceCodes& c, std::ostream* os) { *os << c.name; }

class Pieces : public Operations, public testing::WithParamInterface<PieceCodes> {};

TEST_P(Pieces, AreAskedForOneByOneAfterARepeat) {
    const PieceCodes& c = GetParam();
    const int64_t base = ExpectedLba();
    // Pieces of 8 sectors that do not grow (the unit's framing not known).
    Ctx([](zavcore::LinkContext& x) { x.framingUnits = 0; return x.pieceBytes = x.maxPieceBytes = 8 * 512; });
    ASSERT_NO_FATAL_FAILURE(Start(base, 20));

    unit.Send(Packet(base + 18));  // all but the last lost: a piece from base
    EndTheStream();
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 2));
    for (int64_t lba = base; lba < base + 8; lba += 2) unit.Send(Packet(lba));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 8));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), 2u) << "the next piece waits for the response";

    unit.Send(Reply(kCmdAccess, c.first));  // the piece's response: the next piece
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 3));
    for (int64_t lba = base + 8; lba < base + 16; lba += 2) unit.Send(Packet(lba));
    unit.Send(Reply(kCmdAccess, c.second));
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 4));
    unit.Send(Packet(base + 16));  // up to the packet held: the rest follows from the window
    unit.Send(Reply(kCmdAccess, c.last));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), c.result);

    const auto requests = unit.ReceivedStrm(kCmdAccess);
    ASSERT_EQ(requests.size(), 4u);
    const int64_t lbas[] = {base, base, base + 8, base + 16};
    const int64_t counts[] = {20, 8, 8, 2};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].Lba(), lbas[i]) << i;
        EXPECT_EQ(requests[i].Count(), counts[i]) << i;
        EXPECT_EQ((requests[i].Flags() & StrmPktFlag_Continued) != 0, i > 0) << i;
    }
    int64_t next = base;
    EXPECT_TRUE(Drain(&next));
    EXPECT_EQ(next, base + 20);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Pieces,
    testing::Values(PieceCodes{"AllSucceed", 0, 0, 0, 0},
                    PieceCodes{"AFourIsNoResult", 4, 0, 0, 0},
                    PieceCodes{"AnEarlierErrorOutweighsLaterCodes", 4, 0x0104, 0, 0x0104},
                    PieceCodes{"TheLastErrorEndsIt", 0x0104, 0, 0x0200, 0x0200}),
    [](const testing::TestParamInfo<PieceCodes>& i) { return std::string(i.param.name); });

// What is lost at a piece's end shows no break. A response while some of
// the piece is missing asks for its rest once, at once; a lost response of
// a complete piece is made good by the supervision thread after 20 ms; and
// after 50 ms without any datagram a Status request asks the unit whether
// it is idle, whose answer (1) sends the request again.
TEST_F(Operations, LossesAtAPiecesEndAreMadeGoodSoon) {
    const int64_t base = ExpectedLba();
    // Pieces of 8 sectors that do not grow (the unit's framing not known).
    Ctx([](zavcore::LinkContext& x) { x.framingUnits = 0; return x.pieceBytes = x.maxPieceBytes = 8 * 512; });
    ASSERT_NO_FATAL_FAILURE(Start(base, 40));
    unit.Send(Packet(base + 2));
    EndTheStream();
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 2));
    const auto last = [&] { return unit.ReceivedStrm(kCmdAccess).back(); };

    // The piece's last packet is lost: its response asks once for a piece
    // from the first missing sector.
    for (int64_t lba = base; lba < base + 6; lba += 2) unit.Send(Packet(lba));
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 3));
    unit.Send(Reply(kCmdAccess, 0));  // no progress since: nothing more
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), 3u);
    EXPECT_EQ(last().Lba(), base + 6);
    EXPECT_EQ(last().Count(), 8);

    // Complete, but its response is lost: the next piece 20 ms later.
    for (int64_t lba = base + 6; lba < base + 14; lba += 2) unit.Send(Packet(lba));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 14));
    SleepMs(50);
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), 3u);
    clock->Advance(21);
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 4));
    EXPECT_EQ(last().Lba(), base + 14);
    EXPECT_EQ(last().Count(), 8);

    // The whole answer is lost: silence, one Status request, and "idle".
    SleepMs(50);  // the supervision thread takes the last datagram's time
    const size_t statuses = unit.ReceivedStrm(kCmdStatus).size();
    clock->Advance(49);
    SleepMs(50);
    EXPECT_EQ(unit.ReceivedStrm(kCmdStatus).size(), statuses);
    clock->Advance(1);
    ASSERT_TRUE(unit.WaitForCount(kCmdStatus, statuses + 1));
    SleepMs(50);
    EXPECT_EQ(unit.ReceivedStrm(kCmdStatus).size(), statuses + 1) << "one per silence";
    unit.Send(Reply(kCmdStatus, 0, 1));
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 5));
    EXPECT_EQ(last().Lba(), base + 14);
    EXPECT_EQ(last().Count(), 8);
    EXPECT_TRUE(Active());
}

// While a read's stream runs, the receive thread may pause for datagrams to
// gather, but only once the stream has run a while without a break: a
// pause right after one would delay the next repeat while the unit streams
// on. It never pauses once all that was asked for is in.
TEST_F(Operations, DatagramsGatherOnlyInAStreamWithoutARecentBreak) {
    const int64_t base = ExpectedLba() + 64;  // the first packet is a break
    const int64_t n = zavcore::kGatherAfterDatagrams;  // packets of two sectors
    ASSERT_NO_FATAL_FAILURE(Start(base, 2 * (2 * n + 1)));
    const auto flowingAt = [&](int64_t lba) {
        WaitForCurLba(lba);
        return Strm().WithCore([](zavcore::CLinkCore& c) { return c.DataFlowing(); });
    };
    for (int64_t i = 0; i < n - 1; ++i) unit.Send(Packet(base + 2 * i));
    EXPECT_FALSE(flowingAt(base + 2 * (n - 1))) << "too soon";
    unit.Send(Packet(base + 2 * (n - 1)));
    EXPECT_TRUE(flowingAt(base + 2 * n));

    unit.Send(Packet(base + 2 * n + 2));  // one lost: a break, kept past the gap
    EndTheStream();
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 2));
    EXPECT_FALSE(flowingAt(base + 2 * n));
    unit.Send(Packet(base + 2 * n));  // the unit's answer, and the packet kept
    EXPECT_FALSE(flowingAt(base + 2 * n + 4)) << "the count starts again";
    for (int64_t i = n + 1; i < 2 * n + 1; ++i) unit.Send(Packet(base + 2 * i));
    EXPECT_FALSE(flowingAt(base + 2 * (2 * n + 1))) << "all is in";

    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    int64_t next = base;
    EXPECT_TRUE(Drain(&next));
    EXPECT_EQ(next, base + 2 * (2 * n + 1));
}

// LBAs near the end of the signed 64-bit range: the LBA expected next and
// the first missing one wrap around instead of overflowing, with or without
// an operation, and the sectors on both sides of the wrap form one block.
TEST_F(Operations, LbaArithmeticWrapsAtTheEndOfTheRange) {
    constexpr int64_t kMax = INT64_MAX;
    log.Clear();
    unit.Send(Packet(kMax, 2));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(ExpectedLba(), INT64_MIN + 1);

    ASSERT_NO_FATAL_FAILURE(Start(kMax - 1, 4));
    unit.Send(Packet(kMax - 1, 2));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(INT64_MIN));
    unit.Send(Packet(INT64_MIN, 2));
    ASSERT_TRUE(log.WaitFor(kAllReceived));
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    EXPECT_EQ(ExpectedLba(), INT64_MIN + 2);
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    const ZavDataBlock* b = GetFirstBlock();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->qwLba, kMax - 1);
    EXPECT_EQ(b->qwCount, 4);
    Ctx([](zavcore::LinkContext& x) { return x.expectedLba = 0; });  // for the tests after
}

// A packet behind the first missing sector (a duplicate, or one the network
// held back) carries only sectors already stored: dropped without a repeat,
// which would only restart the unit behind its own stream.
TEST_F(Operations, PacketBehindTheFirstMissingAsksNothing) {
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 8));
    unit.Send(Packet(base));
    unit.Send(Packet(base + 2));
    unit.Send(Packet(base + 2));  // duplicate
    unit.Send(Packet(base));      // held back
    unit.Send(Packet(base + 4));  // in sequence again
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 6));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(AccessRequestsBehindCancel(), 1u) << "only the first request";
    Strm().Blocks().CloseBlock();
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_TRUE(BlockHolds(GetFirstBlock(), base, 6)) << "each sector once";
}

// Idle status replies that answer no Status request of the read, among its
// data: the read neither asks again nor ends early; it ends with its
// response and every sector.
TEST_F(Operations, UnaskedIdleStatusRepliesDuringAStreamChangeNothing) {
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 400));
    ASSERT_TRUE(unit.WaitForCount(kCmdStatus, 1));  // the operation's first poll
    unit.Send(Reply(kCmdStatus, 0, 2));
    for (int64_t lba = base; lba < base + 400; lba += 2) {
        unit.Send(Packet(lba));
        if ((lba - base) % 20 == 10) unit.Send(Reply(kCmdStatus, 0, 1));
    }
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), 1u) << "the read was asked for again";
    int64_t next = base;
    EXPECT_TRUE(Drain(&next));
    EXPECT_EQ(next, base + 400);
}

// A unit that sends more than it was asked for: the counts move as for any
// packet in sequence, but no unit past the end of the range reaches a block.
TEST_F(Operations, PacketCarryingMoreThanMissingEndsTheCountSilentlyAndStoresOnlyTheRange) {
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 2));
    log.Clear();

    unit.Send(Packet(base, 3));  // three sectors: the most a datagram holds
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 3));
    EXPECT_EQ(CurCount(), -1);
    EXPECT_TRUE(View().allReceived);
    EXPECT_EQ(GetNumberOfBlocks(), 1) << "the two missing units are stored, and that closes the block";

    unit.Send(Packet(base + 3, 2));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 5));
    EXPECT_EQ(CurCount(), -1) << "a count below 0 is not lowered further";

    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    EXPECT_EQ(Log(), ResponseLine(0) + "SaveEnd; " + CompletedLine(0));
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    const ZavDataBlock* b = GetFirstBlock();
    EXPECT_TRUE(BlockHolds(b, base, 2));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bStatus[2], 0) << "no status past the range";
}

// The LBA after the last one of the range wraps around instead of
// overflowing: the read ends as any other.
TEST_F(Operations, ReadEndingAtTheTopOfTheLbaRange) {
    const int64_t top = std::numeric_limits<int64_t>::max() - 3;
    ASSERT_NO_FATAL_FAILURE(Start(top, 4));
    unit.Send(Packet(top));
    unit.Send(Packet(top + 2));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(std::numeric_limits<int64_t>::min()));
    EXPECT_TRUE(View().allReceived);
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_TRUE(BlockHolds(GetFirstBlock(), top, 4));
}

TEST_F(Operations, FullBlockIsClosedByTheNextPacketAndRemoveAllDropsTheOpenOne) {
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 200));
    for (int64_t lba = base; lba < base + 128; lba += 2) unit.Send(Packet(lba));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 128));
    EXPECT_EQ(GetNumberOfBlocks(), 0) << "a full block stays open";
    EXPECT_EQ(GetFirstBlock(), nullptr);

    unit.Send(Packet(base + 128));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 130));
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_TRUE(BlockHolds(GetFirstBlock(), base, 128));

    // The open block holds base+128 and base+129; all of it goes.
    RemoveAllBlocks();
    EXPECT_EQ(GetNumberOfBlocks(), 0);
    EXPECT_EQ(GetFirstBlock(), nullptr);

    // The read goes on into a fresh block that begins with the next packet.
    for (int64_t lba = base + 130; lba < base + 200; lba += 2) unit.Send(Packet(lba));
    ASSERT_TRUE(log.WaitFor(kAllReceived));
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_TRUE(BlockHolds(GetFirstBlock(), base + 130, 70));
}

TEST_F(Operations, BlocksSurviveCloseOpenAndTheNextRead) {
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 4));
    unit.Send(Packet(base));
    unit.Send(Packet(base + 2));
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    const ZavDataBlock* first = GetFirstBlock();
    ASSERT_TRUE(BlockHolds(first, base, 4));

    Close();
    EXPECT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_EQ(GetFirstBlock(), first);
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_EQ(GetFirstBlock(), first);

    ASSERT_NO_FATAL_FAILURE(Start(base + 1000, 10));
    unit.Send(Packet(base + 1000));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 1002));
    EXPECT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_EQ(GetFirstBlock(), first);
    EXPECT_TRUE(BlockHolds(first, base, 4));
}

// A read of 10000 sectors from a unit whose stream loses and reorders
// packets: the library's repeats make it whole, and the host, draining the
// queue while the read runs, gets every sector exactly once and in order.
TEST_F(OperationsRealTime, LossyStreamEndsWithEverySectorOnceInOrder) {
    const int64_t base = ExpectedLba() + 5;
    const int64_t total = 10000;
    server.Start(unit, 20240611u, 12);
    unit.SetResponder([this](TestUnit& u, const Datagram& d) { server.OnDatagram(u, d); });
    ASSERT_EQ(AccessData(kRead, 0, base, total, 0, 0, 512, nullptr), 0u);

    int64_t next = base;
    std::vector<int64_t> sizes;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        const bool ended = !Active();
        ASSERT_TRUE(Drain(&next, &sizes));
        if (ended) break;
        ASSERT_LT(Clock::now(), deadline) << "stuck at " << CurLba();
        SleepMs(2);
    }
    server.Stop();
    Strm().Settle();  // the ending reply's lines are out
    EXPECT_EQ(next, base + total);
    // Only packets in sequence are stored, so every block but the last is full.
    ASSERT_EQ(sizes.size(), size_t(total / 128 + 1));
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 128), total / 128);
    EXPECT_EQ(GetStatus(), 0u);
    EXPECT_EQ(log.Count(CompletedLine(0)), 1u);
    EXPECT_EQ(log.Count("SaveEnd; "), 1u);

    // The breaks made the library ask again, each time for what was missing
    // from where the host had got to, at most a piece of it.
    const int64_t piece = Ctx([](zavcore::LinkContext& x) { return x.maxPieceBytes; }) / 512;
    const auto requests = unit.ReceivedStrm(kCmdAccess);
    ASSERT_GT(requests.size(), 1u);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].Flags() & StrmPktFlag_Continued) << i;
        EXPECT_GT(requests[i].Count(), 0) << i;
        EXPECT_LE(requests[i].Count(), std::min(piece, base + total - requests[i].Lba())) << i;
    }
}

// A block that cannot be had loses the packet that needed it, as the network
// might; the library's repeat makes it good without a gap or a repeat in the
// host's data, and the receive thread goes on.
struct AllocationCase {
    const char* name;
    int64_t count;     // sectors of the read
    int64_t failAt;    // offset of the packet whose block cannot be had
    bool tailLost;     // the last packet: no break shows the loss
};
void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailure : public Operations, public testing::WithParamInterface<AllocationCase> {};

TEST_P(AllocationFailure, ReadEndsWithEverySectorOnce) {
    const AllocationCase& c = GetParam();
    const int64_t base = ExpectedLba();
    unit.SetResponder(&ServeRepeats);
    ASSERT_NO_FATAL_FAILURE(Start(base, c.count));
    for (int64_t lba = base; lba < base + c.failAt; lba += 2) unit.Send(Packet(lba));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + c.failAt));

    store_testing::FailNextBlockAllocations(1);
    unit.Send(Packet(base + c.failAt));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(CurLba(), base + c.failAt) << "the packet is lost whole";
    EXPECT_EQ(GetNumberOfBlocks(), 0);

    if (c.tailLost) {
        // Nothing else is missing: the response, a success with the packet
        // missing, asks for it again at once.
        unit.Send(Reply(kCmdAccess, 0));
    } else {
        unit.Send(Packet(base + c.failAt + 2));  // the gap asks for the rest
        EndTheStream();
    }
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    int64_t next = base;
    EXPECT_TRUE(Drain(&next));
    EXPECT_EQ(next, base + c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, AllocationFailure,
    testing::Values(AllocationCase{"NewBlockForTheNextPacket", 200, 128, false},
                    AllocationCase{"FreshOpenBlockAfterTheLast", 4, 2, true}),
    [](const testing::TestParamInfo<AllocationCase>& i) { return std::string(i.param.name); });

// Foreign datagrams of every kind, from an address that is not the
// connected unit's (and data packets that look like the running read's).
std::vector<Bytes> ForeignFlood(int64_t base, size_t n) {
    std::mt19937 rng(77);
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i) {
        switch (i % 5) {
            case 0: out.push_back(Packet(base + int64_t(rng() % 256))); break;
            case 1: out.push_back(Reply(kCmdAccess, uint16_t(rng()))); break;
            case 2: out.push_back(Reply(kCmdStatus, 0, 1)); break;
            case 3: out.push_back(Cut(Packet(base), 7 + rng() % 1000)); break;
            default: {
                Bytes junk(8 + rng() % 1400);
                for (auto& b : junk) b = uint8_t(rng());
                junk[0] = 2;
                junk[4] = i % 2 ? 6 : 0x55;  // a stream-driver reply, or of no known type
                out.push_back(junk);
            }
        }
    }
    return out;
}

// Block allocations fail for a while during a read, while another address
// floods the port and a host thread keeps calling the exports. Every packet
// that needed a block is lost as on the network, the exports keep working
// (no exception crosses them), the receive thread goes on, and once blocks
// can be had again the repeats complete the read: every sector once, in
// order.
TEST_F(Operations, AllocationFailuresDuringAFloodLoseNoSector) {
    const int64_t base = ExpectedLba();
    constexpr int64_t kCount = 256;  // a new block is needed at sector 128
    unit.SetResponder(&ServeRepeats);
    TestUnit stranger{"127.0.0.51"};
    const std::vector<Bytes> flood = ForeignFlood(base, 4000);
    std::vector<Bytes> stream;
    for (int64_t lba = base; lba < base + kCount; lba += 2) stream.push_back(Packet(lba));

    std::atomic<bool> hostRuns{true};
    std::atomic<int64_t> calls{0};
    std::thread host([&] {
        ZavInfo info;
        while (hostRuns) {
            GetNumberOfBlocks();
            GetFirstBlock();
            GetStatus();
            GetZavInfo(0, &info);
            GetNumberOfZAVs();
            ++calls;
            SleepMs(1);
        }
    });
    store_testing::FailNextBlockAllocations(1 << 30);
    ASSERT_NO_FATAL_FAILURE(Start(base, kCount));
    std::thread flooder([&] {
        for (const Bytes& d : flood) stranger.Send(d);
    });
    for (const Bytes& d : stream) unit.Send(d);
    flooder.join();
    ASSERT_NO_FATAL_FAILURE(SyncReceive());  // the receive thread is alive
    EXPECT_TRUE(Active());
    EXPECT_EQ(CurLba(), base + 128) << "stored up to the block that cannot be had";
    EXPECT_EQ(GetNumberOfBlocks(), 0);

    store_testing::FailNextBlockAllocations(0);
    clock->Advance(6001);  // a timed repeat, should the repeats have stopped
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    hostRuns = false;
    host.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(GetStatus(), 0u);
    int64_t next = base;
    EXPECT_TRUE(Drain(&next));
    EXPECT_EQ(next, base + kCount);
    EXPECT_GT(unit.ReceivedStrm(kCmdAccess).size(), 1u) << "the lost packets were asked for again";
}

// A host that takes no block for a while: what the library holds grows by
// the blocks of data it has not taken, and by nothing else, neither per
// data packet nor for a flood of foreign datagrams. The allocations of the
// other threads count (the library's, and the scripted units', which
// receive nothing meanwhile); only the line of the test's marker datagram
// may allocate in the log buffer.
TEST_F(Operations, MemoryGrowsOnlyWithTheUndrainedBlocks) {
    struct Uncounted {
        Uncounted() { t_bUncounted = true; }
        ~Uncounted() { t_bUncounted = false; }
    } uncounted;
    const int64_t base = ExpectedLba();
    constexpr int64_t kCount = 128 * 16;
    TestUnit stranger{"127.0.0.51"};
    const std::vector<Bytes> flood = ForeignFlood(base, 20000);
    std::vector<Bytes> stream;
    for (int64_t lba = base; lba < base + kCount; lba += 2) stream.push_back(Packet(lba));
    ASSERT_NO_FATAL_FAILURE(Start(base, kCount));
    // The clock stands still: after this first Status request the library
    // sends nothing until the read ends.
    ASSERT_TRUE(unit.WaitForCount(kCmdStatus, 1));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    log.Clear();

    // The data, undrained: one block per 128 sectors, at most one
    // allocation each.
    g_nBlockAllocations = 0;
    g_nSmallAllocations = 0;
    g_bCountAllocations = true;
    for (size_t i = 0; i < stream.size() - 1; ++i) {
        unit.Send(stream[i]);
        if (i % 64 == 63) SleepMs(1);  // paced, so the socket's buffer keeps up
    }
    const bool stored = WaitFor([&] { return CurLba() == base + kCount - 2; });
    g_bCountAllocations = false;
    ASSERT_TRUE(stored) << CurLba();
    EXPECT_EQ(GetNumberOfBlocks(), 15);
    // Under Wine the scripted units poll their relay, which allocates on
    // their threads; there only the blocks are counted.
    const bool smallCounted = kAllocationsCounted && !UnderWine();
    // (The queue may hand out blocks that the host removed before.)
    if (kAllocationsCounted) {
        EXPECT_LE(g_nBlockAllocations.load(), 15);
    }
    if (smallCounted) {
        EXPECT_LE(g_nSmallAllocations.load(), 2) << "for " << stream.size() << " datagrams";
    }

    // A flood from another address while the read waits for its last packet:
    // nothing at all.
    g_nBlockAllocations = 0;
    g_nSmallAllocations = 0;
    g_bCountAllocations = true;
    for (const Bytes& d : flood) stranger.Send(d);
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    g_bCountAllocations = false;
    EXPECT_EQ(GetNumberOfBlocks(), 15);
    if (kAllocationsCounted) {
        EXPECT_EQ(g_nBlockAllocations.load(), 0);
    }
    if (smallCounted) {
        EXPECT_LE(g_nSmallAllocations.load(), 2) << "for " << flood.size() << " datagrams";
    }
    EXPECT_EQ(CurLba(), base + kCount - 2) << "the flood put nothing into the read";

    unit.Send(stream.back());
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    int64_t next = base;
    EXPECT_TRUE(Drain(&next));
    EXPECT_EQ(next, base + kCount);
}

// --------------------------------------------------------- read responses

struct ResponseCase {
    const char* name;
    bool dataFirst;  // one packet of the read has arrived
    uint16_t wError;
    bool ends;
    bool asksAgain = false;  // the current request goes out again
};
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ReadResponse : public Operations, public testing::WithParamInterface<ResponseCase> {};

TEST_P(ReadResponse, EndsOrIsIgnored) {
    const ResponseCase& c = GetParam();
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 10));
    if (c.dataFirst) {
        unit.Send(Packet(base));
        ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 2));
    }
    log.Clear();
    const size_t requests = unit.ReceivedStrm(kCmdAccess).size();
    unit.Send(Reply(kCmdAccess, c.wError));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());

    const bool error = (c.wError & 0xFFFB) != 0;
    std::string expected = ResponseLine(c.wError);
    if (error) expected += Fmt("AccessData Read ERROR: %lld;\n", c.wError);
    if (c.ends) expected += CompletedLine(c.wError);
    if (c.asksAgain) expected += c.dataFirst ? SLine(base + 2) : "s";
    EXPECT_EQ(Log(), expected);
    EXPECT_EQ(Active(), !c.ends);
    EXPECT_EQ(GetStatus(), c.ends ? c.wError : kStatusActive);
    if (!c.ends) {
        EXPECT_EQ(CurLba(), base + (c.dataFirst ? 2 : 0));
        EXPECT_EQ(CurCount(), c.dataFirst ? 8 : 10);
    }
    // The data that arrived are in the queue's open block while the read
    // runs, and handed over when it ends (the cancel below ends it too).
    EXPECT_EQ(GetNumberOfBlocks(), c.ends && c.dataFirst ? 1 : 0);
    EXPECT_EQ(AccessRequestsBehindCancel() - requests, c.asksAgain ? 1u : 0u);
    EXPECT_EQ(GetNumberOfBlocks(), c.dataFirst ? 1 : 0);
    Strm().Blocks().CloseBlock();
    if (c.dataFirst) {
        ASSERT_EQ(GetNumberOfBlocks(), 1);
        EXPECT_TRUE(BlockHolds(GetFirstBlock(), base, 2));
    } else {
        EXPECT_EQ(GetNumberOfBlocks(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ReadResponse,
    testing::Values(// Only bit 4 before any data: the unit is still sending (a
                    // response that overtook its stream, or a late copy).
                    ResponseCase{"NoData4IsIgnored", false, 4, false, false},
                    ResponseCase{"NoData0AsksAgain", false, 0, false, true},
                    ResponseCase{"NoData1", false, 1, true},
                    // Only bit 4 while data arrive: the unit is still sending.
                    ResponseCase{"Arriving4IsIgnored", true, 4, false, false},
                    // A success with units missing: the rest was lost at the
                    // stream's tail, and is asked for at once.
                    ResponseCase{"Arriving0AsksForTheRest", true, 0, false, true},
                    ResponseCase{"Arriving1", true, 1, true},
                    ResponseCase{"Arriving0104", true, 0x0104, true},
                    ResponseCase{"ArrivingFFFF", true, 0xFFFF, true}),
    [](const testing::TestParamInfo<ResponseCase>& i) { return std::string(i.param.name); });

// A read whose data the network loses whole: the unit's response says
// success, yet nothing arrived. The library asks again, three times; then it
// ends with a code of its own that no unit sends, never with success.
struct EmptyReadCase {
    const char* name;
    int answersLost;  // the first this many answers lose their data
    uint32_t status;
    size_t requests;
};
void PrintTo(const EmptyReadCase& c, std::ostream* os) { *os << c.name; }

class EmptyRead : public Operations, public testing::WithParamInterface<EmptyReadCase> {};

TEST_P(EmptyRead, AsksAgainAndNeverEndsAsASuccess) {
    const EmptyReadCase& c = GetParam();
    const int64_t base = ExpectedLba();
    auto answered = std::make_shared<std::atomic<int>>(0);
    unit.SetResponder([answered, lost = c.answersLost](TestUnit& u, const Datagram& d) {
        if (!d.IsStrm() || d.Cmd() != kCmdAccess) return;
        if ((*answered)++ >= lost)
            for (int64_t lba = d.Lba(); lba < d.Lba() + d.Count(); lba += 2) u.Send(Packet(lba));
        u.Send(Reply(kCmdAccess, 0));
    });
    ASSERT_NO_FATAL_FAILURE(Start(base, 4));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), c.status);
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), c.requests);
    for (const auto& r : unit.ReceivedStrm(kCmdAccess)) {
        EXPECT_EQ(r.Lba(), base);
        EXPECT_EQ(r.Count(), 4);
    }
    if (c.status == 0) {
        ASSERT_EQ(GetNumberOfBlocks(), 1);
        EXPECT_TRUE(BlockHolds(GetFirstBlock(), base, 4));
    } else {
        EXPECT_EQ(GetNumberOfBlocks(), 0);
        EXPECT_EQ(log.Count("SaveEnd; "), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Losses, EmptyRead,
    testing::Values(EmptyReadCase{"FirstAnswerLost", 1, 0, 2},
                    EmptyReadCase{"ThreeAnswersLost", 3, 0, 4},
                    EmptyReadCase{"AllAnswersLost", 100, ZAV_STATUS_NO_DATA, 4}),
    [](const testing::TestParamInfo<EmptyReadCase>& i) { return std::string(i.param.name); });

TEST(StatusCodes, TheLibrarysOwnLiesOutsideTheUnitsCodes) {
    static_assert(ZAV_STATUS_NO_DATA > 0xFFFFu);
    static_assert(ZAV_STATUS_INCOMPLETE > 0xFFFFu);
    EXPECT_NE(ZAV_STATUS_NO_DATA, ZAV_STATUS_ACTIVE);
    EXPECT_NE(ZAV_STATUS_NO_DATA, ZAV_STATUS_CANCELLED);
    EXPECT_NE(ZAV_STATUS_INCOMPLETE, ZAV_STATUS_NO_DATA);
    static_assert(ZAV_STATUS_UNACKNOWLEDGED > 0xFFFFu);
    EXPECT_NE(ZAV_STATUS_UNACKNOWLEDGED, ZAV_STATUS_INCOMPLETE);
    EXPECT_NE(ZAV_STATUS_UNACKNOWLEDGED, ZAV_STATUS_NO_DATA);
}

// An error ends a read at once, also just after the last operation ended,
// when it may be that one's late reply: a stale error costs the host a
// retry, never data. A read that ends early hands over every sector that
// arrived.
TEST_F(Operations, ErrorEndsAReadAtOnceWithEverySectorThatArrived) {
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 2));
    ASSERT_EQ(CancelCurrentOperation(), 0u);

    // Right after the cancel: the unit refuses the new read.
    ASSERT_NO_FATAL_FAILURE(Start(base, 4));
    unit.Send(Reply(kCmdAccess, 0x0102));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd(1000));
    EXPECT_EQ(GetStatus(), 0x0102u);
    EXPECT_EQ(GetNumberOfBlocks(), 0);

    // Some sectors, then the error: all of them reach the host.
    ASSERT_NO_FATAL_FAILURE(Start(base, 6));
    unit.Send(Packet(base));
    unit.Send(Packet(base + 2));
    unit.Send(Reply(kCmdAccess, 0x0101));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0x0101u);
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_TRUE(BlockHolds(GetFirstBlock(), base, 4));
    EXPECT_EQ(log.Count("AccessData Read ERROR: 257;\n"), 1u);
}

// ----------------------------------------------------------------- writes

struct WriteCase {
    const char* name;
    uint16_t acks[3];  // the unit's wError for each of the three chunks
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class Write : public Operations, public testing::WithParamInterface<WriteCase> {};

TEST_P(Write, FiveSectorsGoOutInAcknowledgedChunks) {
    const WriteCase& c = GetParam();
    writeData.resize(5 * 512);
    for (size_t i = 0; i < writeData.size(); ++i) writeData[i] = uint8_t(i * 29 + i / 512 + 3);
    auto next = std::make_shared<std::atomic<int>>(0);
    const std::vector<uint16_t> acks(c.acks, c.acks + 3);
    unit.SetResponder([next, acks](TestUnit& u, const Datagram& d) {
        if (d.IsStrm() && d.Cmd() == kCmdStatus) u.Send(Reply(kCmdStatus, 0, 1));
        if (!d.IsStrm() || d.Cmd() != kCmdAccess) return;
        const int i = (*next)++;
        if (i < 3) u.Send(Reply(kCmdAccess, acks[size_t(i)]));
    });
    const int64_t lba = LastSentLba() + 1000;
    log.Clear();

    ASSERT_EQ(AccessData(ZAV_ACCESS_WRITE, 0x0102, lba, 5, 0x0001, 0x33, 512, writeData.data()), 0u);
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    // The last chunk's code, else the first chunk that was refused: a
    // write never ends as a success with a chunk refused.
    const uint16_t result = c.acks[2] != 0 ? c.acks[2] : c.acks[0] != 0 ? c.acks[0] : c.acks[1];
    EXPECT_EQ(GetStatus(), result);
    // The unit does not echo: the write ends once it says it is idle (the
    // last answer may be a copy's). Other Status replies may come between.
    const std::string idle = "\nStrmPktCmd_Status: 1\n";
    std::string lines = Log();
    const std::string end = idle + CompletedLine(result);
    ASSERT_GE(lines.size(), end.size()) << lines;
    EXPECT_EQ(lines.substr(lines.size() - end.size()), end) << lines;
    for (size_t at; (at = lines.find(idle)) != std::string::npos;) lines.erase(at, idle.size());
    EXPECT_EQ(lines, SLine(lba) + ResponseLine(c.acks[0]) + SLine(lba + 2) + ResponseLine(c.acks[1]) +
                         SLine(lba + 4) + ResponseLine(c.acks[2]) + CompletedLine(result));

    // The host's bytes reached the unit intact, chunk by chunk.
    const auto chunks = unit.ReceivedStrm(kCmdAccess);
    ASSERT_EQ(chunks.size(), 3u);
    const int64_t sectors[] = {2, 2, 1};
    for (size_t i = 0; i < 3; ++i) {
        const Datagram& d = chunks[i];
        EXPECT_EQ(d.Lba(), lba + int64_t(2 * i)) << i;
        EXPECT_EQ(d.Count(), sectors[i]) << i;
        EXPECT_EQ(d.bytes[8], ZAV_ACCESS_WRITE) << i;
        EXPECT_EQ(d.Flags(), i == 0 ? 0x0001 : 0x0081) << i;
        EXPECT_EQ(d.bytes[27] | d.bytes[28] << 8, 0x0102) << i;
        EXPECT_EQ(d.bytes[29], 0x33) << i;
        EXPECT_EQ(d.bytes[32] | d.bytes[33] << 8, 512) << i;
        ASSERT_EQ(d.bytes.size(), 36 + size_t(sectors[i]) * 512) << i;
        const auto from = writeData.begin() + std::ptrdiff_t(i * 1024);
        EXPECT_TRUE(std::equal(d.bytes.begin() + 36, d.bytes.end(), from)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Acks, Write,
    testing::Values(WriteCase{"AllClean", {0, 0, 0}}, WriteCase{"LastCarriesTheResult", {0, 0, 0x0105}},
                    WriteCase{"MiddleErrorOutweighsTheLastSuccess", {0, 9, 0}},
                    WriteCase{"EveryAckAnError", {0x8000, 4, 7}}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST_F(Operations, WriteWithoutDataEndsOnTheFirstAcknowledgement) {
    unit.SetResponder([](TestUnit& u, const Datagram& d) {
        if (d.IsStrm() && d.Cmd() == kCmdAccess) u.Send(Reply(kCmdAccess, 0x22));
    });
    const int64_t lba = LastSentLba() + 1000;
    log.Clear();
    ASSERT_EQ(AccessData(ZAV_ACCESS_WRITE, 0, lba, 5, 0, 0, 512, nullptr), 0u);
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0x22u);
    EXPECT_EQ(Log(), SLine(lba) + ResponseLine(0x22) +
                         "\nERROR: No data with StrmPktAccess_Write command!\n" + CompletedLine(0x22));
    const auto sent = unit.ReceivedStrm(kCmdAccess);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 36u);
    EXPECT_EQ(sent[0].Count(), 5);
}

// A link that opens starts afresh: what the last one measured of its unit
// (the round trip, whether its acknowledgements echo) and the answers it
// left to trail are not kept for the next.
TEST_F(Operations, ALinkThatOpensKeepsNothingTheLastOneMeasured) {
    unit.SetResponder([](TestUnit& u, const Datagram& d) {
        if (!d.IsStrm() || d.Cmd() != kCmdAccess) return;
        StrmFields f;
        f.cmd = kCmdAccess;
        f.access = ZAV_ACCESS_WRITE;
        f.lba = d.Lba();
        f.count = d.Count();
        u.Send(StrmDatagram(f));
    });
    const std::vector<uint8_t> data(1024, 0x5A);
    ASSERT_EQ(AccessData(ZAV_ACCESS_WRITE, 0, LastSentLba() + 1000, 2, 0, 0, 512, data.data()), 0u);
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    ASSERT_EQ(GetStatus(), 0u);
    const auto measured = [] {
        return Ctx([](zavcore::LinkContext& x) {
            return std::make_tuple(x.rto.Measured(), int(x.ackEcho), x.lateRepliesUntil > -zavcore::kNever);
        });
    };
    EXPECT_EQ(measured(), std::make_tuple(true, 1, true));
    Close();
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(measured(), std::make_tuple(false, -1, false));
}

// A unit serving a write with a disk of its own, over a network that the
// test scripts: the n-th chunk datagram to reach the unit (0-based, copies
// included) may be lost on its way, have its acknowledgement lost,
// duplicated or held back behind the next one. Status requests get state 1
// (idle), the first one, if asked, only after the unit has acknowledged one
// more chunk: a reply the unit gave before it saw the chunk that the
// library sent meanwhile. A held-back acknowledgement goes out behind the
// unit's next one; duplicated and held back, one copy goes at once.
struct WriteScript {
    std::vector<int> lost = {};
    std::vector<int> ackLost = {};
    std::vector<int> ackDuplicated = {};
    std::vector<int> ackHeld = {};
    bool echo = false;         // acknowledgements echo the chunk's LBA and count
    bool staleStatus = false;  // the first status reply trails the next acknowledgement
    bool statusAnswered = true;
    int64_t errorLba = -1;     // a chunk at this LBA is refused with 0x0103
};

class WriteUnit {
public:
    explicit WriteUnit(WriteScript script) : m_script(std::move(script)) {}

    void OnDatagram(TestUnit& u, const Datagram& d) {
        if (!d.IsStrm()) return;
        std::lock_guard<std::mutex> g(m_mutex);
        if (d.Cmd() == kCmdStatus) {
            if (!m_script.statusAnswered) return;
            if (m_script.staleStatus && !m_statusSeen) {
                m_statusSeen = true;
                if (m_firstAck) {
                    // The write waited for this request: its acknowledgement,
                    // then the reply, which the library gets after it has
                    // sent the next chunk.
                    u.Send(*m_firstAck);
                    m_firstAck.reset();
                    u.Send(Reply(kCmdStatus, 0, 1));
                } else {
                    m_statusOwed = true;
                }
            } else {
                u.Send(Reply(kCmdStatus, 0, 1));
            }
            return;
        }
        if (d.Cmd() != kCmdAccess) return;
        const int n = m_chunks++;
        if (Has(m_script.lost, n)) return;
        const int64_t lba = d.Lba(), count = d.Count();
        StrmFields ack;
        ack.cmd = kCmdAccess;
        ack.access = ZAV_ACCESS_WRITE;
        if (m_script.echo) {
            ack.lba = lba;
            ack.count = count;
            ack.sectorSize = 512;
        }
        if (lba == m_script.errorLba) {
            ack.error = 0x0103;
        } else {
            for (int64_t i = 0; i < count; ++i) {
                auto at = d.bytes.begin() + std::ptrdiff_t(36 + i * 512);
                m_disk[lba + i].assign(at, at + 512);
            }
        }
        ++m_writes;
        if (Has(m_script.ackLost, n)) return;
        const Bytes reply = StrmDatagram(ack);
        if (n == 0 && m_script.staleStatus && !m_statusSeen) {
            m_firstAck = reply;  // until the library's first Status request
            return;
        }
        const bool duplicated = Has(m_script.ackDuplicated, n);
        if (Has(m_script.ackHeld, n)) {
            // Held back; a duplicate's other copy goes at once.
            m_held.push_back(reply);
            if (duplicated) u.Send(reply);
            return;
        }
        u.Send(reply);
        if (duplicated) u.Send(reply);
        for (const Bytes& h : m_held) u.Send(h);
        m_held.clear();
        if (m_statusOwed) {
            m_statusOwed = false;
            u.Send(Reply(kCmdStatus, 0, 1));
        }
    }

    // Sectors [lba, lba + count) hold `image`.
    testing::AssertionResult Holds(int64_t lba, const std::vector<uint8_t>& image,
                                   int64_t skipLba = -1) {
        std::lock_guard<std::mutex> g(m_mutex);
        const int64_t count = int64_t(image.size() / 512);
        for (int64_t i = 0; i < count; ++i) {
            if (lba + i == skipLba || lba + i == skipLba + 1) continue;
            auto it = m_disk.find(lba + i);
            if (it == m_disk.end()) return testing::AssertionFailure() << "sector " << lba + i << " never written";
            if (!std::equal(it->second.begin(), it->second.end(), image.begin() + std::ptrdiff_t(i * 512)))
                return testing::AssertionFailure() << "sector " << lba + i << " differs";
        }
        return testing::AssertionSuccess();
    }
    int Writes() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_writes;
    }

private:
    static bool Has(const std::vector<int>& v, int n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    }
    std::mutex m_mutex;
    WriteScript m_script;
    int m_chunks = 0;
    int m_writes = 0;
    bool m_statusSeen = false;
    bool m_statusOwed = false;
    std::vector<Bytes> m_held;
    std::optional<Bytes> m_firstAck;
    std::map<int64_t, std::vector<uint8_t>> m_disk;
};

struct WriteFaultCase {
    const char* name;
    WriteScript script;
    int writes;  // chunk datagrams the unit writes (or refuses) in all
};
void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }

class WriteFaults : public Operations, public testing::WithParamInterface<WriteFaultCase> {};

// A write of 20 sectors, 10 chunks: whatever the network does to the
// chunks and acknowledgements, the write ends on the acknowledgement of its
// last chunk, with that one's code, and the disk holds the host's data. The
// clock moves on whenever the library waits for it (for its status requests
// and for late acknowledgements).
TEST_P(WriteFaults, DiskEqualsTheImageAndTheLastChunkGivesTheResult) {
    const WriteFaultCase& c = GetParam();
    constexpr int64_t kSectors = 20;
    writeData.resize(kSectors * 512);
    for (size_t i = 0; i < writeData.size(); ++i) writeData[i] = uint8_t(i * 31 + i / 512 * 7 + 1);
    auto disk = std::make_shared<WriteUnit>(c.script);
    unit.SetResponder([disk](TestUnit& u, const Datagram& d) { disk->OnDatagram(u, d); });
    const int64_t lba = 4000;
    const bool lastRefused = c.script.errorLba == lba + kSectors - 2;
    const int64_t startedAt = clock->Now();

    ASSERT_EQ(AccessData(ZAV_ACCESS_WRITE, 0, lba, kSectors, 0, 0, 512, writeData.data()), 0u);
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
    EXPECT_EQ(GetStatus(), c.script.errorLba >= 0 ? 0x0103u : 0u) << (lastRefused ? "the last" : "a chunk") << " refused";
    EXPECT_TRUE(disk->Holds(lba, writeData, c.script.errorLba));
    // Nothing was sent twice without need, and the end waited for the unit.
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(disk->Writes(), c.writes);
    EXPECT_EQ(log.Count(CompletedLine(int(GetStatus()))), 1u);
    // A lost chunk or acknowledgement costs a short wait, not the timed
    // repeat after 6 s of silence.
    // (A unit that never answers a Status request is served by the timed
    // repeat after 6 s of silence, and, when it does not echo the chunk, by
    // another 6 s before the next chunk.)
    EXPECT_LT(clock->Now() - startedAt, c.script.statusAnswered ? 4000 : 13000)
        << "ms of the library's clock";
}

std::vector<WriteFaultCase> WriteFaultCases() {
    std::vector<WriteFaultCase> cases;
    for (bool echo : {false, true}) {
        auto add = [&](const char* name, WriteScript s, int writes) {
            s.echo = echo;
            cases.push_back({name, s, writes});
        };
        add("Clean", {}, 10);
        add("StatusReplyBetweenChunks", {.staleStatus = true}, 10);
        add("StatusReplyBetweenChunksAndErrorOnTheLast", {.staleStatus = true, .errorLba = 4018}, 10);
        add("ErrorOnTheLastChunk", {.errorLba = 4018}, 10);
        add("ErrorOnAChunkBeforeTheLast", {.errorLba = 4010}, 10);
        add("LostChunk", {.lost = {3}}, 10);
        add("LostLastChunk", {.lost = {9}, .errorLba = 4018}, 10);
        add("LostAcknowledgement", {.ackLost = {3}}, 11);
        add("LostAcknowledgementOfTheLast", {.ackLost = {9}, .errorLba = 4018}, 11);
        add("HeldBackAcknowledgement", {.ackHeld = {3}, .errorLba = 4018}, 11);
        add("HeldBackAcknowledgementThenLostChunk", {.lost = {6}, .ackHeld = {3}}, 11);
        add("LostChunkAndItsCopyTwice", {.lost = {3, 4, 5}}, 10);
        // A unit that never answers a Status request is served by the timed
        // repeat after 6 s of silence; one that does not echo the chunk as
        // well would leave nothing to tell its answers apart by.
        if (echo) add("LostChunkUnitSilentOnStatus", {.lost = {3}, .statusAnswered = false}, 10);
        add("CopyOfAChunkAcknowledgedTwice",
            {.ackDuplicated = {4}, .ackHeld = {3}, .errorLba = 4018}, 11);
    }
    // Without an echo a copy the network makes of an acknowledgement looks
    // like the next chunk's; a unit that echoes the chunk has it dropped.
    WriteScript dup;
    dup.echo = true;
    dup.ackDuplicated = {2, 5, 9};
    dup.errorLba = 4018;
    cases.push_back({"DuplicatedAcknowledgements", dup, 10});
    WriteScript thenLost = dup;
    thenLost.ackDuplicated = {2};
    thenLost.lost = {4};
    thenLost.errorLba = -1;
    cases.push_back({"DuplicatedAcknowledgementThenLostChunk", thenLost, 10});
    WriteScript both;
    both.echo = true;
    both.ackDuplicated = {2};
    both.ackHeld = {2};
    both.errorLba = 4018;
    cases.push_back({"DuplicateHeldBehindTheNextAcknowledgement", both, 10});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Network, WriteFaults, testing::ValuesIn(WriteFaultCases()),
    [](const testing::TestParamInfo<WriteFaultCase>& i) {
        return std::string(i.param.name) + (i.param.script.echo ? "Echo" : "");
    });

// Right after an operation ended, its acknowledgement may still come. When
// a write's first chunk is lost, such a one does not count for it unless it
// echoes the chunk: the chunk goes again, and the write waits for late
// acknowledgements of its copies before going on.
TEST_F(Operations, LateAcknowledgementOfTheLastOperationLeavesNoHole) {
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        ASSERT_NO_FATAL_FAILURE(Start(ExpectedLba(), 4));
        ASSERT_EQ(CancelCurrentOperation(), 0u);
        WriteScript script;
        script.echo = echo;
        script.lost = {0};
        auto disk = std::make_shared<WriteUnit>(script);
        unit.SetResponder([disk](TestUnit& u, const Datagram& d) { disk->OnDatagram(u, d); });
        writeData.assign(20 * 512, 0);
        for (size_t i = 0; i < writeData.size(); ++i) writeData[i] = uint8_t(i * 17 + 3);
        ASSERT_EQ(AccessData(ZAV_ACCESS_WRITE, 0, 8000, 20, 0, 0, 512, writeData.data()), 0u);
        unit.Send(Reply(kCmdAccess, 0));  // the cancelled operation's
        ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
        EXPECT_EQ(GetStatus(), 0u);
        EXPECT_TRUE(disk->Holds(8000, writeData));
        unit.SetResponder(nullptr);
        clock->Advance(zavcore::kLateReply / 1000);
    }
}

// ---------------------------------------------------------- status replies

struct StatusCase {
    const char* name;
    uint8_t state;
    bool active;
    bool sends;   // the current request goes out again
    bool pauses;  // ... after the 300 ms pause
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusReply : public Operations, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReply, RepeatsAsTheStateSays) {
    const StatusCase& c = GetParam();
    const int64_t base = ExpectedLba();
    if (c.active) {
        // The reply answers the read's first Status request: it goes out
        // from the timer thread, so wait for it.
        const size_t asked = unit.ReceivedStrm(kCmdStatus).size();
        ASSERT_NO_FATAL_FAILURE(Start(base, 10));
        ASSERT_TRUE(unit.WaitForCount(kCmdStatus, asked + 1));
    }
    const size_t before = unit.ReceivedStrm(kCmdAccess).size();
    const std::string line = Fmt("\nStrmPktCmd_Status: %lld\n", c.state);
    log.Clear();

    unit.Send(Reply(kCmdStatus, 0, c.state));
    if (c.pauses) {
        // The pause is a deadline of the library's clock, not a sleep:
        // nothing waits for it, and the request goes once it has passed.
        ASSERT_NO_FATAL_FAILURE(SyncReceive());
        SleepMs(30);
        EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), before);
        clock->Advance(299);
        SleepMs(30);
        EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), before);
        clock->Advance(1);
    }
    if (c.sends) {
        ASSERT_TRUE(unit.WaitForCount(kCmdAccess, before + 1));
        const Datagram repeat = unit.ReceivedStrm(kCmdAccess).back();
        EXPECT_EQ(repeat.Lba(), base);
        EXPECT_EQ(repeat.Count(), 10);
        EXPECT_TRUE(repeat.Flags() & StrmPktFlag_Continued);
    }
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(Log(), line + (c.sends ? "s" : ""));
    EXPECT_EQ(Active(), c.active);
    EXPECT_EQ(AccessRequestsBehindCancel(), before + (c.sends ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    States, StatusReply,
    testing::Values(StatusCase{"Busy2", 2, true, false, false},
                    StatusCase{"Ready1", 1, true, true, false},
                    StatusCase{"Other0", 0, true, true, true},
                    StatusCase{"Other7", 7, true, true, true},
                    StatusCase{"Idle1", 1, false, false, false},
                    StatusCase{"Idle0", 0, false, false, false},
                    StatusCase{"Idle255", 255, false, false, false}),
    [](const testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ summary map

using Entries = std::vector<std::pair<int64_t, uint8_t>>;

struct MapCase {
    const char* name;
    Bytes datagram;
    std::string shown;  // what the map line lists
    Entries stored;     // the captured map, terminator included
};
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

Bytes WithTail(Bytes b, const Bytes& tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    PutLe(b, 1, b.size(), 2);
    return b;
}

std::vector<MapCase> MapCases() {
    return {
        {"TwoEntries", SummaryMap({{5, 0x01}, {7, 0x02}, {0, 0x9A}, {11, 0x03}}, 0x33),
         "01/5; 02/7; ", {{5, 0x01}, {7, 0x02}, {0, 0x9A}}},
        {"WideValues", SummaryMap({{-1, 0xFF}, {1099511627776, 0x0A}, {0, 0}}, 0),
         "FF/-1; 0A/1099511627776; ", {{-1, 0xFF}, {1099511627776, 0x0A}, {0, 0}}},
        {"TerminatorFirst", SummaryMap({{0, 0x42}, {9, 0x09}}, 4), "", {{0, 0x42}}},
        // No terminator within the datagram, and a piece of an entry: the
        // map ends where the received bytes do.
        {"NoTerminator", WithTail(SummaryMap({{5, 0x01}, {7, 0x02}}, 0x0104), {1, 2, 3, 4}),
         "01/5; 02/7; ", {{5, 0x01}, {7, 0x02}, {0, 0}}},
        {"NoEntries", SummaryMap({}, 0x21), "", {{0, 0}}},
    };
}

Entries StoredMap(size_t n) {
    return Strm().WithCore([n](zavcore::CLinkCore& c) {
        Entries e;
        const SummaryMapEntry* map = c.SummaryMap();
        if (!map) return e;
        for (size_t i = 0; i < n; ++i) e.emplace_back(int64_t{map[i].qwValue}, uint8_t{map[i].bCode});
        return e;
    });
}
bool MapHeld() {
    return Strm().WithCore([](zavcore::CLinkCore& c) { return c.SummaryMap() != nullptr; });
}

class SummaryMapReply : public Operations, public testing::WithParamInterface<MapCase> {};

TEST_P(SummaryMapReply, IsCapturedAndEndsTheRequest) {
    const MapCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(0, 0, ZAV_ACCESS_SUMMARY_MAP));
    EXPECT_FALSE(MapHeld()) << "the request releases the map held before";
    unit.Send(MapFiller());
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    log.Clear();

    unit.Send(c.datagram);
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    const uint16_t error = uint16_t(c.datagram[34] | c.datagram[35] << 8);
    EXPECT_EQ(GetStatus(), error);
    EXPECT_EQ(Log(), "\nStrmPktCmd_SummaryMap: " + c.shown + "\n");
    EXPECT_EQ(StoredMap(c.stored.size()), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, SummaryMapReply, testing::ValuesIn(MapCases()),
    [](const testing::TestParamInfo<MapCase>& i) { return std::string(i.param.name); });

// A map that answers no running map request (a late reply of a cancelled
// one) is logged and changes nothing: the status stays the cancel's, no
// waiter wakes, nothing is held.
TEST_F(Operations, SummaryMapOfNoRunningRequestChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(0, 0, ZAV_ACCESS_SUMMARY_MAP));
    ASSERT_EQ(CancelCurrentOperation(), 0u);
    EXPECT_EQ(WaitForStatusChange(0), kStatusCancelled);  // takes the cancel's signal
    ASSERT_FALSE(MapHeld());
    log.Clear();

    unit.Send(SummaryMap({{16, 0xAB}, {0, 0x01}}, 0x21));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(Log(), "\nStrmPktCmd_SummaryMap: AB/16; \n");
    EXPECT_EQ(WaitForStatusChange(0), kStatusCancelled);
    EXPECT_FALSE(MapHeld());
}

// A held map ignores further maps until the next map request; a map that
// comes so soon after a cancelled map request that it may be that one's is
// not taken either: the unit, asked for its status, is idle, and the
// request's repeat brings the map that counts.
TEST_F(Operations, HeldSummaryMapIgnoresFurtherMapsUntilTheNextMapRequest) {
    ASSERT_NO_FATAL_FAILURE(Start(0, 0, ZAV_ACCESS_SUMMARY_MAP));
    unit.Send(SummaryMap({{5, 0x01}, {0, 0}}, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    ASSERT_TRUE(MapHeld());

    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 10));
    EXPECT_TRUE(MapHeld()) << "only a map request releases it";
    log.Clear();
    unit.Send(SummaryMap({{8, 0x08}, {0, 0}}, 0x44));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(Log(), "");
    EXPECT_TRUE(Active());
    EXPECT_EQ(StoredMap(2), (Entries{{5, 0x01}, {0, 0}}));
    ASSERT_EQ(CancelCurrentOperation(), 0u);
    ASSERT_NO_FATAL_FAILURE(Start(0, 0, ZAV_ACCESS_SUMMARY_MAP));
    ASSERT_EQ(CancelCurrentOperation(), 0u);

    ASSERT_NO_FATAL_FAILURE(Start(0, 0, ZAV_ACCESS_SUMMARY_MAP));
    EXPECT_FALSE(MapHeld());
    const size_t requests = unit.ReceivedStrm(kCmdAccess).size();
    unit.Send(SummaryMap({{7, 0x07}, {0, 0}}, 0x45));  // the cancelled request's time
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_TRUE(Active());
    EXPECT_FALSE(MapHeld());
    clock->Advance((zavcore::kLateReply + zavcore::RetransmitTimer::kInitial) / 1000 + 1);
    unit.Send(Reply(kCmdStatus, 0, 1));
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, requests + 1));
    unit.Send(SummaryMap({{8, 0x08}, {0, 0}}, 0x44));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0x44u);
    EXPECT_EQ(StoredMap(2), (Entries{{8, 0x08}, {0, 0}}));
}

// A late map crossing the next read leaves the read running: only a map
// request ends with a map.
TEST_F(Operations, SummaryMapDoesNotEndARead) {
    ASSERT_NO_FATAL_FAILURE(Start(0, 0, ZAV_ACCESS_SUMMARY_MAP));
    ASSERT_EQ(CancelCurrentOperation(), 0u);
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 2));
    log.Clear();
    unit.Send(SummaryMap({{3, 0x7F}, {0, 0}}, 0x0C));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(Log(), "\nStrmPktCmd_SummaryMap: 7F/3; \n");
    EXPECT_TRUE(Active());
    EXPECT_FALSE(MapHeld());
    unit.Send(Packet(base));
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    EXPECT_TRUE(BlockHolds(GetFirstBlock(), base, 2));
}

// ----------------------------------------------- replies that are only logged

struct LineCase {
    const char* name;
    Bytes datagram;
    std::string line;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LoggedReply : public Operations, public testing::WithParamInterface<LineCase> {};

TEST_P(LoggedReply, ChangesNothing) {
    const LineCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(ExpectedLba(), 10));
    const StrmDrvPkt before = CurPkt();
    log.Clear();
    unit.Send(c.datagram);
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(Log(), c.line);
    EXPECT_TRUE(Active());
    const StrmDrvPkt after = CurPkt();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(AccessRequestsBehindCancel(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LoggedReply,
    testing::Values(LineCase{"CancelResponse", Reply(5, 0x1234), "\nStrmPktCmd_Cancel Response Error: 4660\n"},
                    LineCase{"CancelResponseClean", Reply(5, 0), "\nStrmPktCmd_Cancel Response Error: 0\n"},
                    LineCase{"Command0", Reply(0), "\nUnknown StrmDrvPkt_bCmd: 0\n"},
                    LineCase{"Command6", Reply(6), "\nUnknown StrmDrvPkt_bCmd: 6\n"},
                    LineCase{"Command255", Reply(255, 3), "\nUnknown StrmDrvPkt_bCmd: 255\n"}),
    [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// --------------------------------------------- the timed repeat is postponed

struct PostponeCase {
    const char* name;
    std::function<Bytes(int64_t base)> datagram;  // base: first LBA of the read
    size_t sendsAtOnce;                           // requests it makes the library send
};
void PrintTo(const PostponeCase& c, std::ostream* os) { *os << c.name; }

class Postpone : public Operations, public testing::WithParamInterface<PostponeCase> {};

TEST_P(Postpone, EveryStrmDatagramMovesTheRepeatDeadline) {
    const PostponeCase& c = GetParam();
    const int64_t base = ExpectedLba();
    const int64_t t0 = clock->Now();
    ASSERT_NO_FATAL_FAILURE(Start(base, 20));
    unit.Send(Packet(base));
    ASSERT_NO_FATAL_FAILURE(WaitForCurLba(base + 2));
    EXPECT_EQ(View().repeatAt / 1000, t0 + 6000);

    clock->Advance(3000);
    unit.Send(c.datagram(base));
    ASSERT_TRUE(WaitFor([&] {
        return View().repeatAt / 1000 == t0 + 9000;
    }));
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 1 + c.sendsAtOnce));

    // At the old deadline plus 3000 nothing goes out; one tick past the new
    // one the current request does.
    clock->Advance(6000);
    SleepMs(60);
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), 1 + c.sendsAtOnce);
    clock->Advance(1);
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 2 + c.sendsAtOnce));
    const Datagram repeat = unit.ReceivedStrm(kCmdAccess).back();
    EXPECT_EQ(repeat.Lba(), CurLba());
    EXPECT_EQ(repeat.Count(), CurCount());
    EXPECT_TRUE(repeat.Flags() & StrmPktFlag_Continued);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, Postpone,
    testing::Values(
        PostponeCase{"StatusBusy", [](int64_t) { return Reply(kCmdStatus, 0, 2); }, 0},
        PostponeCase{"CancelResponse", [](int64_t) { return Reply(kCmdCancel, 1); }, 0},
        PostponeCase{"Unknown0", [](int64_t) { return Reply(0); }, 0},
        PostponeCase{"Unknown6", [](int64_t) { return Reply(6); }, 0},
        PostponeCase{"ResponseAsksForTheRest", [](int64_t) { return Reply(kCmdAccess, 0); }, 1},
        PostponeCase{"ResponseWithBit4", [](int64_t) { return Reply(kCmdAccess, 4); }, 0},
        PostponeCase{"DataInSequence", [](int64_t base) { return Packet(base + 2); }, 0},
        PostponeCase{"DataPastTheRange", [](int64_t base) { return Packet(base + 100); }, 0}),
    [](const testing::TestParamInfo<PostponeCase>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------- bad input

struct MalformedCase {
    const char* name;
    std::function<Bytes(int64_t base)> datagram;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedData : public Operations, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedData, IsDroppedAndTheReadGoesOn) {
    const MalformedCase& c = GetParam();
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 4));
    const StrmDrvPkt before = CurPkt();
    // A well-formed packet for base, as an unknown command: the bytes behind
    // a shorter datagram in the receive buffer then read like valid data.
    unit.Send(WithCmd(Packet(base), 0x77));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    log.Clear();

    unit.Send(c.datagram(base));
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(Log(), "");
    const StrmDrvPkt after = CurPkt();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(ExpectedLba(), base);
    EXPECT_FALSE(View().dataSeen || View().repeatRequested);
    Strm().Blocks().CloseBlock();  // would show any unit appended
    EXPECT_EQ(GetNumberOfBlocks(), 0);

    unit.Send(Packet(base));
    unit.Send(Packet(base + 2));
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_NO_FATAL_FAILURE(WaitForEnd());
    EXPECT_EQ(GetStatus(), 0u);
    EXPECT_EQ(Log(), kAllReceived + ResponseLine(0) + "SaveEnd; " + CompletedLine(0));
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_TRUE(BlockHolds(GetFirstBlock(), base, 4));
    EXPECT_EQ(AccessRequestsBehindCancel(), 1u) << "no repeat for a dropped packet";
}

INSTANTIATE_TEST_SUITE_P(
    Packets, MalformedData,
    testing::Values(
        MalformedCase{"FewerBytesThanCounted", [](int64_t b) { return Cut(Packet(b), 36 + 1000); }},
        MalformedCase{"RecordOnly", [](int64_t b) { return Cut(Packet(b), 36); }},
        MalformedCase{"MoreThanABlock", [](int64_t b) { return With64(Packet(b), 19, 129); }},
        MalformedCase{"SizeProductOverflows",
                      [](int64_t b) {
                          return With16(With64(Packet(b), 19, 0x4000000000000001ull), 32, 4);
                      }},
        MalformedCase{"ZeroSectorSize", [](int64_t b) { return With16(Packet(b), 32, 0); }},
        MalformedCase{"NegativeCount", [](int64_t b) { return With64(Packet(b), 19, uint64_t(-2)); }},
        MalformedCase{"ShorterThanTheRecord", [](int64_t b) { return Cut(Packet(b), 20); }}),
    [](const testing::TestParamInfo<MalformedCase>& i) { return std::string(i.param.name); });

// Replies that end before the record does: the missing fields read as 0,
// never as the bytes an earlier datagram left in the receive buffer.
struct ShortCase {
    const char* name;
    int32_t access;   // of the running operation
    Bytes filler;     // sent first; its line is not part of `line`
    Bytes datagram;
    std::string line;
    bool ends;
    uint32_t status;  // when it ends
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortReply : public Operations, public testing::WithParamInterface<ShortCase> {};

TEST_P(ShortReply, ReadsMissingFieldsAsZero) {
    const ShortCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(ExpectedLba(), 10, c.access));
    unit.Send(c.filler);
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    log.Clear();
    unit.Send(c.datagram);
    // A status reply without its state reads as state 0: the request goes
    // again after the pause.
    if (c.line.rfind("\nStrmPktCmd_Status: 0\n", 0) == 0) {
        ASSERT_TRUE(log.WaitFor("\nStrmPktCmd_Status: 0\n")) << log.Text();
        clock->Advance(300);
    }
    ASSERT_TRUE(log.WaitFor(c.line)) << log.Text();
    ASSERT_NO_FATAL_FAILURE(SyncReceive());
    EXPECT_EQ(Log(), c.line);
    EXPECT_EQ(Active(), !c.ends);
    if (c.ends) {
        EXPECT_EQ(GetStatus(), c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ShortReply,
    testing::Values(
        ShortCase{"HeaderOnly", kRead, Reply(5, 0x55), Cut(Reply(5, 0x55), 7),
                  "\nUnknown StrmDrvPkt_bCmd: 0\n", false, 0},
        // Success without any data: the read asks again.
        ShortCase{"ResponseWithoutError", kRead, Reply(5, 0x55), Cut(Reply(2, 0x55), 8),
                  ResponseLine(0) + "s", false, 0},
        ShortCase{"StatusWithoutState", kRead, Reply(0x77, 0, 1), Cut(Reply(1, 0, 1), 8),
                  "\nStrmPktCmd_Status: 0\ns", false, 0},
        ShortCase{"MapWithAPieceOfAnEntry", ZAV_ACCESS_SUMMARY_MAP, MapFiller(),
                  Cut(SummaryMap({{5, 1}, {0, 0}}, 0), 40), "\nStrmPktCmd_SummaryMap: \n", true,
                  0}),
    [](const testing::TestParamInfo<ShortCase>& i) { return std::string(i.param.name); });

// ------------------------------------------------------ waiting for the end

// A deadline a datagram brings forward is where the timer thread wakes
// next, to the microsecond: a read's first data packet starts its quiet
// timer, 4 round trips of 1 ms here, sooner than anything the thread
// waited for before. The datagram is handed over on this thread under the
// stream lock, so the timer thread cannot look in between.
TEST_F(Operations, DeadlineADatagramSetsIsTheTimerThreadsNextWake) {
    Ctx([](zavcore::LinkContext& x) { return x.readRtt = zavcore::Ms(1); });
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 8));
    ASSERT_TRUE(unit.WaitForCount(kCmdStatus, 1));  // the thread has run since the start
    sys::SockAddrIn from{};
    from.sin_family = sys::kAfInet;
    from.sin_port = sys::HostToNet16(kZavPort);
    from.sin_addr = unit.Address();
    const Bytes packet = Packet(base);
    zavcore::Micros wakeAt = 0, deadline = 0, now = 0;
    Strm().HandleDatagram(packet.data(), int(packet.size()), from, [&](zavcore::CLinkCore& c) {
        wakeAt = Strm().TimerWakeAt();
        deadline = c.NextDeadline();
        now = clock->Now() * 1000;
    });
    EXPECT_EQ(deadline, now + zavcore::Ms(5));
    EXPECT_EQ(wakeAt, deadline);
}

TEST_F(Operations, WaitForStatusChangeDuringASlowRead) {
    const int64_t base = ExpectedLba();
    ASSERT_NO_FATAL_FAILURE(Start(base, 100));
    WaitForStatusChange(0);

    // Data packets trickle in; none of them ends the wait.
    std::thread slow([&] {
        for (int64_t lba = base; lba < base + 24; lba += 2) {
            unit.Send(Packet(lba));
            SleepMs(80);
        }
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(WaitForStatusChange(1000), kStatusActive);
    const auto waited = Clock::now() - t0;
    slow.join();
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));

    std::atomic<uint32_t> seen{kStatusActive};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        seen = WaitForStatusChange(10000);
        done = true;
    });
    for (int64_t lba = base + 24; lba < base + 100; lba += 2) unit.Send(Packet(lba));
    ASSERT_TRUE(log.WaitFor(kAllReceived));
    EXPECT_FALSE(done.load());
    const auto respondedAt = Clock::now();
    unit.Send(Reply(kCmdAccess, 0));
    waiter.join();
    EXPECT_LT(Clock::now() - respondedAt, std::chrono::seconds(5));
    EXPECT_EQ(seen.load(), 0u);
    ASSERT_EQ(GetNumberOfBlocks(), 1);
    EXPECT_TRUE(BlockHolds(GetFirstBlock(), base, 100));
}

}  // namespace
