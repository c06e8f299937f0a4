// vidlanesrc: logs in to a camera (vidlanesink or the camera program) over UDP
// and pushes its video and audio on pads of their own, as a live source. This is
// the GObject element: its type, properties and state changes; the network side
// is in the files vidlanesrc_private.hpp names.
#include "vidlanesrc.h"

#include <mutex>
#include <string>
#include <thread>

#include "library.hpp"
#include "properties.hpp"
#include "state_change.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"
#include "vidlanesrc_private.hpp"

// The one definition of the category that the private header declares extern for the other files.
// It is registered in class_init, which runs before the first instance exists, so no instance logs
// to it too early.
GST_DEBUG_CATEGORY(vidlane_src_debug);
#define GST_CAT_DEFAULT vidlane_src_debug

using vidgst::SrcImpl;
using vidgst::SrcSettings;

// Generates the type function and the parent class pointer through which send_event, change_state
// and finalize chain up.
G_DEFINE_TYPE(GstVidlaneSrc, gst_vidlane_src, GST_TYPE_ELEMENT)

GstStaticPadTemplate vidlane_src_video_template = GST_STATIC_PAD_TEMPLATE(
    "video", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS(
        "video/x-h264, alignment=(string)au, stream-format=(string){ byte-stream, avc }; "
        "video/x-h265, alignment=(string)au, stream-format=(string){ byte-stream, hvc1 }"));

// The caps here have to cover what audio_caps can build: Opus, raw AAC and interleaved S16LE. A
// codec added there needs an entry here too. The pad is a "sometimes" pad because a stream may
// carry no audio, and the worker learns that only from the stream description.
GstStaticPadTemplate vidlane_src_audio_template = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-opus; audio/mpeg, mpegversion=(int)4, stream-format=(string)raw; "
                    "audio/x-raw, format=(string)S16LE, layout=(string)interleaved"));

// EOS sent to the element (gst-launch-1.0 -e on Ctrl-C, an application ending a
// recording) ends the stream from the pads' own threads, like the camera's end.
static gboolean vidlane_src_send_event(GstElement* element, GstEvent* event) {
    auto* self = GST_VIDLANE_SRC(element);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
        // Just raises a flag for the streaming threads, so TRUE means the request was taken, not
        // that EOS has already left the pads. An EOS sent before READY to PAUSED has no effect, as
        // vidlane_src_start clears the flag.
        self->impl->eosRequested.store(true);
        // send_event owns the event it is given; this branch does not pass it on, so it has to
        // drop it.
        gst_event_unref(event);
        return TRUE;
    }
    return GST_ELEMENT_CLASS(gst_vidlane_src_parent_class)->send_event(element, event);
}

