// One datagram of any length and contents, handed to the receive dispatch
// with the link in the state that the input's first byte chooses.
//
// Input: [state] [sender and clock] [datagram...]
//   state % 8: 0 nothing connected, 1 connected and idle, 2 a read of 512-byte
//   sectors, 3 a read of single bytes, 4 a write of 512-byte sectors, 5 a
//   write of single bytes, 6 a summary map, 7 a read that the host cancelled.
//   sender bit 0: another source port; bit 1: another address; bit 2: every
//   send fails; bits 3-7: tenths of a second that pass before one
//   supervision tick after the datagram.
#include <cstddef>
#include <cstdint>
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
    peer.Deliver(data + 2, size - 2, from);
    fuzz::AdvanceClock(int64_t(sender >> 3) * 100);
    peer.SuperviseOnce();

    CheckBlocks(stream, state, range);
    CheckSummaryMap(stream);
    return 0;
}
