// The data block queue on its own: how data packets fill, close and open
// blocks, what the host sees of them, and that a failed block allocation
// leaves the queue as it was. Every packet's data lie in a heap buffer of
// exactly its size, so AddressSanitizer sees any read beyond them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "tests/support/other_thread.h"
#include "link/wire.h"  // the tests describe packets as the units send them
#include "store/block_array.h"
#include "support/unit_packets.h"

namespace {

using zavtest::RunsOnOtherThread;

using zavtest::PatternByte;

struct Packet {
    StrmDrvPkt pkt{};
    std::vector<uint8_t> data;
};

// A data packet whose unit with LBA x holds PatternByte(x, offset).
Packet Data(int64_t lba, int64_t count, uint16_t size = 512, uint8_t status0 = 0,
            uint8_t status1 = 0) {
    Packet p;
    p.pkt.bCmd = StrmPktCmd_Data;
    p.pkt.qwLba = lba;
    p.pkt.qwCount = count;
    p.pkt.wSectorSize = size;
    p.pkt.bStatus0 = status0;
    p.pkt.bStatus1 = status1;
    if (count > 0) {
        p.data.resize(size_t(count) * size);
        for (int64_t u = 0; u < count; ++u)
            for (size_t i = 0; i < size; ++i) p.data[size_t(u) * size + i] = PatternByte(lba + u, i);
    }
    return p;
}

// The units a data packet carries, as the reply handling hands them on.
SectorRun Units(const StrmDrvPkt& pkt, const uint8_t* data) {
    return {pkt.qwLba, pkt.qwCount, pkt.wSectorSize, pkt.bStatus0, pkt.bStatus1, data};
}

void Append(CZavDataBlockArray& q, const Packet& p, bool close = false) {
    q.AppendData(Units(p.pkt, p.data.data()), close);
}

// Consecutive packets of `per` units from `lba`, `count` units in all.
void AppendRun(CZavDataBlockArray& q, int64_t lba, int64_t count, uint16_t size = 512,
               int64_t per = 2) {
    for (int64_t u = 0; u < count; u += per)
        Append(q, Data(lba + u, std::min(per, count - u), size));
}

// The block's header and the data of every one of its units.
testing::AssertionResult Holds(const ZavDataBlock* b, int64_t lba, int64_t count, uint32_t size) {
    if (b == nullptr) return testing::AssertionFailure() << "no block";
    if (b->qwLba != lba || b->qwCount != count || b->dwSectorSize != size)
        return testing::AssertionFailure()
               << "block " << b->qwLba << "/" << b->qwCount << "/" << b->dwSectorSize
               << ", expected " << lba << "/" << count << "/" << size;
    for (int64_t u = 0; u < count; ++u)
        for (size_t i = 0; i < size; ++i)
            if (b->bData[size_t(u) * size + i] != PatternByte(lba + u, i))
                return testing::AssertionFailure()
                       << "data of unit " << u << " differ at byte " << i;
    return testing::AssertionSuccess();
}

// bStatus as a whole: the given leading bytes, 0 for the rest.
std::vector<uint8_t> StatusOf(const ZavDataBlock* b) {
    return std::vector<uint8_t>(b->bStatus, b->bStatus + 128);
}
std::vector<uint8_t> Status(std::vector<uint8_t> leading) {
    leading.resize(128, 0);
    return leading;
}

// The newest block: closes the open one and skips the older closed blocks.
const ZavDataBlock* CloseAndSkipTo(CZavDataBlockArray& q, int64_t older) {
    q.CloseBlock();
    for (int64_t i = 0; i < older; ++i) q.RemoveFirstBlock();
    return q.GetFirstBlock();
}


class BlockQueue : public testing::Test {
protected:
    void TearDown() override { store_testing::FailNextBlockAllocations(0); }
    std::unique_ptr<CZavDataBlockArray> q = std::make_unique<CZavDataBlockArray>();
};

TEST_F(BlockQueue, NewQueueHasNoBlockAndIgnoresRemoveAndClose) {
    EXPECT_EQ(q->GetNumberOfBlocks(), 0);
    EXPECT_EQ(q->GetFirstBlock(), nullptr);
    q->RemoveFirstBlock();
    q->CloseBlock();
    q->CloseBlock();
    EXPECT_EQ(q->GetNumberOfBlocks(), 0);
    EXPECT_EQ(q->GetFirstBlock(), nullptr);
    Append(*q, Data(7, 1), true);
    EXPECT_EQ(q->GetNumberOfBlocks(), 1);
    EXPECT_TRUE(Holds(q->GetFirstBlock(), 7, 1, 512));
}

// Blocks taken off the queue are used again for new ones: a block opened
// from one shows nothing of what it held (header, status bytes), also after
// RemoveAllBlocks and after more blocks were removed than are kept.
TEST_F(BlockQueue, BlockOpenedFromARemovedOneShowsNothingOfIt) {
    const struct {
        const char* name;
        int64_t blocks;
        bool removeAll;
    } cases[] = {
        {"one removed", 1, false},
        {"all removed", 3, true},
        {"more than are kept", int64_t(CZavDataBlockArray::kMaxSpare) + 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CZavDataBlockArray queue;
        for (int64_t k = 0; k < c.blocks * 64; ++k)
            Append(queue, Data(5000 + 2 * k, 2, 512, 0xEE, 0xDD), (k + 1) % 64 == 0);
        ASSERT_EQ(queue.GetNumberOfBlocks(), c.blocks);
        if (c.removeAll) {
            queue.RemoveAllBlocks();
        } else {
            while (queue.GetFirstBlock() != nullptr) queue.RemoveFirstBlock();
        }
        for (int64_t round = 0; round < c.blocks + 1; ++round) {
            Append(queue, Data(40 + 3 * round, 1, 512, 0x07), true);
            const ZavDataBlock* b = queue.GetFirstBlock();
            ASSERT_TRUE(Holds(b, 40 + 3 * round, 1, 512));
            EXPECT_EQ(StatusOf(b), Status({0x07}));
            queue.RemoveFirstBlock();
        }
        // Units of one byte carry no status: every status byte reads 0.
        Append(queue, Data(9, 600, 1), true);
        EXPECT_TRUE(Holds(queue.GetFirstBlock(), 9, 600, 1));
        EXPECT_EQ(StatusOf(queue.GetFirstBlock()), Status({}));
    }
}

// A kept block holds as many units as its new unit size allows, whatever
// size it held before: a packet never writes past the block's data, and a
// block never closes early.
TEST_F(BlockQueue, KeptBlockTakesTheCapacityOfItsNewUnitSize) {
    const struct {
        uint16_t before, after;
        int64_t per;       // units per packet of the new size
        int64_t expected;  // units of the first new block
    } cases[] = {
        {512, 1, 1000, 65000},
        {1, 512, 2, 128},
        {520, 512, 2, 128},
        {512, 520, 2, 126},
        {1, 65535, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.after));
        for (bool removeAll : {false, true}) {
            CZavDataBlockArray queue;
            const int64_t before = 65536 / c.before;
            AppendRun(queue, 0, before, c.before, c.before == 1 ? 1000 : 2);
            queue.CloseBlock();
            if (removeAll) {
                AppendRun(queue, 1 << 20, 2, c.before, 1);
                queue.RemoveAllBlocks();
            } else {
                queue.RemoveFirstBlock();
            }
            ASSERT_EQ(queue.GetNumberOfBlocks(), 0);
            AppendRun(queue, 7, c.expected + c.per, c.after, c.per);
            ASSERT_EQ(queue.GetNumberOfBlocks(), 1);
            EXPECT_TRUE(Holds(queue.GetFirstBlock(), 7, c.expected, c.after));
            EXPECT_TRUE(Holds(CloseAndSkipTo(queue, 1), 7 + c.expected, c.per, c.after));
        }
    }
}

TEST_F(BlockQueue, FullBlockStaysOpenUntilTheNextPacket) {
    for (int64_t k = 0; k < 64; ++k)
        Append(*q, Data(1000 + 2 * k, 2, 512, uint8_t(2 * k + 1), uint8_t(2 * k + 2)));
    EXPECT_EQ(q->GetNumberOfBlocks(), 0);
    EXPECT_EQ(q->GetFirstBlock(), nullptr);

    Append(*q, Data(1128, 2));
    ASSERT_EQ(q->GetNumberOfBlocks(), 1);
    const ZavDataBlock* b = q->GetFirstBlock();
    EXPECT_TRUE(Holds(b, 1000, 128, 512));
    std::vector<uint8_t> status(128);
    for (size_t i = 0; i < 128; ++i) status[i] = uint8_t(i + 1);
    EXPECT_EQ(StatusOf(b), status);

    EXPECT_TRUE(Holds(CloseAndSkipTo(*q, 1), 1128, 2, 512));
}

TEST_F(BlockQueue, ReadOfFourUnitsInTwoPacketsMakesOneBlock) {
    Append(*q, Data(100, 2, 512, 0x11, 0x22));
    EXPECT_EQ(q->GetNumberOfBlocks(), 0);
    Append(*q, Data(102, 2, 512, 0x33, 0x44), true);
    ASSERT_EQ(q->GetNumberOfBlocks(), 1);
    const ZavDataBlock* b = q->GetFirstBlock();
    EXPECT_TRUE(Holds(b, 100, 4, 512));
    EXPECT_EQ(StatusOf(b), Status({0x11, 0x22, 0x33, 0x44}));
    q->CloseBlock();
    EXPECT_EQ(q->GetNumberOfBlocks(), 1);
    EXPECT_EQ(q->GetFirstBlock(), b);
}

// A packet that does not continue the open block closes it, room or not.
TEST_F(BlockQueue, PacketThatDoesNotContinueClosesTheBlock) {
    const struct {
        const char* name;
        Packet next;
        int64_t count, nextCount;
        uint32_t nextSize;
    } cases[] = {
        {"gap", Data(200, 2), 4, 2, 512},
        {"back to an earlier LBA", Data(101, 2), 4, 2, 512},
        {"1-byte units after sectors", Data(104, 1000, 1), 4, 1000, 1},
        {"another unit size", Data(104, 2, 520), 4, 2, 520},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CZavDataBlockArray queue;
        AppendRun(queue, 100, c.count);
        Append(queue, c.next);
        ASSERT_EQ(queue.GetNumberOfBlocks(), 1);
        EXPECT_TRUE(Holds(queue.GetFirstBlock(), 100, c.count, 512));
        EXPECT_TRUE(Holds(CloseAndSkipTo(queue, 1), c.next.pkt.qwLba, c.nextCount, c.nextSize));
    }
}

TEST_F(BlockQueue, ByteUnitsFill65000BytesAndGetNoStatus) {
    for (int64_t k = 0; k < 65; ++k) Append(*q, Data(5 + 1000 * k, 1000, 1, 0x77, 0x88));
    EXPECT_EQ(q->GetNumberOfBlocks(), 0);
    Append(*q, Data(65005, 1000, 1, 0x77, 0x88));
    ASSERT_EQ(q->GetNumberOfBlocks(), 1);
    EXPECT_TRUE(Holds(q->GetFirstBlock(), 5, 65000, 1));
    EXPECT_EQ(StatusOf(q->GetFirstBlock()), Status({}));
    const ZavDataBlock* second = CloseAndSkipTo(*q, 1);
    EXPECT_TRUE(Holds(second, 65005, 1000, 1));
    EXPECT_EQ(StatusOf(second), Status({}));
}

// Only a packet's first two units carry a status; the others stay 0, also
// in a block whose storage held status bytes before.
TEST_F(BlockQueue, StatusOfTheFirstTwoUnitsOfEachPacketOnly) {
    const auto dirty = [&] {
        for (int64_t k = 0; k < 64; ++k) Append(*q, Data(2 * k, 2, 512, 0xEE, 0xEE));
    };
    dirty();
    q->CloseBlock();
    q->RemoveFirstBlock();
    dirty();
    q->RemoveAllBlocks();

    Append(*q, Data(0, 3, 512, 0x11, 0x22));
    Append(*q, Data(3, 1, 512, 0x33, 0x44));
    Append(*q, Data(4, 1, 512, 0x55, 0x66), true);
    ASSERT_EQ(q->GetNumberOfBlocks(), 1);
    EXPECT_TRUE(Holds(q->GetFirstBlock(), 0, 5, 512));
    EXPECT_EQ(StatusOf(q->GetFirstBlock()), Status({0x11, 0x22, 0x00, 0x33, 0x55}));
}

TEST_F(BlockQueue, PacketWithoutUnitsChangesNothingEvenWithTheCloseFlag) {
    AppendRun(*q, 10, 2);
    const struct {
        int64_t lba, count;
    } cases[] = {{12, 0}, {500, 0}, {500, -1}, {12, std::numeric_limits<int64_t>::min()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        StrmDrvPkt pkt{};
        pkt.qwLba = c.lba;
        pkt.qwCount = c.count;
        pkt.wSectorSize = 512;
        const uint8_t none[1] = {0};
        q->AppendData(Units(pkt, none), true);
        EXPECT_EQ(q->GetNumberOfBlocks(), 0);
    }
    EXPECT_TRUE(Holds(CloseAndSkipTo(*q, 0), 10, 2, 512));
}

// Data that no block can hold are not stored, and nothing is read of them.
TEST_F(BlockQueue, PacketThatFitsNoBlockChangesNothing) {
    AppendRun(*q, 10, 2);
    const struct {
        int64_t count;
        uint16_t size;
        size_t bufferSize;  // what the packet really brought
    } cases[] = {
        {129, 512, 129 * 512},
        {65537, 1, 65537},
        {2, 65535, 2 * 65535},
        {2, 0, 1},
        {1, 0, 1},
        {std::numeric_limits<int64_t>::max(), 512, 1024},
        {std::numeric_limits<int64_t>::max() / 2, 2, 16},
    };
    for (const auto& c : cases) {
        for (bool close : {false, true}) {
            SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
            StrmDrvPkt pkt{};
            pkt.qwLba = 12;
            pkt.qwCount = c.count;
            pkt.wSectorSize = c.size;
            const std::vector<uint8_t> data(c.bufferSize, 0xAB);
            q->AppendData(Units(pkt, data.data()), close);
            EXPECT_EQ(q->GetNumberOfBlocks(), 0);
        }
    }
    EXPECT_TRUE(Holds(CloseAndSkipTo(*q, 0), 10, 2, 512));
}

TEST_F(BlockQueue, RemoveAllBlocksLeavesOneFreshOpenBlock) {
    for (int64_t nextLba : {int64_t(402), int64_t(7)}) {
        SCOPED_TRACE(nextLba);
        CZavDataBlockArray queue;
        for (int64_t lba : {100, 200, 300}) Append(queue, Data(lba, 2), true);
        AppendRun(queue, 400, 2);
        ASSERT_EQ(queue.GetNumberOfBlocks(), 3);
        queue.RemoveAllBlocks();
        EXPECT_EQ(queue.GetNumberOfBlocks(), 0);
        EXPECT_EQ(queue.GetFirstBlock(), nullptr);
        queue.CloseBlock();
        EXPECT_EQ(queue.GetNumberOfBlocks(), 0);
        Append(queue, Data(nextLba, 2));
        EXPECT_EQ(queue.GetNumberOfBlocks(), 0);
        EXPECT_TRUE(Holds(CloseAndSkipTo(queue, 0), nextLba, 2, 512));
    }
}

TEST_F(BlockQueue, RemoveFirstBlockFreesTheOldestAndNeverTheOpenBlock) {
    Append(*q, Data(100, 2), true);
    Append(*q, Data(300, 3), true);
    AppendRun(*q, 500, 2);
    ASSERT_EQ(q->GetNumberOfBlocks(), 2);
    EXPECT_TRUE(Holds(q->GetFirstBlock(), 100, 2, 512));
    q->RemoveFirstBlock();
    EXPECT_EQ(q->GetNumberOfBlocks(), 1);
    EXPECT_TRUE(Holds(q->GetFirstBlock(), 300, 3, 512));
    q->RemoveFirstBlock();
    EXPECT_EQ(q->GetNumberOfBlocks(), 0);
    EXPECT_EQ(q->GetFirstBlock(), nullptr);
    q->RemoveFirstBlock();
    q->RemoveFirstBlock();
    EXPECT_TRUE(Holds(CloseAndSkipTo(*q, 0), 500, 2, 512));
}

// Units of 2 to 508 bytes give a block more units than bStatus has places;
// a block filled to capacity keeps every unit's data and the statuses of
// its first 128 units.
TEST_F(BlockQueue, SmallUnitsNeverWriteOutsideTheStatusBytes) {
    for (uint16_t size : std::initializer_list<uint16_t>{2, 3, 7, 100, 508}) {
        SCOPED_TRACE(size);
        CZavDataBlockArray queue;
        const int64_t capacity = 65536 / size;
        for (int64_t u = 0; u < capacity; u += 2)
            Append(queue, Data(u, std::min<int64_t>(2, capacity - u), size, uint8_t(3 * u + 1),
                               uint8_t(3 * u + 4)));
        EXPECT_EQ(queue.GetNumberOfBlocks(), 0);
        queue.CloseBlock();
        ASSERT_EQ(queue.GetNumberOfBlocks(), 1);
        const ZavDataBlock* b = queue.GetFirstBlock();
        EXPECT_TRUE(Holds(b, 0, capacity, size));
        std::vector<uint8_t> status(128);
        for (size_t i = 0; i < 128; ++i) status[i] = uint8_t(3 * i + 1);
        EXPECT_EQ(StatusOf(b), status);
    }
}

// LBAs near the ends of the signed 64-bit range, and the LBA -1 that marks
// an empty block, are stored like any others.
TEST_F(BlockQueue, ExtremeLbasAreStoredLikeAnyOther) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    {
        CZavDataBlockArray queue;
        Append(queue, Data(-1, 2));
        Append(queue, Data(1, 2));
        EXPECT_EQ(queue.GetNumberOfBlocks(), 0);
        EXPECT_TRUE(Holds(CloseAndSkipTo(queue, 0), -1, 4, 512));
    }
    {
        // Each packet repeats LBA -1, so each one begins a block of its own.
        CZavDataBlockArray queue;
        for (int k = 0; k < 65; ++k) Append(queue, Data(-1, 2));
        EXPECT_EQ(queue.GetNumberOfBlocks(), 64);
        EXPECT_TRUE(Holds(CloseAndSkipTo(queue, 64), -1, 2, 512));
    }
    {
        CZavDataBlockArray queue;
        Append(queue, Data(kMax - 1, 2));
        Append(queue, Data(0, 2));
        Append(queue, Data(kMin, 2));
        Append(queue, Data(kMin + 2, 2), true);
        ASSERT_EQ(queue.GetNumberOfBlocks(), 3);
        EXPECT_TRUE(Holds(queue.GetFirstBlock(), kMax - 1, 2, 512));
        queue.RemoveFirstBlock();
        EXPECT_TRUE(Holds(queue.GetFirstBlock(), 0, 2, 512));
        queue.RemoveFirstBlock();
        EXPECT_TRUE(Holds(queue.GetFirstBlock(), kMin, 4, 512));
    }
}

// What the host can see of the queue, and the newest block's header.
struct Snapshot {
    int64_t blocks;
    const ZavDataBlock* first;
    int64_t firstLba, firstCount;
    std::vector<uint8_t> firstStatus;
};
Snapshot Take(CZavDataBlockArray& q) {
    Snapshot s{q.GetNumberOfBlocks(), q.GetFirstBlock(), 0, 0, {}};
    if (s.first) {
        s.firstLba = s.first->qwLba;
        s.firstCount = s.first->qwCount;
        s.firstStatus = StatusOf(s.first);
    }
    return s;
}

// A block that cannot be had: the call throws std::bad_alloc, releases the
// lock and leaves the queue as it was, the open block included.
TEST_F(BlockQueue, FailedBlockAllocationLeavesTheQueueAsItWas) {
    const struct {
        const char* name;
        int64_t openUnits;  // units 100.. in the open block
        std::function<void(CZavDataBlockArray&)> failing;
    } cases[] = {
        {"gap", 4, [](CZavDataBlockArray& x) { Append(x, Data(200, 2)); }},
        {"unit size change", 4, [](CZavDataBlockArray& x) { Append(x, Data(104, 10, 1)); }},
        {"full block", 128, [](CZavDataBlockArray& x) { Append(x, Data(228, 2)); }},
        {"close flag", 4, [](CZavDataBlockArray& x) { Append(x, Data(104, 2), true); }},
        {"close flag, empty open block", 0,
         [](CZavDataBlockArray& x) { Append(x, Data(104, 2), true); }},
        {"gap and close flag", 4, [](CZavDataBlockArray& x) { Append(x, Data(200, 2), true); }},
        {"CloseBlock", 4, [](CZavDataBlockArray& x) { x.CloseBlock(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CZavDataBlockArray queue;
        Append(queue, Data(1, 2, 512, 0x5A, 0xA5), true);
        AppendRun(queue, 100, c.openUnits);
        const Snapshot before = Take(queue);

        store_testing::FailNextBlockAllocations(1);
        EXPECT_THROW(c.failing(queue), std::bad_alloc);
        store_testing::FailNextBlockAllocations(0);

        int64_t blocksSeenElsewhere = -1;
        ASSERT_TRUE(RunsOnOtherThread([&] { blocksSeenElsewhere = queue.GetNumberOfBlocks(); }))
            << "the lock stayed held";
        EXPECT_EQ(blocksSeenElsewhere, before.blocks);
        const Snapshot after = Take(queue);
        EXPECT_EQ(after.first, before.first);
        EXPECT_EQ(after.firstLba, before.firstLba);
        EXPECT_EQ(after.firstCount, before.firstCount);
        EXPECT_EQ(after.firstStatus, before.firstStatus);
        EXPECT_TRUE(Holds(queue.GetFirstBlock(), 1, 2, 512));
        if (c.openUnits > 0) {
            EXPECT_TRUE(Holds(CloseAndSkipTo(queue, before.blocks), 100, c.openUnits, 512));
        } else {
            queue.CloseBlock();
            EXPECT_EQ(queue.GetNumberOfBlocks(), before.blocks);
        }
    }
}

// RemoveAllBlocks needs no new block: with every allocation failing it still
// leaves an empty open block that the next packet fills.
TEST_F(BlockQueue, RemoveAllBlocksKeepsAnOpenBlockWhenAllocationsFail) {
    Append(*q, Data(1, 2), true);
    Append(*q, Data(3, 2), true);
    AppendRun(*q, 100, 2);
    store_testing::FailNextBlockAllocations(1000);
    EXPECT_NO_THROW(q->RemoveAllBlocks());
    EXPECT_EQ(q->GetNumberOfBlocks(), 0);
    EXPECT_EQ(q->GetFirstBlock(), nullptr);
    EXPECT_NO_THROW(Append(*q, Data(7, 2)));
    EXPECT_THROW(q->CloseBlock(), std::bad_alloc);
    store_testing::FailNextBlockAllocations(0);
    EXPECT_TRUE(Holds(CloseAndSkipTo(*q, 0), 7, 2, 512));
}


// The sanitizers' allocators hold freed memory in a quarantine of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAV_TEST_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZAV_TEST_OWN_ALLOCATOR 1
#endif
#endif

// Resident memory of the process in bytes, where the system tells it.
int64_t ResidentBytes() {
#if defined(__linux__) && !defined(ZAV_TEST_OWN_ALLOCATOR)
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? int64_t(resident) * sysconf(_SC_PAGESIZE) : -1;
#else
    return -1;
#endif
}

// A backlog the host drains (block by block, or all at once) goes back to
// the system while the queue lives on, as it does while the link stays
// open: before, the process kept its peak, every freed block pinned below
// the queue's open one. The blocks are filled by another thread, as the
// receive thread fills them (its allocations come from an arena of its own).
TEST(BlockQueueMemory, DrainedBacklogIsReturnedToTheSystem) {
    if (ResidentBytes() < 0) GTEST_SKIP() << "no resident size here, or a sanitizer's allocator";
    constexpr int64_t kBlocks = 4096;  // 256 MiB
    static uint8_t data[65536];
    std::memset(data, 0x5A, sizeof data);
    for (const char* drain : {"RemoveFirstBlock", "RemoveAllBlocks"}) {
        SCOPED_TRACE(drain);
        CZavDataBlockArray queue;
        const int64_t before = ResidentBytes();
        std::thread filler([&] {
            for (int64_t i = 0; i < kBlocks; ++i) queue.AppendData({i * 128, 128, 512, 0, 0, data}, true);
        });
        filler.join();
        ASSERT_EQ(queue.GetNumberOfBlocks(), kBlocks);
        const int64_t full = ResidentBytes();
        EXPECT_GT(full - before, 200 << 20) << "the backlog is resident";
        if (std::strcmp(drain, "RemoveAllBlocks") == 0) {
            queue.RemoveAllBlocks();
        } else {
            while (queue.GetFirstBlock() != nullptr) queue.RemoveFirstBlock();
        }
        const int64_t after = ResidentBytes();
        EXPECT_LT(after - before, 16 << 20) << "before " << (before >> 20) << " MiB, full " << (full >> 20)
                                             << " MiB, drained " << (after >> 20) << " MiB";
        // The queue serves on.
        queue.AppendData({7, 2, 512, 0, 0, data}, true);
        EXPECT_EQ(queue.GetNumberOfBlocks(), 1);
    }
}

}  // namespace
