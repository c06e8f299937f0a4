// Two checks of the emulator against what a bottleneck must do: the model
// alone in virtual time, and the relay process carrying raw UDP at known
// rates, measured at the receiver.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compare_live/common.hpp"
#include "congestion/run.hpp"
#include "congestion/source.hpp"

namespace vidlane::bench::cc {

namespace {

constexpr uint64_t kMs = 1000000;

// Prints one line per check and counts the failures. The caller decides ok, as tolerances differ;
// got and want are only printed. The count becomes the return value of each check.
struct Tally {
    int failed = 0;
    void expect(bool ok, const char* what, double got, double want) {
        std::printf("  %s %-58s got %10.4f, expected %10.4f\n", ok ? "ok  " : "FAIL", what, got,
                    want);
        if (!ok) ++failed;
    }
};

// Feeds the model datagrams of `bytes` UDP payload from each flow at the
// flow's rate (bit/s of link bytes) for `seconds`, taking departures as it
// goes; returns the delivered link bits per flow in [from, to) and fills the
// queue figures.
struct Feed {
    // These three hold link bits per flow, for the window [from, to) only. Offered and dropped go
    // by arrival time, delivered by the time the datagram finishes crossing.
    std::vector<double> delivered;
    std::vector<double> offered;
    std::vector<double> dropped;
    // This and the two counts below cover the whole feed, not just the window. The wait runs from
    // arrival to the start of transmission, so it leaves out the datagram's own time on the link.
    double maxDelayS = 0;
    uint64_t lostPackets = 0;
    uint64_t crossed = 0;
};

Feed feed(const LinkParams& p, const std::vector<double>& rates, uint32_t bytes, double seconds,
          double from, double to, bool jitter = false) {
    uint64_t rng = 99;
    Bottleneck link(p, 100 * kMs);
    const uint64_t t0 = 1000 * kMs;
    link.start(t0);
    Feed f;
    f.delivered.assign(rates.size(), 0);
    f.offered.assign(rates.size(), 0);
    f.dropped.assign(rates.size(), 0);
    std::vector<double> next(rates.size(), 0);
    const double linkBits = 8.0 * (bytes + p.overheadBytes);
    // Takes every departure due by the given time. A datagram lost at random still occupied the
    // link, so it counts as crossed and its wait counts too, but its bits are not delivered.
    const auto takeUntil = [&](uint64_t at) {
        Bottleneck::Packet pkt;
        while (link.take(at, pkt)) {
            const double t = (static_cast<double>(pkt.finishNs) - static_cast<double>(t0)) * 1e-9;
            f.maxDelayS =
                std::max(f.maxDelayS, static_cast<double>(pkt.startNs - pkt.arriveNs) * 1e-9);
            ++f.crossed;
            if (pkt.lost) ++f.lostPackets;
            if (!pkt.lost && t >= from && t < to)
                f.delivered[static_cast<size_t>(pkt.flow)] += linkBits;
        }
    };
    for (;;) {
        // The flow whose next datagram is due first goes next, so the model sees arrivals in time
        // order whatever the rates; on a tie the lower index wins.
        size_t who = 0;
        for (size_t i = 1; i < rates.size(); ++i)
            if (next[i] < next[who]) who = i;
        const double t = next[who];
        if (t >= seconds) break;
        const uint64_t at = t0 + static_cast<uint64_t>(t * 1e9);
        // Departures due by now are taken before the new arrival, which keeps virtual time moving
        // forward for both.
        takeUntil(at);
        const bool in = t >= from && t < to;
        if (in) f.offered[who] += linkBits;
        // The call to arrive stands first in the condition because it must happen for every
        // datagram, also outside the window. False means that the queue had no room.
        if (!link.arrive(static_cast<int>(who), std::vector<char>(bytes), at) && in)
            f.dropped[who] += linkBits;
        // Evenly spaced, or spaced at random around the mean (0.5 to 1.5 times it).
        const double u = jitter ? static_cast<double>(splitmix(rng) >> 11) * 0x1p-53 + 0.5 : 1;
        // The gap is the time the datagram's link bits take at the flow's own rate: 8800 bits at 1
        // Mbit/s are 8.8 ms. The random factor averages 1, so jitter keeps the mean rate.
        next[who] += u * linkBits / rates[who];
    }
    // Ten more virtual seconds let the queue empty, so the datagrams still waiting are counted
    // too.
    takeUntil(t0 + static_cast<uint64_t>((seconds + 10) * 1e9));
    return f;
}

// The tolerance is relative to want, so a want of 0 accepts only an exact 0.
bool near(double got, double want, double tolerance) {
    return std::fabs(got - want) <= tolerance * std::fabs(want);
}

}  // namespace

// Each block sets up a case whose result can be worked out by hand. Returns 0 when all checks hold
// and 1 otherwise.
int checkModel() {
    Tally t;
    std::printf("the bottleneck model in virtual time:\n");
    {
        Schedule s;
        Schedule::parse("6x10,2x10,6-1.5x10", s);
        // 10 s at 6 Mbit/s carry 60 Mbit, 10 s at 2 carry 20, and the ramp averages 3.75 over 10
        // s, which is 37.5: together 117.5.
        t.expect(near(s.bitsBetween(0, 30), 60e6 + 20e6 + 37.5e6, 1e-9),
                 "bits the schedule carries in 30 s (steps and a ramp)",
                 s.bitsBetween(0, 30) * 1e-6, 117.5);
        // The last millisecond at 6 Mbit/s carries 6000 of the 8000 bits; the other 2000 take 1 ms
        // at 2 Mbit/s, so the end is 10.001 s.
        t.expect(near(s.serviceEnd(9.999, 8000), 9.999 + 0.001 + (8000 - 6000) / 2e6, 1e-9),
                 "a datagram straddling the step crosses at both rates (s)",
                 s.serviceEnd(9.999, 8000), 10.001);
        // On a ramp the end time has no round value, so serviceEnd is checked against bitsBetween:
        // the span it returns must carry exactly the bits asked for.
        const double end = s.serviceEnd(20, 1e6);
        t.expect(near(s.bitsBetween(20, end), 1e6, 1e-9), "a datagram on the ramp gets its bits",
                 s.bitsBetween(20, end) * 1e-6, 1.0);
    }
    LinkParams p;
    Schedule::parse("2x20", p.schedule);
    {
        // Offered 3 Mbit/s into 2 Mbit/s: the link carries its capacity, the queue
        // holds 200 ms, and what is left over is dropped.
        const Feed f = feed(p, {3e6}, 1072, 20, 5, 15);
        // The window starts at 5 s, long after the queue has filled: the excess of 1 Mbit/s fills
        // 200 ms at 2 Mbit/s, which is 400,000 bits, in 0.4 s.
        t.expect(near(f.delivered[0] / 10, 2e6, 0.005), "3 into 2 Mbit/s: delivered (Mbit/s)",
                 f.delivered[0] / 10 * 1e-6, 2.0);
        t.expect(near(f.dropped[0] / f.offered[0], 1.0 / 3, 0.02), "3 into 2 Mbit/s: share dropped",
                 f.dropped[0] / f.offered[0], 1.0 / 3);
        // The queue fills by whole datagrams, each more than 4 ms long at this rate, so the
        // longest wait may end a little short of 200 ms; hence the lower bound of 0.19.
        t.expect(f.maxDelayS <= 0.2 + 1e-9 && f.maxDelayS > 0.19,
                 "3 into 2 Mbit/s: longest wait (s)", f.maxDelayS, 0.2);
    }
    {
        const Feed f = feed(p, {1e6}, 1072, 10, 2, 8);
        // At half the link's rate the gap between datagrams is twice the time one needs to cross,
        // so each finds the link idle and the wait is exactly 0.
        t.expect(f.maxDelayS == 0, "1 into 2 Mbit/s, evenly spaced: no wait (s)", f.maxDelayS, 0);
        t.expect(near(f.delivered[0], f.offered[0], 1e-9), "1 into 2 Mbit/s: all delivered",
                 f.delivered[0] / f.offered[0], 1);
    }
    {
        LinkParams q = p;
        Schedule::parse("4x20", q.schedule);
        q.flows = 2;
        // Evenly spaced flows lock into phase with a drop-tail queue, one of them
        // winning; spaced at random they share it.
        const Feed f = feed(q, {3e6, 3e6}, 1072, 20, 5, 15, true);
        t.expect(near(f.delivered[0] / 10, 2e6, 0.03), "two random flows of 3 into 4 Mbit/s: first",
                 f.delivered[0] / 10 * 1e-6, 2.0);
        t.expect(near(f.delivered[1] / 10, 2e6, 0.03),
                 "two random flows of 3 into 4 Mbit/s: second", f.delivered[1] / 10 * 1e-6, 2.0);
    }
    {
        LinkParams q = p;
        q.lossPct = 1;
        // 1.5 Mbit/s stays below the capacity, so the queue drops nothing and only random loss
        // shows. Some 3,400 datagrams at 1 % mean about 34 losses, too few for a tight tolerance.
        const Feed f = feed(q, {1.5e6}, 1072, 20, 0, 20);
        const double share = static_cast<double>(f.lostPackets) / static_cast<double>(f.crossed);
        t.expect(near(share, 0.01, 0.15), "1 % random loss on the link: share lost", share, 0.01);
    }
    {
        LinkParams q = p;
        q.queueBytes = 20000;
        const Feed f = feed(q, {3e6}, 1072, 10, 2, 8);
        // 20,000 bytes are 160,000 bits, or 0.08 s at 2 Mbit/s. The check shows that the limit in
        // bytes, not the 200 ms, decides here.
        const double want = 20000 * 8 / 2e6;
        t.expect(f.maxDelayS <= want + 1e-9 && f.maxDelayS > want - 0.01,
                 "a queue of 20000 bytes at 2 Mbit/s: longest wait (s)", f.maxDelayS, want);
    }
    std::printf("%d checks failed\n", t.failed);
    return t.failed == 0 ? 0 : 1;
}

// Runs in real time, for about nine seconds. Sender and receiver share one clock, so the send time
// carried in each datagram gives the one-way delay directly. An empty outDir writes no file; a
// relay that fails to start or pass the hello returns 1 before anything is measured.
int runLinkCheck(const std::string& outDir) {
    // 1 Mbit/s for 3 s, then 3 Mbit/s for 5 s, of 1072-byte datagrams through a
    // 2 Mbit/s link with a 200 ms queue and 20 ms each way.
    constexpr uint32_t kBytes = 1072;
    constexpr int kOneWayMs = 20;
    constexpr double kLowS = 3;
    constexpr double kEndS = 8;
    LinkParams p;
    // One second longer than the sending, so the link still has its 2 Mbit/s while the queue
    // empties.
    Schedule::parse("2x9", p.schedule);
    LinkRelay relay;
    if (!relay.start(p, kOneWayMs, kBinSeconds)) {
        std::printf("link check: relay failed\n");
        return 1;
    }
    sockaddr_in sa{};
    // The sender takes the server's place, as its port is the relay's target, and the receiver the
    // client's, so the traffic runs in the direction of a camera's video.
    const int sender = udpSocket(&sa);
    const int receiver = udpSocket(nullptr);
    relay.setTarget(0, ntohs(sa.sin_port));
    if (!meetThroughRelay(sender, receiver, relay.frontPort(0))) {
        std::printf("link check: no hello through the relay\n");
        RelayReport ignored;
        relay.stop(ignored);
        return 1;
    }
    // Set a little ahead, so the relay has the schedule before the first datagram. The sending
    // times and the schedule both count from it.
    const uint64_t t0 = nowNs() + 100 * kMs;
    relay.startSchedule(t0);
    struct Got {
        uint32_t seq;
        double sentS;
        double delayMs;
        double arriveS;
    };
    std::vector<Got> got;
    // About 2,050 datagrams are sent, so the vector does not have to grow while the receiver is
    // taking times.
    got.reserve(20000);
    std::atomic<bool> stop{false};
    std::thread rx([&] {
        uint8_t b[2048];
        while (!stop.load()) {
            const ssize_t n = recv(receiver, b, sizeof b, 0);
            // Skips failed reads and datagrams too short for the sequence number at byte 0 and the
            // send time at byte 8.
            if (n < 16) continue;
            const uint64_t now = nowNs();
            const uint64_t sent = get64(b + 8);
            got.push_back({get32(b), (static_cast<double>(sent) - static_cast<double>(t0)) * 1e-9,
                           static_cast<double>(now - sent) * 1e-6,
                           (static_cast<double>(now) - static_cast<double>(t0)) * 1e-9});
        }
    });
    uint64_t sentLow = 0;
    std::vector<double> sentAt;
    std::vector<uint8_t> pkt(kBytes, 0x5A);
    const double linkBits = 8.0 * (kBytes + 28);
    double t = 0;
    uint32_t seq = 0;
    while (t < kEndS) {
        // Sleeps until a time on the schedule rather than for a gap, so a late wake-up does not
        // push back the datagrams after it.
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t0)) +
                                      std::chrono::nanoseconds(static_cast<uint64_t>(t * 1e9)));
        put32(pkt.data(), seq++);
        put64(pkt.data() + 8, nowNs());
        (void)!send(sender, pkt.data(), pkt.size(), 0);
        // Records the planned time even when the send failed, so such a datagram counts as missing
        // rather than vanishing from the figures.
        sentAt.push_back(t);
        if (t < kLowS) ++sentLow;
        // 1100 bytes on the link are 8800 bits: 8.8 ms apart at 1 Mbit/s and 2.9 ms at 3.
        t += linkBits / (t < kLowS ? 1e6 : 3e6);
    }
    // The last datagram needs at most about 225 ms (queue, its own crossing and the delay), so by
    // now everything that survived has arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop = true;
    // The thread fills got without a lock, so it must have ended before the vector is read.
    rx.join();
    close(sender);
    close(receiver);
    RelayReport rep;
    relay.stop(rep);

    std::vector<double> lowDelay;
    std::vector<double> highDelay;
    uint64_t gotLow = 0;
    double bitsSteady = 0;
    std::vector<bool> arrived(sentAt.size(), false);
    for (const Got& g : got) {
        // The bound keeps a stray datagram with an unexpected number from writing past the end.
        if (g.seq < arrived.size()) arrived[g.seq] = true;
        if (g.sentS < kLowS) {
            ++gotLow;
            lowDelay.push_back(g.delayMs);
        } else if (g.sentS >= kLowS + 1.5) {
            highDelay.push_back(g.delayMs);
        }
        // Counted by arrival, not by sending, since this measures what the link let through
        // between 4.5 and 8 s.
        if (g.arriveS >= kLowS + 1.5 && g.arriveS < kEndS) bitsSteady += linkBits;
    }
    std::sort(lowDelay.begin(), lowDelay.end());
    std::sort(highDelay.begin(), highDelay.end());
    // What the model says: alone on the link a datagram takes its serialization
    // and the delay; behind a full queue it also waits the queue's 200 ms (the
    // whole datagrams that fit in 50,000 bytes).
    const double serMs = linkBits / 2e6 * 1e3;
    const double queued = std::floor(2e6 * 0.2 / 8 / (kBytes + 28));
    const double wantLow = kOneWayMs + serMs;
    const double wantHigh = kOneWayMs + serMs + queued * serMs;
    const double rate = bitsSteady / (kEndS - kLowS - 1.5) * 1e-6;
    // Dropped once the queue has filled (it takes 0.4 s at 1 Mbit/s beyond the capacity).
    uint64_t sentFull = 0;
    uint64_t gotFull = 0;
    for (size_t i = 0; i < sentAt.size(); ++i)
        if (sentAt[i] >= kLowS + 1.5) {
            ++sentFull;
            if (arrived[i]) ++gotFull;
        }
    const double dropped =
        sentFull > 0 ? 1 - static_cast<double>(gotFull) / static_cast<double>(sentFull) : 0;
    Tally tally;
    std::printf(
        "the relay process carrying raw UDP (2 Mbit/s link, 200 ms queue, %d ms each way):\n",
        kOneWayMs);
    // Below the capacity nothing may be missing, so the counts must be equal; the division only
    // makes the printed figure.
    tally.expect(gotLow == sentLow, "at 1 Mbit/s: datagrams delivered / sent",
                 static_cast<double>(gotLow) / std::max<uint64_t>(sentLow, 1), 1);
    tally.expect(!lowDelay.empty() && std::fabs(quantileOfSorted(lowDelay, 0.5) - wantLow) < 1,
                 "at 1 Mbit/s: median one-way delay (ms)", quantileOfSorted(lowDelay, 0.5),
                 wantLow);
    tally.expect(!lowDelay.empty() && quantileOfSorted(lowDelay, 0.99) - wantLow < 2,
                 "at 1 Mbit/s: p99 one-way delay (ms)", quantileOfSorted(lowDelay, 0.99), wantLow);
    tally.expect(!highDelay.empty() && std::fabs(quantileOfSorted(highDelay, 0.5) - wantHigh) < 3,
                 "at 3 Mbit/s, queue full: median one-way delay (ms)",
                 quantileOfSorted(highDelay, 0.5), wantHigh);
    tally.expect(near(rate, 2.0, 0.01), "at 3 Mbit/s: delivered at the receiver (Mbit/s)", rate,
                 2.0);
    tally.expect(std::fabs(dropped - 1.0 / 3) < 0.02, "at 3 Mbit/s, queue full: share dropped",
                 dropped, 1.0 / 3);
    // A datagram lost in the relay's own sockets would look like a queue drop, so the results
    // above describe the model only if both counts are 0.
    tally.expect(rep.socketDrops == 0 && rep.sendFailures == 0,
                 "relay: datagrams its sockets dropped or failed to send",
                 static_cast<double>(rep.socketDrops + rep.sendFailures), 0);
    std::printf("  relay forwarding late by p50 %.0f us, p99 %.0f us, max %.0f us; arrivals %s\n",
                rep.lateP50Us, rep.lateP99Us, rep.lateMaxUs,
                rep.kernelTimes ? "stamped by the kernel" : "stamped when read");
    std::printf("%d checks failed\n", tally.failed);
    if (!outDir.empty()) {
        std::ofstream out(outDir + "/link_check.txt");
        char line[512];
        std::snprintf(
            line, sizeof line,
            "low_delay_p50_ms=%.2f low_delay_p99_ms=%.2f low_expected_ms=%.2f "
            "high_delay_p50_ms=%.2f high_expected_ms=%.2f delivered_mbit=%.3f "
            "dropped=%.3f late_p99_us=%.0f late_max_us=%.0f socket_drops=%llu failed=%d\n",
            quantileOfSorted(lowDelay, 0.5), quantileOfSorted(lowDelay, 0.99), wantLow,
            quantileOfSorted(highDelay, 0.5), wantHigh, rate, dropped, rep.lateP99Us, rep.lateMaxUs,
            static_cast<unsigned long long>(rep.socketDrops), tally.failed);
        out << line;
    }
    return tally.failed == 0 ? 0 : 1;
}

