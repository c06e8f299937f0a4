// vidlanesink: the camera's side as a GStreamer element.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VIDLANE_SINK (gst_vidlane_sink_get_type())
G_DECLARE_FINAL_TYPE(GstVidlaneSink, gst_vidlane_sink, GST, VIDLANE_SINK, GstElement)

G_END_DECLS
