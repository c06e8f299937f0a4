// Small pieces the three programs share: clocks, Ctrl-C, credentials, fault flags
// and the control messages between camera and viewer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace vidtools {

// Application control messages (types from 256 up belong to applications).
constexpr uint32_t kCtrlKeyFrameRequest = 0x1000;  // viewer -> camera, no data
constexpr uint32_t kCtrlEndOfStream = 0x1001;      // camera -> viewer: u32 video, u32 audio frames
constexpr uint32_t kCtrlBusy = 0x1002;             // camera -> viewer: u32 viewers served, then it closes
constexpr uint32_t kCtrlStreamDesc = 0x1003;       // camera -> viewer: the stream description
constexpr uint32_t kCtrlFrameSize = 0x1004;        // camera -> viewer: u32 bytes of a frame to come

int64_t steadyUs();
int64_t wallUs();
// Sleeps until the steady clock reads untilUs, in short steps so that a stop
// request ends it early. False when stopped.
bool sleepUntil(int64_t untilUs, const std::atomic<bool>& stop);

// Set by SIGINT / SIGTERM; a second signal ends the process at once.
extern std::atomic<bool> g_stop;
void installStopHandlers();

// The password from --password or the first line of --password-file; checks the
// login field limits. Never echoes the password, not even in errors.
bool resolveCredentials(const std::string& account, std::string& password,
                        const std::string& passwordFile, std::string& err);

// A transport passphrase read from a file, wiped from memory when it goes.
class Passphrase {
public:
    Passphrase() = default;
    Passphrase(const Passphrase&) = delete;
    Passphrase& operator=(const Passphrase&) = delete;
    ~Passphrase() { wipe(); }
    // Reads FILE whole and drops one trailing newline ("\n" or "\r\n"). Refuses a
    // file that cannot be read, a passphrase the transport would refuse (under 10
    // or over 1024 bytes) and one with a NUL byte. err never holds the passphrase.
    bool load(const std::string& path, std::string& err);
    // Null when there is none: the session is not encrypted.
    const char* get() const { return size_ > 0 ? buf_ : nullptr; }
    void wipe();

private:
    static constexpr size_t kMax = 1024;
    char buf_[kMax + 3] = {};  // a 1024-byte passphrase, "\r\n" and the NUL
    size_t size_ = 0;
};

// True when host (as vls_udp_listener_open takes it) binds loopback addresses only.
bool loopbackOnly(const std::string& host);

struct FaultOptions {
    double lossPct = 0;
    double dupPct = 0;
    double reorderPct = 0;
    int delayMs = 0;
    uint64_t seed = 1;
    int outageMs = 0;         // one outage: nothing is sent for this long ...
    double outageAtSec = 2;   // ... this long after the faults are applied
    bool any() const {
        return lossPct > 0 || dupPct > 0 || reorderPct > 0 || delayMs > 0 || outageMs > 0;
    }
};
void addFaultOptions(CLI::App& app, FaultOptions& f);
// --no-recovery: channels started by this program do not use chunk recovery.
void addRecoveryFlag(CLI::App& app);
// Applies f to what sid writes; prints an error and returns false on failure.
bool applyFaults(int sid, const FaultOptions& f, uint64_t seedSalt);

// "host:port", with an IPv6 address in brackets.
std::string hostPort(const std::string& host, unsigned port);

// "AV_ER_FRAME_LOST (frame lost)", or the transport's code for other values.
std::string resultText(int code);

}  // namespace vidtools
