// A plain UDP socket that speaks the transport's handshake by hand, for the
// tests that play a hostile or a scripted connector.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "udp_wire.hpp"

namespace vls_test {

// A UDP socket bound to a free port of an IPv4 loopback address; *port gets the port.
inline int loopback_socket(const char* host = "127.0.0.1", unsigned short* port = nullptr) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t al = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

class RawPeer {
  public:
    // Talks to a listener on loopback at port, from an IPv4 loopback address of
    // its own choosing (127.0.0.2 is another host as far as the listener can tell).
    explicit RawPeer(unsigned short port, const char* from = "127.0.0.1")
        : fd_(loopback_socket(from)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~RawPeer() { close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void send(uint8_t kind, uint64_t nonce, const char* cookie = nullptr,
              int len = vls::wire::kHandshakeSize) {
        using namespace vls::wire;
        char p[kHandshakeSize] = {};
        put_header(p, kind, 0, 0);
        put_u64(p + kNonceAt, nonce);
        if (cookie) std::memcpy(p + kCookieAt, cookie, kCookieLen);
        send_bytes(p, len);
    }
    // Any datagram, to the listener or (port not 0) to another port on loopback.
    void send_bytes(const char* p, std::size_t n, unsigned short port = 0) {
        sockaddr_in to = to_;
        if (port != 0) to.sin_port = htons(port);
        sendto(fd_, p, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void send_bytes(const std::vector<char>& d, unsigned short port = 0) {
        send_bytes(d.data(), d.size(), port);
    }
    // The next datagram within the bound (its length, or -1); from gets its sender's port.
    int recv(char* p, int cap, std::chrono::milliseconds bound, unsigned short* from = nullptr) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(bound.count())) <= 0) return -1;
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        const auto n =
            recvfrom(fd_, p, static_cast<size_t>(cap), 0, reinterpret_cast<sockaddr*>(&src), &sl);
        if (from) *from = ntohs(src.sin_port);
        return static_cast<int>(n);
    }

    // The next datagram of that kind, skipping the session's pings and keep-alives.
    int recv_kind(uint8_t kind, char* p, int cap, std::chrono::milliseconds bound,
                  unsigned short* from = nullptr) {
        using std::chrono::steady_clock;
        const auto until = steady_clock::now() + bound;
        for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            const int n = recv(p, cap, left, from);
            if (n >= vls::wire::kHeader && vls::wire::kind_of(p) == kind) return n;
        }
        return -1;
    }

  private:
    int fd_;
    sockaddr_in to_{};
};

}  // namespace vls_test
