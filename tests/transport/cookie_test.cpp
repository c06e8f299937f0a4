// The listener's cookie: the keyed function against its published reference
// values, and what a cookie is valid for.
#include "cookie.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vls::CookieJar;
using vls::wire::kCookieLen;

struct SipCase {
    std::size_t len;  // message bytes 0, 1, ..., len - 1 under key bytes 0..15
    const char* hex;  // the 16 output bytes
};

// Lengths around the 8-byte blocks: empty, partial, whole, whole plus partial.
const SipCase kSip[] = {
    {0, "a3817f04ba25a8e66df67214c7550293"},  {1, "da87c1d86b99af44347659119b22fc45"},
    {7, "a1f1ebbed8dbc153c0b84aa61ff08239"},  {8, "3b62a9ba6258f5610f83e264f31497b4"},
    {15, "5493e99933b0a8117e08ec0f97cfc3d9"}, {16, "6ee2a4ca67b054bbfd3315bf85230577"},
    {39, "528a5bb93baf2c9c4473cce5d0d22bd9"}, {63, "5150d1772f50834a503e069a973fbd7c"},
};

// Writes the high half of each byte first, so the byte 0xa3 becomes "a3", the digit order used in
// kSip.
std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

TEST(Cookie, SipHashMatchesTheReferenceValues) {
    // Each message is a prefix of the same counting bytes, so one buffer serves every case; its 64
    // bytes cover the longest, which takes 63.
    unsigned char key[vls::kSipKeyLen], msg[64];
    for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i);
    for (unsigned i = 0; i < sizeof msg; ++i) msg[i] = static_cast<unsigned char>(i);
    for (const SipCase& c : kSip) {
        unsigned char out[vls::kSipOutLen];
        vls::siphash24_128(key, msg, c.len, out);
        EXPECT_EQ(hex(out, sizeof out), c.hex) << c.len << " bytes";
    }
}

TEST(Cookie, ValidOnlyForItsPeerNonceAndWindows) {
    constexpr int64_t w = CookieJar::kWindowUs;
    // The explicit length of 7 is needed because the address contains zero bytes: built from the
    // literal alone, the string would end before the first of them.
    const std::string peer = std::string("\x02\x13\x88\x7f\x00\x00\x01", 7);
    // This is the middle of window 1000. The cookie holds through windows 1000 and 1001, so 1002 *
    // w - 1 is the last accepted microsecond and 1002 * w the first refused; 1000 * w - 1 lies in
    // window 999 and is refused as too early.
    const int64_t made_at = 1000 * w + w / 2;
    CookieJar jar;
    char cookie[kCookieLen];
    jar.make(peer, 42, made_at, cookie);
    char flipped[kCookieLen];
    std::memcpy(flipped, cookie, kCookieLen);
    // Changing the last byte shows that the comparison runs to the very end of the cookie.
    flipped[kCookieLen - 1] ^= 1;
    const struct {
        const char* name;
        std::string peer;
        uint64_t nonce;
        int64_t now;
        const char* cookie;
        bool valid;
    } cases[] = {
        {"at once", peer, 42, made_at, cookie, true},
        {"start of the next window", peer, 42, 1001 * w, cookie, true},
        {"end of the next window", peer, 42, 1002 * w - 1, cookie, true},
        {"two windows on", peer, 42, 1002 * w, cookie, false},
        {"the window before", peer, 42, 1000 * w - 1, cookie, false},
        {"another port", std::string("\x02\x13\x89\x7f\x00\x00\x01", 7), 42, made_at, cookie,
         false},
        {"another nonce", peer, 43, made_at, cookie, false},
        {"one bit changed", peer, 42, made_at, flipped, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jar.check(c.peer, c.nonce, c.now, c.cookie), c.valid) << c.name;
    // Peer, nonce and time all match here, so only the second jar's own key can make the check
    // fail.
    CookieJar other;
    EXPECT_FALSE(other.check(peer, 42, made_at, cookie)) << "each listener draws its own key";
}

}  // namespace
