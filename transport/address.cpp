#include "address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vidlane/vidlane_session.h"

namespace vls {

namespace {

constexpr int kSocketBuffer = 4 << 20;

// Gives the socket kSocketBuffer bytes to receive and to send.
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

// Layout: one family byte, two port bytes with the high one first, then the address. Port 5000 is
// 0x1388 and gives 0x13, 0x88; an IPv4 key has 7 bytes, an IPv6 one 23. The scope id belongs to it
// because the same link-local address can exist on two interfaces.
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
    // Cuts out bytes 1 and 2, the port, and so depends on the layout key() writes.
    return k.erase(1, 2);
}

namespace {

constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kMaxHostName = 253;

// A name or literal is looked up only when it could be one: a colon means an
// IPv6 literal, and names hold letters, digits, '-', '_' and '.'.
int check_host(const char* host) {
    const std::size_t n = std::strlen(host);
    // Text with a colon may have up to 269 characters; without one, the check after the loop holds
    // it to 253.
    if (n > kMaxHostName + 16) return VLS_ER_INVALID_ARG;
    const bool v6 = std::strchr(host, ':') != nullptr;
    for (const char* c = host; *c; ++c) {
        const auto u = static_cast<unsigned char>(*c);
        const bool name_char = std::isalnum(u) || u == '-' || u == '_' || u == '.';
        if (!name_char && !(v6 && (u == ':' || u == '%'))) return VLS_ER_INVALID_ARG;
    }
    if (!v6 && n > kMaxHostName) return VLS_ER_INVALID_ARG;
    return 0;
}

// Adds up to kMaxAddresses distinct IPv4 and IPv6 addresses of the host to
// *out, with the port; 0, or the result that tells why there are none.
int lookup(const char* host, unsigned short port, bool passive, std::vector<Address>* out) {
    if (int r = check_host(host)) return r;
    const bool v6_literal = std::strchr(host, ':') != nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming the socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    // With AI_NUMERICHOST, text with a colon is only parsed, never looked up on the network.
    hints.ai_flags = (passive ? AI_PASSIVE : 0) | (v6_literal ? AI_NUMERICHOST : 0);
    addrinfo* res = nullptr;
    const int e = getaddrinfo(host, nullptr, &hints, &res);
    if (e != 0) {
        if (v6_literal) return VLS_ER_INVALID_ARG;  // a malformed literal
        if (e == EAI_NONAME || e == EAI_AGAIN || e == EAI_FAIL
#ifdef EAI_NODATA
            || e == EAI_NODATA
#endif
        )
            return VLS_ER_HOST_NOT_FOUND;
        return e == EAI_MEMORY || e == EAI_SYSTEM ? VLS_ER_SYSTEM : VLS_ER_INVALID_ARG;
    }
    // The limit counts kept addresses, not resolver entries: duplicates and other families are
    // skipped without using up one of the 8.
    for (addrinfo* ai = res; ai && out->size() < kMaxAddresses; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address a;
        std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
        a.len = static_cast<socklen_t>(ai->ai_addrlen);
        a.set_port(port);
        const bool dup = std::any_of(out->begin(), out->end(),
                                     [&](const Address& b) { return b.key() == a.key(); });
        if (!dup) out->push_back(a);
    }
    freeaddrinfo(res);
    return out->empty() ? VLS_ER_HOST_NOT_FOUND : 0;
}

}  // namespace

int resolve_bind(const char* host, unsigned short port, Address* out) {
    *out = Address{};
    if (!host || !*host) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out->ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        out->len = sizeof(sockaddr_in);
        return 0;
    }
    std::vector<Address> all;
    // On success lookup() leaves at least one address, which all.front() below relies on.
    if (int r = lookup(host, port, true, &all)) return r;
    // One socket binds one address: a name's first IPv4 one, else its first IPv6 one.
    const auto v4 = std::find_if(all.begin(), all.end(),
                                 [](const Address& a) { return a.family() == AF_INET; });
    *out = v4 != all.end() ? *v4 : all.front();
    return 0;
}

int resolve_connect(const char* host, unsigned short port, std::vector<Address>* out) {
    out->clear();
    if (port == 0) return VLS_ER_INVALID_ARG;
    if (!*host) host = "0.0.0.0";
    if (int r = lookup(host, port, false, out)) return r;
    for (Address& a : *out) {
        if (!a.is_any()) continue;
        if (a.family() == AF_INET)
            reinterpret_cast<sockaddr_in*>(&a.ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else
            reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_addr = in6addr_loopback;
    }
    return 0;
}

int new_udp_socket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fd;
    tune_socket(fd);
    // A listener on "::" serves IPv4 peers too, whatever the system default.
    if (family == AF_INET6) {
        // The option has to be changed before the socket is bound, and binding is left to the
        // caller.
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    return fd;
}

}  // namespace vls
