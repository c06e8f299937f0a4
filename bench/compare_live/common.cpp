/*
 * Gives the contenders their shared plumbing: a repeatable random sequence, CPU and memory
 * readings from /proc, and loopback UDP sockets. A contender opens its two ends with udpSocket and
 * then pairs them with meetThroughRelay, after which plain send and recv work on both. The receive
 * time-outs set there stay on the sockets, so later receive loops wake regularly.
 */
#include "compare_live/common.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace vidlane::bench {

// The caller holds the state, so equal seeds replay equal sequences.
uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::map<std::string, double> threadCpuSeconds() {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream stat(e.path() / "schedstat");  // time on a CPU in ns, first
        std::ifstream comm(e.path() / "comm");
        double ns = 0;
        std::string name;
        // A thread that exits between the listing and the reads is left out.
        if (!(stat >> ns) || !std::getline(comm, name)) continue;
        // The tid keeps threads with equal names apart.
        out[e.path().filename().string() + ":" + name] = ns * 1e-9;
    }
    return out;
}

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

int udpSocket(sockaddr_in* bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const int sz = kSocketBuf;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (bound) *bound = a;
    return fd;
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

bool meetThroughRelay(int sender, int receiver, unsigned short frontPort) {
    const sockaddr_in front = loopback(frontPort);
    connect(receiver, reinterpret_cast<const sockaddr*>(&front), sizeof front);
    timeval tv{0, 100000};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sender, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in peer{};
    bool havePeer = false;
    // Each try waits up to 100 ms for the sender to hear the hello, so 50 silent tries take about
    // 5 s.
    for (int i = 0; i < 50 && !havePeer; ++i) {
        (void)!send(receiver, "hi", 2, 0);
        char b[16];
        socklen_t len = sizeof peer;
        havePeer = recvfrom(sender, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer), &len) > 0;
    }
    if (havePeer) connect(sender, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return havePeer;
}

}  // namespace vidlane::bench
