// Data block queue operations.
#include "store/block_array.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <new>

#include "sys/memory.h"

namespace {
std::atomic<int> g_nFailAllocations{0};
}  // namespace

void store_testing::FailNextBlockAllocations(int count) { g_nFailAllocations.store(count); }

// A kept block if there is one, else a new one.
void CZavDataBlockArray::Allocate(List& into) {
    if (g_nFailAllocations.load(std::memory_order_relaxed) > 0 &&
        g_nFailAllocations.fetch_sub(1) > 0)
        throw std::bad_alloc();
    if (!m_Spare.empty()) {
        into.splice(into.end(), m_Spare, m_Spare.begin());
        return;
    }
    into.emplace_back();
}

// Keeps removed blocks up to the cap and frees the rest.
void CZavDataBlockArray::Release(List::iterator first, List::iterator last) {
    while (first != last && m_Spare.size() < kMaxSpare) m_Spare.splice(m_Spare.end(), m_BlockList, first++);
    m_nFreedSinceReturn += size_t(std::distance(first, last));
    m_BlockList.erase(first, last);
}

// Whether the queue has just been drained of a backlog whose memory should
// go back to the system; counts it as gone back.
bool CZavDataBlockArray::DrainedAfterFrees() {
    if (m_BlockList.size() != 1 || m_nFreedSinceReturn < kReturnAfterBlocks) return false;
    m_nFreedSinceReturn = 0;
    return true;
}

// Only the header and the status bytes of a new block are set.
void CZavDataBlockArray::InitEmpty(ZavDataBlock& b) {
    b.qwLba = -1;
    b.qwCount = 0;
    std::memset(b.bStatus, 0, sizeof b.bStatus);
}

// Moves the first spare block to the end of the queue as the open block.
void CZavDataBlockArray::OpenNew(List& spare) {
    m_BlockList.splice(m_BlockList.end(), spare, spare.begin());
    m_OpenBlock = std::prev(m_BlockList.end());
    InitEmpty(m_OpenBlock->block);
}

CZavDataBlockArray::CZavDataBlockArray() : m_pLock(new CAutoCriticalSection) {
    CLockGuard guard(m_pLock.get());
    List first;
    Allocate(first);
    OpenNew(first);
}

CZavDataBlockArray::~CZavDataBlockArray() = default;

// Writes the packet's units behind those of the open block, which has room
// for them.
void CZavDataBlockArray::Store(Node& open, const SectorRun& run) {
    ZavDataBlock& b = open.block;
    const int64_t n = run.qwCount;
    const uint32_t s = run.dwSectorSize;
    if (b.qwCount == 0) {
        b.qwLba = run.qwLba;
        b.dwSectorSize = s;
        open.qwCapacity = int64_t(65536 / s);
    }
    const int64_t p = b.qwCount;
    // Status bytes for the first two units of a packet; a block of small
    // units can hold more than the 128 units that have a status place.
    if (s != 1) {
        if (p < 128) b.bStatus[p] = run.bStatus0;
        if (n >= 2 && p + 1 < 128) b.bStatus[p + 1] = run.bStatus1;
    }
    std::memcpy(b.bData + p * s, run.pData, size_t(n) * s);
    b.qwCount += n;
}

void CZavDataBlockArray::AppendData(const SectorRun& run, bool bClose) {
    CLockGuard guard(m_pLock.get());
    if (run.qwCount < 1) return;
    // Nearly every packet of a read continues the open block, fits into it
    // and leaves it open: then no block is needed and the capacity is the
    // one worked out when the block got its first units. The LBA that
    // continues the block is computed with wrap-around, as a unit's LBA may
    // lie anywhere in the 64-bit range.
    Node& open = *m_OpenBlock;
    const ZavDataBlock& b = open.block;
    if (!bClose && b.qwCount != 0 && run.dwSectorSize == b.dwSectorSize &&
        uint64_t(b.qwLba) + uint64_t(b.qwCount) == uint64_t(run.qwLba) &&
        run.qwCount <= open.qwCapacity - b.qwCount) {
        Store(open, run);
        return;
    }
    AppendWithNewBlocks(run, bClose);
}

// The other packets: those that begin a block, close one or fit no block.
void CZavDataBlockArray::AppendWithNewBlocks(const SectorRun& run, bool bClose) {
    const int64_t n = run.qwCount;
    const uint32_t s = run.dwSectorSize;
    // A packet that fits no block (or has no unit size) cannot be stored
    // without writing past bData; the reply handling never passes one.
    if (s == 0 || n > int64_t(65536 / s)) return;

    // A block is empty when it holds no unit: its qwLba of -1 is also the
    // LBA of a real unit, so it cannot tell an empty block from one that
    // holds that unit.
    const ZavDataBlock* b = &m_OpenBlock->block;
    const bool empty = b->qwCount == 0;
    const bool continues = uint64_t(b->qwLba) + uint64_t(b->qwCount) == uint64_t(run.qwLba);
    const bool startNew = !empty && (!continues || s != b->dwSectorSize ||
                                     b->qwCount + n > int64_t(65536 / s));

    // Get every block this packet needs before changing anything.
    List spare;
    if (startNew) Allocate(spare);
    if (bClose) Allocate(spare);

    if (startNew) OpenNew(spare);
    Store(*m_OpenBlock, run);
    if (bClose) OpenNew(spare);
}

void CZavDataBlockArray::CloseBlock() {
    CLockGuard guard(m_pLock.get());
    if (m_OpenBlock->block.qwCount == 0) return;
    List spare;
    Allocate(spare);
    OpenNew(spare);
}

const ZavDataBlock* CZavDataBlockArray::GetFirstBlock() {
    CLockGuard guard(m_pLock.get());
    return m_BlockList.size() >= 2 ? &m_BlockList.front().block : nullptr;
}

int64_t CZavDataBlockArray::GetNumberOfBlocks() {
    CLockGuard guard(m_pLock.get());
    return int64_t(m_BlockList.size()) - 1;
}

// The heap is walked outside the lock: the receive thread goes on meanwhile.
void CZavDataBlockArray::RemoveFirstBlock() {
    bool drained = false;
    {
        CLockGuard guard(m_pLock.get());
        if (m_BlockList.size() >= 2) Release(m_BlockList.begin(), std::next(m_BlockList.begin()));
        drained = DrainedAfterFrees();
    }
    if (drained) sys::ReturnFreedMemory();
}

// Frees every closed block and empties the open one in place, so the queue
// keeps its open block even when no memory is left for a new one.
void CZavDataBlockArray::RemoveAllBlocks() {
    bool drained = false;
    {
        CLockGuard guard(m_pLock.get());
        Release(m_BlockList.begin(), m_OpenBlock);
        InitEmpty(m_OpenBlock->block);
        drained = DrainedAfterFrees();
    }
    if (drained) sys::ReturnFreedMemory();
}
