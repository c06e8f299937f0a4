// The elements' state changes as a table: each element lists what it does around
// the state changes it cares about, and one function runs them around its parent
// class's change.
#pragma once

#include <gst/gst.h>

#include <cstddef>

namespace vidgst {

struct StateStep {
    GstStateChange transition;
    bool (*before)(GstElement* element);  // false fails the change; null: nothing
    void (*after)(GstElement* element, GstStateChangeReturn parentResult);  // null: nothing
};

// Runs the step for transition, if any, around the parent class's change. A
// network element never prerolls: to PAUSED it answers whenPaused.
template <std::size_t N>
GstStateChangeReturn changeState(GstElement* element, GstStateChange transition,
                                 GstElementClass* parent, const StateStep (&steps)[N],
                                 GstStateChangeReturn whenPaused) {
    const StateStep* step = nullptr;
    for (const StateStep& s : steps) {
        if (s.transition == transition) step = &s;
    }
    if (step != nullptr && step->before != nullptr && !step->before(element)) {
        return GST_STATE_CHANGE_FAILURE;
    }
    const GstStateChangeReturn ret = parent->change_state(element, transition);
    if (step != nullptr && step->after != nullptr) step->after(element, ret);
    if (ret == GST_STATE_CHANGE_FAILURE) return ret;
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED ||
        transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
        return whenPaused;
    }
    return ret;
}

}  // namespace vidgst
