/*
 * Boils one run's raw records down to two CSV series and one RESULT text line per flow.
 * writeReport lays out the cell's schedule in whole seconds, and secondsOf merges into each second
 * the relay's 0.1 s bins with the camera's and the viewer's records. From those seconds and the
 * bins come the figures for the narrow windows, for the time after each widening and for the last
 * half. A figure without data stays NaN and is printed as "nan". The RESULT line is the interface
 * to run_all.cpp, which looks its fields up by key, so a renamed key has to change in both places.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "compare_live/common.hpp"
#include "congestion/run.hpp"

namespace vidlane::bench::cc {

namespace {

// Doubles as "no sample yet" in the running minima and maxima below. They test isnan first because
// std::min(NaN, x) compares false and returns the NaN, so the first sample would never get in.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Infinity comes out as "nan" too, so a reader has one spelling to test for. The format must take
// exactly one double; text beyond 63 characters is cut.
std::string num(double v, const char* fmt = "%.3f") {
    if (!std::isfinite(v)) return "nan";
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// Takes the samples by value because it sorts them: the callers pass vectors of a const result,
// whose order must stay as recorded.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return quantileOfSorted(v, q);
}

// The seconds [s, s + 1) that lie wholly in [from, to).
std::vector<size_t> secondsWithin(double from, double to, size_t n) {
    // The 1e-9 slack keeps a second whose edge misses the bound by a rounding error. From 12 to 20
    // gives seconds 12 to 19; from 12.5 the first is 13. A range shorter than a second, or
    // reversed, gives none.
    std::vector<size_t> out;
    for (size_t s = 0; s < n; ++s)
        if (static_cast<double>(s) >= from - 1e-9 && static_cast<double>(s + 1) <= to + 1e-9)
            out.push_back(s);
    return out;
}

// The seconds of one flow: the relay's bins summed per second, the camera's
// and the viewer's records, and the capacity from the schedule.
std::vector<Second> secondsOf(const Schedule& sched, const RunResult& r, size_t flow, size_t n) {
    std::vector<Second> out(n);
    const FlowRecord& rec = r.flows[flow];
    // 10 bins per second at 0.1 s. Rounding rather than truncating matters, since a quotient just
    // under 10 would become 9 and shift every later second.
    const auto perSecond = static_cast<size_t>(std::lround(1 / kBinSeconds));
    std::vector<double> delaySum(n, 0);
    std::vector<uint64_t> departures(n, 0);
    for (size_t s = 0; s < n; ++s) {
        Second& o = out[s];
        // This assignment replaces the whole Second, so it must come before the capacity, relay
        // and camera fields are filled in; later it would wipe them. A second past the end of the
        // viewer's record keeps the defaults.
        if (s < rec.viewer.size()) o = rec.viewer[s];
        o.capacityMbit =
            sched.bitsBetween(static_cast<double>(s), static_cast<double>(s + 1)) * 1e-6;
        // Second 2 takes bins 20 to 29. The second bound covers a series that ends early: the
        // missing bins add nothing.
        for (size_t b = s * perSecond; b < (s + 1) * perSecond && b < r.relay.bins.size(); ++b) {
            if (flow >= r.relay.bins[b].size()) continue;
            const FlowBin& fb = r.relay.bins[b][flow];
            // Bytes times 8e-6 are megabits, and because the sum spans one second it is also the
            // rate in Mbit/s: 125000 bytes give 1.
            o.offeredMbit += static_cast<double>(fb.offeredBytes) * 8e-6;
            o.deliveredMbit += static_cast<double>(fb.deliveredBytes) * 8e-6;
            o.queueDropMbit += static_cast<double>(fb.queueDropBytes) * 8e-6;
            o.lossMbit += static_cast<double>(fb.lossBytes) * 8e-6;
            delaySum[s] += fb.queueDelaySum;
            departures[s] += fb.departures;
            o.queueDelayMaxMs = std::max(o.queueDelayMaxMs, fb.queueDelayMax * 1e3);
        }
        // Weighted by datagrams, not a mean of bin means: one departure that waited 0.1 s and nine
        // that waited 0.09 s in total give 0.19 / 10, or 19 ms, where averaging the two bins would
        // give 55 ms.
        o.queueDelayMeanMs =
            departures[s] > 0 ? 1e3 * delaySum[s] / static_cast<double>(departures[s]) : 0;
        if (s < rec.camera.size()) {
            const CameraSecond& c = rec.camera[s];
            o.encoderMbit = c.frames > 0 ? c.encoderBpsSum / c.frames * 1e-6 : 0;
            o.sourceMbit = static_cast<double>(c.sourceBytes) * 8e-6;
            // -1 stands for an unknown target, since 0 could be a real one. The code below tests
            // the sign to choose between the target and the encoder's own figure.
            o.targetMbit = c.targets > 0 ? c.targetBpsSum / c.targets * 1e-6 : -1;
            o.framesSent = c.frames;
            o.framesRefused = c.refused;
        }
    }
    return out;
}

}  // namespace

// With an empty outDir, or when a file cannot be opened, that series is left out and the summary
// lines are still built and returned. The lines come in flow order, with flows numbered from 1.
std::vector<std::string> writeReport(const Cell& cell, const std::string& who, const RunResult& r,
                                     const std::string& outDir) {
    std::vector<std::string> lines;
    Schedule sched;
    Schedule::parse(cell.schedule, sched);
    const double duration = sched.duration();
    // A part second at the end gets a row of its own: 30.5 s of schedule give 31 rows.
    const auto n = static_cast<size_t>(std::ceil(duration));
    const std::string base = outDir.empty() ? "" : outDir + "/" + cell.name + "_" + who;
    std::FILE* csv = base.empty() ? nullptr : std::fopen((base + ".csv").c_str(), "w");
    if (csv)
        std::fprintf(csv,
                     "second,flow,capacity_mbit,offered_mbit,delivered_mbit,queue_drop_mbit,"
                     "loss_mbit,queue_delay_mean_ms,queue_delay_max_ms,encoder_mbit,source_mbit,"
                     "target_mbit,frames_encoded,frames_refused,whole_fps,decodable_fps,"
                     "incomplete,lost,latency_p50_ms,latency_p99_ms,audio_lost\n");
    std::FILE* link = base.empty() ? nullptr : std::fopen((base + "_link.csv").c_str(), "w");
    if (link)
        std::fprintf(link,
                     "time_s,flow,capacity_mbit,offered_mbit,delivered_mbit,queue_drop_mbit,"
                     "queue_delay_mean_ms,queue_delay_max_ms\n");
    // Depends on the schedule and the cell but not on the flow, so one computation serves the
    // whole loop.
    const std::vector<Window> narrow = narrowWindows(sched, cell.cameras, cell.askMbit);
    for (size_t flow = 0; flow < r.flows.size(); ++flow) {
        const FlowRecord& rec = r.flows[flow];
        const std::vector<Second> secs = secondsOf(sched, r, flow, n);
        for (size_t s = 0; s < n && csv; ++s) {
            const Second& o = secs[s];
            // The strings made by num live until the end of this full expression, so their c_str
            // pointers hold for the call. An unknown target is written as an empty field rather
            // than as -1.
            std::fprintf(csv,
                         "%zu,%zu,%.3f,%.3f,%.3f,%.3f,%.3f,%.1f,%.1f,%.3f,%.3f,%s,%d,%d,%d,%d,%d,%"
                         "d,%s,%s,%d\n",
                         s, flow + 1, o.capacityMbit, o.offeredMbit, o.deliveredMbit,
                         o.queueDropMbit, o.lossMbit, o.queueDelayMeanMs, o.queueDelayMaxMs,
                         o.encoderMbit, o.sourceMbit,
                         o.targetMbit < 0 ? "" : num(o.targetMbit).c_str(), o.framesSent,
                         o.framesRefused, o.whole, o.decodable, o.incomplete, o.lost,
                         num(quantile(o.latencyMs, 0.5), "%.1f").c_str(),
                         num(quantile(o.latencyMs, 0.99), "%.1f").c_str(), o.audioLost);
        }
        for (size_t b = 0; b < r.relay.bins.size() && link; ++b) {
            if (flow >= r.relay.bins[b].size()) continue;
            const FlowBin& fb = r.relay.bins[b][flow];
            const double t = static_cast<double>(b) * kBinSeconds;
            // The relay's series can run on after the schedule has ended; those bins have no
            // capacity to be set against.
            if (t >= duration) break;
            // Here the bytes are divided by the bin length to give a rate, which the per-second
            // rows do not need: 12500 bytes in 0.1 s are 0.1 Mbit, or 1 Mbit/s.
            std::fprintf(link, "%.1f,%zu,%.3f,%.3f,%.3f,%.3f,%.1f,%.1f\n", t, flow + 1,
                         sched.bitsBetween(t, t + kBinSeconds) / kBinSeconds * 1e-6,
                         static_cast<double>(fb.offeredBytes) * 8e-6 / kBinSeconds,
                         static_cast<double>(fb.deliveredBytes) * 8e-6 / kBinSeconds,
                         static_cast<double>(fb.queueDropBytes) * 8e-6 / kBinSeconds,
                         fb.departures > 0
                             ? 1e3 * fb.queueDelaySum / static_cast<double>(fb.departures)
                             : 0.0,
                         fb.queueDelayMax * 1e3);
        }

        // From 2 s after each drop while narrow; from 4 s after each widening until
        // the next drop.
        std::vector<size_t> narrowSecs;
        std::vector<size_t> wideSecs;
        // For a window from 10 to 20 s in a 30 s schedule, the narrow seconds are 12 to 19 and the
        // wide ones 24 to 29. The seconds left out let the stream settle after each change. A
        // window that lasts to the end of the schedule adds no wide seconds.
        for (size_t w = 0; w < narrow.size(); ++w) {
            for (size_t s : secondsWithin(narrow[w].from + 2, narrow[w].to, n))
                narrowSecs.push_back(s);
            if (narrow[w].to < duration) {
                const double until = w + 1 < narrow.size() ? narrow[w + 1].from : duration;
                for (size_t s : secondsWithin(narrow[w].to + 4, until, n)) wideSecs.push_back(s);
            }
        }
        double fpsMin = kNaN;
        double fpsSum = 0;
        double decSum = 0;
        for (size_t s : narrowSecs) {
            fpsMin = std::isnan(fpsMin) ? secs[s].whole
                                        : std::min(fpsMin, static_cast<double>(secs[s].whole));
            fpsSum += secs[s].whole;
            decSum += secs[s].decodable;
        }
        // The camera's offer against its share of the link, over every 1 s span
        // (at the relay's 100 ms steps) that lies wholly in a narrow window.
        double offerMax = kNaN;
        const size_t perSpan = static_cast<size_t>(std::lround(1 / kBinSeconds));
        for (const Window& w : narrow) {
            // The span slides by one bin, so a burst across a second's boundary is not split in
            // two. A window from 10 to 20 s holds 91 spans, starting at bins 100 to 190. Adding
            // perSpan on the left, not subtracting it from the unsigned size, keeps the test right
            // when there are fewer bins than one span.
            for (size_t b = 0; b + perSpan <= r.relay.bins.size(); ++b) {
                const double a = static_cast<double>(b) * kBinSeconds;
                const double z = a + 1;
                if (a < w.from - 1e-9 || z > w.to + 1e-9) continue;
                double offered = 0;
                for (size_t k = b; k < b + perSpan; ++k)
                    if (flow < r.relay.bins[k].size())
                        offered += static_cast<double>(r.relay.bins[k][flow].offeredBytes) * 8;
                // Capacity is split evenly among the cameras. With 2 Mbit of capacity in the span
                // and two cameras the share is 1 Mbit, so an offer of 1.5 Mbit counts as 1.5. A
                // span without capacity is skipped, as it would divide by zero.
                const double share = sched.bitsBetween(a, z) / cell.cameras;
                if (share > 0)
                    offerMax = std::isnan(offerMax) ? offered / share
                                                    : std::max(offerMax, offered / share);
            }
        }
        double wideMin = kNaN;
        double wideSum = 0;
        double wideEncMin = kNaN;
        std::vector<double> wideLat;
        for (size_t s : wideSecs) {
            wideMin = std::isnan(wideMin) ? secs[s].whole
                                          : std::min(wideMin, static_cast<double>(secs[s].whole));
            wideSum += secs[s].whole;
            // The target is preferred where it is known; otherwise the mean over the second's
            // encoded frames stands in. The last half below makes the same choice, so the two
            // figures compare.
            const double enc = secs[s].targetMbit >= 0 ? secs[s].targetMbit : secs[s].encoderMbit;
            wideEncMin = std::isnan(wideEncMin) ? enc : std::min(wideEncMin, enc);
            // Pools the frames of all wide seconds, so that the p99 is taken over frames and not
            // over per-second values.
            wideLat.insert(wideLat.end(), secs[s].latencyMs.begin(), secs[s].latencyMs.end());
        }
        // The last half: rates per camera, and how much the encoder's setting swings.
        double lastDelivered = 0;
        double lastOffered = 0;
        double encMin = kNaN;
        double encMax = kNaN;
        double halfMin = kNaN;
        double halfMax = kNaN;
        double halfSum = 0;
        int halfN = 0;
        bool targetKnown = false;
        for (size_t s = 0; s < n; ++s) {
            const double enc = secs[s].targetMbit >= 0 ? secs[s].targetMbit : secs[s].encoderMbit;
            targetKnown = targetKnown || secs[s].targetMbit >= 0;
            // A second without frames has an encoder mean of 0, which would drag the minimum down
            // to 0 although nothing was encoded.
            if (secs[s].framesSent == 0) continue;
            encMin = std::isnan(encMin) ? enc : std::min(encMin, enc);
            encMax = std::isnan(encMax) ? enc : std::max(encMax, enc);
            if (static_cast<double>(s) >= duration / 2) {
                lastDelivered += secs[s].deliveredMbit;
                lastOffered += secs[s].offeredMbit;
                // These feed last_half_swing_pct, the spread over the mean: a range from 3.6 to
                // 4.4 Mbit/s around a mean of 4 is 20 %.
                halfMin = std::isnan(halfMin) ? enc : std::min(halfMin, enc);
                halfMax = std::isnan(halfMax) ? enc : std::max(halfMax, enc);
                halfSum += enc;
                ++halfN;
            }
        }
        // Matches the number of whole seconds that pass the test above: 31 s gives 31 - 16 = 15,
        // for seconds 16 to 30. Without the ceil it would be 15.5.
        const double halfSeconds = duration - std::ceil(duration / 2);
        uint64_t whole = 0;
        uint64_t decodable = 0;
        uint64_t incomplete = 0;
        uint64_t lost = 0;
        // Sums the viewer's full record rather than secs, so frames recorded after the schedule's
        // last second count here though they have no CSV row.
        for (const Second& s : rec.viewer) {
            whole += static_cast<uint64_t>(s.whole);
            decodable += static_cast<uint64_t>(s.decodable);
            incomplete += static_cast<uint64_t>(s.incomplete);
            lost += static_cast<uint64_t>(s.lost);
        }
        // The counts are unsigned, so a plain subtraction would wrap to a huge number if more were
        // received than sent. 500 sent and 490 received give 10 lost, or 2 %.
        const uint64_t audioLost =
            rec.audioSent > rec.audioReceived ? rec.audioSent - rec.audioReceived : 0;
        const double audioPct = rec.audioSent > 0 ? 100.0 * static_cast<double>(audioLost) /
                                                        static_cast<double>(rec.audioSent)
                                                  : kNaN;
        // csvKeys in run_all.cpp lists these keys, without detail, in the same order; a key added
        // here reaches congestion.csv only when it is added there too.
        std::vector<std::pair<std::string, std::string>> kv = {
            {"cell", cell.name},
            {"contender", who},
            {"flow", std::to_string(flow + 1)},
            {"cameras", std::to_string(cell.cameras)},
            {"narrow_fps_min", num(fpsMin, "%.0f")},
            {"narrow_fps_mean", narrowSecs.empty()
                                    ? "nan"
                                    : num(fpsSum / static_cast<double>(narrowSecs.size()), "%.1f")},
            {"narrow_decodable_mean",
             narrowSecs.empty() ? "nan"
                                : num(decSum / static_cast<double>(narrowSecs.size()), "%.1f")},
            {"offer_over_capacity_max", num(offerMax, "%.2f")},
            {"p50_ms", num(quantile(rec.latencyMs, 0.5), "%.0f")},
            {"p99_ms", num(quantile(rec.latencyMs, 0.99), "%.0f")},
            {"max_ms", num(quantile(rec.latencyMs, 1.0), "%.0f")},
            {"wide_fps_min", num(wideMin, "%.0f")},
            {"wide_fps_mean", wideSecs.empty()
                                  ? "nan"
                                  : num(wideSum / static_cast<double>(wideSecs.size()), "%.1f")},
            {"wide_p99_ms", num(quantile(wideLat, 0.99), "%.0f")},
            {"wide_encoder_min_mbit", num(wideEncMin, "%.2f")},
            {"audio_sent", std::to_string(rec.audioSent)},
            {"audio_lost", std::to_string(audioLost)},
            {"audio_lost_pct", num(audioPct, "%.1f")},
            {"last_half_delivered_mbit",
             num(halfSeconds > 0 ? lastDelivered / halfSeconds : kNaN, "%.2f")},
            {"last_half_offered_mbit",
             num(halfSeconds > 0 ? lastOffered / halfSeconds : kNaN, "%.2f")},
            {"encoder_min_mbit", num(encMin, "%.2f")},
            {"encoder_max_mbit", num(encMax, "%.2f")},
            {"last_half_swing_pct", halfN > 0 && halfSum > 0
                                        ? num(100 * (halfMax - halfMin) / (halfSum / halfN), "%.1f")
                                        : "nan"},
            {"target_known", targetKnown ? "1" : "0"},
            {"frames_sent", std::to_string(rec.framesSent)},
            {"frames_refused", std::to_string(rec.framesRefused)},
            {"key_frames", std::to_string(rec.keyFrames)},
            {"whole", std::to_string(whole)},
            {"decodable", std::to_string(decodable)},
            {"incomplete", std::to_string(incomplete)},
            {"lost", std::to_string(lost)},
            {"encode_ms_p99", num(quantile(rec.encodeMs, 0.99), "%.1f")},
            {"encode_late", std::to_string(rec.encodeLate)},
            {"relay_late_p99_us", num(r.relay.lateP99Us, "%.0f")},
            {"relay_late_max_us", num(r.relay.lateMaxUs, "%.0f")},
            {"relay_socket_drops", std::to_string(r.relay.socketDrops)},
            {"relay_send_failures", std::to_string(r.relay.sendFailures)},
            {"relay_kernel_times", r.relay.kernelTimes ? "1" : "0"},
            {"cpu_pct", num(r.cpuPct, "%.0f")},
            {"peak_mb", num(static_cast<double>(r.peakKb) / 1024, "%.1f")},
            {"detail", rec.detail},
        };
        std::string line = "RESULT";
        // Spaces separate the pairs, so only detail, which is free text, goes in quotes, and it
        // comes last.
        for (const auto& [k, v] : kv) line += " " + k + "=" + (k == "detail" ? "\"" + v + "\"" : v);
        lines.push_back(line);
    }
    if (csv) std::fclose(csv);
    if (link) std::fclose(link);
    return lines;
}

}  // namespace vidlane::bench::cc
