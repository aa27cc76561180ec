// The protocol core alone, on a clock the test moves: no socket, no thread.
// A scripted unit answers the core's datagrams; the host's side checks
// every run handed over (in LBA order from the read's start, each unit
// with its own bytes) and every result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "link/core/core_driver.h"
#include "link/core/operation.h"
#include "link/log.h"
#include "link/wire.h"
#include "tests/support/unit_packets.h"

using namespace zavtest;
using zavcore::Micros;
using zavcore::Ms;

namespace {

// A small deterministic generator for contents, framings and losses.
uint64_t Mix(uint64_t x);

uint16_t Net16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    uint16_t r;
    std::memcpy(&r, b, 2);
    return r;
}
uint32_t NetAddr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t r;
    std::memcpy(&r, bytes, 4);
    return r;
}

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Bytes of unit `lba` as the source of access kind `access` holds them:
// every kind its own, and no two units a power of two apart alike.
uint8_t SourceByte(uint8_t access, int64_t lba, size_t offset) {
    return uint8_t(Mix(uint64_t(lba) * 8 + access) >> (offset % 8 * 8)) ^ uint8_t(offset);
}

Bytes Data(int64_t lba, int64_t count, uint8_t source, uint8_t named, uint16_t size = 512) {
    Bytes data(size_t(count) * size);
    for (int64_t u = 0; u < count; ++u)
        for (size_t i = 0; i < size; ++i) data[size_t(u) * size + i] = SourceByte(source, lba + u, i);
    StrmFields f;
    f.cmd = StrmPktCmd_Data;
    f.access = named;
    f.lba = lba;
    f.count = count;
    f.sectorSize = size;
    return StrmDatagram(f, data);
}

Bytes Answer(uint8_t cmd, uint16_t error = 0, uint8_t access = 0, int64_t lba = 0, int64_t count = 0) {
    StrmFields f;
    f.cmd = cmd;
    f.access = access;
    f.error = error;
    f.lba = lba;
    f.count = count;
    return StrmDatagram(f);
}

std::string g_log;
void KeepLog(const char* text, size_t length) { g_log.append(text, length); }

// The core, its effects and a clock.
class Rig : public zavcore::CoreEffects {
public:
    Rig() : core(*this, Net16(kZavPort)) {
        g_log.clear();
        link_testing::SetLogSink(&KeepLog);
        unitAddr.sin_family = sys::kAfInet;
        unitAddr.sin_port = Net16(kZavPort);
        unitAddr.sin_addr = NetAddr(127, 0, 0, 50);
        core.Connect(unitAddr);
    }
    ~Rig() override { link_testing::SetLogSink(nullptr); }

    // CoreEffects
    int Send(const sys::SockAddrIn&, const uint8_t* datagram, int length) override {
        if (failSends > 0) {
            --failSends;
            return 10055;  // no buffer space
        }
        sent.push_back(DecodeStrmDrvPkt(datagram, size_t(length)));
        sentAt.push_back(now);
        sentBytes.emplace_back(datagram, datagram + length);
        ++sentCount[sent.back().bCmd];
        return 0;
    }
    void AppendRun(const SectorRun& run, bool) override {
        if (run.qwLba != nextLba) ++outOfOrder;
        for (int64_t u = 0; u < run.qwCount; ++u)
            for (size_t i = 0; i < run.dwSectorSize; ++i)
                if (run.pData[size_t(u) * run.dwSectorSize + i] != SourceByte(source, run.qwLba + u, i)) {
                    ++wrongUnits;
                    break;
                }
        nextLba = run.qwLba + run.qwCount;
        handed += run.qwCount;
    }
    void CloseBlock() override {}
    void Completed(uint32_t code) override { results.push_back(code); }
    void Announced(const sys::SockAddrIn&, const ZavInfo&) override {}

    void Deliver(const Bytes& d) { core.OnDatagram(unitAddr, d.data(), int(d.size()), now); }
    // Runs the core's timers up to `to`.
    void RunTimers(Micros to) {
        for (Micros d; (d = core.NextDeadline()) <= to;) {
            now = std::max(now, d);
            core.OnTimer(now);
        }
        now = std::max(now, to);
    }
    uint32_t Request(int32_t access, int64_t lba, int64_t count, const uint8_t* data = nullptr) {
        nextLba = lba;
        handed = wrongUnits = outOfOrder = 0;
        source = uint8_t(access);
        zavcore::AccessRequest r;
        r.nAccess = access;
        r.qwLba = lba;
        r.qwCount = count;
        r.wSectorSize = 512;
        r.pData = data;
        const uint32_t result = core.AccessData(r, now);
        core.OnTimer(now);  // the status poll of a new operation
        return result;
    }
    // Datagrams of that command the core sent so far.
    size_t SentOf(uint8_t cmd) const { return sentCount[cmd]; }

