// Datagrams a unit sends, for the tests, built with the unit's side of the
// wire (peer/wire.h), never with the library's encoders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "peer/wire.h"

namespace zavtest {

using Bytes = std::vector<uint8_t>;

inline void PutLe(Bytes& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The fields of a type-6 datagram's record.
using StrmFields = peer::Record;

// A type-6 datagram: header, the 29-byte record, then `extra` bytes.
inline Bytes StrmDatagram(const StrmFields& f, const Bytes& extra = {}) {
    Bytes b(peer::kRecordEnd + extra.size(), 0);
    peer::EncodeRecord(f, extra.data(), extra.size(), b.data());
    return b;
}

// Content of sector `lba` in the tests' data packets: recognisable bytes.
inline uint8_t PatternByte(int64_t lba, size_t offset) {
    return uint8_t((uint64_t(lba) * 131 + offset * 7 + (offset >> 8)) & 0xFF);
}

inline Bytes DataPacket(int64_t lba, int64_t count, uint16_t sectorSize = 512,
                        uint8_t status0 = 0, uint8_t status1 = 0) {
    Bytes data(size_t(count) * sectorSize);
    for (int64_t u = 0; u < count; ++u)
        for (size_t i = 0; i < sectorSize; ++i)
            data[size_t(u) * sectorSize + i] = PatternByte(int64_t(uint64_t(lba) + uint64_t(u)), i);
    StrmFields f;
    f.cmd = peer::cmd::kData;
    f.lba = lba;
    f.count = count;
    f.sectorSize = sectorSize;
    f.status0 = status0;
    f.status1 = status1;
    return StrmDatagram(f, data);
}

inline Bytes Reply(uint8_t cmd, uint16_t error = 0, uint8_t access = 0) {
    StrmFields f;
    f.cmd = cmd;
    f.error = error;
    f.access = access;
    return StrmDatagram(f);
}

// A summary-map reply holding exactly `entries` (a test gives the
// terminating entry itself, or leaves it out on purpose).
inline Bytes SummaryMap(const std::vector<std::pair<int64_t, uint8_t>>& entries,
                        uint16_t error = 0) {
    std::vector<peer::SummaryEntry> list;
    for (const auto& [value, code] : entries) list.push_back({value, code});
    Bytes bytes(list.size() * peer::kSummaryEntrySize, 0);
    peer::PutSummaryEntries(list.data(), list.size(), bytes.data());
    StrmFields f;
    f.cmd = peer::cmd::kSummaryMap;
    f.error = error;
    return StrmDatagram(f, bytes);
}

// A 639-byte announcement with the four texts in their fields; `tail`
// fills the bytes after the fourth text's terminator.
inline Bytes Announcement(const std::string& t1, const std::string& t2, const std::string& s1,
                          const std::string& s2, uint8_t tail = 0) {
    Bytes b(peer::kAnnounceSize, 0);
    peer::BuildAnnouncement({t1, t2, s1, s2, tail}, b.data());
    return b;
}

}  // namespace zavtest
