// A read, and a sequence of the unit's datagrams and clock steps during it,
// handed to the protocol core. The unit is modelled loosely: it streams from
// a cursor that the input moves, restarts where the core last asked,
// repeats, reorders or cuts its packets, and strangers send too. Every
// block the host takes is checked: inside the range, after the block
// before it, and each unit's bytes and status those of a packet that
// carried that unit; the rig (harness.h) checks the core's rules on every
// call, among them that every end of the read hands over all that arrived
// and that a read that ended 0 handed over its whole range.
//
// Input: [sector size and range: 3 bytes] then operations of 1 to 4 bytes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz/harness.h"

namespace {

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
    explicit Driver(Input& in) : m_in(in) {
        m_rig.checkBlock = [this](const ZavDataBlock& b) { m_ledger.CheckBlock(b); };
    }

    void Run() {
        const uint8_t shape = m_in.Byte();
        m_unitSize = (shape & 1) ? 1 : 512;
        const uint16_t n = m_in.Word();
        m_count = (m_unitSize == 1) ? 1 + n % 6000 : 1 + n % 400;
        // The range lies low on the disk, at its very top (up to INT64_MAX)
        // or at negative LBAs, which the host may ask for too.
        switch ((shape >> 1) & 3) {
            case 0: m_first = 1000; break;
            case 1: m_first = std::numeric_limits<int64_t>::max() - m_count + 1; break;
            case 2: m_first = std::numeric_limits<int64_t>::min() + 5; break;
            default: m_first = 0; break;
        }
        m_cursor = uint64_t(m_first);

        m_rig.ConnectUnit();
        if (m_rig.Access({1, 0, m_first, m_count, 0, 0, uint16_t(m_unitSize), nullptr}) != 0)
            fuzz::Fail("the read did not start");

        for (int ops = 0; !m_in.empty() && ops < 400; ++ops) Step();

        // At the end the host takes what is there and gives up on the rest.
        while (m_rig.Take()) {
        }
        if (m_rig.Running()) m_rig.Cancel();
    }

private:
    uint64_t Chunk() const { return m_unitSize == 1 ? 1000 : 2; }

    // A data packet of `count` units from `lba`, as the unit sends it, from
    // `from`; only packets of the connected unit can reach a block.
    void SendData(uint64_t lba, uint64_t count, uint32_t unitSize, size_t cut, bool stranger) {
        const uint32_t tag = ++m_tag;
        fuzz::Reply r;
        r.cmd = 3;
        r.lba = int64_t(lba);
        r.count = int64_t(count);
        r.sectorSize = uint16_t(unitSize);
        r.status0 = uint8_t(tag * 7);
        r.status1 = uint8_t(tag * 13 + 1);
        std::vector<uint8_t> d = fuzz::EncodeReply(r, fuzz::PacketData(lba, count, unitSize, tag));
        if (cut != 0) d.resize(d.size() > cut ? d.size() - cut : 1);
        m_rig.Deliver(d, fuzz::Address(stranger ? fuzz::kStrangerHost : fuzz::kUnitHost, fuzz::kUnitPort));
        if (stranger) return;
        m_ledger.Record(lba, count, unitSize, tag, r.status0, r.status1);
        m_last = d;
    }

    // The unit's next packet from its cursor, cut at the end of the range.
    void SendNext(bool stranger) {
        const uint64_t end = uint64_t(m_first) + uint64_t(m_count);
        uint64_t n = Chunk();
        if (m_cursor - uint64_t(m_first) < uint64_t(m_count) && end - m_cursor < n) n = end - m_cursor;
        SendData(m_cursor, n, m_unitSize, 0, stranger);
        if (!stranger) m_cursor += n;
    }

    void Reply(uint8_t cmd, uint8_t access, uint16_t error) {
        fuzz::Reply r;
        r.cmd = cmd;
        r.access = access;
        r.error = error;
        m_rig.Deliver(fuzz::EncodeReply(r), fuzz::Address(fuzz::kUnitHost, fuzz::kUnitPort));
    }

    void Step() {
        const uint8_t op = m_in.Byte();
        switch (op % 16) {
            case 0: case 1: case 2: case 3: case 4:
                SendNext(false);
                break;
            case 5: {  // the unit's cursor moves by a signed number of units
                const auto delta = int8_t(m_in.Byte());
                m_cursor += uint64_t(int64_t(delta));
                break;
            }
            case 6:  // the unit starts again where the core last asked
                if (const fuzz::SentDatagram* s = m_rig.LastAccess()) m_cursor = uint64_t(s->lba);
                break;
            case 7: {  // a packet of the unit's own making: LBA, count, unit size, cut
                const auto rel = int16_t(m_in.Word());
                const uint8_t shape = m_in.Byte();
                uint64_t count = shape & 0x3F;
                if (m_unitSize == 1) count *= 25;
                const uint32_t size = (shape & 0x40) ? (m_unitSize == 1 ? 512 : 1) : m_unitSize;
                const size_t cut = (shape & 0x80) ? 1 + m_in.Byte() % 64 : 0;
                if (count * size > 1564) count = 1564 / size;
                SendData(m_cursor + uint64_t(int64_t(rel)), count, size, cut, false);
                break;
            }
            case 8:  // the network delivers the unit's last data packet again
                if (!m_last.empty())
                    m_rig.Deliver(m_last, fuzz::Address(fuzz::kUnitHost, fuzz::kUnitPort));
                break;
            case 9:  // a stranger sends what the unit would
                SendNext(true);
                break;
            case 10: {  // the access response: success, the "4" code, or another
                const uint8_t e = m_in.Byte();
                Reply(2, 0, e < 128 ? 0 : (e < 192 ? 4 : uint16_t(e | (m_in.Byte() << 8))));
                break;
            }
            case 11:  // a status reply with the unit's state
                Reply(1, m_in.Byte() % 4, 0);
                break;
            case 12:  // time passes, the timers firing at their deadlines
                m_rig.Advance(zavcore::Ms(int64_t(m_in.Byte()) * 50));
                break;
            case 13:
                m_rig.Take();
                break;
            case 14: {  // summary map, cancel response or an unknown command; or the store fails
                const uint8_t which = m_in.Byte();
                if (which >= 0xF0)
                    m_rig.FailNextAppends(1 + (which & 3));
                else
                    Reply(which % 3 == 0 ? 4 : (which % 3 == 1 ? 5 : 0x77), 0, 0);
                break;
            }
            case 15: {  // the host cancels, the driver wakes late, or the host empties the queue
                const uint8_t what = m_in.Byte();
                if (what < 16)
                    m_rig.Cancel();
                else if (what < 64)
                    m_rig.AdvanceLate(zavcore::Ms(int64_t(what - 15) * 10));
                else
                    m_rig.EmptyQueue();
                break;
            }
        }
    }

    Input& m_in;
    fuzz::CoreRig m_rig;
    fuzz::Ledger m_ledger;
    uint32_t m_unitSize = 512;
    int64_t m_first = 0, m_count = 0;
    uint64_t m_cursor = 0;
    uint32_t m_tag = 0;
    std::vector<uint8_t> m_last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Quiet();
    Input in(data, size);
    Driver driver(in);
    driver.Run();
    return 0;
}
