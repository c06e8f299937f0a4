/*
 * Runs one fuzz input against a packet handler of the library with no network and no receive
 * thread. The same bytes serve twice: a few header bytes choose the channel's starting state, and
 * the whole input is then the packet handed to the handler. A Channel claims a record, fills its
 * queues through the library's own handlers and calls, takes the packet, and is drained by the
 * public reading calls before its destructor releases the record. Writes end in a discarding
 * transport that checks each packet and can report failures. The library, that transport and the
 * write plan are process-wide, so the plan is reset for each channel.
 */
#include "fuzz_harness.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audio/audio.hpp"
#include "base/wire.hpp"
#include "client/client.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "core/session_io.hpp"
#include "recovery/recovery.hpp"
#include "server/server.hpp"
#include "vidlane/vidlane.h"

namespace vidlane::fuzz {

namespace {

constexpr int kSid = 7;
constexpr uint8_t kTransportChannel = 3;
constexpr uint32_t kServTag = 0x1234;
constexpr int kSmallLimitKB = 2;
constexpr int kDefaultLimitKB = 1024;

// Aborts so that a broken check ends the process as a crash, which the fuzzer reports together
// with the input.
[[noreturn]] void fail(const char* what, int len) {
    std::fprintf(stderr, "fuzz harness check failed: %s (len %d)\n", what, len);
    std::abort();
}

// Write failures an input asks for, counted from the end of the channel set-up.
struct WritePlan {
    // Stays false while a channel is being set up, so the writes made by prefilling succeed and
    // are not counted.
    bool armed = false;
    int result = 0;
    // Zero-based index of the first write that fails; the later ones fail as well.
    uint32_t failFrom = 0;
    uint32_t seen = 0;
};
WritePlan g_plan;
// Volatile, so the compiler cannot drop the loop that reads every byte of a written packet.
volatile uint8_t g_sink;

// Every packet the library writes must be a whole packet whose length agrees with
// its own header; each byte is read so a write from a too-short buffer is caught.
void checkWritten(const char* buf, int len) {
    // Has to come first: the header fields below are read at offsets up to 17.
    if (len < static_cast<int>(kHeadSize) || len > static_cast<int>(kMaxPacket)) {
        fail("written packet length", len);
    }
    const auto* p = reinterpret_cast<const uint8_t*>(buf);
    uint8_t sum = 0;
    for (int i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    g_sink = sum;
    const size_t n = static_cast<size_t>(len);
    const size_t payload = getU16(p + 16);
    const size_t info = getU16(p + 14);
    if (p[0] == AV_PACKET_CTRL) {
        switch (p[1]) {
            case OPCODE_AV_LOGIN_RESP:
                if (n != kLoginResponseSize) fail("login response length", len);
                break;
            case OPCODE_AV_IOCTRL_ACK:
                if (n != kHeadSize || payload != 0) fail("acknowledgement length", len);
                break;
            case OPCODE_AV_IOCTRL_USER:
                // At least 4 payload bytes are required, so a message without data must still be
                // kHeadSize + 4 long.
                if (n != kHeadSize + payload || payload < 4) fail("control message length", len);
                break;
            // Entries are 4 bytes each: a payload of 12 is three entries, while 10 or 0 fails.
            case OPCODE_AV_AUDIO_RESEND:
                if (n != kHeadSize + payload || payload % 4 != 0 || payload == 0 ||
                    payload > 4 * kResendMaxEntries) {
                    fail("resend request length", len);
                }
                break;
            case OPCODE_AV_VIDEO_CHUNK_REQ:
                if (n != kHeadSize + payload || payload % kChunkReqEntrySize != 0 || payload == 0 ||
                    payload > kChunkReqMaxEntries * kChunkReqEntrySize) {
                    fail("chunk request length", len);
                }
                break;
            default:
                break;
        }
    } else if (p[0] == AV_PACKET_TRANS) {
        if (p[1] == OPCODE_AV_VIDEO_DATA && n != kHeadSize + payload) fail("video length", len);
        // Audio carries its information block beside the payload, so both lengths count. A video
        // packet's payload length already covers everything after the header.
        if ((p[1] == OPCODE_AV_AUDIO_DATA || p[1] == OPCODE_AV_AUDIO_RESEND) &&
            n != kHeadSize + info + payload) {
            fail("audio length", len);
        }
    }
}

int discardWrite(int, const char* buf, int len, unsigned char) {
    // Checked before the planned failure is applied, so a packet whose write is refused must be
    // well formed too.
    checkWritten(buf, len);
    // The counter moves only when armed with a non-zero result. With failFrom 2 the first two
    // writes return their length, and the third and later ones return the failure.
    if (g_plan.armed && g_plan.result != 0 && g_plan.seen++ >= g_plan.failFrom) {
        return g_plan.result;
    }
    return len;
}
// Packets reach the handlers through feed and deliver, so a transport read has nothing to offer
// and reports a timeout.
int timeoutRead(int, char*, int, int, unsigned char) {
    return kTransportTimeout;
}
int timeoutReadCheckLost(int, char*, int, int, int*, unsigned char*, unsigned char) {
    return kTransportTimeout;
}
int channelSwitch(int, unsigned char) {
    return 0;
}
unsigned int noRtt(int, unsigned int) {
    return 0;
}

const TransportOps kDiscardingTransport = {discardWrite,  timeoutRead,   timeoutReadCheckLost,
                                           channelSwitch, channelSwitch, noRtt};

bool skipSleep(platform::SleepSite, uint32_t, void*) {
    return false;
}

// Login callback of avServStart2; its result is chosen per input.
uint8_t g_authResult = 1;
uint8_t authCallback(const char* account, const char* password) {
    // strnlen returns kLoginFieldSize when no terminator lies within the field, so the check
    // catches an unterminated field without reading past it.
    if (strnlen(account, kLoginFieldSize) >= kLoginFieldSize ||
        strnlen(password, kLoginFieldSize) >= kLoginFieldSize) {
        fail("login callback field not terminated", 0);
    }
    return g_authResult;
}

std::unique_ptr<std::array<char, 16>> credential(const char* s) {
    auto block = std::make_unique<std::array<char, 16>>();
    // Zero filling and copying at most 15 characters keep the last byte a terminator, whatever the
    // length of s.
    block->fill('\0');
    std::strncpy(block->data(), s, block->size() - 1);
    return block;
}

// Hands one packet to a handler from a block of exactly its length.
int deliver(Handler handler, AVInfo& r, const uint8_t* pkt, size_t len) {
    // The exact-size heap block lets ASan catch a handler reading even one byte beyond len. It
    // also leaves the caller's buffer free for the next packet.
    auto copy = std::make_unique<uint8_t[]>(len);
    std::memcpy(copy.get(), pkt, len);
    return handler(r, copy.get(), len);
}

// Splits data and information, taken as one run of bytes, into chunks and delivers each through
// the client's media handler. A set bit i in skipMask leaves chunk i out, so a frame may have at
// most 32 chunks or the shift is undefined.
void pushVideoFrame(AVInfo& r, uint32_t frmNo, uint32_t dataSize, uint16_t infoSize,
                    uint32_t skipMask) {
    uint8_t pkt[kMaxPacket];
    uint8_t chunk[kChunkSize];
    const uint32_t total = dataSize + infoSize;
    const uint32_t chunks = (total + kChunkSize - 1) / kChunkSize;
    for (uint32_t i = 0; i < chunks; ++i) {
        if ((skipMask >> i) & 1u) continue;
        const uint32_t left = total - i * static_cast<uint32_t>(kChunkSize);
        const auto len = static_cast<uint16_t>(left < kChunkSize ? left : kChunkSize);
        for (uint16_t j = 0; j < len; ++j) chunk[j] = static_cast<uint8_t>(frmNo * 31 + i * 7 + j);
        const size_t n =
            encodeVideoChunk(pkt, frmNo, dataSize, static_cast<uint16_t>(i), infoSize, chunk, len);
        deliver(_doClientAVTrans, r, pkt, n);
    }
}

// Fills a local buffer without a bounds check, so dataSize must not exceed kAudioMaxFrame.
void pushAudioFrame(AVInfo& r, uint8_t opcode, uint32_t frmNo, uint16_t dataSize) {
    uint8_t pkt[kMaxPacket];
    uint8_t info[8];
    uint8_t data[kAudioMaxFrame];
    for (size_t i = 0; i < sizeof info; ++i) info[i] = static_cast<uint8_t>(frmNo + i);
    for (uint16_t i = 0; i < dataSize; ++i) data[i] = static_cast<uint8_t>(frmNo * 3 + i);
    const size_t n = encodeAudioFrame(pkt, opcode, frmNo, info, sizeof info, data, dataSize);
    deliver(_doClientAVTrans, r, pkt, n);
}

// Reading buffers, each a global of its own so that ASan puts a red zone behind
// every one: "small" ones force the too-small paths, "large" ones hold any frame the
// receiver can join (512 chunks) and any information block.
constexpr int kSmallFrame = 700;
// With 700 bytes for the frame and 40 for information, the prefilled frame of 500 and 16 fits
// while the one of 3000 and 100 does not, so small reads meet both outcomes.
constexpr uint32_t kSmallInfo = 40;
constexpr int kLargeFrame = 600 * 1024;
constexpr uint32_t kLargeInfo = 64 * 1024;
// Below the 160 to 167 bytes of the prefilled audio frames, so a small read of one of them cannot
// hold it.
constexpr int kSmallAudio = 100;
constexpr int kSmallAudioInfo = 4;
constexpr int kLargeAudio = 1400;
constexpr int kSmallIOCtrl = 8;
constexpr int kLargeIOCtrl = 1100;

char g_smallFrame[kSmallFrame];
char g_smallInfo[kSmallInfo];
char g_largeFrame[kLargeFrame];
char g_largeInfo[kLargeInfo];
char g_smallAudio[kSmallAudio];
char g_smallAudioInfo[kSmallAudioInfo];
char g_largeAudio[kLargeAudio];
char g_largeAudioInfo[kLargeAudio];
char g_smallIOCtrl[kSmallIOCtrl];
char g_largeIOCtrl[kLargeIOCtrl];

}  // namespace

// Reads the choices from bytes 18 to 21 of the packet itself, so they change together with the
// header the handler sees. An input shorter than a header gets the defaults, and feed later
// ignores it.
Options parseOptions(const uint8_t* data, size_t size) {
    Options o;
    if (size < kHeadSize) return o;
    const uint8_t a = data[18];
    const uint8_t b = data[19];
    const uint8_t c = data[20];
    o.loggedIn = (a & 0x01) != 0;
    o.prefillMedia = (a & 0x02) != 0;
    o.prefillCtrl = (a & 0x04) != 0;
    o.readerAdvanced = (a & 0x08) != 0;
    o.feedTwice = (a & 0x10) != 0;
    o.smallLimit = (a & 0x20) != 0;
    o.wrap = (a & 0x40) != 0;
    o.ackWaiting = (a & 0x80) != 0;
    // 0 alternates between the two frame calls, 1 uses avRecvFrameData, 2 uses avRecvFrameData2
    // and 3 reads no video in readVideo.
    o.videoReader = b & 0x03;
    o.largeFirst = (b & 0x04) != 0;
    o.nullInfo = (b & 0x08) != 0;
    // 0 sets no credentials, 1 stores an account and password, and 2 and 3 install the login
    // callback with result 1 or 2.
    o.credentials = (b >> 4) & 0x03;
    o.closing = (b & 0x40) != 0;
    o.cleanAfter = (b & 0x80) != 0;
    // The remainder keeps the index inside the five entries of kFailures. For c = 0x1E the low
    // bits give 6, so entry 1, and the upper bits give 3, so failures start at the fourth write.
    o.writeFailure = static_cast<uint8_t>((c & 0x07) % 5);
    o.failFromWrite = static_cast<uint8_t>(c >> 3);
    o.recovery = (data[21] & 0x01) != 0;
    return o;
}

void setUpOnce() {
    // A function-local static runs its initialiser once per process, so later inputs reuse the
    // initialised library.
    static const bool done = [] {
        setTransportOps(&kDiscardingTransport);
        platform::setSleepObserver(skipSleep, nullptr);
        if (avInitialize(2) < 1) fail("avInitialize", 0);
        // Audio can be sent only once some server channel has started.
        lib().serverStarted.store(1);
        return true;
    }();
    (void)done;
}

// Order matters here: the plan is disarmed first, the queues are filled on an open channel,
// closing comes after that so there are frames to drop, and the plan is armed last.
Channel::Channel(bool server, const Options& options) : o_(options), server_(server) {
    g_plan = WritePlan{};
    // The call names no channel, so the limit is set for every input; otherwise the previous
    // input's choice could remain.
    avClientSetMaxBufSize(o_.smallLimit ? kSmallLimitKB : kDefaultLimitKB);
    index_ = claimRecord(kSid, kTransportChannel, server_, &r_);
    if (index_ < 0 || !r_) fail("claimRecord", index_);
    r_->m_nRecvThreadId.store(1);
    if (o_.recovery) r_->m_recovery.agreed.store(1);
    if (server_) {
        prefillServer();
    } else {
        prefillClient();
    }
    if (o_.prefillCtrl) prefillControl();
    if (o_.ackWaiting) {
        // Leaves the record as if control message 4 had been sent and its acknowledgement were
        // still awaited, so a fed acknowledgement can meet a waiting sender.
        r_->m_nIOCtrlFrmNo.store(4);
        r_->m_nIOCtrlWaitFrmNo.store(packAck(4, kAckWaiting));
        r_->m_bIOCtrlSending.store(1);
    }
    if (o_.closing) {
        r_->setFlag(r_->m_bRemoteTimeout);
        // A reader meeting the closed channel drops its frame queue.
        if (!server_) _checkAVClientStoped(*r_);
    }
    // Entry 0 means no failure, because discardWrite treats a zero result as nothing to report.
    static const int kFailures[] = {0, kTransportClosed, kTransportRemoteTimeout, kTransportInvalid,
                                    -1};
    g_plan.result = kFailures[o_.writeFailure];
    g_plan.failFrom = o_.failFromWrite;
    g_plan.armed = true;
}

Channel::~Channel() {
    // Disarmed before the release, so a planned failure cannot affect a write made while the
    // record is taken down.
    g_plan = WritePlan{};
    _releaseAVInfo(index_, r_);
}

void Channel::prefillServer() {
    switch (o_.credentials) {
        case 1:
            r_->m_pAccount = credential("admin");
            r_->m_pPassword = credential("secret");
            break;
        case 2:
        case 3:
            g_authResult = o_.credentials == 2 ? 1 : 2;
            r_->m_pfnAuth = authCallback;
            break;
        default:
            break;
    }
    // Credentials are set even without a login, so a fed login request meets them; the sent audio
    // below needs a logged-in channel.
    if (!o_.loggedIn) return;
    // Matches the value the callback returns for the same choice: 2 for credentials 3, otherwise
    // 1.
    r_->m_bLogin.store(o_.credentials == 3 ? 2 : 1);
    r_->m_nSendThreadId.store(2);
    if (!o_.prefillMedia) return;
    // The last frames sent, kept for resend answers; sizes up to the 1280 limit.
    r_->m_nAudioSendFrmNo.store(o_.wrap ? 0xFFFFFFFAu : 0u);
    uint8_t info[280];
    uint8_t data[1000];
    for (size_t i = 0; i < sizeof info; ++i) info[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 5);
    for (int i = 0; i < 12; ++i) {
        // The first frame has 320 bytes and no information, the next ten have 161 to 170 bytes
        // with 8, and the last has 1000 plus 280, exactly 1280.
        const int dataSize = i == 0 ? 320 : i == 11 ? 1000 : 160 + i;
        const int infoSize = i == 0 ? 0 : i == 11 ? 280 : 8;
        avSendAudioData(index_, reinterpret_cast<const char*>(data), dataSize, info, infoSize);
    }
}

// Unlike the server side, media is queued whether or not the client counts as logged in, so
// packets arriving before the login answer are covered too.
void Channel::prefillClient() {
    if (o_.loggedIn) {
        r_->m_nServTag.store(kServTag);
        r_->m_retResult.store(0);
    }
    if (!o_.prefillMedia) return;
    // Frames: whole (4 chunks), one chunk, one missing its middle chunk, one chunk.
    const uint32_t v = o_.wrap ? 0xFFFFFFFEu : 0u;
    // When wrapping, video starts at 0xFFFFFFFE and audio at 0xFFFFFFFD. The incomplete video
    // frame v+2 and the resent audio frame a+3 then both have number 0, just past the wrap.
    const uint32_t a = o_.wrap ? 0xFFFFFFFDu : 0u;
    if (o_.wrap) {
        // A reader that has followed the stream up to the wrap.
        r_->m_nVideoReadFrmNo = v;
        r_->m_nVideoReadFrmNo2.store(v);
        r_->m_nAudioReadFrmNo.store(a);
        // The guard ends with this block, so the mutex is free again before the pushes below enter
        // the media handler.
        platform::MutexLock guard(r_->m_csAudio);
        r_->m_nAudioMaxFrmNo = a - 1;
    }
    pushVideoFrame(*r_, v, 3000, 100, 0);
    pushVideoFrame(*r_, v + 1, 500, 16, 0);
    // 2048 + 16 bytes take three chunks of 1024, and mask 0x2 leaves out chunk 1, the middle one.
    pushVideoFrame(*r_, v + 2, 2048, 16, 0x2);
    pushVideoFrame(*r_, v + 3, 100, 0, 0);
    // Audio with gaps at a+3 and a+5; a+3 then comes again as a resend.
    for (uint32_t i = 0; i < 8; ++i) {
        if (i == 3 || i == 5) continue;
        pushAudioFrame(*r_, OPCODE_AV_AUDIO_DATA, a + i, static_cast<uint16_t>(160 + i));
    }
    pushAudioFrame(*r_, OPCODE_AV_AUDIO_RESEND, a + 3, 163);
    // Reading one video and one audio frame now puts the reader past the start of the stream, so
    // the fed packet may carry a number it has already gone by.
    if (!o_.readerAdvanced) return;
    uint32_t frmNo = 0;
    if (o_.videoReader == 2) {
        int actual = 0;
        uint32_t expected = 0;
        uint32_t actualInfo = 0;
        avRecvFrameData2(index_, g_largeFrame, kLargeFrame, &actual, &expected, g_largeInfo,
                         kLargeInfo, &actualInfo, &frmNo);
    } else {
        avRecvFrameData(index_, g_largeFrame, kLargeFrame, g_largeInfo, kLargeInfo, &frmNo);
    }
    avRecvAudioData(index_, g_largeAudio, kLargeAudio, g_largeAudioInfo, kLargeAudio, &frmNo);
}

void Channel::prefillControl() {
    // Messages go in through the role's own handler, so the queue is built the way received
    // packets build it.
    const Handler handler = server_ ? _doServAVCtrl : _doClientAVCtrl;
    uint8_t pkt[kMaxPacket];
    uint8_t data[kIOCtrlMaxData];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i + 1);
    // Under the small limit the two queued messages fill the queue to its limit.
    const size_t first = o_.smallLimit ? kIOCtrlMaxData : 10;
    deliver(handler, *r_, pkt, encodeIOCtrl(pkt, 1, 0x1000, data, first));
    deliver(handler, *r_, pkt, encodeIOCtrl(pkt, 2, 0x1001, data, o_.smallLimit ? first : 0));
    const uint8_t delay[2] = {30, 0};
    deliver(handler, *r_, pkt, encodeIOCtrl(pkt, 3, IOTYPE_INNER_SND_DATA_DELAY, delay, 2));
}

// Cuts an oversized input to kMaxPacket and ignores one shorter than a header, so the handler gets
// a length between the two.
void Channel::feed(Handler handler, uint8_t kind, const uint8_t* data, size_t size) {
    if (size > kMaxPacket) size = kMaxPacket;
    if (size < kHeadSize) return;
    auto pkt = std::make_unique<uint8_t[]>(size);
    std::memcpy(pkt.get(), data, size);
    // Overwrites the kind byte, so the packet always carries the kind this target's handler is
    // meant for, whatever the input holds there.
    pkt[0] = kind;
    // The second delivery of the same bytes exercises the handling of duplicates.
    const int copies = o_.feedTwice ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        // The receive threads stop dispatching once the channel is closing, and the
        // server's ends on a closing write result.
        if (r_->exiting()) break;
        const int result = handler(*r_, pkt.get(), size);
        if (server_ && markClosing(*r_, result)) break;
        // The client's receive thread asks for what is missing after every read.
        if (!server_) recoveryRequestTick(*r_);
    }
}

