// The sealed sessions' keys, proofs and sealing, on libsodium.
#include "crypto.hpp"

#include <sodium.h>

#include <algorithm>

namespace vls {

// Turns a passphrase into a master key, proves knowledge of it in the handshake, and gives each
// session its own keys. MasterKey::derive comes first, since the hello proof and session_keys both
// start from its key. session_keys then mixes that key with a fresh key exchange into one key per
// direction and one for the listener's proof. Sealer copies the two direction keys and numbers
// each datagram it encrypts. Its open accepts a counter once, and moves its window only after
// decryption succeeds.
int sealing_ready() {
    // The static runs the start-up once, even with several threads calling. sodium_init returns 1
    // when the library was already started, so only a negative result is a failure.
    static const bool ok = sodium_init() >= 0;
    return ok ? 0 : VLS_ER_SYSTEM;
}

namespace {

// The bytes at p as libsodium takes them.
const unsigned char* u(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

// What the session keys and the listener's proof cover: nonce and both public keys.
std::size_t transcript(unsigned char* out, uint64_t nonce, const char* a, const char* b) {
    wire::put_u64(reinterpret_cast<char*>(out), nonce);
    // Callers must pass the client's key as a at both ends, or the two transcripts differ. The
    // fields have fixed widths, 8 + 32 + 32 = 72, so no lengths need to be hashed.
    std::memcpy(out + 8, a, 32);
    std::memcpy(out + 40, b, 32);
    return 72;
}

// out: a key from the master key, a label, a key-exchange result (32 bytes)
// and the transcript t (tn bytes).
void mix(Key out, const Key mk, const char* label, const unsigned char* kx, const unsigned char* t,
         std::size_t tn) {
    crypto_generichash_state st;
    // The master key is the hash's key, so the exchange result alone does not give the session
    // keys.
    crypto_generichash_init(&st, mk, 32, 32);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(label),
                              std::strlen(label));
    crypto_generichash_update(&st, kx, 32);
    crypto_generichash_update(&st, t, tn);
    crypto_generichash_final(&st, out, 32);
}

}  // namespace

// Ties the header's limits to the library's; its memory limit is in bytes, so 8 KiB is compared as
// 8192.
static_assert(kKdfMinOps == crypto_pwhash_argon2id_OPSLIMIT_MIN &&
              kKdfMinMemKib * 1024 == crypto_pwhash_argon2id_MEMLIMIT_MIN);

MasterKey::~MasterKey() {
    // Unlike a plain memset before destruction, this wipe may not be optimised away.
    sodium_memzero(k, sizeof k);
}

bool MasterKey::derive(const char* passphrase, std::size_t len, const char salt[wire::kSaltLen],
                       const KdfParams& p) {
    static_assert(wire::kSaltLen == crypto_pwhash_SALTBYTES);
    // The hash reports failure by a nonzero result. The other methods use k without looking at
    // set, so callers must heed the result first.
    set = crypto_pwhash(k, sizeof k, passphrase, len, u(salt), p.ops,
                        static_cast<std::size_t>(p.mem_kib) * 1024,
                        crypto_pwhash_ALG_ARGON2ID13) == 0;
    return set;
}

void MasterKey::hello_proof(const HelloTranscript& t, char out[wire::kProofLen]) const {
    static_assert(crypto_auth_BYTES == wire::kProofLen);
    Key hk;
    // A subkey keeps the proof's MAC apart from other uses of k. The context must be exactly 8
    // characters, and the same at both ends.
    crypto_kdf_derive_from_key(hk, sizeof hk, 1, "vlshello", k);
    // nonce 8 | cookie 16 | listener flags 1 | connector flags 1 | key share 32
    constexpr std::size_t kCookieAt = 8, kFlagsAt = kCookieAt + wire::kCookieLen,
                          kShareAt = kFlagsAt + 2;
    // The flags start at 8 + 16 = 24 and the key share at 26, so the MAC covers 58 bytes.
    unsigned char m[kShareAt + wire::kRandomLen];
    wire::put_u64(reinterpret_cast<char*>(m), t.nonce);
    std::memcpy(m + kCookieAt, t.cookie, wire::kCookieLen);
    m[kFlagsAt] = t.listener_flags;
    m[kFlagsAt + 1] = t.connector_flags;
    std::memcpy(m + kShareAt, t.key_share, wire::kRandomLen);
    crypto_auth(reinterpret_cast<unsigned char*>(out), m, sizeof m, hk);
    sodium_memzero(hk, sizeof hk);
}

bool MasterKey::check_hello_proof(const HelloTranscript& t,
                                  const char proof[wire::kProofLen]) const {
    char want[wire::kProofLen];
    // The proof is made afresh from this end's transcript, so a single differing flag bit makes it
    // fail.
    hello_proof(t, want);
    return sodium_memcmp(want, proof, sizeof want) == 0;
}

KxPair::KxPair() {
    crypto_kx_keypair(pk, sk);
}
KxPair::~KxPair() {
    sodium_memzero(sk, sizeof sk);
}

SessionKeys::~SessionKeys() {
    sodium_memzero(tx, sizeof tx);
    sodium_memzero(rx, sizeof rx);
    sodium_memzero(ack, sizeof ack);
}

bool session_keys(const MasterKey& mk, bool client, const KxPair& mine, const char peer_pk[32],
                  uint64_t nonce, SessionKeys* out) {
    unsigned char rx[crypto_kx_SESSIONKEYBYTES], tx[crypto_kx_SESSIONKEYBYTES];
    // Ordered by role, not by whose key it is, so that both ends build the same transcript.
    const char* cpk = client ? reinterpret_cast<const char*>(mine.pk) : peer_pk;
    const char* spk = client ? peer_pk : reinterpret_cast<const char*>(mine.pk);
    const int r = client ? crypto_kx_client_session_keys(rx, tx, mine.pk, mine.sk, u(peer_pk))
                         : crypto_kx_server_session_keys(rx, tx, mine.pk, mine.sk, u(peer_pk));
    // An unusable peer key ends here, before anything is written to out.
    if (r != 0) return false;
    unsigned char t[72];
    const std::size_t n = transcript(t, nonce, cpk, spk);
    // The client's tx is the server's rx: label each direction by who sends.
    mix(out->tx, mk.k, client ? "c2s" : "s2c", tx, t, n);
    mix(out->rx, mk.k, client ? "s2c" : "c2s", rx, t, n);
    unsigned char both[32];
    // The client's tx and the server's rx are the hashed message, the opposite direction the hash
    // key, so both ends get the same value.
    crypto_generichash(both, sizeof both, client ? tx : rx, 32, client ? rx : tx, 32);
    mix(out->ack, mk.k, "ack", both, t, n);
    sodium_memzero(rx, sizeof rx);
    sodium_memzero(tx, sizeof tx);
    sodium_memzero(both, sizeof both);
    return true;
}

void ack_proof(const SessionKeys& k, uint64_t nonce, const char client_pk[32],
               const char server_pk[32], char out[wire::kProofLen]) {
    unsigned char t[72];
    const std::size_t n = transcript(t, nonce, client_pk, server_pk);
    crypto_auth(reinterpret_cast<unsigned char*>(out), t, n, k.ack);
}

bool check_ack_proof(const SessionKeys& k, uint64_t nonce, const char client_pk[32],
                     const char server_pk[32], const char proof[wire::kProofLen]) {
    char want[wire::kProofLen];
    ack_proof(k, nonce, client_pk, server_pk, want);
    return sodium_memcmp(want, proof, sizeof want) == 0;
}

void random_bytes(void* p, std::size_t n) {
    randombytes_buf(p, n);
}

Sealer::Sealer(const SessionKeys& k) {
    // Copies, so the SessionKeys may be destroyed while the Sealer lives on.
    std::memcpy(tx_, k.tx, sizeof tx_);
    std::memcpy(rx_, k.rx, sizeof rx_);
}

Sealer::~Sealer() {
    sodium_memzero(tx_, sizeof tx_);
    sodium_memzero(rx_, sizeof rx_);
}

// out needs room for 32 bytes beyond the payload: len 100 makes a datagram of 132.
int Sealer::seal(char* out, const char* payload, int len) {
    static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == wire::kTagLen);
    // The atomic step gives concurrent callers distinct counters; a nonce repeated under one key
    // would break the encryption. Relaxed order is enough, as only uniqueness matters.
    const uint64_t c = next_.fetch_add(1, std::memory_order_relaxed);
    wire::put_u64(out + wire::kHeader, c);
    unsigned char npub[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    // The 12-byte nonce is four zero bytes and the counter as sent, so the receiver can rebuild it
    // from the datagram.
    std::memcpy(npub + 4, out + wire::kHeader, 8);
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out) + wire::kHeader + wire::kCounterLen, &clen,
        u(payload), static_cast<unsigned long long>(len), u(out), wire::kHeader + wire::kCounterLen,
        nullptr, npub, tx_);
    return wire::kHeader + wire::kCounterLen + static_cast<int>(clen);
}

