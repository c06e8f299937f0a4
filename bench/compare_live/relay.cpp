/*
 * Runs a UDP relay in a forked child, so that its CPU time stays out of the measured process. The
 * front socket faces the client and the back socket faces the server; datagrams from one leave
 * through the other, at once or after a fixed delay. The parent steers the child over a socket
 * pair: first the server's port, then a letter that turns loss on, and finally end of file, which
 * the child answers with its counts. Callers therefore go through start, setTarget, lossOn and
 * stop in that order.
 */
#include "compare_live/relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "compare_live/common.hpp"

namespace vidlane::bench {
namespace {

// Never blocks: a negative result ends the callers' drain loops, while 0 is a valid empty
// datagram.
ssize_t takeDatagram(int fd, char* buf, size_t cap, sockaddr_in& from) {
    socklen_t len = sizeof from;
    return recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
}

}  // namespace

bool Relay::start(double loss, int oneWayMs, int outageMs) {
    sockaddr_in front{};
    front_ = udpSocket(&front);
    back_ = udpSocket(nullptr);
    int sv[2];
    if (front_ < 0 || back_ < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    // The relay must never be the one that drops for want of buffer space.
    const int sz = 16 << 20;
    // The FORCE options go past the system's limit but need a privilege; without it the sizes
    // asked for in udpSocket stay in effect.
    for (int fd : {front_, back_}) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
    }
    frontPort_ = ntohs(front.sin_port);
    // The sockets exist before the fork, so the child inherits them and the parent already knows
    // the front port.
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // If the child kept the parent's end open, it would see no end of file when the parent
        // dies.
        close(sv[0]);
        run(sv[1], loss, oneWayMs, outageMs);  // never returns
    }
    close(sv[1]);
    // From here on only the child holds the two UDP sockets.
    close(front_);
    close(back_);
    ctl_ = sv[0];
    return true;
}
// Sends the port as raw bytes in host order. It must be the first message, because run reads a
// port before it looks for letters.
void Relay::setTarget(unsigned short port) {
    (void)!write(ctl_, &port, sizeof port);
}

void Relay::lossOn() {
    (void)!write(ctl_, "L", 1);
}

std::pair<uint64_t, uint64_t> Relay::stop() {
    uint64_t counts[2] = {0, 0};
    if (pid_ <= 0) return {0, 0};
    // Only the writing half is closed: the child sees end of file and can still send its counts
    // back.
    shutdown(ctl_, SHUT_WR);
    pollfd p{ctl_, POLLIN, 0};
    if (poll(&p, 1, 3000) == 1) (void)!read(ctl_, counts, sizeof counts);
    close(ctl_);
    // Allows up to 300 steps of 10 ms, about 3 s, for the child to exit.
    for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    // If the loop has already reaped the child, this returns -1 and not 0, so the kill is skipped.
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A second stop then returns zeros at once.
    pid_ = -1;
    return {counts[0], counts[1]};
}

void Relay::run(int ctl, double loss, int oneWayMs, int outageMs) {
    alarm(600);  // a relay whose parent vanished must not linger
    unsigned short port = 0;
    pollfd first{ctl, POLLIN, 0};
    if (poll(&first, 1, 30000) != 1 || read(ctl, &port, sizeof port) != sizeof port) _exit(1);
    sockaddr_in server = loopback(port);
    sockaddr_in client{};
    bool haveClient = false;
    bool lossActive = false;
    Dropper dropper(loss);
    uint64_t outageFromNs = 0;
    uint64_t outageToNs = 0;
    uint64_t counts[2] = {0, 0};  // forwarded to the client, dropped
    const uint64_t delayNs = static_cast<uint64_t>(oneWayMs) * 1000000u;
    // Each entry gets the same delay, so the queue is in order of due time and looking at the
    // front is enough.
    std::deque<Held> held;
    static char buf[65536];
    const auto forward = [&](bool toClient, const char* data, size_t n) {
        if (toClient) {
            sendto(front_, data, n, 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
        } else {
            sendto(back_, data, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        }
    };
    const auto pass = [&](bool toClient, const char* data, size_t n) {
        if (delayNs == 0) return forward(toClient, data, n);
        // The data is copied because buf is reused for the next datagram.
        held.push_back({nowNs() + delayNs, toClient, std::vector<char>(data, data + n)});
    };
    for (;;) {
        pollfd p[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {ctl, POLLIN, 0}};
        timespec wait{1, 0};
        // Sleeps just until the oldest held datagram is due: 1500000 ns left gives {0, 1500000}.
        // ppoll takes nanoseconds, where poll would round to whole milliseconds.
        if (!held.empty()) {
            const uint64_t now = nowNs();
            const uint64_t left = held.front().dueNs > now ? held.front().dueNs - now : 0;
            wait = timespec{static_cast<time_t>(left / 1000000000u),
                            static_cast<long>(left % 1000000000u)};
        }
        // An interrupted wait leaves revents unusable, so the loop starts over.
        if (ppoll(p, 3, &wait, nullptr) < 0) continue;
        while (!held.empty() && held.front().dueNs <= nowNs()) {
            forward(held.front().toClient, held.front().data.data(), held.front().data.size());
            held.pop_front();
        }
        if (p[0].revents & POLLIN) {
            for (;;) {
                sockaddr_in from{};
                const ssize_t n = takeDatagram(front_, buf, sizeof buf, from);
                if (n < 0) break;
                // Replies go to whoever sent last on the front socket.
                client = from;
                haveClient = true;
                pass(false, buf, static_cast<size_t>(n));
            }
        }
        if (p[1].revents & POLLIN) {
            for (;;) {
                sockaddr_in from{};
                const ssize_t n = takeDatagram(back_, buf, sizeof buf, from);
                if (n < 0) break;
                // A server may answer from a socket of its own for this peer;
                // the client's datagrams follow it there.
                server = from;
                // Until a client has spoken there is nowhere to send, and the datagram is not
                // counted.
                if (!haveClient) continue;
                const uint64_t now = nowNs();
                // The dropper is asked first, even during an outage, so an outage does not shift
                // the seeded sequence. Traffic before loss is turned on uses up none of it.
                if (lossActive && (dropper.drop() || (now >= outageFromNs && now < outageToNs))) {
                    ++counts[1];
                    continue;
                }
                // Counted when taken in, so a datagram still held back at the end is included.
                ++counts[0];
                pass(true, buf, static_cast<size_t>(n));
            }
        }
        if (p[2].revents & (POLLIN | POLLHUP)) {
            char c = 0;
            const ssize_t n = read(ctl, &c, 1);
            if (n == 1 && c == 'L') {
                lossActive = true;
                if (outageMs > 0) {
                    // The outage begins 1.5 s after loss is turned on; with 150 ms it lasts from
                    // 1.5 s to 1.65 s.
                    outageFromNs = nowNs() + 1500000000u;
                    outageToNs = outageFromNs + static_cast<uint64_t>(outageMs) * 1000000u;
                }
            }
            // End of file means stop was called or the parent is gone; datagrams still held are
            // discarded.
            if (n <= 0) {
                (void)!write(ctl, counts, sizeof counts);
                _exit(0);
            }
        }
    }
}

}  // namespace vidlane::bench
