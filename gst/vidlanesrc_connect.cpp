// vidlanesrc's connect and login, on the thread of the state change to PAUSED.
#include "library.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_session.h"
#include "vidlanesrc_private.hpp"

#define GST_CAT_DEFAULT vidlane_src_debug

namespace {
// Bounds the connect alone; the login after it has its own limit, the login-timeout property.
constexpr int kConnectTimeoutMs = 5000;
}  // namespace

// Connects and logs in on the calling thread, the state change's: a refusal then
// fails the state change itself, which no application can miss, rather than
// reaching it from another thread while it may not yet listen for errors. True
// once logged in (impl->sid and impl->idx set); otherwise the error is posted and
// nothing is left open.
bool vidlane_src_open(GstVidlaneSrc* self, const vidgst::SrcSettings& st) {
    vidgst::SrcImpl* s = self->impl;
    int sid = -1;
    vls_udp_options co;
    vls_udp_options_init(&co);
    // The options point into impl->passphrase, so it has to stay intact until the connect returns.
    // Null, when no passphrase was loaded, asks for a plain session. That is noted in encrypted
    // now, because the wipe comes before the error texts that need it.
    co.passphrase = s->passphrase.get();
    const bool encrypted = co.passphrase != nullptr;
    const int crc = vls_udp_connect_opts(st.host.c_str(), static_cast<unsigned short>(st.port),
                                         kConnectTimeoutMs, &co, &sid);
    // Wiped on success and failure alike; the next start loads it from the file again.
    s->passphrase.wipe();
    if (crc < 0) {
        // A mismatch can go two ways, and encrypted tells which: with a passphrase given, the
        // camera is the side that does not encrypt; without one, it is the side that does.
        if (crc == VLS_ER_PASSPHRASE || crc == VLS_ER_ENCRYPTION_MISMATCH) {
            GST_ELEMENT_ERROR(
                self, RESOURCE, NOT_AUTHORIZED,
                ("The camera at %s:%u refused the session: %s", st.host.c_str(), st.port,
                 crc == VLS_ER_PASSPHRASE ? "wrong passphrase (check passphrase-file)"
                 : encrypted ? "the camera does not encrypt (unset passphrase-file, or give "
                               "the camera one)"
                             : "the camera encrypts its sessions (set passphrase-file)"),
                ("vls_udp_connect_opts: %s", vidtools::resultText(crc).c_str()));
        } else if (crc == VLS_ER_NO_ENCRYPTION) {
            // The cause is this side's build, not the camera's answer, so it is posted as a
            // settings error.
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                              ("Cannot reach the camera at %s:%u encrypted: the transport is "
                               "built without encryption (unset passphrase-file, or build it "
                               "with libsodium)",
                               st.host.c_str(), st.port),
                              ("vls_udp_connect_opts: %s", vidtools::resultText(crc).c_str()));
        } else if (crc == VLS_ER_KDF_PARAMS) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_AUTHORIZED,
                              ("The camera at %s:%u asks for a passphrase cost this source does "
                               "not accept: %s",
                               st.host.c_str(), st.port, vls_strerror(crc)),
                              ("vls_udp_connect_opts: %s", vidtools::resultText(crc).c_str()));
        } else {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                              ("Cannot reach the camera at %s:%u", st.host.c_str(), st.port),
                              ("vls_udp_connect: %s", vidtools::resultText(crc).c_str()));
        }
        return false;
    }
    std::string err;
    // The session is open from here on, so every failing return below closes it first.
    if (!vidgst::applyLoss(sid, st.lossPct, st.seed, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        vls_close(sid);
        return false;
    }
    uint32_t tag = 0;
    // Recovery is chosen for this channel alone, before the login offers it.
    int idx = avPresetChannelRecovery(sid, 0, st.recovery ? 1 : 0);
    // idx first holds the preset's result. Only 0 goes on to the login, which replaces it with the
    // channel or a negative error; a negative preset result skips the login and lands in the error
    // branch below. The password comes from impl, where vidlane_src_start resolved it.
    if (idx == 0) {
        idx = avClientStart(sid, st.account.c_str(), s->password.c_str(), st.loginTimeout, &tag, 0);
    }
    if (idx < 0) {
        // A rejected login is kept apart as NOT_AUTHORIZED, so an application can ask for other
        // credentials; other failures, such as a timeout, are posted as OPEN_READ.
        if (idx == AV_ER_LOGIN_REJECTED) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_AUTHORIZED,
                              ("The camera at %s:%u refused the login: wrong account or password",
                               st.host.c_str(), st.port),
                              ("avClientStart: %s", vidtools::resultText(idx).c_str()));
        } else {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                              ("No login at the camera at %s:%u", st.host.c_str(), st.port),
                              ("avClientStart: %s", vidtools::resultText(idx).c_str()));
        }
        // There is no channel to stop at this point, just the session to close.
        vls_close(sid);
        return false;
    }
    GST_INFO_OBJECT(self, "logged in to %s:%u, camera tag 0x%x", st.host.c_str(), st.port, tag);
    // Starts at 0, so if the query fills nothing in, recovery-agreed reads FALSE.
    int agreed = 0;
    avGetChannelRecovery(idx, nullptr, &agreed);
    s->recoveryAgreed.store(agreed != 0);
    // 0 makes no call and leaves the budget to be derived from the round trip. A refused budget is
    // just logged, since the login stands and the stream can run without it.
    if (st.latencyBudgetMs != 0) {
        if (const int rc = avSetLatencyBudget(idx, st.latencyBudgetMs); rc < 0) {
            GST_WARNING_OBJECT(self, "cannot set the latency budget: %s",
                               vidtools::resultText(rc).c_str());
        }
    }
    // Stored last, so a failed attempt leaves both at -1. The caller then sets libraryHeld, which
    // makes vidlane_src_stop responsible for closing them.
    s->sid = sid;
    s->idx = idx;
    return true;
}
