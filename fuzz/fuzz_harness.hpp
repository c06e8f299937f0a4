// Shared set-up of the handler fuzz targets: a channel record as a running channel
// has it (logged in or not, frames, audio and control messages queued), a transport
// whose writes are checked and discarded, and the application's reading calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/av_info.hpp"

namespace vidlane::fuzz {

// What an input chooses about the channel it is fed to. The choices are taken from
// the reserved header bytes 18 to 21, which no receiver of the original protocol examines, so every
// input is still a packet as a peer could send it. Inputs shorter than a header use the defaults
// (logged in, everything queued).
struct Options {
    bool loggedIn = true;
    bool prefillMedia = true;     // video frames and audio queued (server: audio slots)
    bool prefillCtrl = true;      // control messages received and queued
    bool readerAdvanced = false;  // the application has read a frame and an audio frame
    bool feedTwice = false;       // the packet arrives twice (a retransmission)
    bool smallLimit = false;      // receive-queue limit of 2 KB instead of 1 MB
    bool wrap = false;            // frame numbers just below the 32-bit wrap
    bool ackWaiting = false;      // a control message of ours awaits its acknowledgement
    uint8_t videoReader = 0;      // 0 both calls in turn, 1 avRecvFrameData, 2 ...2, 3 none
    bool largeFirst = false;      // read with large buffers only
    bool nullInfo = false;        // no frame-information / control-type buffer
    uint8_t credentials = 0;      // server: 0 none, 1 account and password, 2/3 callback
    bool closing = false;         // the transport reported a remote time-out meanwhile
    bool cleanAfter = false;      // client: avClientCleanBuf before reading
    uint8_t writeFailure = 0;     // 0 none; 1..4: -22, -23, -14, -1 from the nth write on
    uint8_t failFromWrite = 0;
    bool recovery = false;  // both ends agreed to chunk recovery (byte 21)
};

Options parseOptions(const uint8_t* data, size_t size);

// Initialises the library once, installs the discarding transport and skips every
// library sleep (nothing here waits for another thread).
void setUpOnce();

using Handler = int (*)(AVInfo&, const uint8_t*, size_t);

// One channel record for one input: claimed and prepared on construction,
// released on destruction, so no state carries over from one input to the next.
class Channel {
  public:
    Channel(bool server, const Options& options);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Feeds the input as one received packet of packet kind `kind`, as the receive
    // thread would: cut to 1304 bytes, nothing shorter than a header, copied into a
    // block of exactly the received length so any read past it is caught.
    void feed(Handler handler, uint8_t kind, const uint8_t* data, size_t size);
    // The application's reading calls, with small and large buffers.
    void readAll();

  private:
    void prefillClient();
    void prefillServer();
    void prefillControl();
    void readVideo();
    void readAudio();
    void readControl();

    Options o_;
    bool server_;
    int index_ = -1;
    AVInfoPtr r_;
};

// One input of a handler target: a fresh channel of the given side, the input fed
// to handler as a packet of kind `kind`, then the reading calls.
int runHandlerInput(bool server, Handler handler, uint8_t kind, const uint8_t* data, size_t size);

}  // namespace vidlane::fuzz
