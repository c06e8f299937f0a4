/*
 * Converts the fields of each packet kind to little-endian bytes and back, keeping no state
 * between calls. Most encoders fill a fresh protoHead, write it with encodeHead and put the
 * payload behind its 24 bytes; the login response and the control acknowledgement copy the peer's
 * header and patch it instead. Decoders compare the claimed sizes with the bytes received where a
 * payload is variable, and the media and control views point into the packet, which must outlive
 * them. Extension data and marks live in the reserved header bytes, so they have to be written
 * after the header. Encoders trust the caller to supply a large enough buffer.
 */
#include "base/wire.hpp"

#include <cstring>

namespace vidlane {

// Takes opcode before type, the reverse of their order on the wire. Both are uint8_t, so swapped
// arguments would compile without complaint.
void _initProtoHead(protoHead* head, uint8_t opcode, uint8_t type, uint16_t version) {
    if (head == nullptr) return;
    *head = protoHead{};
    head->type = type;
    head->opcode = opcode;
    head->version = version;
}

// Writing field by field makes the result independent of the host's byte order. The offsets are
// fixed: other functions here patch or read bytes 1, 4 and 16 directly.
void encodeHead(const protoHead& h, uint8_t* out) {
    out[0] = h.type;
    out[1] = h.opcode;
    putU16(out + 2, h.version);
    putU32(out + 4, h.frmNo);
    putU32(out + 8, h.frmSize);
    putU16(out + 12, h.pktIdx);
    putU16(out + 14, h.frmInfoSize);
    putU16(out + 16, h.payloadSize);
    // Overwrites all of bytes 18 to 23, so an offer, mark or budget written before this call would
    // be lost.
    std::memcpy(out + 18, h.reserved, sizeof h.reserved);
}

// Checks only that the header arrived; comparing payloadSize with len is left to the decoder of
// each packet kind. On false, h is unchanged.
bool decodeHead(const uint8_t* pkt, size_t len, protoHead& h) {
    if (pkt == nullptr || len < kHeadSize) return false;
    h.type = pkt[0];
    h.opcode = pkt[1];
    h.version = getU16(pkt + 2);
    h.frmNo = getU32(pkt + 4);
    h.frmSize = getU32(pkt + 8);
    h.pktIdx = getU16(pkt + 12);
    h.frmInfoSize = getU16(pkt + 14);
    h.payloadSize = getU16(pkt + 16);
    std::memcpy(h.reserved, pkt + 18, sizeof h.reserved);
    return true;
}

namespace {
// Copies the characters of s before its NUL, at most max, into field.
void copyField(uint8_t* field, const char* s, size_t max) {
    // Writes no terminator: a string of max characters fills the field completely, and a shorter
    // one ends in zeros only because the caller cleared the buffer.
    for (size_t i = 0; i < max && s[i] != '\0'; ++i) field[i] = static_cast<uint8_t>(s[i]);
}
}  // namespace

size_t encodeLoginRequest(const char* account, const char* password, uint8_t* out) {
    // Clears all 56 bytes even when only the 24-byte form is returned, so out needs the full
    // capacity in both cases.
    std::memset(out, 0, kLoginRequestSize);
    protoHead h;
    _initProtoHead(&h, OPCODE_AV_LOGIN, AV_PACKET_CTRL, kProtoVersion);
    const bool withCredentials = account != nullptr || password != nullptr;
    h.payloadSize = withCredentials ? 2 * kLoginFieldSize : 0;
    encodeHead(h, out);
    if (!withCredentials) return kHeadSize;
    if (account != nullptr) copyField(out + kHeadSize, account, kLoginFieldSize);
    // With an account given, the last password byte stays zero. A 16-character account fills bytes
    // 24 to 39, the password at most 40 to 54, and byte 55 ends it.
    if (password != nullptr) {
        copyField(out + kHeadSize + kLoginFieldSize, password,
                  account != nullptr ? kLoginFieldSize - 1 : kLoginFieldSize);
    }
    return kLoginRequestSize;
}

// Goes by the bytes received, not by payloadSize. A packet of 50 bytes has 26 behind the header:
// 16 go to the account, 10 to the password, and the rest stays zero.
LoginFields decodeLoginFields(const uint8_t* pkt, size_t len) {
    LoginFields f;
    const size_t have = len > kHeadSize ? len - kHeadSize : 0;
    if (pkt == nullptr || have == 0) return f;
    const size_t accountBytes = have < kLoginFieldSize ? have : kLoginFieldSize;
    std::memcpy(f.account, pkt + kHeadSize, accountBytes);
    if (have > kLoginFieldSize) {
        const size_t rest = have - kLoginFieldSize;
        std::memcpy(f.password, pkt + kHeadSize + kLoginFieldSize,
                    rest < kLoginFieldSize ? rest : kLoginFieldSize);
    }
    // Forces both fields to be C strings, so at most 15 characters of each survive, even if the
    // client sent 16.
    f.account[kLoginFieldSize - 1] = '\0';
    f.password[kLoginFieldSize - 1] = '\0';
    return f;
}

// Copying the whole request header also echoes the client's offer in bytes 18 and 19. The buffer
// is cleared first, so reqHead must not point into out. Of the 8 payload bytes, only the first
// carries information.
void encodeLoginResponse(const uint8_t* reqHead, uint32_t servTag, uint8_t result, uint8_t* out) {
    std::memset(out, 0, kLoginResponseSize);
    std::memcpy(out, reqHead, kHeadSize);
    out[1] = OPCODE_AV_LOGIN_RESP;
    putU32(out + 4, servTag);
    putU16(out + 16, 8);
    out[24] = result;
}

bool decodeLoginResponse(const uint8_t* pkt, size_t len, uint32_t& servTag, uint8_t& result) {
    // The result is the first byte behind the header, hence 25 bytes as the minimum. The opcode is
    // not looked at, so the caller must already know what kind of packet this is.
    if (pkt == nullptr || len < kHeadSize + 1) return false;
    servTag = getU32(pkt + 4);
    result = pkt[24];
    return true;
}

void encodeVideoChunkHead(uint8_t* out, uint32_t frmNo, uint32_t frmSize, uint16_t pktIdx,
                          uint16_t frmInfoSize, uint16_t chunkLen) {
    protoHead h;
    _initProtoHead(&h, OPCODE_AV_VIDEO_DATA, AV_PACKET_TRANS, kProtoVersion);
    h.frmNo = frmNo;
    h.frmSize = frmSize;
    h.pktIdx = pktIdx;
    h.frmInfoSize = frmInfoSize;
    h.payloadSize = chunkLen;
    encodeHead(h, out);
}

size_t encodeVideoChunk(uint8_t* out, uint32_t frmNo, uint32_t frmSize, uint16_t pktIdx,
                        uint16_t frmInfoSize, const uint8_t* chunk, uint16_t chunkLen) {
    encodeVideoChunkHead(out, frmNo, frmSize, pktIdx, frmInfoSize, chunkLen);
    if (chunkLen > 0) std::memcpy(out + kHeadSize, chunk, chunkLen);
    return kHeadSize + chunkLen;
}

bool decodeVideoChunk(const uint8_t* pkt, size_t len, VideoChunk& out) {
    if (!decodeHead(pkt, len, out.head)) return false;
    // The subtraction cannot wrap, because decodeHead has refused anything shorter than 24 bytes.
    // Whether the chunk fits its frame is not tested here; chunkFitsFrame does that.
    if (out.head.payloadSize > len - kHeadSize) return false;
    out.payload = pkt + kHeadSize;
    return true;
}

size_t encodeAudioFrame(uint8_t* out, uint8_t opcode, uint32_t frmNo, const uint8_t* info,
                        uint16_t infoSize, const uint8_t* data, uint16_t dataSize) {
    protoHead h;
    _initProtoHead(&h, opcode, AV_PACKET_TRANS, kProtoVersion);
    h.frmNo = frmNo;
    // For audio, frmSize counts the information block too, while payloadSize is the data alone. In
    // a video chunk header, frmSize leaves the information block out and joinedSize adds it.
    h.frmSize = static_cast<uint32_t>(infoSize) + dataSize;
    h.frmInfoSize = infoSize;
    h.payloadSize = dataSize;
    encodeHead(h, out);
    size_t at = kHeadSize;
    if (infoSize > 0 && info != nullptr) std::memcpy(out + at, info, infoSize);
    at += infoSize;
    if (dataSize > 0) std::memcpy(out + at, data, dataSize);
    return at + dataSize;
}

bool decodeAudioFrame(const uint8_t* pkt, size_t len, AudioFrame& out) {
    if (!decodeHead(pkt, len, out.head)) return false;
    // Summed as size_t: two 16-bit sizes can reach 131070, which would wrap in 16 bits and pass
    // the test.
    const size_t body = static_cast<size_t>(out.head.frmInfoSize) + out.head.payloadSize;
    if (body > len - kHeadSize) return false;
    out.info = pkt + kHeadSize;
    out.data = pkt + kHeadSize + out.head.frmInfoSize;
    return true;
}

size_t encodeResendRequest(uint8_t* out, const uint32_t* frmNos, size_t n) {
    protoHead h;
    _initProtoHead(&h, OPCODE_AV_AUDIO_RESEND, AV_PACKET_CTRL, kProtoVersion);
    h.payloadSize = static_cast<uint16_t>(4 * n);
    encodeHead(h, out);
    for (size_t i = 0; i < n; ++i) putU32(out + kHeadSize + 4 * i, frmNos[i]);
    return kHeadSize + 4 * n;
}

size_t resendRequestCount(const uint8_t* pkt, size_t len) {
    if (pkt == nullptr || len < kHeadSize) return 0;
    const size_t claimed = getU16(pkt + 16);
    // A list promising more than arrived is malformed: none of it is trusted.
    if (claimed > len - kHeadSize) return 0;
    // Bytes beyond the last whole entry are ignored, so a payload of 10 gives 2. A result of 0 can
    // mean an empty list or a malformed one; audioOnResendRequest tells them apart by the header.
    return claimed / 4;
}

size_t encodeIOCtrl(uint8_t* out, uint32_t frmNo, uint32_t ioType, const uint8_t* data,
                    size_t dataSize) {
    protoHead h;
    _initProtoHead(&h, OPCODE_AV_IOCTRL_USER, AV_PACKET_CTRL, kProtoVersion);
    h.frmNo = frmNo;
    // Null data counts as no data whatever dataSize says, so the header never claims bytes that
    // were not written.
    const size_t d = data != nullptr ? dataSize : 0;
    h.payloadSize = static_cast<uint16_t>(4 + d);
    encodeHead(h, out);
    putU32(out + kHeadSize, ioType);
    if (d > 0) std::memcpy(out + kHeadSize + 4, data, d);
    return kHeadSize + 4 + d;
}

bool decodeIOCtrl(const uint8_t* pkt, size_t len, IOCtrlMessage& out) {
    if (!decodeHead(pkt, len, out.head)) return false;
    // The minimum of 4 guarantees that the type can be read, and that payloadSize - 4, the length
    // of the data behind it, cannot go negative.
    if (out.head.payloadSize < 4 || out.head.payloadSize > len - kHeadSize) return false;
    out.payload = pkt + kHeadSize;
    out.ioType = getU32(out.payload);
    return true;
}

// The copied header keeps the message's frmNo, which identifies what is acknowledged. payloadSize
// must be zeroed because only the header is sent.
void encodeIOCtrlAck(const uint8_t* msgHead, uint8_t* out) {
    std::memcpy(out, msgHead, kHeadSize);
    out[1] = OPCODE_AV_IOCTRL_ACK;
    putU16(out + 16, 0);
}

void putExtOffer(uint8_t* request, uint8_t features) {
    request[kExtOfferAt] = kExtTag;
    request[kExtOfferAt + 1] = features;
}

uint8_t extOffered(const uint8_t* request, size_t len) {
    // A peer without the extension leaves these bytes 0, which fails the tag test and reads as no
    // features.
    if (request == nullptr || len < kHeadSize || request[kExtOfferAt] != kExtTag) return 0;
    return request[kExtOfferAt + 1];
}

// Call it after encodeLoginResponse, which rewrites the whole buffer.
void putExtAnswer(uint8_t* response, uint8_t features) {
    response[kExtAnswerAt] = kExtTag;
    response[kExtAnswerAt + 1] = features;
}

uint8_t extAnswered(const uint8_t* response, size_t len) {
    if (response == nullptr || len < kHeadSize || response[kExtAnswerAt] != kExtTag) return 0;
    return response[kExtAnswerAt + 1];
}

size_t encodeChunkRequest(uint8_t* out, uint32_t reqNo, const ChunkRange* ranges, size_t n,
                          uint16_t budgetMs) {
    // Surplus ranges are dropped silently; the returned length shows how many went in. At 160
    // entries of 8 bytes the packet is 1304 bytes, the maximum.
    if (n > kChunkReqMaxEntries) n = kChunkReqMaxEntries;
    protoHead h;
    _initProtoHead(&h, OPCODE_AV_VIDEO_CHUNK_REQ, AV_PACKET_CTRL, kProtoVersion);
    h.frmNo = reqNo;
    h.payloadSize = static_cast<uint16_t>(n * kChunkReqEntrySize);
    encodeHead(h, out);
    putU16(out + kChunkReqBudgetAt, budgetMs);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* e = out + kHeadSize + i * kChunkReqEntrySize;
        putU32(e, ranges[i].frmNo);
        putU16(e + 4, ranges[i].first);
        putU16(e + 6, ranges[i].count);
    }
    return kHeadSize + n * kChunkReqEntrySize;
}

