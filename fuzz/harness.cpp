// Shared pieces of the fuzz drivers, and the rig that runs the protocol core.
#include "fuzz/harness.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "link/core/timing.h"
#include "link/log.h"
#include "link/wire.h"
#include "peer/wire.h"

namespace {

// The string stays the caller's and has to outlive the logging. CaptureLine uses the pointer
// without a null test, which holds because Quiet installs that sink only together with a string.
std::string* g_capture = nullptr;

void DiscardLine(const char*, size_t) {}
void CaptureLine(const char* text, size_t length) { g_capture->append(text, length); }

// A stateless mixer on unsigned arithmetic, which wraps by definition. The same input gives the
// same word at any time, so a unit's contents can be computed again for a check instead of being
// stored.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Word w of the unit at lba in the packet tagged tag.
uint64_t UnitWord(uint64_t lba, uint32_t tag, uint64_t w) {
    // The tag sits from bit 40 up and the word number from bit 20 up, so they do not overlap while
    // w stays below 2^20. The shift keeps the low 24 bits of the tag, so two tags must differ
    // there to give different contents.
    return Mix(lba * 0xD6E8FEB86659FD93ull ^ (uint64_t(tag) << 40) ^ (w << 20));
}

// A port as the address record holds it: the two bytes, high first.
uint16_t NetOrder16(uint16_t v) {
    // Writing the bytes out makes the result independent of the host's byte order: port 0x1234 is
    // held as 12 34 in memory on either kind of machine.
    const uint8_t bytes[2] = {uint8_t(v >> 8), uint8_t(v)};
    uint16_t out;
    std::memcpy(&out, bytes, 2);
    return out;
}

// Timer calls within one step of the clock before the rig calls it a storm.
constexpr int kMaxTimerCallsPerStep = 10000;

}  // namespace

void fuzz::Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("fuzz invariant violated: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    // Callers rely on this call not returning. CheckBlock, for one, would go on to dereference a
    // null packet pointer.
    std::abort();
}

// With a string, log lines are appended to it; with null they are dropped. The choice lasts until
// the next call, and the string is not cleared here.
void fuzz::Quiet(std::string* capture) {
    g_capture = capture;
    link_testing::SetLogSink(capture != nullptr ? &CaptureLine : &DiscardLine);
}

sys::SockAddrIn fuzz::Address(uint32_t host, uint16_t port) {
    sys::SockAddrIn a{};
    a.sin_family = sys::kAfInet;
    a.sin_port = NetOrder16(port);
    // The address field holds the bytes a, b, c, d of a.b.c.d in that order.
    uint8_t bytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
    std::memcpy(&a.sin_addr, bytes, 4);
    return a;
}

std::vector<uint8_t> fuzz::EncodeReply(const Reply& r, const std::vector<uint8_t>& tail) {
    // The buffer has to be sized for the record and its tail before encoding, since the encoder
    // gets a bare pointer to it. It starts as zeros.
    std::vector<uint8_t> d(peer::kRecordEnd + tail.size(), 0);
    peer::EncodeRecord(r, tail.data(), tail.size(), d.data());
    return d;
}

std::vector<uint8_t> fuzz::EncodeAnnouncement(const char* zav1, const char* zav2,
                                              const char* source1, const char* source2) {
    std::vector<uint8_t> d(peer::kAnnounceSize, 0);
    peer::BuildAnnouncement({zav1, zav2, source1, source2}, d.data());
    return d;
}

// Fills one unit from its LBA and tag alone, eight bytes per word, low byte first. UnitMatches
// repeats the same steps, so a change to one must be made to both.
void fuzz::FillUnit(uint8_t* out, uint32_t unitSize, uint64_t lba, uint32_t tag) {
    for (uint32_t w = 0; w * 8 < unitSize; ++w) {
        const uint64_t v = UnitWord(lba, tag, w);
        // The last word is cut to what is left: a 12-byte unit takes 8 bytes and then 4, and a
        // 1-byte unit takes just the low byte of word 0.
        const uint32_t n = unitSize - w * 8 < 8 ? unitSize - w * 8 : 8;
        for (uint32_t k = 0; k < n; ++k) out[w * 8 + k] = uint8_t(v >> (8 * k));
    }
}

