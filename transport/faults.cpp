// Fault injection on any session: seeded loss, duplication, reordering and
// delay of written datagrams, and forced results of reads and writes.
#include "session.hpp"

namespace vls {

namespace {

// Advances the state and returns its next number (splitmix64).
uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

uint64_t Session::rng_next() {
    return splitmix(rng_);
}

int Session::take_forced(int op, uint8_t ch, int* result) {
    Lock lk(forced_m_);
    for (auto it = forced_.begin(); it != forced_.end(); ++it) {
        if (it->op != op || (it->channel >= 0 && it->channel != ch)) continue;
        *result = it->result;
        if (--it->count <= 0) forced_.erase(it);
        if (forced_.empty()) forced_any_.store(false, std::memory_order_release);
        return 1;
    }
    return 0;
}

int Session::force_result(int op, int channel, int result, int count) {
    if (count <= 0) return 0;
    Lock lk(forced_m_);
    forced_.push_back({op, channel, result, count});
    forced_any_.store(true, std::memory_order_release);
    return 0;
}

// The fault layer's part of a write: loss, duplication, reordering and delay,
// decided by the seeded generator.
int Session::write_faulty(uint8_t ch, const char* buf, int len, uint32_t sn, int ret) {
    Lock lk(fault_m_);
    // Always draw the same numbers per write so that decisions depend only on
    // the seed and the sequence of writes.
    const double dl = rng_unit(), dd = rng_unit(), dr = rng_unit();
    const uint64_t dj = rng_next();
    if (dl < faults_.loss) {
        stats.dropped_loss.fetch_add(1, std::memory_order_relaxed);
        return ret;
    }
    int copies = 1;
    if (dd < faults_.duplicate) {
        copies = 2;
        stats.duplicated.fetch_add(1, std::memory_order_relaxed);
    }
    int64_t due = 0;
    if (faults_.delay_ms > 0 || faults_.jitter_ms > 0) {
        const int64_t jit =
            faults_.jitter_ms > 0
                ? static_cast<int64_t>(dj % (static_cast<uint64_t>(faults_.jitter_ms) * 1000 + 1))
                : 0;
        due = now_us() + int64_t{faults_.delay_ms} * 1000 + jit;
    }
    auto& h = held_[ch];
    if (!h && dr < faults_.reorder) {
        h = std::make_unique<Held>();
        h->data.assign(buf, buf + len);
        h->sn = sn;
        h->copies = copies;
        stats.reordered.fetch_add(1, std::memory_order_relaxed);
        return ret;
    }
    emit_copies(ch, buf, len, sn, copies, due);
    if (h) {
        emit_copies(ch, h->data.data(), static_cast<int>(h->data.size()), h->sn, h->copies, due);
        h.reset();
    }
    return ret;
}

int Session::set_faults(const vls_faults* f) {
    if (f) {
        auto bad = [](double p) { return !(p >= 0.0 && p <= 1.0); };
        if (bad(f->loss) || bad(f->duplicate) || bad(f->reorder) || f->delay_ms < 0 ||
            f->jitter_ms < 0)
            return VLS_ER_INVALID_ARG;
    }
    // Held datagrams are released first so that clearing faults loses nothing.
    std::array<std::unique_ptr<Held>, kChannels> release;
    {
        Lock lk(fault_m_);
        if (f) {
            faults_ = *f;
            rng_ = f->seed;
        } else {
            faults_ = vls_faults{};
            release = std::move(held_);
        }
        faults_on_.store(f != nullptr, std::memory_order_release);
        fault_delay_ms_.store(f ? f->delay_ms : 0, std::memory_order_relaxed);
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!release[ch]) continue;
        Lock tx(tx_[ch].m);
        for (int i = 0; i < release[ch]->copies; ++i)
            emit(static_cast<uint8_t>(ch), release[ch]->data.data(),
                 static_cast<int>(release[ch]->data.size()), release[ch]->sn);
    }
    return 0;
}

}  // namespace vls