size_t chunkRequestCount(const uint8_t* pkt, size_t len) {
    if (pkt == nullptr || len < kHeadSize) return 0;
    const size_t payload = getU16(pkt + 16);
    if (payload > len - kHeadSize) return 0;
    return payload / kChunkReqEntrySize;
}

// Does no bounds check: i must be below the value chunkRequestCount returned for the same packet.
ChunkRange chunkRequestEntry(const uint8_t* pkt, size_t i) {
    const uint8_t* e = pkt + kHeadSize + i * kChunkReqEntrySize;
    return ChunkRange{getU32(e), getU16(e + 4), getU16(e + 6)};
}

uint16_t chunkRequestBudget(const uint8_t* pkt, size_t len) {
    return pkt != nullptr && len >= kHeadSize ? getU16(pkt + kChunkReqBudgetAt) : 0;
}

// Uses bytes 18 to 22, the tag and then the number. The pacing mark starts at the same byte, so a
// chunk carries one or the other, and marking a resend wipes the pause.
void markResent(uint8_t* pkt, uint32_t reqNo) {
    pkt[kResentAt] = kResentTag;
    putU32(pkt + kResentAt + 1, reqNo);
}

bool resentMark(const uint8_t* pkt, size_t len, uint32_t* reqNo) {
    // On false, *reqNo is left as it was, so the caller must test the result before using it.
    if (pkt == nullptr || len < kHeadSize || pkt[kResentAt] != kResentTag) return false;
    *reqNo = getU32(pkt + kResentAt + 1);
    return true;
}

void markPacing(uint8_t* pkt, uint16_t pauseMs) {
    pkt[kResentAt] = kPacingTag;
    putU16(pkt + kResentAt + 1, pauseMs);
}

bool pacingMark(const uint8_t* pkt, size_t len, uint16_t* pauseMs) {
    if (pkt == nullptr || len < kHeadSize || pkt[kResentAt] != kPacingTag) return false;
    *pauseMs = getU16(pkt + kResentAt + 1);
    return true;
}

}  // namespace vidlane
