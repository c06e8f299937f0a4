// UDP listeners as their callers use them: open (which starts the listener
// thread), accept, counters and close, and the table of open listeners.
#include "udp_listener.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include "registry.hpp"

namespace vls {

namespace udp {

// An SID that is no longer registered yields null and is passed over.
void close_sid(int sid) {
    if (auto s = unregister_session(sid)) s->close();
}

// Both descriptors start at -1, so an open that fails halfway closes just what it had made. After
// udp_listener_close this may run later, in a udp_accept call that still holds the listener.
Listener::~Listener() {
    if (fd >= 0) ::close(fd);
    if (efd >= 0) ::close(efd);
}

}  // namespace udp

using udp::close_sid;
using udp::Listener;
using udp::ListenerCounters;
using udp::read_options;

namespace {

Mutex g_listen_m;  // guards the table of open listeners
// The open listeners by id.
std::unordered_map<int, std::shared_ptr<Listener>>& listeners() VLS_REQUIRES(g_listen_m) {
    // Never freed, so process exit does not destroy a listener whose thread still runs; destroying
    // a joinable std::thread would terminate the process.
    static auto* l = new std::unordered_map<int, std::shared_ptr<Listener>>();
    return *l;
}

// The open listener of the id, or null.
std::shared_ptr<Listener> find_listener(int id) {
    // The copied shared_ptr keeps the listener alive for the caller after the lock is gone, even
    // if udp_listener_close erases it meanwhile.
    Lock lk(g_listen_m);
    auto it = listeners().find(id);
    return it == listeners().end() ? nullptr : it->second;
}

}  // namespace

int udp_listener_open(const char* host, unsigned short port, const vls_udp_options* options,
                      int* listener, unsigned short* boundPort) {
    if (!listener) return VLS_ER_INVALID_ARG;
    std::shared_ptr<Listener> l;
    try {
        l = std::make_shared<Listener>();
    } catch (const std::exception&) {
        return VLS_ER_SYSTEM;  // no random source for the cookie key, or no memory
    }
    if (int r = read_options(options, &l->opt)) return r;
    if (int r = resolve_bind(host, port, &l->bound)) return r;
#if VLS_ENCRYPTION
    if (l->opt.passphrase) {
        // The one slow hash of a listener; no peer can make it run again.
        l->encrypted = true;
        // Filled before the hash because the key depends on it; send_cookie later gives the same
        // salt to connectors.
        random_bytes(l->salt, sizeof l->salt);
        if (!l->mk.derive(l->opt.passphrase, l->opt.passphrase_len, l->salt, l->opt.kdf))
            return VLS_ER_SYSTEM;
        // The passphrase is the caller's memory and valid during this call only; the thread works
        // from mk instead.
        l->opt.passphrase = nullptr;
        l->opt.passphrase_len = 0;
    }
#endif
    l->fd = new_udp_socket(l->bound.family());
    l->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (l->fd < 0 || l->efd < 0) return VLS_ER_SYSTEM;
    if (::bind(l->fd, l->bound.sa(), l->bound.len) != 0) return VLS_ER_SYSTEM;
    // getsockname needs the full buffer size going in and puts the real address in place of the
    // requested one: with port 0, bound then holds the port the kernel picked.
    l->bound.len = sizeof l->bound.ss;
    ::getsockname(l->fd, l->bound.sa(), &l->bound.len);
    if (boundPort) *boundPort = l->bound.port();
    l->id = next_id();
    // The thread gets a raw pointer, which stays valid because udp_listener_close joins it before
    // letting go of its reference. What loop() reads must be set before this line.
    l->th = std::thread([raw = l.get()] { raw->loop(); });
    pthread_setname_np(l->th.native_handle(), "vls-udp-listen");
    {
        Lock lk(g_listen_m);
        listeners().emplace(l->id, l);
    }
    *listener = l->id;
    return 0;
}

int udp_accept(int listener, int timeoutMs, int* sid) {
    if (!sid) return VLS_ER_INVALID_ARG;
    auto l = find_listener(listener);
    if (!l) return VLS_ER_INVALID_SID;
    // Fixed once, so that wake-ups which bring nothing do not lengthen the wait. With a timeout of
    // 0 the queues are looked at once; a negative one never uses it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    UniqueLock lk(l->m);
    while (!l->stopped && l->pending.empty() && l->refusals.empty()) {
        if (timeoutMs < 0) {
            l->cv.wait(lk);
        } else {
            // Reached only with both queues empty, so a session that arrives right at the deadline
            // is still handed out.
            if (std::chrono::steady_clock::now() >= until) break;
            l->cv.wait_until(lk, until);
        }
    }
    if (l->stopped) return VLS_ER_INVALID_SID;
    if (!l->pending.empty()) {
        *sid = l->pending.front().sid;
        // Once popped, the session is out of reach of expire(), and closing it is up to the
        // caller.
        l->pending.pop_front();
        l->stats.accepted.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (!l->refusals.empty()) {
        const int r = l->refusals.front();
        l->refusals.pop_front();
        return r;
    }
    return VLS_ER_TIMEOUT;
}

int udp_listener_close(int listener) {
    std::shared_ptr<Listener> l;
    {
        Lock lk(g_listen_m);
        auto it = listeners().find(listener);
        if (it == listeners().end()) return VLS_ER_INVALID_SID;
        // Leaving the table first means that of two closes of one id only one gets to the join;
        // the other returns VLS_ER_INVALID_SID.
        l = std::move(it->second);
        listeners().erase(it);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(l->efd, &one, sizeof one);
    // After the join nothing more can be added to pending, so the swap below gets every session.
    // It must run without l->m, which the thread itself locks in wait_ms() and expire().
    l->th.join();
    std::deque<Listener::Pending> orphans;
    {
        Lock lk(l->m);
        l->stopped = true;
        orphans.swap(l->pending);
    }
    // Waiters in udp_accept wake, see stopped and return VLS_ER_INVALID_SID.
    l->cv.notify_all();
    // Peers nobody accepted are closed, so that their clients see -22.
    for (const auto& o : orphans) close_sid(o.sid);
    return 0;
}

int udp_listener_stats(int listener, vls_listener_stats* out) {
    auto l = find_listener(listener);
    if (!l) return VLS_ER_INVALID_SID;
    const ListenerCounters& c = l->stats;
    *out = vls_listener_stats{};
    // The counters are read one by one while the thread runs, so they need not fit together: a
    // session may be counted before it shows in pending.
    out->cookies_sent = c.cookies_sent.load();
    out->bad_cookies = c.bad_cookies.load();
    out->ignored = c.ignored.load();
    out->sessions = c.sessions.load();
    out->accepted = c.accepted.load();
    out->expired = c.expired.load();
    out->refused_busy = c.refused_busy.load();
    out->refused_passphrase = c.refused_passphrase.load();
    out->refused_mismatch = c.refused_mismatch.load();
    out->limited_proofs = c.limited_proofs.load();
    Lock lk(l->m);
    out->pending = l->pending.size();
    return 0;
}

}  // namespace vls
