// Requests to the connected unit (AccessData, CancelCurrentOperation,
// RefreshAvailableZAVs) as the unit receives them, the state they leave in
// the stream object, and the supervision thread's status polls and repeats.
// Units of this program live at 127.0.0.20 to 127.0.0.29.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/ZavAPI.h"
#include "api/global.h"
#include "link/log.h"
#include "link/core/operation.h"
#include "link/stream.h"
#include "tests/support/capture.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/test_unit.h"

using namespace zavtest;

namespace {

constexpr uint8_t kCmdStatus = 1;
constexpr uint8_t kCmdAccess = 2;
constexpr uint8_t kCmdCancel = 5;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

CZavDataStrm& S() { return TheZavDataStrm(); }

// Polls pred until it holds or timeoutMs have passed.
bool Eventually(const std::function<bool()>& pred, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        SleepMs(2);
    }
    return true;
}

// Several supervision ticks (10 ms each): long enough for a send that is
// due to have happened, for checks that nothing was sent.
void LetTicksPass() { SleepMs(80); }

// The announcement line shows the address bytes, in network order, read as
// a little-endian number.
uint32_t AddressNumber(uint32_t netOrder) {
    uint8_t b[4];
    std::memcpy(b, &netOrder, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::string Describe(const StrmDrvPkt& p) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "cmd=%u access=%u flags=%04X lba=%lld count=%lld param=%u bparam=%u "
                  "status=%u/%u size=%u error=%u",
                  unsigned(p.bCmd), unsigned(p.bAccess), unsigned(p.wFlags),
                  static_cast<long long>(p.qwLba), static_cast<long long>(p.qwCount),
                  unsigned(p.wParam), unsigned(p.bParam), unsigned(p.bStatus0),
                  unsigned(p.bStatus1), unsigned(p.wSectorSize), unsigned(p.wError));
    return text;
}

// Copies of guarded operation fields, taken under the stream lock.
template <class F>
auto Ctx(F f) {
    return S().WithCore([&](zavcore::CLinkCore& c) { return f(c.Context()); });
}
StrmDrvPkt CurPkt() {
    return S().WithCore([](zavcore::CLinkCore& c) { return c.Inspect().current; });
}
const uint8_t* WriteData() {
    return S().WithCore([](zavcore::CLinkCore& c) { return c.Inspect().writeData; });
}
int64_t WriteRemaining() {
    return S().WithCore([](zavcore::CLinkCore& c) { return c.Inspect().writeRemaining; });
}
void SetLastSentLba(int64_t lba) {
    Ctx([lba](zavcore::LinkContext& x) { return x.lastSentLba = lba; });
}
int64_t LastSentLba() {
    return Ctx([](zavcore::LinkContext& x) { return x.lastSentLba; });
}
// In milliseconds of the library's clock; kNever: none.
void SetNextStatusPoll(int64_t at) {
    const zavcore::Micros us = at == kNever ? zavcore::kNever : at * 1000;
    Ctx([us](zavcore::LinkContext& x) {
        x.timers.Set(zavcore::Timer::StatusPoll, zavcore::JustAfter(us));
        return us;
    });
}

// The AccessData request as a unit expects it, built from the wire format.
Bytes AccessDatagram(uint8_t access, uint16_t wParam, int64_t lba, int64_t count, uint16_t flags,
                     uint8_t bParam, uint16_t sectorSize, const Bytes& data = {}) {
    StrmFields f;
    f.cmd = kCmdAccess;
    f.access = access;
    f.flags = flags;
    f.lba = lba;
    f.count = count;
    f.param = wParam;
    f.bparam = bParam;
    f.sectorSize = sectorSize;
    return StrmDatagram(f, data);
}

