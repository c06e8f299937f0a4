// UDP listeners and connectors on IPv4, IPv6 and names, and the results that
// tell a name without an address from an argument that cannot be one.
#include <netdb.h>

#include <iterator>
#include <set>
#include <thread>

#include "helpers.hpp"

using namespace vls_test;

namespace {

constexpr int kCap = 1304;

// One row of the link test: the address the listener binds and the one the connector is given,
// which may differ in form or family.
struct LinkCase {
    const char* name;
    const char* listen;
    const char* connect;
};

class UdpAddresses : public ::testing::TestWithParam<LinkCase> {};

// Opens a listener, connects, accepts, then sends one datagram each way. An ASSERT that fails
// leaves at once, without the closing calls at the end.
TEST_P(UdpAddresses, ConnectAcceptAndExchange) {
    const LinkCase& c = GetParam();
    int l = -1;
    unsigned short port = 0;
    // Port 0 lets the system choose a free port, which comes back in port for the connector to
    // use.
    ASSERT_EQ(vls_udp_listener_open(c.listen, 0, &l, &port), 0);
    ASSERT_NE(port, 0);
    int client = -1, server = -1;
    // Connect and accept run one after the other on this thread, so the listener has to answer the
    // connector before anyone calls accept.
    ASSERT_EQ(vls_udp_connect(c.connect, port, 5000, &client), 0);
    ASSERT_EQ(vls_udp_accept(l, 5000, &server), 0);
    char buf[kCap];
    const auto d = payload(3, 7, 300);
    ASSERT_EQ(write_dg(client, d, 2), 300);
    ASSERT_EQ(NEBU_Session_Read(server, buf, kCap, 5000, 2), 300);
    EXPECT_EQ(index_of(buf), 7u);
    // The reply uses channel 3 where the request used 2, so each direction is checked on its own
    // channel.
    ASSERT_EQ(write_dg(server, d, 3), 300);
    ASSERT_EQ(NEBU_Session_Read(client, buf, kCap, 5000, 3), 300);
    vls_close(client);
    vls_close(server);
    vls_udp_listener_close(l);
}

// The name field becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Links, UdpAddresses,
                         ::testing::Values(LinkCase{"v4", "127.0.0.1", "127.0.0.1"},
                                           LinkCase{"v4_name", "127.0.0.1", "localhost"},
                                           LinkCase{"v4_any", "", "0.0.0.0"},
                                           LinkCase{"v6", "::1", "::1"},
                                           LinkCase{"v6_any", "::", "::"},
                                           LinkCase{"dual_stack_v4_peer", "::", "127.0.0.1"},
                                           LinkCase{"name_listener", "localhost", "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Connecting and listening have separate expected results because a host or port can be wrong for
// one and fine for the other.
struct BadCase {
    const char* name;
    const char* host;
    unsigned short port;
    int connect_result;
    int listen_result;
};

class UdpBadAddresses : public ::testing::TestWithParam<BadCase> {};

TEST_P(UdpBadAddresses, DistinctResults) {
    const BadCase& c = GetParam();
    int sid = -1, l = -1;
    // The 200 ms limit sets how long the cases take in which nobody answers. The row's port is
    // used here only; the listener below asks for port 0.
    EXPECT_EQ(vls_udp_connect(c.host, c.port, 200, &sid), c.connect_result);
    const int r = vls_udp_listener_open(c.host, 0, &l, nullptr);
    EXPECT_EQ(r, c.listen_result);
    if (r == 0) vls_udp_listener_close(l);
    EXPECT_STRNE(vls_strerror(c.connect_result), "");
}

// Names under the invalid top-level domain are reserved and never resolve. Port 0 is refused for a
// connector, while a listener reads it as a free choice, hence the 0 in that row.
INSTANTIATE_TEST_SUITE_P(
    Results, UdpBadAddresses,
    ::testing::Values(
        BadCase{"unknown_name", "no.such.host.invalid", 9, VLS_ER_HOST_NOT_FOUND,
                VLS_ER_HOST_NOT_FOUND},
        BadCase{"malformed_v6", "::1::2", 9, VLS_ER_INVALID_ARG, VLS_ER_INVALID_ARG},
        BadCase{"space_in_name", "bad host", 9, VLS_ER_INVALID_ARG, VLS_ER_INVALID_ARG},
        BadCase{"path_as_name", "../etc", 9, VLS_ER_INVALID_ARG, VLS_ER_INVALID_ARG},
        BadCase{"connect_port_zero", "127.0.0.1", 0, VLS_ER_INVALID_ARG, 0},
        BadCase{"nobody_there", "::1", 9, NEBU_ER_TIMEOUT, 0},
        BadCase{"not_a_local_address", "192.0.2.1", 9, NEBU_ER_TIMEOUT, VLS_ER_SYSTEM}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks all answers for the name and tells whether both families are among them. A failed lookup
// counts as no, and leaves no list to free.
bool has_both_families(const char* name) {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list each address once per type. The family stays
    // unspecified, so both kinds are returned.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
    bool v4 = false, v6 = false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        v4 |= ai->ai_family == AF_INET;
        v6 |= ai->ai_family == AF_INET6;
    }
    freeaddrinfo(res);
    return v4 && v6;
}

// A name with an IPv6 and an IPv4 address reaches a dual-stack listener both
// ways; the connector follows the first answer only, so one session is made.
TEST(UdpAddresses, NameOfBothFamiliesMakesOneSession) {
    // Whether localhost has both families depends on the machine's name setup, so the test is
    // skipped where it has one.
    if (!has_both_families("localhost")) GTEST_SKIP() << "localhost has one family here";
    int l = -1, client = -1, server = -1;
    unsigned short port = 0;
    ASSERT_EQ(vls_udp_listener_open("::", 0, &l, &port), 0);
    ASSERT_EQ(vls_udp_connect("localhost", port, 5000, &client), 0);
    ASSERT_EQ(vls_udp_accept(l, 5000, &server), 0);
    // A second session, made through the other address, would show up here or in the session count
    // below.
    EXPECT_EQ(vls_udp_accept(l, 300, &server), NEBU_ER_TIMEOUT);
    vls_listener_stats st{};
    ASSERT_EQ(vls_udp_listener_stats(l, &st), 0);
    EXPECT_EQ(st.sessions, 1u);
    vls_close(client);
    vls_close(server);
    vls_udp_listener_close(l);
}

TEST(UdpAddresses, ResultTextsAreDistinct) {
    const int codes[] = {VLS_ER_TIMEOUT,          VLS_ER_INVALID_SID,
                         VLS_ER_CLOSED_BY_REMOTE, VLS_ER_REMOTE_TIMEOUT,
                         VLS_ER_INVALID_ARG,      VLS_ER_SYSTEM,
                         VLS_ER_HOST_NOT_FOUND,   VLS_ER_BUSY,
                         VLS_ER_PASSPHRASE,       VLS_ER_ENCRYPTION_MISMATCH,
                         VLS_ER_KDF_PARAMS,       VLS_ER_NO_ENCRYPTION};
    // Equal texts collapse into one entry, so the set reaches the 12 codes listed only if no two
    // share a text.
    std::set<std::string> texts;
    for (int c : codes) {
        EXPECT_STRNE(vls_strerror(c), "") << c;
        texts.insert(vls_strerror(c));
    }
    EXPECT_EQ(texts.size(), std::size(codes));
    // Success and unknown codes both give an empty text, which is why each real code is checked
    // above for a text that is not empty.
    EXPECT_STREQ(vls_strerror(0), "");
    EXPECT_STREQ(vls_strerror(-9999), "");
}

}  // namespace
