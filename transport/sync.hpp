// The transport's locks, in the form clang's thread-safety analysis checks
// (-Wthread-safety; the orders with -Wthread-safety-beta): every member a lock
// guards says so with VLS_GUARDED_BY, and every order in which two locks are held
// is written as VLS_ACQUIRED_BEFORE or VLS_ACQUIRED_AFTER.
// Mutexes are not recursive. A condition wait releases the lock while it waits
// and holds it again when it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VLS_CAPABILITY(x) __attribute__((capability(x)))
#define VLS_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define VLS_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define VLS_ACQUIRED_BEFORE(...) __attribute__((acquired_before(__VA_ARGS__)))
#define VLS_ACQUIRED_AFTER(...) __attribute__((acquired_after(__VA_ARGS__)))
#define VLS_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define VLS_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define VLS_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#else
#define VLS_CAPABILITY(x)
#define VLS_SCOPED_CAPABILITY
#define VLS_GUARDED_BY(x)
#define VLS_ACQUIRED_BEFORE(...)
#define VLS_ACQUIRED_AFTER(...)
#define VLS_REQUIRES(...)
#define VLS_ACQUIRE(...)
#define VLS_RELEASE(...)
#endif

namespace vls {

class VLS_CAPABILITY("mutex") Mutex {
  public:
    void lock() VLS_ACQUIRE() { m_.lock(); }
    void unlock() VLS_RELEASE() { m_.unlock(); }

  private:
    friend class CondVar;
    std::mutex m_;
};

// Holds a Mutex for its scope.
class VLS_SCOPED_CAPABILITY Lock {
  public:
    explicit Lock(Mutex& m) VLS_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~Lock() VLS_RELEASE() { m_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    Mutex& m_;
};

// Holds a Mutex for its scope, and can let it go early or for a condition wait.
class VLS_SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& m) VLS_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~UniqueLock() VLS_RELEASE() {
        if (owns_) m_.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;
    void lock() VLS_ACQUIRE() {
        m_.lock();
        owns_ = true;
    }
    void unlock() VLS_RELEASE() {
        owns_ = false;
        m_.unlock();
    }

  private:
    friend class CondVar;
    Mutex& m_;
    bool owns_ = true;
};

// A condition variable for UniqueLock, which must hold its lock. Callers loop on
// their own condition, so that the analysis sees every guarded read under its
// lock. It waits on the lock's own mutex: a condition_variable_any would take a
// mutex of its own on every wait and notify, and the waker and the woken thread
// would meet on it once a packet.
class CondVar {
  public:
    void wait(UniqueLock& lk) {
        std::unique_lock<std::mutex> ul(lk.m_.m_, std::adopt_lock);
        cv_.wait(ul);
        ul.release();
    }
    template <class Clock, class Duration>
    void wait_until(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& t) {
        std::unique_lock<std::mutex> ul(lk.m_.m_, std::adopt_lock);
        cv_.wait_until(ul, t);
        ul.release();
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

}  // namespace vls