bool fuzz::UnitMatches(const uint8_t* bytes, uint32_t unitSize, uint64_t lba, uint32_t tag) {
    for (uint32_t w = 0; w * 8 < unitSize; ++w) {
        const uint64_t v = UnitWord(lba, tag, w);
        const uint32_t n = unitSize - w * 8 < 8 ? unitSize - w * 8 : 8;
        for (uint32_t k = 0; k < n; ++k)
            if (bytes[w * 8 + k] != uint8_t(v >> (8 * k))) return false;
    }
    return true;
}

std::vector<uint8_t> fuzz::PacketData(uint64_t lba, uint64_t count, uint32_t unitSize,
                                      uint32_t tag) {
    std::vector<uint8_t> data(size_t(count) * unitSize);
    // Each unit is filled by its own LBA, not by its place in the packet, so the same LBA under
    // the same tag has the same bytes in whatever packet it travels.
    for (uint64_t i = 0; i < count; ++i) FillUnit(&data[size_t(i) * unitSize], unitSize, lba + i, tag);
    return data;
}

void fuzz::Ledger::Record(uint64_t lba, uint64_t count, uint32_t unitSize, uint32_t tag,
                          uint8_t status0, uint8_t status1) {
    m_packets.push_back({lba, count, unitSize, tag, status0, status1});
}

// Whether unit i of the block is unit (lba - p.lba) of packet p, status
// byte included: the first two units of a packet carry its two status
// bytes, later units none (0); blocks of 1-byte units and units past the
// 128th have no status place.
bool fuzz::Ledger::Carries(const Packet& p, const ZavDataBlock& b, int64_t i) const {
    if (p.unitSize != b.dwSectorSize) return false;
    const uint64_t lba = uint64_t(b.qwLba) + uint64_t(i);
    // An LBA before the packet wraps to a huge k and fails the one comparison below. With a packet
    // at 1000, LBA 999 gives 2^64 - 1.
    const uint64_t k = lba - p.lba;  // position within the packet, wrapping as LBAs do
    if (k >= p.count) return false;
    if (!UnitMatches(b.bData + size_t(i) * b.dwSectorSize, b.dwSectorSize, lba, p.tag)) return false;
    if (b.dwSectorSize == 1 || i >= 128) return true;
    // The status goes with the place in the packet, not in the block. If a packet starts at 1000
    // and the block at 1001, unit 0 of the block has k = 1 and must show status1.
    const uint8_t expected = k == 0 ? p.status0 : (k == 1 ? p.status1 : 0);
    return b.bStatus[i] == expected;
}

// Checks the header fields before anyone reads the block's data by them. The unit size is tested
// before it is used as a divisor, so a size of 0 ends in a report and not in a division by zero.
void fuzz::CheckBlockShape(const ZavDataBlock& b) {
    if (b.qwCount < 1) Fail("block at LBA %lld has %lld units", (long long)b.qwLba, (long long)b.qwCount);
    if (b.dwSectorSize < 1 || b.dwSectorSize > 65535)
        Fail("block at LBA %lld has unit size %u", (long long)b.qwLba, b.dwSectorSize);
    // A block may hold at most 65536 bytes in whole units: 128 units of 512 bytes, 65536 of one
    // byte, or 65 of 1000 bytes.
    if (b.qwCount > int64_t(65536 / b.dwSectorSize))
        Fail("block at LBA %lld holds %lld units of %u bytes", (long long)b.qwLba,
             (long long)b.qwCount, b.dwSectorSize);
    if (b.dwSectorSize == 1)
        for (int i = 0; i < 128; ++i)
            if (b.bStatus[i] != 0) Fail("block of 1-byte units has status byte %d set", i);
}

