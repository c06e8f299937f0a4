/*
 * Receives video, audio and control messages from a channel and records them into one file.
 * Recorder forwards to Impl, whose receive loop polls the three in turn, applies the receive
 * limit, prints progress and sleeps when nothing came. The file opens on the first stream
 * description, from a key frame's information block or a control message; audio arriving earlier
 * waits in a queue. The file, the counters and the time shift outlast a receive call, so receive
 * may run once per connection, and finish comes once after the last.
 */
#include "common/viewer.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>

#include "common/mkv_writer.hpp"
#include "common/progress.hpp"
#include "common/recv_limit.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_wait.h"
#include "wire/control_messages.hpp"
#include "wire/control_sender.hpp"
#include "wire/frame_reader.hpp"
#include "wire/util.hpp"

namespace vidtools {

namespace {

// Audio waiting for the file to open: about 20 s of 20 ms frames.
constexpr size_t kPendingAudioMax = 1000;
// At 8 bytes a sample, latency_ holds at most 8 MiB.
constexpr size_t kLatencySamplesMax = 1 << 20;
// Audio held back for the jitter depth: no event marks the next arrival.
constexpr int kAudioHeldWaitMs = 2;
// Upper bound of one wait, so that a stop request is seen in time.
constexpr int kIdleWaitMaxMs = 100;
// Bounds one pollAudio call, so that a backlog of audio does not keep video and control messages
// waiting.
constexpr int kAudioPerPass = 16;

// Owns a copy of the bytes, since the packet was received into a buffer on pollAudio's stack.
struct PendingAudio {
    std::vector<uint8_t> data;
    int64_t ptsUs;
};

// Sums what counts over sessions; gauges keep the last session's value. The
// library's table of fields keeps the sum complete.
void addStats(AVChannelStats& total, const AVChannelStats& s) {
#define VIDTOOLS_ADD(f, group) total.f += s.f;
#define VIDTOOLS_SET(f) total.f = s.f;
    VIDLANE_CHANNEL_STATS(VIDTOOLS_ADD, VIDTOOLS_SET)
#undef VIDTOOLS_ADD
#undef VIDTOOLS_SET
}

// Compares what the file's streams were created from; a camera that differs in one of these cannot
// continue the same file.
bool sameStreams(const StreamDesc& a, const StreamDesc& b) {
    return a.video == b.video && a.audio == b.audio && a.width == b.width &&
           a.height == b.height && a.sampleRate == b.sampleRate && a.channels == b.channels;
}

}  // namespace

// State here has two lifetimes. Frame numbers, the wait for a key frame and the announced counts
// start anew in each receive call; the file, the time shift, the limit rule and the report last
// until finish. A new member has to be placed in one group and, for the first, reset in receive.
class Recorder::Impl {
public:
    // Keeps references to the options and the stop flag, so both must outlive the recorder.
    Impl(const ViewerOptions& opt, const std::atomic<bool>& stop)
        : opt_(opt),
          stop_(stop),
          start_(steadyUs()),
          progress_(opt.progress),
          limit_(opt.recvLimitBytes, opt.recvLimitMaxBytes) {
        // Gives the library its starting limit before a session is read.
        applyRecvLimit();
    }

    const ViewerReport& report() const { return r_; }

