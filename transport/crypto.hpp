// The sealed sessions of the UDP transport, on libsodium primitives. A build
// without libsodium (VLS_ENCRYPTION 0) keeps the option limits, so that options
// are checked alike in both builds, and refuses every passphrase.
#pragma once

#ifndef VLS_ENCRYPTION
#error "VLS_ENCRYPTION (0 or 1) comes from transport/CMakeLists.txt"
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "udp_wire.hpp"

namespace vls {

// Cost of the passphrase hash (Argon2id): passes and memory in KiB.
struct KdfParams {
    uint32_t ops = 2;
    uint32_t mem_kib = 64 * 1024;
};
// The least the hash takes (Argon2id's own minimum), and what a connector accepts
// from a listener at most, so that no listener can make it spend unbounded time
// or memory.
constexpr uint32_t kKdfMinOps = 1;
constexpr uint32_t kKdfMinMemKib = 8;
constexpr uint32_t kKdfMaxOps = 10;
constexpr uint32_t kKdfMaxMemKib = 1024 * 1024;
// Whether the cost is within what the hash takes and what a connector accepts at most.
constexpr bool kdf_params_valid(const KdfParams& p) {
    return p.ops >= kKdfMinOps && p.ops <= kKdfMaxOps && p.mem_kib >= kKdfMinMemKib &&
           p.mem_kib <= kKdfMaxMemKib;
}
// What a connector hashes at by default at most: twice the default passes and
// four times its memory, so that a forged COOKIE costs it little.
constexpr KdfParams kKdfDefaultLimit{4, 256 * 1024};
// Whether a connector that wants at least `least` and at most `most` (never
// less than `least`) hashes at the cost a listener announced.
constexpr bool kdf_acceptable(const KdfParams& offered, const KdfParams& least,
                              const KdfParams& most) {
    return kdf_params_valid(offered) && offered.ops >= least.ops &&
           offered.mem_kib >= least.mem_kib && offered.ops <= std::max(most.ops, least.ops) &&
           offered.mem_kib <= std::max(most.mem_kib, least.mem_kib);
}

// 0 when this end can seal sessions; VLS_ER_NO_ENCRYPTION when the transport is
// built without libsodium, VLS_ER_SYSTEM when libsodium cannot start (no usable
// random source).
#if VLS_ENCRYPTION
int sealing_ready();

using Key = unsigned char[32];

// What the connector's proof in HELLO_COOKIE covers: its nonce and key share,
// and everything the listener chose for this handshake. The cookie binds the
// peer's address and port, the time window and the listener's run (its cookie
// key); the salt and cost are in the master key already.
struct HelloTranscript {
    uint64_t nonce;
    const char* cookie;       // wire::kCookieLen bytes, as the listener sent them
    uint8_t listener_flags;   // the COOKIE's flags
    uint8_t connector_flags;  // the HELLO_COOKIE's flags
    const char* key_share;    // wire::kRandomLen bytes: the connector's public key
};

// The key both ends derive from the passphrase and the listener's salt; the
// session keys come from it and a fresh key exchange.
class MasterKey {
  public:
    MasterKey() = default;
    ~MasterKey();
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;

    // The slow step. False when the hash cannot run (memory).
    bool derive(const char* passphrase, std::size_t len, const char salt[wire::kSaltLen],
                const KdfParams& p);
    // The proof a connector sends in its HELLO_COOKIE: a MAC of the transcript.
    void hello_proof(const HelloTranscript& t, char out[wire::kProofLen]) const;
    // Whether proof is the one hello_proof makes for t (compared in constant time).
    bool check_hello_proof(const HelloTranscript& t, const char proof[wire::kProofLen]) const;

    Key k{};
    bool set = false;
};

// An ephemeral key-exchange pair (one per handshake).
struct KxPair {
    KxPair();
    ~KxPair();
    KxPair(const KxPair&) = delete;
    KxPair& operator=(const KxPair&) = delete;
    unsigned char pk[32];
    unsigned char sk[32];
};

// Keys of one session, as one end sees them.
struct SessionKeys {
    ~SessionKeys();
    Key tx{}, rx{}, ack{};
};

// Both ends: the key exchange result mixed with the master key and the
// handshake's nonce and public keys. False when the peer's public key is unusable.
bool session_keys(const MasterKey& mk, bool client, const KxPair& mine, const char peer_pk[32],
                  uint64_t nonce, SessionKeys* out);
// The listener's proof in HELLO_ACK, under the session's ack key.
void ack_proof(const SessionKeys& k, uint64_t nonce, const char client_pk[32],
               const char server_pk[32], char out[wire::kProofLen]);
// Whether proof is the one ack_proof makes (compared in constant time).
bool check_ack_proof(const SessionKeys& k, uint64_t nonce, const char client_pk[32],
                     const char server_pk[32], const char proof[wire::kProofLen]);

// Fills n bytes at p from the system's random source.
void random_bytes(void* p, std::size_t n);

// Seals and opens the datagrams of one session. A sealed datagram is
//   header 8 | counter 8 | ciphertext | tag 16
// with header and counter authenticated as associated data; the counter is the
// AEAD nonce and rises by one per datagram sent. The receiver accepts each
// counter once, within a window of kWindow below the highest it has accepted.
class Sealer {
  public:
    static constexpr uint64_t kWindow = 1024;
    enum : int { kForged = -1, kReplayed = -2, kTooOld = -3 };

    explicit Sealer(const SessionKeys& k);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // out: header already written at out[0..8); payload len bytes. Returns the
    // datagram's length. Any thread.
    int seal(char* out, const char* payload, int len);
    // Authenticates and decrypts in (n bytes) into out (room for n bytes);
    // returns the payload length, kForged, kReplayed or kTooOld (below the
    // window). One thread at a time.
    int open(const char* in, int n, char* out);

  private:
    int check(uint64_t c) const;  // 0, kReplayed or kTooOld
    void mark(uint64_t c);        // counter c accepted: the window moves up to it

    Key tx_{}, rx_{};
    std::atomic<uint64_t> next_{0};
    bool any_ = false;
    uint64_t top_ = 0;
    uint64_t bits_[kWindow / 64] = {};  // bit (c % kWindow): counter c accepted
};

#else

inline int sealing_ready() {
    return VLS_ER_NO_ENCRYPTION;
}

// Without libsodium no Sealer can be made (sealing_ready() refuses every
// passphrase first), so a session never has one; the type keeps the plain
// session's code the same in both builds. Its calls are never reached.
class Sealer {
  public:
    enum : int { kForged = -1, kReplayed = -2, kTooOld = -3 };
    Sealer() = delete;
    int seal(char*, const char*, int) { return kForged; }
    int open(const char*, int, char*) { return kForged; }
};

#endif

}  // namespace vls