// Finds for each unit a recorded packet that carried it, and returns the lowest and highest tag
// met. For units under 8 bytes the tags come marked as not distinct, because such short contents
// can match a wrong packet by chance.
fuzz::Ledger::Tags fuzz::Ledger::CheckBlock(const ZavDataBlock& b) const {
    CheckBlockShape(b);
    // Runs of units from one packet are the usual case: keep the packet that
    // matched the unit before and search again only when it stops matching.
    const bool distinct = b.dwSectorSize >= 8;  // contents tell packets apart
    // The shape check has ruled out an empty block, so at least one unit replaces both starting
    // values and low ends no higher than high.
    uint32_t high = 0, low = UINT32_MAX;
    const Packet* current = nullptr;
    for (int64_t i = 0; i < b.qwCount; ++i) {
        if (current == nullptr || !Carries(*current, b, i)) {
            current = nullptr;
            // The search begins at the oldest packet, so where several carry the same unit the
            // earliest recorded one is taken.
            for (const Packet& p : m_packets)
                if (Carries(p, b, i)) {
                    current = &p;
                    break;
                }
            if (current == nullptr)
                Fail("unit %lld of the block at LBA %lld (LBA %llu, %u bytes) is no unit any packet "
                     "carried",
                     (long long)i, (long long)b.qwLba, (unsigned long long)(uint64_t(b.qwLba) + uint64_t(i)),
                     b.dwSectorSize);
        }
        if (current->tag > high) high = current->tag;
        if (current->tag < low) low = current->tag;
    }
    return Tags{distinct, low, high};
}

// ---- the rig ----

fuzz::CoreRig::CoreRig() : m_core(*this, NetOrder16(kUnitPort)) {
    // What a socket whose buffer size cannot be read reports: the smallest
    // pieces of a read.
    m_core.SetReceiveBuffer(0);
}

// Connects the way a host would: the announcement goes through the core, which calls Announced,
// which fills the table, and the address to connect to is then read back from the table.
void fuzz::CoreRig::ConnectUnit() {
    const sys::SockAddrIn unit = Address(kUnitHost, kUnitPort);
    Deliver(EncodeAnnouncement("ZAV-FUZZ", "unit", "source", "disk"), unit);
    for (uint32_t i = 0; i < uint32_t(m_units.GetCount()); ++i) {
        sys::SockAddrIn a{};
        if (m_units.GetAddress(i, &a) && a.sin_addr == unit.sin_addr) {
            m_core.Connect(a);
            return;
        }
    }
    Fail("the announced unit is not in the device table");
}

// Finds the newest access request whose send succeeded, or null if there is none. The pointer
// leads into m_sent, which Send extends, so use it before the next call into the core.
const fuzz::SentDatagram* fuzz::CoreRig::LastAccess() const {
    for (auto it = m_sent.rbegin(); it != m_sent.rend(); ++it)
        if (it->result == 0 && it->type == PktType_StrmDrv && it->cmd == StrmPktCmd_AccessData) return &*it;
    return nullptr;
}

uint32_t fuzz::CoreRig::Access(const zavcore::AccessRequest& r) {
    m_call = Call::Access;
    m_newKind = KindOf(r.nAccess);
    // The new request is kept apart from the running one. AccessData calls Send before it returns,
    // and CheckChunk must judge that first chunk by the new write, while a refused request has to
    // leave m_write as it was.
    if (m_newKind == Kind::Write)
        m_newWrite = WriteState{r.qwLba, r.qwCount, r.wSectorSize, r.wFlags, r.pData};
    const size_t sentBefore = m_sent.size();
    const uint32_t result = m_core.AccessData(r, m_now);
    if (result == 0) {
        if (m_sent.size() == sentBefore || m_sent.back().cmd != StrmPktCmd_AccessData ||
            m_sent.back().result != 0)
            Fail("AccessData returned 0 without sending the request");
        // The request in its place ends the running operation.
        if (m_running) Ended(false, 0);
        // Set only after Ended, which checks the old operation against m_read or m_write and then
        // clears m_running and m_kind.
        m_running = true;
        m_kind = m_newKind;
        if (m_kind == Kind::Read) m_read = ReadState{r.qwLba, r.qwCount};
        // m_newWrite already holds what CheckChunk noted about the first chunk. Building the state
        // from the request again would lose that, and the second chunk would then be reported as a
        // first one at the wrong offset.
        if (m_kind == Kind::Write) m_write = m_newWrite;
    }
    AfterCall(Call::Access);
    return result;
}

uint32_t fuzz::CoreRig::Cancel() {
    m_call = Call::Cancel;
    const uint32_t result = m_core.Cancel(m_now);
    // Zero means the cancel went out, and the core must have reported the end within the same
    // call. With any other result the operation has to be still as it was.
    if (result == 0) {
        if (!m_endedInCall || m_endCode != kStatusCancelled) Fail("a cancel that went out did not end with 3");
        // Needed for a cancel with nothing running: AfterCall then skips Ended, which would
        // otherwise note the time.
        m_lastEndAt = m_now;
    } else if (m_endedInCall) {
        Fail("a cancel that could not be sent ended the operation");
    }
    AfterCall(Call::Cancel);
    return result;
}

