// What the files of vidlanesink share: the element's state and settings, and the
// calls between its sides. vidlanesink.cpp is the GObject element,
// vidlanesink_server.cpp the listener and a thread per viewer's session through
// the camera hub, vidlanesink_pads.cpp what the pads' streaming threads do.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "properties.hpp"
#include "vidlanesink.h"
#include "wire/camera_hub.hpp"
#include "wire/frame_info.hpp"

GST_DEBUG_CATEGORY_EXTERN(vidlane_sink_debug);

namespace vidgst {

struct SinkSettings : SessionSettings {
    std::string listenAddress = "0.0.0.0";
    guint maxViewers = 4;
    guint loginTimeout = 30;
    guint sendQueueKb = 0;
    bool defaultPacing = false;
};

// One accepted session's thread, from login to the viewer leaving.
struct SinkSession {
    std::thread thread;
    std::atomic<bool> done{false};
};

struct SinkImpl {
    std::mutex settingsMu;
    SinkSettings settings;  // guarded by settingsMu
    SinkSettings running;   // copied at start, read-only while running
    std::string password;   // resolved at start, read-only while running

    int listener = -1;
    std::atomic<guint> boundPort{0};
    bool libraryHeld = false;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::list<SinkSession> sessions;  // accept thread, then stop once it is joined

    // From READY to NULL; the pads only push while it is there.
    std::mutex hubMu;
    std::shared_ptr<vidtools::CameraHub> hub;  // guarded by hubMu

    std::mutex descMu;
    vidtools::StreamDesc desc;           // guarded by descMu
    bool videoCaps = false;              // guarded by descMu
    bool audioCaps = false;              // guarded by descMu
    gint64 firstVideoUs = 0;             // guarded by descMu
    std::atomic<bool> described{false};  // the hub has a complete description
    std::atomic<bool> keyWanted{false};
    std::atomic<gint64> lastKeyAskUs{0};  // video streaming thread only
    std::atomic<bool> videoEos{false};
    std::atomic<bool> audioEos{false};
    std::atomic<bool> eosPosted{false};
    std::atomic<uint64_t> audioTooLarge{0};
    std::atomic<uint64_t> videoBitRate{0};  // from the pads' tags, bits per second
    std::atomic<uint64_t> audioBitRate{0};

    std::shared_ptr<vidtools::CameraHub> currentHub() {
        std::lock_guard<std::mutex> lock(hubMu);
        return hub;
    }
};

}  // namespace vidgst

struct _GstVidlaneSink {
    GstElement parent;
    GstPad* videoPad;
    GstPad* audioPad;  // request pad, null until asked for
    vidgst::SinkImpl* impl;
};

// The server (vidlanesink_server.cpp): NULL to READY opens the listener and the
// hub, READY to NULL closes them; finish_viewers sends every viewer the end.
bool vidlane_sink_start(GstVidlaneSink* self);
void vidlane_sink_stop(GstVidlaneSink* self);
void finish_viewers(GstVidlaneSink* self);

// The pads' functions (vidlanesink_pads.cpp), on their streaming threads.
GstFlowReturn vidlane_sink_video_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
GstFlowReturn vidlane_sink_audio_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
gboolean vidlane_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
