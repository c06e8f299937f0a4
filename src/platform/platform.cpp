/*
 * Implements sleeping, waking, event bits, thread starts and clocks with the standard thread
 * library and Linux eventfd. The sleeping functions consult observeSleep before they block, so an
 * observer can replace real time. In EventBits the pending bits are atomic, while mu_ guards the
 * waiter list and the descriptor; watched_ tells raise and take whether they need that lock at
 * all. Deadlines are taken from steady_clock, so a change of the wall clock does not move them.
 */
#include "platform/platform.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace vidlane::platform {

namespace {

// A readers-writer lock the analysis knows about.
class VIDLANE_CAPABILITY("mutex") SharedMutex {
  public:
    void lock() VIDLANE_ACQUIRE() { mu_.lock(); }
    void unlock() VIDLANE_RELEASE() { mu_.unlock(); }
    void lockShared() VIDLANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlockShared() VIDLANE_RELEASE_SHARED() { mu_.unlock_shared(); }

  private:
    std::shared_mutex mu_;
};

// Holds a SharedMutex, shared, for the scope it lives in.
class VIDLANE_SCOPED_CAPABILITY ReadLock {
  public:
    explicit ReadLock(SharedMutex& mu) VIDLANE_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
    ~ReadLock() VIDLANE_RELEASE() { mu_.unlockShared(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

  private:
    SharedMutex& mu_;
};

// Guards the observers: they and their user pointers change together, and
// replacing them waits for calls in progress, so a late channel thread never calls
// into a gone observer.
SharedMutex g_observerMu;
SleepObserver g_observer VIDLANE_GUARDED_BY(g_observerMu) = nullptr;
void* g_observerUser VIDLANE_GUARDED_BY(g_observerMu) = nullptr;
SleepObserverUs g_observerUs VIDLANE_GUARDED_BY(g_observerMu) = nullptr;
void* g_observerUsUser VIDLANE_GUARDED_BY(g_observerMu) = nullptr;
std::atomic<int> g_failThreads{0};
std::atomic<uint32_t> g_nextThreadId{1};
}  // namespace

void Wake::signal() {
    {
        MutexLock lock(mu_);
        signalled_ = true;
    }
    cv_.notifyOne();
}

void Wake::reset() {
    MutexLock lock(mu_);
    signalled_ = false;
}

namespace {

// Reports a sleep of ms (sleepMs) or us microseconds; false when it is skipped.
bool observeSleep(SleepSite site, bool inMs, uint64_t amount) {
    // Shared, so several threads may be inside the observer at once. It is released before the
    // real sleep starts, so replacing an observer waits for callbacks, not for sleeps.
    ReadLock lock(g_observerMu);
    if (g_observerUs != nullptr) {
        return g_observerUs(site, inMs ? amount * 1000u : amount, g_observerUsUser);
    }
    if (g_observer == nullptr) return true;
    // Rounded up so that a short sleep is not reported as none: 1 us becomes 1 ms and 1500 us
    // becomes 2 ms. The cap keeps the narrowing to 32 bits from wrapping.
    uint64_t ms = inMs ? amount : (amount + 999u) / 1000u;
    if (ms > UINT32_MAX) ms = UINT32_MAX;
    return g_observer(site, static_cast<uint32_t>(ms), g_observerUser);
}

}  // namespace

void sleepMs(SleepSite site, uint32_t ms, Wake* wake) {
    // A skipped sleep leaves a pending signal in place for the next one.
    if (!observeSleep(site, true, ms)) return;
    const auto duration = std::chrono::milliseconds(ms);
    if (wake == nullptr) {
        std::this_thread::sleep_for(duration);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + duration;
    MutexLock lock(wake->mu_);
    // The fixed deadline keeps spurious wake-ups from lengthening the sleep; a signal that is
    // already pending skips the wait.
    while (!wake->signalled_ && wake->cv_.waitUntil(lock, deadline)) {
    }
    wake->signalled_ = false;
}

bool sleepUs(SleepSite site, uint64_t us, Wake* wake) {
    if (!observeSleep(site, false, us)) return true;
    // The default slack of 50 us would be most of a short pacing pause.
    thread_local bool tightSlack = false;
    if (!tightSlack) {
        // Timer slack belongs to the calling thread and is given in nanoseconds, so each thread
        // sets its own 1 us once.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        tightSlack = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    if (wake == nullptr) {
        std::this_thread::sleep_until(deadline);
        return true;
    }
    MutexLock lock(wake->mu_);
    while (!wake->signalled_ && wake->cv_.waitUntil(lock, deadline)) {
    }
    // Read before the signal is consumed. A signal that arrives just as the deadline passes still
    // counts as woken, so the caller gets false.
    const bool woken = wake->signalled_;
    wake->signalled_ = false;
    return !woken;
}

void setSleepObserver(SleepObserver observer, void* user) {
    g_observerMu.lock();
    g_observer = observer;
    g_observerUser = user;
    g_observerMu.unlock();
}

void setSleepObserverUs(SleepObserverUs observer, void* user) {
    g_observerMu.lock();
    g_observerUs = observer;
    g_observerUsUser = user;
    g_observerMu.unlock();
}

// One blocked call of wait, living on that thread's stack and linked into waiters_. Its own
// condition variable lets raise wake it without disturbing waiters for other bits.
struct EventBits::Waiter {
    uint32_t mask;
    CondVar cv;
    Waiter* next = nullptr;
};

EventBits::~EventBits() {
    // close leaves -1 here, so the descriptor is not closed twice. No wait may still be running,
    // as it would go on using mu_ and the list.
    if (fd_ >= 0) ::close(fd_);
}

void EventBits::signalLocked() {
    // Writes only on the change from quiet to readable, which keeps the eventfd counter at 1 at
    // most, so that a single read makes it quiet again.
    if (fd_ < 0 || fdSignalled_ || (pending_.load() & fdMask_.load()) == 0) return;
    const uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) fdSignalled_ = true;
}

void EventBits::raise(uint32_t bits) {
    const uint32_t old = pending_.fetch_or(bits);
    // Whoever made these bits pending has already done the telling. Otherwise the sequentially
    // consistent order matters: raise sets the bits and then reads watched_, while wait sets
    // watched_ and then reads the bits, so at least one side sees the other and no wake-up is
    // lost.
    if ((old & bits) == bits || !watched_.load()) return;
    MutexLock lock(mu_);
    signalLocked();
    // Holding mu_ keeps the Waiter objects alive here, because a waiter needs the same lock to
    // unlink itself before its stack frame goes.
    for (Waiter* w = waiters_; w != nullptr; w = w->next) {
        if ((w->mask & bits) != 0) w->cv.notifyOne();
    }
}

uint32_t EventBits::take(uint32_t mask) {
    if ((pending_.load() & mask) == 0) return 0;
    const uint32_t old = pending_.fetch_and(~mask);
    // With a shown bit still pending the descriptor has to stay readable, so the lock is not
    // needed. For example, taking 1 from pending 3 with fdMask_ 3 leaves 2.
    if ((old & ~mask & fdMask_.load()) == 0 && watched_.load()) {
        MutexLock lock(mu_);
        // Checked again under the lock, since a raise may have set a shown bit after the
        // fetch_and; draining then would hide it.
        if (fdSignalled_ && (pending_.load() & fdMask_.load()) == 0) {
            uint64_t count = 0;
            (void)!::read(fd_, &count, sizeof count);
            fdSignalled_ = false;
        }
    }
    return old & mask;
}

bool EventBits::wait(uint32_t mask, int64_t timeoutMs) {
    if ((pending_.load() & mask) != 0) return true;
    if (timeoutMs == 0) return false;
    const uint64_t reported =
        timeoutMs < 0 || timeoutMs > UINT32_MAX ? UINT32_MAX : static_cast<uint64_t>(timeoutMs);
    // A wait without a limit is never skipped: in virtual time it would spin.
    if (!observeSleep(SleepSite::ChannelWait, true, reported) && timeoutMs > 0) {
        return (pending_.load() & mask) != 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    MutexLock lock(mu_);
    Waiter self{mask, {}, waiters_};
    waiters_ = &self;
    ++inWait_;
    // Set before the loop first tests the bits, as raise relies on this order.
    watched_.store(true);
    while ((pending_.load() & mask) == 0 && !closed_) {
        if (timeoutMs < 0) {
            self.cv.wait(lock);
        } else if (!self.cv.waitUntil(lock, deadline)) {
            break;
        }
    }
    // The list may have changed during the wait, so the entry is searched for from the head and
    // unlinked before self goes out of scope.
    for (Waiter** p = &waiters_; *p != nullptr; p = &(*p)->next) {
        if (*p == &self) {
            *p = self.next;
            break;
        }
    }
    --inWait_;
    // A descriptor needs telling even with no waiter left, so it keeps the flag on.
    watched_.store(waiters_ != nullptr || fd_ >= 0);
    left_.notifyAll();
    // Tests the bits rather than the reason for leaving: a bit raised right at the deadline gives
    // true, and a wait ended by close gives false if nothing is pending.
    return (pending_.load() & mask) != 0;
}

int EventBits::descriptor(uint32_t mask) {
    MutexLock lock(mu_);
    if (closed_) return -1;
    if (fd_ < 0) {
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd_ < 0) return -1;
    }
    fdMask_.store(mask);
    watched_.store(true);
    // The new mask may show none of the pending bits, in which case the old readiness is drained;
    // signalLocked then covers the opposite case, bits that were pending before this call.
    if (fdSignalled_ && (pending_.load() & mask) == 0) {
        uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
        fdSignalled_ = false;
    }
    signalLocked();
    return fd_;
}

bool EventBits::close(int64_t timeoutMs) {
    MutexLock lock(mu_);
    // Set before the waiters are notified, so that they leave their loops even when none of their
    // bits is pending. It is not cleared again: later waits do not block and descriptor returns
    // -1.
    closed_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        fdSignalled_ = false;
    }
    for (Waiter* w = waiters_; w != nullptr; w = w->next) w->cv.notifyOne();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (inWait_ != 0 && left_.waitUntil(lock, deadline)) {
    }
    return inWait_ == 0;
}

uint32_t startThread(std::function<void()> fn, const char* name) {
    int pending = g_failThreads.load();
    while (pending > 0) {
        // A failed exchange reloads pending, so concurrent starts each use up one planned failure:
        // after failNextThreadStarts(2) exactly two calls return 0 here.
        if (g_failThreads.compare_exchange_weak(pending, pending - 1)) return 0;
    }
    try {
        std::thread t(std::move(fn));
        // Must precede detach, after which t no longer has a handle to the thread. The result is
        // ignored, so a name that is too long leaves the thread running under its previous name.
        if (name != nullptr) pthread_setname_np(t.native_handle(), name);
        t.detach();
    } catch (const std::system_error&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    uint32_t id = g_nextThreadId.fetch_add(1);
    // The counter wraps after 2^32 starts; 0 is passed over because it reports failure.
    if (id == 0) id = g_nextThreadId.fetch_add(1);
    return id;
}

void failNextThreadStarts(int count) {
    g_failThreads.store(count);
}

// Counts from an arbitrary start and rounds down, so values are useful only for differences within
// one run of the system.
uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t nowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace vidlane::platform
