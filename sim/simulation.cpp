// One simulated run: the host's side, the checks, and the loop that takes
// the next event or the core's next deadline, whichever comes first.
#include "sim/simulation.h"

#include "sim/heap_gauge.h"
#include "link/core/operation.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstring>

namespace sim {

// The first two are per thread, so that simulations which run side by side on the runner's threads
// do not add to each other's count. The switch is one for the whole process.
thread_local int64_t HeapGauge::coreBytes = 0;
thread_local bool HeapGauge::inCore = false;
bool HeapGauge::counting = false;

namespace {
using zavcore::AccessRequest;

// Later violations still reach the trace but are not stored, so one run adds at most 20 to the
// runner's total.
constexpr size_t kMaxViolationsKept = 20;
// What the core may keep between operations: its state and a summary map,
// nothing that grows with the data.
constexpr int64_t kCoreHeapBound = 16 << 10;
// After the last step the run goes on this long, so that late replies and
// copies still arrive and are checked.
constexpr Micros kSettle = Ms(1000);

// A 16-bit or 32-bit value in network byte order, whatever the host's.
uint16_t Net16(uint16_t v) {
    // The bytes are laid out in memory order and copied back, which needs no test of the host's
    // byte order. Port 52293 is 0xCC45: memory holds CC 45, which a little-endian host reads as
    // 0x45CC.
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    uint16_t r;
    std::memcpy(&r, b, 2);
    return r;
}
uint32_t Net32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    uint32_t r;
    std::memcpy(&r, b, 4);
    return r;
}

const char* KindName(OpSpec::Kind k) {
    switch (k) {
        case OpSpec::Kind::Read: return "read";
        case OpSpec::Kind::Write: return "write";
        case OpSpec::Kind::Summary: return "summary";
        case OpSpec::Kind::Inject: return "inject";
        case OpSpec::Kind::Cancel: return "cancel";
    }
    return "?";
}

// CheckCopies steps through a write by this amount and Datagrams divides by it, so it must agree
// with the chunks that the core sends: 1000 single bytes, or two sectors of 512.
int64_t UnitsPerDatagram(uint16_t sectorSize) { return sectorSize == 1 ? 1000 : 2; }
}  // namespace

Simulation::Simulation(const RunSpec& spec, FILE* trace)
    : m_spec(spec), m_trace(trace), m_hostRng(0), m_faultRng(0) {
    Rng root(spec.seed);
    Rng up = root.Fork(1), down = root.Fork(2);
    m_hostRng = root.Fork(3);
    const Rng unitRng = root.Fork(4);
    m_faultRng = root.Fork(5);
    m_toUnit = std::make_unique<Path>("host->unit", spec.toUnit, up, m_queue, m_pool, EventKind::ToUnit,
                                      m_trace);
    m_toHost = std::make_unique<Path>("unit->host", spec.toHost, down, m_queue, m_pool,
                                      EventKind::ToHost, m_trace);
    m_unit = std::make_unique<Unit>(spec.unit, spec.diskSectors, spec.badSectors,
                                    spec.seed ^ 0xD15C0000D15Cull, m_queue, m_pool, *m_toHost,
                                    m_trace, static_cast<UnitObserver&>(*this), unitRng);
    m_blocks = std::make_unique<CZavDataBlockArray>();
    m_unitAddr.sin_family = sys::kAfInet;
    m_unitAddr.sin_port = Net16(kUnitPort);
    m_unitAddr.sin_addr = Net32(0x7F000005);  // 127.0.0.5
    m_otherAddr = m_unitAddr;
    m_otherAddr.sin_addr = Net32(0x7F000009);
    m_core = std::make_unique<zavcore::CoreDriver>(static_cast<zavcore::CoreEffects&>(*this), Net16(kUnitPort));
}

Simulation::~Simulation() = default;

// Records a violation and lets the run go on; callers that cannot continue stop the loop
// themselves. Step -1 means that no step is to blame. The text is cut at 399 characters.
void Simulation::Violate(int op, const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (m_trace.On()) m_trace.Line(m_now, "VIOLATION (step %d): %s", op, text);
    if (m_result.violations.size() < kMaxViolationsKept)
        m_result.violations.push_back(Violation{m_spec.seed, op, m_now, text});
}

RunResult Simulation::Run() {
    m_ops.resize(m_spec.ops.size());
    for (size_t i = 0; i < m_ops.size(); ++i) m_ops[i].spec = m_spec.ops[i];
    m_scheduled.assign(m_ops.size() + 1, false);
    m_done.assign(m_ops.size() + 1, false);
    m_core->SetReceiveBuffer(m_spec.host.reportedBuffer > 0 ? m_spec.host.reportedBuffer : m_spec.host.receiveBuffer);
    // (The averages round down: a few microseconds below the least. A chunk
    // that reaches the unit while it is about to serve an earlier datagram
    // is served then, without the request latency of its own.)
    m_minWriteRtt = (m_spec.toUnit.delay + m_spec.toHost.delay + m_spec.unit.writeLatency) * 15 / 16;
    m_core->Connect(m_unitAddr);
    // A storm is far more events than the operations' datagrams explain:
    // reads of units framed a byte or two a packet take hundreds of
    // thousands of datagrams at best.
    m_maxEvents = m_spec.maxEvents;
    uint64_t datagrams = 0;
    for (const Op& op : m_ops) datagrams += uint64_t(std::max<int64_t>(Datagrams(op), 0));
    m_maxEvents = std::max<uint64_t>(m_maxEvents, 16 * datagrams);
    HeapGauge::coreBytes = 0;  // counted from here: what the core keeps for operations
    m_scheduled[0] = true;
    m_queue.Push(m_ops.empty() ? 0 : m_ops[0].spec.gap, EventKind::HostStep, 0);
    if (m_spec.stray.mean > 0) m_queue.Push(m_faultRng.Range(1, 2 * m_spec.stray.mean), EventKind::HostStray);

    while (!m_bFinished) {
        const Micros te = m_queue.NextAt();
        const Micros tc = m_core->NextDeadline();
        if (te == kNever && tc == kNever) break;
        if (tc <= te) {
            // A deadline already passed (the first status poll of the
            // link is due at once) is due now.
            const Micros t = std::max(tc, m_now);
            if (t == m_lastTimerAt) {
                if (++m_nTimerSameInstant > 1000) {
                    Violate(m_current, "the core asks for its timer again and again at %lld", (long long)t);
                    break;
                }
            } else {
                m_lastTimerAt = t;
                m_nTimerSameInstant = 0;
            }
            m_now = t;
            const bool active = m_core->Active();
            m_call = Call::Timer;
            ++m_result.stats.coreCalls;
            {
                CoreHeapScope core;
                m_core->OnTimer(m_now);
            }
            AfterCall(Call::Timer, active);
        } else {
            const Event e = m_queue.Pop();
            m_now = e.at;
            if (++m_result.stats.events > m_maxEvents) {
                Violate(m_current, "the run takes more than %llu events: a storm of datagrams",
                        (unsigned long long)m_maxEvents);
                m_bFinished = true;  // cut short, said so
                break;
            }
            Dispatch(e);
        }
    }
    if (!m_bFinished) Violate(-1, "the run stopped before its schedule was done");
    for (const Op& op : m_ops) m_result.ops.push_back(op.out);
    m_result.stats.sentToHost = m_toHost->Sent();
    m_result.stats.lost = m_toUnit->Lost() + m_toHost->Lost();
    m_result.stats.restarts = m_unit->Restarts();
    m_result.stats.endAt = m_now;
    return m_result;
}