    sys::SockAddrIn unitAddr{};
    zavcore::CoreDriver core;
    Micros now = Ms(10000);
    std::deque<StrmDrvPkt> sent;  // what the core sent, not yet taken by the unit
    std::deque<Micros> sentAt;
    std::deque<Bytes> sentBytes;
    size_t sentCount[256] = {};
    int failSends = 0;
    uint8_t source = 1;           // the kind whose bytes the host must get
    int64_t nextLba = 0, handed = 0, wrongUnits = 0, outOfOrder = 0;
    std::vector<uint32_t> results;
};

// A unit that streams what each read request names (a new request replaces
// the stream under way) and then responds, answers status requests with its
// state, and stops on a cancel. The network loses what `lose` says.
struct ScriptedUnit {
    // Units the packet at `lba` carries, `left` of the stream remaining.
    std::function<int64_t(int64_t lba, int64_t left, uint64_t stream)> frame =
        [](int64_t, int64_t left, uint64_t) { return std::min<int64_t>(2, left); };
    std::function<bool(uint64_t packet, uint64_t stream)> lose = [](uint64_t, uint64_t) { return false; };
    // The first stream's first packet arrives last, behind the others.
    bool firstPacketLast = false;
    uint8_t named = 0xFF;  // the kind its data packets name; 0xFF: the request's
    Micros perPacket = 10;
    Micros latency = Ms(1);  // of a request to the unit
    // After each packet of a stream (the packets counted from 0).
    std::function<void(Rig& rig, uint64_t packet)> between;
    // A write's chunk reached the unit: its acknowledgement (none if empty).
    std::function<Bytes(const StrmDrvPkt& chunk, const uint8_t* data)> onWrite;

    // Runs until the operation ends or `limit` of virtual time passed.
    void Serve(Rig& rig, Micros limit) {
        const Micros end = rig.now + limit;
        while (rig.core.Active() && rig.now < end) {
            Take(rig);
            if (m_streaming) {
                const int64_t n = std::min(frame(m_lba, m_end - m_lba, m_stream), m_end - m_lba);
                const Bytes p = Data(m_lba, n, m_access, named == 0xFF ? m_access : named);
                m_lba += n;
                if (firstPacketLast && m_stream == 1 && m_packets == 0)
                    m_held = p;
                else if (!lose(m_packets, m_stream))
                    rig.Deliver(p);
                if (between) between(rig, m_packets);
                ++m_packets;
                if (m_lba == m_end) {
                    m_streaming = false;
                    if (!m_held.empty()) rig.Deliver(std::exchange(m_held, Bytes{}));
                    rig.Deliver(Answer(StrmPktCmd_AccessData, 0, m_access));
                }
                rig.RunTimers(rig.now + perPacket);
            } else {
                Micros d = rig.core.NextDeadline();
                if (!rig.sent.empty()) d = std::min(d, rig.sentAt.front() + latency);
                if (d == zavcore::kNever) break;
                rig.RunTimers(std::min(d, end));
            }
        }
    }
    void Take(Rig& rig) {
        while (!rig.sent.empty() && rig.sentAt.front() + latency <= rig.now) {
            const StrmDrvPkt p = rig.sent.front();
            const Bytes bytes = std::move(rig.sentBytes.front());
            rig.sent.pop_front();
            rig.sentAt.pop_front();
            rig.sentBytes.pop_front();
            if (p.bCmd == StrmPktCmd_Status) {
                rig.Deliver(Answer(StrmPktCmd_Status, 0, m_streaming ? 2 : 1));
            } else if (p.bCmd == StrmPktCmd_Cancel) {
                m_streaming = false;
            } else if (p.bCmd == StrmPktCmd_AccessData && p.bAccess == StrmPktAccess_Write) {
                if (onWrite) {
                    const Bytes ack = onWrite(p, bytes.data() + 36);
                    if (!ack.empty()) rig.Deliver(ack);
                }
            } else if (p.bCmd == StrmPktCmd_AccessData) {
                m_access = p.bAccess;
                m_lba = p.qwLba;
                m_end = p.qwLba + std::max(int64_t{p.qwCount}, int64_t{0});
                m_streaming = m_end != m_lba;
                ++m_stream;
                if (!m_streaming) rig.Deliver(Answer(StrmPktCmd_AccessData, 0, m_access));
            }
        }
    }

