// vidlanesink: serves encoded video and audio to viewers over UDP through the
// camera program's own serving of many viewers: each viewer logs in on a session
// of its own and is fed by a ViewerFeed of the tools' CameraHub, which the pads
// push into. This is the GObject element: its type, pads, properties and state
// changes; the other sides are in the files vidlanesink_private.hpp names.
#include "vidlanesink.h"

#include "library.hpp"
#include "properties.hpp"
#include "state_change.hpp"
#include "vidlanesink_private.hpp"

// Usable only once class_init has run GST_DEBUG_CATEGORY_INIT on it; GST_CAT_DEFAULT then sends
// this file's log macros to it.
GST_DEBUG_CATEGORY(vidlane_sink_debug);
#define GST_CAT_DEFAULT vidlane_sink_debug

using namespace vidgst;

// Also defines gst_vidlane_sink_parent_class, through which the state change and finalize chain
// up, and binds gst_vidlane_sink_class_init and gst_vidlane_sink_init by name, so neither can be
// renamed alone.
G_DEFINE_TYPE(GstVidlaneSink, gst_vidlane_sink, GST_TYPE_ELEMENT)

static GstStaticPadTemplate video_template = GST_STATIC_PAD_TEMPLATE(
    "video", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au; "
                    "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au"));

// A request pad, so a pipeline with video alone has no idle audio pad. AAC is taken as raw frames,
// without ADTS headers.
static GstStaticPadTemplate audio_template = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SINK, GST_PAD_REQUEST,
    GST_STATIC_CAPS("audio/x-opus, channel-mapping-family=(int)[0, 1]; "
                    "audio/mpeg, mpegversion=(int)4, stream-format=(string)raw; "
                    "audio/x-raw, format=(string)S16LE, layout=(string)interleaved"));

// The audio pad, made on request; there is at most one.
static GstPad* vidlane_sink_request_new_pad(GstElement* element, GstPadTemplate* templ,
                                            const gchar*, const GstCaps*) {
    auto* self = GST_VIDLANE_SINK(element);
    // The test and the assignment share one hold of the object lock, so two requests at once
    // cannot both find audioPad null.
    GST_OBJECT_LOCK(self);
    if (self->audioPad != nullptr) {
        GST_OBJECT_UNLOCK(self);
        GST_WARNING_OBJECT(self, "there is only one audio pad");
        return nullptr;
    }
    GstPad* pad = gst_pad_new_from_template(templ, "audio");
    // A borrowed pointer: gst_element_add_pad below takes over the new pad's floating reference,
    // so the element owns it.
    self->audioPad = pad;
    // Released before gst_element_add_pad, which takes this same non-recursive lock and would
    // deadlock.
    GST_OBJECT_UNLOCK(self);
    // Both functions are set before the pad is added, because from then on it can be linked and
    // receive data.
    gst_pad_set_chain_function(pad, vidlane_sink_audio_chain);
    gst_pad_set_event_function(pad, vidlane_sink_event);
    gst_element_add_pad(element, pad);
    return pad;
}

// Removes a requested pad.
static void vidlane_sink_release_pad(GstElement* element, GstPad* pad) {
    auto* self = GST_VIDLANE_SINK(element);
    GST_OBJECT_LOCK(self);
    // Cleared before the removal, which may drop the last reference, so audioPad is never left
    // pointing at a freed pad. A null audioPad also lets a later request succeed.
    if (pad == self->audioPad) self->audioPad = nullptr;
    GST_OBJECT_UNLOCK(self);
    gst_element_remove_pad(element, pad);
}

// Starting comes before the parent class's change, so a false result leaves the element in NULL.
// READY to NULL is then never passed, so the stop step does not clean up after a failed start.
// Stopping comes after the parent's change and ignores its result, so it runs even if that change
// failed.
const vidgst::StateStep kStateSteps[] = {
    {GST_STATE_CHANGE_NULL_TO_READY,
     [](GstElement* e) { return vidlane_sink_start(GST_VIDLANE_SINK(e)); }, nullptr},
    {GST_STATE_CHANGE_READY_TO_NULL, nullptr,
     [](GstElement* e, GstStateChangeReturn) { vidlane_sink_stop(GST_VIDLANE_SINK(e)); }},
};

