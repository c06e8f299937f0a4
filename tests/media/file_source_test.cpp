// The file source's sending schedule, on clips made by ffmpeg: the camera sends
// packets in the order the source gives them, each when it is due, so a packet
// due earlier than one before it goes out late. Every packet of every stream
// comes out once, in the file's order for its stream; no packet is held back
// behind one due later (audio interleaved behind a B-frame stream's reference
// frames went out in bursts of a quarter of a second and more); and no video
// frame is due after a frame decoded after it is to be shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/media_sources.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vidtools {
namespace {

namespace fs = std::filesystem;

struct Clip {
    std::string name;
    std::string ffmpegArgs;  // input and output options
    std::string ext;
    std::string remuxedTo;  // served as a remux into this container, or empty
};

// B-frame video at a variable frame rate with Opus, as a camera's file may hold it.
const std::string kVfr =
    "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=660:sample_rate=48000 "
    "-t 3 -vf \"select='not(eq(mod(n\\,5)\\,2))*not(eq(mod(n\\,7)\\,3))'\" -fps_mode vfr "
    "-pix_fmt yuv420p -b:v 1M -c:a libopus -b:a 64k ";
const std::string kHevc =
    kVfr + "-c:v libx265 -preset ultrafast -x265-params bframes=4:keyint=60:log-level=error";
const std::string kAvc = kVfr + "-c:v libx264 -preset ultrafast -bf 3 -g 60";

const std::vector<Clip> kClips = {
    // Matroska keeps presentation times only.
    {"hevc_bframes_vfr_mkv", kHevc, "mkv", ""},
    {"h264_bframes_vfr_mkv", kAvc, "mkv", ""},
    // The same streams with their decode times.
    {"hevc_bframes_vfr_mp4", kHevc, "mkv", "mp4"},
};

void PrintTo(const Clip& c, std::ostream* os) {
    *os << c.name;
}

struct Sent {
    MediaPacket::Kind kind;
    std::vector<uint8_t> data;
    int64_t ptsUs;
    int64_t dueUs;
};

// Every packet of the served streams, as libavformat reads them.
std::vector<std::vector<uint8_t>> filePackets(const std::string& path, AVMediaType type) {
    std::vector<std::vector<uint8_t>> out;
    AVFormatContext* f = nullptr;
    if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(f, nullptr) >= 0) {
        const int s = av_find_best_stream(f, type, -1, -1, nullptr, 0);
        AVPacket* p = av_packet_alloc();
        while (p != nullptr && av_read_frame(f, p) >= 0) {
            if (p->stream_index == s) out.emplace_back(p->data, p->data + p->size);
            av_packet_unref(p);
        }
        av_packet_free(&p);
    }
    avformat_close_input(&f);
    return out;
}

class FileSourceSchedule : public ::testing::TestWithParam<Clip> {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vidlane_file_source_" + std::to_string(::getpid()) + "_" + GetParam().name);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Makes the clip; its path, or empty when ffmpeg failed.
    std::string make(const Clip& c) {
        const std::string made = (dir_ / ("src." + c.ext)).string();
        std::string cmd = std::string("\"") + VIDLANE_TEST_FFMPEG + "\" -v error -y " +
                          c.ffmpegArgs + " \"" + made + "\"";
        if (std::system(cmd.c_str()) != 0) return {};
        if (c.remuxedTo.empty()) return made;
        const std::string remuxed = (dir_ / ("src." + c.remuxedTo)).string();
        cmd = std::string("\"") + VIDLANE_TEST_FFMPEG + "\" -v error -y -i \"" + made +
              "\" -c copy \"" + remuxed + "\"";
        return std::system(cmd.c_str()) == 0 ? remuxed : std::string{};
    }
    fs::path dir_;
};

TEST_P(FileSourceSchedule, EveryPacketOnceInOrderAndNoneLate) {
    const Clip& c = GetParam();
    const std::string path = make(c);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.name;
    std::string err;
    std::unique_ptr<MediaSource> src = openFileSource(path, true, true, err);
    ASSERT_NE(src, nullptr) << err;
    std::vector<Sent> sent;
    for (MediaPacket m; src->next(m); m = MediaPacket{}) {
        sent.push_back({m.kind, std::move(m.data), m.ptsUs, m.dueUs});
    }

    // Each stream whole and in the file's order.
    for (const auto kind : {MediaPacket::Kind::Video, MediaPacket::Kind::Audio}) {
        std::vector<std::vector<uint8_t>> got;
        for (const Sent& s : sent) {
            if (s.kind == kind) got.push_back(s.data);
        }
        const auto want = filePackets(
            path, kind == MediaPacket::Kind::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO);
        ASSERT_GT(want.size(), 20u);
        EXPECT_TRUE(got == want) << (kind == MediaPacket::Kind::Video ? "video" : "audio") << ": "
                                 << got.size() << " packets, the file has " << want.size()
                                 << ", or not in its order";
    }

    // Sent in the order given, each when due: one due before a packet given
    // earlier waits for it.
    int64_t latest = INT64_MIN;
    int64_t worstLateUs = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (latest - sent[i].dueUs > worstLateUs) {
            worstLateUs = latest - sent[i].dueUs;
            worstAt = i;
        }
        latest = std::max(latest, sent[i].dueUs);
    }
    EXPECT_EQ(worstLateUs, 0) << "packet " << worstAt << " ("
                              << (sent[worstAt].kind == MediaPacket::Kind::Video ? "video"
                                                                                 : "audio")
                              << ") is held back " << worstLateUs / 1000
                              << " ms behind a packet due later";

    // The audio's presentation times are its decode times: they give the clock
    // the dues count from.
    int64_t baseUs = INT64_MIN;
    for (const Sent& s : sent) {
        if (s.kind == MediaPacket::Kind::Audio) baseUs = std::max(baseUs, s.ptsUs - s.dueUs);
    }
    // A video frame must be there before any frame decoded after it is shown.
    std::vector<int64_t> shownBy;
    for (const Sent& s : sent) {
        if (s.kind == MediaPacket::Kind::Video) shownBy.push_back(s.ptsUs);
    }
    for (size_t i = shownBy.size(); i-- > 1;) shownBy[i - 1] = std::min(shownBy[i - 1], shownBy[i]);
    int64_t worstVideoLateUs = 0;
    size_t v = 0;
    for (const Sent& s : sent) {
        if (s.kind != MediaPacket::Kind::Video) continue;
        worstVideoLateUs = std::max(worstVideoLateUs, s.dueUs - (shownBy[v] - baseUs));
        ++v;
    }
    EXPECT_EQ(worstVideoLateUs, 0) << "a video frame is due " << worstVideoLateUs / 1000
                                   << " ms after a frame decoded after it is shown";
}

INSTANTIATE_TEST_SUITE_P(Clips, FileSourceSchedule, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& i) { return i.param.name; });

}  // namespace
}  // namespace vidtools