    bool m_streaming = false;
    Bytes m_held;
    uint8_t m_access = 0;
    int64_t m_lba = 0, m_end = 0;
    uint64_t m_stream = 0, m_packets = 0;
};

// ---------------------------------------------------------------- reads

struct WrapCase {
    const char* name;
    int64_t (*frame)(int64_t lba, int64_t left, uint64_t stream);
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WindowWrap : public testing::TestWithParam<WrapCase> {};

// A read several times the window's ring, with 1% of the packets lost:
// units that arrived past a gap and were then covered by a packet in
// sequence of another framing must not read as held one ring later.
TEST_P(WindowWrap, EveryUnitGoesOnceWithItsOwnBytes) {
    Rig rig;
    ScriptedUnit unit;
    unit.frame = GetParam().frame;
    unit.lose = [](uint64_t packet, uint64_t) { return Mix(packet) % 100 == 0; };
    constexpr int64_t kUnits = 300000;
    ASSERT_EQ(rig.Request(1, 0, kUnits), 0u);
    unit.Serve(rig, Ms(600000));
    ASSERT_EQ(rig.results.size(), 1u) << "the read never ended";
    EXPECT_EQ(rig.results[0], 0u);
    EXPECT_EQ(rig.handed, kUnits);
    EXPECT_EQ(rig.wrongUnits, 0);
    EXPECT_EQ(rig.outOfOrder, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, WindowWrap,
    testing::Values(
        WrapCase{"OneToThreeUnitsAPacket",
                 [](int64_t lba, int64_t, uint64_t) { return int64_t(1 + Mix(uint64_t(lba)) % 3); }},
        WrapCase{"RepeatsFramedAfresh",
                 [](int64_t lba, int64_t, uint64_t stream) {
                     return int64_t(1 + Mix(uint64_t(lba) ^ (stream << 40)) % 3);
                 }}),
    [](const testing::TestParamInfo<WrapCase>& i) { return std::string(i.param.name); });


// A read of kind 7 is cancelled with its packets still in flight; they lie
// ahead of the next read's position (kind 1, the same range). The next
// read's host gets kind 1's bytes only: data that name another kind are
// never its; data that name none, while the cancelled read's may still
// come, are not taken on trust (the read asks again once they cannot).
struct KindCase {
    const char* name;
    uint8_t named;  // the kind every data packet names: 0 (none) or the request's
    bool kind1Between = false;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
class CancelledKind : public testing::TestWithParam<KindCase> {};

TEST_P(CancelledKind, DataInFlightNeverReachTheNextRead) {
    Rig rig;
    ScriptedUnit unit;
    unit.named = GetParam().named;
    ASSERT_EQ(rig.Request(7, 0, 400), 0u);
    unit.Take(rig);
    ASSERT_EQ(rig.core.Cancel(rig.now), 0u);
    const uint8_t named7 = unit.named == 0 ? 0 : 7;
    if (GetParam().kind1Between) {
        // Reads of kind 1 cancelled in between: kind 7's may still come.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(rig.Request(1, 0, 400), 0u);
            ASSERT_EQ(rig.core.Cancel(rig.now), 0u);
        }
    }
    ASSERT_EQ(rig.Request(1, 0, 400), 0u);
    // The cancelled stream's packets past the new read's first ones.
    for (int64_t lba = 100; lba < 200; lba += 2) rig.Deliver(Data(lba, 2, 7, named7));
    rig.Deliver(Answer(StrmPktCmd_AccessData, 0, named7));
    unit.Serve(rig, Ms(60000));
    ASSERT_EQ(rig.results.size(), GetParam().kind1Between ? 4u : 2u) << g_log;
    EXPECT_EQ(rig.results.back(), 0u);
    EXPECT_EQ(rig.handed, 400);
    EXPECT_EQ(rig.wrongUnits, 0);
    EXPECT_EQ(rig.outOfOrder, 0);
}

INSTANTIATE_TEST_SUITE_P(Reads, CancelledKind,
                         testing::Values(KindCase{"NamedKinds", 0xFF}, KindCase{"NoKindNamed", 0},
                                         KindCase{"NoKindNamedAfterAnotherCancel", 0, true}),
                         [](const testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });


// A read that asks for no unit (a count of 0 or below) hands none over,
// whatever the unit sends; it ends with the unit's response as before.
// A read of kind 0 ends with an error while the unit still streams it; a
// slow host takes that stream from its own buffer for longer than a reply
// may trail, and then starts a read of kind 1. The stream, naming kind 0,
// is the old read's for as long as it keeps coming.
TEST(Reads, AStreamStillComingAfterItsReadEndedNeverReachesTheNext) {
    Rig rig;
    ASSERT_EQ(rig.Request(0, 0, 1000), 0u);
    rig.sent.clear(), rig.sentAt.clear(), rig.sentBytes.clear();
    rig.Deliver(Answer(StrmPktCmd_AccessData, 0x102, 0));
    ASSERT_EQ(rig.results.size(), 1u);
    int64_t stale = 0;
    const auto staleFor = [&](Micros span) {
        for (const Micros end = rig.now + span; rig.now < end; ++stale) {
            rig.Deliver(Data(stale % 300, 1, 0, 0));
            rig.RunTimers(rig.now + Ms(2));
        }
    };
    staleFor(Ms(1500));
    ScriptedUnit unit;
    unit.between = [&](Rig& r, uint64_t) { r.Deliver(Data(stale++ % 300, 1, 0, 0)); };
    ASSERT_EQ(rig.Request(1, 0, 300), 0u);
    unit.Serve(rig, Ms(20000));
    ASSERT_EQ(rig.results.size(), 2u);
    EXPECT_EQ(rig.results[1], 0u);
    EXPECT_EQ(rig.handed, 300);
    EXPECT_EQ(rig.wrongUnits, 0);
}

// A unit that sends more than it was asked for: what comes past the range
// with every unit in asks for nothing, and the response ends the read.
TEST(Reads, PacketsPastARangeAllInAskForNothing) {
    Rig rig;
    ScriptedUnit unit;
    unit.between = [](Rig& r, uint64_t packet) {
        if (packet == 9)
            for (int64_t lba = 30; lba < 50; lba += 2) r.Deliver(Data(lba, 2, 1, 1));
    };
    ASSERT_EQ(rig.Request(1, 0, 20), 0u);
    unit.Serve(rig, Ms(10000));
    ASSERT_EQ(rig.results.size(), 1u);
    EXPECT_EQ(rig.results[0], 0u);
    EXPECT_EQ(rig.handed, 20);
    EXPECT_EQ(rig.SentOf(StrmPktCmd_AccessData), 1u);
}

// Copies of a success that echoes nothing, each behind a packet held
// between two gaps, all at once: they count as one answer without the missing unit,
// not as 32, and the read ends whole once the unit sends it.
TEST(Reads, AnswersSoonerThanTwoRoundTripsCountOnce) {
    Rig rig;
    ASSERT_EQ(rig.Request(1, 0, 100), 0u);
    rig.RunTimers(rig.now + Ms(1));  // the round trip
    for (int64_t lba = 0; lba < 100; lba += 2) {
        if (lba != 10 && lba != 60) rig.Deliver(Data(lba, 2, 1, 1));
        rig.RunTimers(rig.now + 10);
    }
    for (int i = 0; i < 40; ++i) {
        rig.Deliver(Answer(StrmPktCmd_AccessData, 0, 1));
        rig.Deliver(Data(50, 2, 1, 1));
    }
    EXPECT_TRUE(rig.results.empty()) << "ended with " << rig.results[0];
    rig.Deliver(Data(10, 2, 1, 1));
    rig.Deliver(Data(60, 2, 1, 1));
    rig.Deliver(Answer(StrmPktCmd_AccessData, 0, 1));
    ASSERT_EQ(rig.results.size(), 1u);
    EXPECT_EQ(rig.results[0], 0u);
    EXPECT_EQ(rig.handed, 100);
}

TEST(Reads, CountOfZeroOrLessHandsNothingOver) {
    for (const int64_t count : {int64_t(0), int64_t(-5)}) {
        SCOPED_TRACE(count);
        Rig rig;
        ASSERT_EQ(rig.Request(1, 10, count), 0u);
        rig.Deliver(Data(10, 2, 1, 1));
        rig.Deliver(Data(12, 2, 1, 1));
        rig.Deliver(Answer(StrmPktCmd_AccessData, 0, 1));
        EXPECT_EQ(rig.handed, 0);
        ASSERT_EQ(rig.results.size(), 1u);
        EXPECT_EQ(rig.results[0], 0u);
    }
}


// A response with only bit 4 before the data, while they arrive or once
// all are in: the unit is still sending (or it is a late copy); it changes
// nothing (no end, no request again, no restart of the stream).
TEST(Reads, AResponseWithOnlyBit4WhileDataArriveIsIgnored) {
    Rig rig;
    ASSERT_EQ(rig.Request(1, 0, 100), 0u);
    rig.Deliver(Answer(StrmPktCmd_AccessData, 4, 1));
    for (int64_t lba = 0; lba < 40; lba += 2) rig.Deliver(Data(lba, 2, 1, 1));
    g_log.clear();
    rig.Deliver(Answer(StrmPktCmd_AccessData, 4, 1));
    EXPECT_EQ(rig.SentOf(StrmPktCmd_AccessData), 1u);
    EXPECT_EQ(g_log.find("S="), std::string::npos) << g_log;
    for (int64_t lba = 40; lba < 100; lba += 2) rig.Deliver(Data(lba, 2, 1, 1));
    rig.Deliver(Answer(StrmPktCmd_AccessData, 4, 1));
    EXPECT_TRUE(rig.results.empty()) << "ended on a 4 once all were in";
    rig.Deliver(Answer(StrmPktCmd_AccessData, 0, 1));
    ASSERT_EQ(rig.results.size(), 1u);
    EXPECT_EQ(rig.results[0], 0u);
    EXPECT_EQ(rig.handed, 100);
    EXPECT_EQ(rig.SentOf(StrmPktCmd_AccessData), 1u);
}

// Status replies that answer no request of this read (another host's
// poll, a unit that reports its state unasked) change nothing: no request
// again, no restart of the stream, and the read ends with every unit.
TEST(Reads, StatusRepliesThatAnswerNoRequestOfTheReadChangeNothing) {
    Rig rig;
    ScriptedUnit unit;
    unit.between = [](Rig& r, uint64_t packet) {
        if (packet % 20 == 5) r.Deliver(Answer(StrmPktCmd_Status, 0, 1));
    };
    ASSERT_EQ(rig.Request(1, 0, 2000), 0u);
    unit.Serve(rig, Ms(60000));
    ASSERT_EQ(rig.results.size(), 1u);
    EXPECT_EQ(rig.results[0], 0u);
    EXPECT_EQ(rig.handed, 2000);
    EXPECT_EQ(rig.SentOf(StrmPktCmd_AccessData), 1u) << "the read was asked for again";
}

// A host whose buffer overflowed from the stream's start (a third of it
// lost, its first packet coming last), 88 ms from the unit: the pieces
// after it come whole and time the unit's stream, and the requests take in
// the holes and what is held between them instead of asking hole by hole.
TEST(Reads, AfterAnOverflowFromTheStartPiecesTakeInTheHoles) {
    Rig rig;
    rig.core.SetReceiveBuffer(78617);
    ScriptedUnit unit;
    unit.latency = Ms(88);
    unit.perPacket = 2;
    unit.firstPacketLast = true;
    unit.lose = [](uint64_t packet, uint64_t stream) { return stream == 1 && packet % 3 == 1; };
    ASSERT_EQ(rig.Request(1, 0, 2000), 0u);
    const Micros start = rig.now;
    unit.Serve(rig, Ms(120000));
    ASSERT_EQ(rig.results.size(), 1u);
    EXPECT_EQ(rig.results[0], 0u);
    EXPECT_EQ(rig.handed, 2000);
    // Hole by hole: some 350 requests, a round trip each (30 s).
    EXPECT_LT(rig.SentOf(StrmPktCmd_AccessData), 150u);
    EXPECT_LT(rig.now - start, Ms(10000));
}

// A host whose buffer holds less than the system reported: of each stream
// only the first 2,500 sectors get in (the host drains only after it). A
// piece grown past that loses some 15% of itself each time, more than a
// lossy network takes: the next is halved, so the unit streams little in
// vain.
TEST(Reads, APieceThatLostAnEighthOrMoreIsHalved) {
    Rig rig;
    rig.core.SetReceiveBuffer(8 << 20);
    ScriptedUnit unit;
    uint64_t stream = 0;
    int64_t inStream = 0, streamed = 0;
    unit.frame = [&](int64_t, int64_t left, uint64_t s) {
        const int64_t n = std::min<int64_t>(2, left);
        if (s != stream) stream = s, inStream = 0;
        inStream += n;
        if (s > 1) streamed += n;
        return n;
    };
    unit.lose = [&](uint64_t, uint64_t) { return inStream > 2500; };
    const int64_t count = 200000;
    ASSERT_EQ(rig.Request(1, 0, count), 0u);
    unit.Serve(rig, Ms(120000));
    ASSERT_EQ(rig.results.size(), 1u);
    EXPECT_EQ(rig.results[0], 0u);
    EXPECT_EQ(rig.handed, count);
    EXPECT_EQ(rig.wrongUnits, 0);
    // Halving only once half a piece is lost streams some 18% in vain.
    EXPECT_LT(double(streamed), 1.10 * double(count - 2500)) << streamed;
}

// ---------------------------------------------------------------- writes

// A unit that echoes each chunk in its acknowledgement, with a disk of its
// own; `wrongEcho` says which chunk copies (0-based, in the order they
// reach it) it writes elsewhere and acknowledges with that LBA.
struct EchoingDisk {
    std::vector<uint8_t> disk = std::vector<uint8_t>(64 * 512, 0);
    std::function<bool(int copy)> wrongEcho;
    int copies = 0;
    Bytes Write(const StrmDrvPkt& chunk, const uint8_t* data) {
        const int64_t lba = chunk.qwLba, count = chunk.qwCount;
        int64_t at = lba;
        if (wrongEcho(copies++)) at = lba + 32;  // elsewhere
        std::memcpy(disk.data() + at * 512, data, size_t(count) * 512);
        return Answer(StrmPktCmd_AccessData, 0, StrmPktAccess_Write, at, count);
    }
};

std::vector<uint8_t> HostData(size_t bytes) {
    std::vector<uint8_t> d(bytes);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 13 + 5);
    return d;
}

// The first acknowledgement echoes another LBA: it says nothing of the
// chunk in flight, which goes again once the unit is idle; the write ends
// 0 with the unit's disk holding the host's data.
TEST(Writes, AnAcknowledgementThatEchoesAnotherChunkNeverCountsForThisOne) {
    Rig rig;
    ScriptedUnit unit;
    EchoingDisk disk;
    disk.wrongEcho = [](int copy) { return copy == 0; };
    unit.onWrite = [&](const StrmDrvPkt& c, const uint8_t* d) { return disk.Write(c, d); };
    const std::vector<uint8_t> data = HostData(6 * 512);
    ASSERT_EQ(rig.Request(StrmPktAccess_Write, 0, 6, data.data()), 0u);
    unit.Serve(rig, Ms(60000));
    ASSERT_EQ(rig.results.size(), 1u) << g_log;
    EXPECT_EQ(rig.results[0], 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.disk.begin())) << "a chunk was never written";
}

