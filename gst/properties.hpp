// The elements' settings as GObject properties: each element lists which member
// of its settings struct a property id stands for, and these two functions read
// and write any of them, so that no element spells out its own switch.
#pragma once

#include <gst/gst.h>

#include <string>
#include <variant>

namespace vidgst {

// Settings change in NULL or READY only: a running element works on a copy.
constexpr auto kReadWrite =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr auto kWriteOnly =
    static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr auto kReadOnly = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

template <class S>
struct SettingField {
    guint id;
    std::variant<std::string S::*, guint S::*, guint64 S::*, double S::*, bool S::*> member;
    bool writeOnly = false;  // a secret: written, never read back
};

inline void fromValue(std::string& out, const GValue* v) {
    const gchar* c = g_value_get_string(v);
    out = c ? c : "";
}
inline void fromValue(guint& out, const GValue* v) {
    out = g_value_get_uint(v);
}
inline void fromValue(guint64& out, const GValue* v) {
    out = g_value_get_uint64(v);
}
inline void fromValue(double& out, const GValue* v) {
    out = g_value_get_double(v);
}
inline void fromValue(bool& out, const GValue* v) {
    out = g_value_get_boolean(v) != FALSE;
}

inline void toValue(const std::string& in, GValue* v) {
    g_value_set_string(v, in.c_str());
}
inline void toValue(guint in, GValue* v) {
    g_value_set_uint(v, in);
}
inline void toValue(guint64 in, GValue* v) {
    g_value_set_uint64(v, in);
}
inline void toValue(double in, GValue* v) {
    g_value_set_double(v, in);
}
inline void toValue(bool in, GValue* v) {
    g_value_set_boolean(v, in ? TRUE : FALSE);
}

// Stores value into the member that id stands for; false when none does.
template <class S, std::size_t N>
bool setSetting(const SettingField<S> (&fields)[N], guint id, const GValue* value, S& st) {
    for (const auto& f : fields) {
        if (f.id != id) continue;
        std::visit([&](auto m) { fromValue(st.*m, value); }, f.member);
        return true;
    }
    return false;
}

// Reads the member that id stands for into value; false when none does or it is
// write-only.
template <class S, std::size_t N>
bool getSetting(const SettingField<S> (&fields)[N], guint id, GValue* value, const S& st) {
    for (const auto& f : fields) {
        if (f.id != id) continue;
        if (f.writeOnly) return false;
        std::visit([&](auto m) { toValue(st.*m, value); }, f.member);
        return true;
    }
    return false;
}

}  // namespace vidgst
