#include "compare_live/relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "compare_live/common.hpp"

namespace vidlane::bench {
namespace {

ssize_t takeDatagram(int fd, char* buf, size_t cap, sockaddr_in& from) {
    socklen_t len = sizeof from;
    return recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
}

}  // namespace

bool Relay::start(double loss) {
    sockaddr_in front{};
    front_ = udpSocket(&front);
    back_ = udpSocket(nullptr);
    int sv[2];
    if (front_ < 0 || back_ < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    // The relay must never be the one that drops for want of buffer space.
    const int sz = 16 << 20;
    for (int fd : {front_, back_}) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
    }
    frontPort_ = ntohs(front.sin_port);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        close(sv[0]);
        run(sv[1], loss);  // never returns
    }
    close(sv[1]);
    close(front_);
    close(back_);
    ctl_ = sv[0];
    return true;
}
void Relay::setTarget(unsigned short port) {
    (void)!write(ctl_, &port, sizeof port);
}

void Relay::lossOn() {
    (void)!write(ctl_, "L", 1);
}

std::pair<uint64_t, uint64_t> Relay::stop() {
    uint64_t counts[2] = {0, 0};
    if (pid_ <= 0) return {0, 0};
    shutdown(ctl_, SHUT_WR);
    pollfd p{ctl_, POLLIN, 0};
    if (poll(&p, 1, 3000) == 1) (void)!read(ctl_, counts, sizeof counts);
    close(ctl_);
    for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return {counts[0], counts[1]};
}

void Relay::run(int ctl, double loss) {
    alarm(600);  // a relay whose parent vanished must not linger
    unsigned short port = 0;
    pollfd first{ctl, POLLIN, 0};
    if (poll(&first, 1, 30000) != 1 || read(ctl, &port, sizeof port) != sizeof port) _exit(1);
    sockaddr_in server = loopback(port);
    sockaddr_in client{};
    bool haveClient = false;
    bool lossActive = false;
    Dropper dropper(loss);
    uint64_t counts[2] = {0, 0};  // forwarded to the client, dropped
    static char buf[65536];
    for (;;) {
        pollfd p[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {ctl, POLLIN, 0}};
        if (poll(p, 3, 1000) < 0) continue;
        if (p[0].revents & POLLIN) {
            for (;;) {
                sockaddr_in from{};
                const ssize_t n = takeDatagram(front_, buf, sizeof buf, from);
                if (n < 0) break;
                client = from;
                haveClient = true;
                sendto(back_, buf, static_cast<size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&server), sizeof server);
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
                if (!haveClient) continue;
                if (lossActive && dropper.drop()) {
                    ++counts[1];
                    continue;
                }
                ++counts[0];
                sendto(front_, buf, static_cast<size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
        if (p[2].revents & (POLLIN | POLLHUP)) {
            char c = 0;
            const ssize_t n = read(ctl, &c, 1);
            if (n == 1 && c == 'L') lossActive = true;
            if (n <= 0) {
                (void)!write(ctl, counts, sizeof counts);
                _exit(0);
            }
        }
    }
}

}  // namespace vidlane::bench
