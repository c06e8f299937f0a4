// The elements' settings as GObject properties: each element has one table that
// says, property by property, the GObject parameter it is installed as and the
// member of its settings it stands for (or, for a read-only property that reports
// the element's state, the function that reads it). Property ids are the rows'
// places from 1 on. The functions here install, set and get any of them, so that
// no element spells out its own switch.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

namespace vidgst {

// Settings change in NULL or READY only: a running element works on a copy.
constexpr auto kReadWrite =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr auto kWriteOnly =
    static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr auto kReadOnly = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

// The settings both elements have, with the defaults both give them.
struct SessionSettings {
    guint port = 0;
    std::string account = "admin";
    std::string password;
    std::string passwordFile;
    std::string passphraseFile;  // empty: sessions are not encrypted
    double lossPct = 0;
    guint64 seed = 1;
    bool recovery = true;
};

// The parameters both elements give word for word.
inline GParamSpec* passwordFileParam() {
    return g_param_spec_string("password-file", "Password file",
                               "File whose first line is the password", nullptr, kReadWrite);
}
inline GParamSpec* simulateSeedParam() {
    return g_param_spec_uint64("simulate-seed", "Simulate seed", "Seed of the simulated loss", 0,
                               G_MAXUINT64, 1, kReadWrite);
}

template <class S>
using SettingMember = std::variant<std::monostate, std::string S::*, guint S::*, guint64 S::*,
                                   double S::*, bool S::*>;

template <class S>
struct Property {
    GParamSpec* (*param)();  // made once, when the class is initialised
    SettingMember<S> member;
    void (*read)(GObject* object, GValue* value) = nullptr;  // a property of the state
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

// Installs every row of the table on klass, the row at i as property i + 1.
template <class S, std::size_t N>
void installProperties(GObjectClass* klass, const Property<S> (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        g_object_class_install_property(klass, static_cast<guint>(i + 1), table[i].param());
    }
}

// The element's settings, guarded by mu: stores value into the member that id
// stands for; warns when no setting does.
template <class S, std::size_t N>
void setProperty(const Property<S> (&table)[N], std::mutex& mu, S& settings, GObject* object,
                 guint id, const GValue* value, GParamSpec* pspec) {
    const Property<S>* row = id >= 1 && id <= N ? &table[id - 1] : nullptr;
    if (row == nullptr || row->member.index() == 0) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    std::lock_guard<std::mutex> lock(mu);
    std::visit(
        [&](auto m) {
            if constexpr (!std::is_same_v<decltype(m), std::monostate>)
                fromValue(settings.*m, value);
        },
        row->member);
}

// Reads the property id into value: a setting under mu, a property of the state
// through its reader without that lock. Warns when there is no such property.
template <class S, std::size_t N>
void getProperty(const Property<S> (&table)[N], std::mutex& mu, const S& settings, GObject* object,
                 guint id, GValue* value, GParamSpec* pspec) {
    const Property<S>* row = id >= 1 && id <= N ? &table[id - 1] : nullptr;
    if (row != nullptr && row->read != nullptr) {
        row->read(object, value);
        return;
    }
    // A secret (a write-only property) is never read back, whoever asks.
    if (row == nullptr || row->member.index() == 0 || (pspec->flags & G_PARAM_READABLE) == 0) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    std::lock_guard<std::mutex> lock(mu);
    std::visit(
        [&](auto m) {
            if constexpr (!std::is_same_v<decltype(m), std::monostate>) toValue(settings.*m, value);
        },
        row->member);
}

}  // namespace vidgst
