// Device table operations.
#include "store/zav_array.h"

#include <algorithm>
#include <cstring>

CZavArray::CZavArray() : m_pLock(new CAutoCriticalSection) {}

CZavArray::~CZavArray() = default;

// Grows by half the capacity (at least one element) when full, as both
// arrays must be able to take the next unit before either is changed.
template <typename T>
void CZavArray::Reserve(std::vector<T>& v) {
    if (v.size() < v.capacity()) return;
    v.reserve(std::max(v.capacity() + v.capacity() / 2, v.size() + 1));
}

void CZavArray::AddOrUpdate(const sys::SockAddrIn& addr, const ZavInfo* info) {
    CLockGuard guard(m_pLock.get());
    for (size_t i = 0; i < m_AddrArray.size(); ++i) {
        if (m_AddrArray[i].sin_addr == addr.sin_addr) {
            std::memcpy(&m_InfoArray[i], info, sizeof(ZavInfo));
            return;
        }
    }
    if (m_AddrArray.size() >= kMaxUnits) return;
    Reserve(m_AddrArray);
    Reserve(m_InfoArray);
    // Both have room now; these appends cannot fail.
    m_AddrArray.push_back(addr);
    m_InfoArray.push_back(*info);
}

// No destination finds nothing, as a bad index does.
bool CZavArray::GetInfo(uint32_t dwIndex, ZavInfo* pInfo) {
    if (pInfo == nullptr) return false;
    CLockGuard guard(m_pLock.get());
    if (dwIndex >= m_InfoArray.size()) return false;
    std::memcpy(pInfo, &m_InfoArray[dwIndex], sizeof(ZavInfo));
    return true;
}

bool CZavArray::GetAddress(uint32_t dwIndex, sys::SockAddrIn* addr) {
    if (addr == nullptr) return false;
    CLockGuard guard(m_pLock.get());
    if (dwIndex >= m_AddrArray.size()) return false;
    *addr = m_AddrArray[dwIndex];
    return true;
}

int64_t CZavArray::GetCount() {
    CLockGuard guard(m_pLock.get());
    return int64_t(m_AddrArray.size());
}
