// Named scenarios on the deterministic simulation (sim/): the real protocol
// core against the simulated unit and network, each scenario a short run
// written by hand, with a table of cases that differ only in data. Every run
// is checked by the simulation's invariants (exact reads and writes, every
// sector handed over visible, nothing done while no operation runs, bounded
// time and copies); each scenario adds what its defect was about. The last
// table replays seeds of the random runner (scripts/simulate.sh) that once
// found a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/log.h"
#include "sim/schedule.h"
#include "sim/simulation.h"

namespace {

using sim::Micros;
using sim::Ms;
using sim::OpOutcome;
using sim::OpSpec;
using sim::PathRule;
using sim::Record;
using sim::RunResult;
using sim::RunSpec;

class SimulationTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        link_testing::SetLogSink([](const char*, size_t) {});
    }
    static void TearDownTestSuite() { link_testing::SetLogSink(nullptr); }
};

// A clean LAN (200 us each way), a fast unit that echoes, a disk of 8192
// sectors without faults.
RunSpec Lan() {
    RunSpec s;
    s.seed = 1;
    s.diskSectors = 8192;
    s.toUnit.delay = 200;
    s.toHost.delay = 200;
    s.unit.packetInterval = 20;
    s.unit.writeLatency = 50;
    s.keepTimeline = true;
    return s;
}

OpSpec Read(int64_t lba, int64_t count, uint16_t sectorSize = 512) {
    OpSpec op;
    op.kind = OpSpec::Kind::Read;
    op.lba = lba;
    op.count = count;
    op.sectorSize = sectorSize;
    return op;
}

OpSpec Write(int64_t lba, int64_t count) {
    OpSpec op = Read(lba, count);
    op.kind = OpSpec::Kind::Write;
    return op;
}

OpSpec Summary() {
    OpSpec op;
    op.kind = OpSpec::Kind::Summary;
    return op;
}

OpSpec Inject(uint8_t cmd, uint8_t access = 0, int64_t lba = 0, int64_t count = 0, uint16_t error = 0) {
    OpSpec op;
    op.kind = OpSpec::Kind::Inject;
    op.inject.cmd = cmd;
    op.inject.access = access;
    op.inject.lba = lba;
    op.inject.count = count;
    op.inject.sectorSize = 512;
    op.inject.error = error;
    return op;
}

PathRule LoseEvery(int cmd, Micros from = 0, Micros until = sim::kNever) {
    PathRule r;
    r.cmd = cmd;
    r.from = from;
    r.until = until;
    return r;
}

// Runs what the RunSpec describes and fails the test on every violation of the invariants.
// ZAV_SIM_TRACE=1 prints every event of every run (with --gtest_filter).
RunResult RunChecked(const RunSpec& spec) {
    const char* trace = std::getenv("ZAV_SIM_TRACE");
    RunResult r = sim::Simulation(spec, trace && *trace == '1' ? stdout : nullptr).Run();
    for (const sim::Violation& v : r.violations)
        ADD_FAILURE() << "step " << v.op << " at " << v.at << " us: " << v.what;
    return r;
}

Micros Duration(const OpOutcome& o) { return o.endAt - o.startAt; }

// The first datagram of a timeline with this command (and state, for a
// status reply) at or after `from`; null if none.
const sim::Seen* First(const std::vector<sim::Seen>& line, uint8_t cmd, Micros from = 0, int access = -1) {
    for (const sim::Seen& s : line)
        if (s.at >= from && s.record.cmd == cmd && (access < 0 || s.record.access == access)) return &s;
    return nullptr;
}

// ---- A cancel is lost, the unit streams on, the host writes where the
// stream is: the write must not follow the read's data packets (they reach
// only a read). ----

struct LostCancelCase {
    const char* name;
    bool echo;
    Micros delay;
};

class LostCancelThenWrite : public SimulationTest, public testing::WithParamInterface<LostCancelCase> {};

