#include "library.hpp"

#include <mutex>

#include "common/util.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

namespace vidgst {

namespace {
std::mutex g_libMu;
int g_libUsers = 0;

struct Unit {
    const uint8_t* p;
    size_t n;
};

bool startCodeAt(const uint8_t* d, size_t size, size_t k) {
    return k + 3 <= size && d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1;
}

std::vector<Unit> splitUnits(const uint8_t* d, size_t size) {
    std::vector<Unit> units;
    size_t i = 0;
    while (i < size && !startCodeAt(d, size, i)) ++i;
    while (i < size) {
        const size_t begin = i + 3;
        size_t j = begin;
        while (j < size && !startCodeAt(d, size, j)) ++j;
        size_t end = j;
        while (end > begin && d[end - 1] == 0 && j < size) --end;
        if (end > begin) units.push_back({d + begin, end - begin});
        i = j;
    }
    return units;
}

int unitType(vidtools::VideoCodec codec, const Unit& u) {
    return codec == vidtools::VideoCodec::H265 ? (u.p[0] >> 1) & 0x3F : u.p[0] & 0x1F;
}

bool isParameterSet(vidtools::VideoCodec codec, int type) {
    return codec == vidtools::VideoCodec::H265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

void putUnit(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), p, p + n);
}
}  // namespace

bool acquireLibrary(std::string& err) {
    std::lock_guard<std::mutex> lock(g_libMu);
    if (g_libUsers == 0) {
        const int rc = avInitialize(kLibraryChannels);
        if (rc < 0) {
            err = "cannot initialise the library: " + vidtools::resultText(rc);
            return false;
        }
    }
    ++g_libUsers;
    return true;
}

void releaseLibrary() {
    std::lock_guard<std::mutex> lock(g_libMu);
    if (g_libUsers > 0 && --g_libUsers == 0) avDeInitialize();
}

bool resolvePassword(const std::string& account, const std::string& password,
                     const std::string& passwordFile, std::string& out, std::string& err) {
    if (!password.empty() && !passwordFile.empty()) {
        err = "set either password or password-file, not both";
        return false;
    }
    if (password.empty() && passwordFile.empty()) {
        err = "a password is needed: set password or password-file (there is no default)";
        return false;
    }
    out = password;
    return vidtools::resolveCredentials(account, out, passwordFile, err);
}

bool applyLoss(int sid, double lossPct, uint64_t seed, std::string& err) {
    if (lossPct <= 0) return true;
    vls_faults f{};
    f.seed = seed;
    f.loss = lossPct / 100.0;
    if (const int rc = vls_set_faults(sid, &f); rc < 0) {
        err = "cannot set up loss injection: " + vidtools::resultText(rc);
        return false;
    }
    return true;
}

std::vector<uint8_t> annexBParameterSets(vidtools::VideoCodec codec, const uint8_t* data,
                                         size_t size) {
    std::vector<uint8_t> out;
    for (const Unit& u : splitUnits(data, size)) {
        if (isParameterSet(codec, unitType(codec, u))) putUnit(out, u.p, u.n);
    }
    return out;
}

bool isAnnexB(const uint8_t* data, size_t size) {
    return startCodeAt(data, size, 0) || (size >= 4 && data[0] == 0 && startCodeAt(data, size, 1));
}

}  // namespace vidgst
