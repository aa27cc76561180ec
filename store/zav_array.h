// The device table: the units that announced themselves, in order of their
// first announcement. A unit's index never changes while the library is
// loaded; its identity is its IPv4 address alone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/ZavAPI.h"
#include "store/locks.h"
#include "sys/udp.h"

class CZavArray {
public:
    CZavArray();
    virtual ~CZavArray();
    CZavArray(const CZavArray&) = delete;
    CZavArray& operator=(const CZavArray&) = delete;

    // Most units listed: a table that any sender on the network can add to
    // by an announcement must not grow without bound. A lab shelf holds far
    // fewer; an address beyond the last place is not listed.
    static constexpr size_t kMaxUnits = 256;

    // Receive thread only. Replaces the record of a listed IPv4 address or
    // appends the unit while there is room; throws std::bad_alloc and
    // changes nothing when the table cannot grow.
    void AddOrUpdate(const sys::SockAddrIn& addr, const ZavInfo* info);
    bool GetInfo(uint32_t dwIndex, ZavInfo* pInfo);
    bool GetAddress(uint32_t dwIndex, sys::SockAddrIn* addr);
    int64_t GetCount();

private:
    template <typename T>
    static void Reserve(std::vector<T>& v);

    // The table's writer and its readers never overlap: an append may move
    // both arrays, and a replacement rewrites a record being copied out.
    std::unique_ptr<CAutoCriticalSection> m_pLock;
    std::vector<sys::SockAddrIn> m_AddrArray GUARDED_BY(m_pLock);
    std::vector<ZavInfo> m_InfoArray GUARDED_BY(m_pLock);
};
