// The window of a read: the units that arrived past a gap.
#include "link/core/read_window.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zavcore {

// The bitmap, not the data, decides what is held: status bytes and pages keep old contents, which
// are read again only after Store has written the slot and set its bit.
void ReadWindow::Reset(int64_t next, uint32_t unitSize, int64_t bytes) {
    m_next = next;
    m_unitSize = unitSize == 0 ? 1 : unitSize;
    // At least 64 units, so the bitmap has a whole word, and a power of two, so Slot can mask
    // instead of divide. Units of 2352 bytes in 64 MiB: 28532 fit, rounded down to 16384.
    int64_t units = std::clamp<int64_t>(std::min(bytes, kMaxBytes) / m_unitSize, 64, int64_t(1) << 20);
    m_capacity = int64_t(std::bit_floor(uint64_t(units)));
    m_held = 0;
    // Kept from the last read where they fit; cleared, never shrunk.
    m_present.assign(size_t(m_capacity / 64), 0);
    m_status.resize(size_t(m_capacity));
    // Rounded up for a partly used last page: 27 units of 2352 bytes fit a page, so 16384 units
    // take 607.
    const size_t pages = size_t((uint64_t(m_capacity) + PerPage() - 1) / PerPage());
    if (m_pages.size() > pages) m_pages.resize(pages);
    m_pair.reset(new uint8_t[2 * size_t(m_unitSize)]);
}

// The slot's page must exist already; Store allocates it before asking.
uint8_t* ReadWindow::UnitData(uint64_t slot) {
    const uint64_t page = slot / PerPage();
    return m_pages[size_t(page)].get() + (slot % PerPage()) * m_unitSize;
}

bool ReadWindow::IsHeld(int64_t lba) const {
    // Unsigned, so an LBA before the start wraps to a huge offset and fails the same test.
    if (uint64_t(lba) - uint64_t(m_next) >= uint64_t(m_capacity)) return false;
    const uint64_t slot = Slot(lba);
    return (m_present[slot / 64] >> (slot % 64)) & 1;
}

// Only for a held slot, or the count would drift from the bitmap.
void ReadWindow::Drop(uint64_t slot) {
    m_present[slot / 64] &= ~(uint64_t(1) << (slot % 64));
    --m_held;
}

int64_t ReadWindow::Skip(int64_t next) {
    MoveTo(next);
    while (m_held > 0 && IsHeld(m_next)) {
        Drop(Slot(m_next));
        m_next = int64_t(uint64_t(m_next) + 1);
    }
    return m_next;
}

void ReadWindow::MoveTo(int64_t next) {
    const uint64_t span = uint64_t(next) - uint64_t(m_next);
    if (m_held > 0 && span >= uint64_t(m_capacity)) {
        std::fill(m_present.begin(), m_present.end(), 0);
        m_held = 0;
    }
    // A word at a time, as the scans go; in sequence a packet passes a
    // few units, so this is a word or two.
    for (uint64_t d = 0; m_held > 0 && d < span;) {
        const uint64_t slot = Slot(int64_t(uint64_t(m_next) + d));
        const uint64_t take = std::min<uint64_t>(64 - slot % 64, span - d);
        const uint64_t mask = (take == 64 ? ~uint64_t(0) : (uint64_t(1) << take) - 1) << (slot % 64);
        uint64_t& word = m_present[slot / 64];
        m_held -= std::popcount(word & mask);
        word &= ~mask;
        d += take;
    }
    m_next = next;
}

int64_t ReadWindow::Store(int64_t lba, int64_t count, uint8_t status0, uint8_t status1,
                          const uint8_t* data) {
    int64_t kept = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t at = int64_t(uint64_t(lba) + uint64_t(i));
        const uint64_t offset = uint64_t(at) - uint64_t(m_next);
        // Only units past the first missing one and within the window.
        if (offset == 0 || offset >= uint64_t(m_capacity)) continue;
        const uint64_t slot = Slot(at);
        uint64_t& word = m_present[slot / 64];
        const uint64_t bit = uint64_t(1) << (slot % 64);
        // The first copy wins, and a duplicate is not counted twice.
        if (word & bit) continue;
        const size_t page = size_t(slot / PerPage());
        if (page >= m_pages.size()) m_pages.resize(page + 1);
        if (!m_pages[page]) m_pages[page].reset(new uint8_t[size_t(kPageBytes)]);
        std::memcpy(UnitData(slot), data + i * m_unitSize, m_unitSize);
        m_status[slot] = i == 0 ? status0 : i == 1 ? status1 : 0;
        // Set last: if the page allocation throws, the slot still reads as missing.
        word |= bit;
        ++m_held;
        ++kept;
    }
    return kept;
}

// The scans below go a bitmap word at a time; `d` counts units from the
// window's start, so the ring's wrap never shows.
int64_t ReadWindow::NextHeld(int64_t from, int64_t limit) const {
    if (m_held == 0) return limit;
    const uint64_t cap = uint64_t(m_capacity);
    const uint64_t end = std::min<uint64_t>(uint64_t(limit) - uint64_t(m_next), cap);
    for (uint64_t d = uint64_t(from) - uint64_t(m_next); d < end;) {
        const uint64_t slot = Slot(int64_t(uint64_t(m_next) + d));
        // The shift brings d's own slot to bit 0, so the trailing zeros are the distance to the
        // next held unit: from slot 70, with 75 held next, 5.
        const uint64_t word = m_present[slot / 64] >> (slot % 64);
        if (word != 0) {
            const uint64_t at = d + uint64_t(std::countr_zero(word));
            return at < end ? int64_t(uint64_t(m_next) + at) : limit;
        }
        // On to the next word; the capacity is a multiple of 64, so the ring wraps only between
        // words.
        d += 64 - slot % 64;
    }
    return limit;
}

int64_t ReadWindow::NextMissing(int64_t from, int64_t limit) const {
    const uint64_t cap = uint64_t(m_capacity);
    const uint64_t span = uint64_t(limit) - uint64_t(m_next);
    uint64_t d = uint64_t(from) - uint64_t(m_next);
    for (; d < std::min(span, cap);) {
        const uint64_t slot = Slot(int64_t(uint64_t(m_next) + d));
        // Inverted before the shift, so the zeros shifted in at the top do not pass for missing
        // units.
        const uint64_t word = ~m_present[slot / 64] >> (slot % 64);
        if (word != 0) {
            d += uint64_t(std::countr_zero(word));
            break;
        }
        d += 64 - slot % 64;
    }
    // Past the window nothing is held (the last word may have taken d past it).
    d = std::min(d, cap);
    return d < span ? int64_t(uint64_t(m_next) + d) : limit;
}

// Alternates holes and held runs: for [100, 106) with 102 and 103 held, it adds 2, skips to 104
// and adds 2 more.
int64_t ReadWindow::Missing(int64_t from, int64_t limit) const {
    int64_t missing = 0;
    for (int64_t at = from; at != limit;) {
        const int64_t held = NextHeld(at, limit);
        missing += int64_t(uint64_t(held) - uint64_t(at));
        at = NextMissing(held, limit);
    }
    return missing;
}

}  // namespace zavcore