    // Runs one session on channel idx. It ends on a stop request, a fatal error, the end of the
    // recording time, a closed channel, a busy camera, or a finished stream.
    void receive(int idx) {
        idx_ = idx;
        control_ = std::make_unique<ControlSender>(idx);
        // From the second session on, the first packet written must work out a new time shift.
        if (sessions_++ > 0) {
            ++r_.reconnects;
            rebase_ = true;
        }
        // Frame numbers belong to a session, so the counters restart. Video waits for a key frame
        // again, because frames before one refer to pictures this session never delivered.
        nextVideo_ = 0;
        nextAudio_ = 0;
        waitingKey_ = true;
        startKeyAsked_ = false;
        r_.endSeen = false;
        r_.closedCode = 0;
        endVideo_ = endAudio_ = 0;
        sessionStartUs_ = steadyUs();
        size_t nextSlowDown = 0;
        size_t nextKeyRequest = 0;
        int64_t lastProgressUs = steadyUs();
        while (!stop_.load() && !failed_) {
            const int64_t now = steadyUs();
            const double elapsed = static_cast<double>(now - start_) / 1e6;
            // Counted from the recorder's construction, so a reconnection does not extend the
            // recording.
            if (opt_.durationSec > 0 && elapsed >= opt_.durationSec) {
                r_.durationOver = true;
                break;
            }
            // Entries that fell due together go out in one pass. The list must be sorted by time,
            // as the loop stops at the first entry not yet due.
            while (nextSlowDown < opt_.slowDowns.size() && elapsed >= opt_.slowDowns[nextSlowDown].first) {
                const uint16_t ms = opt_.slowDowns[nextSlowDown++].second;
                // The delay travels as two bytes, low byte first: 300 ms is 0x012C and goes out as
                // 0x2C, 0x01.
                control_->send(IOTYPE_INNER_SND_DATA_DELAY,
                              {static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8)});
                ++r_.slowDownsSent;
            }
            while (nextKeyRequest < opt_.keyRequestsAt.size() && elapsed >= opt_.keyRequestsAt[nextKeyRequest]) {
                ++nextKeyRequest;
                if (control_->requestKeyFrame(nextVideo_)) ++r_.keyRequests;
            }
            bool progressed = pollVideo();
            if (r_.closedCode != 0) break;
            progressed |= pollAudio();
            progressed |= pollControl();
            limit_.tick(limitNowUs());
            // Back at the start: the reader's buffer need not stay the size of the
            // large frames either.
            if (applyRecvLimit() && limit_.limit() == limit_.start()) video_.shrink(limit_.start());
            if (r_.closedCode != 0 || r_.busy) break;
            if (progressed) lastProgressUs = now;
            // After the end message the loop stays until all announced frames are accounted for,
            // or until nothing has come for endWaitMs. Each arrival restarts that wait.
            if (r_.endSeen && (streamDone() || now - lastProgressUs > int64_t{opt_.endWaitMs} * 1000)) {
                break;
            }
            if (progress_.due(now)) progress_.print(snapshot(elapsed));
            if (!progressed) {
                // Sleeps no longer than the nearest deadline: the progress line, the end of the
                // recording, a scheduled message or the end wait. A new timed action in this loop
                // needs its deadline here too, or it may run late.
                int64_t nextUs = progress_.nextDueUs();
                if (opt_.durationSec > 0) {
                    nextUs = std::min(nextUs, start_ + static_cast<int64_t>(opt_.durationSec * 1e6));
                }
                if (nextSlowDown < opt_.slowDowns.size()) {
                    nextUs = std::min(nextUs, start_ + static_cast<int64_t>(
                                                           opt_.slowDowns[nextSlowDown].first * 1e6));
                }
                if (nextKeyRequest < opt_.keyRequestsAt.size()) {
                    nextUs = std::min(
                        nextUs, start_ + static_cast<int64_t>(opt_.keyRequestsAt[nextKeyRequest] * 1e6));
                }
                if (r_.endSeen) nextUs = std::min(nextUs, lastProgressUs + int64_t{opt_.endWaitMs} * 1000);
                waitForEvents(nextUs - steadyUs());
            }
        }
        // Frames at the very end leave no later frame to reveal their loss. With 100 announced and
        // 96 the last number seen, nextVideo_ is 97 and 3 are missing.
        if (r_.endSeen && nextVideo_ < endVideo_) r_.missingAtEnd += endVideo_ - nextVideo_;
        control_->stop();
        AVChannelStats s{};
        s.size = sizeof s;
        if (avGetChannelStats(idx_, &s) == 0) {
            // Added only at the session's end, because snapshot puts the running session's
            // counters on top of r_.stats and would otherwise count them twice.
            addStats(r_.stats, s);
            r_.queueDrops = r_.stats.droppedQueueFull;
        }
        control_.reset();
        idx_ = -1;
    }

