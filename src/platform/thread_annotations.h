#pragma once

// Locking annotations for clang's thread safety analysis (-Wthread-safety,
// on in the clang builds), so that "guarded by" is checked by the compiler
// and not only said. Other compilers see nothing.
//
// The analysis knows a lock only through an annotated type: use qf::Mutex and
// its guards (platform/mutex.h), not std::mutex, for anything these name.
//
//   Mutex lock;
//   int count GUARDED_BY(lock) = 0;
//   void bump() REQUIRES(lock);    // callers hold `lock`
//   void report() EXCLUDES(lock);  // takes `lock` itself
//
// It follows one function at a time and names a lock by the expression that
// reaches it: a lambda run under a lock its caller holds says so with
// REQUIRES, and a helper is handed the object whose lock it needs rather than
// reaching it through an alias of its own.

#if defined(__clang__)
#define QF_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QF_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(name) QF_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock for their scope (RAII guards).
#define SCOPED_CAPABILITY QF_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only with the lock held.
#define GUARDED_BY(lock) QF_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer field: what it points to is read and written only with the lock held.
#define PT_GUARDED_BY(lock) QF_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a function: its callers hold the locks.
#define REQUIRES(...) QF_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: its callers do not hold the locks (it takes them itself).
#define EXCLUDES(...) QF_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it returns with the locks held, which it did not hold on entry.
#define ACQUIRE(...) QF_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it returns with the locks released, which it held on entry.
#define RELEASE(...) QF_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it holds the locks afterwards when it returned `result`.
#define TRY_ACQUIRE(...) QF_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: its body is not checked. Always with a line saying why.
#define NO_THREAD_SAFETY_ANALYSIS QF_THREAD_ANNOTATION(no_thread_safety_analysis)