void fuzz::CoreRig::Deliver(const uint8_t* datagram, size_t length, const sys::SockAddrIn& from) {
    // The receive loop never hands on an empty datagram nor one longer than
    // its buffer.
    if (length == 0 || length > kReceiveBufferSize) return;
    // A heap copy of exactly the datagram's length lets a memory checker catch a read past its
    // last byte, which spare room in the caller's buffer could hide.
    std::vector<uint8_t> exact(datagram, datagram + length);
    const sys::SockAddrIn unit = m_core.Unit();
    m_in = Incoming{};
    m_in.otherPort = from.sin_port != NetOrder16(kUnitPort);
    // The test for 0 keeps a datagram from counting as the unit's when nothing is connected, even
    // if its own source address is 0.
    m_in.fromUnit = !m_in.otherPort && unit.sin_addr != 0 && from.sin_addr == unit.sin_addr;
    m_in.strmDrv = length > 4 && exact[0] == kProtocol && exact[4] == PktType_StrmDrv;
    m_in.cmd = length > kPktHeaderSize ? exact[kPktHeaderSize] : 0;
    // Borrowed from the local copy. AfterCall clears m_in at the end of this method, before that
    // copy is freed.
    m_in.bytes = exact.data();
    m_in.length = length;
    const bool dataPacket = m_in.fromUnit && m_in.strmDrv && m_in.cmd == StrmPktCmd_Data;
    // Counted before the core sees the datagram, because the core may send the next chunk from
    // inside OnDatagram, and CheckChunk then asks for an acknowledgement of the chunk before.
    if (m_running && m_kind == Kind::Write && m_in.fromUnit && m_in.strmDrv &&
        m_in.cmd == StrmPktCmd_AccessData)
        ++m_write.acks;
    const bool writing = m_running && m_kind == Kind::Write;
    const zavcore::OperationView before = m_core.Inspect();
    const bool hadMap = m_core.SummaryMap() != nullptr;

    m_call = Call::Datagram;
    // This also catches the failure that AppendRun throws on demand. The checks below still run,
    // so a lost datagram must keep the rules too.
    try {
        m_core.OnDatagram(from, exact.data(), int(length), m_now);
    } catch (const std::bad_alloc&) {
        // As in the driver: the datagram is lost.
    }

    if (dataPacket && m_endedInCall) Fail("a data packet ended the operation");
    if (dataPacket && writing) {
        const zavcore::OperationView after = m_core.Inspect();
        // Data packets belong to reads. One that arrives during a write, perhaps left over from an
        // earlier read, must move neither its position nor its data pointer nor what remains.
        if (after.current.qwLba != before.current.qwLba || after.current.qwCount != before.current.qwCount ||
            after.writeData != before.writeData || after.writeRemaining != before.writeRemaining)
            Fail("a data packet at LBA %lld moved the write from LBA %lld, %lld left to LBA %lld, %lld left",
                 (long long)peer::DecodeRecord(exact.data(), length).lba, (long long)before.current.qwLba,
                 (long long)before.writeRemaining, (long long)after.current.qwLba,
                 (long long)after.writeRemaining);
    }
    // Announcements are left out of this test, since another unit may announce itself while an
    // operation runs.
    if (!m_in.fromUnit && (m_endedInCall || m_appendsInCall != 0 || m_sendsInCall != 0 ||
                           (m_core.SummaryMap() != nullptr) != hadMap))
        Fail("a datagram from another address or port changed the operation");

    if (m_in.fromUnit && m_in.strmDrv && m_in.cmd == StrmPktCmd_SummaryMap) {
        // The core may wait longer than this for the last operation's
        // replies, never less.
        const bool late = m_now < m_lastEndAt + zavcore::kLateReply;
        if (m_endedInCall) {
            // m_kind is still the kind of the operation that ended, because Completed only notes
            // the end and Ended runs later, from AfterCall.
            if (m_kind != Kind::Summary) Fail("a summary map ended an operation of another kind");
            // Within this time after a cut map request, the map may be the answer to that request,
            // so it must not complete the new one.
            if (late && m_lastMapCut) Fail("a summary map %lld us after a map request was cut short ended the next",
                           (long long)(m_now - m_lastEndAt));
            // Its code, and the entries as far as the bytes reach, then the
            // terminator (one of value 0 and code 0 when none came).
            const uint32_t code = peer::DecodeRecord(exact.data(), length).error;
            if (m_endCode != code) Fail("the summary map ended with %u, its code is %u", m_endCode, code);
            const SummaryMapEntry* map = m_core.SummaryMap();
            if (map == nullptr) Fail("the summary map ended its request and was not kept");
            // An entry takes 9 bytes, 8 of value and 1 of code. With 20 bytes after the fixed part
            // there are 2 whole entries, and the last 2 bytes count for nothing.
            const size_t available = length > kStrmDrvDatagramSize ? (length - kStrmDrvDatagramSize) / 9 : 0;
            size_t i = 0;
            for (; i < available; ++i) {
                const uint8_t* e = exact.data() + kStrmDrvDatagramSize + 9 * i;
                const int64_t value = int64_t(peer::Get64(e));
                if (map[i].qwValue != value || map[i].bCode != e[8])
                    Fail("summary map entry %zu kept as %lld/%u, sent as %lld/%u", i,
                         (long long)map[i].qwValue, map[i].bCode, (long long)value, e[8]);
                // A value of 0 is the terminator. It is compared like the others, code included,
                // and whatever follows it in the datagram is not looked at.
                if (value == 0) break;
            }
            // Reached with i equal to available only if no terminator came. The kept map must then
            // have one place more than the entries sent.
            if (i == available && (map[i].qwValue != 0 || map[i].bCode != 0))
                Fail("a summary map without its terminator was kept without one");
        } else if (m_running && m_kind == Kind::Summary && m_lastEndAt == -zavcore::kNever && !hadMap) {
            // With no operation ended before, the map can be no other's.
            Fail("the unit's summary map did not end the summary request");
        }
    }
    AfterCall(Call::Datagram);
}

