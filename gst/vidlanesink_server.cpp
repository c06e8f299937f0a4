// vidlanesink's server: the listener's accept thread and a thread per viewer's
// session, which logs the viewer in and hands it to the camera hub the pads feed.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "library.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "vidlanesink_private.hpp"
#include "wire/util.hpp"
#include "wire/viewer_login.hpp"

#define GST_CAT_DEFAULT vidlane_sink_debug

using namespace vidgst;

namespace {

constexpr int kAcceptPollMs = 200;
constexpr int kDrainWaitMs = 15000;
// How long viewers that have the end of stream get to read the rest and leave:
// closing the channel earlier cuts off what a viewer has not read yet.
constexpr int kLeaveWaitMs = 5000;
// Sessions beyond the viewers: logins in progress and viewers being refused.
constexpr guint kSpareSessions = 4;

// One accepted session, from login to the viewer leaving.
void session_main(GstVidlaneSink* self, int sid) {
    SinkImpl* s = self->impl;
    const SinkSettings& st = s->running;
    std::string err;
    if (!applyLoss(sid, st.lossPct, st.seed * 1000003u + static_cast<uint64_t>(sid), err)) {
        GST_WARNING_OBJECT(self, "%s", err.c_str());
        vls_close(sid);
        return;
    }
    // Off, the channel does not agree to recovery at login: the viewer knows it
    // gets no answers and settles its frames as without recovery.
    int idx = avPresetChannelRecovery(sid, 0, st.recovery ? 1 : 0);
    if (idx == 0) {
        idx = vidtools::startViewerChannel(sid, st.account, s->password, st.loginTimeout,
                                           s->stopping);
    }
    if (idx < 0) {
        if (!s->stopping.load()) {
            GST_WARNING_OBJECT(self, "a viewer did not log in: %s",
                               vidtools::resultText(idx).c_str());
        }
        vls_close(sid);
        return;
    }
    const std::shared_ptr<vidtools::CameraHub> hub = s->currentHub();
    std::shared_ptr<vidtools::ViewerFeed> feed = hub ? hub->attach(idx) : nullptr;
    if (!feed && hub && !hub->ended()) {
        GST_WARNING_OBJECT(self, "refusing a viewer: camera busy: %u viewers (max-viewers)",
                           st.maxViewers);
        vidtools::refuseBusy(idx, st.maxViewers);
    } else if (feed) {
        GST_INFO_OBJECT(self, "viewer logged in on channel %d", idx);
        const int rc = feed->wait();
        GST_INFO_OBJECT(self, "viewer on channel %d left: %s", idx,
                        rc == 0   ? "end of stream"
                        : rc == 1 ? "sink stopping"
                                  : vidtools::resultText(rc).c_str());
        feed->release();
    }
    avServStop(idx);
    vls_close(sid);
}

// The accept thread: takes viewers' sessions until the sink stops, each on a
// thread of its own, as many as there are channels for.
void accept_main(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    const guint sessionLimit =
        std::min<guint>(s->running.maxViewers + kSpareSessions, vidgst::kLibraryChannels);
    while (!s->stopping.load()) {
        s->sessions.remove_if([](SinkSession& t) {
            if (!t.done.load()) return false;
            t.thread.join();
            return true;
        });
        int sid = -1;
        const int rc = vls_udp_accept(s->listener, kAcceptPollMs, &sid);
        if (rc == VLS_ER_TIMEOUT) continue;
        if (rc < 0) {
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Cannot accept viewers any more"),
                              ("vls_udp_accept: %s", vidtools::resultText(rc).c_str()));
            return;
        }
        if (s->sessions.size() >= sessionLimit) {
            // Every channel is taken by viewers and logins in progress.
            vls_close(sid);
            continue;
        }
        SinkSession& t = s->sessions.emplace_back();
        t.thread = std::thread([self, &t, sid] {
            session_main(self, sid);
            t.done.store(true);
        });
    }
}

}  // namespace

