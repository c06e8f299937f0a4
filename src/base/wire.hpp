// The packet format: the 24-byte little-endian header and every payload layout,
// encoded and decoded here only. Decoders are told how many bytes arrived and
// refuse (return false) a packet that claims more than that.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vidlane {

constexpr size_t kHeadSize = 24;
constexpr size_t kMaxPacket = 1304;
constexpr size_t kMaxPayload = kMaxPacket - kHeadSize;  // 1280
constexpr size_t kChunkSize = 1024;                     // video chunk payload
constexpr uint16_t kProtoVersion = 1;
constexpr size_t kLoginFieldSize = 16;
constexpr size_t kLoginRequestSize = kHeadSize + 2 * kLoginFieldSize;  // 56
constexpr size_t kLoginResponseSize = 32;
// The result byte of a login response.
constexpr uint8_t kLoginAccepted = 0;
constexpr uint8_t kLoginRefused = 3;
constexpr size_t kIOCtrlMaxData = 1020;
constexpr size_t kAudioMaxFrame = 1280;  // information block plus audio data
constexpr size_t kResendMaxEntries = 255;

enum : uint8_t { AV_PACKET_CTRL = 0, AV_PACKET_TRANS = 1 };

enum : uint8_t {
    OPCODE_AV_LOGIN = 0,
    OPCODE_AV_LOGIN_RESP = 1,
    OPCODE_AV_VIDEO_DATA = 3,
    OPCODE_AV_AUDIO_DATA = 4,
    OPCODE_AV_AUDIO_RESEND = 5,
    OPCODE_AV_IOCTRL_USER = 0x70,
    OPCODE_AV_IOCTRL_ACK = 0x71,
    // Only between peers that agreed on chunk recovery at login (docs/recovery.md).
    OPCODE_AV_VIDEO_CHUNK_REQ = 0x30,
};

struct protoHead {
    uint8_t type = 0;
    uint8_t opcode = 0;
    uint16_t version = 0;
    uint32_t frmNo = 0;
    uint32_t frmSize = 0;
    uint16_t pktIdx = 0;
    uint16_t frmInfoSize = 0;
    uint16_t payloadSize = 0;
    uint8_t reserved[6] = {0, 0, 0, 0, 0, 0};
};

// Little-endian helpers for the fields of the wire.
inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Zeroes the header, then sets type, opcode and version. A null header is ignored.
void _initProtoHead(protoHead* head, uint8_t opcode, uint8_t type, uint16_t version);

// Writes the 24 header bytes.
void encodeHead(const protoHead& head, uint8_t* out);
// Reads the header of a packet of len bytes; false when len < 24.
bool decodeHead(const uint8_t* pkt, size_t len, protoHead& head);

// Login request: writes 24 or 56 bytes into out (capacity >= 56) and returns the
// length. Account: up to 16 characters; password: up to 15 when an account is
// given, else 16. Present when the pointer is not null.
size_t encodeLoginRequest(const char* account, const char* password, uint8_t* out);

// The two credential fields of a login request as the server uses them: each
// NUL-terminated within its 16 bytes; bytes that did not arrive read as zero.
struct LoginFields {
    char account[kLoginFieldSize] = {};
    char password[kLoginFieldSize] = {};
};
LoginFields decodeLoginFields(const uint8_t* pkt, size_t len);

// Login response (32 bytes) answering the request whose header is reqHead.
void encodeLoginResponse(const uint8_t* reqHead, uint32_t servTag, uint8_t result, uint8_t* out);
// Reads the announced value and the result byte; false when fewer than 25 bytes.
bool decodeLoginResponse(const uint8_t* pkt, size_t len, uint32_t& servTag, uint8_t& result);

// One video chunk packet; returns its length, 24 + payloadSize.
size_t encodeVideoChunk(uint8_t* out, uint32_t frmNo, uint32_t frmSize, uint16_t pktIdx,
                        uint16_t frmInfoSize, const uint8_t* chunk, uint16_t chunkLen);

// The 24 header bytes of a video chunk packet alone, for a chunk that already
// sits behind them.
void encodeVideoChunkHead(uint8_t* out, uint32_t frmNo, uint32_t frmSize, uint16_t pktIdx,
                          uint16_t frmInfoSize, uint16_t chunkLen);

// Media payload view of a received video chunk; false when payloadSize claims more
// than arrived.
struct VideoChunk {
    protoHead head;
    const uint8_t* payload = nullptr;
};
bool decodeVideoChunk(const uint8_t* pkt, size_t len, VideoChunk& out);

// One audio frame packet (opcode 4 or 5); returns 24 + infoSize + dataSize.
// The caller guarantees infoSize + dataSize <= 1280.
size_t encodeAudioFrame(uint8_t* out, uint8_t opcode, uint32_t frmNo, const uint8_t* info,
                        uint16_t infoSize, const uint8_t* data, uint16_t dataSize);
