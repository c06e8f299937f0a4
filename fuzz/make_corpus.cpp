// Writes the seed corpus: valid packets of every opcode, built with the library's
// own encoders, and the recovery tracker's op sequences, into <out>/<target>/.
// Header bytes 18 to 20 (reserved, never examined by a receiver) carry the
// channel choices of the handler targets (see fuzz_harness.hpp), so each seed
// names the channel state it is meant for.
//   usage: vidlane_fuzz_corpus <out-dir>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/wire.hpp"

namespace {

using namespace vidlane;
using Packet = std::vector<uint8_t>;

// Channel choices of the handler targets, by bit.
constexpr uint8_t kLoggedIn = 0x01, kMedia = 0x02, kCtrl = 0x04, kAdvanced = 0x08,
                  kTwice = 0x10, kSmallLimit = 0x20, kWrap = 0x40, kAckWaiting = 0x80;
// These go into header byte 19. Two groups hold two-bit numbers, not independent flags:
// kCallbackLoose (0x30) is the value that kAccount (0x10) and kCallback (0x20) give when combined,
// so those two cannot be ORed to mean both.
constexpr uint8_t kReadFrame = 0x01, kReadByNumber = 0x02, kLargeOnly = 0x04, kNullInfo = 0x08,
                  kAccount = 0x10, kCallback = 0x20, kCallbackLoose = 0x30, kClosing = 0x40,
                  kClean = 0x80;
// Byte 20 holds a number in its low bits, so one seed can name only one failure: ORing kFailClosed
// and kFailTimeout gives 3, which is kFailInvalid. The write at which failures begin is placed
// above it, from bit 3.
constexpr uint8_t kFailClosed = 0x01, kFailTimeout = 0x02, kFailInvalid = 0x03;
constexpr uint8_t kRunning = kLoggedIn | kMedia | kCtrl;

// Works on a copy, so the caller's packet keeps its bytes. The packet must have at least 21 bytes,
// since the indexing is unchecked. Byte 21, which holds the recovery choice, stays as the encoder
// left it.
Packet withOptions(Packet p, uint8_t a, uint8_t b = 0, uint8_t c = 0) {
    p[18] = a;
    p[19] = b;
    p[20] = c;
    return p;
}

Packet loginRequest(const char* account, const char* password) {
    Packet p(kLoginRequestSize);
    // The encoder runs while the argument is evaluated, before resize, so it writes into the
    // full-size buffer. The packet is then cut to the returned length, because a request can be
    // shorter than kLoginRequestSize.
    p.resize(encodeLoginRequest(account, password, p.data()));
    return p;
}

// The encoder answers an existing request, so one with fixed credentials is built first. Only
// servTag and result vary between seeds.
Packet loginResponse(uint32_t servTag, uint8_t result) {
    const Packet req = loginRequest("admin", "secret");
    Packet p(kLoginResponseSize);
    encodeLoginResponse(req.data(), servTag, result, p.data());
    return p;
}

Packet resendRequest(const std::vector<uint32_t>& frmNos) {
    // Each requested number takes four bytes after the header, so three numbers need kHeadSize +
    // 12.
    Packet p(kHeadSize + 4 * frmNos.size());
    p.resize(encodeResendRequest(p.data(), frmNos.data(), frmNos.size()));
    return p;
}

Packet ioctrl(uint32_t frmNo, uint32_t ioType, size_t dataSize) {
    std::vector<uint8_t> data(dataSize);
    // 13 is odd, so 256 bytes in a row all differ: 1, 14, 27 and so on. Longer data repeats from
    // byte 256.
    for (size_t i = 0; i < dataSize; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    Packet p(kHeadSize + 4 + dataSize);
    // A message without data passes an explicit null, because data() of an empty vector may or may
    // not be null. The payload is then just the four bytes of ioType.
    p.resize(encodeIOCtrl(p.data(), frmNo, ioType, dataSize > 0 ? data.data() : nullptr,
                          dataSize));
    return p;
}

// A control message of type 0xFF whose two data bytes are the delay, low byte first: 40 ms becomes
// 0x28, 0x00. With the four type bytes that makes the 6 added to kHeadSize.
Packet delay(uint32_t frmNo, uint16_t ms) {
    const uint8_t data[2] = {static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8)};
    Packet p(kHeadSize + 6);
    p.resize(encodeIOCtrl(p.data(), frmNo, 0xFF, data, sizeof data));
    return p;
}

// The acknowledgement is derived from a message, so a throwaway one is built to carry frmNo. The
// result is a header alone.
Packet ack(uint32_t frmNo) {
    const Packet msg = ioctrl(frmNo, 0x1000, 0);
    Packet p(kHeadSize);
    encodeIOCtrlAck(msg.data(), p.data());
    return p;
}

// Chunk pktIdx of a frame of dataSize data bytes and infoSize information bytes.
Packet videoChunk(uint32_t frmNo, uint32_t dataSize, uint16_t infoSize, uint16_t pktIdx) {
    // The sum is taken in 64 bits so that a dataSize near the 32-bit limit cannot wrap. With
    // chunks of 1024 bytes, 2048 + 16 gives 2064: chunks 0 and 1 are full and chunk 2 holds 16
    // bytes.
    const uint64_t total = static_cast<uint64_t>(dataSize) + infoSize;
    const uint64_t at = static_cast<uint64_t>(pktIdx) * kChunkSize;
    // Testing first keeps the unsigned subtraction from wrapping when pktIdx is at or past the
    // frame's end. Such a chunk gets length 0, and the packet is a bare header.
    const uint64_t left = total > at ? total - at : 0;
    const auto len = static_cast<uint16_t>(left < kChunkSize ? left : kChunkSize);
    std::vector<uint8_t> chunk(len);
    // The fill depends on frame, chunk and offset, so neighbouring chunks differ. Chunk 1 of frame
    // 2 starts at 2 * 31 + 7 = 69.
    for (size_t j = 0; j < len; ++j) chunk[j] = static_cast<uint8_t>(frmNo * 31 + pktIdx * 7 + j);
    Packet p(kHeadSize + len);
    p.resize(encodeVideoChunk(p.data(), frmNo, dataSize, pktIdx, infoSize, chunk.data(), len));
    return p;
}

// Information and data share one packet, information first. They are filled from different starts,
// so a wrong split shows: frame 5 has information 5, 6, 7 and data 15, 16, 17.
Packet audio(uint8_t opcode, uint32_t frmNo, uint16_t infoSize, uint16_t dataSize) {
    std::vector<uint8_t> info(infoSize), data(dataSize);
    for (size_t i = 0; i < infoSize; ++i) info[i] = static_cast<uint8_t>(frmNo + i);
    for (size_t i = 0; i < dataSize; ++i) data[i] = static_cast<uint8_t>(frmNo * 3 + i);
    Packet p(kHeadSize + infoSize + dataSize);
    p.resize(encodeAudioFrame(p.data(), opcode, frmNo, info.data(), infoSize, data.data(),
                              dataSize));
    return p;
}

// Sets the header's frmSize after encoding: a receiver must drop what the encoder
// would never build.
Packet withFrmSize(Packet p, uint32_t frmSize) {
    putU32(p.data() + 8, frmSize);
    return p;
}

// Changes only the size the header claims; the packet keeps its real length, so the two can
// disagree in either direction.
Packet withPayloadSize(Packet p, uint16_t payloadSize) {
    putU16(p.data() + 16, payloadSize);
    return p;
}

// The name becomes a file name, so within one target's list two seeds of the same name leave one
// file, the later one.
struct Seed {
    std::string name;
    Packet bytes;
};

// Appended to both the server's and the client's list, so both control handlers start from the
// same messages and acknowledgements.
std::vector<Seed> controlSeeds() {
    std::vector<Seed> s;
    s.push_back({"ioctrl_new", withOptions(ioctrl(4, 0x1000, 10), kRunning)});
    s.push_back({"ioctrl_first_nodata", withOptions(ioctrl(1, 0x2000, 0), kLoggedIn)});
    s.push_back({"ioctrl_repeat", withOptions(ioctrl(2, 0x1001, 0), kRunning)});
    s.push_back({"ioctrl_twice", withOptions(ioctrl(4, 0x1000, 3), kRunning | kTwice)});
    // 1020 data bytes and the four type bytes make a payload of exactly 1024.
    s.push_back({"ioctrl_1020", withOptions(ioctrl(4, 0x1002, 1020), kRunning)});
    s.push_back({"ioctrl_small_limit", withOptions(ioctrl(1, 0x1000, 900), kLoggedIn | kSmallLimit)});
    s.push_back({"ioctrl_queue_full", withOptions(ioctrl(4, 0x1000, 20), kRunning | kSmallLimit)});
    s.push_back({"ioctrl_frmno0", withOptions(ioctrl(0, 0x1000, 4), kRunning)});
    s.push_back({"ioctrl_type_only", withOptions(ioctrl(4, 0x1003, 12), kRunning, kNullInfo)});
    s.push_back({"ioctrl_ack_fails", withOptions(ioctrl(4, 0x1000, 8), kRunning, 0, kFailClosed)});
    s.push_back({"ioctrl_ack_times_out", withOptions(ioctrl(4, 0x1000, 8), kRunning, 0, kFailTimeout)});
    s.push_back({"inner_delay", withOptions(delay(4, 40), kRunning)});
    // The message really carries four payload bytes, its type, but the header claims five: more
    // than arrived, and one less than the six of a complete delay message.
    s.push_back({"inner_delay_short", withOptions(withPayloadSize(ioctrl(4, 0xFF, 0), 5), kRunning)});
    s.push_back({"inner_other", withOptions(ioctrl(4, 0x10, 2), kRunning)});
    s.push_back({"ack_awaited", withOptions(ack(4), kRunning | kAckWaiting)});
    s.push_back({"ack_other", withOptions(ack(3), kRunning | kAckWaiting)});
    s.push_back({"ack_idle", withOptions(ack(1), kLoggedIn)});
    // One byte of a valid acknowledgement is changed after encoding, so the rest of the header
    // stays well formed and only the opcode is unusual.
    s.push_back({"unknown_opcode",
                 withOptions([] {
                     Packet p = ack(1);
                     p[1] = 0x42;
                     return p;
                 }(),
                             kRunning)});
    return s;
}

std::vector<Seed> servCtrlSeeds() {
    std::vector<Seed> s;
    // Options of 0 mean a channel that is not logged in, with nothing queued. The same request
    // without credentials is tried against three server settings.
    s.push_back({"login_24_open", withOptions(loginRequest(nullptr, nullptr), 0)});
    s.push_back({"login_24_account", withOptions(loginRequest(nullptr, nullptr), 0, kAccount)});
    s.push_back({"login_24_callback", withOptions(loginRequest(nullptr, nullptr), 0, kCallback)});
    s.push_back({"login_56_match", withOptions(loginRequest("admin", "secret"), 0, kAccount)});
    s.push_back({"login_56_wrong", withOptions(loginRequest("admin", "guess"), 0, kAccount)});
    s.push_back({"login_56_long", withOptions(loginRequest("abcdefghijklmnop", "secret"), 0,
                                              kAccount)});
    s.push_back({"login_56_callback", withOptions(loginRequest("user", "pw"), 0, kCallback)});
    s.push_back({"login_56_loose", withOptions(loginRequest("user", "pw"), kLoggedIn,
                                               kCallbackLoose)});
    s.push_back({"login_56_again", withOptions(loginRequest("admin", "secret"), kRunning, kAccount)});
    s.push_back({"login_resp_fails", withOptions(loginRequest(nullptr, nullptr), 0, 0, kFailInvalid)});
    s.push_back({"resend_3", withOptions(resendRequest({7, 9, 10}), kRunning)});
    s.push_back({"resend_all", withOptions(resendRequest({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                                           kRunning)});
    // The distant number stands between two near ones, so the entry after it matters too.
    s.push_back({"resend_skip", withOptions(resendRequest({7, 300, 8}), kRunning)});
    // Three numbers take 12 bytes but the header claims 10: two whole numbers and two bytes left
    // over.
    s.push_back({"resend_remainder", withOptions(withPayloadSize(resendRequest({1, 2, 3}), 10),
                                                 kRunning)});
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < kResendMaxEntries; ++i) many.push_back(i);
    s.push_back({"resend_255", withOptions(resendRequest(many), kRunning)});
    // The numbers ascend when counted modulo 2^32, although the plain values drop from 0xFFFFFFFF
    // to 0.
    s.push_back({"resend_wrap", withOptions(resendRequest({0xFFFFFFFAu, 0xFFFFFFFDu, 0xFFFFFFFFu,
                                                           0, 3, 5}),
                                            kRunning | kWrap)});
    // Byte 20 becomes 0x09: failure kind 1 in the low bits, and 1 above them as the write from
    // which it applies.
    s.push_back({"resend_write_fails", withOptions(resendRequest({1, 2, 3}), kRunning, 0,
                                                   kFailClosed | (1 << 3))});
    s.push_back({"resend_not_logged_in", withOptions(resendRequest({1}), 0)});
    // The temporary vector lives until the loop ends and is then discarded, so its elements can be
    // moved out.
    for (Seed& c : controlSeeds()) s.push_back(std::move(c));
    return s;
}

std::vector<Seed> clientCtrlSeeds() {
    std::vector<Seed> s;
    s.push_back({"login_resp_accept", withOptions(loginResponse(0x99, 0), 0)});
    s.push_back({"login_resp_refuse", withOptions(loginResponse(0x99, 3), 0)});
    s.push_back({"login_resp_late", withOptions(loginResponse(0x99, 0), kRunning)});
    Packet cut = loginResponse(0x99, 0);
    // Keeps one byte after the header. It must not be cut below 21 bytes, or withOptions would
    // write past the end.
    cut.resize(kHeadSize + 1);
    s.push_back({"login_resp_short", withOptions(cut, 0)});
    for (Seed& c : controlSeeds()) s.push_back(std::move(c));
    return s;
}

std::vector<Seed> clientTransSeeds() {
    std::vector<Seed> s;
    // kCtrl is left out, so no control messages are queued in these seeds.
    const uint8_t media = kLoggedIn | kMedia;
    // Frame 2 of the queued ones misses its middle chunk; frames 0..3 are queued.
    s.push_back({"video_middle", withOptions(videoChunk(2, 2048, 16, 1), media)});
    s.push_back({"video_middle_by_number", withOptions(videoChunk(2, 2048, 16, 1), media,
                                                       kReadByNumber)});
    s.push_back({"video_first", withOptions(videoChunk(4, 2048, 16, 0), media)});
    s.push_back({"video_last", withOptions(videoChunk(4, 2048, 16, 2), media, kReadFrame)});
    s.push_back({"video_single", withOptions(videoChunk(4, 700, 20, 0), media)});
    s.push_back({"video_empty_channel", withOptions(videoChunk(0, 500, 16, 0), kLoggedIn)});
    s.push_back({"video_stale", withOptions(videoChunk(0, 3000, 100, 3), media | kAdvanced)});
    s.push_back({"video_duplicate", withOptions(videoChunk(4, 800, 0, 0), media | kTwice,
                                                kReadByNumber)});
    // Frame 9 leaves 4 to 8 missing after the queued ones, and only chunk 2 of its five arrives
    // (5040 bytes).
    s.push_back({"video_far_ahead", withOptions(videoChunk(9, 5000, 40, 2), media)});
    // With kWrap the queued frames are numbered 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, and
    // the queued audio 0xFFFFFFFD onward.
    s.push_back({"video_wrap", withOptions(videoChunk(0, 2048, 16, 1), media | kWrap)});
    s.push_back({"video_wrap_next", withOptions(videoChunk(2, 300, 0, 0), media | kWrap)});
    // This seed and the next sit on either side of index 512. Here the last chunk has index 511
    // and 10 bytes; in the next it has index 512 and a full 1024 bytes.
    s.push_back({"video_last_index", withOptions(videoChunk(4, 511 * 1024 + 10, 0, 511), media,
                                                 kLargeOnly)});
    s.push_back({"video_index_512", withOptions(videoChunk(4, 513 * 1024, 0, 512), media,
                                                kLargeOnly)});
    // Chunk 1 starts at byte 1024, yet the altered header says the frame has only 500 bytes.
    s.push_back({"video_outside_frame",
                 withOptions(withFrmSize(videoChunk(2, 2048, 16, 1), 500), media)});
    s.push_back({"video_zero_frame", withOptions(videoChunk(4, 0, 0, 0), media)});
    s.push_back({"video_small_limit", withOptions(videoChunk(4, 900, 0, 0), media | kSmallLimit)});
    s.push_back({"video_closing", withOptions(videoChunk(2, 2048, 16, 1), media, kClosing)});
    s.push_back({"video_clean", withOptions(videoChunk(2, 2048, 16, 1), media, kClean)});
    s.push_back({"video_null_info", withOptions(videoChunk(2, 2048, 16, 1), media,
                                                kNullInfo | kReadByNumber)});
    // Audio frames 0..7 are queued but for 5 (3 came as a resend).
    s.push_back({"audio_new", withOptions(audio(OPCODE_AV_AUDIO_DATA, 8, 8, 160), media)});
    // Number 5 is the hole in the queued audio. This seed fills it with an ordinary packet, the
    // next with a resent one of another data size.
    s.push_back({"audio_gap", withOptions(audio(OPCODE_AV_AUDIO_DATA, 5, 8, 160), media)});
    s.push_back({"audio_resend", withOptions(audio(OPCODE_AV_AUDIO_RESEND, 5, 8, 165), media)});
    s.push_back({"audio_resend_old", withOptions(audio(OPCODE_AV_AUDIO_RESEND, 0, 8, 160),
                                                 media | kAdvanced)});
    s.push_back({"audio_duplicate", withOptions(audio(OPCODE_AV_AUDIO_DATA, 2, 8, 162), media)});
    s.push_back({"audio_far_ahead", withOptions(audio(OPCODE_AV_AUDIO_DATA, 40, 8, 160), media)});
    s.push_back({"audio_max", withOptions(audio(OPCODE_AV_AUDIO_DATA, 8, 280, 1000), media,
                                          kLargeOnly)});
    // The packet carries 280 + 1000 = 1280 bytes as in audio_max, but its header claims one more.
    s.push_back({"audio_too_big", withOptions(withFrmSize(audio(OPCODE_AV_AUDIO_DATA, 8, 280, 1000),
                                                          1281),
                                              media)});
    s.push_back({"audio_no_info", withOptions(audio(OPCODE_AV_AUDIO_DATA, 8, 0, 320), media)});
    s.push_back({"audio_first", withOptions(audio(OPCODE_AV_AUDIO_DATA, 0, 8, 160), kLoggedIn)});
    // Number 2 is 0xFFFFFFFD + 5 modulo 2^32, the place that number 5 has without kWrap.
    s.push_back({"audio_wrap", withOptions(audio(OPCODE_AV_AUDIO_DATA, 2, 8, 160), media | kWrap)});
    s.push_back({"audio_resend_fails", withOptions(audio(OPCODE_AV_AUDIO_DATA, 9, 8, 160), media,
                                                   0, kFailTimeout)});
    s.push_back({"audio_clean", withOptions(audio(OPCODE_AV_AUDIO_DATA, 8, 8, 160), media, kClean)});
    return s;
}

std::vector<Seed> decoderSeeds() {
    std::vector<Seed> s;
    // The first three seeds are shorter than a header and too short for withOptions, so they carry
    // no channel choices.
    s.push_back({"empty", {}});
    s.push_back({"one_byte", {0}});
    s.push_back({"short_23", Packet(23, 0)});
    s.push_back({"header_only", loginRequest(nullptr, nullptr)});
    // The control seeds come in twice, through the server and the client list. Their names and
    // bytes are equal, so the second copy rewrites the same file.
    for (const auto& group : {servCtrlSeeds(), clientCtrlSeeds(), clientTransSeeds()}) {
        for (const Seed& seed : group) s.push_back(seed);
    }
    return s;
}

// fuzz_tracker's ops (see fuzz_tracker.cpp): op, u32 frame number, chunk index,
// size byte, time step in 250 us.
void trackerOp(Packet& p, uint8_t op, uint32_t frmNo, uint8_t idx, uint8_t size, uint8_t step) {
    p.push_back(op);
    // Low byte first, as the target's u32 reads it: 1000 becomes 0xE8, 0x03, 0, 0.
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(frmNo >> (8 * i)));
    p.push_back(idx);
    p.push_back(size);
    p.push_back(step);
}

std::vector<Seed> trackerSeeds() {
    // Without kAbsolute the target takes the low byte of the frame number as a signed distance
    // from the newest frame. Collect and forget ignore the number, so they go without it; kAsk
    // reaches the target's default case.
    constexpr uint8_t kAbsolute = 0x80, kChunk = 0, kResent = 4, kCollect = 6, kSettle = 8,
                      kForget = 9, kAsk = 13;
    // A stream of four-chunk frames with one chunk lost, asked for and settled.
    Packet stream;
    for (uint32_t f = 0; f < 6; ++f) {
        for (uint8_t i = 0; i < 4; ++i) {
            // A size byte of 3 means 1 + 3 = 4 chunks. Chunk 1 of frame 2 is the one left out; a
            // step of 4 is 1 ms.
            if (f != 2 || i != 1) trackerOp(stream, kAbsolute | kChunk, f, i, 3, 4);
        }
        trackerOp(stream, kCollect, 0, 0, 0, 4);
        trackerOp(stream, kAsk, 0, 0, 0, 1);
        // Settling lags two frames behind, so frame 2 keeps its hole through the collects of
        // rounds 2, 3 and 4 before it is settled.
        if (f > 1) trackerOp(stream, kAbsolute | kSettle, f - 2, 0, 0, 1);
    }
    // A frame far ahead, late chunks below it, a resend, a forget, the wrap.
    Packet jumps;
    trackerOp(jumps, kAbsolute | kChunk, 5, 0, 3, 4);
    trackerOp(jumps, kAbsolute | kChunk, 1000, 0, 3, 4);
    trackerOp(jumps, kAbsolute | kChunk, 100, 0, 3, 4);
    // No collect has run yet, so the target passes request number 0 with this resent chunk.
    trackerOp(jumps, kAbsolute | kResent, 600, 1, 3, 4);
    trackerOp(jumps, kCollect, 0, 0, 0, 40);
    trackerOp(jumps, kForget, 0, 0, 0, 1);
    // Forgetting clears the tracker but not the target's own newest number, which is still 1000.
    trackerOp(jumps, kAbsolute | kChunk, 300, 0, 3, 4);
    // Across the wrap this number lies 1016 behind 1000, though it is larger as a plain unsigned
    // value.
    trackerOp(jumps, kAbsolute | kChunk, 0xFFFFFFF0u, 0, 3, 4);
    trackerOp(jumps, kCollect, 0, 0, 0, 200);
    return {{"stream_with_a_hole", stream}, {"jumps_and_late_chunks", jumps}};
}

bool writeSeeds(const std::filesystem::path& dir, const std::vector<Seed>& seeds) {
    std::filesystem::create_directories(dir);
    for (const Seed& seed : seeds) {
        // Binary mode keeps bytes that look like line ends unchanged, and truncation removes the
        // tail of a longer older seed. Files of seeds no longer listed stay in the directory.
        std::ofstream out(dir / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  static_cast<std::streamsize>(seed.bytes.size()));
        // A failed open leaves the stream in a failed state and write then does nothing, so this
        // one test covers that case too.
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / seed.name).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out-dir>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    // The && chain stops at the first target that fails, leaving later directories unwritten. Exit
    // status 1 reports that, and 2 reports wrong usage.
    const bool ok = writeSeeds(out / "fuzz_serv_ctrl", servCtrlSeeds()) &&
                    writeSeeds(out / "fuzz_client_ctrl", clientCtrlSeeds()) &&
                    writeSeeds(out / "fuzz_client_trans", clientTransSeeds()) &&
                    writeSeeds(out / "fuzz_decoders", decoderSeeds()) &&
                    writeSeeds(out / "fuzz_tracker", trackerSeeds());
    return ok ? 0 : 1;
}
