#include "wire/util.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"

namespace vidtools {

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool sleepUntil(int64_t untilUs, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load()) return false;
        const int64_t left = untilUs - steadyUs();
        if (left <= 0) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(left, 20000)));
    }
}

int runAbortable(const std::function<int()>& call, const std::function<void()>& abort,
                 const std::atomic<bool>& quit) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            if (quit.load()) {
                abort();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int result = call();
    done.store(true);
    watcher.join();
    return result;
}

bool resolveCredentials(const std::string& account, std::string& password,
                        const std::string& passwordFile, std::string& err) {
    if (!passwordFile.empty()) {
        if (!password.empty()) {
            err = "give either --password or --password-file, not both";
            return false;
        }
        std::ifstream in(passwordFile);
        if (!in || !std::getline(in, password)) {
            err = "cannot read a password from " + passwordFile;
            return false;
        }
        if (!password.empty() && password.back() == '\r') password.pop_back();
    }
    if (password.empty()) {
        err = "a password is needed: --password or --password-file (there is no default)";
        return false;
    }
    if (password.size() > 15) {
        err = "the password is longer than 15 characters, the most a login carries";
        return false;
    }
    if (account.empty() || account.size() > 15) {
        err = "the account must have 1 to 15 characters";
        return false;
    }
    return true;
}

void Passphrase::wipe() {
    explicit_bzero(buf_, sizeof buf_);
    size_ = 0;
}

bool Passphrase::load(const std::string& path, std::string& err) {
    wipe();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot read the passphrase file " + path + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than the longest file taken shows that it is too long.
    size_t n = 0;
    bool readFailed = false;
    while (n < sizeof buf_) {
        const ssize_t r = ::read(fd, buf_ + n, sizeof buf_ - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            readFailed = true;
            err = "cannot read the passphrase file " + path + ": " + std::strerror(errno);
        }
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    ::close(fd);
    if (!readFailed && n == sizeof buf_) {
        err = "the passphrase in " + path + " is longer than " + std::to_string(kMax) + " bytes";
        readFailed = true;
    }
    if (!readFailed && n > 0 && buf_[n - 1] == '\n') {
        --n;
        if (n > 0 && buf_[n - 1] == '\r') --n;
    }
    if (!readFailed && std::memchr(buf_, '\0', n) != nullptr) {
        err = "the passphrase in " + path + " holds a NUL byte";
        readFailed = true;
    } else if (!readFailed && n < 10) {
        err = "the passphrase in " + path + " is too short: it needs at least 10 bytes (" +
              std::to_string(n) + " found)";
        readFailed = true;
    } else if (!readFailed && n > kMax) {
        err = "the passphrase in " + path + " is longer than " + std::to_string(kMax) + " bytes";
        readFailed = true;
    }
    if (readFailed) {
        wipe();
        return false;
    }
    explicit_bzero(buf_ + n, sizeof buf_ - n);
    size_ = n;
    return true;
}

std::string resultText(int code) {
    const char* name = vidlane_result_name(code);
    if (*name != '\0') return std::string(name) + " (" + vidlane_strerror(code) + ")";
    if (const char* t = vls_strerror(code); *t != '\0')
        return std::string(t) + " (" + std::to_string(code) + ")";
    return "result " + std::to_string(code);
}

}  // namespace vidtools