    // The report is returned after the file is closed, since a failed close still sets
    // writeFailed.
    ViewerReport finish() {
        r_.elapsedSec = static_cast<double>(steadyUs() - start_) / 1e6;
        r_.stats.size = sizeof r_.stats;
        r_.recvLimitBytes = limit_.limit();
        progress_.finish(snapshot(r_.elapsedSec));
        std::string err;
        if (!writer_.close(err)) fail(err);
        latencySummary();
        return r_;
    }

private:
    // Numbers start at 0, so after the last of 100 frames nextVideo_ is 100. Lost and corrupt
    // frames move the numbers on as well.
    bool streamDone() const { return nextVideo_ >= endVideo_ && nextAudio_ >= endAudio_; }

    // Only sets flags: the receive loop ends at its next test of failed_, so the caller has to
    // return by itself. The leading newline leaves the progress line rewritten in place.
    void fail(const std::string& msg) {
        std::fprintf(stderr, "\nviewer: %s\n", msg.c_str());
        r_.writeFailed = true;
        failed_ = true;
    }

    // Frame frmNo could not be used: nothing decodes until a key frame after it.
    void lossSeen(uint32_t frmNo) {
        waitingKey_ = true;
        if (control_->requestKeyFrame(frmNo)) ++r_.keyRequests;
    }

    // The limit rule must get all its times from this one clock, since it compares them with
    // deadlines set earlier.
    int64_t limitNowUs() const { return opt_.clockUs ? opt_.clockUs() : steadyUs(); }

    // Sets the library's limit to what the rule says; true when that changed it.
    bool applyRecvLimit() {
        const uint32_t want = limit_.limit();
        if (want == applied_) return false;
        // applied_ is 0 only before the first call, so setting the starting limit does not count
        // as growth.
        if (want > applied_ && applied_ != 0) ++r_.recvLimitGrown;
        if (want < applied_) ++r_.recvLimitShrunk;
        applied_ = want;
        r_.recvLimitPeakBytes = std::max(r_.recvLimitPeakBytes, want);
        // Whole KB, rounded up so as not to fall below the rule's limit: 300,001 bytes become 293
        // KB, which is 300,032 bytes.
        avClientSetMaxBufSize(static_cast<int>((want + 1023) / 1024));
        if (opt_.onRecvLimit) opt_.onRecvLimit(want);
        return true;
    }

    // A frame of at least `bytes` began to arrive or was settled.
    void videoSeen(uint64_t bytes) {
        limit_.frameSeen(bytes, limitNowUs());
        applyRecvLimit();
        // No large frames expected: the reader's buffer need not stay their size.
        if (limit_.limit() == limit_.start()) video_.shrink(limit_.start());
    }

    // Takes at most one result from the reader. True means that something arrived or was settled,
    // so the loop polls again without sleeping. Every result that settles a frame moves nextVideo_
    // past it, also when the frame is unusable, or streamDone could not be reached.
    bool pollVideo() {
        const FrameReader::Read f = video_.read(idx_);
        switch (f.got) {
            case FrameReader::Got::Nothing:
                return false;
            case FrameReader::Got::Frame:
                nextVideo_ = f.frmNo + 1;
                ++r_.framesDelivered;
                // onFrame comes first: it reads the frame out of video_, whose buffer videoSeen
                // may shrink.
                onFrame(f.frmNo);
                videoSeen(f.expected);
                return true;
            case FrameReader::Got::Corrupt:
                // Whole by the library but not what its block says: counted, never written.
                nextVideo_ = f.frmNo + 1;
                ++r_.framesDelivered;
                ++r_.corrupt;
                videoSeen(f.expected);
                lossSeen(f.frmNo);
                return true;
            case FrameReader::Got::Lost:
                nextVideo_ = f.frmNo + 1;
                ++r_.lost;
                lossSeen(f.frmNo);
                return true;
            case FrameReader::Got::Incomplete:
                // Cut by the network or by the limit. Only an announcement grows the
                // limit: a frame's own header may claim any size.
                nextVideo_ = f.frmNo + 1;
                ++r_.incomplete;
                videoSeen(f.expected);
                lossSeen(f.frmNo);
                return true;
            case FrameReader::Got::Again:
                // A frame larger than the buffer has begun to arrive.
                limit_.frameSeen(f.expected, limitNowUs());
                applyRecvLimit();
                return true;
            case FrameReader::Got::TooLarge:
                fail("a video frame is larger than 64 MiB");
                return false;
            case FrameReader::Got::Failed:
                // The code ends the receive loop and stays in the report, so the caller can see
                // why the session closed.
                r_.closedCode = f.rc;
                return false;
        }
        return false;
    }

