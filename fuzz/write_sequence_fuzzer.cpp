// A write, and a sequence of the unit's answers, the network's faults and
// clock steps during it, handed to the protocol core. The unit is modelled
// as the write's rules assume: it takes the requests that reached it in
// order, writes one chunk at a time (answering Status requests with "busy"
// meanwhile), acknowledges each chunk when it is written (echoing its LBA
// and count, or not, as the input chooses) or refuses it with an error, and
// answers Status with "idle" once it has answered everything before. The
// network loses requests and replies and delivers replies twice, the copy
// within the time the core allows a reply to trail. The input may also
// forge replies a unit would not send, and a cancelled read's stream may
// still flow. The rig (harness.h) checks the core's rules on every call:
// chunks in order with the host's bytes, none again blind, data packets
// never moving the write; here, in addition: a write that ended 0 against
// a unit that sent nothing forged left every unit of its range written
// (a duplicated reply of a unit that echoes nothing counts as forged: no
// core can tell it from the next one; so does a request such a unit answers
// later than the silence time after it went out: with nothing but the order
// of its replies to go by, the core takes the requests it has not answered
// by then for lost).
//
// Input: [shape] [count: 2 bytes] then operations of 1 to 4 bytes.
//   shape bit 0: single bytes (else 512-byte sectors); bit 1: the unit
//   echoes the chunk in its acknowledgements; bits 2-3: where the range
//   lies; bit 4: a read of the same LBAs was cancelled just before, bits
//   5-7 times 50 ms before the write began.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "fuzz/harness.h"
#include "link/wire.h"

