// The other process of the UDP tests. Usage: udp_peer <mode> <port>
//   exchange: swap datagrams on channels 1 and 2 with the test, wait for an RT
//             estimate, close when told to on channel 3
//   silent:   announce itself on channel 0, then mute and wait to be killed
//   idle:     announce itself on channel 0, then wait to be stopped or killed
// With VLS_PEER_PASSPHRASE set it connects encrypted (at the tests' cheap
// passphrase cost). Exit code 0 on success; each failure has its own code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vidlane/vidlane_session.h"

namespace {

constexpr int kCount = 200;
constexpr int kCap = 1304;

void make(char* buf, unsigned tag, unsigned i) {
    std::memset(buf, static_cast<int>(i & 0xff), 100);
    std::memcpy(buf, &tag, 4);
    std::memcpy(buf + 4, &i, 4);
}

int fail(int code, const char* what, int r) {
    std::fprintf(stderr, "udp_peer: %s (%d)\n", what, r);
    return code;
}

int exchange(int sid) {
    char buf[kCap];
    for (unsigned i = 0; i < kCount; ++i)
        for (unsigned char ch : {1, 2}) {
            make(buf, ch, i);
            if (int r = NEBU_Session_Write(sid, buf, 100, ch); r != 100) return fail(3, "write", r);
        }
    for (unsigned char ch : {1, 2})
        for (unsigned i = 0; i < kCount; ++i) {
            const int r = NEBU_Session_Read(sid, buf, kCap, 5000, ch);
            if (r != 100) return fail(4, "read", r);
            unsigned tag, idx;
            std::memcpy(&tag, buf, 4);
            std::memcpy(&idx, buf + 4, 4);
            if (tag != 100u + ch || idx != i) return fail(5, "content", static_cast<int>(idx));
        }
    for (int t = 0; t < 100 && RT(sid, NEBU_RT_GUARD) == 0; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (RT(sid, NEBU_RT_GUARD) == 0) return fail(6, "no RT estimate", 0);
    const int r = NEBU_Session_Read(sid, buf, kCap, 10000, 3);
    if (r != 3 || std::memcmp(buf, "bye", 3) != 0) return fail(7, "bye", r);
    if (vls_close(sid) != 0) return fail(8, "close", 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int sid = -1;
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    vls_udp_options o;
    vls_udp_options_init(&o);
    o.passphrase = std::getenv("VLS_PEER_PASSPHRASE");
    o.kdf_ops = 1;
    o.kdf_mem_kib = 64;
    if (int r = vls_udp_connect_opts("localhost", port, 5000, &o, &sid); r != 0) return fail(9, "connect", r);
    vls_crypto_stats cs{};
    if (vls_get_crypto_stats(sid, &cs) != 0 || cs.encrypted != (o.passphrase ? 1 : 0))
        return fail(10, "encryption state", cs.encrypted);
    if (std::strcmp(argv[1], "exchange") == 0) return exchange(sid);
    if (NEBU_Session_Write(sid, "ready", 5, 0) != 5) return fail(3, "write", 0);
    if (std::strcmp(argv[1], "silent") == 0) vls_set_mute(sid, 1);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}
