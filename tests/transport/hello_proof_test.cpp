// The connector's proof in HELLO_COOKIE: it holds only for the handshake it was
// made in, so that a recorded one is worth nothing elsewhere.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cookie.hpp"
#include "crypto.hpp"

#if VLS_ENCRYPTION

namespace {

using vls::CookieJar;
using vls::HelloTranscript;
using vls::MasterKey;
using namespace vls::wire;

// The passphrase is the same in every derivation here, so the keys mk and other_salt can differ
// through their salt alone.
constexpr const char* kPass = "correct horse battery staple";
const vls::KdfParams kCheap{1, 64};

// Fills the whole salt with one repeated byte, so calls with different salt_byte values give
// different salts while passphrase and cost stay equal. The result is the derivation's own success
// flag.
bool derive(MasterKey& mk, char salt_byte) {
    char salt[kSaltLen];
    std::memset(salt, salt_byte, sizeof salt);
    return mk.derive(kPass, std::strlen(kPass), salt, kCheap);
}

// One listener run makes a cookie for a peer; the proof made with it is checked
// against what another peer, window, run, flag or key share would give.
TEST(HelloProof, HoldsOnlyForTheCookieFlagsAndKeyItWasMadeWith) {
    ASSERT_EQ(vls::sealing_ready(), 0);
    MasterKey mk, other_salt;
    ASSERT_TRUE(derive(mk, 1));
    ASSERT_TRUE(derive(other_salt, 2));
    constexpr int64_t w = CookieJar::kWindowUs;
    // The middle of a window is chosen so that at + 1 still lies in the same window while at + w
    // lies in the next. From the last microsecond of a window, at + 1 would already cross over and
    // the second case would fail.
    const int64_t at = 1000 * w + w / 2;
    // The explicit length 7 is needed because the bytes contain zeros. Built from the bare
    // literals, peer and other_host would both stop after four bytes and be equal, since they
    // differ only in the last one.
    const std::string peer("\x02\x13\x88\x7f\x00\x00\x01", 7);
    const std::string other_port("\x02\x13\x89\x7f\x00\x00\x01", 7);
    const std::string other_host("\x02\x13\x88\x7f\x00\x00\x02", 7);
    // Two jars get the same peer, nonce and time in the "another listener run" case, which leaves
    // the jar itself as the only difference between the cookies.
    CookieJar run, next_run;
    // Makes a cookie for nonce 42. The string is sized to kCookieLen beforehand because make gets
    // only a pointer to write through.
    const auto cookie = [](const CookieJar& jar, const std::string& who, int64_t now) {
        std::string c(kCookieLen, '\0');
        jar.make(who, 42, now, c.data());
        return c;
    };
    const std::string made = cookie(run, peer, at);
    char share[kRandomLen], other_share[kRandomLen];
    std::memset(share, 0x33, sizeof share);
    std::memset(other_share, 0x34, sizeof other_share);
    char proof[kProofLen];
    // Made once from the unchanged values; every case below checks this one proof against its own
    // transcript and key.
    mk.hello_proof(HelloTranscript{42, made.data(), kFlagEncrypted, kFlagEncrypted, share}, proof);

    // Each row after the second changes a single input. The cookie is owned by the row, so the
    // pointer the transcript takes from it stays valid during the check, while share and key only
    // refer to the locals above.
    const struct {
        const char* name;
        std::string cookie;
        uint64_t nonce;
        uint8_t listener_flags, connector_flags;
        const char* share;
        const MasterKey& key;
        bool holds;
    } cases[] = {
        {"as made", made, 42, kFlagEncrypted, kFlagEncrypted, share, mk, true},
        {"the same cookie made again", cookie(run, peer, at + 1), 42, kFlagEncrypted,
         kFlagEncrypted, share, mk, true},
        {"another port's cookie", cookie(run, other_port, at), 42, kFlagEncrypted, kFlagEncrypted,
         share, mk, false},
        {"another host's cookie", cookie(run, other_host, at), 42, kFlagEncrypted, kFlagEncrypted,
         share, mk, false},
        {"the next window's cookie", cookie(run, peer, at + w), 42, kFlagEncrypted, kFlagEncrypted,
         share, mk, false},
        {"a later window's cookie", cookie(run, peer, at + 5 * w), 42, kFlagEncrypted,
         kFlagEncrypted, share, mk, false},
        {"another listener run's cookie", cookie(next_run, peer, at), 42, kFlagEncrypted,
         kFlagEncrypted, share, mk, false},
        {"another nonce", made, 43, kFlagEncrypted, kFlagEncrypted, share, mk, false},
        {"the listener's flags changed", made, 42, kFlagEncrypted | 2, kFlagEncrypted, share, mk,
         false},
        {"the connector's flags changed", made, 42, kFlagEncrypted, kFlagEncrypted | 2, share, mk,
         false},
        {"another key share", made, 42, kFlagEncrypted, kFlagEncrypted, other_share, mk, false},
        {"another salt", made, 42, kFlagEncrypted, kFlagEncrypted, share, other_salt, false},
    };
    for (const auto& c : cases) {
        const HelloTranscript t{c.nonce, c.cookie.data(), c.listener_flags, c.connector_flags,
                                c.share};
        EXPECT_EQ(c.key.check_hello_proof(t, proof), c.holds) << c.name;
    }
}

}  // namespace

#else

// Keeps the test's name in a build without encryption, where it shows up as skipped instead of
// disappearing.
TEST(HelloProof, HoldsOnlyForTheCookieFlagsAndKeyItWasMadeWith) {
    GTEST_SKIP() << "the transport is built without encryption";
}

#endif