    // A whole frame in video_ that matches its information block.
    void onFrame(uint32_t frmNo) {
        const VideoInfo& info = video_.info();
        const uint8_t* data = video_.data();
        const size_t size = video_.size();
        r_.videoBytes += size;
        // Compares the sender's time stamp with this machine's wall clock, so the figure is only
        // as good as the agreement of the two clocks. A frame without a stamp gives no sample.
        if (info.sentUs > 0 && latency_.size() < kLatencySamplesMax) {
            latency_.push_back(wallUs() - info.sentUs);
            windowLatency_ += wallUs() - info.sentUs;
            ++windowLatencyN_;
        }
        if (waitingKey_ && !info.key) {
            ++r_.skippedUntilKey;
            // Joined in the middle of a group: ask for a key frame once.
            if (!startKeyAsked_) {
                startKeyAsked_ = true;
                if (control_->requestKeyFrame(frmNo)) ++r_.keyRequests;
            }
            return;
        }
        // Only a key frame gets here with the file still closed, because waitingKey_ is cleared
        // only once the file is open. Without a description it cannot open the file and is
        // skipped, and the wait goes on.
        if (!writer_.isOpen()) {
            if (!info.desc) {
                ++r_.skippedUntilKey;
                return;
            }
            if (!openWriter(*info.desc)) return;
        }
        waitingKey_ = false;
        int64_t pts = info.ptsUs;
        int64_t dts = info.dtsUs;
        // The decode time places the session, and the presentation time gets the same shift, so
        // the distance between the two is kept.
        rebaseTimes(dts);
        pts += shiftUs_;
        dts += shiftUs_;
        // A camera serving a file resumes a viewer that lost a frame from the key
        // frame before it: what is in the file already is not written again.
        if (wroteVideo_ && dts <= lastVideoDts_) {
            ++r_.alreadyWritten;
            return;
        }
        std::string err;
        if (!writer_.writeVideo(data, size, pts, dts, info.key, err)) {
            return fail(err);
        }
        wroteVideo_ = true;
        lastVideoDts_ = dts;
        // With reordered frames the presentation time can lie after the decode time. The later one
        // is noted, so that a following session starts behind both.
        noteWritten(std::max(pts, dts));
        ++r_.framesWritten;
        if (r_.framesWritten == 1) r_.firstVideoAfterSec = secondsSinceSession();
        if (opt_.onWritten) opt_.onWritten(MediaPacket::Kind::Video, data, size);
    }

    // Sleeps until the channel has something for this loop, at most forUs.
    void waitForEvents(int64_t forUs) {
        // With audio held back for the depth, its event is left out and the wait is cut to 2 ms,
        // so that the depth is looked at again soon. Otherwise new audio ends the wait.
        unsigned events = AV_EVENT_FRAME_BY_NUMBER | AV_EVENT_IOCTRL;
        int64_t capMs = kIdleWaitMaxMs;
        if (avCheckAudioBuf(idx_) > 0) {
            capMs = kAudioHeldWaitMs;
        } else {
            events |= AV_EVENT_AUDIO;
        }
        // Rounded up to whole milliseconds and kept between 1 and the cap: 1,500 us waits 2 ms,
        // and a deadline already past waits 1 ms.
        const int64_t ms = std::clamp<int64_t>((forUs + 999) / 1000, 1, capMs);
        avWaitEvents(idx_, events, static_cast<int>(ms));
    }