// Runs each timer at its own deadline instead of once at the end. Deadlines at 10 and 30 within a
// step of 50 give calls at 10 and 30, and the clock then stops at 50. Timers set by those calls
// run too if they fall within the step.
void fuzz::CoreRig::Advance(zavcore::Micros by) {
    const zavcore::Micros target = m_now + by;
    for (int calls = 0;; ++calls) {
        const zavcore::Micros deadline = m_core.NextDeadline();
        if (deadline > target) break;
        if (calls == kMaxTimerCallsPerStep)
            Fail("%d timer calls within %lld us", calls, (long long)by);
        // Keeps the clock from running backwards when a deadline already lies in the past.
        m_now = std::max(m_now, deadline);
        m_call = Call::Timer;
        m_core.OnTimer(m_now);
        AfterCall(Call::Timer);
    }
    m_now = target;
}

// The clock jumps the whole way and the timer is called at most once, as when the host wakes up
// late. That one call must deal with whatever fell due, since AfterCall rejects a next deadline
// that is not in the future.
void fuzz::CoreRig::AdvanceLate(zavcore::Micros by) {
    m_now += by;
    if (m_core.NextDeadline() > m_now) return;
    m_call = Call::Timer;
    m_core.OnTimer(m_now);
    AfterCall(Call::Timer);
}

bool fuzz::CoreRig::Take() {
    const ZavDataBlock* b = m_blocks.GetFirstBlock();
    if (b == nullptr) return false;
    CheckBlockShape(*b);
    // Inside the read's range, computed without overflow, and after the
    // block before it.
    const __int128 lba = b->qwLba, end = lba + b->qwCount;
    if (lba < m_read.first || end > __int128(m_read.first) + m_read.count)
        Fail("block of LBAs %lld..+%lld outside the read %lld..+%lld", (long long)b->qwLba,
             (long long)b->qwCount, (long long)m_read.first, (long long)m_read.count);
    // Gaps are allowed, as packets may be lost or late; going back or overlapping is not. After a
    // block that ended at 1010, one may start at 1010 or 1020 but not at 1009.
    if (m_read.haveTaken && lba < m_read.takenEnd)
        Fail("block at LBA %lld overlaps or precedes the one before, which ended at %lld",
             (long long)b->qwLba, (long long)m_read.takenEnd);
    // The driver's check has to run before RemoveFirstBlock, because b points to the block still
    // in the queue.
    if (checkBlock) checkBlock(*b);
    m_read.haveTaken = true;
    m_read.takenEnd = end;
    m_read.taken += b->qwCount;
    m_pending -= b->qwCount;
    if (m_pending < 0) Fail("more units came out of the block queue than the core appended");
    m_blocks.RemoveFirstBlock();
    return true;
}

