// The packet decoders fed arbitrary bytes of 0 to 1304: each must refuse what claims
// more than arrived, read nothing past the bytes received, and agree with its
// encoder. Every encoder writes into a block of exactly the length it returns.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/wire.hpp"

namespace {

using namespace vidlane;

// Aborting turns a failed check into a crash, which is how libFuzzer notices an input and keeps
// it. The message names the check that failed.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decoder check failed: %s\n", what);
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Being volatile, this store has to happen, so the compiler cannot drop the reads in touch() as
// dead code.
volatile uint8_t g_sink;

// Reads every byte of a range the decoder handed out, so ASan checks it.
void touch(const uint8_t* p, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    g_sink = sum;
}

// Sized to the byte on the heap, so that a write one byte past n lands in ASan's red zone. The
// block starts zeroed, and n may be 0.
std::unique_ptr<uint8_t[]> block(size_t n) { return std::make_unique<uint8_t[]>(n); }

size_t minSize(size_t a, size_t b) { return a < b ? a : b; }

// Decoding and encoding again must give back the same bytes, so protoHead has to carry every
// header byte, including those that a given packet type does not use.
void checkHead(const uint8_t* pkt, size_t len) {
    protoHead h;
    expect(decodeHead(pkt, len, h) == (len >= kHeadSize), "decodeHead accepts by length");
    if (len < kHeadSize) return;
    auto out = block(kHeadSize);
    encodeHead(h, out.get());
    expect(std::memcmp(out.get(), pkt, kHeadSize) == 0, "header round trip");
}

// The C string a login field holds: its bytes up to a NUL, at most 15.
void checkField(const char* got, const uint8_t* field, size_t arrived) {
    // strnlen stops at the field size, so an unterminated field is reported here without reading
    // on into whatever follows it.
    expect(strnlen(got, kLoginFieldSize) < kLoginFieldSize, "login field terminated");
    size_t i = 0;
    // Stops at the first NUL, at the end of what arrived or after 15 bytes. For "abc" followed by
    // a NUL it ends at i = 3, where got must hold its terminator; when nothing arrived, got must
    // be the empty string.
    for (; i < kLoginFieldSize - 1 && i < arrived && field[i] != 0; ++i) {
        expect(got[i] == static_cast<char>(field[i]), "login field bytes");
    }
    expect(got[i] == '\0', "login field length");
}

void checkLogin(const uint8_t* pkt, size_t len) {
    if (len < kHeadSize) return;
    const LoginFields f = decodeLoginFields(pkt, len);
    const size_t have = len - kHeadSize;
    checkField(f.account, pkt + kHeadSize, minSize(have, kLoginFieldSize));
    // The password follows the full account field. With 20 bytes behind the header the account
    // gets 16 and the password 4; with 16 or fewer the password must come out empty. The test also
    // keeps the unsigned subtraction from wrapping.
    checkField(f.password, pkt + kHeadSize + kLoginFieldSize,
               have > kLoginFieldSize ? minSize(have - kLoginFieldSize, kLoginFieldSize) : 0);

    uint32_t tag = 0;
    uint8_t result = 0;
    const bool ok = decodeLoginResponse(pkt, len, tag, result);
    // One byte behind the header is enough, since the result is the first payload byte.
    expect(ok == (len > kHeadSize), "decodeLoginResponse accepts by length");
    if (ok) expect(tag == getU32(pkt + 4) && result == pkt[24], "login response fields");

    auto resp = block(kLoginResponseSize);
    encodeLoginResponse(pkt, 0xA5A5A5A5u, 3, resp.get());
    // The encoder replaces the opcode, the tag at bytes 4 to 7 and the payload size at 16. All the
    // other header bytes must still be those of the request.
    expect(resp[0] == pkt[0] && resp[1] == OPCODE_AV_LOGIN_RESP &&
               std::memcmp(resp.get() + 2, pkt + 2, 2) == 0 && getU32(resp.get() + 4) == 0xA5A5A5A5u &&
               std::memcmp(resp.get() + 8, pkt + 8, 8) == 0 && getU16(resp.get() + 16) == 8 &&
               std::memcmp(resp.get() + 18, pkt + 18, 6) == 0 && resp[24] == 3,
           "login response copies the request header");

    // Credentials taken from the input, each up to 16 characters, or absent.
    char account[kLoginFieldSize + 1] = {};
    // The extra element stays zero, so 16 copied bytes still form a C string, one character longer
    // than a login field can give back. Both copies stay inside the header, whose presence was
    // checked at the top.
    char password[kLoginFieldSize + 1] = {};
    std::memcpy(account, pkt + 2, kLoginFieldSize);
    std::memcpy(password, pkt + 4, kLoginFieldSize);
    // Two bits of byte 18 cover the four combinations of present and null credentials.
    const bool withAccount = (pkt[18] & 1) != 0;
    const bool withPassword = (pkt[18] & 2) != 0;
    auto req = block(kLoginRequestSize);
    const size_t n = encodeLoginRequest(withAccount ? account : nullptr,
                                        withPassword ? password : nullptr, req.get());
    // One credential is enough for a full-size request, in which the absent one must decode as an
    // empty string. With both null only the header is written.
    expect(n == (withAccount || withPassword ? kLoginRequestSize : kHeadSize), "login length");
    expect(getU16(req.get() + 16) == n - kHeadSize, "login payload size");
    const LoginFields back = decodeLoginFields(req.get(), n);
    // Compares 15 characters because the sixteenth is cut off to leave room for the terminator.
    expect(std::strncmp(back.account, withAccount ? account : "", kLoginFieldSize - 1) == 0,
           "login account round trip");
    expect(std::strncmp(back.password, withPassword ? password : "", kLoginFieldSize - 1) == 0,
           "login password round trip");
}

void checkVideo(const uint8_t* pkt, size_t len) {
    VideoChunk v;
    const bool ok = decodeVideoChunk(pkt, len, v);
    // The length test comes first: without a whole header, bytes 16 and 17 may not exist and len -
    // kHeadSize would wrap to a huge value.
    expect(ok == (len >= kHeadSize && getU16(pkt + 16) <= len - kHeadSize), "video accepts");
    if (ok) {
        expect(v.payload == pkt + kHeadSize, "video payload position");
        touch(v.payload, v.head.payloadSize);
    }
    if (len < kHeadSize) return;
    protoHead h;
    decodeHead(pkt, len, h);
    // Whatever arrived behind the header becomes the chunk, even when the packet's own size field
    // was refused, so the encoder is tested on those inputs too.
    const auto chunkLen = static_cast<uint16_t>(minSize(len - kHeadSize, kMaxPayload));
    auto out = block(kHeadSize + chunkLen);
    const size_t n = encodeVideoChunk(out.get(), h.frmNo, h.frmSize, h.pktIdx, h.frmInfoSize,
                                      pkt + kHeadSize, chunkLen);
    expect(n == kHeadSize + chunkLen, "video encoded length");
    VideoChunk back;
    expect(decodeVideoChunk(out.get(), n, back), "video round trip accepts");
    expect(back.head.type == AV_PACKET_TRANS && back.head.opcode == OPCODE_AV_VIDEO_DATA &&
               back.head.frmNo == h.frmNo && back.head.frmSize == h.frmSize &&
               back.head.pktIdx == h.pktIdx && back.head.frmInfoSize == h.frmInfoSize &&
               back.head.payloadSize == chunkLen &&
               std::memcmp(back.payload, pkt + kHeadSize, chunkLen) == 0,
           "video round trip");
}

void checkAudio(const uint8_t* pkt, size_t len) {
    AudioFrame a;
    const bool ok = decodeAudioFrame(pkt, len, a);
    // Both sizes count against the bytes that arrived. Adding them in size_t gives 65535 + 1 =
    // 65536, which is refused, where a 16-bit sum would wrap to 0 and pass.
    expect(ok == (len >= kHeadSize &&
                  static_cast<size_t>(getU16(pkt + 14)) + getU16(pkt + 16) <= len - kHeadSize),
           "audio accepts");
    if (ok) {
        expect(a.info == pkt + kHeadSize && a.data == a.info + a.head.frmInfoSize,
               "audio payload positions");
        touch(a.info, a.head.frmInfoSize);
        touch(a.data, a.head.payloadSize);
    }
    if (len < kHeadSize) return;
    protoHead h;
    decodeHead(pkt, len, h);
    const size_t room = minSize(len - kHeadSize, kAudioMaxFrame);
    // The information block takes its share first and the data gets what is left. With room for
    // 100 bytes and claims of 60 and 80, the sizes become 60 and 40.
    const auto infoSize = static_cast<uint16_t>(minSize(h.frmInfoSize, room));
    const auto dataSize = static_cast<uint16_t>(minSize(h.payloadSize, room - infoSize));
    const uint8_t opcode = (h.opcode & 1) != 0 ? OPCODE_AV_AUDIO_RESEND : OPCODE_AV_AUDIO_DATA;
    auto out = block(kHeadSize + infoSize + dataSize);
    const size_t n = encodeAudioFrame(out.get(), opcode, h.frmNo, pkt + kHeadSize, infoSize,
                                      pkt + kHeadSize + infoSize, dataSize);
    expect(n == kHeadSize + infoSize + dataSize, "audio encoded length");
    AudioFrame back;
    expect(decodeAudioFrame(out.get(), n, back), "audio round trip accepts");
    // The data directly follows the information block, so one comparison from back.info covers
    // both, and frmSize must be their sum.
    expect(back.head.type == AV_PACKET_TRANS && back.head.opcode == opcode &&
               back.head.frmNo == h.frmNo && back.head.frmSize == infoSize + dataSize &&
               back.head.frmInfoSize == infoSize && back.head.payloadSize == dataSize &&
               std::memcmp(back.info, pkt + kHeadSize, infoSize + dataSize) == 0,
           "audio round trip");
}

void checkResend(const uint8_t* pkt, size_t len) {
    const size_t n = resendRequestCount(pkt, len);
    // A list that claims more bytes than arrived is refused whole.
    const size_t claimed = len < kHeadSize ? 0 : getU16(pkt + 16);
    // Entries are 4 bytes each and a partial one at the end is ignored: a claim of 10 bytes gives
    // 2 entries.
    const size_t expected = len < kHeadSize || claimed > len - kHeadSize ? 0 : claimed / 4;
    expect(n == expected, "resend count");
    uint32_t entries[kMaxPayload / 4];
    for (size_t i = 0; i < n; ++i) entries[i] = resendRequestEntry(pkt, i);
    // A received list may be longer than the encoder's limit, so only the first kResendMaxEntries
    // entries go through the round trip.
    const size_t listed = minSize(n, kResendMaxEntries);
    if (listed == 0) return;
    auto out = block(kHeadSize + 4 * listed);
    const size_t written = encodeResendRequest(out.get(), entries, listed);
    expect(written == kHeadSize + 4 * listed, "resend encoded length");
    expect(out[0] == AV_PACKET_CTRL && out[1] == OPCODE_AV_AUDIO_RESEND, "resend header");
    expect(resendRequestCount(out.get(), written) == listed, "resend round trip count");
    for (size_t i = 0; i < listed; ++i) {
        expect(resendRequestEntry(out.get(), i) == entries[i], "resend round trip entry");
    }
}

// Chunk requests and the extension bytes of the login exchange.
void checkRecovery(const uint8_t* pkt, size_t len) {
    const size_t n = chunkRequestCount(pkt, len);
    const size_t claimed = len < kHeadSize ? 0 : getU16(pkt + 16);
    // Follows the same rule as the resend list: a claim beyond the received bytes counts as no
    // entries, and a partial last entry is dropped.
    const size_t expected =
        len < kHeadSize || claimed > len - kHeadSize ? 0 : claimed / kChunkReqEntrySize;
    expect(n == expected, "chunk request count");
    ChunkRange ranges[kMaxPayload / kChunkReqEntrySize];
    for (size_t i = 0; i < n; ++i) ranges[i] = chunkRequestEntry(pkt, i);
    const size_t listed = minSize(n, kChunkReqMaxEntries);
    if (listed > 0) {
        auto out = block(kHeadSize + kChunkReqEntrySize * listed);
        const size_t written = encodeChunkRequest(out.get(), 9, ranges, listed);
        expect(written == kHeadSize + kChunkReqEntrySize * listed, "chunk request length");
        expect(chunkRequestCount(out.get(), written) == listed, "chunk request round trip");
        for (size_t i = 0; i < listed; ++i) {
            // Entries are compared field by field, so the order of the ranges must survive as well
            // as their values.
            const ChunkRange r = chunkRequestEntry(out.get(), i);
            expect(r.frmNo == ranges[i].frmNo && r.first == ranges[i].first &&
                       r.count == ranges[i].count,
                   "chunk request round trip entry");
        }
    }
    // Below a full header the answer is fixed: nothing offered, nothing answered and no resent
    // mark, all without reading past len.
    if (len < kHeadSize) {
        uint32_t reqNo = 0;
        expect(extOffered(pkt, len) == 0 && extAnswered(pkt, len) == 0 &&
                   !resentMark(pkt, len, &reqNo),
               "short packets carry no extension");
    }
}

void checkIOCtrl(const uint8_t* pkt, size_t len) {
    IOCtrlMessage m;
    const bool ok = decodeIOCtrl(pkt, len, m);
    const size_t claimed = len >= kHeadSize ? getU16(pkt + 16) : 0;
    // The payload begins with the 4-byte type, so a claim of 3 is refused while a claim of 4 is a
    // valid message without data.
    expect(ok == (len >= kHeadSize && claimed >= 4 && claimed <= len - kHeadSize),
           "control message accepts");
    if (ok) {
        expect(m.payload == pkt + kHeadSize && m.ioType == getU32(pkt + kHeadSize),
               "control message fields");
        touch(m.payload, m.head.payloadSize);
    }
    if (len < kHeadSize) return;

    auto ack = block(kHeadSize);
    encodeIOCtrlAck(pkt, ack.get());
    // Bytes 2 to 15 include the message number at 4, which lets the sender match the
    // acknowledgement to its message. The payload size becomes 0 because nothing follows the
    // header.
    expect(ack[0] == pkt[0] && ack[1] == OPCODE_AV_IOCTRL_ACK &&
               std::memcmp(ack.get() + 2, pkt + 2, 14) == 0 && getU16(ack.get() + 16) == 0 &&
               std::memcmp(ack.get() + 18, pkt + 18, 6) == 0,
           "acknowledgement copies the message header");

    // The encoder check below takes its type from the first 4 payload bytes, so they must have
    // arrived.
    if (len < kHeadSize + 4) return;
    const size_t d = minSize(len - kHeadSize - 4, kIOCtrlMaxData);
    const bool withData = (pkt[1] & 1) != 0;
    // With a null pointer the encoder is still given the length d and must treat the message as
    // having no data: a d of 50 then adds nothing to the packet.
    const size_t sent = withData ? d : 0;
    auto out = block(kHeadSize + 4 + sent);
    const size_t n = encodeIOCtrl(out.get(), getU32(pkt + 4), getU32(pkt + kHeadSize),
                                  withData ? pkt + kHeadSize + 4 : nullptr, d);
    expect(n == kHeadSize + 4 + sent, "control message encoded length");
    IOCtrlMessage back;
    expect(decodeIOCtrl(out.get(), n, back), "control message round trip accepts");
    expect(back.head.type == AV_PACKET_CTRL && back.head.opcode == OPCODE_AV_IOCTRL_USER &&
               back.head.frmNo == getU32(pkt + 4) && back.head.payloadSize == 4 + sent &&
               std::memcmp(back.payload, pkt + kHeadSize, 4 + sent) == 0,
           "control message round trip");
}

}  // namespace

// libFuzzer calls this once per input. Each check sees the same bytes whatever type they claim, so
// each must cope with lengths below a full header by itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t len = size < kMaxPacket ? size : kMaxPacket;
    // A block of exactly the received length: any read past it is caught.
    auto pkt = std::make_unique<uint8_t[]>(len);
    // An empty input may come with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (len > 0) std::memcpy(pkt.get(), data, len);
    checkHead(pkt.get(), len);
    checkLogin(pkt.get(), len);
    checkVideo(pkt.get(), len);
    checkAudio(pkt.get(), len);
    checkResend(pkt.get(), len);
    checkRecovery(pkt.get(), len);
    checkIOCtrl(pkt.get(), len);
    return 0;
}
