#include "support/link.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "vidlane/vidlane_session.h"

namespace vidlane::test {

const char* linkName(LinkKind kind) {
    switch (kind) {
        case LinkKind::Pair:
            return "Pair";
        case LinkKind::Udp:
            return "Udp";
        case LinkKind::UdpProcess:
            return "UdpProcess";
        case LinkKind::UdpSealed:
            return "UdpSealed";
        case LinkKind::UdpProcessSealed:
            return "UdpProcessSealed";
    }
    return "?";
}

std::string linkPassphrase() {
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // Eight hex digits and the terminator; zero padding turns 0x2a into "0000002a", so four
        // words always give 32 characters.
        char word[9];
        std::snprintf(word, sizeof word, "%08x", rd());
        s += word;
    }
    return s;
}

Link::Link(LinkKind kind) : kind_(kind) {
    if (kind == LinkKind::Pair) {
        EXPECT_EQ(vls_pair_create(&server, &client), 0);
        return;
    }
    EXPECT_FALSE(isProcess(kind)) << "a link in this process is a pair or UDP";
    // The options keep only a pointer into this string, so it has to outlive both the accept and
    // the connect.
    const std::string passphrase = linkPassphrase();
    vls_udp_options plain;
    vls_udp_options_init(&plain);
    const vls_udp_options opts = isSealed(kind) ? sealedOptions(passphrase.c_str()) : plain;
    int listener = -1;
    unsigned short port = 0;
    // Port 0 leaves the choice of a free port to the system; the connector reads the result from
    // `port`.
    if (vls_udp_listener_open_opts("127.0.0.1", 0, &opts, &listener, &port) != 0) {
        ADD_FAILURE() << "no UDP listener on loopback";
        return;
    }
    // The connect waits for the listener's answer, which comes from accept.
    int connected = -1;
    std::thread connector(
        [&] { connected = vls_udp_connect_opts("127.0.0.1", port, 5000, &opts, &client); });
    const int accepted = vls_udp_accept(listener, 5000, &server);
    // The thread writes `connected` and `client` by reference, so it must finish before either is
    // read.
    connector.join();
    vls_udp_listener_close(listener);
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(connected, 0);
}

Link::~Link() {
    if (server >= 0) vls_close(server);
    if (client >= 0) vls_close(client);
}

}  // namespace vidlane::test
