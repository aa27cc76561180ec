// Data packets that arrive beyond the first missing unit while a repeat is
// outstanding: one run of packets that continue one another, kept in a
// fixed window so that once the gap is filled they are appended in order
// instead of waiting for the unit to send them again. The window's memory
// is taken once, the first time a packet is kept, and then reused; keeping
// a packet is a copy, never an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "store/block_array.h"

class CKeptPackets {
public:
    static constexpr size_t kSlots = 8192;       // about the socket buffer's worth
    static constexpr size_t kSlotBytes = 1024;   // the data of one packet

    // Keeps a packet that lies beyond the gap. Only a packet that continues
    // the run (or starts it) is kept; the first that does not, or one that
    // finds the window full, ends keeping until the window is emptied:
    // what lies beyond comes with the answer to the repeat. Duplicates of
    // kept packets are dropped. Returns whether the packet was kept.
    bool Keep(const SectorRun& run);
    // The oldest kept packet, or nullptr; its bytes stay valid until Pop.
    const SectorRun* Front() const;
    void Pop();
    void Clear();
    bool Empty() const { return m_nCount == 0; }
    size_t Size() const { return m_nCount; }
    bool Closed() const { return m_bClosed; }

private:
    struct Slot {
        SectorRun run;
        uint8_t data[kSlotBytes];
    };
    std::unique_ptr<Slot[]> m_pSlots;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
    int64_t m_qwFirst = 0;  // the run: [m_qwFirst, m_qwEnd), wrapping as LBAs do
    int64_t m_qwEnd = 0;
    bool m_bClosed = false;
};