// A network sink never prerolls: viewers take whatever comes.
static GstStateChangeReturn vidlane_sink_change_state(GstElement* element,
                                                      GstStateChange transition) {
    // SUCCESS is the answer for both ways into PAUSED, so a pipeline does not wait there for a
    // first buffer. A failure of the parent class is still returned as it is.
    return vidgst::changeState(element, transition,
                               GST_ELEMENT_CLASS(gst_vidlane_sink_parent_class), kStateSteps,
                               GST_STATE_CHANGE_SUCCESS);
}

// In the order they are installed: a property's id is its place from 1 on.
const vidgst::Property<SinkSettings> kProperties[] = {
    {[] {
         // The default given in a row only describes the property: without G_PARAM_CONSTRUCT,
         // GObject never writes it into the settings. The member's own initialiser must therefore
         // hold the same value.
         return g_param_spec_string("listen-address", "Listen address",
                                    "Address to listen on for viewers", "0.0.0.0", kReadWrite);
     },
     &SinkSettings::listenAddress},
    {[] {
         return g_param_spec_uint("port", "Port",
                                  "UDP port to listen on; 0 picks a free one (see bound-port)", 0,
                                  65535, 0, kReadWrite);
     },
     &SinkSettings::port},
    {[] {
         return g_param_spec_uint("bound-port", "Bound port", "UDP port listened on, from READY on",
                                  0, 65535, 0, kReadOnly);
     },
     {},
     [](GObject* o, GValue* v) {
         // getProperty calls this without settingsMu, hence the atomic load.
         g_value_set_uint(v, GST_VIDLANE_SINK(o)->impl->boundPort.load());
     }},
    {[] {
         return g_param_spec_string("account", "Account",
                                    "Account a viewer must log in with (1 to 15 characters)",
                                    "admin", kReadWrite);
     },
     &SinkSettings::account},
    {[] {
         // Setting NULL stores an empty string, which resolvePassword counts as not given.
         return g_param_spec_string(
             "password", "Password",
             "Password a viewer must give (write-only; visible in a process list when given on a "
             "command line: prefer password-file)",
             nullptr, kWriteOnly);
     },
     &SinkSettings::password},
    {vidgst::passwordFileParam, &SinkSettings::passwordFile},
    {[] {
         return g_param_spec_string(
             "passphrase-file", "Passphrase file",
             "Encrypt every viewer's session with the passphrase in this file (10 to 1024 bytes, "
             "one trailing newline dropped; write-only)",
             nullptr, kWriteOnly);
     },
     &SinkSettings::passphraseFile},
    {[] {
         // The upper bound is the library's channel count, 64, which all sinks and sources of the
         // process share. Raising it means raising kLibraryChannels.
         return g_param_spec_uint("max-viewers", "Max viewers",
                                  "Viewers served at once; a further one is turned away", 1,
                                  vidgst::kLibraryChannels, 4, kReadWrite);
     },
     &SinkSettings::maxViewers},
    {[] {
         return g_param_spec_uint("login-timeout", "Login timeout",
                                  "Seconds a connected viewer has to log in", 1, 3600, 30,
                                  kReadWrite);
     },
     &SinkSettings::loginTimeout},
    {[] {
         // The upper bound is in KB too: 1 << 20 is 1048576 KB, or 1 GiB.
         return g_param_spec_uint("send-queue-size", "Send queue size",
                                  "Video send-queue limit per viewer in KB; 0 keeps the library's "
                                  "(2048). The library keeps one limit for the whole process",
                                  0, 1 << 20, 0, kReadWrite);
     },
     &SinkSettings::sendQueueKb},
    {[] {
         return g_param_spec_uint("viewers", "Viewers", "Viewers connected now", 0, G_MAXUINT, 0,
                                  kReadOnly);
     },
     {},
     [](GObject* o, GValue* v) {
         // Fetched once, so the null test and the call use the same hub; without a hub the count
         // reads 0.
         const auto hub = GST_VIDLANE_SINK(o)->impl->currentHub();
         g_value_set_uint(v, hub ? static_cast<guint>(hub->viewers()) : 0);
     }},
    {[] {
         // Kept as a percentage; applyLoss converts it, and ignores the seed when this is 0.
         return g_param_spec_double(
             "simulate-loss", "Simulate loss",
             "Percentage of the datagrams sent to viewers dropped on purpose (testing)", 0.0, 100.0,
             0.0, kReadWrite);
     },
     &SinkSettings::lossPct},
    {vidgst::simulateSeedParam, &SinkSettings::seed},
    {[] {
         return g_param_spec_boolean(
             "default-pacing", "Default pacing",
             "Keep the library's default pauses (10 ms after every 70 packets) instead of pacing "
             "each viewer by rate: 1.5 times the bit rate the encoder tags (at least 1 MiB/s), "
             "8 MiB/s while none is known",
             FALSE, kReadWrite);
     },
     &SinkSettings::defaultPacing},
    {[] {
         return g_param_spec_boolean("recovery", "Recovery",
                                     "Resend the video chunks viewers that agreed to recovery ask "
                                     "for again; off, their requests are ignored",
                                     TRUE, kReadWrite);
     },
     &SinkSettings::recovery},
};

