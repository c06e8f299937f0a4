// Each property of both elements stands for its own setting: a fresh element
// with one property set to a value other than its own reads that value back from
// that property and its starting values from every other one. Write-only
// properties change nothing readable.
#include <gst/gst.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int g_failures = 0;

void check(bool ok, const char* element, const char* set, const char* read, const char* what) {
    if (ok) return;
    ++g_failures;
    std::fprintf(stderr, "FAIL: %s: after setting %s, %s %s\n", element, set, read, what);
}

std::vector<GParamSpec*> ownProperties(GstElement* e) {
    guint n = 0;
    GParamSpec** all = g_object_class_list_properties(G_OBJECT_GET_CLASS(e), &n);
    std::vector<GParamSpec*> own;
    for (guint i = 0; i < n; ++i)
        if (all[i]->owner_type == G_OBJECT_TYPE(e)) own.push_back(all[i]);
    g_free(all);
    return own;
}

// A value of p other than now.
void otherValue(GParamSpec* p, const GValue* now, GValue* out) {
    g_value_init(out, p->value_type);
    if (G_IS_PARAM_SPEC_UINT(p)) {
        const auto* u = G_PARAM_SPEC_UINT(p);
        g_value_set_uint(out, g_value_get_uint(now) == u->maximum ? u->minimum : u->maximum);
    } else if (G_IS_PARAM_SPEC_UINT64(p)) {
        const auto* u = G_PARAM_SPEC_UINT64(p);
        g_value_set_uint64(out, g_value_get_uint64(now) == u->maximum ? u->minimum : u->maximum);
    } else if (G_IS_PARAM_SPEC_DOUBLE(p)) {
        const auto* d = G_PARAM_SPEC_DOUBLE(p);
        g_value_set_double(out, g_value_get_double(now) == d->maximum ? d->minimum : d->maximum);
    } else if (G_IS_PARAM_SPEC_BOOLEAN(p)) {
        g_value_set_boolean(out, !g_value_get_boolean(now));
    } else if (G_IS_PARAM_SPEC_STRING(p)) {
        g_value_set_string(out, "a value no property starts with");
    }
}

bool readable(GParamSpec* p) {
    return (p->flags & G_PARAM_READABLE) != 0;
}
bool writable(GParamSpec* p) {
    return (p->flags & G_PARAM_WRITABLE) != 0;
}

void checkElement(const char* name) {
    GstElement* fresh = gst_element_factory_make(name, nullptr);
    if (!fresh) {
        ++g_failures;
        std::fprintf(stderr, "FAIL: no element %s (GST_PLUGIN_PATH)\n", name);
        return;
    }
    const std::vector<GParamSpec*> props = ownProperties(fresh);
    std::vector<GValue> start(props.size(), G_VALUE_INIT);
    for (size_t i = 0; i < props.size(); ++i) {
        if (!readable(props[i])) continue;
        g_value_init(&start[i], props[i]->value_type);
        g_object_get_property(G_OBJECT(fresh), props[i]->name, &start[i]);
    }
    for (size_t i = 0; i < props.size(); ++i) {
        GParamSpec* p = props[i];
        if (!writable(p)) continue;
        GstElement* e = gst_element_factory_make(name, nullptr);
        // A write-only property cannot be read: its declared default stands in.
        GValue base = G_VALUE_INIT;
        g_value_init(&base, p->value_type);
        if (readable(p)) {
            g_value_copy(&start[i], &base);
        } else {
            g_param_value_set_default(p, &base);
        }
        GValue v = G_VALUE_INIT;
        otherValue(p, &base, &v);
        g_value_unset(&base);
        g_object_set_property(G_OBJECT(e), p->name, &v);
        for (size_t j = 0; j < props.size(); ++j) {
            GParamSpec* q = props[j];
            if (!readable(q)) continue;
            GValue got = G_VALUE_INIT;
            g_value_init(&got, q->value_type);
            g_object_get_property(G_OBJECT(e), q->name, &got);
            if (j == i) {
                check(g_param_values_cmp(q, &got, &v) == 0, name, p->name, q->name,
                      "does not read back what was set");
            } else {
                check(g_param_values_cmp(q, &got, &start[j]) == 0, name, p->name, q->name,
                      "changed too");
            }
            g_value_unset(&got);
        }
        g_value_unset(&v);
        gst_object_unref(e);
    }
    for (GValue& v : start)
        if (G_IS_VALUE(&v)) g_value_unset(&v);
    gst_object_unref(fresh);
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    for (const char* e : {"vidlanesink", "vidlanesrc"}) checkElement(e);
    if (g_failures == 0) std::printf("PASS\n");
    return g_failures == 0 ? 0 : 1;
}
