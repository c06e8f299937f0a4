// What the three programs share beyond the wire: Ctrl-C, the fault-injection and
// recovery options of their command lines, and addresses as they print them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace vidtools {

// Set by SIGINT / SIGTERM; a second signal ends the process at once.
extern std::atomic<bool> g_stop;
void installStopHandlers();

// True when host (as vls_udp_listener_open takes it) binds loopback addresses only.
bool loopbackOnly(const std::string& host);

struct FaultOptions {
    double lossPct = 0;
    double dupPct = 0;
    double reorderPct = 0;
    int delayMs = 0;
    uint64_t seed = 1;
    int outageMs = 0;        // one outage: nothing is sent for this long ...
    double outageAtSec = 2;  // ... this long after the faults are applied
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

}  // namespace vidtools