// A unit that falls silent in a write is asked for its status ever less
// often: each probe that goes unanswered doubles the wait for the next
// (besides the operation's poll every 2 s).
TEST(Writes, ASilentUnitIsAskedEverLessOften) {
    Rig rig;
    const std::vector<uint8_t> data = HostData(4 * 512);
    ASSERT_EQ(rig.Request(StrmPktAccess_Write, 0, 4, data.data()), 0u);
    const size_t before = rig.SentOf(StrmPktCmd_Status);
    rig.RunTimers(rig.now + Ms(30000));
    // Backing off: probes after 1, 2, 4, 6, 6, 6 ... s and 15 polls; with a
    // fixed 1 s wait, 30 probes.
    EXPECT_LE(rig.SentOf(StrmPktCmd_Status) - before, 26u);
    EXPECT_TRUE(rig.results.empty());
}

// A unit that acknowledges every copy of a chunk with another chunk's echo
// gets it a bounded number of times; the write ends with the library's own
// code.
TEST(Writes, AChunkNeverAcknowledgedEndsTheWriteAfter32Copies) {
    Rig rig;
    ScriptedUnit unit;
    EchoingDisk disk;
    disk.wrongEcho = [](int) { return true; };
    unit.onWrite = [&](const StrmDrvPkt& c, const uint8_t* d) { return disk.Write(c, d); };
    const std::vector<uint8_t> data = HostData(6 * 512);
    ASSERT_EQ(rig.Request(StrmPktAccess_Write, 0, 6, data.data()), 0u);
    unit.Serve(rig, Ms(3600 * 1000));
    ASSERT_EQ(rig.results.size(), 1u) << "the write never ended";
    EXPECT_EQ(rig.results[0], ZAV_STATUS_UNACKNOWLEDGED);
    EXPECT_EQ(disk.copies, 32);
}


