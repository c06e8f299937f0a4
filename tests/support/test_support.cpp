/*
 * Notes the library's sleeps and can skip them, polls for conditions, logs a client and a server
 * in over a session pair, reaps peer processes and builds packet headers. SleepRecorder is hooked
 * in as the sleep observer for its lifetime, and a mutex guards its list because observed threads
 * may add to it while a test reads. peerSucceeded() relies on waitFor() for its time limit.
 */
#include "support/test_support.hpp"

#include <signal.h>
#include <sys/wait.h>

namespace vidlane::test {

SleepRecorder::SleepRecorder(bool skip) : skip_(skip) {
    platform::setSleepObserver(&SleepRecorder::observe, this);
}

SleepRecorder::~SleepRecorder() { platform::setSleepObserver(nullptr, nullptr); }

void SleepRecorder::setSkip(platform::SleepSite site, bool skip) {
    // One bit per site, so site values must stay below 32; value 3 gives the mask 8.
    const uint32_t bit = 1u << static_cast<unsigned>(site);
    if (skip) {
        skipSites_.fetch_or(bit);
    } else {
        skipSites_.fetch_and(~bit);
    }
}

bool SleepRecorder::observe(platform::SleepSite site, uint32_t ms, void* self) {
    auto* rec = static_cast<SleepRecorder*>(self);
    {
        std::lock_guard<std::mutex> lock(rec->mu_);
        // Noted before the choice below, so skipped sleeps are listed too; the lock is released
        // before the yield.
        rec->sleeps_.push_back({site, ms});
    }
    const bool skipSite = (rec->skipSites_.load() & (1u << static_cast<unsigned>(site))) != 0;
    if (rec->skip_.load() || skipSite) {
        // Virtual time still lets other threads run between polls.
        std::this_thread::yield();
        return false;
    }
    return true;
}

std::vector<SleepRecorder::Sleep> SleepRecorder::sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
}

int SleepRecorder::count(platform::SleepSite site) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const Sleep& s : sleeps_) n += s.site == site ? 1 : 0;
    return n;
}

std::vector<uint32_t> SleepRecorder::durations(platform::SleepSite site) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint32_t> out;
    for (const Sleep& s : sleeps_) {
        if (s.site == site) out.push_back(s.ms);
    }
    return out;
}

void SleepRecorder::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.clear();
}

std::vector<uint8_t> ScriptSession::take(int timeoutMs, uint64_t* timeUs, uint8_t* ch) const {
    std::vector<uint8_t> buf(2048);
    unsigned char channel = 0;
    const int n = vls_script_take_written(sid, &channel, buf.data(), static_cast<int>(buf.size()),
                                          timeUs, timeoutMs);
    // A negative result becomes an empty vector and leaves *ch as it was.
    if (n < 0) return {};
    if (ch != nullptr) *ch = channel;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a condition met during the final nap; with a timeoutMs of 0 it is the
    // only one.
    return pred();
}

ConnectedChannels::ConnectedChannels(uint8_t channel, const char* account, const char* password,
                                     uint32_t tag, LinkKind kind)
    : pair(kind) {
    // The server start gets its own thread so that the two logins can overlap; serv is checked
    // only after the join.
    std::thread server([&] { serv = avServStart(pair.server, account, password, 10, tag, channel); });
    cli = avClientStart(pair.client, account, password, 10, &servTag, channel);
    server.join();
    EXPECT_GE(serv, 0);
    EXPECT_GE(cli, 0);
    EXPECT_EQ(servTag, tag);
}

ConnectedChannels::~ConnectedChannels() {
    if (cli >= 0) avClientStop(cli);
    if (serv >= 0) avServStop(serv);
}

bool peerSucceeded(int pid, int timeoutMs) {
    // waitpid() and kill() take 0 and negative numbers as groups of processes, so these must not
    // get through.
    if (pid <= 0) return false;
    int status = -1;
    // WNOHANG gives 0 while the process runs and its pid once it has ended, which also reaps it;
    // pid must therefore be a child not reaped before.
    const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "peer process " << pid << " did not end";
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fields take 18 bytes and the six zeros bring the header to 24.
Bytes header(uint8_t type, uint8_t opcode, uint32_t frmNo, uint32_t frmSize, uint16_t pktIdx,
             uint16_t frmInfoSize, uint16_t payloadSize) {
    Bytes b;
    b.u8(type).u8(opcode).u16(1).u32(frmNo).u32(frmSize).u16(pktIdx).u16(frmInfoSize).u16(
        payloadSize);
    b.zeros(6);
    return b;
}

}  // namespace vidlane::test
