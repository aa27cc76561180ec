// One datagram of any length and contents, handed to the receive dispatch
// with the link in the state that the input's first byte chooses.
//
// Input: [state] [sender and clock] [datagram...]
//   state % 8: 0 nothing connected, 1 connected and idle, 2 a read of 512-byte
//   sectors, 3 a read of single bytes, 4 a write of 512-byte sectors, 5 a
//   write of single bytes, 6 a summary map, 7 a read that the host cancelled.
//   sender bit 0: another source port; bit 1: another address (neither may
//   touch the operation or its blocks); bit 2: every
//   send fails; bits 3-7: tenths of a second that pass before one
//   supervision tick after the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/harness.h"

namespace {

enum State : uint8_t { kNotConnected, kIdle, kRead, kByteRead, kWrite, kByteWrite, kSummary, kCancelled };

struct Range {
    int64_t lba;
    int64_t count;
};

// Blocks appear only while an operation runs (a unit may send data during
// any), and those of a read lie inside its range.
void CheckBlocks(CZavDataStrm& stream, State state, Range range) {
    const bool running = state != kNotConnected && state != kIdle && state != kCancelled;
    const bool reading = state == kRead || state == kByteRead;
    stream.m_BlockArray.CloseBlock();
    while (const ZavDataBlock* b = stream.m_BlockArray.GetFirstBlock()) {
        if (!running) fuzz::Fail("a block appeared in state %d, with no operation running", int(state));
        if (b->qwCount < 1 || b->dwSectorSize < 1 ||
            b->qwCount > int64_t(65536 / b->dwSectorSize))
            fuzz::Fail("malformed block: %lld units of %u bytes", (long long)b->qwCount, b->dwSectorSize);
        if (reading && (b->qwLba < range.lba || b->qwLba - range.lba > range.count - b->qwCount))
            fuzz::Fail("block at LBA %lld (%lld units) outside the read", (long long)b->qwLba,
                       (long long)b->qwCount);
        stream.m_BlockArray.RemoveFirstBlock();
    }
}

// An announcement reaches the table as the unit sent it, a short one padded
// with zero bytes; a firmware-service record is decoded word by word with
// its key, a short one padded before decoding.
void CheckRecords(CZavDataStrm& stream, const uint8_t* d, size_t n, const sys::SockAddrIn& from) {
    if (n == 0 || n > kReceiveBufferSize || d[0] != 2 || sys::NetToHost16(from.sin_port) != fuzz::kUnitPort)
        return;
    const uint8_t type = n > 4 ? d[4] : 0;
    uint8_t payload[632] = {};
    if (n > 7) std::memcpy(payload, d + 7, std::min(n - 7, sizeof payload));
    if (type == 2) {
        for (uint32_t i = 0; i < uint32_t(stream.GetNumberOfZAVs()); ++i) {
            sys::SockAddrIn a{};
            ZavInfo info{};
            if (!stream.m_ZavArray.GetAddress(i, &a) || a.sin_addr != from.sin_addr) continue;
            if (!stream.GetZavInfo(i, &info)) fuzz::Fail("listed unit %u has no record", i);
            if (std::memcmp(&info, payload, sizeof info) != 0)
                fuzz::Fail("the table holds another record than the unit sent");
            return;
        }
        fuzz::Fail("an announcement did not reach the device table");
    }
    if (type == 9) {
        auto le = [&](size_t at, int bytes) {
            uint64_t v = 0;
            for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | payload[at + size_t(i)];
            return v;
        };
        const uint64_t key = le(0, 4);
        uint8_t clear[285];
        std::memcpy(clear, payload, 5);
        for (size_t w = 0; w < 70; ++w) {
            const uint64_t v = le(5 + 4 * w, 4) ^ key;
            for (int k = 0; k < 4; ++k) clear[5 + 4 * w + size_t(k)] = uint8_t(v >> (8 * k));
        }
        const FwServicePkt& p = stream.m_FwServicePkt;
        uint64_t p1 = 0, p2 = 0, r1 = 0;
        for (int k = 7; k >= 0; --k) {
            p1 = (p1 << 8) | clear[5 + k];
            p2 = (p2 << 8) | clear[13 + k];
            r1 = (r1 << 8) | clear[21 + k];
        }
        if (p.Key != key || uint8_t(p.Cmd) != payload[4] || p.Param1 != p1 || p.Param2 != p2 ||
            p.Result1 != r1 || std::memcmp(p.data, clear + 29, 256) != 0)
            fuzz::Fail("firmware-service record decoded wrongly");
    }
}

// A kept summary map ends with its terminating entry.
void CheckSummaryMap(CZavDataStrm& stream) {
    if (!stream.m_pSummaryMap) return;
    for (size_t i = 0;; ++i) {
        if (i > 173) fuzz::Fail("summary map without a terminator");
        if (stream.m_pSummaryMap[i].qwValue == 0) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzz::Quiet();
    fuzz::ResetClock();
    fuzz::SetSendResult(0);
    const auto state = State(data[0] % 8);
    const uint8_t sender = data[1];

    // The host's write data outlive the operation (and the stream object).
    std::vector<uint8_t> sectors(5 * 512, 0x5A);
    std::vector<uint8_t> bytes(2500, 0xA5);

    CZavDataStrm stream;
    link_testing::StreamPeer peer(stream);
    if (state == kNotConnected)
        peer.OpenSocket();
    else
        peer.Connect();

    Range range{0, 0};
    switch (state) {
        case kRead:
        case kCancelled:
            range = {1000, 64};
            stream.AccessData(1, 0, range.lba, range.count, 0, 0, 512, nullptr);
            if (state == kCancelled) stream.CancelCurrentOperation();
            break;
        case kByteRead:
            range = {5000, 3000};
            stream.AccessData(1, 0, range.lba, range.count, 0, 0, 1, nullptr);
            break;
        case kWrite:
            stream.AccessData(3, 0, 2000, 5, 0, 0, 512, sectors.data());
            break;
        case kByteWrite:
            stream.AccessData(3, 0, 7000, 2500, 0, 0, 1, bytes.data());
            break;
        case kSummary:
            stream.AccessData(6, 0, 0, 0, 0, 0, 512, nullptr);
            break;
        case kNotConnected:
        case kIdle:
            break;
    }
    if ((state != kNotConnected && state != kIdle) && !stream.IsActive() && state != kCancelled)
        fuzz::Fail("the operation of state %d did not start", int(state));

    if (sender & 4) fuzz::SetSendResult(sys::kWsaEnotsock);
    const sys::SockAddrIn from = fuzz::Address((sender & 2) ? fuzz::kStrangerHost : fuzz::kUnitHost,
                                               (sender & 1) ? fuzz::kUnitPort + 1 : fuzz::kUnitPort);
    const bool activeBefore = stream.IsActive();
    const uint32_t statusBefore = stream.GetStatus();
    const int64_t unitsBefore = stream.GetNumberOfZAVs();
    peer.Deliver(data + 2, size - 2, from);

    // What another port sends is dropped whole; what another address sends
    // may announce a unit but never touches the operation or its blocks.
    if ((sender & 3) != 0) {
        if (stream.IsActive() != activeBefore || stream.GetStatus() != statusBefore)
            fuzz::Fail("a datagram from a stranger changed the operation");
        stream.m_BlockArray.CloseBlock();
        if (stream.m_BlockArray.GetNumberOfBlocks() != 0) fuzz::Fail("a stranger's data reached a block");
        if ((sender & 1) != 0 && stream.GetNumberOfZAVs() != unitsBefore)
            fuzz::Fail("a datagram from another port changed the device table");
    }
    CheckRecords(stream, data + 2, size - 2, from);
    fuzz::AdvanceClock(int64_t(sender >> 3) * 100);
    peer.SuperviseOnce();

    CheckBlocks(stream, state, range);
    CheckSummaryMap(stream);
    return 0;
}
