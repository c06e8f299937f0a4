// Threads, sleeping and clocks: the only place of the library that knows about them.
// Every wait of the library sleeps through sleepMs, sleepUs or EventBits::wait,
// all reported to the sleep observer, so that tests can count (or skip) them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Every member a lock guards says so with VIDLANE_GUARDED_BY (the pointee of a
// pointer: VIDLANE_PT_GUARDED_BY), and every order in which two locks may be held
// is written as VIDLANE_ACQUIRED_BEFORE/AFTER, so that clang's -Wthread-safety
// (and -Wthread-safety-beta, for the orders) checks them.
#if defined(__clang__)
#define VIDLANE_CAPABILITY(x) __attribute__((capability(x)))
#define VIDLANE_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define VIDLANE_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define VIDLANE_PT_GUARDED_BY(x) __attribute__((pt_guarded_by(x)))
#define VIDLANE_ACQUIRED_BEFORE(...) __attribute__((acquired_before(__VA_ARGS__)))
#define VIDLANE_ACQUIRED_AFTER(...) __attribute__((acquired_after(__VA_ARGS__)))
#define VIDLANE_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define VIDLANE_ACQUIRE_SHARED(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define VIDLANE_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define VIDLANE_RELEASE_SHARED(...) __attribute__((release_shared_capability(__VA_ARGS__)))
#define VIDLANE_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define VIDLANE_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#else
#define VIDLANE_CAPABILITY(x)
#define VIDLANE_SCOPED_CAPABILITY
#define VIDLANE_GUARDED_BY(x)
#define VIDLANE_PT_GUARDED_BY(x)
#define VIDLANE_ACQUIRED_BEFORE(...)
#define VIDLANE_ACQUIRED_AFTER(...)
#define VIDLANE_ACQUIRE(...)
#define VIDLANE_ACQUIRE_SHARED(...)
#define VIDLANE_RELEASE(...)
#define VIDLANE_RELEASE_SHARED(...)
#define VIDLANE_REQUIRES(...)
#define VIDLANE_EXCLUDES(...)
#endif

namespace vidlane::platform {

// A mutual-exclusion lock the compiler's thread-safety analysis knows about.
// Not recursive; never held across a transport call or a sleep.
class VIDLANE_CAPABILITY("mutex") Mutex {
  public:
    void lock() VIDLANE_ACQUIRE() { mu_.lock(); }
    void unlock() VIDLANE_RELEASE() { mu_.unlock(); }

  private:
    friend class CondVar;
    std::mutex mu_;
};

// Holds a Mutex for the scope it lives in (but not while it waits on a CondVar).
class VIDLANE_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) VIDLANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() VIDLANE_RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    friend class CondVar;
    Mutex& mu_;
};

// A condition variable for a MutexLock. A wait releases the lock while it waits
// and holds it again when it returns; callers loop on their own condition, so
// that the analysis sees every guarded read under its lock.
class CondVar {
  public:
    void wait(MutexLock& lk) {
        std::unique_lock<std::mutex> u(lk.mu_.mu_, std::adopt_lock);
        cv_.wait(u);
        u.release();
    }
    // False when the deadline passed.
    bool waitUntil(MutexLock& lk, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> u(lk.mu_.mu_, std::adopt_lock);
        const bool woken = cv_.wait_until(u, deadline) == std::cv_status::no_timeout;
        u.release();
        return woken;
    }
    void notifyOne() { cv_.notify_one(); }
    void notifyAll() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

// Where a sleep comes from, so a test can count the sleeps of one wait.
enum class SleepSite : uint8_t {
    ServLoginWait,     // avServStart* waiting for a login (50 ms)
    ClientLoginRetry,  // avClientStart between login requests (retry interval)
    StopWait,          // waiting for channel threads to end (40 ms)
    IOCtrlRecvWait,    // avRecvIOCtrl waiting for a message (40 ms)
    IOCtrlResend,      // avSendIOCtrl between copies (retransmission interval)
    SendIdle,          // idle video send thread (1 s, woken by work and closing)
    SendPacing,        // paced video send thread (configured delay or 10 ms)
    SendRate,          // rate-paced video send thread, until the next packet may leave
    ResendShare,       // video send thread, until resends may take their share again
    ChannelWait,       // an application waiting for a channel's events
    Other,
};

// An event a sleeper may be woken by. Signals are sticky: a signal given before
// the sleep starts ends the next sleep at once. One sleeper at a time.
class Wake {
  public:
    // Ends the current (or next) sleep on this object early.
    void signal();
    // Forgets a pending signal.
    void reset();