StrmDrvPkt Record(uint8_t access, uint16_t wParam, int64_t lba, int64_t count, uint16_t flags,
                  uint8_t bParam, uint16_t sectorSize) {
    StrmDrvPkt p{};
    p.bCmd = kCmdAccess;
    p.bAccess = access;
    p.wFlags = flags;
    p.qwLba = lba;
    p.qwCount = count;
    p.wParam = wParam;
    p.bParam = bParam;
    p.wSectorSize = sectorSize;
    return p;
}

// A Status or Cancel request: the command byte, every other field 0.
Bytes BareRequest(uint8_t cmd) {
    StrmFields f;
    f.cmd = cmd;
    return StrmDatagram(f);
}

std::string Without(std::string text, const std::string& piece) {
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
        text.erase(at, piece.size());
    return text;
}

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + 11 + (i >> 9));
    return b;
}

// While alive, every send to the connected unit fails: Windows refuses
// port 0 as a destination with 10049 (and the library answers so on Linux).
class BrokenDestination {
public:
    BrokenDestination() {
        m_port = Ctx([](zavcore::LinkContext& x) { return std::exchange(x.unit.sin_port, uint16_t(0)); });
    }
    ~BrokenDestination() {
        Ctx([this](zavcore::LinkContext& x) { return x.unit.sin_port = m_port; });
    }
    BrokenDestination(const BrokenDestination&) = delete;
    BrokenDestination& operator=(const BrokenDestination&) = delete;

private:
    uint16_t m_port = 0;
};

// Open link, unit 127.0.0.20 announced and connected, status polls held
// back (tests that watch them set the next poll themselves), log cleared.
class Requests : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Open(), 1) << log.Text();
        char line[64];
        std::snprintf(line, sizeof line, "\nCZavDataStrm: ZAV %u: ", AddressNumber(unit.Address()));
        unit.Send(Announcement("unit", "20", "disk", "one"));
        ASSERT_TRUE(log.WaitFor(line)) << log.Text();
        // The line comes first, the table entry right after it.
        int64_t index = -1;
        ASSERT_TRUE(Eventually([&] {
            for (uint32_t i = 0; i < uint32_t(GetNumberOfZAVs()); ++i) {
                sys::SockAddrIn a{};
                if (S().Devices().GetAddress(i, &a) && a.sin_addr == unit.Address()) index = i;
            }
            return index >= 0;
        }));
        ASSERT_EQ(ConnectToZAV(uint32_t(index)), 1);
        RemoveAllBlocks();
        SetNextStatusPoll(kNever);
        unit.Clear();
        log.Clear();
    }
    void TearDown() override {
        if (GetStatus() == ZAV_STATUS_ACTIVE) CancelCurrentOperation();
        Ctx([](zavcore::LinkContext& x) { x.summaryMap.reset(); return 0; });
        Close();
    }

    // Ends whatever runs with a cancel and waits until the unit has it: every
    // datagram the library sent before has then arrived too.
    void CancelAndDrain() {
        const size_t before = unit.ReceivedStrm(kCmdCancel).size();
        ASSERT_EQ(CancelCurrentOperation(), 0u) << log.Text();
        ASSERT_TRUE(unit.WaitForCount(kCmdCancel, before + 1));
    }

    AdapterSetting setting;
    LogCapture log;
    TestUnit unit{"127.0.0.20"};
};

// ---- the first datagram of an operation and the current request ----

