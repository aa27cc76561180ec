// The data block queue: sector data assembled into blocks of at most 64 KiB,
// oldest first, ending with the one open block that is being filled and
// that the host never sees. Blocks are list elements allocated one at a
// time, so a block never moves while the host reads it in place.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "api/ZavAPI.h"
#include "link/wire.h"
#include "store/locks.h"

class CZavDataBlockArray {
public:
    CZavDataBlockArray();
    virtual ~CZavDataBlockArray();
    CZavDataBlockArray(const CZavDataBlockArray&) = delete;
    CZavDataBlockArray& operator=(const CZavDataBlockArray&) = delete;

    // Appends one data packet (its record and the pkt.qwCount * wSectorSize
    // bytes at data). All or nothing: when a block it needs cannot be had it
    // throws std::bad_alloc and leaves the queue as it was.
    void AppendData(const StrmDrvPkt& pkt, const uint8_t* data, bool bClose);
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
    };
    using List = std::list<Node>;

    static void Allocate(List& into);
    static void InitEmpty(ZavDataBlock& b);
    void OpenNew(List& spare) REQUIRES(m_pLock);

    std::unique_ptr<CAutoCriticalSection> m_pLock;
    List m_BlockList GUARDED_BY(m_pLock);          // never empty, last is open
    List::iterator m_OpenBlock GUARDED_BY(m_pLock);
};

namespace store_testing {
// Makes the next `count` block allocations fail with std::bad_alloc.
void FailNextBlockAllocations(int count);
}  // namespace store_testing