  private:
    friend void sleepMs(SleepSite, uint32_t, Wake*);
    friend bool sleepUs(SleepSite, uint64_t, Wake*);
    Mutex mu_;  // guards the signal
    CondVar cv_;
    bool signalled_ VIDLANE_GUARDED_BY(mu_) = false;
};

// Sleeps at least ms milliseconds, or until wake (if given) is signalled,
// whichever comes first. Every call is reported to the sleep observer first.
void sleepMs(SleepSite site, uint32_t ms, Wake* wake = nullptr);

// Sleeps us microseconds, or until wake (if given) is signalled: the deadline is
// absolute, so the wake is late by the scheduler's latency only, not by rounding.
// Returns false when the wake cut it short; a sleep the observer skipped counts as
// slept in full. Reported to the microsecond observer when one is set, else to
// the millisecond one, rounded up.
bool sleepUs(SleepSite site, uint64_t us, Wake* wake = nullptr);

// Observer of every library sleep. Returning false skips the sleep itself (virtual
// time for tests); true sleeps as normal. Null restores the default (sleep).
// setSleepObserver returns once no call of the old observer is in progress; an
// observer must not call it.
using SleepObserver = bool (*)(SleepSite site, uint32_t ms, void* user);
void setSleepObserver(SleepObserver observer, void* user);
// The same in microseconds. While it is set it sees every sleep (sleepMs as
// ms x 1000) and the millisecond observer sees only the sleeps of sleepMs.
using SleepObserverUs = bool (*)(SleepSite site, uint64_t us, void* user);
void setSleepObserverUs(SleepObserverUs observer, void* user);

// Bits that threads raise and others wait for, mirrored by an optional descriptor
// that is readable while a bit it shows is pending. A waiter names the bits it cares
// about and is woken only by a raise of one of them; raising a bit that is
// already pending costs one atomic operation.
class EventBits {
  public:
    EventBits() = default;
    ~EventBits();
    EventBits(const EventBits&) = delete;
    EventBits& operator=(const EventBits&) = delete;

    // Marks bits pending; wakes the waiters of any bit that was not pending yet
    // and makes the descriptor readable.
    void raise(uint32_t bits);
    // Clears the pending bits of mask and returns those that were pending; the
    // descriptor stops being readable once none of the bits it shows is pending.
    uint32_t take(uint32_t mask);
    // Waits until a bit of mask is pending, at most timeoutMs (negative: no
    // limit). Reported to the sleep observer as a ChannelWait of timeoutMs (no
    // limit: UINT32_MAX); a skipped wait returns at once. True when a bit is pending.
    bool wait(uint32_t mask, int64_t timeoutMs);
    // The descriptor, made on first use, readable while a bit of mask is pending
    // (the mask of the latest call counts); -1 when the system refuses one.
    int descriptor(uint32_t mask);
    // Closes the descriptor for good and waits at most timeoutMs for the waits in
    // progress to leave (they are expected to be leaving: call after raising the
    // bit that ends them). True when none is left.
    bool close(int64_t timeoutMs);

  private:
    struct Waiter;
    void signalLocked() VIDLANE_REQUIRES(mu_);
    Mutex mu_;      // guards the waiter list and the descriptor
    CondVar left_;  // a waiter left
    Waiter* waiters_ VIDLANE_GUARDED_BY(mu_) VIDLANE_PT_GUARDED_BY(mu_) = nullptr;
    int inWait_ VIDLANE_GUARDED_BY(mu_) = 0;
    int fd_ VIDLANE_GUARDED_BY(mu_) = -1;
    bool fdSignalled_ VIDLANE_GUARDED_BY(mu_) = false;  // the descriptor is readable
    bool closed_ VIDLANE_GUARDED_BY(mu_) = false;
    std::atomic<uint32_t> pending_{0};
    std::atomic<uint32_t> fdMask_{0};   // the bits the descriptor shows
    std::atomic<bool> watched_{false};  // a waiter or a descriptor may need telling
};

// Starts a detached thread running fn, named name (at most 15 characters, as
// top -H and perf show it; null: unnamed). Returns its id (never 0), or 0 when
// the thread cannot be created.
uint32_t startThread(std::function<void()> fn, const char* name = nullptr);

// Test hook: makes the next `count` calls of startThread fail.
void failNextThreadStarts(int count);

// Monotonic clocks.
uint64_t nowMs();
uint64_t nowUs();

}  // namespace vidlane::platform