struct ShapeCase {
    const char* name;
    int32_t nAccess;
    uint16_t wParam;
    int64_t lba;
    int64_t count;
    uint16_t wFlags;
    uint8_t bParam;
    uint16_t sectorSize;
    bool withData;
    int64_t firstChunk;  // units the first datagram carries or asks for
    size_t length;       // of the first datagram
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class RequestShape : public Requests, public testing::WithParamInterface<ShapeCase> {};

TEST_P(RequestShape, FirstDatagramAndCurrentRequest) {
    const ShapeCase& c = GetParam();
    // Room for the whole write; a non-null pointer also when it holds nothing.
    const Bytes data = Pattern(std::max<size_t>(1, size_t(c.count) * c.sectorSize));
    const uint8_t* pData = c.withData ? data.data() : nullptr;
    SetLastSentLba(c.lba + 1);

    ASSERT_EQ(AccessData(c.nAccess, c.wParam, c.lba, c.count, c.wFlags, c.bParam, c.sectorSize,
                         pData),
              0u)
        << log.Text();
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 1));

    const uint8_t access = uint8_t(c.nAccess);
    Bytes chunk;
    if (c.withData)
        chunk.assign(data.begin(), data.begin() + c.firstChunk * c.sectorSize);
    const Bytes expected = AccessDatagram(access, c.wParam, c.lba, c.firstChunk, c.wFlags,
                                          c.bParam, c.sectorSize, chunk);
    const std::vector<Datagram> sent = unit.ReceivedStrm(kCmdAccess);
    EXPECT_EQ(sent[0].bytes.size(), c.length);
    EXPECT_EQ(sent[0].bytes, expected);

    // The current request is the record sent, marked for every later send.
    const StrmDrvPkt current = Record(access, c.wParam, c.lba, c.firstChunk,
                                      uint16_t(c.wFlags | 0x80), c.bParam, c.sectorSize);
    EXPECT_EQ(Describe(CurPkt()), Describe(current));
    EXPECT_EQ(WriteData(), pData);
    EXPECT_EQ(WriteRemaining(), c.count);
    EXPECT_EQ(GetStatus(), ZAV_STATUS_ACTIVE);
    char line[48];
    std::snprintf(line, sizeof line, "\nS=%lld; ", static_cast<long long>(c.lba));
    EXPECT_EQ(log.Text(), line);

    CancelAndDrain();
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), 1u) << "one datagram per start";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestShape,
    testing::Values(
        ShapeCase{"Read100000Sectors", 1, 0x1234, 777, 100000, 0x0005, 0x56, 512, false, 100000,
                  36},
        ShapeCase{"WriteFiveSectors", ZAV_ACCESS_WRITE, 0, 4096, 5, 0, 0, 512, true, 2, 1060},
        ShapeCase{"WriteOneSector", ZAV_ACCESS_WRITE, 9, 31, 1, 0, 0, 512, true, 1, 548},
        ShapeCase{"Write2500Bytes", ZAV_ACCESS_WRITE, 7, 100, 2500, 0x10, 1, 1, true, 1000, 1036},
        ShapeCase{"DataWithCountZero", ZAV_ACCESS_WRITE, 0, 5, 0, 0, 0, 512, true, 0, 36},
        ShapeCase{"HostFlagContinuedGoesOutUnchanged", 1, 0, 0x7FFFFFFFFF, 8, 0x8081, 0, 512,
                  false, 8, 36},
        ShapeCase{"AccessKindIsTheLow8Bits", 0x106, 0, 12, 1, 0, 0, 512, false, 1, 36},
        ShapeCase{"NegativeLbaRead", 1, 0, -8, 3, 0, 0xFF, 512, false, 3, 36}),
    [](const testing::TestParamInfo<ShapeCase>& i) { return std::string(i.param.name); });

// ---- the sender's log line ----

struct LbaLogCase {
    const char* name;
    int64_t lastSent;
    int64_t lba;
    const char* line;
};
void PrintTo(const LbaLogCase& c, std::ostream* os) { *os << c.name; }

class LbaLog : public Requests, public testing::WithParamInterface<LbaLogCase> {};

TEST_P(LbaLog, NewStartSectorOrRepeat) {
    const LbaLogCase& c = GetParam();
    SetLastSentLba(c.lastSent);
    ASSERT_EQ(AccessData(1, 0, c.lba, 4, 0, 0, 512, nullptr), 0u);
    EXPECT_EQ(log.Text(), c.line);
    EXPECT_EQ(LastSentLba(), c.lba);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LbaLog,
    testing::Values(LbaLogCase{"NewSector", 5, 6, "\nS=6; "},
                    LbaLogCase{"SameSector", 6, 6, "s"},
                    LbaLogCase{"ZeroAsAtLoad", 0, 0, "s"},
                    LbaLogCase{"NegativeSector", 0, -3, "\nS=-3; "},
                    LbaLogCase{"LargeSector", 0, 0x123456789AB, "\nS=1250999896491; "}),
    [](const testing::TestParamInfo<LbaLogCase>& i) { return std::string(i.param.name); });

