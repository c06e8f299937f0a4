// Glass-to-glass latency of live H.264 on loopback, two transports side by side in
// one run:
//   vidlane: videotestsrc ! x264enc tune=zerolatency ! vidlanesink
//            vidlanesrc ! avdec_h264 ! fakesink
//   rtp:     videotestsrc ! x264enc tune=zerolatency ! rtph264pay ! udpsink
//            udpsrc ! rtpjitterbuffer ! rtph264depay ! avdec_h264 ! fakesink
// Every element keeps its defaults; a third row, rtp-nosync, is the RTP pair with
// udpsink sync=false. The sender paints the frame number into the
// picture as large black and white blocks just after the test source; the receiver
// reads it back from the decoded picture in front of the fake sink. Both pipelines
// run in this process, so one monotonic clock times both ends.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kBlock = 16;
constexpr int kBits = 16;
// A fixed pattern around the number tells a readable stamp from a damaged one.
constexpr uint32_t kMarker = 0xA5;
constexpr int kStampBlocks = kBits + 8;
constexpr size_t kMaxFrames = 1 << kBits;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Run {
    std::mutex mu;
    std::vector<int64_t> sentNs = std::vector<int64_t>(kMaxFrames, 0);  // guarded by mu
    std::vector<double> latencyMs;                                      // guarded by mu
    uint32_t stamped = 0;                                               // guarded by mu
    uint32_t unreadable = 0;                                            // guarded by mu
    int64_t measureFromNs = 0;
};

void paint(uint8_t* y, int stride, uint32_t value) {
    const uint32_t word = (kMarker << kBits) | value;
    for (int b = 0; b < kStampBlocks; ++b) {
        const uint8_t luma = (word >> (kStampBlocks - 1 - b)) & 1 ? 235 : 16;
        for (int r = 0; r < kBlock; ++r) std::memset(y + r * stride + b * kBlock, luma, kBlock);
    }
}

bool read(const uint8_t* y, int stride, uint32_t& value) {
    uint32_t word = 0;
    for (int b = 0; b < kStampBlocks; ++b) {
        int sum = 0;
        for (int r = 4; r < 12; ++r) {
            for (int c = 4; c < 12; ++c) sum += y[r * stride + b * kBlock + c];
        }
        word = (word << 1) | (sum / 64 > 128 ? 1u : 0u);
    }
    if ((word >> kBits) != kMarker) return false;
    value = word & (kMaxFrames - 1);
    return true;
}

GstPadProbeReturn stampProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* run = static_cast<Run*>(data);
    GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
    std::lock_guard<std::mutex> lock(run->mu);
    const uint32_t n = run->stamped++ % kMaxFrames;
    paint(map.data, kWidth, n);
    run->sentNs[n] = nowNs();
    gst_buffer_unmap(buf, &map);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn arriveProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* run = static_cast<Run*>(data);
    const int64_t t = nowNs();
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vi;
    const bool ok = caps != nullptr && gst_video_info_from_caps(&vi, caps);
    if (caps != nullptr) gst_caps_unref(caps);
    GstVideoFrame frame;
    if (!ok || !gst_video_frame_map(&frame, &vi, buf, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    uint32_t n = 0;
    const bool readable = read(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                               GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), n);
    gst_video_frame_unmap(&frame);
    std::lock_guard<std::mutex> lock(run->mu);
    if (!readable) {
        ++run->unreadable;
    } else if (run->sentNs[n] != 0 && t >= run->measureFromNs) {
        run->latencyMs.push_back(static_cast<double>(t - run->sentNs[n]) / 1e6);
    }
    return GST_PAD_PROBE_OK;
}

GstElement* launch(const std::string& desc) {
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(desc.c_str(), &err);
    if (p == nullptr || err != nullptr) {
        std::fprintf(stderr, "cannot build \"%s\": %s\n", desc.c_str(), err ? err->message : "?");
        std::exit(1);
    }
    return p;
}

void probe(GstElement* pipeline, const char* name, const char* padName, GstPadProbeCallback cb,
           Run* run) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    GstPad* pad = gst_element_get_static_pad(e, padName);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, cb, run, nullptr);
    gst_object_unref(pad);
    gst_object_unref(e);
}

// Fails loudly when a pipeline posted an error: a broken contender must not look fast.
void checkBus(GstElement* pipeline, const char* what) {
    GstBus* bus = gst_element_get_bus(pipeline);
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        std::fprintf(stderr, "%s: %s\n", what, err ? err->message : "error");
        std::exit(1);
    }
    gst_object_unref(bus);
}

struct Result {
    std::string name;
    size_t frames = 0;
    uint32_t sent = 0;
    uint32_t unreadable = 0;
    double p50 = 0, p90 = 0, p99 = 0, min = 0, max = 0;
};

unsigned freePort() {
    static unsigned next = 0;
    if (next == 0) next = 20000 + static_cast<unsigned>(getpid() % 20000);
    return next += 2;
}