namespace {

constexpr int kSendError = 10055;  // WSAENOBUFS

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t Word() {
        const uint16_t lo = Byte();
        return uint16_t(lo | (Byte() << 8));
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

class Driver {
public:
    explicit Driver(Input& in) : m_in(in) {}

    void Run() {
        const uint8_t shape = m_in.Byte();
        m_unitSize = (shape & 1) ? 1 : 512;
        m_echo = (shape & 2) != 0;
        const uint16_t n = m_in.Word();
        m_count = m_unitSize == 1 ? 1 + n % 12000 : 1 + n % 64;
        switch ((shape >> 2) & 3) {
            case 0: m_first = 2000; break;
            case 1: m_first = std::numeric_limits<int64_t>::max() - m_count + 1; break;
            case 2: m_first = std::numeric_limits<int64_t>::min() + 3; break;
            default: m_first = 0; break;
        }
        m_data.resize(size_t(m_count) * m_unitSize);
        for (size_t i = 0; i < m_data.size(); ++i) m_data[i] = uint8_t(i * 31 + (i >> 9) + 7);
        m_written.assign(size_t(m_count), false);

        m_rig.ConnectUnit();
        if (shape & 0x10) {
            // The read's cancel may be lost: its stream flows on into the write.
            if (m_rig.Access({1, 0, m_first, 64, 0, 0, uint16_t(m_unitSize), nullptr}) != 0)
                fuzz::Fail("the read did not start");
            m_readCursor = uint64_t(m_first);
            m_readRuns = true;
            m_rig.Cancel();
            m_rig.Advance(zavcore::Ms(50) * (shape >> 5));
        }
        Receive();
        m_queue.clear();  // what went before the write was handled
        if (m_rig.Access({3, 0, m_first, m_count, 0, 0, uint16_t(m_unitSize), m_data.data()}) != 0)
            fuzz::Fail("the write did not start");

        for (int ops = 0; !m_in.empty() && ops < 600 && m_rig.Running(); ++ops) {
            Receive();
            Step();
        }
        Check();
    }

private:
    struct Request {
        uint8_t cmd;
        uint8_t access;
        int64_t lba;
        int64_t count;
        zavcore::Micros at;  // when it went out
    };
    struct SentReply {
        std::vector<uint8_t> bytes;
        zavcore::Micros at;
    };

    // The requests that reached the unit since the last look.
    void Receive() {
        const std::vector<fuzz::SentDatagram>& sent = m_rig.Sent();
        for (; m_seen < sent.size(); ++m_seen) {
            const fuzz::SentDatagram& s = sent[m_seen];
            if (s.result == 0 && s.type == PktType_StrmDrv) m_queue.push_back({s.cmd, s.access, s.lba, s.count, s.at});
        }
    }

    void Reply(const fuzz::Reply& r, bool forged = false) {
        if (forged) m_forged = true;
        std::vector<uint8_t> d = fuzz::EncodeReply(r);
        if (m_dropNextReply && !forged) {
            m_dropNextReply = false;
            return;
        }
        m_rig.Deliver(d, fuzz::Address(fuzz::kUnitHost, fuzz::kUnitPort));
        m_history[m_nextHistory++ % 4] = {std::move(d), m_rig.Now()};
    }

    // The unit answers `r` now: from a unit that echoes nothing, later than
    // the silence time after it went out is beyond what the core can tell.
    void Answering(const Request& r) {
        if (!m_echo && m_rig.Now() - r.at > zavcore::kRepeatSilence) m_forged = true;
    }

    void Ack(int64_t lba, int64_t count, uint16_t error) {
        fuzz::Reply r;
        r.cmd = StrmPktCmd_AccessData;
        r.access = StrmPktAccess_Write;
        if (m_echo) {
            r.lba = lba;
            r.count = count;
        }
        r.error = error;
        Reply(r);
    }

    void Status(uint8_t state, bool forged = false) {
        fuzz::Reply r;
        r.cmd = StrmPktCmd_Status;
        r.access = state;
        Reply(r, forged);
    }

    // The unit's next step: finish the chunk it writes, or take the next
    // request.
    void UnitStep() {
        if (m_busy) {
            m_busy = false;
            const uint64_t at = uint64_t(m_chunk.lba) - uint64_t(m_first);
            for (int64_t i = 0; i < m_chunk.count && at + uint64_t(i) < m_written.size(); ++i)
                m_written[size_t(at) + size_t(i)] = true;
            Answering(m_chunk);
            Ack(m_chunk.lba, m_chunk.count, 0);
            return;
        }
        if (m_queue.empty()) return;
        const Request r = m_queue.front();
        m_queue.pop_front();
        if (r.cmd == StrmPktCmd_AccessData && r.access == StrmPktAccess_Write) {
            m_busy = true;
            m_chunk = r;
        } else if (r.cmd == StrmPktCmd_Status) {
            Answering(r);
            Status(1);
        } else if (r.cmd == StrmPktCmd_Cancel) {
            Answering(r);
            fuzz::Reply c;
            c.cmd = StrmPktCmd_Cancel;
            Reply(c);
        }
    }

    void Step() {
        const uint8_t op = m_in.Byte();
        switch (op % 16) {
            case 0: case 1: case 2:
                UnitStep();
                break;
            case 3:  // a unit busy writing answers a Status request
                if (m_busy && !m_queue.empty() && m_queue.front().cmd == StrmPktCmd_Status) {
                    Answering(m_queue.front());
                    m_queue.pop_front();
                    Status(2);
                }
                break;
            case 4:  // the network loses the next request
                if (!m_queue.empty()) m_queue.pop_front();
                break;
            case 5:  // the unit refuses the chunk it writes (a bad sector)
                if (m_busy) {
                    m_busy = false;
                    Answering(m_chunk);
                    Ack(m_chunk.lba, m_chunk.count, uint16_t(0x0100 | m_in.Byte()));
                }
                break;
            case 6: {  // the network delivers one of the last replies again, not too late
                const SentReply& r = m_history[(m_nextHistory + 3 - m_in.Byte() % 4) % 4];
                if (r.bytes.empty() || m_rig.Now() - r.at > zavcore::kLateReply) break;
                // From a unit that echoes nothing, a second copy of a reply
                // is the next one for all the core can tell (an
                // acknowledgement the next chunk's, a status reply the
                // answer to a later request): the run is outside what the
                // disk check can ask of it.
                if (!m_echo) m_forged = true;
                m_rig.Deliver(r.bytes, fuzz::Address(fuzz::kUnitHost, fuzz::kUnitPort));
                break;
            }
            case 7:  // the network loses the unit's next reply
                m_dropNextReply = true;
                break;
            case 8: {  // an acknowledgement of the input's making
                const auto rel = int8_t(m_in.Byte());
                const uint8_t code = m_in.Byte();
                fuzz::Reply r;
                r.cmd = StrmPktCmd_AccessData;
                r.access = StrmPktAccess_Write;
                const zavcore::OperationView v = m_rig.Core().Inspect();
                r.lba = int64_t(uint64_t(v.current.qwLba) + uint64_t(int64_t(rel)));
                r.count = rel % 3 == 0 ? v.current.qwCount : int64_t(rel & 7);
                r.error = code < 200 ? 0 : code;
                Reply(r, true);
                break;
            }
            case 9: {  // a data packet: the cancelled read's stream, or one at the chunk's LBA
                fuzz::Reply r;
                r.cmd = StrmPktCmd_Data;
                r.sectorSize = uint16_t(m_unitSize);
                r.count = m_unitSize == 1 ? 1000 : 2;
                if (m_readRuns) {
                    r.lba = int64_t(m_readCursor);
                    m_readCursor += uint64_t(r.count);
                } else {
                    r.lba = m_rig.Core().Inspect().current.qwLba;
                }
                m_rig.Deliver(fuzz::EncodeReply(r, fuzz::PacketData(uint64_t(r.lba), uint64_t(r.count),
                                                                    m_unitSize, ++m_tag)),
                              fuzz::Address(fuzz::kUnitHost, fuzz::kUnitPort));
                break;
            }
            case 10: {  // a summary map, a cancel response, or a status reply nobody asked for
                const uint8_t which = m_in.Byte();
                if (which % 3 == 2) {
                    Status(uint8_t(which / 3 % 4), true);
                } else {
                    fuzz::Reply r;
                    r.cmd = which % 3 == 0 ? StrmPktCmd_SummaryMap : StrmPktCmd_Cancel;
                    Reply(r);
                }
                break;
            }
            case 11:  // time passes, the timers firing at their deadlines
                m_rig.Advance(zavcore::Ms(int64_t(m_in.Byte()) * 20));
                break;
            case 12:  // time passes, and the driver wakes late
                m_rig.AdvanceLate(zavcore::Ms(int64_t(m_in.Byte()) * 5));
                break;
            case 13: {  // a stranger acknowledges the chunk
                fuzz::Reply r;
                r.cmd = StrmPktCmd_AccessData;
                r.access = StrmPktAccess_Write;
                const zavcore::OperationView v = m_rig.Core().Inspect();
                r.lba = v.current.qwLba;
                r.count = v.current.qwCount;
                m_rig.Deliver(fuzz::EncodeReply(r), fuzz::Address(fuzz::kStrangerHost, fuzz::kUnitPort));
                break;
            }
            case 14:  // sends fail from now, or succeed again
                m_rig.SetSendResult(m_in.Byte() < 64 ? kSendError : 0);
                break;
            case 15:
                if (m_in.Byte() < 8) {
                    m_rig.SetSendResult(0);
                    m_rig.Cancel();
                } else {
                    UnitStep();
                    UnitStep();
                }
                break;
        }
    }

    // A write that ended 0 against a unit that forged nothing is on the disk.
    void Check() {
        const std::vector<uint32_t>& ends = m_rig.Completions();
        if (m_rig.Running() || ends.empty() || ends.back() != 0 || m_forged) return;
        for (size_t i = 0; i < m_written.size(); ++i)
            if (!m_written[i])
                fuzz::Fail("the write ended 0 but the unit never wrote unit %zu of its %lld", i,
                           (long long)m_count);
    }

    Input& m_in;
    fuzz::CoreRig m_rig;
    uint32_t m_unitSize = 512;
    bool m_echo = false;
    int64_t m_first = 0, m_count = 0;
    std::vector<uint8_t> m_data;
    size_t m_seen = 0;
    std::deque<Request> m_queue;
    bool m_busy = false;
    Request m_chunk{};
    std::vector<bool> m_written;
    bool m_forged = false;
    bool m_dropNextReply = false;
    SentReply m_history[4];
    unsigned m_nextHistory = 0;
    bool m_readRuns = false;
    uint64_t m_readCursor = 0;
    uint32_t m_tag = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Quiet();
    Input in(data, size);
    Driver driver(in);
    driver.Run();
    return 0;
}
