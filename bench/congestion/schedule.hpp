// The capacity of the emulated bottleneck over time: segments in which it is
// constant or changes linearly, in Mbit/s. Time is in seconds from the start of
// the schedule; before it the link runs at the first segment's capacity, after
// the last segment at the last one's end capacity.
#pragma once

#include <string>
#include <vector>

namespace vidlane::bench::cc {

struct Segment {
    double seconds = 0;
    double fromMbit = 0;  // capacity at the segment's start
    double toMbit = 0;    // at its end; equal to fromMbit for a constant one
};

class Schedule {
  public:
    Schedule() = default;
    explicit Schedule(std::vector<Segment> segments) : segs_(std::move(segments)) {}

    // Parses "6x10,2x10,6x10" (constant segments: Mbit/s x seconds) and
    // "6-1.5x10" (linear from 6 to 1.5 over 10 s); false on anything else.
    static bool parse(const std::string& text, Schedule& out);
    std::string text() const;

    double duration() const;
    double mbitAt(double t) const;
    // Bits the link carries in [a, b].
    double bitsBetween(double a, double b) const;
    // The time at which `bits` bits, starting to cross the link at t, have all
    // crossed it; +inf when the capacity never allows it.
    double serviceEnd(double t, double bits) const;
    const std::vector<Segment>& segments() const { return segs_; }

  private:
    // Capacity in bit/s at the start of span i and its slope, for the spans
    // (-inf, 0), the segments, and [duration, +inf).
    struct Span {
        double from;
        double to;
        double bps;    // at `from` (at 0 for the span before the start)
        double slope;  // bit/s per second
    };
    std::vector<Span> spans() const;

    std::vector<Segment> segs_;
};

}  // namespace vidlane::bench::cc