void Simulation::Dispatch(const Event& e) {
    switch (e.kind) {
        case EventKind::ToUnit:
            if (m_trace.On())
                m_trace.Line(m_now, "unit gets %s%s",
                             DescribeDatagram(m_pool[e.arg].bytes, m_pool[e.arg].length).c_str(),
                             m_pool[e.arg].duplicate ? " (network copy)" : "");
            if (m_spec.keepTimeline)
                m_result.unitGot.push_back({m_now, DecodeRecord(m_pool[e.arg].bytes, m_pool[e.arg].length)});
            m_unit->Receive(e.arg, m_now);
            break;
        case EventKind::ToHost:
            ToHost(e.arg);
            break;
        case EventKind::HostReceive:
            m_bRxDue = false;
            HostReceive();
            break;
        case EventKind::UnitServe:
        case EventKind::UnitStream:
        case EventKind::UnitWritten:
        case EventKind::UnitRespond:
        case EventKind::UnitReply:
        case EventKind::UnitRestart:
        case EventKind::UnitBack:
            m_unit->OnEvent(e, m_now);
            break;
        case EventKind::HostStray:
            Stray();
            break;
        case EventKind::HostStep:
            Step(int(e.arg));
            break;
        case EventKind::HostDrain:
            m_bDrainDue = false;
            Drain();
            if (m_current >= 0 && m_ops[size_t(m_current)].spec.kind == OpSpec::Kind::Read) ScheduleDrain();
            break;
        case EventKind::HostCancel:
            CancelOp(int(e.arg));
            break;
        case EventKind::HostWatchdog:
            Watchdog(int(e.arg));
            break;
    }
}

// ---- the host's receive buffer and thread ----

void Simulation::ToHost(uint32_t slot) {
    // A datagram occupies its bytes plus a fixed overhead, and HostReceive gives back the same
    // sum. If the two differed, the buffer would slowly appear to fill or to empty.
    const int64_t cost = m_pool[slot].length + m_spec.host.datagramOverhead;
    // The newcomer is dropped and the queued ones stay. Its slot must be freed here, since no
    // later step would know of it.
    if (m_rxBytes + cost > m_spec.host.receiveBuffer) {
        ++m_result.stats.overflowed;
        if (m_trace.On())
            m_trace.Line(m_now, "host buffer full (%lld bytes): drops %s", (long long)m_rxBytes,
                         DescribeDatagram(m_pool[slot].bytes, m_pool[slot].length).c_str());
        m_pool.Free(slot);
        return;
    }
    m_rxQueue.push_back(slot);
    m_rxBytes += cost;
    // An idle receive thread takes the datagram within this event. A busy one gets a single
    // wake-up at the time it is free: with a cost of 5 us, one taken at 100 makes another that
    // arrives at 102 wait until 105.
    if (!m_bRxDue && m_rxQueue.size() == 1 && m_rxFreeAt <= m_now) {
        // The receive thread waits for it: it takes it now.
        HostReceive();
        return;
    }
    if (!m_bRxDue) {
        m_bRxDue = true;
        m_queue.Push(std::max(m_now, m_rxFreeAt), EventKind::HostReceive);
    }
}

void Simulation::HostReceive() {
    if (m_rxQueue.empty()) return;
    const uint32_t slot = m_rxQueue.front();
    m_rxQueue.pop_front();
    // A copy: the core's sends take datagram slots, which may move the pool.
    alignas(8) uint8_t buffer[kMaxDatagram];
    const int length = m_pool[slot].length;
    const bool stray = m_pool[slot].stray;
    const Micros sentAt = m_pool[slot].sentAt;
    std::memcpy(buffer, m_pool[slot].bytes, size_t(length));
    m_rxBytes -= length + m_spec.host.datagramOverhead;
    m_pool.Free(slot);
    m_rxFreeAt = m_now + m_spec.host.receiveCost;

    if (length >= int(kRecordEnd) && buffer[4] == 6) {
        const Record r = DecodeRecord(buffer, size_t(length));
        Op* running = m_current >= 0 ? &m_ops[size_t(m_current)] : nullptr;
        if (stray) {
            // During a write, an unasked status reply or an old write
            // acknowledgement is what the unit would send to answer it: no
            // rule can tell them apart (see docs/API.md), and none is sent.
            const bool write = running != nullptr && running->spec.kind == OpSpec::Kind::Write;
            if (write && (r.cmd == cmd::kStatus ||
                          (r.cmd == cmd::kAccessData && (r.access == kAccessWrite || r.access == 0)))) {
                if (!m_rxQueue.empty() && !m_bRxDue) {
                    m_bRxDue = true;
                    m_queue.Push(m_rxFreeAt, EventKind::HostReceive);
                }
                return;
            }
            ++m_result.stats.strays;
            if (running != nullptr) ++running->strays;
        }
        // An old data packet of this read's kind (or none) and range whose
        // bytes are no longer the sectors', or one that names no kind, sent
        // before the read began and taken later than a reply may trail (held
        // by the network, then in the host's own buffer): as good as fresh to
        // the host (see docs/API.md).
        // (Only once the read's own stream has begun: a stream still coming
        // before it, even from the host's own buffer, is told apart.)
        const bool lateUnnamed = !stray && r.cmd == cmd::kData && r.access == 0 && running != nullptr &&
                                 running->ownDataSeen && sentAt < running->out.startAt &&
                                 m_now - sentAt > zavcore::kLateReply;
        if (!stray && r.cmd == cmd::kData && running != nullptr && sentAt >= running->out.startAt)
            running->ownDataSeen = true;
        if (stray || lateUnnamed) {
            if (running != nullptr && running->spec.kind == OpSpec::Kind::Read && r.cmd == cmd::kData &&
                r.sectorSize == running->spec.sectorSize && (r.access == uint8_t(running->spec.nAccess) || r.access == 0) &&
                r.count > 0 && r.count <= 1600 && size_t(length) >= kRecordEnd + size_t(r.count) * r.sectorSize) {
                const int64_t lo = std::max(r.lba, running->lba), hi = std::min(r.lba + r.count, running->lba + running->spec.count);
                if (lo < hi) {
                    const uint8_t mask = KindMask(uint8_t(running->spec.nAccess));
                    uint8_t bytes[kMaxDatagram];
                    const size_t n = size_t(hi - lo) * r.sectorSize;
                    std::memcpy(bytes, buffer + kRecordEnd + size_t(lo - r.lba) * r.sectorSize, n);
                    for (size_t i = 0; i < n; ++i) bytes[i] ^= mask;
                    if (!m_unit->Equal(lo * r.sectorSize, bytes, n)) running->staleFed = true;
                }
            }
        }
        if (r.cmd == cmd::kData) {
            if (!stray) m_lastDataLba = r.lba;
            NoteHeld(r, size_t(length));
        } else if (m_spec.keepTimeline) {
            m_result.hostGot.push_back({m_now, r});
        }
        // An error response that answers a request of the running read.
        if (!stray && r.cmd == cmd::kAccessData && (r.error & 0xFFFB) != 0 && m_current >= 0) {
            Op& op = m_ops[size_t(m_current)];
            // (It names one of the read's own requests: one that names
            // another's is that one's answer, late.)
            if (op.spec.kind == OpSpec::Kind::Read && r.access == uint8_t(op.spec.nAccess) &&
                r.sectorSize == op.spec.sectorSize && r.lba >= op.lba && r.lba <= op.lba + op.spec.count &&
                op.asked.count({r.lba, r.count}) != 0 &&
                op.errorSeen == 0)
                op.errorSeen = r.error;
        }
    }
    if (m_trace.On()) m_trace.Line(m_now, "host takes %s", DescribeDatagram(buffer, size_t(length)).c_str());
    const bool active = m_core->Active();
    m_call = Call::Datagram;
    ++m_result.stats.coreCalls;
    {
        CoreHeapScope core;
        m_core->OnDatagram(m_unitAddr, buffer, length, m_now);
    }
    AfterCall(Call::Datagram, active);

    if (!m_rxQueue.empty() && !m_bRxDue) {
        m_bRxDue = true;
        m_queue.Push(m_rxFreeAt, EventKind::HostReceive);
    }
}

