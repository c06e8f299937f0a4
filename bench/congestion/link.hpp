// The bottleneck of the emulated path, in virtual time: one drop-tail queue
// that every camera-to-viewer flow shares, a link that serializes one datagram
// at a time at the schedule's capacity, and seeded random loss on the link.
// The relay process drives it with the times the datagrams arrived; everything
// it decides follows from those times and the schedule, never from when the
// relay got round to asking, so a late wake-up of the relay delays a datagram's
// forwarding but not the link's state.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "congestion/schedule.hpp"

namespace vidlane::bench::cc {

struct LinkParams {
    Schedule schedule;
    double queueMs = 200;     // the queue holds this long at the current capacity...
    uint64_t queueBytes = 0;  // ...or, when not 0, this many bytes
    double lossPct = 0;       // random loss of datagrams on the link, after the queue
    uint64_t seed = 0x5EEDF00Dull;
    int flows = 1;
    // Bytes a datagram takes on the link beyond its UDP payload: IPv4 and UDP headers.
    uint32_t overheadBytes = 28;
};

// Per-flow counts of one bin of the series.
struct FlowBin {
    uint64_t offeredBytes = 0;  // arrived at the queue (link bytes)
    uint64_t offeredPackets = 0;
    uint64_t queueDropBytes = 0;  // dropped by the full queue
    uint64_t lossBytes = 0;       // lost on the link at random
    uint64_t deliveredBytes = 0;  // left the link intact, by the time they finished crossing
    uint64_t departures = 0;      // datagrams that started crossing the link
    double queueDelaySum = 0;     // seconds waited in the queue, of those
    double queueDelayMax = 0;
};

class Bottleneck {
  public:
    struct Packet {
        int flow = 0;
        uint32_t linkBytes = 0;
        uint64_t arriveNs = 0;
        uint64_t startNs = 0;   // starts crossing the link
        uint64_t finishNs = 0;  // has crossed it
        bool lost = false;      // lost on the link at random
        std::vector<char> data;
    };

    Bottleneck(LinkParams params, uint64_t binNs);
    // The schedule's time 0 (and the start of random loss and of the series).
    void start(uint64_t t0Ns);
    bool started() const { return started_; }
    // A datagram of flow with `data` arrived at atNs (not before an earlier
    // arrival). False when the queue is full and drops it.
    bool arrive(int flow, std::vector<char> data, uint64_t atNs);
    // When the next datagram will have crossed the link; UINT64_MAX while none is queued.
    uint64_t nextFinishNs() const;
    // Takes the datagram that has crossed the link by atNs, oldest first; false when none has.
    bool take(uint64_t atNs, Packet& out);

    // Queue bytes waiting (not counting the one on the link).
    uint64_t queuedBytes() const { return waitingBytes_; }
    uint64_t queueLimitBytes(uint64_t atNs) const;
    const std::vector<std::vector<FlowBin>>& bins() const { return bins_; }  // [bin][flow]
    double binSeconds() const { return static_cast<double>(binNs_) * 1e-9; }
    double secondsAt(uint64_t ns) const;  // schedule time of a clock time

  private:
    // Moves the link forward to atNs: the packets whose turn came have started.
    void advance(uint64_t atNs);
    // When a datagram of `bits` that starts crossing at startNs has crossed.
    uint64_t finishOf(uint64_t startNs, double bits) const;
    FlowBin* bin(uint64_t ns, int flow);

    LinkParams p_;
    uint64_t binNs_;
    bool started_ = false;
    uint64_t t0Ns_ = 0;
    uint64_t rng_;
    std::deque<Packet> waiting_;   // not started crossing yet
    std::deque<Packet> crossing_;  // started; all but the last one have crossed
    uint64_t waitingBytes_ = 0;
    uint64_t linkFreeNs_ = 0;  // when the last started packet has crossed
    std::vector<std::vector<FlowBin>> bins_;
};

}  // namespace vidlane::bench::cc