// Throws away units the host has not taken. Clearing m_pending keeps Ended from missing them, and
// the emptied mark waives the full count for a read that ends with 0.
void fuzz::CoreRig::EmptyQueue() {
    m_blocks.RemoveAllBlocks();
    m_pending = 0;
    m_read.emptied = true;
}

// ---- the effects ----

int fuzz::CoreRig::Send(const sys::SockAddrIn& to, const uint8_t* d, int length) {
    ++m_sendsInCall;
    if (length < int(kPktHeaderSize) || length > int(kMaxSendDatagram))
        Fail("the core sent a datagram of %d bytes", length);
    if (d[0] != kProtocol || peer::Get16(d + 1) != length)
        Fail("the core sent a datagram with a wrong header");
    SentDatagram s{};
    s.to = to;
    // Failed sends are recorded too, with their error, so whoever reads m_sent must look at the
    // result before taking an entry as sent.
    s.result = m_sendResult;
    s.at = m_now;
    s.type = d[4];
    if (s.type == PktType_StrmDrv) {
        if (length < int(kStrmDrvDatagramSize)) Fail("a stream-driver request of %d bytes", length);
        if (to.sin_addr != m_core.Unit().sin_addr || to.sin_port != m_core.Unit().sin_port)
            Fail("a stream-driver request went elsewhere than to the connected unit");
        const peer::Record r = peer::DecodeRecord(d, size_t(length));
        s.cmd = r.cmd;
        s.access = r.access;
        s.flags = r.flags;
        s.lba = r.lba;
        s.count = r.count;
        s.sectorSize = r.sectorSize;
        s.dataLength = size_t(length) - kStrmDrvDatagramSize;
    }
    // Must come before CheckChunk, which takes the last index of m_sent as the place of this
    // datagram.
    m_sent.push_back(s);
    // Holds the count after the push, which is the index of the Status request plus one.
    // CheckChunk depends on that offset.
    if (s.type == PktType_StrmDrv && s.cmd == StrmPktCmd_Status && s.result == 0) m_statusAfter = m_sent.size();
    if (s.type == PktType_StrmDrv && s.cmd == StrmPktCmd_AccessData) {
        // During Access the new kind decides, because m_kind still describes the operation about
        // to be replaced.
        if (m_call == Call::Access ? m_newKind == Kind::Write : (m_running && m_kind == Kind::Write))
            CheckChunk(s, d);
        else if (m_call != Call::Access && !m_running)
            Fail("an AccessData request went out with no operation to send it");
    }
    return m_sendResult;
}