static void vidlane_sink_set_property(GObject* object, guint id, const GValue* value,
                                      GParamSpec* pspec) {
    SinkImpl* s = GST_VIDLANE_SINK(object)->impl;
    // For example, id 2 selects the second row and stores the value in SinkSettings::port. The
    // rows for bound-port and viewers have no member, so their ids only draw a warning.
    vidgst::setProperty(kProperties, s->settingsMu, s->settings, object, id, value, pspec);
}

static void vidlane_sink_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    SinkImpl* s = GST_VIDLANE_SINK(object)->impl;
    // The readers of bound-port and viewers run before settingsMu is taken; the other readable
    // rows are copied out under it.
    vidgst::getProperty(kProperties, s->settingsMu, s->settings, object, id, value, pspec);
}

static void vidlane_sink_finalize(GObject* object) {
    auto* self = GST_VIDLANE_SINK(object);
    // Must precede the parent class's finalize, which ends with the instance's memory being freed.
    delete self->impl;
    self->impl = nullptr;
    G_OBJECT_CLASS(gst_vidlane_sink_parent_class)->finalize(object);
}

static void gst_vidlane_sink_class_init(GstVidlaneSinkClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gobject->set_property = vidlane_sink_set_property;
    gobject->get_property = vidlane_sink_get_property;
    gobject->finalize = vidlane_sink_finalize;
    // Must follow the assignment of set_property and get_property: GObject refuses to install a
    // writable property on a class without a setter, or a readable one without a getter.
    installProperties(gobject, kProperties);

    gst_element_class_add_static_pad_template(element, &video_template);
    gst_element_class_add_static_pad_template(element, &audio_template);
    gst_element_class_set_static_metadata(
        element, "Vidlane sink", "Sink/Network",
        "Serves encoded video and audio to Vidlane viewers over UDP", "Vidlane developers");
    element->change_state = vidlane_sink_change_state;
    element->request_new_pad = vidlane_sink_request_new_pad;
    element->release_pad = vidlane_sink_release_pad;
    GST_DEBUG_CATEGORY_INIT(vidlane_sink_debug, "vidlanesink", 0, "Vidlane sink");
}

// Runs for each new element, before any property can be set. impl comes first because the property
// functions use it unchecked; it lives until finalize. The video pad is permanent, and videoPad is
// a borrowed pointer, as the element owns its pads.
static void gst_vidlane_sink_init(GstVidlaneSink* self) {
    self->impl = new SinkImpl();
    self->audioPad = nullptr;
    self->videoPad = gst_pad_new_from_static_template(&video_template, "video");
    gst_pad_set_chain_function(self->videoPad, vidlane_sink_video_chain);
    gst_pad_set_event_function(self->videoPad, vidlane_sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->videoPad);
    // A plain GstElement does not get this flag by itself. With it, a bin counts the element among
    // its sinks and holds back its own end-of-stream message until this element has posted one.
    GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SINK);
}
