/*
 * Runs the link emulator in a forked child that carries UDP between each flow's front socket,
 * which faces the viewer, and its back socket, which faces the camera. The parent calls start(),
 * steers the child with small commands over a socket pair, and ends with stop(), which collects a
 * text report. Camera datagrams pass through Bottleneck and then a fixed delay; the viewer's get
 * the delay alone. The child's loop in run() forwards what is due, sleeps until the next due time,
 * reads the sockets with their arrival times, and applies commands.
 */
#include "congestion/relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <sstream>

#include "compare_live/common.hpp"

namespace vidlane::bench::cc {

namespace {

constexpr int kRelayBuf = 16 << 20;

// A datagram waiting out the one-way delay. The due time is fixed when it is queued, so the loop
// only compares it with the clock.
struct Held {
    uint64_t dueNs;
    int flow;
    std::vector<char> data;
};

// Where a flow's two ends are, once each has been heard from (or, for the
// camera, named by the parent).
struct Ends {
    sockaddr_in client{};
    sockaddr_in server{};
    bool haveClient = false;
    bool haveServer = false;
};

// Kernel receive stamps use the wall clock while the emulator counts in nowNs() time; subtracting
// this offset converts one to the other. It is read anew for each stamp, so a wall clock that is
// being adjusted doesn't build up an error over the run.
int64_t realtimeMinusSteady() {
    timespec rt{};
    clock_gettime(CLOCK_REALTIME, &rt);
    const uint64_t mono = nowNs();
    return static_cast<int64_t>(rt.tv_sec) * 1000000000 + rt.tv_nsec - static_cast<int64_t>(mono);
}

// One datagram read without waiting; its kernel arrival time (steady clock)
// goes into *arriveNs when the socket stamps it, and the socket's count of
// datagrams it dropped into *overflow.
ssize_t takeStamped(int fd, char* buf, size_t cap, sockaddr_in& from, uint64_t* arriveNs,
                    uint32_t* overflow, bool* stamped) {
    iovec iov{buf, cap};
    alignas(cmsghdr) char control[256];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // Returns a negative value once the socket is empty, which ends the caller's read loop. An
    // empty datagram gives 0 and is not the end.
    const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const int64_t real = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            const int64_t mono = real - realtimeMinusSteady();
            // A result of zero or less can't be a time on the steady clock; the caller's own
            // reading then stays in place.
            if (mono > 0) {
                *arriveNs = static_cast<uint64_t>(mono);
                *stamped = true;
            }
        } else if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            // The kernel's count runs from the creation of the socket, so the newest value
            // replaces the old one instead of being added to it.
            std::memcpy(overflow, CMSG_DATA(c), sizeof(uint32_t));
        }
    }
    return n;
}

}  // namespace

// Covers a relay that was never stopped: stop() sets pid_ to -1 and ctl_ to -1, which makes both
// steps here do nothing.
LinkRelay::~LinkRelay() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (ctl_ >= 0) close(ctl_);
}

// The sockets are made before the fork so that the child inherits them while the parent already
// knows the front ports.
bool LinkRelay::start(const LinkParams& params, int oneWayMs, double binSeconds) {
    const int on = 1;
    for (int f = 0; f < params.flows; ++f) {
        sockaddr_in front{};
        const int fd = udpSocket(&front);
        const int bd = udpSocket(nullptr);
        if (fd < 0 || bd < 0) return false;
        // The relay must never be the one that drops for want of buffer space.
        for (int s : {fd, bd}) {
            // The FORCE options go beyond the system's buffer limits but need CAP_NET_ADMIN.
            // Without it they fail and the size stays as it was; the drop counts in the report
            // show whether that mattered.
            setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &kRelayBuf, sizeof kRelayBuf);
            setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &kRelayBuf, sizeof kRelayBuf);
            setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        }
        front_.push_back(fd);
        back_.push_back(bd);
        frontPorts_.push_back(ntohs(front.sin_port));
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        close(sv[0]);
        // Leaves only through _exit() or a signal, so the child never continues into the parent's
        // code below.
        run(sv[1], params, oneWayMs, binSeconds);
    }
    // With this end held open here, stop() would not see end of file when the child exits.
    close(sv[1]);
    for (int fd : front_) close(fd);
    for (int fd : back_) close(fd);
    ctl_ = sv[0];
    return true;
}