void fuzz::CoreRig::CheckChunk(const SentDatagram& s, const uint8_t* d) {
    WriteState& w = m_call == Call::Access ? m_newWrite : m_write;
    if (w.data == nullptr) return;  // a write without data sends its request as any other
    // A chunk is at most 2 sectors or 1000 single bytes. A write of 5 sectors goes as 2, 2 and 1
    // at offsets 0, 2 and 4; one of 2500 bytes goes as 1000, 1000 and 500.
    const int64_t limit = w.unitSize == 512 ? 2 : 1000;
    const uint64_t at = uint64_t(s.lba) - uint64_t(w.first);
    if (s.access != StrmPktAccess_Write) Fail("a request of access kind %d during a write", s.access);
    if (at >= uint64_t(w.count))
        Fail("a write chunk at LBA %lld, outside the write %lld..+%lld", (long long)s.lba,
             (long long)w.first, (long long)w.count);
    const int64_t units = std::min<int64_t>(limit, w.count - int64_t(at));
    if (at % uint64_t(limit) != 0 || s.count != units || s.sectorSize != w.unitSize ||
        s.dataLength != size_t(units) * w.unitSize)
        Fail("a write chunk of %lld units of %u bytes (%zu data bytes) at offset %llu of the write",
             (long long)s.count, s.sectorSize, s.dataLength, (unsigned long long)at);
    if (std::memcmp(d + kStrmDrvDatagramSize, w.data + at * w.unitSize, s.dataLength) != 0)
        Fail("the write chunk at LBA %lld carries other bytes than the host's", (long long)s.lba);
    // Only the request sent from within Access has the host's flags unchanged. Later ones add the
    // continued flag, and that includes a repeat of the first chunk.
    const uint16_t flags = m_call == Call::Access ? w.flags : uint16_t(w.flags | StrmPktFlag_Continued);
    if (s.flags != flags) Fail("a write chunk with flags %04X, not %04X", s.flags, flags);

    const size_t index = m_sent.size() - 1;
    const auto start = [&](int64_t offset) {
        w.anyChunk = true;
        w.chunkAt = offset;
        w.chunkUnits = units;
        w.chunkWentOut = false;
        // Acknowledgements of earlier chunks must not count for this one.
        w.acks = 0;
    };
    if (!w.anyChunk) {
        if (at != 0) Fail("the first chunk of the write is at offset %llu", (unsigned long long)at);
        start(0);
    } else if (int64_t(at) == w.chunkAt) {
        // Never again blind: only a timer (the silence, a pause after a
        // status) or a status reply that may answer a Status request sent
        // after the chunk's last copy sends it again.
        const bool statusReply = m_call == Call::Datagram && m_in.strmDrv && m_in.cmd == StrmPktCmd_Status;
        // If the last copy has index 4, a Status request at index 5 makes m_statusAfter 6, which
        // passes. One at index 3 leaves it at 4, and its reply says nothing about the copy.
        if (statusReply && !(m_statusAfter > w.lastCopy + 1))
            Fail("the chunk at offset %llu went again on a status reply, with no Status request "
                 "sent after its last copy",
                 (unsigned long long)at);
        if (m_call != Call::Timer && !statusReply)
            Fail("the chunk at offset %llu went again on a datagram of command %d", (unsigned long long)at,
                 m_in.cmd);
    } else if (int64_t(at) == w.chunkAt + w.chunkUnits) {
        if (!w.chunkWentOut)
            Fail("the write moved past its chunk at offset %lld, which never went out", (long long)w.chunkAt);
        if (w.acks == 0)
            Fail("the chunk at offset %llu went before the one before it was acknowledged",
                 (unsigned long long)at);
        start(int64_t(at));
    } else {
        Fail("the write sent the chunk at offset %llu after the one at %lld", (unsigned long long)at,
             (long long)w.chunkAt);
    }
    // A copy whose send failed is a lost datagram, no copy to place status
    // replies against.
    if (s.result == 0) {
        w.lastCopy = index;
        w.chunkWentOut = true;
    }
}

void fuzz::CoreRig::AppendRun(const SectorRun& run, bool close) {
    ++m_appendsInCall;
    if (m_call != Call::Datagram || !m_in.fromUnit || !m_in.strmDrv || m_in.cmd != StrmPktCmd_Data)
        Fail("units reached the block queue other than from a data packet of the unit");
    if (!m_running || m_kind != Kind::Read) Fail("a data packet reached the block queue while no read runs");
    if (run.qwCount < 1 || run.dwSectorSize < 1) Fail("an append of %lld units of %u bytes",
                                                      (long long)run.qwCount, run.dwSectorSize);
    // The subtraction wraps for a run before the read, and the test compares with the room left
    // instead of adding, so nothing overflows. In a read of 64 units at 1000, a run at 1060 may
    // have 4 units but not 5.
    const uint64_t at = uint64_t(run.qwLba) - uint64_t(m_read.first);
    if (at >= uint64_t(m_read.count) || uint64_t(run.qwCount) > uint64_t(m_read.count) - at)
        Fail("an append of LBAs %lld..+%lld outside the read %lld..+%lld", (long long)run.qwLba,
             (long long)run.qwCount, (long long)m_read.first, (long long)m_read.count);
    // Thrown before the queue or m_pending is touched, so the units of this append count as never
    // arrived.
    if (m_failAppends > 0) {
        --m_failAppends;
        throw std::bad_alloc();
    }
    m_blocks.AppendData(run, close);
    m_pending += run.qwCount;
}