// ---- the host's schedule ----

void Simulation::Step(int index) {
    if (index >= int(m_ops.size())) {
        Finish();
        return;
    }
    Op& op = m_ops[size_t(index)];
    switch (op.spec.kind) {
        case OpSpec::Kind::Inject: {
            uint8_t buffer[kMaxDatagram];
            const size_t n = std::min(op.spec.payload.size(), kMaxDatagram - kRecordEnd);
            Record r = op.spec.inject;
            if (op.spec.lbaFromStream) r.lba += m_lastDataLba;
            const uint16_t length = EncodeRecord(r, op.spec.payload.data(), n, buffer);
            if (m_trace.On())
                m_trace.Line(m_now, "host takes an injected %s%s", DescribeDatagram(buffer, length).c_str(),
                             op.spec.fromOther ? " from another address" : "");
            const int current = m_current;
            const int64_t handed = m_nHanded;
            const bool active = m_core->Active();
            m_call = Call::Datagram;
            ++m_result.stats.coreCalls;
            {
                CoreHeapScope core;
                m_core->OnDatagram(op.spec.fromOther ? m_otherAddr : m_unitAddr, buffer, length, m_now);
            }
            AfterCall(Call::Datagram, active);
            if (current < 0 && m_nHanded != handed)
                Violate(index, "an injected datagram while no operation ran handed sectors over");
            op.out.end = OpOutcome::End::Completed;
            op.out.startAt = op.out.endAt = m_now;
            // Beside a running operation, the next step waits for its end.
            m_done[size_t(index)] = true;
            if (!op.spec.replace || m_current < 0) ScheduleNext(index);
            break;
        }
        case OpSpec::Kind::Cancel: {
            const int current = m_current;
            if (current >= 0) m_ops[size_t(current)].out.cancelled = true;
            const bool active = m_core->Active();
            m_call = Call::Cancel;
            ++m_result.stats.coreCalls;
            {
                CoreHeapScope core;
                op.out.result = m_core->Cancel(m_now);
            }
            AfterCall(Call::Cancel, active);
            // A cancel whose send failed left the operation running.
            if (current >= 0 && op.out.result != 0 && m_current == current) m_ops[size_t(current)].out.cancelled = false;
            if (current >= 0 && m_current == current && op.out.result == 0)
                Violate(current, "a cancel that returned 0 left the operation running");
            op.out.end = OpOutcome::End::Completed;
            op.out.startAt = op.out.endAt = m_now;
            ScheduleNext(index);
            break;
        }
        default:
            StartOp(index);
            break;
    }
}

void Simulation::StartOp(int index) {
    Op& op = m_ops[size_t(index)];
    const OpSpec& s = op.spec;
    if (s.kind == OpSpec::Kind::Write) {
        if (m_lastWrite >= 0) CheckCopies(m_lastWrite);
        m_unit->ResetCopies();
        m_lastWrite = index;
        op.data.resize(size_t(std::max<int64_t>(s.count, 0)) * s.sectorSize);
        for (size_t i = 0; i < op.data.size(); i += 8) {
            uint64_t v = m_hostRng.Next();
            for (size_t j = i; j < std::min(i + 8, op.data.size()); ++j, v >>= 8) op.data[j] = uint8_t(v);
        }
    }
    op.lba = s.lbaFromStream ? m_lastDataLba + s.lba : s.lba;
    op.nextLba = op.lba;
    if (s.kind == OpSpec::Kind::Read && s.count > 0 && s.count <= (int64_t(1) << 26)) op.held.assign(size_t(s.count), false);
    op.out.lba = op.lba;
    AccessRequest req;
    req.nAccess = s.kind == OpSpec::Kind::Write     ? kAccessWrite
                  : s.kind == OpSpec::Kind::Summary ? kAccessSummaryMap
                                                    : s.nAccess;
    req.qwLba = op.lba;
    req.qwCount = s.count;
    req.wSectorSize = s.sectorSize;
    req.pData = s.kind == OpSpec::Kind::Write ? op.data.data() : nullptr;

    if (m_trace.On())
        m_trace.Line(m_now, "host: step %d, %s access=%d lba=%lld count=%lld ss=%d%s", index, KindName(s.kind),
                     int(req.nAccess), (long long)op.lba, (long long)s.count, s.sectorSize,
                     m_current >= 0 ? " (replaces the running one)" : "");
    const int previous = m_current;
    const bool active = m_core->Active();
    m_current = index;
    op.out.startAt = m_now;
    op.out.end = OpOutcome::End::Running;
    m_call = Call::AccessData;
    ++m_result.stats.coreCalls;
    m_lastFailure = 0;
    {
        CoreHeapScope core;
        op.out.result = m_core->AccessData(req, m_now);
    }
    if (op.out.result != 0) {
        m_current = previous;
        op.out.end = OpOutcome::End::NotStarted;
        AfterCall(Call::AccessData, active);
        // A request whose send failed is refused with the send's error.
        if (op.out.result != m_lastFailure)
            Violate(index, "AccessData refused a valid %s with %u", KindName(s.kind), op.out.result);
        // The operation it was to replace runs on; the step after waits for its end.
        if (previous >= 0)
            m_done[size_t(index)] = true;
        else
            ScheduleNext(index);
        return;
    }
    if (previous >= 0) m_replaced = previous;
    AfterCall(Call::AccessData, active);

    op.bound = Bound(op);
    m_queue.Push(m_now + op.bound, EventKind::HostWatchdog, uint32_t(index));
    if (s.cancelAfter >= 0) m_queue.Push(m_now + s.cancelAfter, EventKind::HostCancel, uint32_t(index));
    const size_t next = size_t(index) + 1;
    if (next < m_ops.size() && m_ops[next].spec.replace && !m_scheduled[next]) {
        m_scheduled[next] = true;
        m_queue.Push(m_now + m_ops[next].spec.gap, EventKind::HostStep, uint32_t(next));
    }
    if (s.kind == OpSpec::Kind::Read) ScheduleDrain();
}

