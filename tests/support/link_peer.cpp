// The peer process of the two-process integration cases: it runs the library's
// other side over UDP, one command per line on standard input, each answered by
// one line on standard output, "ok <numbers>" or "err <what>":
//   connect <port> [<passphrase>]        connect to 127.0.0.1:<port>, sealed with
//                                        the passphrase when one is given
//   faults <seed> <loss> <dup> <reorder> faults on what this side writes
//   rt <ms>                              fix the round-trip estimate
//   lossyaudio                           lose first audio copies as LossyAudio does
//                                        (before the channel starts)
//   keepalive <intervalMs> <timeoutMs>
//   server <account> <password> <timeoutSec> <tag> <channel>  -> result
//   client <account> <password> <timeoutSec> <channel>        -> result, tag
//   video <index>                        send the shared video stream -> result, frame
//   ioctrl <index> <count> <video>       send and take count numbered messages at once,
//                                        a server also sending video when <video> is 1
//                                        -> send result, number taken, messages the
//                                        channel received and retransmitted, frames
//                                        queued, 1 when no message followed the last
//   audio <index>                        send LossyAudio's stream -> result, frames
//                                        dropped, their numbers
//   paced <index>                        start a 256-chunk frame at one packet per 10 ms
//   midframe <index>                     wait up to 10 s for 20 packets of it -> 1 or 0
//   close                                close this side's session
//   stop <index>                         stop the channel as its side does
//   quit                                 end the library -> avDeInitialize's result
// A "-" stands for an empty account or password.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.hpp"
#include "support/link.hpp"
#include "support/lossy_audio.hpp"
#include "support/streams.hpp"
#include "vidlane/vidlane_session.h"