TEST_P(LostCancelThenWrite, WriteIgnoresTheStaleStream) {
    const LostCancelCase& c = GetParam();
    RunSpec s = Lan();
    s.unit.echo = c.echo;
    s.toUnit.delay = s.toHost.delay = c.delay;
    s.toUnit.rules.push_back(LoseEvery(sim::cmd::kCancel));
    OpSpec read = Read(0, 8000);
    read.cancelAfter = Ms(3);
    // Four sectors past the last data packet the host got: packets of the
    // stream still in flight carry that LBA, and the one after.
    OpSpec write = Write(4, 8);
    write.lbaFromStream = true;
    s.ops = {read, write};
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_EQ(r.ops[0].code, 3u);
    EXPECT_EQ(r.ops[1].end, OpOutcome::End::Completed);
    EXPECT_EQ(r.ops[1].code, 0u);
    EXPECT_EQ(r.ops[1].unitsHanded, 0);
    EXPECT_GT(r.ops[1].lba, 0);  // the stream had got somewhere
}

INSTANTIATE_TEST_SUITE_P(Cases, LostCancelThenWrite,
                         testing::Values(LostCancelCase{"lan_echo", true, 200},
                                         LostCancelCase{"lan_no_echo", false, 200},
                                         LostCancelCase{"far_no_echo", false, Ms(5)}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A summary map that comes late, after its request was cancelled,
// crosses the next read: it must not end that read. ----

struct LateMapCase {
    const char* name;
    Micros holdBack;       // the network holds the map back this long
    Micros unitDelay;      // the unit takes this long to answer
    Micros cancelAfter;
    bool cancelLost;
};

class LateSummaryMap : public SimulationTest, public testing::WithParamInterface<LateMapCase> {};

TEST_P(LateSummaryMap, DoesNotEndTheNextRead) {
    const LateMapCase& c = GetParam();
    RunSpec s = Lan();
    s.unit.responseDelay = c.unitDelay;
    s.unit.packetInterval = 200;  // the read streams for 300 ms
    PathRule hold;
    hold.cmd = sim::cmd::kSummaryMap;
    hold.holdBack = c.holdBack;
    s.toHost.rules.push_back(hold);
    if (c.cancelLost) s.toUnit.rules.push_back(LoseEvery(sim::cmd::kCancel));
    OpSpec map = Summary();
    map.cancelAfter = c.cancelAfter;
    s.ops = {map, Read(100, 3000)};
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_EQ(r.ops[0].code, 3u);
    // The map did come, while the read ran.
    const sim::Seen* got = First(r.hostGot, sim::cmd::kSummaryMap);
    ASSERT_NE(got, nullptr);
    EXPECT_GT(got->at, r.ops[1].startAt);
    EXPECT_LT(got->at, r.ops[1].endAt);
    EXPECT_EQ(r.ops[1].code, 0u);
    EXPECT_EQ(r.ops[1].unitsHanded, 3000);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateSummaryMap,
                         testing::Values(LateMapCase{"held_back_by_the_network", Ms(200), 0, Ms(1), false},
                                         LateMapCase{"slow_unit_lost_cancel", Ms(80), Ms(150), Ms(20), true}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A unit that does not echo gets a chunk twice (its first answer held
// back past the timeout); the answer to the second copy comes after the
// fence's idle reply, which the unit sent within the time a reply may trail
// it, and the next chunk is lost: that answer must not count for the next
// chunk. ----

TEST_F(SimulationTest, FencedChunksLateAnswerDoesNotAcknowledgeTheNextChunk) {
    RunSpec s = Lan();
    s.unit.echo = false;
    s.unit.writeLatency = Ms(20);
    // The first write times the unit (a timeout of some 50 ms).
    OpSpec second = Write(0, 4);
    second.gap = Ms(400);
    s.ops = {Write(100, 8), second};
    PathRule firstAnswer;
    firstAnswer.cmd = sim::cmd::kAccessData;
    firstAnswer.access = 3;
    firstAnswer.first = 4;  // the second write's first chunk, first copy
    firstAnswer.count = 1;
    firstAnswer.holdBack = Ms(100);
    PathRule secondAnswer = firstAnswer;
    secondAnswer.first = 5;  // ... its second copy
    secondAnswer.holdBack = zavcore::kLateReply - 1;
    s.toHost.rules = {firstAnswer, secondAnswer};
    PathRule loseNext;
    loseNext.cmd = sim::cmd::kAccessData;
    loseNext.access = 3;
    loseNext.lba = 2;
    loseNext.count = 1;
    s.toUnit.rules = {loseNext};
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_EQ(r.ops[1].code, 0u);
    EXPECT_GE(r.ops[1].maxCopies, 2);  // the scenario happened: a chunk went twice
}

// ---- A unit slower than the timers (200 and 400 ms a chunk), or far away:
// the write finishes exact, each chunk reaches the unit once, and it does
// not end before its last chunk is written. ----

struct SlowWriteCase {
    const char* name;
    Micros writeLatency;
    bool echo;
    Micros delay;  // each way
};

class SlowUnitWrite : public SimulationTest, public testing::WithParamInterface<SlowWriteCase> {};

TEST_P(SlowUnitWrite, EachChunkOnceAndNoEarlyEnd) {
    const SlowWriteCase& c = GetParam();
    RunSpec s = Lan();
    s.unit.echo = c.echo;
    s.unit.writeLatency = c.writeLatency;
    s.toUnit.delay = s.toHost.delay = c.delay;
    s.ops = {Write(100, 10)};  // 5 chunks
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 1u);
    EXPECT_EQ(r.ops[0].end, OpOutcome::End::Completed);
    EXPECT_EQ(r.ops[0].code, 0u);
    EXPECT_EQ(r.ops[0].maxCopies, 1);
    EXPECT_GE(Duration(r.ops[0]), 5 * (c.writeLatency + 2 * c.delay));
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowUnitWrite,
                         testing::Values(SlowWriteCase{"latency_200ms_no_echo", Ms(200), false, 200},
                                         SlowWriteCase{"latency_400ms_no_echo", Ms(400), false, 200},
                                         SlowWriteCase{"latency_200ms_echo", Ms(200), true, 200},
                                         SlowWriteCase{"latency_400ms_echo", Ms(400), true, 200},
                                         SlowWriteCase{"far_60ms_no_echo", 100, false, Ms(60)},
                                         SlowWriteCase{"far_60ms_echo", 100, true, Ms(60)}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A status reply with a state other than 1 and 2 repeats the request
// 300 ms later, without holding anything up: a cancel meanwhile goes out at
// once, and nothing is repeated after it. ----

struct OddStateCase {
    const char* name;
    uint8_t state;
    bool cancel;  // 100 ms after the reply
};

class OddStatusState : public SimulationTest, public testing::WithParamInterface<OddStateCase> {};

TEST_P(OddStatusState, RepeatsAfterAPauseThatBlocksNothing) {
    const OddStateCase& c = GetParam();
    RunSpec s = Lan();
    s.unit.idleState = c.state;
    // The whole first stream and its response are lost: the core finds the
    // unit idle by asking.
    s.toHost.rules.push_back(LoseEvery(-1, 0, Ms(100)));
    s.ops = {Read(0, 200)};
    const RunResult first = RunChecked(s);
    const sim::Seen* reply = First(first.hostGot, sim::cmd::kStatus, 0, c.state);
    ASSERT_NE(reply, nullptr);
    const Micros replyAt = reply->at;
    if (!c.cancel) {
        const sim::Seen* repeat = First(first.unitGot, sim::cmd::kAccessData, replyAt);
        ASSERT_NE(repeat, nullptr);
        EXPECT_GE(repeat->at, replyAt + zavcore::kStatusRetryPause);
        EXPECT_LE(repeat->at, replyAt + zavcore::kStatusRetryPause + s.toUnit.delay + Ms(1));
        EXPECT_EQ(first.ops[0].code, 0u);
        return;
    }
    // The same run, now with a cancel 100 ms into the pause.
    s.ops[0].cancelAfter = replyAt + Ms(100) - first.ops[0].startAt;
    const RunResult r = RunChecked(s);
    EXPECT_EQ(r.ops[0].code, 3u);
    const Micros cancelAt = r.ops[0].endAt;
    EXPECT_EQ(cancelAt, replyAt + Ms(100));
    const sim::Seen* cancel = First(r.unitGot, sim::cmd::kCancel, cancelAt);
    ASSERT_NE(cancel, nullptr);
    EXPECT_LE(cancel->at, cancelAt + s.toUnit.delay + Ms(1));
    EXPECT_EQ(First(r.unitGot, sim::cmd::kAccessData, cancelAt), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, OddStatusState,
                         testing::Values(OddStateCase{"state_7", 7, false}, OddStateCase{"state_0", 0, false},
                                         OddStateCase{"state_7_cancel_meanwhile", 7, true},
                                         OddStateCase{"state_255_cancel_meanwhile", 255, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A read that gets part of its range and then an error hands the host
// every sector that arrived. ----

struct ReadErrorCase {
    const char* name;
    int64_t badSector;
    int64_t count;
    uint16_t sectorSize;
    int64_t handed;
    double loss = 0;  // of the unit's datagrams: the units past a lost one wait for it
};

class ReadErrorAfterData : public SimulationTest, public testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadErrorAfterData, HandsOverEverySectorThatArrived) {
    const ReadErrorCase& c = GetParam();
    RunSpec s = Lan();
    s.badSectors = {c.badSector};
    s.unit.bad = sim::BadSectors::StopAtBad;
    s.toHost.loss = c.loss;
    s.ops = {Read(0, c.count, c.sectorSize), Read(1000, 16)};
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_EQ(r.ops[0].code, sim::kErrBadSector);
    EXPECT_EQ(r.ops[0].unitsHanded, c.handed);
    EXPECT_EQ(r.ops[1].code, 0u);
    EXPECT_EQ(r.ops[1].unitsHanded, 16);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadErrorAfterData,
                         testing::Values(ReadErrorCase{"200_of_300", 200, 300, 512, 200},
                                         ReadErrorCase{"130_of_300", 130, 300, 512, 130},
                                         ReadErrorCase{"bytes_102400_of_153600", 200, 300 * 512, 1, 200 * 512},
                                         ReadErrorCase{"200_of_300_lossy", 200, 300, 512, 200, 0.05}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A lossy read keeps what arrives past its holes and asks for them
// once the stream has ended: on a short link each hole on its own (nearly
// nothing is sent twice), across a long one merged into a few passes (a
// round trip costs more than sending the units between holes again); a
// host slower than the unit, whose buffer overflows, gets the rest in
// pieces its buffer holds instead of a stream that overflows it on. ----

struct LossyReadCase {
    const char* name;
    Micros delay;         // each way
    double loss;          // unit to host
    int32_t buffer;       // the host's receive buffer
    Micros receiveCost;   // per datagram
    int64_t maxRequests;  // read requests
    double maxSent;       // data packets sent per packet of the range
};

class LossyRead : public SimulationTest, public testing::WithParamInterface<LossyReadCase> {};

TEST_P(LossyRead, AsksForWhatIsMissingAtTheCostOfTheLink) {
    const LossyReadCase& c = GetParam();
    RunSpec s = Lan();
    s.diskSectors = 16384;
    s.unit.packetInterval = 10;
    s.toUnit.delay = s.toHost.delay = c.delay;
    s.toHost.loss = c.loss;
    s.host.receiveBuffer = c.buffer;
    s.host.receiveCost = c.receiveCost;
    s.ops = {Read(0, 16384)};
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 1u);
    EXPECT_EQ(r.ops[0].code, 0u);
    EXPECT_EQ(r.ops[0].unitsHanded, 16384);
    EXPECT_LE(r.ops[0].requests, c.maxRequests);
    EXPECT_LE(double(r.stats.sentToHost) / 8192, c.maxSent);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LossyRead,
    testing::Values(LossyReadCase{"Lan1Percent", 100, 0.01, 32 << 20, 2, 120, 1.1},
                    LossyReadCase{"Far20ms1Percent", 20000, 0.01, 32 << 20, 2, 15, 2.6},
                    LossyReadCase{"SlowHostOverflows", 100, 0, 128 << 10, 40, 150, 1.6}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Cells of the recovery table (simulate --recovery): what a lossy read
// keeps of the clean rate at the same distance, the median of a few trials,
// at least a floor a little under the bound the protocol allows there
// (bench/recovery_bound.py, by cost). A slip that only costs speed (holes
// asked for one at a time, pieces that do not grow, waits too long) falls
// below it. ----

struct RecoveryCase {
    const char* name;
    Micros delay;  // each way
    double loss;   // on both paths
    double bound;  // recovery_bound.py's figure for the cell
    double floor;
};

class RecoveryCell : public SimulationTest, public testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryCell, KeepsNearlyWhatTheProtocolAllows) {
    const RecoveryCase& c = GetParam();
    const auto time = [](const RunResult& r) {
        const OpOutcome& o = r.ops.at(0);
        return o.code == 0 && o.unitsHanded == 16384 ? Duration(o) : sim::kNever;
    };
    const Micros clean = time(RunChecked(sim::RecoveryRun(c.delay, 0, 1)));
    std::vector<Micros> lossy;
    for (uint64_t seed = 1; seed <= 9; ++seed) lossy.push_back(time(RunChecked(sim::RecoveryRun(c.delay, c.loss, seed))));
    std::sort(lossy.begin(), lossy.end());
    const double kept = double(clean) / double(lossy[lossy.size() / 2]);
    EXPECT_GE(kept, c.floor) << "bound " << c.bound;
}

INSTANTIATE_TEST_SUITE_P(
    Cells, RecoveryCell,
    testing::Values(RecoveryCase{"Lan_0_1Percent", 100, 0.001, 0.995, 0.98},
                    RecoveryCase{"Lan_1Percent", 100, 0.01, 0.953, 0.91},
                    RecoveryCase{"Site1ms_1Percent", 1000, 0.01, 0.747, 0.70},
                    RecoveryCase{"Site5ms_1Percent", 5000, 0.01, 0.533, 0.51},
                    RecoveryCase{"Far20ms_0_1Percent", 20000, 0.001, 0.659, 0.63},
                    RecoveryCase{"Far50ms_5Percent", 50000, 0.05, 0.322, 0.23}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- A unit that never sends some range (here: its packet at LBA 100 is
// always lost) answers every request for it with success: the read asks a
// bounded number of times and ends with the library's own code, the
// sectors before it handed over; the next read goes on as usual. ----

TEST_F(SimulationTest, RangeNeverSentEndsTheReadIncompleteAfterBoundedRequests) {
    RunSpec s = Lan();
    PathRule never = LoseEvery(StrmPktCmd_Data);
    never.lba = 100;
    s.toHost.rules = {never};
    s.ops = {Read(0, 300), Read(1000, 16)};
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_EQ(r.ops[0].code, ZAV_STATUS_INCOMPLETE);
    EXPECT_EQ(r.ops[0].unitsHanded, 100);
    EXPECT_EQ(r.ops[1].code, 0u);
    EXPECT_EQ(r.ops[1].unitsHanded, 16);
}

// ---- A read the unit refuses right after an operation ended ends at once
// with the unit's code. ----

struct RefusedCase {
    const char* name;
    OpSpec before;
    Micros cancelBefore;  // cancel the operation before this long after its start; -1 none
};

class RefusedRightAfterEnd : public SimulationTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRightAfterEnd, EndsAtOnceWithTheUnitsCode) {
    const RefusedCase& c = GetParam();
    RunSpec s = Lan();
    OpSpec before = c.before;
    before.cancelAfter = c.cancelBefore;
    s.ops = {before, Read(s.diskSectors + 10, 10)};  // past the disk's end: 0x0102, no data
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_EQ(r.ops[1].code, sim::kErrPastEnd);
    // One round trip and the unit's latency; the status poll would be 2 s.
    EXPECT_LE(Duration(r.ops[1]), Ms(5));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRightAfterEnd,
                         testing::Values(RefusedCase{"after_a_read", Read(0, 10), -1},
                                         RefusedCase{"after_a_write", Write(0, 4), -1},
                                         RefusedCase{"after_a_summary_map", Summary(), -1},
                                         RefusedCase{"after_a_cancelled_read", Read(0, 4000), Ms(2)}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A data packet, a reply or an acknowledgement that belongs to no
// running operation changes nothing: no sector handed over, no operation
// ended, nothing sent (the invariants), and the next read is exact. ----

struct StrayCase {
    const char* name;
    OpSpec stray;
    bool during;  // beside the operation before it (a read, or a write), from another address
    OpSpec before;
};

class StrayDatagram : public SimulationTest, public testing::WithParamInterface<StrayCase> {};

TEST_P(StrayDatagram, ChangesNothing) {
    const StrayCase& c = GetParam();
    RunSpec s = Lan();
    s.unit.packetInterval = 100;
    OpSpec stray = c.stray;
    stray.gap = c.during ? Ms(5) : Ms(10);
    stray.replace = c.during;
    s.ops = {c.before, stray, Read(0, 64)};
    const RunResult r = RunChecked(s);
    ASSERT_EQ(r.ops.size(), 3u);
    EXPECT_EQ(r.ops[0].code, 0u);
    EXPECT_EQ(r.ops[2].code, 0u);
    EXPECT_EQ(r.ops[2].unitsHanded, 64);
    if (c.during) {
        EXPECT_GT(r.ops[0].endAt, r.ops[1].startAt);  // it did come while the operation ran
    }
}

OpSpec FromOther(OpSpec op) {
    op.fromOther = true;
    return op;
}

OpSpec WithData(OpSpec op, size_t bytes, uint8_t fill) {
    op.payload.assign(bytes, fill);
    return op;
}

OpSpec AtStream(OpSpec op) {
    op.lbaFromStream = true;
    return op;
}

OpSpec MapEntries(OpSpec op) {
    op.payload = {7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return op;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayDatagram,
    testing::Values(
        StrayCase{"data_packet", WithData(Inject(sim::cmd::kData, 1, 10, 2), 1024, 0xA5), false, Read(0, 20)},
        StrayCase{"access_response_0", Inject(sim::cmd::kAccessData, 1, 0, 20), false, Read(0, 20)},
        StrayCase{"access_response_0x0101", Inject(sim::cmd::kAccessData, 1, 0, 20, 0x0101), false, Read(0, 20)},
        StrayCase{"write_acknowledgement", Inject(sim::cmd::kAccessData, 3, 0, 2), false, Write(0, 2)},
        StrayCase{"status_idle", Inject(sim::cmd::kStatus, 1), false, Read(0, 20)},
        StrayCase{"status_7", Inject(sim::cmd::kStatus, 7), false, Read(0, 20)},
        StrayCase{"summary_map", MapEntries(Inject(sim::cmd::kSummaryMap, 6)), false, Read(0, 20)},
        StrayCase{"cancel_response", Inject(sim::cmd::kCancel), false, Read(0, 20)},
        StrayCase{"unknown_command", Inject(9), false, Read(0, 20)},
        StrayCase{"data_from_another_address_during_a_read",
                  FromOther(AtStream(WithData(Inject(sim::cmd::kData, 1, 2, 2), 1024, 0x5A))), true, Read(0, 400)},
        StrayCase{"error_from_another_address_during_a_read",
                  FromOther(Inject(sim::cmd::kAccessData, 1, 0, 400, 0x0101)), true, Read(0, 400)},
        StrayCase{"acknowledgement_from_another_address_during_a_write",
                  FromOther(Inject(sim::cmd::kAccessData, 3, 0, 0)), true, Write(0, 200)}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Seeds of the random runner that found a fault, replayed: the random
// run of each seed as RandomRun draws it (a change to RandomRun draws other
// runs for them; the note says what each found). ----

struct SeedCase {
    uint64_t seed;
    const char* found;
};

class RandomRunRegression : public SimulationTest, public testing::WithParamInterface<SeedCase> {};

TEST_P(RandomRunRegression, HasNoViolation) {
    const SeedCase& c = GetParam();
    SCOPED_TRACE(c.found);
    RunChecked(sim::RandomRun(c.seed));
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, RandomRunRegression,
    testing::Values(
        SeedCase{34, "a cancelled write's late acknowledgement ended the next summary request with 0 and no map"},
        SeedCase{143, "a write to a unit whose idle state is 7 never ended once a chunk went twice"},
        SeedCase{392, "after one lost Status request, each wait after a repeated chunk took seconds"},
        SeedCase{44, "a write right after a read dropped its first acknowledgement: a second copy on a clean link"},
        SeedCase{41, "data packets reordered by the network set off a request per packet"},
        SeedCase{1029, "a write ended 0 on the acknowledgement of its first chunk's second copy (unit echoes)"},
        SeedCase{722, "a write ended 0 while its last chunk was being written (unit does not echo)"},
        SeedCase{546, "a write that replaced another ended 0 before its last chunk was written"},
        SeedCase{199948, "a read in bytes took a stale stream's packets of 512-byte sectors at its LBA"},
        SeedCase{23611, "a cancelled write's chunk, overtaken on the way, landed over the next write's data"},
        SeedCase{156027, "a read never ended with a receive buffer smaller than the smallest piece it asks for"},
        // Drawn since the unit frames its streams freely, reads past the
        // window's reach, names access kinds and echoes other chunks:
        SeedCase{873, "a read of millions of byte units past the window's reach: another LBA's bytes one ring later (window bits kept)"},
        SeedCase{205, "a cancelled read's packets of another access kind handed to the next read"},
        SeedCase{45, "an acknowledgement echoing another chunk ended a write 0; every copy so answered, it never ended"},
        SeedCase{200, "two held units handed as a pair across the ring's end (a crash)"},
        SeedCase{20, "a late response with only bit 4, before any data of the next read, ended it with 4"},
        SeedCase{262, "a response with only bit 4 behind a piece's last packet was kept as the read's code: it ended with 4"},
        SeedCase{17967, "a read of 1 sector, all in, asked again with count 0 for every packet past its range: it never ended"},
        SeedCase{1001, "a read of count 0 took packets past its LBA for a stream's and ended incomplete after 38 s"},
        SeedCase{17860, "stray copies of a read's own earlier success responses, behind a slow host's backlog, counted as answers: incomplete"},
        SeedCase{40024008, "a chunk's copy whose send failed restarted its round-trip timer: the first copy's answer timed 314 us against 678 us"},
        SeedCase{60905501, "a network copy of a chunk to a unit that does not echo: its answer taken for the last chunk's, the write ended 0 before it was written"},
        // Drawn since reads run long, far and lossy, and hosts hold less
        // than they report:
        SeedCase{80177220, "a long lossy read's Status polls stopped once 64 replies were lost (unit does not echo): each lost request waited 6 s"},
        SeedCase{80292340, "a read in bytes, a byte or two a packet, behind a 64 KB buffer: pieces sized by their data bytes overflowed it, 2 million events"},
        SeedCase{3866, "a far read's reordered packets taken for an overflow 1 ms into its first stream: pieces from then on"},
        SeedCase{80555648, "a slow host took a cut-off kind-0 stream from its buffer past the trail time: handed to the next read of kind 1"},
        SeedCase{80711643, "a far read at 1.3% loss asked for its holes a sector or two at a time, 1,424 requests in 112 s: the first stream, cut short, judged as a piece"},
        SeedCase{90422147, "strays every millisecond put off the quiet wait: the read asked for what its stream lost only on the 2 s poll"},
        SeedCase{100164892, "a cancelled kind-0 read's stream, 1.3 s deep in a slow host's buffer, reached the next read of kind 4 past the trail time"},
        SeedCase{100054776, "stray copies of a byte read's success answered a read of sectors: it asked again each time and ended incomplete"},
        SeedCase{100201690, "a slow host's backlog past the window: a request every two round trips, each counted fruitless, incomplete in 37 ms"},
        SeedCase{100725904, "stray copies of an earlier read's success and idle replies restarted the stream every few ms: incomplete"},
        SeedCase{80162394, "a read in bytes, a byte a packet, behind a 66 KB buffer: pieces sized by their data alone, a storm"},
        SeedCase{90761006, "a far read at 9% loss took a moment of skips for an overflow: pieces from then on, past its bound"},
        SeedCase{80415566, "a byte read's first stream, cut short, judged as a piece: its rest asked for whole each time, a storm"},
        SeedCase{110197284, "stray idle replies taken for answers to requests a unit still busy writing had not seen: incomplete in a second"},
        SeedCase{120889914, "a kind-1 packet named 0, held 196 ms by the network and then in a slow host's buffer, in a kind-2 read's stream: counted apart, as nothing tells it"},
        SeedCase{80288001, "a long read at 9% loss from a unit that does not echo: with its Status requests refused once 64 were unanswered, each lost request waited for the unit's silence"},
        SeedCase{90120809, "strays every millisecond from a far unit: a quiet wait run from any datagram never came, the read went on the 2 s poll"},
        SeedCase{130768417, "the read before's error response, 105 ms late, named a range within the next read's: the check took it for the next read's"},
        SeedCase{130188699, "a unit that stops at a sector it cannot read answered each request for it with its error: the read ended incomplete, not with the error"},
        SeedCase{110285686, "a chunk that came while the unit was about to serve a cancel took no request latency: the check's least time was too long"}),
    [](const auto& row) { return "seed_" + std::to_string(row.param.seed); });

}  // namespace
