// Shared fixtures of the library's tests: library and channel guards, a recorder
// of the library's sleeps, session helpers and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/link.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

namespace vidlane::test {

// Initialises the library for one test and checks it ends cleanly.
class LibraryGuard {
public:
    explicit LibraryGuard(int channels = 4) { EXPECT_EQ(avInitialize(channels), channels); }
    ~LibraryGuard() { EXPECT_EQ(avDeInitialize(), 0); }
    LibraryGuard(const LibraryGuard&) = delete;
    LibraryGuard& operator=(const LibraryGuard&) = delete;
};

// Records every sleep the library makes; optionally skips them (virtual time).
class SleepRecorder {
public:
    struct Sleep {
        platform::SleepSite site;
        uint32_t ms;
    };
    explicit SleepRecorder(bool skip = false);
    ~SleepRecorder();
    SleepRecorder(const SleepRecorder&) = delete;
    SleepRecorder& operator=(const SleepRecorder&) = delete;

    // Skip (true) or really sleep (false) from now on; per site when given.
    void setSkip(bool skip) { skip_.store(skip); }
    void setSkip(platform::SleepSite site, bool skip);
    std::vector<Sleep> sleeps() const;
    int count(platform::SleepSite site) const;
    std::vector<uint32_t> durations(platform::SleepSite site) const;
    void clear();

private:
    static bool observe(platform::SleepSite site, uint32_t ms, void* self);
    mutable std::mutex mu_;
    std::vector<Sleep> sleeps_;
    std::atomic<bool> skip_;
    std::atomic<uint32_t> skipSites_{0};
};

// Two connected in-process sessions.
struct SessionPair {
    int server = -1;
    int client = -1;
    SessionPair() { EXPECT_EQ(vls_pair_create(&server, &client), 0); }
    ~SessionPair() {
        vls_close(server);
        vls_close(client);
    }
    SessionPair(const SessionPair&) = delete;
    SessionPair& operator=(const SessionPair&) = delete;
};

// A scripted session: the test plays the peer.
struct ScriptSession {
    int sid = -1;
    ScriptSession() { EXPECT_EQ(vls_script_create(&sid), 0); }
    ~ScriptSession() { vls_close(sid); }
    ScriptSession(const ScriptSession&) = delete;
    ScriptSession& operator=(const ScriptSession&) = delete;

    void inject(uint8_t ch, const std::vector<uint8_t>& pkt) const {
        ASSERT_EQ(vls_script_inject(sid, ch, pkt.data(), static_cast<int>(pkt.size())), 0);
    }
    // The next datagram the library wrote, or an empty vector after timeoutMs.
    std::vector<uint8_t> take(int timeoutMs = 2000, uint64_t* timeUs = nullptr,
                              uint8_t* ch = nullptr) const;
    int pending() const { return vls_script_written_count(sid); }
};

// Polls pred every millisecond for at most timeoutMs; true once it holds.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000);

// A server channel and a client channel of the library, logged in over a link in
// this process (pair.server carries the server channel, pair.client the client).
struct ConnectedChannels {
    Link pair;
    int serv = -1;
    int cli = -1;
    uint32_t servTag = 0;
    // Starts the server on a thread and the client here; both must succeed.
    explicit ConnectedChannels(uint8_t channel = 0, const char* account = "admin",
                               const char* password = "pw", uint32_t tag = 0x1234,
                               LinkKind kind = LinkKind::Pair);
    explicit ConnectedChannels(LinkKind kind, uint8_t channel = 0)
        : ConnectedChannels(channel, "admin", "pw", 0x1234, kind) {}
    ~ConnectedChannels();
    ConnectedChannels(const ConnectedChannels&) = delete;
    ConnectedChannels& operator=(const ConnectedChannels&) = delete;
};

// Waits at most timeoutMs for a peer process to end (killing it after that); true
// when it ended by itself with exit status 0.
bool peerSucceeded(int pid, int timeoutMs = 30000);

// Little-endian packet building for tests, independent of the library's encoder.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Bytes& u32(uint32_t v) {
        return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
    }
    Bytes& raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Bytes& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    operator std::vector<uint8_t>() const { return b; }
};

// A 24-byte header: type, opcode, version 1, frmNo, frmSize, pktIdx, frmInfoSize,
// payloadSize, reserved zero.
Bytes header(uint8_t type, uint8_t opcode, uint32_t frmNo = 0, uint32_t frmSize = 0,
             uint16_t pktIdx = 0, uint16_t frmInfoSize = 0, uint16_t payloadSize = 0);

}  // namespace vidlane::test
