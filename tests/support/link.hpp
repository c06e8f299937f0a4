// The kinds of link an integration case runs over: an in-process session pair,
// UDP on loopback within this process, and UDP on loopback to a peer process
// that runs the library's other side (tests/support/link_peer.cpp); each UDP kind
// also sealed, with a passphrase.
#pragma once

#include <string>
#include <vector>

#include "vidlane/vidlane_session.h"

#ifndef VLS_ENCRYPTION
#error "VLS_ENCRYPTION (0 or 1) comes from tests/CMakeLists.txt"
#endif

// Skips a case over a sealed kind when the transport is built without encryption.
#define VIDLANE_SKIP_UNSEALABLE(kind)                       \
    if (::vidlane::test::isSealed(kind) && !VLS_ENCRYPTION) \
    GTEST_SKIP() << "the transport is built without encryption"

namespace vidlane::test {

enum class LinkKind { Pair, Udp, UdpProcess, UdpSealed, UdpProcessSealed };

const char* linkName(LinkKind kind);

inline bool isProcess(LinkKind kind) {
    return kind == LinkKind::UdpProcess || kind == LinkKind::UdpProcessSealed;
}
inline bool isSealed(LinkKind kind) {
    return kind == LinkKind::UdpSealed || kind == LinkKind::UdpProcessSealed;
}

// A fresh random passphrase for one sealed link.
std::string linkPassphrase();

// UDP options for a sealed link: both ends must agree, the peer process included.
// The cheapest hash the transport takes, so that every connect stays quick.
inline vls_udp_options sealedOptions(const char* passphrase) {
    vls_udp_options o;
    vls_udp_options_init(&o);
    o.passphrase = passphrase;
    o.kdf_ops = 1;
    o.kdf_mem_kib = 8;
    return o;
}

// Every kind, and the kinds whose both ends live in this process.
inline const std::vector<LinkKind>& allLinks() {
    static const std::vector<LinkKind> kinds{LinkKind::Pair, LinkKind::Udp, LinkKind::UdpProcess};
    return kinds;
}
inline const std::vector<LinkKind>& localLinks() {
    static const std::vector<LinkKind> kinds{LinkKind::Pair, LinkKind::Udp};
    return kinds;
}
// The same with the sealed kinds, for the main paths; soaks keep to the plain ones.
inline const std::vector<LinkKind>& allLinksSealed() {
    static const std::vector<LinkKind> kinds{LinkKind::Pair, LinkKind::Udp, LinkKind::UdpProcess,
                                             LinkKind::UdpSealed, LinkKind::UdpProcessSealed};
    return kinds;
}
inline const std::vector<LinkKind>& localLinksSealed() {
    static const std::vector<LinkKind> kinds{LinkKind::Pair, LinkKind::Udp, LinkKind::UdpSealed};
    return kinds;
}

// Two connected sessions in this process (Pair, Udp or UdpSealed): what one writes on a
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
