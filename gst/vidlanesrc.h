// vidlanesrc: the viewer's side as a GStreamer element.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VIDLANE_SRC (gst_vidlane_src_get_type())
G_DECLARE_FINAL_TYPE(GstVidlaneSrc, gst_vidlane_src, GST, VIDLANE_SRC, GstElement)

G_END_DECLS
