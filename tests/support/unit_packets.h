// Datagrams a unit sends, built byte by byte from the wire format for the
// tests (deliberately not with the library's encoders).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zavtest {

using Bytes = std::vector<uint8_t>;

inline void PutLe(Bytes& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A type-6 datagram: header, the 29-byte record, then `extra` bytes.
struct StrmFields {
    uint8_t bCmd = 0;
    uint8_t bAccess = 0;
    uint16_t wFlags = 0;
    int64_t qwLba = 0;
    int64_t qwCount = 0;
    uint16_t wParam = 0;
    uint8_t bParam = 0;
    uint8_t bStatus0 = 0;
    uint8_t bStatus1 = 0;
    uint16_t wSectorSize = 0;
    uint16_t wError = 0;
};

inline Bytes StrmDatagram(const StrmFields& f, const Bytes& extra = {}) {
    Bytes b(36 + extra.size(), 0);
    b[0] = 2;
    PutLe(b, 1, b.size(), 2);
    b[4] = 6;
    b[7] = f.bCmd;
    b[8] = f.bAccess;
    PutLe(b, 9, f.wFlags, 2);
    PutLe(b, 11, uint64_t(f.qwLba), 8);
    PutLe(b, 19, uint64_t(f.qwCount), 8);
    PutLe(b, 27, f.wParam, 2);
    b[29] = f.bParam;
    b[30] = f.bStatus0;
    b[31] = f.bStatus1;
    PutLe(b, 32, f.wSectorSize, 2);
    PutLe(b, 34, f.wError, 2);
    for (size_t i = 0; i < extra.size(); ++i) b[36 + i] = extra[i];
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
    f.bCmd = 3;
    f.qwLba = lba;
    f.qwCount = count;
    f.wSectorSize = sectorSize;
    f.bStatus0 = status0;
    f.bStatus1 = status1;
    return StrmDatagram(f, data);
}

inline Bytes Reply(uint8_t cmd, uint16_t error = 0, uint8_t access = 0) {
    StrmFields f;
    f.bCmd = cmd;
    f.wError = error;
    f.bAccess = access;
    return StrmDatagram(f);
}

inline Bytes SummaryMap(const std::vector<std::pair<int64_t, uint8_t>>& entries,
                        uint16_t error = 0) {
    Bytes list(entries.size() * 9, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        PutLe(list, i * 9, uint64_t(entries[i].first), 8);
        list[i * 9 + 8] = entries[i].second;
    }
    StrmFields f;
    f.bCmd = 4;
    f.wError = error;
    return StrmDatagram(f, list);
}

// A 639-byte announcement with the four texts at their field offsets;
// `tail` fills the bytes after the fourth text's terminator.
inline Bytes Announcement(const std::string& t1, const std::string& t2, const std::string& s1,
                          const std::string& s2, uint8_t tail = 0) {
    Bytes b(639, 0);
    b[0] = 2;
    PutLe(b, 1, 639, 2);
    b[4] = 2;
    auto put = [&](size_t at, const std::string& t) {
        for (size_t i = 0; i < t.size(); ++i) b[7 + at + i] = uint8_t(t[i]);
    };
    put(0, t1);
    put(17, t2);
    put(50, s1);
    put(91, s2);
    for (size_t i = 91 + s2.size() + 1; i < 632; ++i) b[7 + i] = tail;
    return b;
}

}  // namespace zavtest
