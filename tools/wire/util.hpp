// Small pieces every camera and viewer of ours shares, the GStreamer elements
// included: clocks, credentials and result texts. What only the programs need is
// in common/program.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vidtools {

int64_t steadyUs();
int64_t wallUs();
// Sleeps until the steady clock reads untilUs, in short steps so that a stop
// request ends it early. False when stopped.
bool sleepUntil(int64_t untilUs, const std::atomic<bool>& stop);

// Runs call, which blocks (a login), on this thread; while it runs, abort is
// called once quit is set, looked at every 50 ms. call's result.
int runAbortable(const std::function<int()>& call, const std::function<void()>& abort,
                 const std::atomic<bool>& quit);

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

// "AV_ER_FRAME_LOST (frame lost)", or the transport's code for other values.
std::string resultText(int code);

}  // namespace vidtools