namespace {

using namespace vidlane;
using namespace vidlane::test;

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

std::string ok(std::initializer_list<long> values = {}) {
    std::string s = "ok";
    for (const long v : values) s += " " + std::to_string(v);
    return s;
}

const char* orNull(const std::string& s) { return s == "-" ? nullptr : s.c_str(); }

bool waitUntil(int ms, const auto& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Peer {
public:
    std::string run(const std::string& cmd, std::istringstream& in) {
        if (cmd == "connect") {
            unsigned port = 0;
            std::string passphrase;
            in >> port >> passphrase;
            vls_udp_options opts;
            vls_udp_options_init(&opts);
            if (!passphrase.empty()) opts = sealedOptions(passphrase.c_str());
            const int r = vls_udp_connect_opts("127.0.0.1", static_cast<unsigned short>(port),
                                               10000, &opts, &sid_);
            return r == 0 ? ok() : "err connect " + std::to_string(r);
        }
        if (cmd == "faults") {
            vls_faults f{};
            in >> f.seed >> f.loss >> f.duplicate >> f.reorder;
            return vls_set_faults(sid_, &f) == 0 ? ok() : "err faults";
        }
        if (cmd == "rt") {
            int ms = 0;
            in >> ms;
            return vls_set_rt(sid_, ms) == 0 ? ok() : "err rt";
        }
        if (cmd == "lossyaudio") {
            LossyAudio::get().reset();
            setTransportOps(LossyAudio::ops());
            return ok();
        }
        if (cmd == "keepalive") {
            int interval = 0, timeout = 0;
            in >> interval >> timeout;
            return vls_set_keepalive(sid_, interval, timeout) == 0 ? ok() : "err keepalive";
        }
        if (cmd == "server") {
            std::string account, password;
            long timeout = 0, tag = 0, channel = 0;
            in >> account >> password >> timeout >> tag >> channel;
            return ok({avServStart(sid_, orNull(account), orNull(password),
                                   static_cast<uint32_t>(timeout), static_cast<uint32_t>(tag),
                                   static_cast<uint8_t>(channel))});
        }
        if (cmd == "client") {
            std::string account, password;
            long timeout = 0, channel = 0;
            in >> account >> password >> timeout >> channel;
            uint32_t tag = 0;
            const int r = avClientStart(sid_, orNull(account), orNull(password),
                                        static_cast<uint32_t>(timeout), &tag,
                                        static_cast<uint8_t>(channel));
            return ok({r, static_cast<long>(tag)});
        }
        int index = -1;
        in >> index;
        if (cmd == "video") {
            uint32_t frame = 0;
            const int r = stream::sendVideo(index, &frame);
            return ok({r, static_cast<long>(frame)});
        }
        if (cmd == "ioctrl") {
            int count = 0, video = 0;
            in >> count >> video;
            const AVInfoPtr r = usedRecordAt(index);
            if (!r) return "err not open";
            std::atomic<int> received{0};
            std::atomic<bool> stop{false};
            std::atomic<long> framesQueued{0};
            std::string wrong;
            std::thread reader(
                [&] { wrong = stream::receiveMessages(index, count, received, stop); });
            std::thread sender([&] {
                std::vector<char> frame(3000, 'v');
                const char info[16] = {};
                while (video != 0 && !stop.load()) {
                    if (avSendFrameData(index, frame.data(), static_cast<int>(frame.size()), info,
                                        sizeof info) >= 0) {
                        ++framesQueued;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            const int sent = stream::sendMessages(index, count);
            // The other side's messages may still be on their way: 60 s at most.
            waitUntil(60000, [&] { return received.load() >= count || !wrong.empty(); });
            stop.store(true);
            reader.join();
            sender.join();
            if (!wrong.empty()) return "err " + wrong;
            // Late copies of anything accepted are only acknowledged, never delivered again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint32_t type = 0;
            const bool noMore = avRecvIOCtrl(index, &type, nullptr, 1024, 0) == AV_ER_NO_DATA_YET;
            return ok({sent, received.load(), static_cast<long>(r->m_stats.ioctrlReceived.load()),
                       static_cast<long>(r->m_stats.ioctrlRetransmitted.load()),
                       framesQueued.load(), noMore ? 1 : 0});
        }
        if (cmd == "audio") {
            const int r = LossyAudio::sendAll(index);
            LossyAudio& lossy = LossyAudio::get();
            std::lock_guard<std::mutex> g(lossy.mu);
            std::string out = ok({r, static_cast<long>(lossy.droppedCount)});
            for (uint32_t n = 0; n < LossyAudio::kFrames; ++n) {
                if (lossy.dropped[n] != 0) out += " " + std::to_string(n);
            }
            return out;
        }
        if (cmd == "paced") {
            if (avServSetDelayInterval(index, 1, 10) != 0) return "err delay";
            const std::vector<char> big(256 * 1024, 'u');
            const int size = static_cast<int>(big.size());
            return ok({avSendFrameData(index, big.data(), size, nullptr, 0)});
        }
        if (cmd == "midframe") {
            const AVInfoPtr r = usedRecordAt(index);
            if (!r) return "err not open";
            return ok({waitUntil(10000, [&] {
                return (r->isServer() ? r->m_stats.packetsWritten.load()
                                      : r->m_stats.packetsReceived.load()) >= 20;
            })});
        }
        if (cmd == "close") {
            vls_close(sid_);
            return ok();
        }
        if (cmd == "stop") {
            const AVInfoPtr r = usedRecordAt(index);
            if (!r) return "err not open";
            if (r->isServer()) {
                avServStop(index);
            } else {
                avClientStop(index);
            }
            return ok();
        }
        return "err unknown command " + cmd;
    }

private:
    int sid_ = -1;
};

}  // namespace

int main() {
    if (avInitialize(4) != 4) {
        answer("err avInitialize");
        return 1;
    }
    Peer peer;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "quit") {
            const int r = avDeInitialize();
            setTransportOps(nullptr);
            answer(ok({r}));
            return r == 0 ? 0 : 2;
        }
        answer(peer.run(cmd, in));
    }
    // The test went away without saying so.
    avDeInitialize();
    return 3;
}