    bool pollAudio() {
        bool progressed = false;
        for (int i = 0; i < kAudioPerPass; ++i) {
            const int waiting = avCheckAudioBuf(idx_);
            // With a depth of 3, three waiting frames stay and a fourth lets one out. After the
            // end message the depth no longer applies, as no further frame would push the last
            // ones out.
            if (waiting <= 0 || (waiting <= opt_.audioDepth && !r_.endSeen)) break;
            uint8_t data[kAudioPacketMax];
            uint8_t block[kAudioInfoSize];
            uint32_t frmNo = 0;
            const int rc = avRecvAudioData(idx_, reinterpret_cast<char*>(data), sizeof data,
                                           reinterpret_cast<char*>(block), sizeof block, &frmNo);
            if (rc == AV_ER_NO_DATA_YET) break;
            progressed = true;
            // A lost frame still moves the number on, so that the end of the stream can be
            // recognised.
            if (rc == AV_ER_FRAME_LOST) {
                nextAudio_ = frmNo + 1;
                ++r_.audioLost;
                continue;
            }
            // An error that does not end the channel concerns this frame alone; it is counted as
            // corrupt and the next one is tried.
            if (rc < 0) {
                if (isClosing(rc)) {
                    r_.closedCode = rc;
                    break;
                }
                nextAudio_ = frmNo + 1;
                ++r_.audioCorrupt;
                continue;
            }
            nextAudio_ = frmNo + 1;
            ++r_.audioDelivered;
            onAudio(data, static_cast<size_t>(rc), block);
        }
        return progressed;
    }

    // The channel is over, or its index names none any more.
    static bool isClosing(int rc) {
        return vidlane_ends_channel(rc) != 0 || rc == AV_ER_INVALID_ARG;
    }

    // The block must decode and agree with the data in length and checksum before the packet is
    // used; otherwise only the corrupt count rises.
    void onAudio(const uint8_t* data, size_t size, const uint8_t* block) {
        AudioInfo info;
        if (!decodeAudioInfo(block, kAudioInfoSize, info) || info.dataSize != size ||
            crc32(data, size) != info.crc) {
            ++r_.audioCorrupt;
            return;
        }
        r_.audioBytes += size;
        if (!writer_.isOpen()) {
            // Kept until the stream description opens the file.
            if (pending_.size() >= kPendingAudioMax) {
                // Drops the oldest packet, so the queue keeps the audio closest to the moment the
                // file opens.
                pending_.pop_front();
                ++r_.audioLost;
            }
            pending_.push_back({std::vector<uint8_t>(data, data + size), info.ptsUs});
            return;
        }
        writeAudio(data, size, info.ptsUs);
    }

    void writeAudio(const uint8_t* data, size_t size, int64_t ptsUs) {
        // A file opened without an audio stream takes none. Returning before rebaseTimes matters:
        // an unwritten packet must not use up the pending shift.
        if (!writer_.hasAudio()) return;
        rebaseTimes(ptsUs);
        ptsUs += shiftUs_;
        std::string err;
        if (!writer_.writeAudio(data, size, ptsUs, err)) return fail(err);
        noteWritten(ptsUs);
        ++r_.audioWritten;
        if (opt_.onWritten) opt_.onWritten(MediaPacket::Kind::Audio, data, size);
    }

    // The first packet written after a reconnection places the new session's
    // times after the old ones, by the time the viewer was away.
    void rebaseTimes(int64_t firstUs) {
        if (!rebase_) return;
        rebase_ = false;
        // With nothing in the file there is no earlier time to follow, so the session's own times
        // are used.
        if (!wroteAny_) {
            shiftUs_ = 0;
            return;
        }
        // With 10 s written last, 3 s ago, and a new session starting at 2 s, the shift is 10 + 3
        // - 2 = 11 s and the packet lands at 13 s. Audio and video share the shift, which keeps
        // them in step.
        shiftUs_ = lastWrittenUs_ + (steadyUs() - lastWriteSteadyUs_) - firstUs;
    }

