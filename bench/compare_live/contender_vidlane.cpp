/*
 * Streams a cell through the library, with a server channel sending and a client channel receiving
 * across the relay. The contender's name is turned into flags that select pacing, waiting,
 * recovery and the place where loss is made. Server set-up runs on a helper thread while the
 * calling thread sets up the client; later a receiving thread takes frames while the calling
 * thread sends. Counters are read once the receiver has been joined and before the channels stop,
 * and one clean-up path serves both success and failed set-up.
 */
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "compare_live/contenders.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_stats.h"
#include "vidlane/vidlane_wait.h"

namespace vidlane::bench {

// Variants: "vidlane" (tuned pacing and receive limit, the viewer polls),
// "vidlane-wait" (the same, the viewer waits with avWaitEvents), "vidlane-rate"
// (waits, and paces by rate at 250 Mbit/s, the room 1 ms per 32 packets gives),
// "vidlane-defaults" (no setting changed), "vidlane-sendloss" (loss from
// vls_set_faults on the sending session instead of the relay), "vidlane-recovery"
// (as "vidlane", with chunk recovery). Chunk recovery is on by default; the other
// tuned variants keep to the original protocol.
void runLibrary(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
                Mark& mark) {
    const bool defaults = cell.contender == "vidlane-defaults";
    const bool senderLoss = cell.contender == "vidlane-sendloss";
    const bool byRate = cell.contender == "vidlane-rate";
    // The rate variant waits as well, so it differs from "vidlane-wait" only in how it paces.
    const bool waits = cell.contender == "vidlane-wait" || byRate;
    const bool recovery = defaults || cell.contender == "vidlane-recovery";
    // Called for each variant and ahead of both channel starts, so neither end starts under a
    // different setting.
    avSetRecoveryDefault(recovery ? 1 : 0);
    if (avInitialize(2) < 0) {
        out.error = "avInitialize failed";
        return;
    }
    if (!defaults) avClientSetMaxBufSize(kClientBufKb);
    // A value of -1 means not obtained. The clean-up at the end tests each handle, so set-up may
    // stop at any step.
    int listener = -1;
    unsigned short port = 0;
    int servSid = -1;
    int cliSid = -1;
    int serv = -1;
    int cli = -1;
    if (vls_udp_listener_open("127.0.0.1", 0, &listener, &port) == 0) {
        // The relay needs the server's port before it can forward the client's first datagram.
        relay.setTarget(port);
        // Accepting and starting the server channel need the client to act at the same time, hence
        // a thread of their own.
        std::thread server([&] {
            if (vls_udp_accept(listener, 5000, &servSid) == 0)
                serv = avServStart(servSid, "bench", "pw", 10, 1, 0);
        });
        // The client connects to the relay's front port, not to the listener, so both directions
        // pass through the relay.
        if (vls_udp_connect("127.0.0.1", relay.frontPort(), 5000, &cliSid) == 0)
            cli = avClientStart(cliSid, "bench", "pw", 10, nullptr, 0);
        // serv and servSid are written by the helper thread and may be read only after this join.
        server.join();
    }
    if (serv < 0 || cli < 0) {
        out.error =
            "channel start failed: serv=" + std::to_string(serv) + " cli=" + std::to_string(cli);
    } else {
        // The rate is 250000000 / 8 = 31250000 bytes per second, and the burst of 65536 bytes
        // equals 64 chunks of 1024 bytes. The defaults variant takes neither branch.
        if (byRate) {
            avServSetSendRate(serv, kRateBytesPerSec, kRateBurst);
        } else if (!defaults) {
            avServSetDelayInterval(serv, kPaceInterval, kPaceDelayMs);
        }
        // Loss is made in one place only. The percentage becomes a fraction, so 5 gives 0.05, and
        // the seed is the one the relay's dropper uses. Without lossOn the relay does not start
        // its outage either.
        if (senderLoss) {
            vls_faults f{};
            f.seed = kLossSeed;
            f.loss = cell.lossPct / 100.0;
            vls_set_faults(servSid, &f);
        } else {
            relay.lossOn();
        }
        std::atomic<bool> stop{false};
        std::thread receiver([&] {
            // Room for exactly one frame, since all frames of a cell have the same size.
            std::vector<char> buf(static_cast<size_t>(src.size()));
            while (!stop.load(std::memory_order_relaxed)) {
                int actual = 0;
                uint32_t expected = 0;
                uint32_t info = 0;
                uint32_t frmNo = 0;
                const int rc = avRecvFrameData2(cli, buf.data(), src.size(), &actual, &expected,
                                                nullptr, 0, &info, &frmNo);
                if (rc > 0) {
                    // The library numbers only the frames it accepted, so a frame is
                    // checked against the number our sender wrote into it.
                    const auto* data = reinterpret_cast<const uint8_t*>(buf.data());
                    // The number is taken from the frame's own header, so it is the copy in the
                    // trailer that must agree with it, along with the size and the body.
                    rx.frame(src, data, rc, get32(data));
                } else if (rc == AV_ER_INCOMPLETE_FRAME) {
                    rx.incomplete.fetch_add(1);
                } else if (rc == AV_ER_NO_DATA_YET || rc == AV_ER_FRAME_LOST) {
                    // After a lost frame the loop asks again at once, since later frames may be
                    // ready. It pauses only when there is no data.
                    if (rc == AV_ER_NO_DATA_YET && waits) {
                        // The wait is bounded so that the loop returns to look at stop even when
                        // no frame comes.
                        avWaitEvents(cli, AV_EVENT_FRAME_BY_NUMBER, 100);
                    } else if (rc == AV_ER_NO_DATA_YET) {
                        std::this_thread::sleep_for(kPollSleep);
                    }
                } else {
                    // Any other code ends this thread; what it has counted so far stays in rx.
                    std::fprintf(stderr, "avRecvFrameData2: %d\n", rc);
                    return;
                }
            }
        });
        mark.take();
        stream(cell, src, rx, out, [&](const uint8_t* frame, uint32_t) {
            const int rc =
                avSendFrameData(serv, reinterpret_cast<const char*>(frame), src.size(), nullptr, 0);
            // The alarm code counts as accepted, so such a frame is not reported as refused.
            return rc == 0 || rc == AV_ER_EXCEED_MAX_ALARM;
        });
        mark.streamOver();
        // The order matters: thread times are read while the receiver still exists, then it is
        // stopped and joined, and only then is the end of the CPU time taken.
        stop = true;
        receiver.join();
        mark.end();
        AVChannelStats st{};
        st.size = sizeof st;
        vls_stats ts{};
        // detail stays empty unless both the channel and the session report their counters.
        if (avGetChannelStats(cli, &st) == 0 && vls_get_stats(cliSid, &ts) == 0) {
            out.detail = "client packets received " + std::to_string(st.packetsReceived) +
                         ", dropped: queue full " + std::to_string(st.droppedQueueFull) +
                         ", stale " + std::to_string(st.droppedStale) + ", other " +
                         std::to_string(st.droppedOther) + "; transport: receive queue full " +
                         std::to_string(ts.dropped_full) + ", missing serials " +
                         std::to_string(ts.lost_seen);
        }
        AVChannelStats ss{};
        ss.size = sizeof ss;
        // Both ends are needed: the server knows what it resent, the client what it asked for and
        // repaired. Without recovery, resent keeps its 0.
        if (recovery && avGetChannelStats(serv, &ss) == 0 && avGetChannelStats(cli, &st) == 0) {
            out.resent = ss.chunksResent;
            unsigned budget = 0;
            avGetLatencyBudget(cli, &budget);
            out.detail +=
                "; recovery: requests " + std::to_string(st.requestsSent) + ", chunks asked " +
                std::to_string(st.chunksRequested) + ", resent " + std::to_string(ss.chunksResent) +
                ", recovered " + std::to_string(st.chunksRecovered) + ", too late " +
                std::to_string(st.chunksTooLate) + ", frames repaired " +
                std::to_string(st.framesRepaired) + ", rtt " + std::to_string(st.recoveryRttUs) +
                " us, budget " + std::to_string(budget) + " ms";
        }
        out.ok = true;
        out.note = defaults ? "library defaults" : "pacing 1 ms per 32 packets, client buffer 4 MB";
        // This replaces the whole note, so it must come before the suffixes added below.
        if (byRate) out.note = "pacing by rate 250 Mbit/s, burst 64 KB, client buffer 4 MB";
        if (waits) out.note += ", viewer waits (avWaitEvents)";
        out.note += recovery ? ", chunk recovery" : ", no chunk recovery";
        if (senderLoss) out.note += ", loss by vls_set_faults on the server session";
    }
    // Channels are stopped before the sessions they were started on are closed, then the listener
    // goes, and the library is shut down last.
    if (cli >= 0) avClientStop(cli);
    if (serv >= 0) avServStop(serv);
    if (cliSid >= 0) vls_close(cliSid);
    if (servSid >= 0) vls_close(servSid);
    if (listener >= 0) vls_udp_listener_close(listener);
    avDeInitialize();
}

}  // namespace vidlane::bench
