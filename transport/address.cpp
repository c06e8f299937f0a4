#include "address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "vidlane/vidlane_session.h"

namespace vls {

namespace {

constexpr int kSocketBuffer = 4 << 20;

void tune_socket(int fd) {
    const int sz = kSocketBuffer;
    // The FORCE variants pass the system limit when we run privileged.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
}

}  // namespace

unsigned short Address::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

void Address::set_port(unsigned short p) {
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(p);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(p);
}

bool Address::is_any() const {
    if (family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (family() == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
    return false;
}

std::string Address::key() const {
    std::string k(1, static_cast<char>(family()));
    const unsigned short p = port();
    k.push_back(static_cast<char>(p >> 8));
    k.push_back(static_cast<char>(p & 0xff));
    if (family() == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr;
        k.append(reinterpret_cast<const char*>(&a), sizeof a);
    } else if (family() == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        k.append(reinterpret_cast<const char*>(&a6->sin6_addr), sizeof a6->sin6_addr);
        k.append(reinterpret_cast<const char*>(&a6->sin6_scope_id), sizeof a6->sin6_scope_id);
    }
    return k;
}

std::string Address::host_key() const {
    std::string k = key();
    return k.erase(1, 2);
}

int resolve_bind(const char* host, unsigned short port, Address* out) {
    *out = Address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&out->ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    out->len = sizeof(sockaddr_in);
    if (!host || !*host) {
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (inet_pton(AF_INET, host, &in->sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return VLS_ER_INVALID_ARG;
    in->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int resolve_connect(const char* host, unsigned short port, std::vector<Address>* out) {
    out->clear();
    Address a;
    if (int r = resolve_bind(host, port, &a)) return r;
    if (a.is_any())
        reinterpret_cast<sockaddr_in*>(&a.ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out->push_back(a);
    return 0;
}

int new_udp_socket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) tune_socket(fd);
    return fd;
}

}  // namespace vls
