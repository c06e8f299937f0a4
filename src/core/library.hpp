// Library-wide state: the queue limits and the server-started flag. The channel
// table lives in core/channel_table.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/wire.hpp"
#include "queue/packet_queue.hpp"

namespace vidlane {

constexpr uint32_t kDefaultServMaxBuf = 2048u * 1024u;
constexpr uint32_t kDefaultClientMaxBuf = 1024u * 1024u;

struct LibraryState {
    std::atomic<uint8_t> serverStarted{0};                     // never cleared once set
    std::atomic<uint32_t> servMaxBuf{kDefaultServMaxBuf};      // server send-queue limit
    std::atomic<uint32_t> clientMaxBuf{kDefaultClientMaxBuf};  // receive-queue limit
};

LibraryState& lib();

// The alarm threshold of the server send queue: 125 % of the limit, without
// overflow for any limit.
inline uint64_t servAlarmThreshold(uint32_t limit) {
    return static_cast<uint64_t>(limit) * 100u / 80u;
}

// The receive limit applied to a queue's charge, its payload plus kNodeCharge per
// packet, so that what a queue holds stays near the limit whatever the packet
// sizes. Scaled so that limit / 1024 full 1024-byte packets still fit, as when
// only payload counted.
inline uint64_t receiveChargeLimit(uint32_t limit) {
    return static_cast<uint64_t>(limit) * (kChunkSize + kNodeCharge) / kChunkSize;
}

// True when q may take no more received packets.
inline bool atReceiveLimit(uint64_t charge) {
    return charge >= receiveChargeLimit(lib().clientMaxBuf.load(std::memory_order_relaxed));
}

// avInitialize: creates the channel table (at least one record); its count.
int initialize(int count);
// avDeInitialize: forgets pending recovery choices, closes every channel, frees the table.
int deInitialize();
// avServSetMaxBufSize / avClientSetMaxBufSize: sets the queue limit; the limit in bytes.
int servSetMaxBufSize(int kilobytes);
int clientSetMaxBufSize(int kilobytes);

}  // namespace vidlane