void Channel::readAll() {
    if (!server_) {
        // Cleaning comes before the reads, so they meet queues that were just emptied.
        if (o_.cleanAfter) avClientCleanBuf(index_);
        readVideo();
        readAudio();
    }
    readControl();
}

void Channel::readVideo() {
    if (o_.videoReader == 3) return;
    char* info = o_.nullInfo ? nullptr : g_largeInfo;
    char* smallInfo = o_.nullInfo ? nullptr : g_smallInfo;
    int idle = 0;
    // Two empty results in a row are needed to stop, because with alternating calls that gives
    // each of them a turn on the empty queue.
    for (int i = 0; i < 12 && idle < 2; ++i) {
        const bool byNumber = o_.videoReader == 2 || (o_.videoReader == 0 && (i & 1) != 0);
        uint32_t frmNo = 0;
        // Starting from the too-small result lets the loop below run its first pass.
        int result = AV_ER_BUFPARA_MAXSIZE_INSUFF;
        // Pass 0 offers the small buffers, and pass 1 repeats the read with the large ones only
        // after a too-small result. With largeFirst set, only pass 1 runs.
        for (int pass = o_.largeFirst ? 1 : 0; pass < 2 && result == AV_ER_BUFPARA_MAXSIZE_INSUFF;
             ++pass) {
            char* frame = pass == 0 ? g_smallFrame : g_largeFrame;
            const int cap = pass == 0 ? kSmallFrame : kLargeFrame;
            char* frmInfo = pass == 0 ? smallInfo : info;
            const uint32_t infoCap = pass == 0 ? kSmallInfo : kLargeInfo;
            if (byNumber) {
                int actual = 0;
                uint32_t expected = 0;
                uint32_t actualInfo = 0;
                result = avRecvFrameData2(index_, frame, cap, &actual, &expected, frmInfo, infoCap,
                                          &actualInfo, &frmNo);
            } else {
                result = avRecvFrameData(index_, frame, cap, frmInfo, infoCap, &frmNo);
                if (result > cap) fail("avRecvFrameData result above the buffer size", result);
            }
        }
        idle = result == AV_ER_NO_DATA_YET ? idle + 1 : 0;
    }
}

