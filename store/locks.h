// The library's lock objects: a re-entrant lock that keeps its nesting depth
// and the scope guard through which every lock is taken.
#pragma once

#include <cstdint>

#include "sys/lock.h"

class CCriticalSection {
public:
    virtual void Enter() { m_cs.Enter(); }
    virtual void Leave() { m_cs.Leave(); }
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    CCriticalSection() = default;
    // Not virtual: owners delete the lock through CAutoCriticalSection.
    ~CCriticalSection() = default;

    sys::CriticalSection m_cs;
};

class CAutoCriticalSection final : public CCriticalSection {
public:
    CAutoCriticalSection() = default;
    ~CAutoCriticalSection() = default;
    CAutoCriticalSection(const CAutoCriticalSection&) = delete;
    CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

    void Lock() override;
    void Unlock() override;

    // Nesting depth of the holder; meaningful only to the thread that holds
    // the lock (tests use it to check balance).
    int32_t Depth() const { return m_nDepth; }

private:
    int32_t m_nDepth = 0;  // changed only by the thread inside m_cs
};

// Takes the lock for the enclosing scope; released also by an exception.
class CLockGuard {
public:
    explicit CLockGuard(CAutoCriticalSection* lock) : m_pLock(lock) { m_pLock->Lock(); }
    ~CLockGuard() { m_pLock->Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CAutoCriticalSection* m_pLock;
};
