// The UDP transport's datagrams. Every datagram opens with an 8-byte header:
// magic (2), kind (1), channel (1), per-channel serial number (4), big-endian.
//
// Handshake (client -> listener -> client):
//   HELLO         header | nonce 8 | flags 1 | padding to kHandshakeSize
//   COOKIE        header | nonce 8 | cookie 16 | flags 1 | [salt 16 | opslimit 4 | memlimit KiB 4]
//   HELLO_COOKIE  header | nonce 8 | cookie 16 | flags 1 | [client random 32 | proof 32] | padding
//   HELLO_ACK     header | nonce 8 | flags 1 | [server random 32 | proof 32]
//                 (from the session's socket)
//   REJECT        header | nonce 8 | reason 1
// The bracketed parts are present when the flags say the sender encrypts. The
// listener keeps nothing for a HELLO: its cookie, returned in HELLO_COOKIE, shows
// that the peer receives at its address before any session exists.
#pragma once

#include <cstdint>
#include <cstring>

#include "vidlane/vidlane_session.h"

namespace vls::wire {

constexpr uint16_t kMagic = 0x564C;
constexpr int kHeader = 8;

enum Msg : uint8_t {
    kHello = 1,
    kHelloAck,
    kData,
    kKeepalive,
    kPing,
    kPong,
    kClose,
    kCookie,
    kHelloCookie,
    kReject,
};

// A client pads its handshake datagrams to this size, and a listener answers
// nothing shorter with anything longer, so a spoofed source buys no amplification.
constexpr int kHandshakeSize = 128;
constexpr int kCookieLen = 16;
constexpr int kNonceLen = 8;
constexpr int kSaltLen = 16;
constexpr int kRandomLen = 32;
constexpr int kProofLen = 32;

constexpr uint8_t kFlagEncrypted = 1;

enum Reject : uint8_t { kRejectBusy = 1, kRejectMixed = 2, kRejectPassphrase = 3 };

// Offsets inside the handshake datagrams.
constexpr int kNonceAt = kHeader;
constexpr int kCookieAt = kNonceAt + kNonceLen;
constexpr int kCookieFlagsAt = kCookieAt + kCookieLen;
constexpr int kCookieSaltAt = kCookieFlagsAt + 1;
constexpr int kCookieOpsAt = kCookieSaltAt + kSaltLen;
constexpr int kCookieMemAt = kCookieOpsAt + 4;
constexpr int kCookiePlainLen = kCookieFlagsAt + 1;
constexpr int kCookieSealedLen = kCookieMemAt + 4;
constexpr int kHelloFlagsAt = kNonceAt + kNonceLen;
constexpr int kHcFlagsAt = kCookieFlagsAt;
constexpr int kHcRandomAt = kHcFlagsAt + 1;
constexpr int kHcProofAt = kHcRandomAt + kRandomLen;
constexpr int kHcSealedLen = kHcProofAt + kProofLen;
constexpr int kAckFlagsAt = kNonceAt + kNonceLen;
constexpr int kAckRandomAt = kAckFlagsAt + 1;
constexpr int kAckProofAt = kAckRandomAt + kRandomLen;
constexpr int kAckLegacyLen = kAckFlagsAt;
constexpr int kAckPlainLen = kAckFlagsAt + 1;
constexpr int kAckSealedLen = kAckProofAt + kProofLen;
constexpr int kRejectReasonAt = kNonceAt + kNonceLen;
constexpr int kRejectLen = kRejectReasonAt + 1;
static_assert(kHcSealedLen <= kHandshakeSize && kCookieSealedLen <= kHandshakeSize);

// Sealed datagrams carry a per-direction counter after the header and the AEAD
// tag at the end.
constexpr int kCounterLen = 8;
constexpr int kTagLen = 16;
constexpr int kSealOverhead = kCounterLen + kTagLen;
constexpr int kWireMax = kHeader + kSealOverhead + VLS_MAX_DATAGRAM;

// Fields of 4 and 8 bytes, big-endian, written and read byte by byte.
inline void put_u32(char* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}
inline uint32_t get_u32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}
inline void put_u64(char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}
inline uint64_t get_u64(const char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// Writes the 8-byte header of a datagram at p.
inline void put_header(char* p, uint8_t kind, uint8_t ch, uint32_t sn) {
    p[0] = static_cast<char>(kMagic >> 8);
    p[1] = static_cast<char>(kMagic & 0xff);
    p[2] = static_cast<char>(kind);
    p[3] = static_cast<char>(ch);
    put_u32(p + 4, sn);
}

// True when p holds at least a header with our magic.
inline bool is_ours(const char* p, long n) {
    return n >= kHeader && static_cast<uint8_t>(p[0]) == (kMagic >> 8) &&
           static_cast<uint8_t>(p[1]) == (kMagic & 0xff);
}
// The kind of a datagram that is_ours.
inline uint8_t kind_of(const char* p) {
    return static_cast<uint8_t>(p[2]);
}

}  // namespace vls::wire
