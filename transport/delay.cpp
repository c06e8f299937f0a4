// The delay line of the fault layer: delayed datagrams wait in a heap and a
// thread of the session's own emits each at its due time.
#include <pthread.h>

#include <algorithm>

#include "session.hpp"

namespace vls {

// Sends datagrams at once when due is 0, and otherwise queues copies for a thread that is started
// on first use. The mutex delay_m_ guards the heap, the stop flag and the thread's start. Derived
// sessions call stop_delay_thread in their destructors, because the loop calls their emit.
void Session::emit_copies(uint8_t ch, const char* buf, int len, uint32_t sn, int copies,
                          int64_t due) {
    if (due == 0) {
        for (int i = 0; i < copies; ++i) emit(ch, buf, len, sn);
        return;
    }
    Lock lk(delay_m_);
    if (delay_stop_) return;
    for (int i = 0; i < copies; ++i) {
        delay_heap_.push_back({due, delay_seq_++, ch, sn, std::vector<char>(buf, buf + len)});
        std::push_heap(delay_heap_.begin(), delay_heap_.end(), std::greater<>());
    }
    if (!delay_thread_.joinable()) {
        delay_thread_ = std::thread([this] { delay_loop(); });
        pthread_setname_np(delay_thread_.native_handle(), "vls-delay");
    }
    // The new datagram may be due before the one the thread is sleeping for, so it must look
    // again.
    delay_cv_.notify_one();
}

void Session::delay_loop() {
    UniqueLock lk(delay_m_);
    while (!delay_stop_) {
        if (delay_heap_.empty()) {
            delay_cv_.wait(lk);
            continue;
        }
        const int64_t due = delay_heap_.front().due;
        const int64_t now = now_us();
        if (due > now) {
            delay_cv_.wait_until(
                lk, std::chrono::steady_clock::now() + std::chrono::microseconds(due - now));
            continue;
        }
        std::pop_heap(delay_heap_.begin(), delay_heap_.end(), std::greater<>());
        Delayed d = std::move(delay_heap_.back());
        delay_heap_.pop_back();
        // Released so that writers can queue more while emit runs.
        lk.unlock();
        // Mute is judged at the due time: a datagram queued before it is dropped.
        if (!muted.load(std::memory_order_relaxed))
            emit(d.ch, d.data.data(), static_cast<int>(d.data.size()), d.sn);
        lk.lock();
    }
}

void Session::stop_delay_thread() {
    {
        Lock lk(delay_m_);
        delay_stop_ = true;
        delay_heap_.clear();
    }
    delay_cv_.notify_all();
    // A thread cannot join itself, so a stop from the delay thread detaches it instead.
    if (delay_thread_.joinable() && delay_thread_.get_id() != std::this_thread::get_id())
        delay_thread_.join();
    else if (delay_thread_.joinable())
        delay_thread_.detach();
}

}  // namespace vls
