// One datagram of any length and contents, handed to the protocol core with
// the link in the state that the input's first byte chooses; then time
// passes and the host cancels whatever still runs. The rig (harness.h)
// checks the core's rules on every call; here, in addition, what reached
// the device table and the log, and that every unit in a block is the
// datagram's own.
//
// Input: [state] [sender and clock] [datagram...]
//   state % 11: 0 nothing connected, 1 connected and idle, 2 a read of
//   512-byte sectors, 3 a read of single bytes, 4 a write of 512-byte
//   sectors, 5 a write of single bytes, 6 a summary map, 7 a read that the
//   host cancelled, 8 a write and 9 a summary map begun 100 ms after a
//   cancelled read (its replies may still come), 10 a write of one sector.
//   sender bit 0: another source port; bit 1: another address (neither may
//   touch the operation or its blocks); bit 2: every send fails; bits 3-7:
//   tenths of a second that pass after the datagram.
#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "link/wire.h"

namespace {

enum State : uint8_t {
    kNotConnected,
    kIdle,
    kRead,
    kByteRead,
    kWrite,
    kByteWrite,
    kSummary,
    kCancelled,
    kWriteAfterRead,
    kSummaryAfterRead,
    kOneChunkWrite,
    kStates
};

constexpr zavcore::Micros kLateStart = zavcore::Ms(100);
constexpr int kSendError = 10038;  // WSAENOTSOCK, as with the link closed

// An announcement reaches the table as the unit sent it, a short one padded
// with zero bytes; a firmware-service record is decoded word by word with
// its key, a short one padded before decoding, and shown in its log line.
void CheckRecords(fuzz::CoreRig& rig, const uint8_t* d, size_t n, const sys::SockAddrIn& from,
                  const std::string& log) {
    if (n == 0 || n > kReceiveBufferSize || d[0] != 2 || from.sin_port != fuzz::Address(0, fuzz::kUnitPort).sin_port)
        return;
    const uint8_t type = n > 4 ? d[4] : 0;
    uint8_t payload[632] = {};
    if (n > 7) std::memcpy(payload, d + 7, std::min(n - 7, sizeof payload));
    if (type == 2) {
        CZavArray& units = rig.Units();
        for (uint32_t i = 0; i < uint32_t(units.GetCount()); ++i) {
            sys::SockAddrIn a{};
            ZavInfo info{};
            if (!units.GetAddress(i, &a) || a.sin_addr != from.sin_addr) continue;
            if (!units.GetInfo(i, &info)) fuzz::Fail("listed unit %u has no record", i);
            if (std::memcmp(&info, payload, sizeof info) != 0)
                fuzz::Fail("the table holds another record than the unit sent");
            return;
        }
        fuzz::Fail("an announcement did not reach the device table");
    }
    if (type == 9) {
        uint8_t clear[peer::kFwRecordSize];
        std::memcpy(clear, payload, sizeof clear);
        peer::XorFwRecord(clear);
        char line[200];
        std::snprintf(line, sizeof line,
                      "\nCZavDataStrm: FwServicePkt: Cmd=%d, Key=%X, Param1=%" PRIX64 ", Param2=%" PRIX64
                      ", Result1=%" PRIX64 ", data[%016" PRIX64 "]\n",
                      int(int8_t(payload[4])), unsigned(peer::Get32(payload)), peer::Get64(clear + 5),
                      peer::Get64(clear + 13), peer::Get64(clear + 21), peer::Get64(clear + 29));
        if (log.find(line) == std::string::npos) fuzz::Fail("firmware-service record decoded wrongly");
    }
}

// Every unit in a block is unit (lba - packet's lba) of the one data packet
// delivered, with its status byte (the packet's two on its first two units).
void CheckUnits(const ZavDataBlock& b, const uint8_t* d, size_t n) {
    const int64_t lba = peer::DecodeRecord(d, n).lba;
    for (int64_t i = 0; i < b.qwCount; ++i) {
        const uint64_t k = uint64_t(b.qwLba) + uint64_t(i) - uint64_t(lba);
        const size_t at = 36 + size_t(k) * b.dwSectorSize;
        if (k > n || at + b.dwSectorSize > n ||
            std::memcmp(b.bData + size_t(i) * b.dwSectorSize, d + at, b.dwSectorSize) != 0)
            fuzz::Fail("unit %lld of the block at LBA %lld is not the packet's", (long long)i, (long long)b.qwLba);
        if (b.dwSectorSize != 1 && i < 128) {
            const uint8_t expected = k == 0 ? d[30] : (k == 1 ? d[31] : 0);
            if (b.bStatus[i] != expected) fuzz::Fail("unit %lld of the block has another status", (long long)i);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static std::string log;
    log.clear();
    fuzz::Quiet(&log);
    const auto state = State(data[0] % kStates);
    const uint8_t sender = data[1];
    const uint8_t* datagram = data + 2;
    const size_t length = size - 2;

    // The host's write data outlive the operation.
    std::vector<uint8_t> sectors(5 * 512);
    std::vector<uint8_t> bytes(2500);
    for (size_t i = 0; i < sectors.size(); ++i) sectors[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13 + 5);

    fuzz::CoreRig rig;
    rig.checkBlock = [&](const ZavDataBlock& b) {
        if (state != kRead && state != kByteRead) fuzz::Fail("a block appeared in state %d", int(state));
        CheckUnits(b, datagram, length);
    };
    if (state != kNotConnected) rig.ConnectUnit();

    auto access = [&](int32_t kind, int64_t lba, int64_t count, uint16_t unitSize, const uint8_t* pData) {
        if (rig.Access({kind, 0, lba, count, 0, 0, unitSize, pData}) != 0)
            fuzz::Fail("the operation of state %d did not start", int(state));
    };
    switch (state) {
        case kRead:
            access(1, 1000, 64, 512, nullptr);
            break;
        case kCancelled:
        case kWriteAfterRead:
        case kSummaryAfterRead:
            access(1, 1000, 64, 512, nullptr);
            rig.Cancel();
            if (state == kCancelled) break;
            rig.Advance(kLateStart);
            if (state == kWriteAfterRead)
                access(3, 1064, 5, 512, sectors.data());  // where the read's stream goes on
            else
                access(6, 0, 0, 512, nullptr);
            break;
        case kByteRead:
            access(1, 5000, 3000, 1, nullptr);
            break;
        case kWrite:
            access(3, 2000, 5, 512, sectors.data());
            break;
        case kByteWrite:
            access(3, 7000, 2500, 1, bytes.data());
            break;
        case kOneChunkWrite:
            access(3, 2000, 1, 512, sectors.data());
            break;
        case kSummary:
            access(6, 0, 0, 512, nullptr);
            break;
        case kNotConnected:
        case kIdle:
        case kStates:
            break;
    }

    if (sender & 4) rig.SetSendResult(kSendError);
    const sys::SockAddrIn from = fuzz::Address((sender & 2) ? fuzz::kStrangerHost : fuzz::kUnitHost,
                                               (sender & 1) ? fuzz::kUnitPort + 1 : fuzz::kUnitPort);
    const int64_t unitsBefore = rig.Units().GetCount();
    log.clear();
    rig.Deliver(datagram, length, from);
    if ((sender & 1) != 0 && rig.Units().GetCount() != unitsBefore)
        fuzz::Fail("a datagram from another port changed the device table");
    CheckRecords(rig, datagram, length, from, log);

    rig.Advance(zavcore::Ms(int64_t(sender >> 3) * 100));
    // The end of whatever runs hands over every unit that arrived.
    rig.SetSendResult(0);
    if (rig.Running()) rig.Cancel();
    return 0;
}