    void noteWritten(int64_t us) {
        // Audio and video interleave, so a packet can be earlier than the one before it; the
        // maximum keeps the mark at the latest time in the file.
        lastWrittenUs_ = wroteAny_ ? std::max(lastWrittenUs_, us) : us;
        lastWriteSteadyUs_ = steadyUs();
        wroteAny_ = true;
    }

    double secondsSinceSession() const {
        return static_cast<double>(steadyUs() - sessionStartUs_) / 1e6;
    }

    bool openWriter(const StreamDesc& d) {
        std::string err;
        if (!writer_.open(opt_.output, d, err)) {
            fail(err);
            return false;
        }
        // Kept to compare with the description a later session sends.
        desc_ = d;
        std::deque<PendingAudio> pending;
        // Emptied before writing, so the queued packets are handed over once only. The writer must
        // be open by now, since writeAudio asks it for an audio stream.
        pending.swap(pending_);
        for (const PendingAudio& a : pending) writeAudio(a.data.data(), a.data.size(), a.ptsUs);
        return true;
    }

    void onStreamDesc(const char* buf, int size) {
        StreamDesc d;
        // A description that does not decode is ignored, and the file can still open from a later
        // one.
        if (!decodeStreamDesc(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(size), d)) return;
        if (writer_.isOpen()) {
            if (!sameStreams(d, desc_)) {
                fail("the camera now sends other streams than the file holds; "
                     "record them into a new file");
            }
            return;
        }
        // Audio is written from its first frame; video joins at its first key frame.
        openWriter(d);
    }

    // Takes at most one message. A message of unknown type, or one too short for its type, is
    // consumed without effect but still counts as progress.
    bool pollControl() {
        uint32_t type = 0;
        char buf[1024];
        const int rc = avRecvIOCtrl(idx_, &type, buf, sizeof buf, 0);
        if (rc == AV_ER_NO_DATA_YET) return false;
        if (rc < 0) {
            if (isClosing(rc)) r_.closedCode = rc;
            return false;
        }
        // Two four-byte counts, hence at least 8 bytes. The report sums them over sessions, while
        // endVideo_ and endAudio_ keep this session's numbers for streamDone.
        if (type == kCtrlEndOfStream && rc >= 8) {
            r_.endSeen = true;
            endVideo_ = le32(buf);
            endAudio_ = le32(buf + 4);
            r_.endVideo += endVideo_;
            r_.endAudio += endAudio_;
        } else if (type == kCtrlBusy && rc >= 4) {
            r_.busy = true;
            r_.busyViewers = le32(buf);
        } else if (type == kCtrlStreamDesc) {
            onStreamDesc(buf, rc);
        } else if (type == kCtrlFrameSize && rc >= 4) {
            onFrameSize(le32(buf));
        }
        return true;
    }

    // The camera announced a frame of `bytes`: room for it before it comes.
    void onFrameSize(uint32_t bytes) {
        if (limit_.announced(bytes, limitNowUs())) {
            applyRecvLimit();
            return;
        }
        // The count before the increment is tested, so the message appears for the first refusal
        // only; later ones are just counted.
        if (r_.recvLimitRefused++ == 0) {
            std::fprintf(stderr,
                         "\nviewer: the camera announced a frame of %.1f MB, more than "
                         "--recv-limit-max (%.1f MB): such frames cannot arrive whole\n",
                         bytes / 1e6, limit_.max() / 1e6);
        }
    }

