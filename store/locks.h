// The library's lock objects: a re-entrant lock that keeps its nesting depth
// and the scope guard through which every lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "sys/lock.h"
#include "sys/thread_annotations.h"

// Enter and Leave reach the platform lock directly, which does not nest on
// every platform; every user goes through Lock and Unlock.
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

// The nesting is kept here rather than in the platform lock: a thread that
// already holds the lock only counts one more level, and only the outermost
// Lock and Unlock reach the platform lock. The stream's and the queue's
// locks are taken for every data packet, and the platform's own re-entrant
// path (a recursive pthread mutex) costs more than its plain one.
class CAPABILITY("mutex") CAutoCriticalSection final : public CCriticalSection {
public:
    CAutoCriticalSection() = default;
    ~CAutoCriticalSection() = default;
    CAutoCriticalSection(const CAutoCriticalSection&) = delete;
    CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

    // The analysis cannot see through the platform lock underneath; the
    // contract is stated on the declarations.
    void Lock() override ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        const std::thread::id self = std::this_thread::get_id();
        if (m_Owner.load(std::memory_order_relaxed) == self) {
            ++m_nDepth;
            return;
        }
        Enter();
        m_Owner.store(self, std::memory_order_relaxed);
        m_nDepth = 1;
    }
    void Unlock() override RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (--m_nDepth != 0) return;
        m_Owner.store(std::thread::id(), std::memory_order_relaxed);
        Leave();
    }

    // Nesting depth of the holder; meaningful only to the thread that holds
    // the lock (tests use it to check balance).
    int32_t Depth() const { return m_nDepth; }

    // Whether the calling thread holds the lock.
    bool IsHeld() const { return m_Owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Debug builds stop when the calling thread does not hold the lock; for
    // the compile-time check it states that the lock is held from here on.
    void AssertHeld() const ASSERT_CAPABILITY(this);

private:
    int32_t m_nDepth = 0;  // changed only by the thread inside m_cs
    // The holder, set on the outermost Lock and cleared on the outermost
    // Unlock. Read without the lock: only the holder ever finds its own id
    // here, so a relaxed load is enough to tell "mine" from "not mine".
    std::atomic<std::thread::id> m_Owner{};
};

// A lock no thread takes twice: the platform's plain lock, without the
// nesting kept above (the stream's, which nothing re-enters).
class CAPABILITY("mutex") CPlainLock final {
public:
    CPlainLock() = default;
    CPlainLock(const CPlainLock&) = delete;
    CPlainLock& operator=(const CPlainLock&) = delete;
    void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { m_cs.Enter(); }
    void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_cs.Leave(); }
    // For the compile-time check, where it cannot follow the lock (a lambda
    // called under it): states that it is held.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

private:
    sys::CriticalSection m_cs;
};

class SCOPED_CAPABILITY CPlainGuard {
public:
    explicit CPlainGuard(CPlainLock* lock) ACQUIRE(lock) : m_pLock(lock) { m_pLock->Lock(); }
    ~CPlainGuard() RELEASE() { m_pLock->Unlock(); }
    CPlainGuard(const CPlainGuard&) = delete;
    CPlainGuard& operator=(const CPlainGuard&) = delete;

private:
    CPlainLock* m_pLock;
};

// Takes the lock for the enclosing scope; released also by an exception.
class SCOPED_CAPABILITY CLockGuard {
public:
    explicit CLockGuard(CAutoCriticalSection* lock) ACQUIRE(lock) : m_pLock(lock) { m_pLock->Lock(); }
    ~CLockGuard() RELEASE() { m_pLock->Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CAutoCriticalSection* m_pLock;
};
