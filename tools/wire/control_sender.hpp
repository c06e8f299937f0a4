// Sends control messages from a thread of its own: avSendIOCtrl waits for the
// acknowledgement, which must not hold up the receiving loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vidtools {

class ControlSender {
  public:
    explicit ControlSender(int avIndex);
    ~ControlSender();
    ControlSender(const ControlSender&) = delete;
    ControlSender& operator=(const ControlSender&) = delete;

    // A key-frame request for a loss at frame frmNo: a key frame after it is
    // needed. One already waiting takes the later frame number instead. True when
    // a request was added.
    bool requestKeyFrame(uint32_t frmNo);
    void send(uint32_t type, std::vector<uint8_t> data);
    // Gives up what is pending and ends the thread.
    void stop();

  private:
    struct Message {
        uint32_t type;
        std::vector<uint8_t> data;
    };
    void loop();

    int idx_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
    bool keyQueued_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vidtools
