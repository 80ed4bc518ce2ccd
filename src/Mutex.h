#ifndef TVX_MUTEX_H
#define TVX_MUTEX_H

// A mutex that clang's thread-safety analysis understands, and the
// annotations that say which mutex guards what. The analysis runs in the
// clang build with -Wthread-safety (scripts/run-tests.sh, tree build-tsa);
// other compilers see plain code.
//
//   GUARDED_BY(mu)   a field that is read and written only with mu held
//   REQUIRES(mu)     a function that must be called with mu held
//   ACQUIRE(mu)      a function that returns with mu held
//   RELEASE(mu)      a function that returns with mu released
//   EXCLUDES(mu)     a function that must be called with mu not held

#include <pthread.h>

#if defined(__clang__)
#define TVX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TVX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TVX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TVX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TVX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TVX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TVX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TVX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TVX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TVX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TVX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function whose locking the analysis cannot follow (a mutex handed to a
// caller across calls); its comment says why it is right.
#define NO_THREAD_SAFETY_ANALYSIS TVX_THREAD_ANNOTATION(no_thread_safety_analysis)

// A non-recursive POSIX mutex with default attributes. It may be unlocked
// only by the thread that locked it.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() { pthread_mutex_init(&mu_, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&mu_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    int lock() ACQUIRE() { return pthread_mutex_lock(&mu_); }
    int unlock() RELEASE() { return pthread_mutex_unlock(&mu_); }
    // True, with the mutex held, when no other thread held it.
    bool tryLock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mu_) == 0; }
    // Tells the analysis that the caller holds the mutex where it cannot
    // see it (the lock was taken in another function, as a pause does).
    void assertHeld() const TVX_THREAD_ANNOTATION(assert_capability(this)) {}

private:
    friend class CondVar;
    pthread_mutex_t mu_;
};

// A POSIX condition variable with default attributes, waited on with a
// Mutex held. wait() may also return without a signal (as after a signal
// handler ran): callers wait in a loop on their own condition.
class CondVar {
public:
    CondVar() { pthread_cond_init(&cv_, nullptr); }
    ~CondVar() { pthread_cond_destroy(&cv_); }
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Releases `mu` while it waits; holds it again when it returns.
    void wait(Mutex* mu) REQUIRES(mu) { pthread_cond_wait(&cv_, &mu->mu_); }
    void signal() { pthread_cond_signal(&cv_); }
    void broadcast() { pthread_cond_broadcast(&cv_); }

private:
    pthread_cond_t cv_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
    ~MutexLock() RELEASE() { mu_->unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* const mu_;
};

#endif
