// The registry of live sessions: a table of SIDs, in shards.
#include "registry.hpp"

#include <unordered_map>

namespace vls {

namespace {

// Sharded so that the two ends of a busy pair (consecutive SIDs) use
// different locks.
constexpr int kShards = 64;
struct Shard {
    Mutex m;  // guards the shard's map
    std::unordered_map<int, SessionPtr> map VLS_GUARDED_BY(m);
};
// The shards, made once.
Shard* shards() {
    static auto* s = new Shard[kShards];  // outlives static destructors
    return s;
}
// The shard that holds the SID.
Shard& shard_of(int sid) {
    return shards()[static_cast<unsigned>(sid) % kShards];
}
std::atomic<int> g_next_id{1};

}  // namespace

int next_id() {
    return g_next_id.fetch_add(1, std::memory_order_relaxed);
}

int register_session(const SessionPtr& s) {
    s->sid = next_id();
    Shard& sh = shard_of(s->sid);
    Lock lk(sh.m);
    sh.map.emplace(s->sid, s);
    return s->sid;
}

SessionPtr find_session(int sid) {
    Shard& sh = shard_of(sid);
    Lock lk(sh.m);
    auto it = sh.map.find(sid);
    return it == sh.map.end() ? nullptr : it->second;
}

SessionPtr unregister_session(int sid) {
    Shard& sh = shard_of(sid);
    Lock lk(sh.m);
    auto it = sh.map.find(sid);
    if (it == sh.map.end()) return nullptr;
    SessionPtr s = std::move(it->second);
    sh.map.erase(it);
    return s;
}

}  // namespace vls