TEST_F(Requests, SameStartSectorTwiceLogsNewThenRepeat) {
    SetLastSentLba(0);
    ASSERT_EQ(AccessData(1, 0, 42, 4, 0, 0, 512, nullptr), 0u);
    CancelAndDrain();
    ASSERT_EQ(AccessData(1, 0, 42, 4, 0, 0, 512, nullptr), 0u);
    EXPECT_EQ(log.Text(), "\nS=42; \nOperation is interrupted. Error: 3\ns");
}

// ---- refused and failed requests ----

enum class Failure { BadSectorSize, NegativeCount, SendFails };

struct RefusalCase {
    const char* name;
    bool running;  // a write of 5 sectors runs when the request comes
    Failure failure;
    uint32_t result;
    const char* log;  // with m_qwLastSentLba different from the request's 70
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public Requests, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, StartsNothingAndLeavesTheRunningOperation) {
    const RefusalCase& c = GetParam();
    const Bytes running = Pattern(5 * 512);
    if (c.running) {
        ASSERT_EQ(AccessData(ZAV_ACCESS_WRITE, 0, 10, 5, 0, 0, 512, running.data()), 0u);
        ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 1));
    }
    const StrmDrvPkt before = CurPkt();
    const uint32_t statusBefore = GetStatus();
    SetLastSentLba(69);
    log.Clear();

    uint32_t result = 0;
    if (c.failure == Failure::BadSectorSize) {
        const Bytes data = Pattern(2 * 4096);
        result = AccessData(ZAV_ACCESS_WRITE, 0, 70, 2, 0, 0, 4096, data.data());
    } else if (c.failure == Failure::NegativeCount) {
        // One byte: the refusal must come before anything of it is read.
        const uint8_t one[1] = {0xAB};
        result = AccessData(ZAV_ACCESS_WRITE, 0, 70, -1, 0, 0, 512, one);
    } else {
        const Bytes data = Pattern(3 * 512);
        BrokenDestination broken;
        result = AccessData(ZAV_ACCESS_WRITE, 0, 70, 3, 0, 0, 512, data.data());
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log.Text(), c.log);
    EXPECT_EQ(GetStatus(), statusBefore);
    EXPECT_EQ(Describe(CurPkt()), Describe(before));
    if (c.running) {
        EXPECT_EQ(WriteData(), running.data()) << "the running write keeps its cursor";
        EXPECT_EQ(WriteRemaining(), 5);
    }
    CancelAndDrain();
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess).size(), c.running ? 1u : 0u) << "nothing sent";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Refusal,
    testing::Values(
        RefusalCase{"SectorSize4096", false, Failure::BadSectorSize, 12, "\nS=70; "},
        RefusalCase{"SectorSize4096WhileWriting", true, Failure::BadSectorSize, 12, "\nS=70; "},
        RefusalCase{"NegativeCount", false, Failure::NegativeCount, ZAV_RESULT_BAD_COUNT, ""},
        RefusalCase{"NegativeCountWhileWriting", true, Failure::NegativeCount,
                    ZAV_RESULT_BAD_COUNT, ""},
        RefusalCase{"SendFails", false, Failure::SendFails, 10049,
                    "\nS=70; send() failed: error 10049\n"},
        RefusalCase{"SendFailsWhileWriting", true, Failure::SendFails, 10049,
                    "\nS=70; send() failed: error 10049\n"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(Requests, RepeatedSectorSizeLineBeforeRefusal) {
    SetLastSentLba(70);
    const Bytes data = Pattern(4096);
    EXPECT_EQ(AccessData(ZAV_ACCESS_WRITE, 0, 70, 1, 0, 0, 4096, data.data()), 12u);
    EXPECT_EQ(log.Text(), "s");
}

// ---- the summary map kept from before ----

struct SummaryCase {
    const char* name;
    int32_t nAccess;
    bool sendFails;
    bool released;
};
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class SummaryRelease : public Requests, public testing::WithParamInterface<SummaryCase> {};

TEST_P(SummaryRelease, OnlyKindSixReleasesTheMap) {
    const SummaryCase& c = GetParam();
    SummaryMapEntry* held = new SummaryMapEntry[2]{{100, 1}, {0, 0}};
    Ctx([held](zavcore::LinkContext& x) { x.summaryMap.reset(held); return 0; });
    uint32_t result;
    {
        std::unique_ptr<BrokenDestination> broken;
        if (c.sendFails) broken = std::make_unique<BrokenDestination>();
        result = AccessData(c.nAccess, 0, 0, 0, 0, 0, 512, nullptr);
    }
    EXPECT_EQ(result, c.sendFails ? 10049u : 0u);
    EXPECT_EQ(Ctx([](zavcore::LinkContext& x) { return x.summaryMap.get(); }), c.released ? nullptr : held);
    if (!c.sendFails) {
        ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 1));
        EXPECT_EQ(unit.ReceivedStrm(kCmdAccess)[0].bytes[8], 6) << "bAccess";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SummaryRelease,
    testing::Values(SummaryCase{"KindSix", 6, false, true},
                    SummaryCase{"KindSixSendFails", 6, true, true},
                    SummaryCase{"HighBitsSet", 0x106, false, false},
                    SummaryCase{"HighBitsSetSendFails", 0x106, true, false}),
    [](const testing::TestParamInfo<SummaryCase>& i) { return std::string(i.param.name); });

// ---- cancel ----

struct CancelCase {
    const char* name;
    bool active;
    bool sendFails;
    uint32_t result;
    uint32_t status;  // GetStatus afterwards
    const char* log;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class Cancel : public Requests, public testing::WithParamInterface<CancelCase> {};

TEST_P(Cancel, ResultStatusAndDatagram) {
    const CancelCase& c = GetParam();
    // A finished operation with the unit's result 0 first, so a status of 3
    // afterwards is the cancel's doing (a read of nothing, which the
    // response ends).
    ASSERT_EQ(AccessData(1, 0, 0, 0, 0, 0, 512, nullptr), 0u);
    unit.Send(Reply(kCmdAccess, 0));
    ASSERT_TRUE(Eventually([] { return GetStatus() == 0; })) << log.Text();
    if (c.active) {
        ASSERT_EQ(AccessData(1, 0, 0, 8, 0, 0, 512, nullptr), 0u);
    }
    log.Clear();
    uint32_t result;
    {
        std::unique_ptr<BrokenDestination> broken;
        if (c.sendFails) broken = std::make_unique<BrokenDestination>();
        result = CancelCurrentOperation();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(GetStatus(), c.status);
    EXPECT_EQ(log.Text(), c.log);
    if (!c.sendFails) {
        ASSERT_TRUE(unit.WaitForCount(kCmdCancel, 1));
        EXPECT_EQ(unit.ReceivedStrm(kCmdCancel)[0].bytes, BareRequest(kCmdCancel));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Cancel,
    testing::Values(
        CancelCase{"Active", true, false, 0, 3, "\nOperation is interrupted. Error: 3\n"},
        CancelCase{"NoOperation", false, false, 0, 3, "\nOperation is interrupted. Error: 3\n"},
        CancelCase{"SendFailsKeepsOperation", true, true, 10049, 4,
                   "send() failed: error 10049\n"},
        CancelCase{"SendFailsWithoutOperation", false, true, 10049, 0,
                   "send() failed: error 10049\n"}),
    [](const testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

// ---- discovery request on a closed and an open link ----

TEST(RequestsClosed, RefreshNeedsAnOpenLink) {
    AdapterSetting setting;
    LogCapture log;
    Close();
    log.Clear();
    // The socket is closed: the library reports "not a socket".
    EXPECT_EQ(RefreshAvailableZAVs(), 10038u);
    EXPECT_EQ(log.Text(), "send() failed: error 10038\n");

    ASSERT_EQ(Open(), 1);
    log.Clear();
    EXPECT_EQ(RefreshAvailableZAVs(), 0u);
    EXPECT_EQ(log.Text(), "\nCZavDataStrm sent DiscoverService request to all.\n");
    Close();
}

// ---- supervision on the fake clock ----

class Supervision : public Requests {
protected:
    size_t Statuses() { return unit.ReceivedStrm(kCmdStatus).size(); }
    size_t AccessRequests() { return unit.ReceivedStrm(kCmdAccess).size(); }
    // Moves the fake clock to `offset` ms after the operation's start.
    void MoveTo(int64_t offset) { clock.Advance(m_start + offset - clock.Now()); }
    void Started() { m_start = clock.Now(); }

    FakeClock clock;
    int64_t m_start = 0;
};

TEST_F(Supervision, SilentUnitGetsStatusPollsAndRepeats) {
    // The last poll long ago: the first tick of the operation polls.
    SetNextStatusPoll(0);
    SetLastSentLba(0);
    Started();
    ASSERT_EQ(AccessData(1, 0, 300, 50, 0x0002, 0, 512, nullptr), 0u);
    ASSERT_TRUE(unit.WaitForCount(kCmdStatus, 1));

    struct Step {
        int64_t at;  // ms after the start
        size_t statuses;
        size_t requests;
    };
    // Polls 2000 ms after the previous one, repeats 6000 ms after the start
    // or the previous repeat, each only once the time is strictly past.
    const Step steps[] = {{2000, 1, 1}, {2001, 2, 1},  {4001, 2, 1},   {4002, 3, 1},
                          {6000, 3, 1}, {6001, 3, 2},  {6002, 3, 2},   {6003, 4, 2},
                          {12001, 5, 2}, {12002, 5, 3}, {14001, 5, 3}, {14002, 6, 3}};
    for (const Step& step : steps) {
        MoveTo(step.at);
        EXPECT_TRUE(unit.WaitForCount(kCmdStatus, step.statuses)) << "+" << step.at;
        EXPECT_TRUE(unit.WaitForCount(kCmdAccess, step.requests)) << "+" << step.at;
        LetTicksPass();
        EXPECT_EQ(Statuses(), step.statuses) << "+" << step.at;
        EXPECT_EQ(AccessRequests(), step.requests) << "+" << step.at;
    }

    for (const Datagram& d : unit.ReceivedStrm(kCmdStatus))
        EXPECT_EQ(d.bytes, BareRequest(kCmdStatus));
    const std::vector<Datagram> requests = unit.ReceivedStrm(kCmdAccess);
    EXPECT_EQ(requests[0].bytes, AccessDatagram(1, 0, 300, 50, 0x0002, 0, 512));
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].bytes, AccessDatagram(1, 0, 300, 50, 0x0082, 0, 512)) << i;
    // The start logs its sector, each repeat of the same sector an "s".
    const std::string statusLine = "\nSent Status request to 127.0.0.20\n";
    EXPECT_EQ(log.Count(statusLine), 6u) << log.Text();
    EXPECT_EQ(Without(log.Text(), statusLine), "\nS=300; ss");

    // Once the operation has ended nothing more goes out.
    CancelAndDrain();
    unit.Clear();
    MoveTo(60000);
    LetTicksPass();
    MoveTo(120000);
    LetTicksPass();
    EXPECT_TRUE(unit.Received().empty());
}

TEST_F(Supervision, NothingWithoutAnOperation) {
    SetNextStatusPoll(0);
    Started();
    for (int64_t at : {1000, 2001, 6001, 30000}) {
        MoveTo(at);
        LetTicksPass();
    }
    EXPECT_TRUE(unit.Received().empty());
    EXPECT_EQ(log.Text(), "");
}

// Every stream-driver datagram from the unit moves the repeat 6000 ms past
// its arrival.
struct PostponeCase {
    const char* name;
    Bytes datagram;
    const char* logged;  // what its arrival logs; null: it moves the current request
    int64_t repeatLba;   // of the repeat
    int64_t repeatCount;
};
void PrintTo(const PostponeCase& c, std::ostream* os) { *os << c.name; }

class Postpone : public Supervision, public testing::WithParamInterface<PostponeCase> {};

TEST_P(Postpone, ReplyPostponesTheRepeat) {
    const PostponeCase& c = GetParam();
    Ctx([](zavcore::LinkContext& x) { return x.expectedLba = 500; });  // the data packet comes in sequence
    Started();
    ASSERT_EQ(AccessData(1, 0, 500, 3, 0, 0, 512, nullptr), 0u);
    MoveTo(5000);
    unit.Send(c.datagram);
    if (c.logged != nullptr) {
        ASSERT_TRUE(log.WaitFor(c.logged)) << log.Text();
    } else {
        ASSERT_TRUE(Eventually([] { return CurPkt().qwLba == 501; })) << log.Text();
    }
    // The supervision thread takes the datagram's time at its next tick.
    LetTicksPass();
    MoveTo(6001);
    LetTicksPass();
    EXPECT_EQ(AccessRequests(), 1u) << "no repeat 6001 ms after the start";
    MoveTo(11000);
    LetTicksPass();
    EXPECT_EQ(AccessRequests(), 1u);
    MoveTo(11001);
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 2));
    EXPECT_EQ(unit.ReceivedStrm(kCmdAccess)[1].bytes,
              AccessDatagram(1, 0, c.repeatLba, c.repeatCount, 0x80, 0, 512));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Postpone,
    testing::Values(
        PostponeCase{"StatusReplyBusy", Reply(kCmdStatus, 0, 2), "\nStrmPktCmd_Status: 2\n", 500,
                     3},
        PostponeCase{"CancelResponse", Reply(kCmdCancel, 7),
                     "\nStrmPktCmd_Cancel Response Error: 7\n", 500, 3},
        PostponeCase{"UnknownCommand", Reply(9), "\nUnknown StrmDrvPkt_bCmd: 9\n", 500, 3},
        // The repeat asks for the rest of the range.
        PostponeCase{"DataPacketInSequence", DataPacket(500, 1), nullptr, 501, 2}),
    [](const testing::TestParamInfo<PostponeCase>& i) { return std::string(i.param.name); });

// ---- supervision on the real clock ----

TEST_F(Requests, RealClockPollsAndRepeats) {
    SetNextStatusPoll(0);
    ASSERT_EQ(AccessData(1, 0, 64, 16, 0, 0, 512, nullptr), 0u);
    ASSERT_TRUE(unit.WaitForCount(kCmdStatus, 1, 3000)) << "a poll within the first seconds";
    ASSERT_TRUE(unit.WaitForCount(kCmdAccess, 2, 9000)) << "a repeat after the silence";
    const std::vector<Datagram> requests = unit.ReceivedStrm(kCmdAccess);
    EXPECT_EQ(requests[1].bytes, AccessDatagram(1, 0, 64, 16, 0x80, 0, 512));
    size_t pollsBefore = 0;
    for (const Datagram& d : unit.ReceivedStrm(kCmdStatus)) pollsBefore += d.at < requests[1].at;
    EXPECT_GE(pollsBefore, 2u) << "polls keep going while the unit is silent";
}

}  // namespace