void Channel::readAudio() {
    for (int i = 0; i < 12; ++i) {
        // Even reads use the small buffers and odd reads the large ones, so a frame refused for
        // size can be tried again on the next turn. With largeFirst every read is large.
        const bool small = !o_.largeFirst && (i & 1) == 0;
        const int cap = small ? kSmallAudio : kLargeAudio;
        char* data = small ? g_smallAudio : g_largeAudio;
        char* info = o_.nullInfo ? nullptr : small ? g_smallAudioInfo : g_largeAudioInfo;
        // The capacity is 0 whenever the information pointer is null, so the two agree.
        const int infoCap = o_.nullInfo ? 0 : small ? kSmallAudioInfo : kLargeAudio;
        uint32_t frmNo = 0;
        const int result = avRecvAudioData(index_, data, cap, info, infoCap, &frmNo);
        if (result > cap) fail("avRecvAudioData result above the buffer size", result);
        if (result == AV_ER_NO_DATA_YET) break;
    }
    avCheckAudioBuf(index_);
}

void Channel::readControl() {
    for (int i = 0; i < 6; ++i) {
        const bool small = !o_.largeFirst && (i & 1) == 0;
        const int cap = small ? kSmallIOCtrl : kLargeIOCtrl;
        char* buf = small ? g_smallIOCtrl : g_largeIOCtrl;
        // Without a data buffer only the type is delivered.
        if (o_.nullInfo && (i & 1) != 0) buf = nullptr;
        uint32_t ioType = 0;
        // The last argument, a timeout of 0, keeps an empty queue from holding up the run.
        const int result = avRecvIOCtrl(index_, &ioType, buf, cap, 0);
        if (result > cap) fail("avRecvIOCtrl result above the buffer size", result);
        if (result == AV_ER_NO_DATA_YET) break;
    }
}

// Entry point shared by the fuzz targets. Set-up must precede the Channel, which claims a record
// from the initialised library. The Channel's destructor releases that record on return, so the
// next input claims one afresh.
int runHandlerInput(bool server, Handler handler, uint8_t kind, const uint8_t* data, size_t size) {
    setUpOnce();
    Channel channel(server, parseOptions(data, size));
    channel.feed(handler, kind, data, size);
    channel.readAll();
    return 0;
}

}  // namespace vidlane::fuzz
