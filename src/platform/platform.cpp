#include "platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace vidlane::platform {

namespace {
// The observer and its user pointer change together, and replacing them waits for
// calls in progress, so a late channel thread never calls into a gone observer.
std::shared_mutex g_observerMu;
SleepObserver g_observer = nullptr;
void* g_observerUser = nullptr;
std::atomic<int> g_failThreads{0};
std::atomic<uint32_t> g_nextThreadId{1};
}  // namespace

void Wake::signal() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        signalled_ = true;
    }
    cv_.notify_one();
}

void Wake::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = false;
}

void sleepMs(SleepSite site, uint32_t ms, Wake* wake) {
    {
        std::shared_lock<std::shared_mutex> lock(g_observerMu);
        if (g_observer != nullptr && !g_observer(site, ms, g_observerUser)) return;
    }
    const auto duration = std::chrono::milliseconds(ms);
    if (wake == nullptr) {
        std::this_thread::sleep_for(duration);
        return;
    }
    std::unique_lock<std::mutex> lock(wake->mu_);
    wake->cv_.wait_for(lock, duration, [wake] { return wake->signalled_; });
    wake->signalled_ = false;
}

void setSleepObserver(SleepObserver observer, void* user) {
    std::unique_lock<std::shared_mutex> lock(g_observerMu);
    g_observer = observer;
    g_observerUser = user;
}

uint32_t startThread(std::function<void()> fn) {
    int pending = g_failThreads.load();
    while (pending > 0) {
        if (g_failThreads.compare_exchange_weak(pending, pending - 1)) return 0;
    }
    try {
        std::thread t(std::move(fn));
        t.detach();
    } catch (const std::system_error&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    uint32_t id = g_nextThreadId.fetch_add(1);
    if (id == 0) id = g_nextThreadId.fetch_add(1);
    return id;
}

void failNextThreadStarts(int count) {
    g_failThreads.store(count);
}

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