// READY to PAUSED: checks the settings, then connects and logs in. False (the
// error posted) fails the state change.
static bool vidlane_src_start(GstVidlaneSrc* self) {
    SrcImpl* s = self->impl;
    SrcSettings st;
    {
        // Works on a copy, so the lock is not held through a login that can take seconds, and a
        // property set meanwhile cannot change half of the values in use.
        std::lock_guard<std::mutex> lock(s->settingsMu);
        st = s->settings;
    }
    std::string err;
    // 0 is the property's default and stands for "not set"; the property's range already bounds
    // the other end at 65535.
    if (st.port == 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Set the camera's port"), (nullptr));
        return false;
    }
    // The result goes to impl->password, which vidlane_src_open hands to the login; st.password is
    // not used after this.
    if (!vidgst::resolvePassword(st.account, st.password, st.passwordFile, s->password, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        return false;
    }
    if (!st.passphraseFile.empty() && !s->passphrase.load(st.passphraseFile, err)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", err.c_str()), (nullptr));
        return false;
    }
    // Taken after the settings checks, so the returns above have nothing to release. On failure
    // the passphrase is wiped here, because vidlane_src_open, which otherwise does it, is not
    // reached.
    if (!vidgst::acquireLibrary(err)) {
        s->passphrase.wipe();
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", err.c_str()), (nullptr));
        return false;
    }
    // The cast cannot overflow: the property allows at most 1 << 20.
    if (st.receiveLimitKb > 0) avClientSetMaxBufSize(static_cast<int>(st.receiveLimitKb));
    // Milliseconds to nanoseconds: the default 50 becomes 50,000,000.
    self->latencyNs.store(guint64{st.latencyMs} * GST_MSECOND);
    // Clears what an earlier run left behind. The last stop set stopping, and with it still up the
    // new receiver's loops would end at once. This has to come before vidlane_src_open, which sets
    // recoveryAgreed.
    s->stopping.store(false);
    s->eosRequested.store(false);
    s->recoveryAgreed.store(false);
    // A failed open has posted its error and closed its session, so the library is all that is
    // left to give back.
    if (!vidlane_src_open(self, st)) {
        vidgst::releaseLibrary();
        return false;
    }
    // From here on sid and idx are valid. vidlane_src_run and vidlane_src_stop both test this
    // flag, so after a failed start neither touches a channel.
    s->libraryHeld = true;
    s->active = st;
    return true;
}

// PAUSED to PLAYING, the first time: the channel is read from now on. Whatever
// the worker posts (a busy camera, one that went away) comes after the
// application asked for PLAYING, so after it was ready to hear of it.
static void vidlane_src_run(GstVidlaneSrc* self) {
    SrcImpl* s = self->impl;
    // Runs at every PAUSED to PLAYING. After a pause the worker is still joinable, even if its
    // stream has ended, so no second one is started; assigning over a joinable std::thread would
    // end the process.
    if (!s->libraryHeld || s->worker.joinable()) return;
    // The Receiver lives on the worker's stack, so each start begins with fresh receiving state.
    // The thread takes no reference to the element; it relies on vidlane_src_stop joining it.
    s->worker = std::thread([self] {
        vidgst::Receiver rx(self, self->impl->idx, self->impl->active);
        rx.run();
    });
}

// PAUSED to READY: joins the worker, then stops the channel and closes its session.
static void vidlane_src_stop(GstVidlaneSrc* self) {
    SrcImpl* s = self->impl;
    s->stopping.store(true);
    // The join comes before the channel is stopped, because the worker reads idx until it returns.
    // The receiver bounds its idle waits at 100 ms, so it sees the flag soon.
    if (s->worker.joinable()) s->worker.join();
    if (s->libraryHeld) {
        // Undoes the start in reverse: the channel, then the session that carries it, then the
        // library.
        avClientStop(s->idx);
        vls_close(s->sid);
        s->sid = -1;
        s->idx = -1;
        vidgst::releaseLibrary();
    }
    s->libraryHeld = false;
}

// Removes the pads the worker made, so that the next start makes them again.
static void vidlane_src_remove_pads(GstVidlaneSrc* self) {
    // Either pad may be null: no key frame came before the stop, or the stream has no audio. Call
    // this after the join, since the receiver's threads use the pads and the combiner.
    for (GstPad** pad : {&self->videoPad, &self->audioPad}) {
        if (*pad == nullptr) continue;
        // Taken out of the combiner while the pointer is sure to be valid; gst_element_remove_pad
        // then drops the element's reference, which may be the last.
        gst_flow_combiner_remove_pad(self->flows, *pad);
        gst_element_remove_pad(GST_ELEMENT(self), *pad);
        *pad = nullptr;
    }
}

// Told first, then the pads are deactivated by the parent class, which releases
// a push blocked downstream, then the threads are joined.
const vidgst::StateStep kStateSteps[] = {
    {GST_STATE_CHANGE_READY_TO_PAUSED,
     [](GstElement* e) { return vidlane_src_start(GST_VIDLANE_SRC(e)); }, nullptr},
    {GST_STATE_CHANGE_PAUSED_TO_PLAYING, nullptr,
     [](GstElement* e, GstStateChangeReturn ret) {
         // Waits for the parent's result, so a failed change starts no thread.
         if (ret != GST_STATE_CHANGE_FAILURE) vidlane_src_run(GST_VIDLANE_SRC(e));
     }},
    {GST_STATE_CHANGE_PAUSED_TO_READY,
     [](GstElement* e) {
         // With the flag already up, a thread whose blocked push is released finds it at its next
         // loop check instead of reading on.
         GST_VIDLANE_SRC(e)->impl->stopping.store(true);
         return true;
     },
     [](GstElement* e, GstStateChangeReturn) {
         // Ignores the parent's result: the threads and the session have to go even if its part
         // failed. The pads come last, once no thread can push on them.
         vidlane_src_stop(GST_VIDLANE_SRC(e));
         vidlane_src_remove_pads(GST_VIDLANE_SRC(e));
     }},
};

// NO_PREROLL is what a live source reports for PAUSED. Here no data flows until the worker starts
// at PLAYING, so a pipeline that waited for a preroll buffer would wait forever.
static GstStateChangeReturn vidlane_src_change_state(GstElement* element,
                                                     GstStateChange transition) {
    return vidgst::changeState(element, transition, GST_ELEMENT_CLASS(gst_vidlane_src_parent_class),
                               kStateSteps, GST_STATE_CHANGE_NO_PREROLL);
}

using vidgst::kReadOnly;
using vidgst::kReadWrite;
using vidgst::kWriteOnly;

// In the order they are installed: a property's id is its place from 1 on.
const vidgst::Property<SrcSettings> kProperties[] = {
    {[] { return g_param_spec_string("host", "Host", "Camera address", "127.0.0.1", kReadWrite); },
     &SrcSettings::host},
    {[] {
         // The upper bound also keeps the cast to unsigned short in vidlane_src_open lossless.
         return g_param_spec_uint("port", "Port", "Camera's UDP port (required)", 0, 65535, 0,
                                  kReadWrite);
     },
     &SrcSettings::port},
    {[] {
         return g_param_spec_string("account", "Account", "Account to log in with", "admin",
                                    kReadWrite);
     },
     &SrcSettings::account},
    {[] {
         return g_param_spec_string(
             "password", "Password",
             "Password to log in with (write-only; visible in a process list when given on a "
             "command line: prefer password-file)",
             nullptr, kWriteOnly);
     },
     &SrcSettings::password},
    {vidgst::passwordFileParam, &SrcSettings::passwordFile},
    {[] {
         return g_param_spec_string("passphrase-file", "Passphrase file",
                                    "Encrypt the session with the passphrase in this file "
                                    "(10 to 1024 bytes, one trailing newline dropped; write-only)",
                                    nullptr, kWriteOnly);
     },
     &SrcSettings::passphraseFile},
    {[] {
         // The login runs on the state change's thread, so a silent camera can hold up READY to
         // PAUSED for this long, on top of the connect's own timeout.
         return g_param_spec_uint("login-timeout", "Login timeout",
                                  "Seconds to keep trying to log in", 1, 3600, 10, kReadWrite);
     },
     &SrcSettings::loginTimeout},
    {[] {
         return g_param_spec_uint("receive-limit", "Receive limit",
                                  "Video receive-queue limit in KB; 0 keeps the library's (1024). "
                                  "The library keeps one limit for the whole process",
                                  0, 1 << 20, 0, kReadWrite);
     },
     &SrcSettings::receiveLimitKb},
    {[] {
         // With the default 2, pollAudio reads a frame once a third is waiting; 0 reads each as it
         // comes. When the stream's end has been seen, the held frames are read regardless.
         return g_param_spec_uint("audio-depth", "Audio depth",
                                  "Audio frames held back so that resent ones can fill gaps", 0, 64,
                                  2, kReadWrite);
     },
     &SrcSettings::audioDepth},
    {[] {
         return g_param_spec_uint("latency", "Latency",
                                  "Latency reported to the pipeline in ms: room for network "
                                  "jitter before synchronised sinks play a frame",
                                  0, 10000, 50, kReadWrite);
     },
     &SrcSettings::latencyMs},
    {[] {
         // Applied once the session is connected, so the login is subject to it but the connect is
         // not.
         return g_param_spec_double(
             "simulate-loss", "Simulate loss",
             "Percentage of the datagrams sent to the camera dropped on purpose (testing)", 0.0,
             100.0, 0.0, kReadWrite);
     },
     &SrcSettings::lossPct},
    {vidgst::simulateSeedParam, &SrcSettings::seed},
    {[] {
         return g_param_spec_boolean("recovery", "Recovery",
                                     "Offer the camera video chunk recovery at login: lost chunks "
                                     "are asked for again within the latency budget",
                                     TRUE, kReadWrite);
     },
     &SrcSettings::recovery},
    {[] {
         return g_param_spec_uint("latency-budget", "Latency budget",
                                  "How long in ms an incomplete frame waits for its missing "
                                  "chunks after its transmission ended; 0 derives it from the "
                                  "round trip",
                                  0, 2000, 0, kReadWrite);
     },
     &SrcSettings::latencyBudgetMs},
    {[] {
         // Has no field in SrcSettings: the getter reads the live flag instead. The value outlasts
         // a stop and is cleared by the next start.
         return g_param_spec_boolean(
             "recovery-agreed", "Recovery agreed",
             "Whether recovery runs: offered and agreed by the camera at login", FALSE, kReadOnly);
     },
     {},
     [](GObject* o, GValue* v) {
         g_value_set_boolean(v, GST_VIDLANE_SRC(o)->impl->recoveryAgreed.load() ? TRUE : FALSE);
     }},
};

static void vidlane_src_set_property(GObject* object, guint id, const GValue* value,
                                     GParamSpec* pspec) {
    SrcImpl* s = GST_VIDLANE_SRC(object)->impl;
    // Writes to settings, not to the active copy the receiver was given, so a change made while
    // streaming counts from the next start.
    vidgst::setProperty(kProperties, s->settingsMu, s->settings, object, id, value, pspec);
}

static void vidlane_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    SrcImpl* s = GST_VIDLANE_SRC(object)->impl;
    vidgst::getProperty(kProperties, s->settingsMu, s->settings, object, id, value, pspec);
}