// A chunk sent twice to a unit that does not echo: the next one waits until
// the unit, asked once every copy has reached it, says it is idle. When
// that Status request's send fails, the datagram is lost like any other:
// the reply to an earlier request never ends the wait, and the second
// copy's acknowledgement, still to come, counts for no other chunk.
TEST(Writes, AFailedSendOfTheFencesStatusRequestIsALostRequest) {
    Rig rig;
    const std::vector<uint8_t> data = HostData(6 * 512);
    ASSERT_EQ(rig.Request(StrmPktAccess_Write, 0, 6, data.data()), 0u);
    ASSERT_EQ(rig.SentOf(StrmPktCmd_Status), 1u);  // the operation's first poll
    rig.RunTimers(rig.now + Ms(1001));              // the chunk's answer is overdue
    ASSERT_EQ(rig.SentOf(StrmPktCmd_Status), 2u);
    rig.Deliver(Answer(StrmPktCmd_Status, 0, 1));   // idle: the chunk goes again
    ASSERT_EQ(rig.SentOf(StrmPktCmd_AccessData), 2u);
    rig.Deliver(Answer(StrmPktCmd_AccessData, 0, StrmPktAccess_Write));  // one copy's answer
    rig.failSends = 1;
    rig.RunTimers(rig.now + Ms(300));               // the fence's request is not sent
    ASSERT_EQ(rig.failSends, 0);
    rig.Deliver(Answer(StrmPktCmd_Status, 0, 1));   // answers the earlier request
    rig.RunTimers(rig.now + Ms(300));
    rig.Deliver(Answer(StrmPktCmd_AccessData, 0, StrmPktAccess_Write));  // the other copy's
    EXPECT_EQ(rig.core.Inspect().writeRemaining, 6) << "chunk 1 taken as done before its copies' answers";
    EXPECT_EQ(rig.SentOf(StrmPktCmd_AccessData), 2u);
}


