#include "crypto.hpp"

#include <sodium.h>

#include <algorithm>

namespace vls {

bool crypto_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

CookieJar::CookieJar() {
    static_assert(sizeof key_ == crypto_auth_KEYBYTES);
    crypto_auth_keygen(key_);
}

CookieJar::~CookieJar() { sodium_memzero(key_, sizeof key_); }

void CookieJar::mac(const std::string& peer, uint64_t nonce, int64_t window,
                    char out[wire::kCookieLen]) const {
    unsigned char msg[64];
    const std::size_t n = 16 + std::min(peer.size(), sizeof msg - 16);
    wire::put_u64(reinterpret_cast<char*>(msg), static_cast<uint64_t>(window));
    wire::put_u64(reinterpret_cast<char*>(msg) + 8, nonce);
    std::memcpy(msg + 16, peer.data(), n - 16);
    unsigned char full[crypto_auth_BYTES];
    crypto_auth(full, msg, n, key_);
    std::memcpy(out, full, wire::kCookieLen);
}

void CookieJar::make(const std::string& peer, uint64_t nonce, int64_t now_us,
                     char out[wire::kCookieLen]) const {
    mac(peer, nonce, now_us / kWindowUs, out);
}

bool CookieJar::check(const std::string& peer, uint64_t nonce, int64_t now_us,
                      const char* cookie) const {
    const int64_t w = now_us / kWindowUs;
    for (int64_t cand : {w, w - 1}) {
        char want[wire::kCookieLen];
        mac(peer, nonce, cand, want);
        if (sodium_memcmp(want, cookie, wire::kCookieLen) == 0) return true;
    }
    return false;
}

}  // namespace vls
