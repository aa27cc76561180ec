// The re-entrant lock and its scope guard: nesting depth, hand-over to a
// waiting thread, release on an exception, and owners that create and
// destroy their locks (run under the sanitizers for the lifetime checks).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/other_thread.h"
#include "store/block_array.h"
#include "store/locks.h"
#include "store/zav_array.h"

namespace {

using zavtest::RunsOnOtherThread;


TEST(Locks, NestedLockIsReleasedByTheLastUnlockAndHandedToAWaiter) {
    auto* lock = new CAutoCriticalSection;
    lock->Lock();
    lock->Lock();
    EXPECT_EQ(lock->Depth(), 2);

    std::atomic<bool> waiting{false}, acquired{false};
    int32_t depthSeenByWaiter = -1;
    std::thread waiter([&] {
        waiting = true;
        lock->Lock();
        acquired = true;
        depthSeenByWaiter = lock->Depth();
        lock->Unlock();
    });
    while (!waiting) std::this_thread::yield();
    // Give the waiter time to block inside Lock (it cannot get past it).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired);
    lock->Unlock();
    EXPECT_EQ(lock->Depth(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired) << "one Unlock of two must not free the lock";
    lock->Unlock();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(depthSeenByWaiter, 1);
    EXPECT_EQ(lock->Depth(), 0);
    delete lock;
}

TEST(Locks, GuardsExcludeEachOtherAndNest) {
    CAutoCriticalSection lock;
    int64_t counter = 0;  // only ever touched under the lock
    const auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            CLockGuard outer(&lock);
            CLockGuard inner(&lock);
            ++counter;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_EQ(lock.Depth(), 0);
}

TEST(Locks, ExceptionInsideAGuardedScopeLeavesTheLockFree) {
    auto* lock = new CAutoCriticalSection;
    EXPECT_THROW(
        {
            CLockGuard outer(lock);
            CLockGuard inner(lock);
            throw std::runtime_error("abandoned");
        },
        std::runtime_error);
    // On failure the lock and the result are left to the abandoned thread.
    auto depthInside = std::make_shared<int32_t>(-1);
    ASSERT_TRUE(RunsOnOtherThread([lock, depthInside] {
        CLockGuard guard(lock);
        *depthInside = lock->Depth();
    })) << "the lock stayed held after the exception";
    EXPECT_EQ(*depthInside, 1);
    EXPECT_EQ(lock->Depth(), 0);
    delete lock;
}

// Owners create their lock in the constructor and destroy it once in the
// destructor; used from several threads first, then destroyed, many times
// over (a double release or a leak shows under the sanitizers).
TEST(Locks, OwnersReleaseTheirLocksOnceAfterUse) {
    for (int round = 0; round < 50; ++round) {
        auto blocks = std::make_unique<CZavDataBlockArray>();
        auto table = std::make_unique<CZavArray>();
        std::vector<std::thread> users;
        for (int t = 0; t < 3; ++t) {
            users.emplace_back([&, t] {
                const std::vector<uint8_t> data(512, uint8_t(t));
                blocks->AppendData({t * 100, 1, 512, 0, 0, data.data()}, true);
                blocks->GetNumberOfBlocks();
                sys::SockAddrIn addr{};
                addr.sin_addr = uint32_t(t + 1);
                ZavInfo info;
                std::memset(&info, t, sizeof info);
                table->AddOrUpdate(addr, &info);
                table->GetInfo(0, &info);
            });
        }
        for (auto& u : users) u.join();
        EXPECT_EQ(blocks->GetNumberOfBlocks(), 3);
        EXPECT_EQ(table->GetCount(), 3);
        blocks.reset();
        table.reset();
    }
}

}  // namespace