// The host cancels: the core's call, with what follows every call.
uint32_t Simulation::CallCancel() {
    const bool active = m_core->Active();
    m_call = Call::Cancel;
    ++m_result.stats.coreCalls;
    uint32_t result;
    {
        CoreHeapScope core;
        result = m_core->Cancel(m_now);
    }
    AfterCall(Call::Cancel, active);
    return result;
}

void Simulation::CancelOp(int index) {
    if (m_current != index) return;
    Op& op = m_ops[size_t(index)];
    op.out.cancelled = true;
    if (m_trace.On()) m_trace.Line(m_now, "host: cancels step %d", index);
    const uint32_t result = CallCancel();
    if (result != 0 && m_current == index) op.out.cancelled = false;
    if (result == 0 && m_current == index) {
        Violate(index, "a cancel that returned 0 left the operation running");
        EndOp(index, OpOutcome::End::Stuck, 4);
    }
}

void Simulation::Watchdog(int index) {
    if (m_current != index) return;
    Op& op = m_ops[size_t(index)];
    Violate(index, "%s lba=%lld count=%lld ss=%d still runs after %lld ms (bound)", KindName(op.spec.kind),
            (long long)op.lba, (long long)op.spec.count, op.spec.sectorSize, (long long)(op.bound / 1000));
    // The host gives up on it, as a real one would (asking again while the
    // cancel's send fails).
    op.out.cancelled = true;
    for (int tries = 0; tries < 64 && m_current == index; ++tries)
        if (CallCancel() == 0) break;
    if (m_current == index) EndOp(index, OpOutcome::End::Stuck, 4);
    op.out.end = OpOutcome::End::Stuck;
}

// Books the first step after `index` that is not done yet, counting its gap from now. Past the
// last step it books the closing one after kSettle. A step already booked is left alone, so
// several callers may ask for it.
void Simulation::ScheduleNext(int index) {
    size_t next = size_t(index) + 1;
    while (next < m_ops.size() && m_done[next]) ++next;
    if (m_scheduled[next]) return;
    m_scheduled[next] = true;
    const Micros gap = next < m_ops.size() ? m_ops[next].spec.gap : kSettle;
    m_queue.Push(m_now + gap, EventKind::HostStep, uint32_t(next));
}

void Simulation::ScheduleDrain() {
    if (m_bDrainDue) return;
    m_bDrainDue = true;
    // Uniform between zero and twice the mean, which averages to the mean. The draw comes from the
    // same generator as the contents of writes, so a change in the number of drains also changes
    // the data written later.
    m_queue.Push(m_now + m_hostRng.Range(0, 2 * m_spec.host.drainMean), EventKind::HostDrain);
}

// Takes every visible block and compares it with m_handed, the record of what the core handed
// over. Blocks and records need not line up: a record of 6 units at lba 100 is used up by a block
// of 4 at 100 and one of 2 at 104.
void Simulation::Drain() {
    while (const ZavDataBlock* b = m_blocks->GetFirstBlock()) {
        int64_t n = b->qwCount;
        int64_t lba = b->qwLba;
        // The whole block counts as taken even if it does not match, so the comparison with
        // m_nHanded tells only of units that are missing or too many.
        m_nTaken += n;
        while (n > 0 && !m_handed.empty()) {
            Handed& h = m_handed.front();
            if (h.lba != lba || h.sectorSize != b->dwSectorSize) {
                Violate(m_current, "the host took a block at lba %lld (%lld units) where lba %lld came next",
                        (long long)b->qwLba, (long long)b->qwCount, (long long)h.lba);
                // The rest of the record is dropped, so that one wrong block is not reported again
                // for each block after it.
                m_handed.clear();
                break;
            }
            const int64_t take = std::min(n, h.count);
            h.lba += take;
            h.count -= take;
            lba += take;
            n -= take;
            if (h.count == 0) m_handed.pop_front();
        }
        m_blocks->RemoveFirstBlock();
    }
}

void Simulation::Finish() {
    // By now the settling time has passed as well, so late copies of the last write are in the
    // unit's counts when they are checked.
    if (m_current >= 0) Violate(m_current, "still runs at the end of the run");
    if (m_lastWrite >= 0) CheckCopies(m_lastWrite);
    Drain();
    if (m_nTaken != m_nHanded)
        Violate(-1, "%lld units handed over never became visible to the host", (long long)(m_nHanded - m_nTaken));
    m_bFinished = true;
}

// ---- after every core call ----