    // Totals for the progress line: r_.stats holds the finished sessions and s the running one.
    // Each call also empties the latency window, so an extra call would shorten the period the
    // next line averages over.
    ProgressSnapshot snapshot(double elapsed) {
        AVChannelStats s{};
        s.size = sizeof s;
        avGetChannelStats(idx_, &s);
        ProgressSnapshot p;
        p.elapsedSec = elapsed;
        p.frames = r_.framesDelivered;
        p.bytes = r_.videoBytes + r_.audioBytes;
        p.lost = r_.lost;
        p.incomplete = r_.incomplete;
        p.audioFrames = r_.audioDelivered;
        p.audioRecovered = r_.stats.audioFramesResent + s.audioFramesResent;
        p.queueDrops = r_.stats.droppedQueueFull + s.droppedQueueFull;
        p.reconnects = r_.reconnects;
        // Without samples latencyMs stays at -1, which the progress line shows as a dash.
        if (windowLatencyN_ > 0) {
            p.latencyMs = static_cast<double>(windowLatency_) / static_cast<double>(windowLatencyN_) / 1000.0;
        }
        windowLatency_ = 0;
        windowLatencyN_ = 0;
        return p;
    }

    void latencySummary() {
        if (latency_.empty()) return;
        std::sort(latency_.begin(), latency_.end());
        auto at = [&](double q) {
            // Takes the sample at or below the rank, without interpolating: of 11 sorted samples,
            // 0.50 picks index 5, and 0.99 gives 9.9 and picks index 9.
            const auto i = static_cast<size_t>(q * static_cast<double>(latency_.size() - 1));
            return static_cast<double>(latency_[i]) / 1000.0;
        };
        r_.latencyP50Ms = at(0.50);
        r_.latencyP99Ms = at(0.99);
        r_.latencyMaxMs = static_cast<double>(latency_.back()) / 1000.0;
    }

    int idx_ = -1;
    const ViewerOptions& opt_;
    const std::atomic<bool>& stop_;
    const int64_t start_;
    int64_t sessionStartUs_ = 0;
    Progress progress_;
    std::unique_ptr<ControlSender> control_;
    MkvWriter writer_;
    StreamDesc desc_;
    RecvLimitRule limit_;
    uint32_t applied_ = 0;  // the limit the library was last given
    int sessions_ = 0;
    uint32_t endVideo_ = 0;  // frames this session's camera announced
    uint32_t endAudio_ = 0;
    // Set by a reconnection and cleared by the first packet written after it.
    bool rebase_ = false;
    bool wroteAny_ = false;
    // Added to the times of each packet written; 0 throughout the first session.
    int64_t shiftUs_ = 0;
    int64_t lastWrittenUs_ = 0;
    bool wroteVideo_ = false;
    int64_t lastVideoDts_ = 0;  // of the last video frame written, as written
    // Together with lastWrittenUs_ this tells how long nothing was written, which becomes the gap
    // in the file after a reconnection.
    int64_t lastWriteSteadyUs_ = 0;
    FrameReader video_;
    std::deque<PendingAudio> pending_;
    std::vector<int64_t> latency_;
    // Sum and number of the latency samples since the last snapshot.
    int64_t windowLatency_ = 0;
    int64_t windowLatencyN_ = 0;
    // One past the number of the last frame received or given up.
    uint32_t nextVideo_ = 0;
    uint32_t nextAudio_ = 0;
    bool waitingKey_ = true;
    bool startKeyAsked_ = false;
    bool failed_ = false;
    ViewerReport r_;
};

Recorder::Recorder(const ViewerOptions& opt, const std::atomic<bool>& stop)
    : impl_(std::make_unique<Impl>(opt, stop)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Recorder::~Recorder() = default;
void Recorder::receive(int avIndex) { impl_->receive(avIndex); }
const ViewerReport& Recorder::report() const { return impl_->report(); }
ViewerReport Recorder::finish() { return impl_->finish(); }

// One channel from start to finish, for a caller that does not reconnect.
ViewerReport runViewer(int avIndex, const ViewerOptions& opt, const std::atomic<bool>& stop) {
    Recorder rec(opt, stop);
    rec.receive(avIndex);
    return rec.finish();
}

}  // namespace vidtools
