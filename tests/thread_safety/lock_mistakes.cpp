// Compiled, never run, by the thread-safety check, for the library's mutex
// (LOCK_FAMILY 0) or the transport's (1). LOCK_CASE 0 keeps every rule and must
// compile; every other case breaks one rule that the analysis must reject.
#if LOCK_FAMILY == 0
#include "platform/platform.hpp"
using Mutex = vidlane::platform::Mutex;
using Lock = vidlane::platform::MutexLock;
using WaitLock = vidlane::platform::MutexLock;
using CondVar = vidlane::platform::CondVar;
#define GUARDED_BY VIDLANE_GUARDED_BY
#define REQUIRES VIDLANE_REQUIRES
#define ACQUIRED_BEFORE VIDLANE_ACQUIRED_BEFORE
#else
#include "sync.hpp"
using Mutex = vls::Mutex;
using Lock = vls::Lock;
using WaitLock = vls::UniqueLock;
using CondVar = vls::CondVar;
#define GUARDED_BY VLS_GUARDED_BY
#define REQUIRES VLS_REQUIRES
#define ACQUIRED_BEFORE VLS_ACQUIRED_BEFORE
#endif

namespace {

class Counter {
  public:
    void add() {
#if LOCK_CASE == 1  // a guarded member written without its lock
        ++n_;
#else
        Lock lock(mu_);
        ++n_;
#endif
    }
    int read() {
#if LOCK_CASE == 2  // a guarded member read without its lock
        return n_;
#else
        Lock lock(mu_);
        return n_;
#endif
    }
    void addBoth() {
#if LOCK_CASE == 3  // two locks taken against their written order
        Lock second(other_);
        Lock first(mu_);
#else
        Lock first(mu_);
        Lock second(other_);
#endif
        ++n_;
        ++m_;
    }
    void addTwice() {
#if LOCK_CASE == 4  // a function that needs the lock called without it
        addLocked();
#else
        Lock lock(mu_);
        addLocked();
#endif
    }
    void waitForOne() {
        WaitLock lock(mu_);
        while (n_ == 0) cv_.wait(lock);
    }

  private:
    void addLocked() REQUIRES(mu_) {
        n_ += 2;
    }

    Mutex mu_ ACQUIRED_BEFORE(other_);
    Mutex other_;
    CondVar cv_;
    int n_ GUARDED_BY(mu_) = 0;
    int m_ GUARDED_BY(other_) = 0;
};

}  // namespace

int touch() {
    Counter c;
    c.add();
    c.addBoth();
    c.addTwice();
    c.waitForOne();
    return c.read();
}
