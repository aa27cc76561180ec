// The data block queue: sector data assembled into blocks of at most 64 KiB,
// oldest first, ending with the one open block that is being filled and
// that the host never sees. Blocks are list elements allocated one at a
// time, so a block never moves while the host reads it in place. Removed
// blocks are kept, up to a few, for the next ones to open: fresh memory is
// faulted in page by page, which costs the receive thread more than the
// copy into it. A drained backlog goes back to the system (see
// kReturnAfterBlocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "api/ZavAPI.h"
#include "store/locks.h"

// Consecutive units to append: the first one's LBA, their number and size,
// the status bytes of the first two, and the count * size bytes of data.
struct SectorRun {
    int64_t qwLba;
    int64_t qwCount;
    uint32_t dwSectorSize;
    uint8_t bStatus0;
    uint8_t bStatus1;
    const uint8_t* pData;
};

class CZavDataBlockArray {
public:
    CZavDataBlockArray();
    virtual ~CZavDataBlockArray();
    CZavDataBlockArray(const CZavDataBlockArray&) = delete;
    CZavDataBlockArray& operator=(const CZavDataBlockArray&) = delete;

    // Appends the units of one data packet. All or nothing: when a block it
    // needs cannot be had it throws std::bad_alloc and leaves the queue as
    // it was.
    void AppendData(const SectorRun& run, bool bClose);
    void CloseBlock();
    const ZavDataBlock* GetFirstBlock();
    int64_t GetNumberOfBlocks();
    void RemoveFirstBlock();
    void RemoveAllBlocks();

private:
    // A block whose construction leaves the 64 KiB data area uninitialised.
    struct Node {
        Node() {}  // NOLINT: deliberately not "= default", which would zero bData
        ZavDataBlock block;
        int64_t qwCapacity = 0;  // units of its size that fit; set with its first units
    };
    using List = std::list<Node>;

    void Allocate(List& into) REQUIRES(m_pLock);
    static void InitEmpty(ZavDataBlock& b);
    void OpenNew(List& spare) REQUIRES(m_pLock);
    void Release(List::iterator first, List::iterator last) REQUIRES(m_pLock);
    bool DrainedAfterFrees() REQUIRES(m_pLock);
    static void Store(Node& open, const SectorRun& run);
    __attribute__((noinline)) void AppendWithNewBlocks(const SectorRun& run, bool bClose)
        REQUIRES(m_pLock);

    std::unique_ptr<CAutoCriticalSection> m_pLock;
    List m_BlockList GUARDED_BY(m_pLock);          // never empty, last is open
    List::iterator m_OpenBlock GUARDED_BY(m_pLock);
    List m_Spare GUARDED_BY(m_pLock);              // removed blocks, at most kMaxSpare
    size_t m_nFreedSinceReturn GUARDED_BY(m_pLock) = 0;  // blocks freed since memory went back

public:
    static constexpr size_t kMaxSpare = 64;  // 4 MiB
    // Once the queue is empty after at least this many blocks were freed,
    // the heap gives their memory back to the system: the allocator would
    // keep it, most of it pinned below the open block, and a host that once
    // let a large backlog grow would stay at its peak for good.
    static constexpr size_t kReturnAfterBlocks = 256;  // 16 MiB
};

namespace store_testing {
// Makes the next `count` block allocations fail with std::bad_alloc, kept
// blocks or not.
void FailNextBlockAllocations(int count);
}  // namespace store_testing