void Simulation::AfterCall(Call call, bool activeBefore) {
    (void)activeBefore;
    m_call = Call::None;
    if (m_replaced >= 0) {
        const int replaced = m_replaced;
        m_replaced = -1;
        EndOp(replaced, OpOutcome::End::Replaced, 0);
    }
    if (m_pendingEnd >= 0) {
        const int index = m_pendingEnd;
        m_pendingEnd = -1;
        EndOp(index, OpOutcome::End::Completed, m_pendingCode);
    }
    // A round trip the core measured is never shorter than the shortest the
    // link and the unit allow (a chunk out, written, acknowledged): a shorter
    // one was timed from a later copy than the one answered (Karn's rule).
    const zavcore::RetransmitTimer& rto = m_core->Context().rto;
    if (rto.Measured() && rto.Smoothed() < m_minWriteRtt && !m_bRttReported) {
        m_bRttReported = true;
        Violate(m_current, "the core's smoothed round trip is %lld us, shorter than the %lld us any chunk takes",
                (long long)rto.Smoothed(), (long long)m_minWriteRtt);
    }
    const bool active = m_core->Active();
    if (active != (m_current >= 0))
        Violate(m_current, "after a %s the core says an operation %s, the host %s",
                call == Call::AccessData ? "request" : call == Call::Cancel ? "cancel"
                : call == Call::Datagram ? "datagram" : "timer",
                active ? "runs" : "does not run", m_current >= 0 ? "that one does" : "that none does");
}

void Simulation::EndOp(int index, OpOutcome::End end, uint32_t code) {
    Op& op = m_ops[size_t(index)];
    const OpSpec& s = op.spec;
    op.out.end = end;
    op.out.code = code;
    op.out.endAt = m_now;
    if (m_current == index) m_current = -1;
    if (m_trace.On())
        m_trace.Line(m_now, "host: step %d (%s) %s, code %u (0x%X), after %lld us", index, KindName(s.kind),
                     end == OpOutcome::End::Replaced ? "replaced" : "ended", code, code,
                     (long long)(m_now - op.out.startAt));

    // The host sees the status change and takes every block it can see:
    // all that the core handed over must be among them.
    Drain();
    if (m_nTaken != m_nHanded)
        Violate(index, "%lld units handed over are not visible to the host after the end",
                (long long)(m_nHanded - m_nTaken));

    if (HeapGauge::coreBytes > kCoreHeapBound)
        Violate(index, "the core holds %lld bytes on the heap after the end", (long long)HeapGauge::coreBytes);

    const int64_t diskUnits = s.sectorSize == 1 ? m_unit->Sectors() * 512 : m_unit->Sectors();
    // (A read of no units reads nothing, wherever it is.)
    const bool pastEnd = s.count > 0 && op.lba + s.count > diskUnits;
    if (end == OpOutcome::End::Completed) {
        if (code == 4) Violate(index, "ended with 4, which the host reads as still running");
        if (op.out.cancelled && code != 3) Violate(index, "cancelled, but ended with %u", code);
        if (code == 0 && s.kind == OpSpec::Kind::Read) {
            if (op.nextLba != op.lba + std::max<int64_t>(s.count, 0))
                Violate(index, "read lba=%lld count=%lld ended 0 with %lld units handed over", (long long)op.lba,
                        (long long)s.count, (long long)(op.nextLba - op.lba));
            if (pastEnd) Violate(index, "a read past the disk's end ended 0");
            if (op.errorSeen != 0)
                Violate(index, "the unit answered this read with 0x%04X, but it ended 0", op.errorSeen);
        }
        // The read gives up on a range only when the unit never sends it; a
        // lossy network gets it through in time.
        const auto neverSent = [](const PathRule& r) { return r.lba >= 0; };
        if (code == ZAV_STATUS_INCOMPLETE &&
            std::none_of(m_spec.toHost.rules.begin(), m_spec.toHost.rules.end(), neverSent))
            Violate(index, "a read ended incomplete, but the unit sends every sector");
        if (code == 0 && s.kind == OpSpec::Kind::Write) {
            if (pastEnd) {
                Violate(index, "a write past the disk's end ended 0");
            } else {
                const int64_t offset = s.sectorSize == 1 ? op.lba : op.lba * 512;
                for (size_t i = 0; i < op.data.size(); i += s.sectorSize)
                    if (!m_unit->Equal(offset + int64_t(i), op.data.data() + i, s.sectorSize)) {
                        const int64_t unit = int64_t(i) / s.sectorSize;
                        Violate(index, "write lba=%lld count=%lld ended 0, but the disk differs at lba %lld",
                                (long long)op.lba, (long long)s.count, (long long)(op.lba + unit));
                        break;
                    }
            }
        }
        if (code == 0 && s.kind == OpSpec::Kind::Summary) {
            const SummaryMapEntry* map = m_core->SummaryMap();
            const auto& want = m_unit->SummaryEntries();
            bool same = map != nullptr;
            for (size_t i = 0; same && i < want.size(); ++i)
                same = map[i].qwValue == want[i].first && map[i].bCode == want[i].second;
            if (!same) Violate(index, "a summary map that ended 0 does not hold the unit's entries");
        }
        // A burst of data out of sequence costs one repeat, a lost chunk one
        // copy and a probe or two; the periodic status polls come on top.
        const int64_t budget = 200 + 4 * Datagrams(op) + (m_now - op.out.startAt) / Ms(50) + 4 * op.strays;
        if (op.requests > budget)
            Violate(index, "sent %lld requests, more than %lld for %lld datagrams of data in %lld ms",
                    (long long)op.requests, (long long)budget, (long long)Datagrams(op),
                    (long long)((m_now - op.out.startAt) / 1000));
        if (!op.out.cancelled && m_now - op.out.startAt > op.bound)
            Violate(index, "took %lld ms, bound %lld ms", (long long)((m_now - op.out.startAt) / 1000),
                    (long long)(op.bound / 1000));
    }
    if (end != OpOutcome::End::Replaced) ScheduleNext(index);
}

// Judges how often each chunk of a write reached the unit, in two passes: a bound from the loss
// rates that holds for every write, then a strict count for a write that completed with 0 on a
// clean link.
void Simulation::CheckCopies(int index) {
    Op& op = m_ops[size_t(index)];
    const OpSpec& s = op.spec;
    const int64_t per = UnitsPerDatagram(s.sectorSize);
    const auto& copies = m_unit->WriteCopies();
    int most = 0;
    for (const auto& [key, c] : copies) {
        // The unit counts by position and sector size. Chunks outside this write's range may be
        // late copies of an earlier write.
        if (key.second != s.sectorSize || key.first < op.lba || key.first >= op.lba + s.count) continue;
        most = std::max(most, c.sent);
        if (c.sent > CopiesBound())
            Violate(index, "the unit got the chunk at lba %lld %d times from the host", (long long)key.first, c.sent);
    }
    op.out.maxCopies = most;
    const bool clean = op.out.end == OpOutcome::End::Completed && op.out.code == 0 && !op.out.cancelled &&
                       LinkClean();
    if (!clean) return;
    // Chunks are looked up at fixed steps from the start of the write: 5 sectors at lba 10 must
    // appear as chunks at 10, 12 and 14.
    for (int64_t lba = op.lba; lba < op.lba + s.count; lba += per) {
        const auto it = copies.find({lba, s.sectorSize});
        const int n = it == copies.end() ? 0 : it->second.sent;
        // The first chunk of a write that follows another operation may go
        // twice: that one's answers may still come, so the chunk is
        // confirmed through the unit's status and sent once more. (And a
        // write it replaced at the same place may still have had a copy on
        // its way, which the unit counts here.)
        int allowed = lba == op.lba && index > 0 ? 3 : 1;
        // A write this one replaced, or one cancelled before it, may have had
        // a copy of its own chunk here on its way; the unit counts it too.
        for (int j = 0; j < index; ++j) {
            // Each earlier write that was cut off and covers this position adds one. With two such
            // writes, a chunk that is not the first may arrive 1 + 2 = 3 times.
            const Op& w = m_ops[size_t(j)];
            if (w.spec.kind == OpSpec::Kind::Write && w.spec.sectorSize == s.sectorSize &&
                lba >= w.lba && lba < w.lba + w.spec.count &&
                (w.out.end == OpOutcome::End::Replaced || w.out.cancelled))
                ++allowed;
        }
        if (n < 1 || n > allowed) {
            Violate(index, "on a link that loses and reorders nothing the unit got the chunk at lba %lld %d times", (long long)lba, n);
            break;
        }
    }
}

