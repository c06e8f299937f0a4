// Socket addresses of the UDP transport, IPv4 or IPv6, and host resolution.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace vls {

struct Address {
    sockaddr_storage ss{};
    socklen_t len = 0;

    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
    int family() const { return ss.ss_family; }
    // The port in host order; 0 for a family other than IPv4 and IPv6.
    unsigned short port() const;
    // Sets the port of an IPv4 or IPv6 address.
    void set_port(unsigned short p);
    // Whether the address is the any-address of its family.
    bool is_any() const;
    // Family, port and address bytes: equal exactly when the addresses are.
    std::string key() const;
    // The same without the port: one host.
    std::string host_key() const;
};

// Where a listener binds: null or "" is every IPv4 address, "::" every IPv6 and
// IPv4 address; otherwise a literal address or a name (its first IPv4 address,
// else its first IPv6 one). Returns 0, VLS_ER_INVALID_ARG (not a possible name
// or literal), VLS_ER_HOST_NOT_FOUND or VLS_ER_SYSTEM.
int resolve_bind(const char* host, unsigned short port, Address* out);
// Where a connector sends its HELLO: up to 8 addresses of the name, IPv6 and
// IPv4, in the resolver's order (a literal gives one). The any-address of either
// family stands for the loopback address of that family; port 0 is invalid.
int resolve_connect(const char* host, unsigned short port, std::vector<Address>* out);

// A UDP socket of the family with large buffers, or -1.
int new_udp_socket(int family);

}  // namespace vls