int Sealer::check(uint64_t c) const {
    if (!any_ || c > top_) return 0;
    // With top_ at 5000, counter 3977 is 1023 below and still has its bit; 3976 is 1024 below and
    // is refused.
    if (top_ - c >= kWindow) return kTooOld;  // cannot tell whether it came before
    return (bits_[(c % kWindow) / 64] >> (c % 64)) & 1u ? kReplayed : 0;
}

void Sealer::mark(uint64_t c) {
    if (!any_ || c > top_) {
        const uint64_t shift = any_ ? c - top_ : kWindow;
        if (shift >= kWindow) {
            std::memset(bits_, 0, sizeof bits_);
        } else {
            // The slots passed over still hold bits from 1024 counters earlier. Going from 10 to
            // 13 clears 11, 12 and 13, so 11 and 12 can still arrive late.
            for (uint64_t x = top_ + 1; x <= c; ++x)
                bits_[(x % kWindow) / 64] &= ~(uint64_t{1} << (x % 64));
        }
        top_ = c;
        any_ = true;
    }
    bits_[(c % kWindow) / 64] |= uint64_t{1} << (c % 64);
}

int Sealer::open(const char* in, int n, char* out) {
    constexpr int kAd = wire::kHeader + wire::kCounterLen;
    // At least 32 bytes are needed, which also keeps the counter read inside the input.
    if (n < kAd + wire::kTagLen) return kForged;
    const uint64_t c = wire::get_u64(in + wire::kHeader);
    // The counter is not authenticated yet, so this only reads the window; it spares decrypting
    // repeats.
    if (int r = check(c)) return r;
    unsigned char npub[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    std::memcpy(npub + 4, in + wire::kHeader, 8);
    unsigned long long mlen = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(out), &mlen, nullptr, u(in) + kAd,
            static_cast<unsigned long long>(n - kAd), u(in), kAd, npub, rx_) != 0)
        return kForged;
    // Only an authentic datagram moves the window.
    mark(c);
    // An empty payload gives 0, distinct from the negative refusals.
    return static_cast<int>(mlen);
}

}  // namespace vls