void fuzz::CoreRig::CloseBlock() {
    try {
        m_blocks.CloseBlock();
    } catch (const std::bad_alloc&) {
        // As in the driver: the block stays open; the next close hands it over.
    }
}

// Only notes the end. The operation's state stays in place until AfterCall, so the checks in
// Deliver and Cancel can still see what ended.
void fuzz::CoreRig::Completed(uint32_t code) {
    if (m_endedInCall) Fail("two ends in one call (%u, then %u)", m_endCode, code);
    if (!m_running && m_call != Call::Cancel) Fail("an end (%u) with no operation running", code);
    m_endedInCall = true;
    m_endCode = code;
    m_completions.push_back(code);
}

void fuzz::CoreRig::Announced(const sys::SockAddrIn& from, const ZavInfo& info) {
    if (m_call != Call::Datagram || m_in.otherPort) Fail("a unit announced itself from another port");
    ++m_announcedInCall;
    m_units.AddOrUpdate(from, &info);
}

// ---- after every call ----

void fuzz::CoreRig::Ended(bool withCode, uint32_t code) {
    if (m_kind == Kind::Read) {
        // Every unit that arrived is in a closed block, which the host takes.
        while (Take()) {
        }
        // Taking blocks has lowered m_pending by their units, so anything left was appended but
        // sits in a block that was never closed.
        if (m_pending != 0)
            Fail("after the read ended (%s %u), %lld units it appended are in no block the host can take",
                 withCode ? "code" : "replaced,", code, (long long)m_pending);
        if (withCode && code == 0 && !m_read.emptied && m_read.taken != m_read.count)
            Fail("the read ended 0 but the host got %lld of its %lld units", (long long)m_read.taken,
                 (long long)m_read.count);
    } else if (m_kind == Kind::Write && withCode && code == 0 && m_write.data != nullptr) {
        // A unit that does not echo ends a write on the idle status that
        // follows its last acknowledgement.
        if (m_call != Call::Datagram || !m_in.fromUnit ||
            (m_in.cmd != StrmPktCmd_AccessData && m_in.cmd != StrmPktCmd_Status))
            Fail("the write ended 0 other than on an acknowledgement or the status after it");
        // The last chunk has to reach the end of the write: for 5 sectors that is offset 4 with 1
        // unit, and a copy of it must have gone out.
        if (!m_write.anyChunk || m_write.chunkAt + m_write.chunkUnits != m_write.count || !m_write.chunkWentOut)
            Fail("the write ended 0 with its chunks sent up to offset %lld of %lld%s",
                 (long long)(m_write.chunkAt + m_write.chunkUnits), (long long)m_write.count,
                 m_write.chunkWentOut ? "" : ", the last never out");
    }
    // Has to be worked out before m_kind is reset below. A map request counts as cut if another
    // request replaced it or the host cancelled it, and its map may then still be on the way.
    m_lastMapCut = m_kind == Kind::Summary && (!withCode || m_call == Call::Cancel);
    m_running = false;
    m_kind = Kind::None;
    m_lastEndAt = m_now;
}

void fuzz::CoreRig::AfterCall(Call call) {
    // Comes first because Ended still needs m_call and m_in, which are cleared at the end of this
    // method.
    if (m_endedInCall && m_running) Ended(true, m_endCode);
    if (m_core.Active() != m_running)
        Fail("the core %s, but its requests and ends say it %s", m_core.Active() ? "runs an operation" : "runs none",
             m_running ? "runs one" : "runs none");
    const zavcore::Micros deadline = m_core.NextDeadline();
    // After OnTimer a deadline equal to now would make Advance call again with no time passing.
    // After other calls it is fine, since the timer has yet to run.
    if (call == Call::Timer ? deadline <= m_now : deadline < m_now)
        Fail("after %s at %lld the next deadline is %lld", call == Call::Timer ? "OnTimer" : "a call",
             (long long)m_now, (long long)deadline);
    m_call = Call::None;
    m_in = Incoming{};
    m_endedInCall = false;
    m_endCode = 0;
    m_sendsInCall = 0;
    m_appendsInCall = 0;
    m_announcedInCall = 0;
}
