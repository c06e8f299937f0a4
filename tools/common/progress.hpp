// The viewer's live display: one line rewritten in place on a terminal, plain
// periodic lines otherwise.
#pragma once

#include <cstdint>

namespace vidtools {

struct ProgressSnapshot {
    double elapsedSec = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t lost = 0;
    uint64_t incomplete = 0;
    uint64_t audioFrames = 0;
    uint64_t audioRecovered = 0;
    uint64_t queueDrops = 0;  // packets the receive queue had no room for
    uint64_t reconnects = 0;
    double latencyMs = -1;  // below 0: no sample in this period
};

class Progress {
public:
    explicit Progress(bool enabled);
    bool due(int64_t nowUs) const;
    // When the next line is due (INT64_MAX when nothing is shown).
    int64_t nextDueUs() const;
    void print(const ProgressSnapshot& s);
    // Ends the in-place line.
    void finish(const ProgressSnapshot& s);

private:
    bool enabled_;
    bool tty_;
    int64_t periodUs_;
    int64_t lastUs_ = 0;
    bool printed_ = false;
    ProgressSnapshot prev_;
};

}  // namespace vidtools
