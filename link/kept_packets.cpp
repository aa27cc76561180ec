/*
 * Sectors queue in a ring of slots: Keep copies packets in at the tail, Front and Pop take them
 * out at the head. m_qwFirst and m_qwEnd bound the queued LBAs. They mean something only while
 * m_nCount is above zero.
 */
#include "link/kept_packets.h"

#include <cstring>
#include <new>

bool CKeptPackets::Keep(const SectorRun& run) {
    if (m_bClosed || run.qwCount <= 0) return false;
    const uint64_t bytes = uint64_t(run.qwCount) * run.dwSectorSize;
    if (m_nCount > 0) {
        const uint64_t span = uint64_t(m_qwEnd) - uint64_t(m_qwFirst);
        // Unsigned distance handles wrapping: with a run of [100, 108), LBA 104 gives 4 < 8, while
        // 99 gives a huge value and closes the run below.
        if (uint64_t(run.qwLba) - uint64_t(m_qwFirst) < span) return false;  // a duplicate
        if (run.qwLba != m_qwEnd || run.dwSectorSize != m_pSlots[m_nHead].run.dwSectorSize) {
            m_bClosed = true;
            return false;
        }
    }
    if (bytes > kSlotBytes || m_nCount == kSlots) {
        m_bClosed = true;
        return false;
    }
    if (!m_pSlots) {
        m_pSlots.reset(new (std::nothrow) Slot[kSlots]);
        if (!m_pSlots) {
            m_bClosed = true;
            return false;
        }
    }
    if (m_nCount == 0) {
        m_nHead = 0;
        m_qwFirst = run.qwLba;
    }
    Slot& slot = m_pSlots[(m_nHead + m_nCount) % kSlots];
    std::memcpy(slot.data, run.pData, size_t(bytes));
    slot.run = run;
    // The copied run still points at the caller's buffer.
    slot.run.pData = slot.data;
    ++m_nCount;
    m_qwEnd = int64_t(uint64_t(run.qwLba) + uint64_t(run.qwCount));
    return true;
}

const SectorRun* CKeptPackets::Front() const {
    return m_nCount > 0 ? &m_pSlots[m_nHead].run : nullptr;
}

void CKeptPackets::Pop() {
    if (m_nCount == 0) return;
    m_qwFirst = int64_t(uint64_t(m_qwFirst) + uint64_t(m_pSlots[m_nHead].run.qwCount));
    m_nHead = (m_nHead + 1) % kSlots;
    // Emptying through Clear also lets Keep accept packets again after a closed run.
    if (--m_nCount == 0) Clear();
}

void CKeptPackets::Clear() {
    m_nHead = 0;
    m_nCount = 0;
    m_bClosed = false;
}
