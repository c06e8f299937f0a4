/*
 * Models a link whose capacity varies over time and computes what it carries and when a load is
 * through. Text is parsed into segments, which spans turns into adjoining pieces in bit/s that
 * cover all time; the rate, volume and finish-time queries walk these in order. The pieces are
 * rebuilt on each call, so they cannot go stale.
 */
#include "congestion/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace vidlane::bench::cc {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Accepts s only if strtod consumes all of it and the result is finite, so "6k", "inf" and ""
// fail. ok is never set back to true, which lets parse test several numbers at once.
double parseNumber(const std::string& s, bool& ok) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    ok = ok && !s.empty() && end == s.c_str() + s.size() && std::isfinite(v);
    return v;
}

}  // namespace

bool Schedule::parse(const std::string& text, Schedule& out) {
    std::vector<Segment> segs;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t x = item.find('x');
        if (x == std::string::npos) return false;
        const std::string rates = item.substr(0, x);
        // A '-' after the first character separates the two ends of a ramp.
        const size_t dash = rates.find('-', 1);
        bool ok = true;
        Segment s;
        s.seconds = parseNumber(item.substr(x + 1), ok);
        s.fromMbit = parseNumber(rates.substr(0, dash), ok);
        s.toMbit = dash == std::string::npos ? s.fromMbit : parseNumber(rates.substr(dash + 1), ok);
        // The length must be positive because spans divides by it.
        if (!ok || s.seconds <= 0 || s.fromMbit < 0 || s.toMbit < 0) return false;
        segs.push_back(s);
    }
    if (segs.empty()) return false;
    out = Schedule(std::move(segs));
    return true;
}

std::string Schedule::text() const {
    std::string t;
    char buf[64];
    for (const Segment& s : segs_) {
        if (s.fromMbit == s.toMbit) {
            std::snprintf(buf, sizeof buf, "%s%gx%g", t.empty() ? "" : ",", s.fromMbit, s.seconds);
        } else {
            std::snprintf(buf, sizeof buf, "%s%g-%gx%g", t.empty() ? "" : ",", s.fromMbit, s.toMbit,
                          s.seconds);
        }
        t += buf;
    }
    return t;
}

double Schedule::duration() const {
    double d = 0;
    for (const Segment& s : segs_) d += s.seconds;
    return d;
}

std::vector<Schedule::Span> Schedule::spans() const {
    std::vector<Span> out;
    if (segs_.empty()) return out;
    out.push_back({-kInf, 0, segs_.front().fromMbit * 1e6, 0});
    double t = 0;
    for (const Segment& s : segs_) {
        // For 6-1.5x10 this starts at 6e6 bit/s with a slope of -450000.
        out.push_back(
            {t, t + s.seconds, s.fromMbit * 1e6, (s.toMbit - s.fromMbit) * 1e6 / s.seconds});
        t += s.seconds;
    }
    out.push_back({t, kInf, segs_.back().toMbit * 1e6, 0});
    return out;
}

double Schedule::mbitAt(double t) const {
    // The zero-slope test avoids 0 times infinity, a NaN, in the piece that starts at -inf. A time
    // on a boundary belongs to the later piece.
    for (const Span& s : spans())
        if (t < s.to) return (s.slope == 0 ? s.bps : s.bps + s.slope * (t - s.from)) * 1e-6;
    return 0;
}

double Schedule::bitsBetween(double a, double b) const {
    double bits = 0;
    for (const Span& s : spans()) {
        const double lo = std::max(a, s.from);
        const double hi = std::min(b, s.to);
        if (hi <= lo) continue;
        if (s.slope == 0) {
            bits += s.bps * (hi - lo);
        } else {
            const double rLo = s.bps + s.slope * (lo - s.from);
            const double rHi = s.bps + s.slope * (hi - s.from);
            // The mean of the end rates is exact for a linear ramp: all of 6-1.5x10 carries 3.75 *
            // 10 = 37.5 Mbit.
            bits += (rLo + rHi) / 2 * (hi - lo);
        }
    }
    return bits;
}

double Schedule::serviceEnd(double t, double bits) const {
    double left = bits;
    for (const Span& s : spans()) {
        if (t >= s.to) continue;
        const double start = std::max(t, s.from);
        const double r0 = s.slope == 0 ? s.bps : s.bps + s.slope * (start - s.from);
        const double room = s.to == kInf ? kInf
                            : s.slope == 0
                                ? r0 * (s.to - start)
                                : (r0 + s.bps + s.slope * (s.to - s.from)) / 2 * (s.to - start);
        // With 6x10,2x10 and 70 Mbit from t = 0, the first segment takes 60 and the other 10 need
        // 5 s of the second, giving 15.
        if (room < left) {
            left -= room;
            continue;
        }
        if (s.slope == 0) return r0 > 0 ? start + left / r0 : kInf;
        // r0 x + slope x^2 / 2 = left, the root at which the rate is still >= 0.
        const double disc = r0 * r0 + 2 * s.slope * left;
        // On 6-1.5x10 from t = 0, 20.4 Mbit end at a rate of 4.2, so (4.2 - 6) / -0.45 = 4 s. The
        // clamp keeps rounding from giving sqrt a negative value when a ramp falls to zero.
        return start + (std::sqrt(std::max(0.0, disc)) - r0) / s.slope;
    }
    return kInf;
}

}  // namespace vidlane::bench::cc
