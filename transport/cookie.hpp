// The listener's stateless cookies, in both builds of the transport: a keyed
// pseudo-random function of the peer's address, its nonce and the time window,
// so that the listener recognises its own answer without remembering it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "udp_wire.hpp"

namespace vls {

// SipHash-2-4 with its 128-bit output: a standard keyed PRF, fast enough to
// answer a flood of HELLOs, needing no library.
constexpr std::size_t kSipKeyLen = 16;
constexpr std::size_t kSipOutLen = 16;
void siphash24_128(const unsigned char key[kSipKeyLen], const void* msg, std::size_t len,
                   unsigned char out[kSipOutLen]);

class CookieJar {
  public:
    static constexpr int64_t kWindowUs = 10'000'000;

    CookieJar();  // a fresh random key; throws std::system_error without a random source
    ~CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // The cookie for the peer (Address::key()) and its nonce in the window of now_us.
    void make(const std::string& peer, uint64_t nonce, int64_t now_us,
              char out[wire::kCookieLen]) const;
    // Valid in the window it was made in and the next one.
    bool check(const std::string& peer, uint64_t nonce, int64_t now_us, const char* cookie) const;

  private:
    static_assert(wire::kCookieLen == kSipOutLen, "the cookie is the whole PRF output");
    // The keyed function of the window, the nonce and the peer.
    void mac(const std::string& peer, uint64_t nonce, int64_t window,
             char out[wire::kCookieLen]) const;
    unsigned char key_[kSipKeyLen];
};

}  // namespace vls
