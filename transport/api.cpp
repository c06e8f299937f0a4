// The C entry points: argument checks, SID lookup, dispatch.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "crypto.hpp"
#include "pair.hpp"
#include "registry.hpp"
#include "script.hpp"
#include "session.hpp"
#include "udp_connect.hpp"
#include "udp_listener.hpp"

using vls::find_session;
using vls::SessionPtr;

namespace {

// Whether len fits one datagram (and is not empty).
bool valid_len(int len) {
    return len > 0 && len <= VLS_MAX_DATAGRAM;
}

// Both reads: the arguments checked, the session found, the channel read.
int read_common(int SID, char* buf, int cap, int timeoutMs, int* sn, unsigned char* lost,
                unsigned char channel) {
    if (!buf || cap <= 0) return VLS_ER_INVALID_ARG;
    SessionPtr s = find_session(SID);
    if (!s) return VLS_ER_INVALID_SID;
    return s->read(buf, cap, timeoutMs, channel, sn, lost);
}

// Calls f on the live session of the SID; VLS_ER_INVALID_SID when there is none.
template <class F>
int with_session(int sid, F&& f) {
    SessionPtr s = find_session(sid);
    if (!s) return VLS_ER_INVALID_SID;
    return f(*s);
}

}  // namespace

extern "C" {

VLS_API int NEBU_Session_Write(int SID, const char* buf, int len, unsigned char channel) {
    // len must be 1 to VLS_MAX_DATAGRAM: an empty write is refused, not sent as an empty packet.
    if (!buf || !valid_len(len)) return VLS_ER_INVALID_ARG;
    SessionPtr s = find_session(SID);
    if (!s) return VLS_ER_INVALID_SID;
    return s->write(buf, len, channel);
}

VLS_API int NEBU_Session_Read(int SID, char* buf, int cap, int timeoutMs, unsigned char channel) {
    return read_common(SID, buf, cap, timeoutMs, nullptr, nullptr, channel);
}

VLS_API int NEBU_Session_Read_Check_Lost(int SID, char* buf, int cap, int timeoutMs, int* pPacketSN,
                                         unsigned char* pLost, unsigned char channel) {
    return read_common(SID, buf, cap, timeoutMs, pPacketSN, pLost, channel);
}

VLS_API int NEBU_Session_Channel_ON(int SID, unsigned char channel) {
    return with_session(SID, [&](vls::Session& s) {
        s.channel_onoff(channel, true);
        return 0;
    });
}

VLS_API int NEBU_Session_Channel_OFF(int SID, unsigned char channel) {
    return with_session(SID, [&](vls::Session& s) {
        s.channel_onoff(channel, false);
        return 0;
    });
}

VLS_API unsigned int RT(int SID, unsigned int guard) {
    // A wrong guard and an unknown SID both give 0, so the value alone does not tell which it was.
    if (guard != NEBU_RT_GUARD) return 0;
    SessionPtr s = find_session(SID);
    return s ? s->rt() : 0;
}

VLS_API const char* vls_strerror(int result) {
    switch (result) {
// VLS_RESULTS applies this macro to its pairs of code and text, which turns the list into case
// labels; two entries with the same code would not compile. An unlisted code gives an empty string
// instead of null, so the result can be printed directly.
#define VLS_TEXT(code, text) \
    case code:               \
        return text;
        VLS_RESULTS(VLS_TEXT)
#undef VLS_TEXT
        default:
            return "";
    }
}

VLS_API int vls_pair_create(int* sidA, int* sidB) {
    if (!sidA || !sidB) return VLS_ER_INVALID_ARG;
    return vls::pair_create(sidA, sidB);
}

VLS_API int vls_udp_listener_open(const char* host, unsigned short port, int* listener,
                                  unsigned short* boundPort) {
    return vls::udp_listener_open(host, port, nullptr, listener, boundPort);
}

VLS_API int vls_udp_listener_open_opts(const char* host, unsigned short port,
                                       const vls_udp_options* options, int* listener,
                                       unsigned short* boundPort) {
    return vls::udp_listener_open(host, port, options, listener, boundPort);
}

VLS_API void vls_udp_options_init_size(vls_udp_options* options, unsigned int size) {
    if (!options || size < sizeof options->size) return;
    vls_udp_options o{};
    o.size = std::min<unsigned int>(size, sizeof o);
    o.max_pending = 32;
    o.max_pending_per_address = 8;
    o.pending_timeout_ms = 10000;
    o.kdf_ops = 2;
    o.kdf_mem_kib = 64 * 1024;
    o.kdf_max_ops = vls::kKdfDefaultLimit.ops;
    o.kdf_max_mem_kib = vls::kKdfDefaultLimit.mem_kib;
    std::memcpy(options, &o, o.size);
}

// The calls as programs built before the sized forms call them: the structs were
// then as long as their fields before the cost limit and limited_proofs.
VLS_API void(vls_udp_options_init)(vls_udp_options* options) {
    vls_udp_options_init_size(options, offsetof(vls_udp_options, kdf_max_ops));
}

VLS_API int vls_get_crypto_stats(int sid, vls_crypto_stats* out) {
    if (!out) return VLS_ER_INVALID_ARG;
    return with_session(sid, [&](vls::Session& s) {
        s.fill_crypto_stats(out);
        return 0;
    });
}

VLS_API int vls_udp_listener_stats_size(int listener, vls_listener_stats* out, unsigned int size) {
    if (!out || size == 0) return VLS_ER_INVALID_ARG;
    vls_listener_stats all{};
    const int rc = vls::udp_listener_stats(listener, &all);
    if (rc == 0) std::memcpy(out, &all, std::min<size_t>(size, sizeof all));
    return rc;
}

VLS_API int(vls_udp_listener_stats)(int listener, vls_listener_stats* out) {
    return vls_udp_listener_stats_size(listener, out, offsetof(vls_listener_stats, limited_proofs));
}

VLS_API int vls_udp_accept(int listener, int timeoutMs, int* sid) {
    return vls::udp_accept(listener, timeoutMs, sid);
}

VLS_API int vls_udp_listener_close(int listener) {
    return vls::udp_listener_close(listener);
}

VLS_API int vls_udp_connect(const char* host, unsigned short port, int timeoutMs, int* sid) {
    return vls::udp_connect(host, port, timeoutMs, nullptr, sid);
}

VLS_API int vls_udp_connect_opts(const char* host, unsigned short port, int timeoutMs,
                                 const vls_udp_options* options, int* sid) {
    return vls::udp_connect(host, port, timeoutMs, options, sid);
}

// Both times must be above 0 but are not compared with each other; vidlane-viewer passes at most a
// quarter of the timeout as the interval. The two stores are separate, so another thread may for a
// moment see the new interval with the old timeout.
VLS_API int vls_set_keepalive(int sid, int intervalMs, int timeoutMs) {
    if (intervalMs <= 0 || timeoutMs <= 0) return VLS_ER_INVALID_ARG;
    return with_session(sid, [&](vls::Session& s) {
        s.ka_interval_ms.store(intervalMs);
        s.ka_timeout_ms.store(timeoutMs);
        return 0;
    });
}

// close() runs on the session that unregister_session() hands back, so a sid it does not know
// gives VLS_ER_INVALID_SID and closes nothing.
VLS_API int vls_close(int sid) {
    SessionPtr s = vls::unregister_session(sid);
    if (!s) return VLS_ER_INVALID_SID;
    s->close();
    return 0;
}

VLS_API int vls_script_create(int* sid) {
    if (!sid) return VLS_ER_INVALID_ARG;
    return vls::script_create(sid);
}

// The script calls hand the lookup result on as it is, without with_session, so the answer for an
// unknown sid comes from the vls::script functions.
VLS_API int vls_script_inject(int sid, unsigned char ch, const void* buf, int len) {
    if (!buf || !valid_len(len)) return VLS_ER_INVALID_ARG;
    return vls::script_inject(find_session(sid), ch, buf, len);
}

VLS_API int vls_script_inject_result(int sid, unsigned char ch, int result) {
    return vls::script_inject_result(find_session(sid), ch, result);
}

VLS_API int vls_script_take_written(int sid, unsigned char* ch, void* buf, int cap,
                                    uint64_t* timeUs, int timeoutMs) {
    // A null buf is accepted only together with cap 0, when there is no room to fill.
    if (cap < 0 || (!buf && cap > 0)) return VLS_ER_INVALID_ARG;
    return vls::script_take(find_session(sid), ch, buf, cap, timeUs, timeoutMs);
}

VLS_API int vls_script_written_count(int sid) {
    return vls::script_count(find_session(sid));
}

VLS_API int vls_script_set_write_result(int sid, int result) {
    return vls::script_set_write_result(find_session(sid), result);
}

VLS_API int vls_set_faults(int sid, const vls_faults* f) {
    return with_session(sid, [&](vls::Session& s) { return s.set_faults(f); });
}

VLS_API int vls_force_result(int sid, int op, int channel, int result, int count) {
    if ((op != VLS_OP_READ && op != VLS_OP_WRITE) || channel < -1 || channel > 255 || count < 0)
        return VLS_ER_INVALID_ARG;
    return with_session(
        sid, [&](vls::Session& s) { return s.force_result(op, channel, result, count); });
}

VLS_API int vls_set_read_stall(int sid, int ms) {
    if (ms < 0) return VLS_ER_INVALID_ARG;
    return with_session(sid, [&](vls::Session& s) {
        s.read_stall_ms.store(ms);
        return 0;
    });
}

VLS_API int vls_set_mute(int sid, int mute) {
    return with_session(sid, [&](vls::Session& s) {
        // pair_set_mute() gets the first try. If its result is not 0, the flag of the session
        // itself is set instead; the caller gets 0 either way. Any non-zero mute counts as on.
        if (vls::pair_set_mute(s, mute != 0) != 0) s.muted.store(mute != 0);
        return 0;
    });
}

VLS_API int vls_set_rt(int sid, int ms) {
    // -1 is the one negative value let through to rt_override; 0 and above are stored as given.
    if (ms < -1) return VLS_ER_INVALID_ARG;
    return with_session(sid, [&](vls::Session& s) {
        s.rt_override.store(ms);
        return 0;
    });
}

VLS_API int vls_get_stats(int sid, vls_stats* out) {
    if (!out) return VLS_ER_INVALID_ARG;
    return with_session(sid, [&](vls::Session& s) {
        s.fill_stats(out);
        return 0;
    });
}

}  // extern "C"
