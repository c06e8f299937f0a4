// The viewer's recovery tracker driven by arbitrary sequences of what the receive
// thread and the reader do to it: chunks of any frame number (near the newest or
// anywhere across the wrap, resent or not), chunks dropped at the receive limit,
// requests, settles, forgets, budget and round-trip changes, and the questions
// the readers ask. Frame numbers and timing come from a peer, so no sequence may
// crash it or run it out of memory or time.
// Each op is 8 bytes: op, u32 frame number, chunk index byte, size byte, time step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/frame.hpp"
#include "record/recovery_state.hpp"

namespace {

using namespace vidlane;

uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecvTracker t;
    ChannelCounters stats;
    uint64_t now = 1000000;
    uint64_t since = now;
    uint32_t newest = 0;
    uint32_t reqNo = 0;
    ChunkRange out[kChunkReqMaxEntries];
    for (size_t at = 0; at + 8 <= size; at += 8) {
        const uint8_t* op = data + at;
        now += static_cast<uint64_t>(op[7]) * 250;
        // Mostly near the newest frame, where a stream stays; otherwise anywhere.
        const uint32_t raw = u32(op + 1);
        const uint32_t frmNo = (op[0] & 0x80) != 0 ? raw : newest + static_cast<int8_t>(raw & 0xFF);
        // One to a few hundred chunks; the index may fall past the frame's end.
        const uint32_t chunks = 1u + op[6] % 200u;
        const auto frmSize = static_cast<uint32_t>(chunks * kChunkSize - (raw >> 8) % kChunkSize);
        const auto idx = static_cast<uint16_t>(op[5] % (chunks + 2));
        switch (op[0] & 0x7F) {
            case 0:
            case 1:
            case 2:
            case 3:
                t.onChunk(frmNo, frmSize, 0, idx, false, 0, now, stats);
                if (!isOlder(frmNo, newest)) newest = frmNo;
                break;
            case 4:
                t.onChunk(frmNo, frmSize, 0, idx, true, reqNo - (raw >> 24) % 4, now, stats);
                break;
            case 5:
                t.onDropped(frmNo, frmSize, 0, now);
                break;
            case 6:
            case 7: {
                const size_t n = t.collect(now, ++reqNo, out, kChunkReqMaxEntries, stats);
                if (n > kChunkReqMaxEntries) std::abort();
                t.onRequestSent(reqNo, now);
                break;
            }
            case 8:
                t.settle(frmNo);
                break;
            case 9:
                t.forget();
                break;
            case 10:
                t.setBudgetMs(raw % 5000);
                break;
            case 11:
                t.seedRttUs(raw % 2000000);
                break;
            case 12:
                t.unmark(frmNo, idx);
                break;
            default:
                (void)t.givenUp(frmNo, now);
                (void)t.idleMs(now);
                break;
        }
        (void)t.deadlinePassed(since, now);
        since = now;
    }
    return 0;
}
