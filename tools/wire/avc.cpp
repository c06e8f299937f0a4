/*
 * Splits an H.264 or H.265 byte stream at its start codes and repacks the units found. The three
 * converters share splitUnits, which yields views into the caller's buffer; bytes are copied only
 * when a converter appends them to its output. Bytes ahead of the first start code are ignored,
 * and input without one gives no units.
 */
#include "wire/avc.hpp"

namespace vidtools {

namespace {

// Borrows from the input buffer, so it must not outlive it.
struct Unit {
    const uint8_t* p;
    size_t n;
};

bool startCodeAt(const uint8_t* d, size_t size, size_t k) {
    return k + 3 <= size && d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1;
}

// The units between start codes (00 00 01 or 00 00 00 01).
std::vector<Unit> splitUnits(const uint8_t* d, size_t size) {
    std::vector<Unit> units;
    size_t i = 0;
    while (i < size && !startCodeAt(d, size, i)) ++i;
    while (i < size) {
        const size_t begin = i + 3;
        // The search resumes after the three start-code bytes; j stops on the next start code or
        // at size.
        size_t j = begin;
        while (j < size && !startCodeAt(d, size, j)) ++j;
        size_t end = j;
        // A 4-byte start code leaves one zero behind the previous unit.
        while (end > begin && d[end - 1] == 0 && j < size) --end;
        // Empty units are dropped, which lets callers read p[0] unchecked.
        if (end > begin) units.push_back({d + begin, end - begin});
        i = j;
    }
    return units;
}

int unitType(VideoCodec codec, const Unit& u) {
    // The type sits in different header bits: H.265 0x40 gives 32, H.264 0x67 gives 7.
    return codec == VideoCodec::H265 ? (u.p[0] >> 1) & 0x3F : u.p[0] & 0x1F;
}

bool isParameterSet(VideoCodec codec, int type) {
    return codec == VideoCodec::H265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

void put32(std::vector<uint8_t>& out, size_t v) {
    // Big-endian: a length of 5 becomes 00 00 00 05.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

void avccFromAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(size + 16);
    for (const Unit& u : splitUnits(data, size)) {
        put32(out, u.n);
        out.insert(out.end(), u.p, u.p + u.n);
    }
}

bool avcConfigFromAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    const Unit* sps = nullptr;
    const Unit* pps = nullptr;
    const std::vector<Unit> units = splitUnits(data, size);
    for (const Unit& u : units) {
        const int type = u.p[0] & 0x1F;
        // The first fit unit wins. Bytes 1 to 3 are copied into the record, hence the minimum of
        // 4; lengths are stored in 16 bits, hence the maximum.
        if (type == 7 && sps == nullptr && u.n >= 4 && u.n <= 0xFFFF) sps = &u;
        if (type == 8 && pps == nullptr && u.n <= 0xFFFF) pps = &u;
    }
    if (sps == nullptr || pps == nullptr) return false;
    // The low two bits of 0xFF announce 4-byte lengths, matching put32; the low five of 0xE1
    // announce one SPS.
    out = {1, sps->p[1], sps->p[2], sps->p[3], 0xFF, 0xE1};
    out.push_back(static_cast<uint8_t>(sps->n >> 8));
    out.push_back(static_cast<uint8_t>(sps->n));
    out.insert(out.end(), sps->p, sps->p + sps->n);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(pps->n >> 8));
    out.push_back(static_cast<uint8_t>(pps->n));
    out.insert(out.end(), pps->p, pps->p + pps->n);
    return true;
}

std::vector<uint8_t> annexBParameterSets(VideoCodec codec, const uint8_t* data, size_t size) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    std::vector<uint8_t> out;
    for (const Unit& u : splitUnits(data, size)) {
        if (!isParameterSet(codec, unitType(codec, u))) continue;
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), u.p, u.p + u.n);
    }
    return out;
}

bool isAnnexB(const uint8_t* data, size_t size) {
    // The size test comes first so that data[0] is not read from an empty buffer.
    return startCodeAt(data, size, 0) || (size >= 4 && data[0] == 0 && startCodeAt(data, size, 1));
}

}  // namespace vidtools
