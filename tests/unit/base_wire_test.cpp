/*
 * Checks the encoders and decoders of the packet format against byte sequences put together by
 * hand. Encoder tests fill or reuse an output buffer and compare the bytes with a header from the
 * test support plus a body. Decoder tests hand over a packet along with the number of bytes that
 * arrived, and expect a refusal, or zeros for login fields, where the header claims more than
 * that. The tests keep no state between them, so they can run in any order. Sizes follow from a
 * 24-byte header that comes before each body.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "support/test_support.hpp"

namespace vidlane {
namespace {

using test::Bytes;
using test::header;
using Vec = std::vector<uint8_t>;

// A run of n bytes counting up from start and wrapping after 255, so a shifted or swapped part
// shows up in a comparison.
Vec seq(size_t n, uint8_t start) {
    Vec v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

// The first argument is taken by value and extended, so the caller's vector stays as it was and
// calls can be nested.
Vec concat(Vec a, const Vec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A buffer of the receive threads' size, poisoned past the packet so a decoder
// that reads beyond the bytes received picks up garbage (or trips the sanitizer
// when the packet is copied into an exact-size vector instead).
Vec receiveBuffer(const Vec& pkt) {
    // The packet must fit into kMaxPacket bytes, as it is copied to the front without a check.
    Vec buf(kMaxPacket, 0xEE);
    std::memcpy(buf.data(), pkt.data(), pkt.size());
    return buf;
}

// The values are chosen so that, from offset 2 on, the wire reads 01, 02, 03 up to 0x16. Version
// 0x0201 must come out as 01 02, so a field in the wrong place or byte order breaks the run.
TEST(CoreWire, HeaderIsLittleEndianByteByByte) {
    protoHead h;
    h.type = 1;
    h.opcode = 0x70;
    h.version = 0x0201;
    h.frmNo = 0x06050403;
    h.frmSize = 0x0A090807;
    h.pktIdx = 0x0C0B;
    h.frmInfoSize = 0x0E0D;
    h.payloadSize = 0x100F;
    for (uint8_t i = 0; i < 6; ++i) h.reserved[i] = static_cast<uint8_t>(0x11 + i);
    uint8_t out[kHeadSize];
    encodeHead(h, out);
    const Vec expected = {1,    0x70, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                          0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
    EXPECT_EQ(Vec(out, out + kHeadSize), expected);

    // Decodes the same bytes again, which catches an encoder and decoder that disagree on a field.
    protoHead back;
    ASSERT_TRUE(decodeHead(out, kHeadSize, back));
    EXPECT_EQ(back.frmNo, h.frmNo);
    EXPECT_EQ(back.frmSize, h.frmSize);
    EXPECT_EQ(back.pktIdx, h.pktIdx);
    EXPECT_EQ(back.frmInfoSize, h.frmInfoSize);
    EXPECT_EQ(back.payloadSize, h.payloadSize);
    EXPECT_EQ(back.version, h.version);
    EXPECT_EQ(std::memcmp(back.reserved, h.reserved, 6), 0);

    EXPECT_FALSE(decodeHead(out, kHeadSize - 1, back));  // a 23-byte read is no packet
    EXPECT_FALSE(decodeHead(nullptr, kHeadSize, back));
}

TEST(CoreWire, InitProtoHeadZeroesEverythingElse) {
    protoHead h;
    // Junk in each of these fields, so one that the initialiser leaves alone shows up in the
    // encoded bytes.
    h.frmNo = h.frmSize = 0x5A5A5A5A;
    h.pktIdx = h.frmInfoSize = h.payloadSize = 0x5A5A;
    std::memset(h.reserved, 0x5A, sizeof h.reserved);
    // The opcode comes before the packet type in this call, the reverse of their order in the
    // header and in the test helper.
    _initProtoHead(&h, OPCODE_AV_IOCTRL_USER, AV_PACKET_CTRL, kProtoVersion);
    uint8_t out[kHeadSize];
    encodeHead(h, out);
    EXPECT_EQ(Vec(out, out + kHeadSize), Vec(header(0, 0x70)));
    _initProtoHead(nullptr, 1, 1, 1);  // ignored
}

// Null and empty strings are different inputs here: null means that the value is not given.
struct LoginCase {
    const char* name;
    const char* account;
    const char* password;
    Vec expected;
};

class CoreWireLogin : public ::testing::TestWithParam<LoginCase> {};

// Pads with zeros to the 16 bytes of a login field. The string may be at most that long, since it
// is copied whole.
Vec field(const std::string& chars) {
    Vec f(kLoginFieldSize, 0);
    std::memcpy(f.data(), chars.data(), chars.size());
    return f;
}

TEST_P(CoreWireLogin, RequestBytes) {
    const LoginCase& c = GetParam();
    uint8_t out[kLoginRequestSize];
    // Poisoned first, so padding that the encoder does not write itself would show up as 0xEE.
    std::memset(out, 0xEE, sizeof out);
    const size_t n = encodeLoginRequest(c.account, c.password, out);
    EXPECT_EQ(Vec(out, out + n), c.expected);
}

// Twenty characters, longer than a field. It has to outlive the cases, which keep pointers into
// it.
const std::string k20 = "ABCDEFGHIJKLMNOPQRST";

// Without account and password the request is a bare header; with either one, both fields are sent
// and the payload size is 32. A long account fills all 16 bytes and leaves no terminator. A long
// password also keeps 16 when it stands alone, but only 15 plus a zero when an account is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreWireLogin,
    ::testing::Values(
        LoginCase{"NoCredentials", nullptr, nullptr, header(0, 0)},
        LoginCase{"AccountOnly", "abc", nullptr,
                  concat(concat(header(0, 0, 0, 0, 0, 0, 32), field("abc")), field(""))},
        LoginCase{"EmptyStringsArePresent", "", "",
                  concat(concat(header(0, 0, 0, 0, 0, 0, 32), field("")), field(""))},
        LoginCase{"LongAccountKeeps16", k20.c_str(), "pw",
                  concat(concat(header(0, 0, 0, 0, 0, 0, 32), field(k20.substr(0, 16))),
                         field("pw"))},
        LoginCase{"PasswordBehindAccountKeeps15", "a", k20.c_str(),
                  concat(concat(header(0, 0, 0, 0, 0, 0, 32), field("a")),
                         field(k20.substr(0, 15)))},
        LoginCase{"PasswordAloneKeeps16", nullptr, k20.c_str(),
                  concat(concat(header(0, 0, 0, 0, 0, 0, 32), field("")),
                         field(k20.substr(0, 16)))}),
    [](const auto& info) { return std::string(info.param.name); });

// How much of a login request arrived and the strings that must be read from it.
struct FieldsCase {
    const char* name;
    size_t len;  // bytes received of a full 56-byte request
    std::string account;
    std::string password;
};

class CoreWireLoginFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(CoreWireLoginFields, ShortRequestsReadAsZeroAndFieldsEndAt15) {
    const FieldsCase& c = GetParam();
    // Both fields filled to all 16 bytes: no terminator on the wire.
    const Vec full = concat(concat(header(0, 0, 0, 0, 0, 0, 32), seq(16, 'a')), seq(16, 'A'));
    const Vec buf = receiveBuffer(full);
    // Cuts the request to the bytes that arrived. The next buffer then has 0xEE behind them, so
    // reading too far would put junk into the strings.
    Vec pkt(buf.begin(), buf.begin() + static_cast<long>(c.len));
    // Garbage behind the received bytes in the same buffer must not be read either.
    Vec stale = receiveBuffer(pkt);
    const LoginFields f = decodeLoginFields(stale.data(), c.len);
    EXPECT_EQ(std::string(f.account), c.account);
    EXPECT_EQ(std::string(f.password), c.password);
    // The last byte of each field is a terminator even when the wire held a character there, so
    // the strings can be used as C strings.
    EXPECT_EQ(f.account[15], '\0');
    EXPECT_EQ(f.password[15], '\0');
}

// The account starts at byte 24 and the password at byte 40. With 30 bytes received, 6 characters
// of the account are there; with 45, the whole account and 5 of the password. At 55 the missing
// byte is the sixteenth of the password, which is dropped anyway, so the result equals the full
// request.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreWireLoginFields,
    ::testing::Values(FieldsCase{"Full", 56, "abcdefghijklmno", "ABCDEFGHIJKLMNO"},
                      FieldsCase{"HeaderOnly", 24, "", ""},
                      FieldsCase{"HalfAccount", 30, "abcdef", ""},
                      FieldsCase{"AccountOnly", 40, "abcdefghijklmno", ""},
                      FieldsCase{"HalfPassword", 45, "abcdefghijklmno", "ABCDE"},
                      FieldsCase{"PasswordButOneByte", 55, "abcdefghijklmno",
                                 "ABCDEFGHIJKLMNO"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no packet at all the decoder still returns usable, empty strings.
TEST(CoreWire, LoginFieldsOfNoPacketAreEmpty) {
    const LoginFields f = decodeLoginFields(nullptr, 0);
    EXPECT_EQ(f.account[0], '\0');
    EXPECT_EQ(f.password[0], '\0');
}

TEST(CoreWire, LoginResponseCopiesTheRequestHeader) {
    // A request with odd header contents: the response keeps all but three fields.
    Vec req = Bytes().u8(0).u8(0).u16(7).u32(11).u32(22).u16(33).u16(44).u16(32).raw("RSVD!!", 6);
    uint8_t out[kLoginResponseSize];
    std::memset(out, 0xEE, sizeof out);
    encodeLoginResponse(req.data(), 0xDEADBEEF, 3, out);
    const Vec expected = concat(
        Bytes().u8(0).u8(1).u16(7).u32(0xDEADBEEF).u32(22).u16(33).u16(44).u16(8).raw("RSVD!!", 6),
        Vec{3, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Vec(out, out + kLoginResponseSize), expected);

    uint32_t tag = 0;
    uint8_t result = 0xFF;
    // The result is the first byte behind the header, so 24 bytes are refused and 25 are enough.
    // The seven bytes after it are not needed.
    EXPECT_FALSE(decodeLoginResponse(out, kHeadSize, tag, result));  // no result byte
    ASSERT_TRUE(decodeLoginResponse(out, kHeadSize + 1, tag, result));
    EXPECT_EQ(tag, 0xDEADBEEFu);
    EXPECT_EQ(result, 3);
}

// Data and information are cut as one stream: 2048 + 16 = 2064 bytes make chunks of 1024, 1024 and
// 16. The frame size in each header stays 2048, without the information, unlike in audio frames.
TEST(CoreWire, VideoFrameOf2048BytesAnd16ByteInfoIsThreeChunks) {
    const Vec data = seq(2048, 0);
    const Vec info = seq(16, 0xA0);
    const Vec joined = concat(data, info);
    const uint16_t sizes[] = {1024, 1024, 16};
    size_t at = 0;
    for (uint16_t i = 0; i < 3; ++i) {
        uint8_t out[kMaxPacket];
        const size_t n = encodeVideoChunk(out, 42, 2048, i, 16, joined.data() + at, sizes[i]);
        const Vec expected = concat(header(1, 3, 42, 2048, i, 16, sizes[i]),
                                    Vec(joined.begin() + static_cast<long>(at),
                                        joined.begin() + static_cast<long>(at + sizes[i])));
        EXPECT_EQ(Vec(out, out + n), expected) << "chunk " << i;
        at += sizes[i];
    }
    uint8_t out[kMaxPacket];
    encodeVideoChunk(out, 42, 2048, 2, 16, info.data(), 16);
    EXPECT_EQ(Vec(out + kHeadSize, out + kHeadSize + 16), info);  // the whole third chunk

    const Vec one = seq(1024, 3);
    // A chunk of the largest size used here takes 24 + 1024 bytes.
    EXPECT_EQ(encodeVideoChunk(out, 0, 1024, 0, 0, one.data(), 1024), 1048u);
}

// The same encoder serves first transmissions and resends, which differ in the opcode alone. The
// frame size is 8 + 320 = 328, and with the header the packet has 352 bytes.
TEST(CoreWire, AudioFrameCarriesInfoThenData) {
    const Vec data = seq(320, 0);
    const Vec info = seq(8, 0xF0);
    uint8_t out[kMaxPacket];
    for (uint8_t opcode : {OPCODE_AV_AUDIO_DATA, OPCODE_AV_AUDIO_RESEND}) {
        const size_t n = encodeAudioFrame(out, opcode, 0xFFFFFFFF, info.data(), 8, data.data(), 320);
        EXPECT_EQ(n, 352u);
        EXPECT_EQ(Vec(out, out + n),
                  concat(concat(header(1, opcode, 0xFFFFFFFF, 328, 0, 8, 320), info), data));
    }
    // No information block: data right behind the header.
    const size_t n = encodeAudioFrame(out, OPCODE_AV_AUDIO_DATA, 1, nullptr, 0, data.data(), 320);
    EXPECT_EQ(Vec(out, out + n), concat(header(1, 4, 1, 320, 0, 0, 320), data));
}

// Three numbers make 12 bytes of payload and a 36-byte packet.
TEST(CoreWire, ResendRequestListsFrameNumbers) {
    const uint32_t frames[] = {7, 9, 10};
    uint8_t out[kMaxPacket];
    const size_t n = encodeResendRequest(out, frames, 3);
    EXPECT_EQ(n, 36u);
    EXPECT_EQ(Vec(out, out + n), Vec(header(0, 5, 0, 0, 0, 0, 12).u32(7).u32(9).u32(10)));
    ASSERT_EQ(resendRequestCount(out, n), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(resendRequestEntry(out, i), frames[i]);

    // A full list: 255 entries of 4 bytes give a payload of 1020. The values start at 0xFFFFFF00,
    // so the last one, entry 254, is 0xFFFFFFFE and uses all four bytes.
    std::vector<uint32_t> all(kResendMaxEntries);
    for (size_t i = 0; i < all.size(); ++i) all[i] = 0xFFFFFF00u + static_cast<uint32_t>(i);
    EXPECT_EQ(encodeResendRequest(out, all.data(), all.size()), kHeadSize + 1020);
    EXPECT_EQ(resendRequestCount(out, kHeadSize + 1020), kResendMaxEntries);
    EXPECT_EQ(resendRequestEntry(out, 254), 0xFFFFFFFEu);
}

// The payload size claimed, the bytes really there, and the number of entries that may be read.
struct CountCase {
    const char* name;
    uint16_t payloadSize;
    size_t bodyBytes;  // bytes received behind the header
    size_t count;
};
class CoreWireResendCount : public ::testing::TestWithParam<CountCase> {};
// The count is what a caller may loop over, so it must not cover entries that did not arrive.
TEST_P(CoreWireResendCount, IgnoresRemainderRefusesWhatDidNotArrive) {
    const CountCase& c = GetParam();
    const Vec pkt = concat(header(0, 5, 0, 0, 0, 0, c.payloadSize), Vec(c.bodyBytes, 1));
    EXPECT_EQ(resendRequestCount(pkt.data(), pkt.size()), c.count);
}
// A claim of 10 bytes holds two whole entries and the odd two bytes are ignored. A claim of 12
// with 8 present counts as 0, not 2: the list is refused as a whole. Bytes beyond the claim, 40
// for a claim of 8, add nothing.
INSTANTIATE_TEST_SUITE_P(Cases, CoreWireResendCount,
                         ::testing::Values(CountCase{"Remainder", 10, 10, 2},
                                           CountCase{"MoreArrived", 8, 40, 2},
                                           CountCase{"Empty", 0, 0, 0},
                                           CountCase{"UnderFour", 3, 3, 0},
                                           CountCase{"OneEntryShort", 12, 8, 0},
                                           CountCase{"ClaimsMax", 0xFFFF, 1280, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The header claims one entry, but one byte of the header itself is missing, so that claim must
// not be used.
TEST(CoreWire, ResendCountOfTooShortPacketIsZero) {
    const Vec pkt = header(0, 5, 0, 0, 0, 0, 4);
    EXPECT_EQ(resendRequestCount(pkt.data(), 23), 0u);
    EXPECT_EQ(resendRequestCount(nullptr, 100), 0u);
}

// The payload size of a control message includes the 4-byte type, so a message without data claims
// 4 and takes 28 bytes.
TEST(CoreWire, ControlMessageSizes) {
    uint8_t out[kMaxPacket];
    size_t n = encodeIOCtrl(out, 1, 0x100, nullptr, 0);
    EXPECT_EQ(n, 28u);
    EXPECT_EQ(Vec(out, out + n), Vec(header(0, 0x70, 1, 0, 0, 0, 4).u32(0x100)));

    // The largest data block: the type and 1020 bytes of data make a payload of 1024 and a packet
    // of 1048.
    const Vec data = seq(kIOCtrlMaxData, 0);
    n = encodeIOCtrl(out, 0xFFFFFFFF, 0xFFFFFFFF, data.data(), data.size());
    EXPECT_EQ(n, 1048u);
    EXPECT_EQ(Vec(out, out + n),
              concat(header(0, 0x70, 0xFFFFFFFF, 0, 0, 0, 1024).u32(0xFFFFFFFF), data));
    // A null buffer sends no data whatever size is given.
    EXPECT_EQ(encodeIOCtrl(out, 2, 0x100, nullptr, 50), 28u);
}

// Each decoder, given exactly the bytes that arrived (an exact-size copy, so a read
// past them trips the sanitizer), accepts or refuses; what it accepts points into
// the packet where the layout says.
enum class Decoder { Video, Audio, IOCtrl };

// Returns whether the decoder accepted the packet, and checks the pointers only then. The pointers
// refer to the caller's vector and nothing is copied. EXPECT is used because the fatal ASSERT
// forms need a function returning void.
bool decodeAndCheck(Decoder d, const Vec& pkt) {
    const uint8_t* p = pkt.data();
    switch (d) {
        case Decoder::Video: {
            VideoChunk v;
            if (!decodeVideoChunk(p, pkt.size(), v)) return false;
            EXPECT_EQ(v.payload, p + kHeadSize);
            return true;
        }
        case Decoder::Audio: {
            AudioFrame a;
            if (!decodeAudioFrame(p, pkt.size(), a)) return false;
            EXPECT_EQ(a.info, p + kHeadSize);
            // The data has no offset of its own on the wire; it starts where the information ends.
            EXPECT_EQ(a.data, p + kHeadSize + a.head.frmInfoSize);
            return true;
        }
        case Decoder::IOCtrl: {
            IOCtrlMessage m;
            if (!decodeIOCtrl(p, pkt.size(), m)) return false;
            EXPECT_EQ(m.payload, p + kHeadSize);
            // Packets that this decoder accepts in the table below all carry this type.
            EXPECT_EQ(m.ioType, 0x12345678u);
            return true;
        }
    }
    // Reached only if a decoder is added to the enum without a case above.
    return false;
}

// A packet as its sender meant it, and how many of its bytes arrived.
struct ClaimCase {
    const char* name;
    Decoder decoder;
    Vec pkt;
    size_t received;  // bytes of pkt that arrived
    bool accepted;
};

class CoreWireDecode : public ::testing::TestWithParam<ClaimCase> {};
TEST_P(CoreWireDecode, RefusesWhatClaimsMoreThanArrived) {
    const ClaimCase& c = GetParam();
    // A vector with no spare bytes behind the packet, in contrast to the poisoned buffers used for
    // the login fields.
    const Vec exact(c.pkt.begin(), c.pkt.begin() + static_cast<long>(c.received));
    EXPECT_EQ(decodeAndCheck(c.decoder, exact), c.accepted);
}

const Decoder V = Decoder::Video;
const Decoder A = Decoder::Audio;
const Decoder C = Decoder::IOCtrl;

// In AudioInfoPushesDataPast 300 body bytes arrive and the header claims 200 of information and
// 200 of data: each fits, but the sum of 400 does not. More bytes than claimed are accepted, as
// with a chunk of 10 when 100 arrive. A control message claiming 3 bytes is refused because its
// type alone needs 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreWireDecode,
    ::testing::Values(
        ClaimCase{"VideoExact", V, concat(header(1, 3, 9, 100, 0, 0, 100), seq(100, 0)), 124, true},
        ClaimCase{"VideoMoreArrived", V, concat(header(1, 3, 9, 100, 0, 0, 10), seq(100, 0)), 124,
                  true},
        ClaimCase{"VideoOneShort", V, concat(header(1, 3, 9, 100, 0, 0, 100), seq(100, 0)), 123,
                  false},
        ClaimCase{"VideoHeaderOnlyClaimsAll", V, header(1, 3, 9, 0, 0, 0, 0xFFFF), 24, false},
        ClaimCase{"VideoEmptyChunk", V, header(1, 3, 9), 24, true},
        ClaimCase{"VideoTooShortForHeader", V, header(1, 3, 9), 23, false},
        ClaimCase{"AudioExact", A, concat(header(1, 4, 1, 328, 0, 8, 320), seq(328, 0)), 352, true},
        ClaimCase{"AudioDataOneShort", A, concat(header(1, 4, 1, 328, 0, 8, 320), seq(328, 0)), 351,
                  false},
        // Each size alone fits; only together do they reach past the bytes read.
        ClaimCase{"AudioInfoPushesDataPast", A,
                  concat(header(1, 4, 1, 0, 0, 200, 200), seq(300, 0)), 324, false},
        ClaimCase{"AudioInfoAloneTooBig", A, concat(header(1, 4, 1, 0, 0, 0xFFFF, 0), seq(10, 0)),
                  34, false},
        ClaimCase{"AudioEmpty", A, header(1, 4, 1), 24, true},
        ClaimCase{"IOCtrlTypeOnly", C, header(0, 0x70, 1, 0, 0, 0, 4).u32(0x12345678), 28, true},
        ClaimCase{"IOCtrlWithData", C, header(0, 0x70, 1, 0, 0, 0, 6).u32(0x12345678).u16(9), 30,
                  true},
        ClaimCase{"IOCtrlDataShort", C, header(0, 0x70, 1, 0, 0, 0, 6).u32(0x12345678).u16(9), 29,
                  false},
        ClaimCase{"IOCtrlNoRoomForType", C, header(0, 0x70, 1, 0, 0, 0, 3).u32(0x12345678), 28,
                  false},
        ClaimCase{"IOCtrlTypeNotArrived", C, header(0, 0x70, 1, 0, 0, 0, 4).u32(0x12345678), 27,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// The acknowledgement is just a header: opcode 0x70 turns into 0x71 and payload size 1000 into 0.
// Number, version, sizes and the reserved bytes come back as sent.
TEST(CoreWire, AckRepeatsTheMessageHeader) {
    const Vec msg = concat(Bytes().u8(0).u8(0x70).u16(3).u32(0x80000000).u32(5).u16(6).u16(7).u16(
                               1000).raw("abcdef", 6),
                           seq(1000, 0));
    uint8_t out[kHeadSize];
    encodeIOCtrlAck(msg.data(), out);
    EXPECT_EQ(Vec(out, out + kHeadSize),
              Vec(Bytes().u8(0).u8(0x71).u16(3).u32(0x80000000).u32(5).u16(6).u16(7).u16(0).raw(
                  "abcdef", 6)));
}

// Frame numbers and sizes at the wrap edges survive every encoder unchanged.
class CoreWireEdge : public ::testing::TestWithParam<uint32_t> {};
TEST_P(CoreWireEdge, U32FieldsRoundTrip) {
    const uint32_t v = GetParam();
    uint8_t out[kMaxPacket];
    protoHead h;

    // A null payload goes with size 0, so only the header matters here.
    encodeVideoChunk(out, v, v, 0, 0, nullptr, 0);
    ASSERT_TRUE(decodeHead(out, kHeadSize, h));
    EXPECT_EQ(h.frmNo, v);
    EXPECT_EQ(h.frmSize, v);
    // Looks at the number's bytes on the wire as well, because a round trip alone would not notice
    // a wrong byte order.
    EXPECT_EQ(Vec(out + 4, out + 8), Vec(Bytes().u32(v)));

    encodeIOCtrl(out, v, v, nullptr, 0);
    IOCtrlMessage m;
    ASSERT_TRUE(decodeIOCtrl(out, 28, m));
    EXPECT_EQ(m.head.frmNo, v);
    EXPECT_EQ(m.ioType, v);

    const Vec req = header(0, 0);
    encodeLoginResponse(req.data(), v, 0, out);
    // Differs from v in each bit, so a decoder that leaves the tag untouched fails for all four
    // values.
    uint32_t tag = ~v;
    uint8_t result = 1;
    ASSERT_TRUE(decodeLoginResponse(out, kLoginResponseSize, tag, result));
    EXPECT_EQ(tag, v);

    encodeResendRequest(out, &v, 1);
    EXPECT_EQ(resendRequestEntry(out, 0), v);
}
// Zero, the largest signed value, the first one with the top bit set, and the largest unsigned
// value. A signed conversion or a lost byte would change at least one of them.
INSTANTIATE_TEST_SUITE_P(Values, CoreWireEdge,
                         ::testing::Values(0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu));

}  // namespace
}  // namespace vidlane
