// The listener's cookies: SipHash-2-4 with its 128-bit output, and the jar
// that keys it.
#include "cookie.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace vls {

namespace {

// x rotated left by b bits (0 < b < 64).
uint64_t rotl(uint64_t x, int b) {
    // b must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
    return (x << b) | (x >> (64 - b));
}

// The n (at most 8) bytes at p, little-endian.
uint64_t load_le(const unsigned char* p, std::size_t n) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

// Writes v as 8 bytes, little-endian.
void store_le(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// SipHash's four words of state.
struct SipState {
    uint64_t v0, v1, v2, v3;
    // n rounds of SipRound.
    void rounds(int n) {
        for (int i = 0; i < n; ++i) {
            v0 += v1;
            v1 = rotl(v1, 13);
            v1 ^= v0;
            v0 = rotl(v0, 32);
            v2 += v3;
            v3 = rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = rotl(v1, 17);
            v1 ^= v2;
            v2 = rotl(v2, 32);
        }
    }
    // Takes one message word in, with the 2 compression rounds.
    void absorb(uint64_t m) {
        v3 ^= m;
        rounds(2);
        v0 ^= m;
    }
    // The output word of the state.
    uint64_t sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Equal-time comparison: how long it takes does not tell how many bytes matched.
bool same(const char* a, const char* b, std::size_t n) {
    unsigned char d = 0;
    for (std::size_t i = 0; i < n; ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

}  // namespace

void siphash24_128(const unsigned char key[kSipKeyLen], const void* msg, std::size_t len,
                   unsigned char out[kSipOutLen]) {
    const uint64_t k0 = load_le(key, 8), k1 = load_le(key + 8, 8);
    SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1 ^ 0xee,
               0x6c7967656e657261ULL ^ k0, 0x7465646279746573ULL ^ k1};
    const auto* p = static_cast<const unsigned char*>(msg);
    const std::size_t whole = len - len % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8));
    // This block is absorbed even when no bytes are left over. At most 7 are, so the top byte is
    // free for the length modulo 256: 39 bytes give four whole blocks, then 7 bytes with 39 above
    // them.
    s.absorb(load_le(p + whole, len % 8) | (uint64_t{len & 0xff} << 56));
    s.v2 ^= 0xee;
    s.rounds(4);
    store_le(out, s.sum());
    s.v1 ^= 0xdd;
    s.rounds(4);
    store_le(out + 8, s.sum());
}

CookieJar::CookieJar() {
    std::random_device rd;
    for (std::size_t i = 0; i < sizeof key_; i += 4) {
        const uint32_t r = rd();
        std::memcpy(key_ + i, &r, 4);
    }
}

CookieJar::~CookieJar() {
    // Through a volatile pointer, so that the store is not dropped as dead.
    volatile unsigned char* k = key_;
    for (std::size_t i = 0; i < sizeof key_; ++i) k[i] = 0;
}

void CookieJar::mac(const std::string& peer, uint64_t nonce, int64_t window,
                    char out[wire::kCookieLen]) const {
    // Address keys are at most 23 bytes; the cap only keeps the buffer fixed.
    unsigned char msg[64];
    // Window and nonce take 16 bytes, which leaves 48 for the address: a 23-byte one gives n = 39.
    const std::size_t n = 16 + std::min(peer.size(), sizeof msg - 16);
    wire::put_u64(reinterpret_cast<char*>(msg), static_cast<uint64_t>(window));
    wire::put_u64(reinterpret_cast<char*>(msg) + 8, nonce);
    std::memcpy(msg + 16, peer.data(), n - 16);
    siphash24_128(key_, msg, n, reinterpret_cast<unsigned char*>(out));
}

void CookieJar::make(const std::string& peer, uint64_t nonce, int64_t now_us,
                     char out[wire::kCookieLen]) const {
    mac(peer, nonce, now_us / kWindowUs, out);
}

bool CookieJar::check(const std::string& peer, uint64_t nonce, int64_t now_us,
                      const char* cookie) const {
    const int64_t w = now_us / kWindowUs;
    // A cookie made at 19,999,999 us belongs to window 1 and passes until 29,999,999, when w - 1
    // is still 1; at 30,000,000 w is 3 and it fails.
    for (int64_t cand : {w, w - 1}) {
        char want[wire::kCookieLen];
        mac(peer, nonce, cand, want);
        if (same(want, cookie, wire::kCookieLen)) return true;
    }
    return false;
}

}  // namespace vls
