// The kinds of link an integration case runs over: an in-process session pair,
// UDP on loopback within this process, and UDP on loopback to a peer process
// that runs the library's other side (tests/support/link_peer.cpp).
#pragma once

#include <string>
#include <vector>

namespace vidlane::test {

enum class LinkKind { Pair, Udp, UdpProcess };

const char* linkName(LinkKind kind);

// Every kind, and the kinds whose both ends live in this process.
inline const std::vector<LinkKind>& allLinks() {
    static const std::vector<LinkKind> kinds{LinkKind::Pair, LinkKind::Udp, LinkKind::UdpProcess};
    return kinds;
}
inline const std::vector<LinkKind>& localLinks() {
    static const std::vector<LinkKind> kinds{LinkKind::Pair, LinkKind::Udp};
    return kinds;
}

// Two connected sessions in this process (Pair or Udp): what one writes on a
// channel the other reads on it. Fault injection, forced results, mute and RT
// work on both kinds; a UDP end that closes tells its peer, as a pair does.
class Link {
public:
    explicit Link(LinkKind kind);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    LinkKind kind() const { return kind_; }
    bool ok() const { return server >= 0 && client >= 0; }

    int server = -1;
    int client = -1;

private:
    LinkKind kind_;
};

}  // namespace vidlane::test
