// Lock contracts that clang's -Wthread-safety checks at compile time: which
// lock guards a member, which functions need a lock held by their caller.
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZAV_TSA(x) __attribute__((x))
#else
#define ZAV_TSA(x)
#endif

#define CAPABILITY(x) ZAV_TSA(capability(x))
#define SCOPED_CAPABILITY ZAV_TSA(scoped_lockable)
#define GUARDED_BY(x) ZAV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZAV_TSA(pt_guarded_by(x))
#define REQUIRES(...) ZAV_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZAV_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZAV_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZAV_TSA(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZAV_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ZAV_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZAV_TSA(no_thread_safety_analysis)