// The worker has to be joined by now, as destroying a joinable std::thread ends the process.
// GStreamer requires an element to be in NULL before its last reference goes, and the way there
// passes PAUSED to READY, which joins it.
static void vidlane_src_finalize(GObject* object) {
    auto* self = GST_VIDLANE_SRC(object);
    gst_flow_combiner_free(self->flows);
    delete self->impl;
    self->impl = nullptr;
    G_OBJECT_CLASS(gst_vidlane_src_parent_class)->finalize(object);
}

static void gst_vidlane_src_class_init(GstVidlaneSrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gobject->set_property = vidlane_src_set_property;
    gobject->get_property = vidlane_src_get_property;
    gobject->finalize = vidlane_src_finalize;
    // The same table serves installing, setting and getting, so ids and fields cannot drift apart.
    vidgst::installProperties(gobject, kProperties);

    gst_element_class_add_static_pad_template(element, &vidlane_src_video_template);
    gst_element_class_add_static_pad_template(element, &vidlane_src_audio_template);
    gst_element_class_set_static_metadata(element, "Vidlane source", "Source/Network",
                                          "Receives video and audio from a Vidlane camera over UDP",
                                          "Vidlane developers");
    element->change_state = vidlane_src_change_state;
    element->send_event = vidlane_src_send_event;
    GST_DEBUG_CATEGORY_INIT(vidlane_src_debug, "vidlanesrc", 0, "Vidlane source");
}

static void gst_vidlane_src_init(GstVidlaneSrc* self) {
    // GObject allocates the instance as zeroed memory and runs no C++ constructors, so the mutex,
    // strings and thread live in an object made with new and deleted in finalize.
    self->impl = new SrcImpl();
    self->videoPad = nullptr;
    self->audioPad = nullptr;
    // Belongs to the element, not to one run, which is why vidlane_src_remove_pads has to take the
    // old pads out.
    self->flows = gst_flow_combiner_new();
    // Same as the latency property's default; the next start replaces it with the setting.
    self->latencyNs.store(50 * GST_MSECOND);
    // A bin passes downstream events such as EOS to the children with this flag, so without it an
    // EOS sent to the pipeline would not reach vidlane_src_send_event.
    GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}