struct AudioFrame {
    protoHead head;
    const uint8_t* info = nullptr;  // frmInfoSize bytes
    const uint8_t* data = nullptr;  // payloadSize bytes, right behind info
};
// False when the information block plus data reach past the bytes received.
bool decodeAudioFrame(const uint8_t* pkt, size_t len, AudioFrame& out);

// Audio resend request listing n (1..255) frame numbers; returns 24 + 4n.
size_t encodeResendRequest(uint8_t* out, const uint32_t* frmNos, size_t n);
// Number of entries listed: payloadSize / 4; 0 when payloadSize claims more bytes
// than arrived.
size_t resendRequestCount(const uint8_t* pkt, size_t len);
inline uint32_t resendRequestEntry(const uint8_t* pkt, size_t i) {
    return getU32(pkt + kHeadSize + 4 * i);
}

// User control message; returns 28 + dataSize. data may be null (no data).
size_t encodeIOCtrl(uint8_t* out, uint32_t frmNo, uint32_t ioType, const uint8_t* data,
                    size_t dataSize);
struct IOCtrlMessage {
    protoHead head;
    uint32_t ioType = 0;
    const uint8_t* payload = nullptr;  // payloadSize bytes: type, then data
};
// False when the payload is shorter than the 4-byte type or reaches past the
// bytes received.
bool decodeIOCtrl(const uint8_t* pkt, size_t len, IOCtrlMessage& out);

// Acknowledgement of the message whose header is msgHead: 24 bytes.
void encodeIOCtrlAck(const uint8_t* msgHead, uint8_t* out);

// Extensions, announced in the reserved header bytes of the login exchange. The
// client offers in bytes 18-19 of its request; a server that agrees answers in
// bytes 20-21 of its response, which the client always leaves 0, so the echo of
// a server that only copies the request's bytes is never taken for agreement.
constexpr size_t kExtOfferAt = 18;
constexpr size_t kExtAnswerAt = 20;
constexpr uint8_t kExtTag = 0x56;
constexpr uint8_t kExtChunkRecovery = 0x01;
// Writes the offer of features into a login request.
void putExtOffer(uint8_t* request, uint8_t features);
// The features a login request offers (0: none).
uint8_t extOffered(const uint8_t* request, size_t len);
// Writes the features agreed to into a login response.
void putExtAnswer(uint8_t* response, uint8_t features);
// The features a login response agrees to (0: none, also for a mere echo).
uint8_t extAnswered(const uint8_t* response, size_t len);

// Chunk request, client to server: frmNo carries the request's number, the payload
// a list of entries (frame number u32, first chunk index u16, chunk count u16); a
// count of 0 asks for every chunk of the frame.
constexpr size_t kChunkReqEntrySize = 8;
constexpr size_t kChunkReqMaxEntries = kMaxPayload / kChunkReqEntrySize;  // 160
struct ChunkRange {
    uint32_t frmNo = 0;
    uint16_t first = 0;
    uint16_t count = 0;  // 0: the whole frame
};
// Reserved bytes 18-19 of a chunk request carry the viewer's latency budget (ms,
// with its camera's pacing pause); 0 = not told.
constexpr size_t kChunkReqBudgetAt = 18;
// Returns 24 + 8n; n at most kChunkReqMaxEntries.
size_t encodeChunkRequest(uint8_t* out, uint32_t reqNo, const ChunkRange* ranges, size_t n,
                          uint16_t budgetMs = 0);
// The budget a chunk request tells (0: not told).
uint16_t chunkRequestBudget(const uint8_t* pkt, size_t len);
// Number of whole entries that arrived (0 for a malformed request).
size_t chunkRequestCount(const uint8_t* pkt, size_t len);
ChunkRange chunkRequestEntry(const uint8_t* pkt, size_t i);

// A video chunk sent again carries, in its reserved bytes, the mark and the number
// of the request it answers; everything else is the packet as first sent.
constexpr size_t kResentAt = 18;
constexpr uint8_t kResentTag = 0x52;
void markResent(uint8_t* pkt, uint32_t reqNo);
// True for a resent chunk; *reqNo receives the request's number.
bool resentMark(const uint8_t* pkt, size_t len, uint32_t* reqNo);

// A video chunk sent the first time to a viewer that agreed to recovery carries,
// in its reserved bytes, the longest pause the camera's pacing may put between
// two packets (ms). A resend replaces it with the resent mark.
constexpr uint8_t kPacingTag = 0x50;
void markPacing(uint8_t* pkt, uint16_t pauseMs);
// True for a chunk with the mark; *pauseMs receives the pause.
bool pacingMark(const uint8_t* pkt, size_t len, uint16_t* pauseMs);

}  // namespace vidlane