// A write right after a read, to a unit known to echo: the read's answers
// name the read's sectors, so the first chunk's acknowledgement counts at
// once, a round trip after the start. When the read asked for exactly the
// chunk's LBA and count, a late answer of it (naming no kind) could pass
// for the acknowledgement: then nothing counts until the unit has shown it
// answered the read; so too when more reads followed than are remembered,
// and one of a count a chunk may have is forgotten.
TEST(Writes, AfterAReadTheFirstAcknowledgementCountsUnlessTheReadAskedForThatChunk) {
    const struct {
        const char* name;
        int64_t readLba, readCount;
        int readsAfter;  // of 8 sectors, elsewhere
        bool countsAtOnce;
    } cases[] = {
        {"the read asked for other sectors", 100, 8, 0, true},
        {"the read asked for the chunk's sectors", 500, 2, 0, false},
        {"many reads of other sectors", 100, 8, 40, true},
        {"the chunk's sectors, then many reads", 500, 2, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const std::vector<uint8_t> data = HostData(2 * 512);
        // A first write shows that the unit echoes.
        ASSERT_EQ(rig.Request(StrmPktAccess_Write, 0, 2, data.data()), 0u);
        rig.Deliver(Answer(StrmPktCmd_AccessData, 0, StrmPktAccess_Write, 0, 2));
        ASSERT_EQ(rig.results.size(), 1u) << g_log;
        rig.now += Ms(10);
        ASSERT_EQ(rig.Request(1, c.readLba, c.readCount), 0u);
        rig.Deliver(Data(c.readLba, c.readCount, 1, 1));
        rig.Deliver(Answer(StrmPktCmd_AccessData, 0, 1, c.readLba, c.readCount));
        ASSERT_EQ(rig.results.size(), 2u) << g_log;
        for (int i = 0; i < c.readsAfter; ++i) {
            rig.now += Ms(1);
            const int64_t lba = 2000 + 8 * i;
            ASSERT_EQ(rig.Request(1, lba, 8), 0u);
            rig.Deliver(Data(lba, 8, 1, 1));
            rig.Deliver(Answer(StrmPktCmd_AccessData, 0, 1, lba, 8));
            ASSERT_EQ(rig.results.size(), 3u + size_t(i)) << g_log;
        }
        const size_t before = rig.results.size();
        rig.now += Ms(1);
        const size_t statuses = rig.SentOf(StrmPktCmd_Status);
        ASSERT_EQ(rig.Request(StrmPktAccess_Write, 500, 2, data.data()), 0u);
        rig.now += Ms(1);
        if (!c.countsAtOnce) {
            // A copy of the read's answer, naming no kind, comes first.
            rig.Deliver(Answer(StrmPktCmd_AccessData, 0, 0, 500, 2));
            EXPECT_EQ(rig.results.size(), before) << "the read's answer taken for the chunk's";
            continue;
        }
        rig.Deliver(Answer(StrmPktCmd_AccessData, 0, StrmPktAccess_Write, 500, 2));
        ASSERT_EQ(rig.results.size(), before + 1) << "the acknowledgement did not count; " << g_log;
        EXPECT_EQ(rig.results.back(), 0u);
        EXPECT_LE(rig.SentOf(StrmPktCmd_Status), statuses + 1) << "the unit was asked before the chunk counted";
    }
}

// ---------------------------------------------------------------- summary maps

// A map request right after another: when the last one took its map, a
// map that comes at once is this request's answer (a copy of the last map
// would say the same), and a unit that answers once ends it. When the last
// one was cancelled, its own map may still come and is not taken for this
// one's.
TEST(SummaryMaps, APromptMapEndsTheRequestUnlessTheLastRequestsMayStillCome) {
    const Bytes map = SummaryMap({{100, 0x01}, {7, 0x02}}, 0);
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "after a cancelled request" : "after a request that took its map");
        Rig rig;
        ASSERT_EQ(rig.Request(StrmPktAccess_SummaryMap, 0, 0), 0u);
        if (cancelled) {
            ASSERT_EQ(rig.core.Cancel(rig.now), 0u);
        } else {
            rig.Deliver(map);
            ASSERT_EQ(rig.results.size(), 1u);
        }
        const size_t before = rig.results.size();
        rig.now += Ms(10);
        ASSERT_EQ(rig.Request(StrmPktAccess_SummaryMap, 0, 0), 0u);
        rig.now += Ms(1);
        rig.Deliver(map);
        EXPECT_EQ(rig.results.size(), cancelled ? before : before + 1);
        EXPECT_EQ(rig.core.SummaryMap() != nullptr, !cancelled);
    }
}

}  // namespace

namespace {

// The window alone: a packet in sequence that covers units held past the
// gap moves the start past them; nothing of them is held any more, and one
// ring later their slots take the units that belong there.
TEST(ReadWindow, AdvancingPastHeldUnitsDropsThem) {
    zavcore::ReadWindow window;
    window.Reset(0, 512, 64 << 20);
    const int64_t ring = window.Capacity();
    const Bytes held = Data(1, 2, 1, 1);
    ASSERT_EQ(window.Store(1, 2, 0, 0, held.data() + 36), 2);
    // Units 0 to 2 came in one packet in sequence: nothing held lies past them.
    EXPECT_EQ(window.Skip(3), 3);
    EXPECT_EQ(window.Held(), 0);
    EXPECT_FALSE(window.IsHeld(ring + 1));
    EXPECT_EQ(window.NextHeld(3, ring + 3), ring + 3);
    // The stream goes on to one ring later: nothing is held there to pass.
    EXPECT_EQ(window.Skip(ring + 1), ring + 1);
    const Bytes fresh = Data(ring + 2, 1, 1, 1);
    EXPECT_EQ(window.Store(ring + 2, 1, 0, 0, fresh.data() + 36), 1);
}

}  // namespace
