/*
 * Counts the process's users of the library under one mutex: avInitialize runs on the step from 0
 * to 1 users, avDeInitialize on the step from 1 to 0. The other functions prepare a login or a
 * session and leave that count alone. A failure comes back as false, with its text in err.
 */
#include "library.hpp"

#include <mutex>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"
#include "wire/util.hpp"

namespace vidgst {

namespace {
std::mutex g_libMu;
int g_libUsers = 0;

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
    // Reached only after success, so a failed start leaves the count at 0 and the next caller
    // tries again.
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
    // Percent to fraction: 2.5 becomes 0.025.
    f.loss = lossPct / 100.0;
    if (const int rc = vls_set_faults(sid, &f); rc < 0) {
        err = "cannot set up loss injection: " + vidtools::resultText(rc);
        return false;
    }
    return true;
}

}  // namespace vidgst
