/*
 * Registers the sink and the source when GStreamer loads the plugin; rank NONE keeps autoplugging
 * from choosing either, so a pipeline has to name them.
 */
#include <gst/gst.h>

#include "vidlanesink.h"
#include "vidlanesrc.h"

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, "vidlanesink", GST_RANK_NONE, GST_TYPE_VIDLANE_SINK) &&
           gst_element_register(plugin, "vidlanesrc", GST_RANK_NONE, GST_TYPE_VIDLANE_SRC);
}

#define PACKAGE "vidlane"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vidlane,
                  "Live video and audio between a camera and its viewers over Vidlane", plugin_init,
                  VIDLANE_VERSION, "Proprietary", "Vidlane", "Vidlane")
