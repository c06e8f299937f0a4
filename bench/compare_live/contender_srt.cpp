/*
 * Streams a cell over SRT, with the accepted socket as sender and the connecting socket as
 * receiver, so the frames cross the relay in its server-to-client direction. A short-lived thread
 * accepts while the calling thread connects through the relay. Then a receiving thread reassembles
 * chunks while the calling thread sends. Statistics are read after that thread is joined and
 * before the sockets close.
 */
#include <srt/srt.h>

#include <atomic>
#include <string>
#include <thread>

#include "compare_live/contenders.hpp"

namespace vidlane::bench {

void runSrt(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
            Mark& mark) {
    srt_startup();
    srt_setloglevel(2);  // errors only
    const SRTSOCKET lsn = srt_create_socket();
    SRT_TRANSTYPE live = SRTT_LIVE;
    srt_setsockflag(lsn, SRTO_TRANSTYPE, &live, sizeof live);
    // "srt-budget": the latency our library's default budget has for this round trip.
    const bool atBudget = cell.contender == "srt-budget";
    // A 20 ms round trip gives 100 ms, and a 100 ms one gives 340 ms.
    const int budgetMs = 3 * cell.rttMs + 40;
    // Latency is agreed during the handshake, so it is set before listening here and before
    // connecting on the receiver; an accepted socket takes it from the listener.
    if (atBudget) srt_setsockflag(lsn, SRTO_LATENCY, &budgetMs, sizeof budgetMs);
    sockaddr_in sa = loopback(0);
    int len = sizeof sa;
    SRTSOCKET sender = SRT_INVALID_SOCK;
    SRTSOCKET receiver = SRT_INVALID_SOCK;
    if (srt_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        srt_getsockname(lsn, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        srt_listen(lsn, 1) == 0) {
        // The relay forwards nothing until it has this port, so it must be sent before
        // srt_connect.
        relay.setTarget(ntohs(sa.sin_port));
        // srt_accept blocks, so it waits on its own thread while this one makes the connection.
        std::thread acceptor([&] {
            sockaddr_in peer{};
            int plen = sizeof peer;
            sender = srt_accept(lsn, reinterpret_cast<sockaddr*>(&peer), &plen);
        });
        receiver = srt_create_socket();
        srt_setsockflag(receiver, SRTO_TRANSTYPE, &live, sizeof live);
        if (atBudget) srt_setsockflag(receiver, SRTO_LATENCY, &budgetMs, sizeof budgetMs);
        const int rcvTimeout = 100;
        srt_setsockflag(receiver, SRTO_RCVTIMEO, &rcvTimeout, sizeof rcvTimeout);
        const sockaddr_in front = loopback(relay.frontPort());
        if (srt_connect(receiver, reinterpret_cast<const sockaddr*>(&front), sizeof front) ==
            SRT_ERROR) {
            out.error = std::string("srt_connect: ") + srt_getlasterror_str();
            srt_close(lsn);  // ends the acceptor's wait
        }
        // The acceptor writes sender without a lock; the join makes it readable here.
        acceptor.join();
    }
    // Also catches a failed bind, listen or accept, none of which sets an error above.
    if (out.error.empty() && (sender == SRT_INVALID_SOCK || receiver == SRT_INVALID_SOCK))
        out.error = std::string("srt set-up failed: ") + srt_getlasterror_str();
    if (out.error.empty()) {
        int latency = 0;
        int optlen = sizeof latency;
        srt_getsockflag(receiver, SRTO_LATENCY, &latency, &optlen);
        // Loss starts only now, so the handshake is not exposed to it.
        relay.lossOn();
        std::atomic<bool> stop{false};
        std::thread rxThread([&] {
            Reassembler re(src, rx);
            char b[1500];
            // The receive timeout only lets the loop see stop: a silence longer
            // than it (an outage the latency does not cover) is not the end.
            while (!stop.load(std::memory_order_relaxed)) {
                const int n = srt_recvmsg2(receiver, b, sizeof b, nullptr);
                if (n > 0) {
                    re.chunk(reinterpret_cast<const uint8_t*>(b), n);
                } else if (n == SRT_ERROR) {
                    const int err = srt_getlasterror(nullptr);
                    // These two codes mean that nothing arrived in time; any other error ends the
                    // loop.
                    if (err != SRT_EASYNCRCV && err != SRT_ETIMEOUT) break;
                }
            }
            re.finish();
        });
        mark.take();
        stream(cell, src, rx, out, [&](const uint8_t* frame, uint32_t no) {
            bool ok = true;
            // Pacing is off here: no sleeps are put between chunks, and the send rate is left to
            // SRT.
            sendChunks(frame, src.size(), no, false, [&](const uint8_t* p, int n) {
                // The send stands left of the && so that the remaining chunks still go out after
                // one has failed.
                ok = srt_sendmsg2(sender, reinterpret_cast<const char*>(p), n, nullptr) == n && ok;
            });
            return ok;
        });
        mark.streamOver();
        stop = true;
        // After the join no other thread touches rx, and finish() has counted the frames left
        // partial.
        rxThread.join();
        mark.end();
        SRT_TRACEBSTATS st{};
        // The last argument, 0, leaves the counters uncleared.
        srt_bstats(sender, &st, 0);
        SRT_TRACEBSTATS rs{};
        srt_bstats(receiver, &rs, 0);
        out.ok = true;
        out.note = "live mode, message API, latency " + std::to_string(latency) +
                   (atBudget ? " ms (our budget)" : " ms (default)");
        out.resent = st.pktRetransTotal;
        out.detail = "retransmitted " + std::to_string(st.pktRetransTotal) +
                     " packets, receiver lost " + std::to_string(rs.pktRcvLossTotal) +
                     ", dropped too late " + std::to_string(rs.pktRcvDropTotal);
    }
    if (sender != SRT_INVALID_SOCK) srt_close(sender);
    if (receiver != SRT_INVALID_SOCK) srt_close(receiver);
    srt_close(lsn);
    srt_cleanup();
}

}  // namespace vidlane::bench
