// Thread-safety annotations for clang's -Wthread-safety analysis: which
// mutex guards which member, which functions need it held, and which thread
// role owns a structure. Under other compilers they expand to nothing.
// scripts/thread_safety.sh builds everything with clang and
// -Wthread-safety -Werror, so a rule written here is a rule checked.
#pragma once

#if defined(__clang__)
#define QP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QP_THREAD_ANNOTATION(x)
#endif

// A type that acts as a lock (a mutex, or a role such as "the pool's owner").
#define QP_CAPABILITY(name) QP_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a capability for its lifetime.
#define QP_SCOPED_CAPABILITY QP_THREAD_ANNOTATION(scoped_lockable)
// The member may be read or written only with the capability held.
#define QP_GUARDED_BY(x) QP_THREAD_ANNOTATION(guarded_by(x))
// The pointee may be reached only with the capability held.
#define QP_PT_GUARDED_BY(x) QP_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller must hold the capability (exclusively / shared).
#define QP_REQUIRES(...) QP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QP_REQUIRES_SHARED(...) QP_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the capability (the function takes it).
#define QP_EXCLUDES(...) QP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / gives back the capability.
#define QP_ACQUIRE(...) QP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QP_RELEASE(...) QP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QP_TRY_ACQUIRE(...) QP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the capability.
#define QP_RETURN_CAPABILITY(x) QP_THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis the capability is held here (checked at run time, if at all, by the caller).
#define QP_ASSERT_CAPABILITY(x) QP_THREAD_ANNOTATION(assert_capability(x))
// Opts one function out of the analysis; say why beside it.
#define QP_NO_THREAD_SAFETY_ANALYSIS QP_THREAD_ANNOTATION(no_thread_safety_analysis)