// The copies after which one more would need losses at odds below 1e-10:
// each copy goes on when the chunk or its acknowledgement was lost.
int Simulation::CopiesBound() const {
    // (A copy also goes on after a failed send, a restart, an echo of
    // another chunk; a unit that never echoes this one gets a bounded
    // number of copies, as a read asks a bounded number of times.)
    const double lost = 1 - (1 - m_spec.toUnit.loss) * (1 - m_spec.toHost.loss) * (1 - m_spec.unit.wrongEcho) *
                                (1 - m_spec.host.sendFailure) * (1 - m_spec.unit.restart);
    int k = 1;
    for (double p = lost; p > 1e-10 && k < 64; p *= lost) ++k;
    return std::max(m_spec.maxCopies, k + 1);
}

// A link that loses nothing and keeps the order of each direction: a write
// on it has no reason to send a chunk twice.
bool Simulation::LinkClean() const {
    const auto clean = [](const PathFaults& f) { return f.Lossless() && !f.reorder && f.holdBack == 0; };
    return clean(m_spec.toUnit) && clean(m_spec.toHost) && m_result.stats.overflowed == 0 && !Disturbed();
}

// Something besides the network makes a chunk go twice: strays, failed
// sends, restarts, acknowledgements of other chunks.
bool Simulation::Disturbed() const {
    return m_spec.stray.mean > 0 || m_spec.host.sendFailure > 0 || m_spec.unit.restart > 0 ||
           m_spec.unit.wrongEcho > 0;
}

// The data datagrams of a read or write of this size; 1 for anything else.
// (A read's as the unit frames them, on average; a write's chunks are the
// host's.)
int64_t Simulation::Datagrams(const Op& op) const {
    const OpSpec& s = op.spec;
    if (s.kind != OpSpec::Kind::Read && s.kind != OpSpec::Kind::Write) return 1;
    int64_t per = UnitsPerDatagram(s.sectorSize);
    const UnitParams& u = m_spec.unit;
    const int64_t framing = s.sectorSize == 1 ? u.packetBytes : u.packetUnits;
    if (s.kind == OpSpec::Kind::Read && framing > 0) {
        per = std::min<int64_t>(framing, int64_t(kMaxDatagram - kRecordEnd) / std::max<int64_t>(1, s.sectorSize));
        if (u.varyFraming) per = (per + 1) / 2;
        per = std::max<int64_t>(per, 1);
    }
    return (std::max<int64_t>(s.count, 0) + per - 1) / per;
}

// A generous bound on an operation's virtual time: its ideal duration on
// this link and unit, times the slack, plus the base (which covers a few of
// the core's silences of kRepeatSilence).
Micros Simulation::Bound(const Op& op) const {
    const OpSpec& s = op.spec;
    const PathFaults& up = m_spec.toUnit;
    const PathFaults& down = m_spec.toHost;
    const UnitParams& u = m_spec.unit;
    Micros oneWay = std::max(up.delay + up.jitter, down.delay + down.jitter);
    if (up.holdBack > 0 || down.holdBack > 0 || !up.rules.empty() || !down.rules.empty())
        oneWay += zavcore::kLateReply;
    const Micros rtt = 2 * oneWay + u.replyLatency + u.requestLatency;
    const int64_t datagrams = Datagrams(op);
    Micros ideal = rtt + u.responseDelay;
    if (s.kind == OpSpec::Kind::Read)
        ideal += datagrams * std::max(u.packetInterval, m_spec.host.receiveCost);
    else if (s.kind == OpSpec::Kind::Write)
        ideal += datagrams * (rtt + u.writeLatency + m_spec.host.receiveCost);
    const double loss = up.loss + down.loss + (m_result.stats.overflowed ? 0.05 : 0);
    // A unit that does not echo leaves only its status replies to tell its
    // answers apart: each loss may cost a wait for everything in flight
    // (twice the time a reply may trail), and a lost status exchange the
    // silence time before its request counts as lost.
    if (s.kind == OpSpec::Kind::Write && !u.echo)
        ideal += Micros(double(datagrams) * 2 * loss * double(zavcore::kRepeatSilence + 2 * zavcore::kLateReply + rtt));
    // Each failed send, restart or acknowledgement of another chunk may
    // cost the silence time; a unit that never acknowledges the chunk, the
    // bounded number of copies the core sends it.
    const double disturbed = m_spec.host.sendFailure + u.restart + (s.kind == OpSpec::Kind::Write ? u.wrongEcho : 0);
    Micros extra = Micros(double(datagrams + 4) * disturbed * double(2 * zavcore::kRepeatSilence));
    if (s.kind == OpSpec::Kind::Write && u.wrongEcho > 0.5) extra += 64 * zavcore::kRepeatSilence;
    const Micros slack = Micros(double(m_spec.slack) * (1 + 50 * loss));
    return m_spec.boundBase + ideal * slack + extra;
}

// ---- CoreEffects ----

