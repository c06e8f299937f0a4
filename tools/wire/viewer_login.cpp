// A viewer's session before the hub takes it: its login, and the refusal of one
// over the limit.
#include "wire/viewer_login.hpp"

#include <chrono>
#include <thread>

#include "vidlane/vidlane.h"
#include "wire/control_messages.hpp"
#include "wire/util.hpp"

namespace vidtools {

namespace {
// The tag a login answer carries: the camera programs' own.
constexpr uint32_t kServerTag = 0x56494443u;
// How long a refused viewer has to acknowledge why.
constexpr int64_t kBusyAckWaitUs = 2000000;
}  // namespace

int startViewerChannel(int sid, const std::string& account, const std::string& password,
                       uint32_t timeoutSec, const std::atomic<bool>& quit) {
    return runAbortable(
        [&] {
            return avServStart(sid, account.c_str(), password.c_str(), timeoutSec, kServerTag, 0);
        },
        [sid] { avServExit(sid, 0); }, quit);
}

void refuseBusy(int avIndex, size_t maxViewers) {
    uint8_t msg[4];
    putLe32(msg, static_cast<uint32_t>(maxViewers));
    std::atomic<bool> sent{false};
    std::thread watchdog([&] {
        const int64_t end = steadyUs() + kBusyAckWaitUs;
        while (!sent.load() && steadyUs() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!sent.load()) avSendIOCtrlExit(avIndex);
    });
    avSendIOCtrl(avIndex, kCtrlBusy, reinterpret_cast<const char*>(msg), sizeof msg);
    sent.store(true);
    watchdog.join();
}

}  // namespace vidtools