// NULL to READY: checks the settings, opens the listener and the hub and starts
// the accept thread. False (the error posted) fails the state change.
bool vidlane_sink_start(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    {
        std::lock_guard<std::mutex> lock(s->settingsMu);
        s->running = s->settings;
    }
    const SinkSettings& st = s->running;
    std::string err;
    if (!resolvePassword(st.account, st.password, st.passwordFile, s->password, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        return false;
    }
    if (!acquireLibrary(err)) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", err.c_str()), (nullptr));
        return false;
    }
    s->libraryHeld = true;
    if (st.sendQueueKb > 0) avServSetMaxBufSize(static_cast<int>(st.sendQueueKb));
    vidtools::Passphrase passphrase;
    if (!st.passphraseFile.empty() && !passphrase.load(st.passphraseFile, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        releaseLibrary();
        s->libraryHeld = false;
        return false;
    }
    vls_udp_options lo;
    vls_udp_options_init(&lo);
    lo.passphrase = passphrase.get();
    unsigned short bound = 0;
    const int rc = vls_udp_listener_open_opts(
        st.listenAddress.c_str(), static_cast<unsigned short>(st.port), &lo, &s->listener, &bound);
    // The listener has derived its key from it.
    passphrase.wipe();
    if (rc == VLS_ER_NO_ENCRYPTION) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Cannot listen encrypted on %s:%u: the transport is built without "
                           "encryption (unset passphrase-file, or build it with libsodium)",
                           st.listenAddress.c_str(), st.port),
                          ("%s", vidtools::resultText(rc).c_str()));
    } else if (rc < 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE,
                          ("Cannot listen on %s:%u", st.listenAddress.c_str(), st.port),
                          ("%s", vidtools::resultText(rc).c_str()));
    }
    if (rc < 0) {
        s->listener = -1;
        releaseLibrary();
        s->libraryHeld = false;
        return false;
    }
    vidtools::HubOptions ho;
    ho.maxViewers = st.maxViewers;
    // The encoder upstream makes a key frame for a viewer that joins.
    ho.live = true;
    {
        std::lock_guard<std::mutex> lock(s->hubMu);
        s->hub = std::make_shared<vidtools::CameraHub>(ho, [s] { s->keyWanted.store(true); });
        if (!st.defaultPacing) s->hub->setSendRate(vidtools::sendRateFor(0));
    }
    s->videoBitRate.store(0);
    s->audioBitRate.store(0);
    s->boundPort.store(bound);
    GST_INFO_OBJECT(self, "listening on %s:%u", st.listenAddress.c_str(), bound);
    s->stopping.store(false);
    s->eosPosted.store(false);
    s->videoEos.store(false);
    s->audioEos.store(false);
    s->described.store(false);
    s->acceptThread = std::thread(accept_main, self);
    g_object_notify(G_OBJECT(self), "bound-port");
    return true;
}

// READY to NULL: stops taking viewers, ends every feed, joins the threads and
// closes the listener; the stream's description starts afresh.
void vidlane_sink_stop(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    s->stopping.store(true);
    if (s->acceptThread.joinable()) s->acceptThread.join();
    // Feeds stop at once; a viewer still logging in gives up through stopping.
    if (const auto hub = s->currentHub()) hub->end(false);
    for (SinkSession& t : s->sessions) t.thread.join();
    s->sessions.clear();
    {
        std::lock_guard<std::mutex> lock(s->hubMu);
        s->hub.reset();
    }
    if (s->listener >= 0) vls_udp_listener_close(s->listener);
    s->listener = -1;
    s->boundPort.store(0);
    if (s->libraryHeld) releaseLibrary();
    s->libraryHeld = false;
    std::lock_guard<std::mutex> lock(s->descMu);
    s->desc = vidtools::StreamDesc{};
    s->videoCaps = false;
    s->audioCaps = false;
    s->firstVideoUs = 0;
}

// Ends the stream for every viewer: each feed drains its queue, then tells its
// viewer how many frames it was sent, so that it can tell lost frames from the
// end. The message is posted once that is out and the viewers have read the
// rest and left, or after bounded waits.
void finish_viewers(GstVidlaneSink* self) {
    SinkImpl* s = self->impl;
    const std::shared_ptr<vidtools::CameraHub> hub = s->currentHub();
    if (!hub) return;
    hub->end(true);
    if (!hub->waitEndsSent(kDrainWaitMs, s->stopping)) {
        GST_INFO_OBJECT(self, "the end of stream did not reach every viewer in time");
    } else if (!hub->waitFeedsOver(kLeaveWaitMs, s->stopping)) {
        GST_INFO_OBJECT(self, "a viewer stayed connected after the end of stream");
    }
}
