// Reads the options of UDP listeners and connectors from the caller's struct.
#include "udp_options.hpp"

#include <cstring>

namespace vls::udp {

int read_options(const vls_udp_options* o, Options* out) {
    *out = Options{};
    if (!o) return 0;
    // True when the caller's struct, by its own size, reaches the end of a field. One that ends
    // right after max_pending sets that field, and max_pending_per_address stays at 8.
    const auto has = [&](std::size_t end) { return o->size >= end; };
    if (o->size < sizeof o->size) return VLS_ER_INVALID_ARG;
    if (has(offsetof(vls_udp_options, max_pending) + sizeof(int)))
        out->max_pending = o->max_pending;
    if (has(offsetof(vls_udp_options, max_pending_per_address) + sizeof(int)))
        out->max_pending_per_address = o->max_pending_per_address;
    if (has(offsetof(vls_udp_options, pending_timeout_ms) + sizeof(int)))
        out->pending_timeout_ms = o->pending_timeout_ms;
    // Zero does not mean "default" for these three, unlike the kdf fields below: a full-size
    // struct of zeros is refused.
    if (out->max_pending < 1 || out->max_pending_per_address < 1 || out->pending_timeout_ms < 1)
        return VLS_ER_INVALID_ARG;
    if (has(offsetof(vls_udp_options, passphrase) + sizeof o->passphrase) && o->passphrase) {
        // An empty or short passphrase is refused, never taken as "no encryption".
        out->passphrase = o->passphrase;
        // Reads at most 1025 bytes, enough to tell that a passphrase is over the limit of 1024.
        out->passphrase_len = strnlen(o->passphrase, kMaxPassphrase + 1);
        if (out->passphrase_len < kMinPassphrase || out->passphrase_len > kMaxPassphrase)
            return VLS_ER_INVALID_ARG;
    }
    // Both cost fields are taken only if the struct reaches the end of kdf_mem_kib. A zero keeps
    // that field's default, so the check covers the resulting pair, which may mix the two sources.
    if (has(offsetof(vls_udp_options, kdf_mem_kib) + sizeof o->kdf_mem_kib)) {
        if (o->kdf_ops) out->kdf.ops = o->kdf_ops;
        if (o->kdf_mem_kib) out->kdf.mem_kib = o->kdf_mem_kib;
        if (!kdf_params_valid(out->kdf)) return VLS_ER_INVALID_ARG;
    }
    if (has(offsetof(vls_udp_options, report_refusals) + sizeof(int)))
        out->report_refusals = o->report_refusals != 0;
    if (has(offsetof(vls_udp_options, kdf_max_mem_kib) + sizeof o->kdf_max_mem_kib)) {
        if (o->kdf_max_ops) out->kdf_max.ops = o->kdf_max_ops;
        if (o->kdf_max_mem_kib) out->kdf_max.mem_kib = o->kdf_max_mem_kib;
        if (!kdf_params_valid(out->kdf_max)) return VLS_ER_INVALID_ARG;
    }
    // Checked last, so that both builds judge the other options alike.
    if (out->passphrase) return sealing_ready();
    return 0;
}

}  // namespace vls::udp