void LinkRelay::send(const Command& c) {
    (void)!write(ctl_, &c, sizeof c);
}

void LinkRelay::setTarget(int flow, unsigned short port) {
    send(Command{'T', static_cast<uint8_t>(flow), port, 0, 0});
}

void LinkRelay::startSchedule(uint64_t t0Ns) {
    send(Command{'S', 0, 0, 0, t0Ns});
}

// The size threshold travels in the port field of the command; 0 means that no datagram starts the
// schedule.
void LinkRelay::startOnDatagram(uint16_t minBytes) {
    send(Command{'A', 0, minBytes, 0, 0});
}

// Closing the sending side is the request for the report: the child reads end of file, writes its
// text and exits, and the parent reads until end of file in turn. Returns true only if a complete
// R line arrived; out may hold bins even when it returns false.
bool LinkRelay::stop(RelayReport& out) {
    if (pid_ <= 0) return false;
    shutdown(ctl_, SHUT_WR);
    std::string text;
    char buf[65536];
    for (;;) {
        pollfd p{ctl_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        const ssize_t n = read(ctl_, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(ctl_);
    ctl_ = -1;
    // Gives the child up to 300 * 10 ms = 3 s to exit by itself.
    for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    // 0 means it still runs. If the loop above already reaped it, this call gives -1 and no signal
    // goes to a pid that is no longer ours.
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    std::istringstream in(text);
    std::string line;
    bool done = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        char kind = 0;
        l >> kind;
        if (kind == 'B') {
            size_t i = 0;
            size_t f = 0;
            FlowBin b;
            double sumUs = 0;
            double maxUs = 0;
            l >> i >> f >> b.offeredBytes >> b.offeredPackets >> b.queueDropBytes >> b.lossBytes >>
                b.deliveredBytes >> b.departures >> sumUs >> maxUs;
            // Skips a line that didn't parse, and bounds the indices before they size the vectors
            // below.
            if (!l || i > 100000 || f > 64) continue;
            b.queueDelaySum = sumUs * 1e-6;
            b.queueDelayMax = maxUs * 1e-6;
            // Rows can be missing or out of order; any gap is filled with empty bins.
            if (out.bins.size() <= i) out.bins.resize(i + 1);
            if (out.bins[i].size() <= f) out.bins[i].resize(f + 1);
            out.bins[i][f] = b;
        } else if (kind == 'R') {
            int stamped = 0;
            l >> out.lateP50Us >> out.lateP99Us >> out.lateMaxUs >> out.socketDrops >>
                out.sendFailures >> out.forwarded >> out.reverse >> stamped;
            out.kernelTimes = stamped != 0;
            done = static_cast<bool>(l);
        }
    }
    return done;
}

void LinkRelay::run(int ctl, LinkParams params, int oneWayMs, double binSeconds) {
    alarm(900);  // a relay whose parent vanished must not linger
    // Forwarding on time matters more here than anywhere else in the cell, and
    // the relay needs little CPU: a real-time priority where allowed, else a
    // higher one.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    sched_param sp{};
    sp.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) setpriority(PRIO_PROCESS, 0, -10);
    const int flows = params.flows;
    const uint64_t delayNs = static_cast<uint64_t>(oneWayMs) * 1000000u;
    Bottleneck link(params, static_cast<uint64_t>(binSeconds * 1e9));
    std::vector<Ends> ends(static_cast<size_t>(flows));
    // Slot 2 * f belongs to the front socket of flow f and 2 * f + 1 to its back socket, the same
    // layout as fds below.
    std::vector<uint32_t> overflow(static_cast<size_t>(2 * flows), 0);
    std::deque<Held> toViewer;
    std::deque<Held> toCamera;
    std::vector<double> lateUs;
    RelayReport counts;  // the counters of the report, as the parent will read them
    uint64_t lastArrival = 0;
    uint16_t startBytes = 0;  // start the schedule at a datagram this large; 0: on command
    static char buf[65536];
    std::string ctlBuf;

    const auto forward = [&](int fd, const sockaddr_in& to, const std::vector<char>& d) {
        const ssize_t n =
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n != static_cast<ssize_t>(d.size())) ++counts.sendFailures;
    };
    // Writes the report to the parent and ends the relay.
    const auto report = [&]() -> void {
        std::string out;
        char line[256];
        const auto& bins = link.bins();
        for (size_t i = 0; i < bins.size(); ++i)
            for (size_t f = 0; f < bins[i].size(); ++f) {
                const FlowBin& b = bins[i][f];
                std::snprintf(line, sizeof line,
                              "B %zu %zu %llu %llu %llu %llu %llu %llu %.1f %.1f\n", i, f,
                              static_cast<unsigned long long>(b.offeredBytes),
                              static_cast<unsigned long long>(b.offeredPackets),
                              static_cast<unsigned long long>(b.queueDropBytes),
                              static_cast<unsigned long long>(b.lossBytes),
                              static_cast<unsigned long long>(b.deliveredBytes),
                              static_cast<unsigned long long>(b.departures), b.queueDelaySum * 1e6,
                              b.queueDelayMax * 1e6);
                out += line;
            }
        // quantileOfSorted() needs the order, and back() is then the maximum.
        std::sort(lateUs.begin(), lateUs.end());
        uint64_t drops = 0;
        for (uint32_t o : overflow) drops += o;
        std::snprintf(line, sizeof line, "R %.1f %.1f %.1f %llu %llu %llu %llu %d\n",
                      lateUs.empty() ? 0.0 : quantileOfSorted(lateUs, 0.5),
                      lateUs.empty() ? 0.0 : quantileOfSorted(lateUs, 0.99),
                      lateUs.empty() ? 0.0 : lateUs.back(), static_cast<unsigned long long>(drops),
                      static_cast<unsigned long long>(counts.sendFailures),
                      static_cast<unsigned long long>(counts.forwarded),
                      static_cast<unsigned long long>(counts.reverse), counts.kernelTimes ? 1 : 0);
        out += line;
        // A write may take only part of the text, so this goes on from where the last one ended.
        for (size_t off = 0; off < out.size();) {
            const ssize_t n = write(ctl, out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // Skips the exit handlers and static destructors that the child copied from the parent.
        _exit(0);
    };

    std::vector<pollfd> fds(static_cast<size_t>(2 * flows + 1));
    for (int f = 0; f < flows; ++f) {
        fds[static_cast<size_t>(2 * f)] = {front_[static_cast<size_t>(f)], POLLIN, 0};
        fds[static_cast<size_t>(2 * f + 1)] = {back_[static_cast<size_t>(f)], POLLIN, 0};
    }
    fds.back() = {ctl, POLLIN, 0};
    for (;;) {
        const uint64_t now = nowNs();
        Bottleneck::Packet pkt;
        // Lost packets also come out here: they used up link time like the others and are
        // discarded only now.
        while (link.take(now, pkt)) {
            if (!pkt.lost)
                toViewer.push_back({pkt.finishNs + delayNs, pkt.flow, std::move(pkt.data)});
        }
        while (!toViewer.empty() && toViewer.front().dueNs <= now) {
            const Held& h = toViewer.front();
            const auto f = static_cast<size_t>(h.flow);
            // Sent from the front socket, so the viewer gets replies from the port it wrote to.
            // The client address is known by now, because nothing enters the link before it is.
            forward(front_[f], ends[f].client, h.data);
            lateUs.push_back(static_cast<double>(now - h.dueNs) * 1e-3);
            ++counts.forwarded;
            toViewer.pop_front();
        }
        while (!toCamera.empty() && toCamera.front().dueNs <= now) {
            const Held& h = toCamera.front();
            const auto f = static_cast<size_t>(h.flow);
            forward(back_[f], ends[f].server, h.data);
            ++counts.reverse;
            toCamera.pop_front();
        }
        uint64_t next = link.nextFinishNs();
        if (!toViewer.empty()) next = std::min(next, toViewer.front().dueNs);
        if (!toCamera.empty()) next = std::min(next, toCamera.front().dueNs);
        timespec wait{1, 0};
        // With 2.5 ms left the wait is {0, 2500000}. From one second up it stays at {1, 0}, since
        // tv_nsec must remain below 1000000000, and the loop simply comes round again.
        if (next != std::numeric_limits<uint64_t>::max()) {
            const uint64_t t = nowNs();
            // The clock is read again because forwarding took time; a due time already past gives
            // a wait of 0.
            const uint64_t left = next > t ? next - t : 0;
            if (left < 1000000000u) wait = timespec{0, static_cast<long>(left)};
        }
        if (ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) _exit(1);
        for (int f = 0; f < flows; ++f) {
            for (int side = 0; side < 2; ++side) {
                const pollfd& p = fds[static_cast<size_t>(2 * f + side)];
                if (!(p.revents & POLLIN)) continue;
                for (;;) {
                    sockaddr_in from{};
                    // A fallback for datagrams without a kernel stamp; takeStamped() overwrites it
                    // when there is one.
                    uint64_t at = nowNs();
                    const ssize_t n = takeStamped(p.fd, buf, sizeof buf, from, &at,
                                                  &overflow[static_cast<size_t>(2 * f + side)],
                                                  &counts.kernelTimes);
                    if (n < 0) break;
                    // The link takes datagrams in the order it sees them.
                    at = std::min(std::max(at, lastArrival), nowNs());
                    // Sockets are emptied one after another, so a later one can hold an older
                    // stamp: after an arrival at 500, a stamp of 480 counts as 500. This also
                    // keeps toCamera sorted by due time, as its delay is constant.
                    lastArrival = at;
                    Ends& e = ends[static_cast<size_t>(f)];
                    if (side == 0) {
                        // Taken from each datagram, so replies follow a viewer whose address
                        // changes.
                        e.client = from;
                        e.haveClient = true;
                        if (e.haveServer)
                            toCamera.push_back({at + delayNs, f, std::vector<char>(buf, buf + n)});
                    } else {
                        // A server may answer from a socket of its own for this peer;
                        // the viewer's datagrams follow it there.
                        e.server = from;
                        e.haveServer = true;
                        // Comes before arrive() so that the datagram that triggers the schedule is
                        // itself counted in the first bin and subject to random loss. With a
                        // threshold of 1000, 999 bytes don't start it and 1000 do.
                        if (!link.started() && startBytes > 0 && n >= startBytes) link.start(at);
                        // Before the viewer has been heard from there is nowhere to send to, so
                        // the datagram is discarded without being counted. A queue drop needs no
                        // handling here, as the bins record it.
                        if (e.haveClient) link.arrive(f, std::vector<char>(buf, buf + n), at);
                    }
                }
            }
        }
        if (fds.back().revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(ctl, buf, sizeof buf);
            if (n <= 0) report();  // the parent is done: it never returns
            if (n > 0) ctlBuf.append(buf, static_cast<size_t>(n));
            // The stream may split a command or join several, so whole ones are cut from the front
            // and a partial one waits for the next read.
            while (ctlBuf.size() >= sizeof(Command)) {
                Command c{};
                std::memcpy(&c, ctlBuf.data(), sizeof c);
                ctlBuf.erase(0, sizeof c);
                // The flow check keeps the index inside ends; a command for an unknown flow is
                // ignored.
                if (c.op == 'T' && c.flow < flows) {
                    ends[c.flow].server = loopback(c.port);
                    ends[c.flow].haveServer = true;
                } else if (c.op == 'S') {
                    // Applies even if a datagram has already started the schedule, and then moves
                    // its time 0.
                    link.start(c.t0Ns);
                } else if (c.op == 'A') {
                    startBytes = c.port;
                }
            }
        }
    }
}

}  // namespace vidlane::bench::cc
