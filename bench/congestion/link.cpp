/*
 * Works out, from times its callers pass in, when each datagram starts and finishes crossing a
 * shared link. arrive() first brings the link up to the arrival time, then drops the datagram or
 * queues it; advance() moves queued datagrams to crossing_ and fixes their start, finish and loss;
 * take() hands them out from the front once finished. start() sets the origin that schedule time,
 * random loss and the bins all count from.
 */
#include "congestion/link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compare_live/common.hpp"

namespace vidlane::bench::cc {

namespace {
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// Series beyond this are not kept: a cell never runs this long.
constexpr size_t kMaxBins = 20000;
}  // namespace

Bottleneck::Bottleneck(LinkParams params, uint64_t binNs)
    : p_(std::move(params)), binNs_(binNs), rng_(p_.seed) {}

void Bottleneck::start(uint64_t t0Ns) {
    started_ = true;
    t0Ns_ = t0Ns;
}

double Bottleneck::secondsAt(uint64_t ns) const {
    if (!started_) return -1e9;  // before the start: the first segment's capacity
    return (static_cast<double>(ns) - static_cast<double>(t0Ns_)) * 1e-9;
}

uint64_t Bottleneck::finishOf(uint64_t startNs, double bits) const {
    const double s = secondsAt(startNs);
    const double end = p_.schedule.serviceEnd(s, bits);
    // A non-finite end means the schedule never carries these bits. kNever then keeps the link
    // busy past any clock time, so advance() starts nothing behind this packet.
    if (!std::isfinite(end)) return kNever;
    const double ns = std::ceil((end - s) * 1e9);
    return startNs + static_cast<uint64_t>(std::max(0.0, ns));
}

uint64_t Bottleneck::queueLimitBytes(uint64_t atNs) const {
    if (p_.queueBytes > 0) return p_.queueBytes;
    const double bps = p_.schedule.mbitAt(secondsAt(atNs)) * 1e6;
    // At 4 Mbit/s and 200 ms this gives 4e6 * 200 * 1e-3 / 8 = 100000 bytes.
    return static_cast<uint64_t>(bps * p_.queueMs * 1e-3 / 8);
}

FlowBin* Bottleneck::bin(uint64_t ns, int flow) {
    if (!started_ || ns < t0Ns_ || flow < 0 || flow >= p_.flows) return nullptr;
    const uint64_t i = (ns - t0Ns_) / binNs_;
    if (i >= kMaxBins) return nullptr;
    if (bins_.size() <= i) bins_.resize(i + 1, std::vector<FlowBin>(static_cast<size_t>(p_.flows)));
    return &bins_[i][static_cast<size_t>(flow)];
}

void Bottleneck::advance(uint64_t atNs) {
    const uint64_t linkFree = crossing_.empty() ? 0 : crossing_.back().finishNs;
    uint64_t freeAt = linkFree;
    // Stops at the first packet that would have to start after atNs; its start, and so its finish
    // under the schedule, stays open until then.
    while (!waiting_.empty() && freeAt <= atNs) {
        Packet pkt = std::move(waiting_.front());
        waiting_.pop_front();
        waitingBytes_ -= pkt.linkBytes;
        pkt.startNs = std::max(pkt.arriveNs, freeAt);
        pkt.finishNs = finishOf(pkt.startNs, 8.0 * pkt.linkBytes);
        // Shifting by 11 leaves 53 random bits, which scale to a value in [0, 1); a lossPct of 2
        // loses those below 0.02. Nothing is drawn before start(), so earlier traffic doesn't
        // shift the random sequence.
        if (started_ && p_.lossPct > 0)
            pkt.lost = static_cast<double>(splitmix(rng_) >> 11) * 0x1p-53 < p_.lossPct / 100;
        if (FlowBin* b = bin(pkt.startNs, pkt.flow)) {
            const double waited = static_cast<double>(pkt.startNs - pkt.arriveNs) * 1e-9;
            ++b->departures;
            b->queueDelaySum += waited;
            b->queueDelayMax = std::max(b->queueDelayMax, waited);
        }
        freeAt = pkt.finishNs;
        crossing_.push_back(std::move(pkt));
    }
}

bool Bottleneck::arrive(int flow, std::vector<char> data, uint64_t atNs) {
    advance(atNs);
    Packet pkt;
    pkt.flow = flow;
    pkt.linkBytes = static_cast<uint32_t>(data.size()) + p_.overheadBytes;
    pkt.arriveNs = atNs;
    pkt.data = std::move(data);
    FlowBin* b = bin(atNs, flow);
    if (b) {
        b->offeredBytes += pkt.linkBytes;
        ++b->offeredPackets;
    }
    // A datagram that finds the link idle goes straight onto it and never waits;
    // otherwise the queue takes it only while it stays within its limit.
    const bool idle = waiting_.empty() && (crossing_.empty() || crossing_.back().finishNs <= atNs);
    // With a limit of 100000, a 1228-byte packet still fits behind 98772 waiting bytes but not
    // behind 98773.
    if (!idle && waitingBytes_ + pkt.linkBytes > queueLimitBytes(atNs)) {
        if (b) b->queueDropBytes += pkt.linkBytes;
        return false;
    }
    waitingBytes_ += pkt.linkBytes;
    waiting_.push_back(std::move(pkt));
    // Puts a datagram that found the link idle into crossing_ at once, so that nextFinishNs()
    // reports it.
    advance(atNs);
    return true;
}

uint64_t Bottleneck::nextFinishNs() const {
    // Something waits only while something crosses, so the front of crossing_
    // is always the next to finish.
    return crossing_.empty() ? kNever : crossing_.front().finishNs;
}

bool Bottleneck::take(uint64_t atNs, Packet& out) {
    advance(atNs);
    if (crossing_.empty() || crossing_.front().finishNs > atNs) return false;
    out = std::move(crossing_.front());
    crossing_.pop_front();
    // Counted in the bin of the finish time, which may be later than the bin that counted the
    // offer.
    if (FlowBin* b = bin(out.finishNs, out.flow)) {
        if (out.lost) {
            b->lossBytes += out.linkBytes;
        } else {
            b->deliveredBytes += out.linkBytes;
        }
    }
    advance(atNs);
    return true;
}

}  // namespace vidlane::bench::cc
