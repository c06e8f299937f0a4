#include "core/channel_table.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "base/trace.hpp"
#include "vidlane/vidlane.h"

namespace vidlane {

namespace {

constexpr uint32_t kStopPollMs = 40;
constexpr int kServStopRounds = 80;
constexpr int kClientStopRounds = 60;

// Guards the table's shape and its slot pointers; never held while a record's
// own locks are taken. A slot holds no record until one is needed: an empty slot
// is a free channel, so a large table costs a pointer per channel.
struct Table {
    platform::Mutex mu;
    std::vector<AVInfoPtr> records VIDLANE_GUARDED_BY(mu);
    std::atomic<int> count{0};
    std::atomic<bool> initialized{false};
};

Table& table() {
    static Table t;
    return t;
}

int findFreeLocked(const Table& t) VIDLANE_REQUIRES(t.mu) {
    for (size_t i = 0; i < t.records.size(); ++i) {
        if (!t.records[i] || t.records[i]->isFree()) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

int tableCreate(int count) {
    Table& t = table();
    platform::MutexLock guard(t.mu);
    if (t.initialized.load()) return t.count.load();
    std::vector<AVInfoPtr> records;
    try {
        records.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return AV_ER_MEM_INSUFF;
    } catch (const std::length_error&) {
        return AV_ER_MEM_INSUFF;
    }
    t.records = std::move(records);
    t.count.store(count);
    t.initialized.store(true);
    return count;
}

int tableDestroy() {
    Table& t = table();
    std::vector<std::pair<int, AVInfoPtr>> open;
    {
        platform::MutexLock guard(t.mu);
        if (!t.initialized.load()) return AV_ER_NOT_INITIALIZED;
        for (size_t i = 0; i < t.records.size(); ++i) {
            const AVInfoPtr& r = t.records[i];
            if (r && !r->isFree()) open.emplace_back(static_cast<int>(i), r);
        }
    }
    // Channels still open would leave their threads without a table: close them
    // first, as the stop calls do, all at once, so the whole teardown waits about as
    // long as one stop rather than one stop per channel.
    std::vector<AVInfo*> closing;
    closing.reserve(open.size());
    for (const auto& [index, r] : open) closing.push_back(r.get());
    waitThreadsExit(closing);
    for (const auto& [index, r] : open) _releaseAVInfo(index, r);
    std::vector<AVInfoPtr> old;
    {
        platform::MutexLock guard(t.mu);
        old.swap(t.records);
        t.count.store(0);
        t.initialized.store(false);
    }
    return 0;
}

bool tableInitialized() {
    return table().initialized.load();
}

int tableCount() {
    return table().count.load();
}

namespace {

// The table's slot for avIndex, or null when the library is not set up or the
// index is out of range.
AVInfoPtr* slotLocked(Table& t, int avIndex) VIDLANE_REQUIRES(t.mu) {
    if (!t.initialized.load() || avIndex < 0 || avIndex >= static_cast<int>(t.records.size())) {
        return nullptr;
    }
    return &t.records[static_cast<size_t>(avIndex)];
}

}  // namespace

AVInfoPtr ensureRecordAt(int avIndex) {
    Table& t = table();
    platform::MutexLock guard(t.mu);
    AVInfoPtr* slot = slotLocked(t, avIndex);
    if (slot == nullptr) return nullptr;
    // Calls on a free channel get a free record of their own (null if memory ran out).
    if (!*slot) slot->reset(new (std::nothrow) AVInfo);
    return *slot;
}

AVInfoPtr usedRecordAt(int avIndex) {
    Table& t = table();
    platform::MutexLock guard(t.mu);
    AVInfoPtr* slot = slotLocked(t, avIndex);
    if (slot == nullptr || !*slot || (*slot)->isFree()) return nullptr;
    return *slot;
}

int _allocFreeAVIndex() {
    Table& t = table();
    platform::MutexLock guard(t.mu);
    return findFreeLocked(t);
}

void _resetAVInfo(AVInfo& r) {
    r.m_nSID.store(-1);
    r.m_retResult.store(-1);
    r.m_nDelay.store(0);
    r.m_pFrameQueue.reset(std::shared_ptr<PacketQueue>(PacketQueue_Create()));
    r.m_pIOCtrlQueue = PacketQueue_Create();
    __Audio_Clear_Slots(r);
}

int claimRecord(int SID, uint8_t channel, bool server, AVInfoPtr* out) {
    // The fresh record is prepared before the table lock is taken: its reset takes
    // the record's own locks, and no operation holds two locks.
    AVInfoPtr fresh;
    try {
        fresh = std::make_shared<AVInfo>();
    } catch (const std::bad_alloc&) {
        return AV_ER_MEM_INSUFF;
    }
    _resetAVInfo(*fresh);
    fresh->m_bServer.store(server ? 1 : 0);
    fresh->m_nChannel.store(channel);

    Table& t = table();
    platform::MutexLock guard(t.mu);
    if (!t.initialized.load()) return AV_ER_NOT_INITIALIZED;
    const int index = findFreeLocked(t);
    TraceHook(0, "[avServStart] _allocFreeAVIndex ret=%d\n", index);
    if (index < 0) return AV_ER_NO_FREE_CHANNEL;
    fresh->m_nAVIndex.store(static_cast<uint16_t>(index));
    fresh->m_nSID.store(SID, std::memory_order_release);
    t.records[static_cast<size_t>(index)] = fresh;
    *out = std::move(fresh);
    return index;
}

void waitRecvThreadExit(AVInfo& r, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        platform::sleepMs(platform::SleepSite::StopWait, kStopPollMs);
        if (AVInfo::isSet(r.m_bSureExitThread)) return;
    }
}

namespace {

int stopRounds(const AVInfo& r) {
    return r.isServer() ? kServStopRounds : kClientStopRounds;
}

bool threadsEnded(const AVInfo& r) {
    return AVInfo::isSet(r.m_bSureExitThread) &&
           (!r.isServer() || AVInfo::isSet(r.m_bSendThreadExited));
}

}  // namespace

void waitThreadsExit(const std::vector<AVInfo*>& records) {
    int rounds = 0;
    for (AVInfo* r : records) {
        r->setExit();
        if (r->isServer() && r->m_nSendThreadId.load() == 0) r->m_bSendThreadExited.store(1);
        rounds = std::max(rounds, stopRounds(*r));
    }
    for (int i = 1; i <= rounds; ++i) {
        platform::sleepMs(platform::SleepSite::StopWait, kStopPollMs);
        // A record is done once its threads have ended or its own bound is spent.
        const bool allDone = std::all_of(records.begin(), records.end(), [i](const AVInfo* r) {
            return threadsEnded(*r) || i >= stopRounds(*r);
        });
        if (allDone) return;
    }
}

void _waitAVThreadExit(AVInfo& r) {
    waitThreadsExit({&r});
}

void _releaseAVInfo(int avIndex, const AVInfoPtr& r) {
    // Waits in progress end with the channel, and its descriptor closes now.
    eventsOnRelease(r->m_events);
    AVInfoPtr released;
    {
        Table& t = table();
        platform::MutexLock guard(t.mu);
        if (avIndex < 0 || avIndex >= static_cast<int>(t.records.size())) return;
        AVInfoPtr& slot = t.records[static_cast<size_t>(avIndex)];
        if (slot != r) return;
        released = std::move(slot);
    }
    // A late thread keeps the old record (and frees it when it lets go); with its
    // session cleared, anything it still sends fails instead of reaching the next
    // channel on that session.
    released->m_nSID.store(-1, std::memory_order_release);
}

int channelClosingCode(const AVInfo& r) {
    if (AVInfo::isSet(r.m_bExit)) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    if (AVInfo::isSet(r.m_bRemoteTimeout)) return AV_ER_REMOTE_TIMEOUT;
    if (AVInfo::isSet(r.m_bInvalidSID)) return AV_ER_SESSION_INVALID;
    return 0;
}

int _checkAVClientStoped(AVInfo& r) {
    const int code = channelClosingCode(r);
    if (code != 0) r.m_pFrameQueue.reset(nullptr);
    return code;
}

AVInfoPtr findBySession(int SID, uint8_t channel) {
    Table& t = table();
    platform::MutexLock guard(t.mu);
    if (!t.initialized.load()) return nullptr;
    for (const AVInfoPtr& r : t.records) {
        if (r && r->m_nSID.load() == SID && r->m_nChannel.load() == channel) return r;
    }
    return nullptr;
}

void stopChannel(int avIndex, const AVInfoPtr& r) {
    _waitAVThreadExit(*r);
    _releaseAVInfo(avIndex, r);
}

}  // namespace vidlane