// Only the rate each second is checked; the reaction to the change, frame sizes and cost are
// printed for the reader. An encoder that fails to open or to encode returns 1 at once.
int checkEncoder() {
    // 4 s at 4 Mbit/s, 4 s at 1.7, 4 s at 4 again, as fast as it encodes: the
    // rate each second against the setting, how many frames the first change
    // takes to show, and what a frame costs.
    LiveEncoder enc;
    std::string err;
    EncoderOptions o;
    if (!enc.open(o, err)) {
        std::printf("encoder check: %s\n", err.c_str());
        return 1;
    }
    const uint64_t rates[] = {4000000, 1700000, 4000000};
    std::vector<uint8_t> out;
    std::vector<double> sizes;
    std::vector<bool> keys;
    const double cpu0 = cpuSeconds();
    const uint64_t wall0 = nowNs();
    Tally t;
    std::printf(
        "the camera's encoder (libx264 %s, %dx%d, %d fps, key frame every %d frames, rate "
        "buffer %.2g s):\n",
        o.preset, o.width, o.height, o.fps, o.keyIntervalFrames, o.vbvSeconds);
    int frames = 0;
    // The frame number runs on through all three phases, so it also indexes sizes and keys. Two
    // seconds are left out in the first phase and one in each later phase, so 2 + 3 + 3 = 8 are
    // checked.
    for (size_t phase = 0; phase < 3; ++phase) {
        enc.setBitRate(rates[phase]);
        for (int s = 0; s < 4; ++s) {
            double bits = 0;
            for (int i = 0; i < o.fps; ++i, ++frames) {
                bool key = false;
                if (!enc.encode(frames, out, key, err)) {
                    std::printf("encoder check: %s\n", err.c_str());
                    return 1;
                }
                bits += 8.0 * static_cast<double>(out.size());
                sizes.push_back(static_cast<double>(out.size()));
                keys.push_back(key);
            }
            std::printf("  second %2d: set %.2f Mbit/s, produced %.2f\n", frames / o.fps - 1,
                        static_cast<double>(rates[phase]) * 1e-6, bits * 1e-6);
            // The first second after a change may carry what the old rate had
            // buffered; from then on each second is within 15 % of the setting.
            if (s > 0 && (phase > 0 || s > 1))
                t.expect(near(bits, static_cast<double>(rates[phase]), 0.15),
                         "a second's rate against the setting (Mbit/s)", bits * 1e-6,
                         static_cast<double>(rates[phase]) * 1e-6);
        }
    }
    // The change falls on a key frame here (as the cells' steps do): the frames
    // after it show how soon the predicted ones fit the new rate.
    const double perFrame = 1.7e6 / 8 / o.fps;
    // Stays -1 when no frame of the phase fits. Key frames are passed over, as their size says
    // little about the rate.
    int follow = -1;
    for (int i = 4 * o.fps; i < 8 * o.fps && follow < 0; ++i)
        if (!keys[static_cast<size_t>(i)] && sizes[static_cast<size_t>(i)] < 1.5 * perFrame)
            follow = i - 4 * o.fps;
    std::printf(
        "  after 4 -> 1.7 Mbit/s, %d frames pass before a predicted one is within 1.5 times "
        "the new budget of %.0f bytes\n",
        follow, perFrame);
    // Averages the first two phases, each without its first second, where the old rate may still
    // show.
    for (size_t phase = 0; phase < 2; ++phase) {
        double key = 0;
        double other = 0;
        int nk = 0;
        int no = 0;
        for (size_t i = phase * 4 * o.fps + o.fps; i < (phase + 1) * 4 * o.fps; ++i) {
            (keys[i] ? key : other) += sizes[i];
            ++(keys[i] ? nk : no);
        }
        std::printf("  at %.1f Mbit/s: key frames %.0f bytes, the others %.0f on average\n",
                    static_cast<double>(rates[phase]) * 1e-6, nk > 0 ? key / nk : 0.0,
                    no > 0 ? other / no : 0.0);
    }
    // CPU seconds per frame times frames per second is the share of one core: 10 ms a frame at 30
    // fps would be 30 %.
    const double cpu = cpuSeconds() - cpu0;
    const double wall = static_cast<double>(nowNs() - wall0) * 1e-9;
    std::printf("  %.1f ms of CPU a frame (%.0f %% of a core at %d fps), %.1f ms of wall time\n",
                1e3 * cpu / frames, 100 * cpu / frames * o.fps, o.fps, 1e3 * wall / frames);
    std::printf("%d checks failed\n", t.failed);
    return t.failed == 0 ? 0 : 1;
}

}  // namespace vidlane::bench::cc