int Simulation::Send(const sys::SockAddrIn& to, const uint8_t* datagram, int length) {
    WorldHeapScope world;
    if (to.sin_addr != m_unitAddr.sin_addr || to.sin_port != m_unitAddr.sin_port)
        Violate(m_current, "sent a datagram to another address than the unit's");
    if (length < 0 || size_t(length) > kMaxDatagram) {
        Violate(m_current, "sent a datagram of %d bytes", length);
        return 0;
    }
    const Record r = DecodeRecord(datagram, size_t(length));
    if ((m_call == Call::Datagram || m_call == Call::Timer) && m_current < 0 && r.cmd != cmd::kCancel)
        Violate(-1, "sent %s while no operation ran", DescribeDatagram(datagram, size_t(length)).c_str());
    if (r.cmd == cmd::kAccessData && r.access == kAccessWrite && size_t(length) > kRecordEnd) {
        const Op* op = m_current >= 0 ? &m_ops[size_t(m_current)] : nullptr;
        bool ok = op != nullptr && op->spec.kind == OpSpec::Kind::Write && r.sectorSize == op->spec.sectorSize;
        if (ok) {
            const int64_t offset = r.lba - op->lba;
            ok = offset >= 0 && r.count >= 1 && offset + r.count <= op->spec.count &&
                 size_t(length) - kRecordEnd == size_t(r.count) * r.sectorSize &&
                 std::memcmp(datagram + kRecordEnd, op->data.data() + size_t(offset) * r.sectorSize,
                             size_t(length) - kRecordEnd) == 0;
        }
        if (!ok)
            Violate(m_current, "sent a write chunk lba=%lld count=%lld that is not the running write's data at that place",
                    (long long)r.lba, (long long)r.count);
    }
    CheckAsked(r);
    if (m_faultRng.Chance(m_spec.host.sendFailure)) {
        // No buffer space, would block, a port unreachable reported late.
        static constexpr int kFailures[] = {10055, 10035, 10054};
        const int error = kFailures[m_faultRng.Below(3)];
        ++m_result.stats.failedSends;
        m_lastFailure = uint32_t(error);
        if (m_trace.On()) m_trace.Line(m_now, "host: send fails with %d: %s", error, DescribeDatagram(datagram, size_t(length)).c_str());
        return error;
    }
    const uint32_t slot = m_pool.Take();
    Datagram& d = m_pool[slot];
    std::memcpy(d.bytes, datagram, size_t(length));
    d.length = uint16_t(length);
    ++m_result.stats.sentToUnit;
    if (m_current >= 0) m_ops[size_t(m_current)].out.requests = ++m_ops[size_t(m_current)].requests;
    if (m_current >= 0 && r.cmd == cmd::kAccessData && r.access != kAccessWrite)
        m_ops[size_t(m_current)].asked.insert({r.lba, r.count});
    // A network copy of a chunk makes the unit acknowledge it twice: for a
    // unit whose acknowledgements echo nothing, as indistinguishable as a
    // copy of the acknowledgement itself, which the network never makes.
    const bool chunk = r.cmd == cmd::kAccessData && r.access == kAccessWrite;
    m_toUnit->Send(slot, m_now, m_spec.unit.echo || !chunk);
    return 0;
}

void Simulation::AppendRun(const SectorRun& run, bool close) {
    WorldHeapScope world;
    const Op* op = m_current >= 0 ? &m_ops[size_t(m_current)] : nullptr;
    if (op == nullptr || op->spec.kind != OpSpec::Kind::Read) {
        Violate(m_current, "handed lba %lld (%lld units) to the host while no read ran", (long long)run.qwLba,
                (long long)run.qwCount);
    } else {
        Op& o = m_ops[size_t(m_current)];
        const uint16_t ss = o.spec.sectorSize;
        const int64_t diskUnits = ss == 1 ? m_unit->Sectors() * 512 : m_unit->Sectors();
        if (run.dwSectorSize != ss) {
            Violate(m_current, "handed units of %u bytes to a read of %d", run.dwSectorSize, ss);
        } else if (run.qwLba != o.nextLba) {
            Violate(m_current, "handed lba %lld (%lld units) where lba %lld came next", (long long)run.qwLba,
                    (long long)run.qwCount, (long long)o.nextLba);
        } else if (run.qwCount < 1 || run.qwLba + run.qwCount > o.lba + o.spec.count ||
                   run.qwLba + run.qwCount > diskUnits) {
            Violate(m_current, "handed lba %lld (%lld units) beyond the read's range or the disk", (long long)run.qwLba,
                    (long long)run.qwCount);
        } else {
            const size_t offset = size_t(run.qwLba) * ss;
            if (!HeldByDisk(int64_t(offset), run.pData, size_t(run.qwCount) * ss, KindMask(uint8_t(o.spec.nAccess)))) {
                if (o.staleFed)
                    ++m_result.stats.staleTaken;
                else
                    Violate(m_current, "handed lba %lld (%lld units) with bytes that are not the disk's",
                            (long long)run.qwLba, (long long)run.qwCount);
            }
            if (ss == 512 && (run.bStatus0 != m_unit->Status(run.qwLba) ||
                              (run.qwCount > 1 && run.bStatus1 != m_unit->Status(run.qwLba + 1))))
                Violate(m_current, "handed lba %lld with status bytes that are not the unit's", (long long)run.qwLba);
            o.nextLba = run.qwLba + run.qwCount;
        }
        o.out.unitsHanded += std::max<int64_t>(run.qwCount, 0);
    }
    m_blocks->AppendData(run, close);
    if (run.qwCount >= 1) {
        if (!m_handed.empty() && m_handed.back().sectorSize == run.dwSectorSize &&
            m_handed.back().lba + m_handed.back().count == run.qwLba)
            m_handed.back().count += run.qwCount;
        else
            m_handed.push_back({run.qwLba, run.qwCount, run.dwSectorSize});
        m_nHanded += run.qwCount;
    }
}

void Simulation::CloseBlock() {
    WorldHeapScope world;
    m_blocks->CloseBlock();
}

void Simulation::Completed(uint32_t code) {
    WorldHeapScope world;
    if (m_call == Call::Cancel && m_current < 0) return;  // a cancel with nothing running sets 3
    if (m_current < 0) {
        Violate(-1, "the core ended an operation with %u while none ran", code);
        return;
    }
    if (m_pendingEnd >= 0) {
        Violate(m_current, "the core ended the operation twice (%u, then %u)", m_pendingCode, code);
        return;
    }
    // The end is only noted. The core is still in the middle of its call, and EndOp reads its
    // state and drains the blocks, so AfterCall does that once the call has returned.
    m_pendingEnd = m_current;
    m_pendingCode = code;
}

void Simulation::Announced(const sys::SockAddrIn&, const ZavInfo&) {}

// Whether each byte (XOR the read's kind mask) is what the disk holds now,
// or held before one of the recent writes to it.
bool Simulation::HeldByDisk(int64_t offset, const uint8_t* data, size_t length, uint8_t mask) const {
    uint8_t now[kMaxDatagram];
    if (length > sizeof now) return false;
    m_unit->Bytes(offset, length, now);
    bool same = true;
    for (size_t i = 0; i < length && same; ++i) same = uint8_t(data[i] ^ mask) == now[i];
    if (same) return true;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(data[i] ^ mask);
        if (b == now[i]) continue;
        bool held = false;
        for (const Overwritten& w : m_overwritten) {
            const int64_t at = offset + int64_t(i) - w.offset;
            if (at >= 0 && at < int64_t(w.old.size()) && w.old[size_t(at)] == b) {
                held = true;
                break;
            }
        }
        if (!held) return false;
    }
    return true;
}

