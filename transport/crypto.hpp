// Every cryptographic step of the UDP transport, on libsodium primitives.
#pragma once

#include <cstdint>
#include <string>

#include "udp_wire.hpp"

namespace vls {

// False when libsodium cannot start (no usable random source).
bool crypto_ready();

// Stateless cookies: a keyed MAC of the peer's address, its nonce and the time
// window, so that the listener recognises its own answer without remembering it.
class CookieJar {
  public:
    static constexpr int64_t kWindowUs = 10'000'000;

    CookieJar();  // a fresh random key
    ~CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    void make(const std::string& peer, uint64_t nonce, int64_t now_us, char out[wire::kCookieLen]) const;
    // Valid in the window it was made in and the next one.
    bool check(const std::string& peer, uint64_t nonce, int64_t now_us, const char* cookie) const;

  private:
    void mac(const std::string& peer, uint64_t nonce, int64_t window, char out[wire::kCookieLen]) const;
    unsigned char key_[32];
};

}  // namespace vls
