// Lock annotations checked by Clang's thread-safety analysis
// (-Wthread-safety, the ZK_THREAD_SAFETY build); they expand to nothing on
// other compilers.
//
// A capability is a lock type (the padlock, the portal, the engine's plain
// mutex); ZK_GUARDED_BY names the lock a member needs, ZK_REQUIRES the lock
// a function expects its caller to hold, ZK_EXCLUDES a lock the function
// takes itself (so the caller must not hold it). Scoped guards are
// ZK_SCOPED_CAPABILITY classes whose constructor acquires and destructor
// releases.
//
// Limits worth knowing: the analysis is per function and names locks by
// expression, so it cannot see that `block.manager_.padlock_` and the
// `padlock_` of the manager at hand are one lock; and it does not model
// re-entrant locks. Where either bites, the function carries
// ZK_NO_THREAD_SAFETY_ANALYSIS with a comment saying why it is safe.
#pragma once

#if defined(__clang__)
#define ZK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZK_THREAD_ANNOTATION(x)
#endif

#define ZK_CAPABILITY(name) ZK_THREAD_ANNOTATION(capability(name))
#define ZK_SCOPED_CAPABILITY ZK_THREAD_ANNOTATION(scoped_lockable)
#define ZK_GUARDED_BY(x) ZK_THREAD_ANNOTATION(guarded_by(x))
#define ZK_PT_GUARDED_BY(x) ZK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZK_ACQUIRED_BEFORE(...) ZK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZK_ACQUIRED_AFTER(...) ZK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZK_REQUIRES(...) ZK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZK_REQUIRES_SHARED(...) ZK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZK_ACQUIRE(...) ZK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZK_ACQUIRE_SHARED(...) ZK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZK_RELEASE(...) ZK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZK_RELEASE_SHARED(...) ZK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZK_RELEASE_GENERIC(...) ZK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ZK_TRY_ACQUIRE(...) ZK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZK_EXCLUDES(...) ZK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZK_ASSERT_CAPABILITY(x) ZK_THREAD_ANNOTATION(assert_capability(x))
#define ZK_RETURN_CAPABILITY(x) ZK_THREAD_ANNOTATION(lock_returned(x))
#define ZK_NO_THREAD_SAFETY_ANALYSIS ZK_THREAD_ANNOTATION(no_thread_safety_analysis)