// ---- what the core may ask again ----

// A data packet reaches the core: the units its window keeps past the first
// missing one (within the read's range and the window's reach, the packet
// whole or not at all), as the read's window keeps them.
void Simulation::NoteHeld(const Record& r, size_t length) {
    if (m_current < 0) return;
    Op& op = m_ops[size_t(m_current)];
    if (op.spec.kind != OpSpec::Kind::Read || op.held.empty()) return;
    const uint16_t ss = op.spec.sectorSize;
    // (A packet that names no kind may be held back by the core until the
    // last read's packets can no longer come: only those that name it.)
    if (r.sectorSize != ss || r.access == 0 || r.access != uint8_t(op.spec.nAccess) || r.count < 1 || r.count > 1600 ||
        length < kRecordEnd + size_t(r.count) * ss)
        return;
    const StrmDrvPkt cur = m_core->CurrentRequest();
    const int64_t first = cur.qwLba, missing = cur.qwCount;
    const int64_t offset = r.lba - first;
    if (missing <= 0 || offset <= 0 || offset >= missing) return;
    const int64_t units = std::clamp<int64_t>((int64_t(64) << 20) / ss, 64, int64_t(1) << 20);
    const int64_t capacity = int64_t(std::bit_floor(uint64_t(units)));
    const int64_t count = std::min(r.count, missing - offset);
    if (offset + count > capacity) return;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t at = r.lba + i - op.lba;
        if (at >= 0 && at < int64_t(op.held.size())) op.held[size_t(at)] = true;
    }
}

// A read's request asks again for units the core holds only between two
// holes, and only as many as the unit streams in a round trip (by the
// core's own measures): asking for them costs less than another request.
void Simulation::CheckAsked(const Record& r) {
    if (m_current < 0 || r.cmd != cmd::kAccessData) return;
    const Op& op = m_ops[size_t(m_current)];
    if (op.spec.kind != OpSpec::Kind::Read || op.held.empty() || r.access != uint8_t(op.spec.nAccess) ||
        r.sectorSize != op.spec.sectorSize || r.count <= 0)
        return;
    const zavcore::LinkContext& ctx = m_core->Context();
    // Until the unit's rate is timed, the read asks for whole pieces.
    if (ctx.unitNanos == 0) return;
    const int64_t merge = ctx.readRtt * 1000 / ctx.unitNanos;
    const int64_t from = std::max<int64_t>(0, r.lba - op.lba);
    const int64_t to = std::min<int64_t>(int64_t(op.held.size()), r.lba - op.lba + r.count);
    for (int64_t i = from; i < to; ++i) {
        if (!op.held[size_t(i)]) continue;
        int64_t j = i;
        while (j < to && op.held[size_t(j)]) ++j;
        if (j >= to || j - i > merge) {
            Violate(m_current, "asks again for %lld units at lba %lld it holds (%s; it merges %lld)",
                    (long long)(j - i), (long long)(op.lba + i), j >= to ? "at the end of the request" : "between holes",
                    (long long)merge);
            return;
        }
        i = j;
    }
}

// ---- stray datagrams ----

// Now and then a datagram that answers nothing: an unasked status reply,
// or a copy of one of the unit's earlier replies or data packets, which may
// come seconds later.
void Simulation::Stray() {
    const StrayParams& p = m_spec.stray;
    if (m_bFinished) return;
    m_queue.Push(m_now + m_faultRng.Range(1, 2 * p.mean), EventKind::HostStray);
    const uint32_t slot = m_pool.Take();
    Datagram& d = m_pool[slot];
    if (m_faultRng.Chance(p.status)) {
        Record r;
        r.cmd = cmd::kStatus;
        r.access = m_faultRng.Chance(0.5) ? 1 : 2;
        d.length = EncodeRecord(r, nullptr, 0, d.bytes);
    } else {
        const auto& ring = m_faultRng.Chance(0.5) ? m_unit->Replies() : m_unit->DataSent();
        if (ring.empty()) {
            m_pool.Free(slot);
            return;
        }
        const Unit::Sent& old = ring[size_t(m_faultRng.Below(ring.size()))];
        d.length = old.length;
        std::memcpy(d.bytes, old.bytes, old.length);
    }
    d.stray = true;
    m_queue.Push(m_now + m_faultRng.Range(0, p.lateMax), EventKind::ToHost, slot);
}

// ---- UnitObserver ----

void Simulation::BeforeDiskWrite(int64_t lba, int64_t count, uint16_t sectorSize, const uint8_t* data, Micros) {
    {
        const int64_t offset = sectorSize == 1 ? lba : lba * 512;
        std::vector<uint8_t> old(size_t(count) * sectorSize);
        m_unit->Bytes(offset, old.size(), old.data());
        m_overwritten.push_front({offset, std::move(old)});
        if (m_overwritten.size() > 64) m_overwritten.pop_back();
    }
    int owner = -1;
    for (int i = int(m_ops.size()) - 1; i >= 0 && owner < 0; --i) {
        const Op& w = m_ops[size_t(i)];
        if (w.spec.kind != OpSpec::Kind::Write || w.out.startAt < 0 || w.spec.sectorSize != sectorSize) continue;
        const int64_t offset = lba - w.lba;
        if (offset >= 0 && offset + count <= w.spec.count &&
            std::memcmp(data, w.data.data() + size_t(offset) * sectorSize, size_t(count) * sectorSize) == 0)
            owner = i;
    }
    if (owner < 0) {
        Violate(m_current, "the unit writes %lld units at lba %lld that no write asked for there", (long long)count,
                (long long)lba);
        return;
    }
    // A copy of an earlier step's chunk over bytes a later step has written
    // and reported as done. (While the later write runs, it must write its
    // chunk once more: its own check at its end holds it to that.)
    const int64_t first = sectorSize == 1 ? lba : lba * 512, last = first + count * sectorSize;
    for (const Written& w : m_written)
        if (w.op > owner && first < w.last && w.first < last &&
            m_ops[size_t(w.op)].out.end == OpOutcome::End::Completed && m_ops[size_t(w.op)].out.code == 0) {
            Violate(owner, "a copy of its chunk at lba %lld reaches the disk over what write step %d wrote there",
                    (long long)lba, w.op);
            break;
        }
    m_written.push_back({owner, first, last});
}

}  // namespace sim
