// Sealed UDP datagrams as an attacker on the path would send them: a run of
// arbitrary datagrams at a session's opener, and genuine datagrams altered by
// the input. Authentic ones open to exactly what was sealed, once; nothing else
// opens, and no input reads or writes outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "udp_wire.hpp"

namespace {

using vls::Sealer;
using vls::wire::kHeader;
using vls::wire::kSealOverhead;
using vls::wire::kWireMax;

vls::SessionKeys keys(bool sender) {
    vls::SessionKeys k;
    std::memset(k.tx, sender ? 0x11 : 0x22, sizeof k.tx);
    std::memset(k.rx, sender ? 0x22 : 0x11, sizeof k.rx);
    return k;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Each datagram: a 2-byte length, then its bytes, given to a fresh opener in turn.
void arbitrary(const uint8_t* data, size_t size) {
    Sealer rx(keys(false));
    std::vector<char> out(kWireMax + 64);
    while (size >= 2) {
        size_t n = (size_t{data[0]} << 8 | data[1]) % (kWireMax + 1);
        data += 2;
        size -= 2;
        n = std::min(n, size);
        std::vector<char> d(data, data + n);  // exactly n bytes: a read past them is caught
        const int r = rx.open(d.data(), static_cast<int>(n), out.data());
        check(r == Sealer::kForged || r == Sealer::kReplayed || r == Sealer::kTooOld);
        data += n;
        size -= n;
    }
}

// Genuine datagrams of the input's payloads (up to 8), each then opened as
// sealed, again (a replay), and with one bit the input picks flipped.
void genuine(const uint8_t* data, size_t size) {
    Sealer tx(keys(true)), rx(keys(false));
    std::vector<char> out(kWireMax);
    for (int round = 0; round < 8 && size >= 3; ++round) {
        const size_t len =
            std::min<size_t>((size_t{data[0]} << 8 | data[1]) % (VLS_MAX_DATAGRAM + 1), size - 3);
        const uint16_t flip = static_cast<uint16_t>(data[2] << 3);
        const char* payload = reinterpret_cast<const char*>(data + 3);
        std::vector<char> d(kWireMax);
        vls::wire::put_header(d.data(), vls::wire::kData, static_cast<uint8_t>(round),
                              static_cast<uint32_t>(round));
        const int n = tx.seal(d.data(), payload, static_cast<int>(len));
        check(n == kHeader + kSealOverhead + static_cast<int>(len));
        d.resize(static_cast<size_t>(n));
        std::vector<char> bad = d;
        const size_t bit = flip % (static_cast<size_t>(n) * 8);
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        // Dropped: as forged, or as replayed or too old when the flip lowered the counter.
        check(rx.open(bad.data(), n, out.data()) < 0);
        check(rx.open(d.data(), n, out.data()) == static_cast<int>(len));
        check(len == 0 || std::memcmp(out.data(), payload, len) == 0);
        check(rx.open(d.data(), n, out.data()) == Sealer::kReplayed);
        data += 3 + len;
        size -= 3 + len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (vls::sealing_ready() != 0 || size < 1) return 0;
    if (data[0] & 1)
        genuine(data + 1, size - 1);
    else
        arbitrary(data + 1, size - 1);
    return 0;
}