Result measure(const std::string& name, double seconds) {
    Run run;
    const std::string source =
        "videotestsrc is-live=true ! video/x-raw,format=I420,width=" + std::to_string(kWidth) +
        ",height=" + std::to_string(kHeight) +
        ",framerate=30/1 ! identity name=stamp ! "
        "x264enc tune=zerolatency ! ";
    const unsigned port = freePort();
    GstElement* tx;
    GstElement* rx;
    if (name == "vidlane") {
        tx = launch(source +
                    "vidlanesink name=sink listen-address=127.0.0.1 port=" + std::to_string(port));
        rx = launch("vidlanesrc name=src port=" + std::to_string(port) +
                    " ! avdec_h264 ! fakesink name=out");
        for (auto [p, n] : {std::pair{tx, "sink"}, std::pair{rx, "src"}}) {
            GstElement* e = gst_bin_get_by_name(GST_BIN(p), n);
            g_object_set(e, "password", "bench-only", nullptr);
            gst_object_unref(e);
        }
    } else {
        // rtp-nosync: udpsink sends at once instead of at each buffer's running time
        // plus the pipeline latency, which is what separates the two with defaults.
        const std::string sync = name == "rtp-nosync" ? " sync=false" : "";
        tx = launch(source + "rtph264pay ! udpsink" + sync +
                    " host=127.0.0.1 port=" + std::to_string(port));
        rx = launch(
            "udpsrc port=" + std::to_string(port) +
            " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
            "payload=96\" ! rtpjitterbuffer ! rtph264depay ! avdec_h264 ! fakesink name=out");
    }
    probe(tx, "stamp", "src", stampProbe, &run);
    probe(rx, "out", "sink", arriveProbe, &run);
    // The RTP receiver must be listening before the first key frame (it carries the
    // parameter sets); the vidlane sink must be listening before its viewer connects.
    GstElement* first = name == "vidlane" ? tx : rx;
    GstElement* second = name == "vidlane" ? rx : tx;
    gst_element_set_state(first, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gst_element_set_state(second, GST_STATE_PLAYING);
    // The first second (connection, login, first key frame) is not measured.
    run.measureFromNs = nowNs() + 1'000'000'000;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 1);
    while (std::chrono::steady_clock::now() < end) {
        checkBus(tx, (name + " sender").c_str());
        checkBus(rx, (name + " receiver").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    gst_element_set_state(rx, GST_STATE_NULL);
    gst_element_set_state(tx, GST_STATE_NULL);
    gst_object_unref(rx);
    gst_object_unref(tx);
    Result r;
    r.name = name;
    std::lock_guard<std::mutex> lock(run.mu);
    std::vector<double>& v = run.latencyMs;
    r.frames = v.size();
    r.sent = run.stamped;
    r.unreadable = run.unreadable;
    if (v.empty()) return r;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
    };
    r.min = v.front();
    r.p50 = at(0.5);
    r.p90 = at(0.9);
    r.p99 = at(0.99);
    r.max = v.back();
    return r;
}

void print(const Result& r) {
    std::printf("%-10s %7zu %6u %10u %8.2f %8.2f %8.2f %8.2f %8.2f\n", r.name.c_str(), r.frames,
                r.sent, r.unreadable, r.min, r.p50, r.p90, r.p99, r.max);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The plugin from the build tree, unless the caller points elsewhere.
    g_setenv("GST_PLUGIN_PATH", VIDLANE_GST_PLUGIN_DIR, FALSE);
    gst_init(&argc, &argv);
    std::printf(
        "glass-to-glass latency, %dx%d at 30 fps, x264enc tune=zerolatency, loopback, "
        "%.0f s measured per run\n",
        kWidth, kHeight, seconds);
    std::printf("%-10s %7s %6s %10s %8s %8s %8s %8s %8s\n", "contender", "frames", "sent",
                "unreadable", "min ms", "p50 ms", "p90 ms", "p99 ms", "max ms");
    std::vector<double> ratios;
    std::vector<double> nosyncRatios;
    for (int i = 0; i < runs; ++i) {
        // Alternating, so that both see the same machine load.
        const Result v = measure("vidlane", seconds);
        const Result r = measure("rtp", seconds);
        const Result n = measure("rtp-nosync", seconds);
        print(v);
        print(r);
        print(n);
        if (v.frames == 0 || r.frames == 0 || n.frames == 0) {
            std::fprintf(stderr, "a contender delivered no readable frame\n");
            return 1;
        }
        ratios.push_back(v.p50 / r.p50);
        nosyncRatios.push_back(v.p50 / n.p50);
        std::printf("run %d: vidlane p50 / rtp p50 = %.2f, vidlane p50 / rtp-nosync p50 = %.2f\n",
                    i + 1, v.p50 / r.p50, v.p50 / n.p50);
    }
    for (auto [what, v] : {std::pair{"rtp", &ratios}, std::pair{"rtp-nosync", &nosyncRatios}}) {
        std::sort(v->begin(), v->end());
        std::printf("p50 ratio vidlane / %s over %zu runs: min %.2f median %.2f max %.2f\n", what,
                    v->size(), v->front(), (*v)[v->size() / 2], v->back());
    }
    return 0;
}
