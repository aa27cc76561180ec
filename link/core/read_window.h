// The units of a read that arrived beyond its first missing one, kept until
// the gap before them is filled: the host still takes its blocks in LBA
// order, each unit once, while what the network delivered past a loss is
// not asked for again.
//
// A ring indexed by LBA: a unit at `lba` lives in slot lba mod capacity,
// with a bit that says it is held and its status byte; its data lie in
// pages of 64 KiB taken from a pool when first needed and kept for the next
// read, so a datagram never allocates once the pages are there.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "store/block_array.h"

namespace zavcore {

class ReadWindow {
public:
    // Most bytes held at once, whatever the read.
    static constexpr int64_t kMaxBytes = 64 << 20;

    // Empties the window for a read of units of `unitSize` bytes whose first
    // missing unit is `next`, holding at most `bytes` of them (rounded down
    // to a power of two of units).
    void Reset(int64_t next, uint32_t unitSize, int64_t bytes);
    // Units beyond `next` the window can hold: [next, next + Capacity()).
    int64_t Capacity() const { return m_capacity; }
    int64_t Next() const { return m_next; }
    int64_t Held() const { return m_held; }
    int64_t HeldBytes() const { return m_held * m_unitSize; }

    // Keeps the units of [lba, lba + count) that lie within the window past
    // `next` and are not held yet (status0/status1: the first two units');
    // returns how many it kept. Throws std::bad_alloc, keeping nothing more,
    // when a page cannot be had.
    int64_t Store(int64_t lba, int64_t count, uint8_t status0, uint8_t status1,
                  const uint8_t* data);
    // The first missing unit has arrived and gone to the host: the window's
    // start moves past it, and on past every unit held right behind it.
    // Units held before `next` went to the host with the packet that
    // reached it and are dropped: one ring later their slots are another
    // LBA's. Returns the new first missing unit; the units passed keep
    // their bytes until a later Store takes their slots: Replay hands them
    // over.
    int64_t Skip(int64_t next);
    // The units [lba, lba + count) that Skip passed, to `emit` in LBA order
    // as (run, close), at most two at a time (their status bytes ride with
    // them); `close` is given with the last.
    template <class Emit>
    void Replay(int64_t lba, int64_t count, bool close, Emit&& emit);

    bool IsHeld(int64_t lba) const;
    // The first LBA in [from, limit) that is held (or not held); limit if none.
    int64_t NextHeld(int64_t from, int64_t limit) const;
    int64_t NextMissing(int64_t from, int64_t limit) const;
    // Units of [from, limit) not held.
    int64_t Missing(int64_t from, int64_t limit) const;

private:
    static constexpr int64_t kPageBytes = 64 << 10;
    uint64_t Slot(int64_t lba) const { return uint64_t(lba) & uint64_t(m_capacity - 1); }
    // Units of a page: a unit never straddles two.
    uint64_t PerPage() const { return uint64_t(kPageBytes / m_unitSize); }
    uint8_t* UnitData(uint64_t slot);
    void Drop(uint64_t slot);
    // Drops what is held in [m_next, next) and makes `next` the start.
    void MoveTo(int64_t next);

    int64_t m_next = 0;
    int64_t m_capacity = 0;
    uint32_t m_unitSize = 512;
    int64_t m_held = 0;
    std::vector<uint64_t> m_present;  // a bit per slot
    std::vector<uint8_t> m_status;    // a byte per slot
    std::vector<std::unique_ptr<uint8_t[]>> m_pages;
    std::unique_ptr<uint8_t[]> m_pair;  // two units that lie in different pages
};

template <class Emit>
void ReadWindow::Replay(int64_t lba, int64_t count, bool close, Emit&& emit) {
    const int64_t end = int64_t(uint64_t(lba) + uint64_t(count));  // LBAs wrap
    while (lba != end) {
        const uint64_t slot = Slot(lba);
        int64_t n = 1;
        const int64_t second = int64_t(uint64_t(lba) + 1);
        if (second != end && Slot(second) != 0) n = 2;
        const uint8_t s0 = m_status[slot];
        const uint8_t s1 = n == 2 ? m_status[slot + 1] : 0;
        // Two slots in a row lie in one page unless the second starts one;
        // a unit size that does not divide the page is never stored in pairs.
        const uint8_t* data = UnitData(slot);
        if (n == 2 && UnitData(slot + 1) != data + m_unitSize) {
            // The two lie in different pages: one run all the same, so the
            // host's blocks fill as they would from the unit's packets.
            std::memcpy(m_pair.get(), data, m_unitSize);
            std::memcpy(m_pair.get() + m_unitSize, UnitData(slot + 1), m_unitSize);
            data = m_pair.get();
        }
        lba = int64_t(uint64_t(lba) + uint64_t(n));
        emit(SectorRun{int64_t(uint64_t(lba) - uint64_t(n)), n, m_unitSize, s0, s1, data}, close && lba == end);
    }
}

}  // namespace zavcore
