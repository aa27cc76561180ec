// The block queue on its own: appends with any LBA, count, unit size and
// status bytes, with the host taking blocks, closing the open one, emptying
// the queue and block allocations failing in between. Checked: each block's
// shape and each unit's bytes and status against the appends; blocks leave
// in the order their units came; an append that fails changes nothing; and
// every unit appended is handed out exactly once unless the host emptied
// the queue.
//
// Input: operations of 1 to 15 bytes.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "fuzz/harness.h"
#include "store/block_array.h"

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint64_t Bytes(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t(Byte()) << (8 * i);
        return v;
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
        for (int ops = 0; !m_in.empty() && ops < 200; ++ops) Step();
        store_testing::FailNextBlockAllocations(0);
        m_queue.CloseBlock();
        while (Take()) {
        }
        if (m_pending != 0)
            fuzz::Fail("%lld appended units never came out of the queue", (long long)m_pending);
    }

private:
    void Step() {
        const uint8_t op = m_in.Byte();
        switch (op % 8) {
            case 0: case 1: case 2:
                Append(false);
                break;
            case 3:
                Append(true);
                break;
            case 4:
                Take();
                break;
            case 5:
                try {
                    m_queue.CloseBlock();
                } catch (const std::bad_alloc&) {
                }
                break;
            case 6:
                m_queue.RemoveAllBlocks();
                m_pending = 0;
                break;
            case 7:
                store_testing::FailNextBlockAllocations(m_in.Byte() % 3);
                break;
        }
    }

    // An append with LBA near the last one or anywhere, count and unit size
    // as the input says; the data are as long as the packet claims (none
    // when it claims more than a block holds, so reading any is caught).
    void Append(bool close) {
        const uint8_t shape = m_in.Byte();
        fuzz::Reply r;
        switch (shape & 3) {
            case 0: r.lba = int64_t(m_nextLba); break;                        // continues
            case 1: r.lba = int64_t(m_nextLba + uint64_t(int8_t(m_in.Byte()))); break;
            default: r.lba = int64_t(m_in.Bytes(8)); break;                   // anywhere
        }
        switch ((shape >> 2) & 3) {
            case 0: r.sectorSize = 512; break;
            case 1: r.sectorSize = 1; break;
            default: r.sectorSize = uint16_t(m_in.Bytes(2)); break;
        }
        switch ((shape >> 4) & 3) {
            case 0: r.count = 2; break;
            case 1: r.count = m_in.Byte(); break;
            case 2: r.count = int64_t(m_in.Bytes(2)); break;
            default: r.count = int64_t(m_in.Bytes(8)); break;
        }
        r.status0 = m_in.Byte();
        r.status1 = m_in.Byte();

        const uint32_t tag = ++m_tag;
        const bool fits = r.count >= 1 && r.sectorSize >= 1 && r.count <= 65536 / r.sectorSize;
        std::vector<uint8_t> data;
        if (fits) data = fuzz::PacketData(uint64_t(r.lba), uint64_t(r.count), r.sectorSize, tag);

        const SectorRun run{r.lba, r.count, r.sectorSize, r.status0, r.status1, data.data()};
        try {
            m_queue.AppendData(run, close);
        } catch (const std::bad_alloc&) {
            return;  // nothing of it may show up
        }
        if (!fits) return;
        m_ledger.Record(uint64_t(r.lba), uint64_t(r.count), r.sectorSize, tag, r.status0, r.status1);
        m_pending += r.count;
        m_nextLba = uint64_t(r.lba) + uint64_t(r.count);
    }

    bool Take() {
        const ZavDataBlock* b = m_queue.GetFirstBlock();
        if (b == nullptr) return false;
        const fuzz::Ledger::Tags tags = m_ledger.CheckBlock(*b);
        if (tags.known) {
            if (m_lastTagKnown && tags.low < m_lastTag)
                fuzz::Fail("a block holds a unit appended before one of the block before it");
            m_lastTag = tags.high;
            m_lastTagKnown = true;
        }
        m_pending -= b->qwCount;
        if (m_pending < 0) fuzz::Fail("more units came out of the queue than went in");
        m_queue.RemoveFirstBlock();
        return true;
    }

    Input& m_in;
    CZavDataBlockArray m_queue;
    fuzz::Ledger m_ledger;
    uint64_t m_nextLba = 0;
    uint32_t m_tag = 0;
    int64_t m_pending = 0;
    uint32_t m_lastTag = 0;
    bool m_lastTagKnown = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    store_testing::FailNextBlockAllocations(0);
    Input in(data, size);
    Driver driver(in);
    driver.Run();
    return 0;
}
