/*
 * Streams a cell as bare datagrams with no resending, so a frame that loses a chunk is never
 * delivered. The calling thread paces and sends chunks while a second thread reassembles them and
 * records results in rx. Loss comes either from the relay or from a local dropper, not both.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "compare_live/contenders.hpp"

namespace vidlane::bench {

void runRawUdp(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
               Mark& mark) {
    sockaddr_in sa{};
    const int sender = udpSocket(&sa);
    const int receiver = udpSocket(nullptr);
    if (sender < 0 || receiver < 0) {
        out.error = "socket failed";
        return;
    }
    relay.setTarget(ntohs(sa.sin_port));
    // The receiver says hello through the relay; the sender answers whoever spoke.
    if (!meetThroughRelay(sender, receiver, relay.frontPort())) {
        out.error = "no hello through the relay";
    } else {
        const bool senderLoss = cell.contender == "udp-sendloss";
        // Loss starts only after the hello, which therefore gets through without it.
        if (!senderLoss) relay.lossOn();
        Dropper dropper(senderLoss ? cell.lossPct / 100.0 : 0.0);
        std::atomic<bool> stop{false};
        std::thread rxThread([&] {
            Reassembler re(src, rx);
            uint8_t b[2048];
            while (!stop.load(std::memory_order_relaxed)) {
                // The 100 ms time-out from meetThroughRelay returns -1 here, which lets the loop
                // see stop when nothing arrives.
                const ssize_t n = recv(receiver, b, sizeof b, 0);
                if (n > 0) re.chunk(b, static_cast<int>(n));
            }
            re.finish();
        });
        mark.take();
        stream(cell, src, rx, out, [&](const uint8_t* frame, uint32_t no) {
            // At 100 Mbit/s a frame is 416666 bytes, so 407 chunks and 12 pauses.
            sendChunks(frame, src.size(), no, true, [&](const uint8_t* p, int n) {
                if (!dropper.drop()) (void)!send(sender, p, static_cast<size_t>(n), 0);
            });
            return true;
        });
        // Per-thread times must be read before the receiver exits, and the join lets finish()
        // count unfinished frames before the clock ends.
        mark.streamOver();
        stop = true;
        rxThread.join();
        mark.end();
        out.ok = true;
        out.note = "pacing 1 ms per 32 packets, 4 MB socket buffers";
        if (senderLoss) out.note += ", loss dropped before sendto";
    }
    close(sender);
    close(receiver);
}

}  // namespace vidlane::bench
