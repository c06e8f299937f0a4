// Small helpers shared by the transport tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vidlane/vidlane_session.h"

#ifndef VLS_ENCRYPTION
#error "VLS_ENCRYPTION (0 or 1) comes from tests/transport/CMakeLists.txt"
#endif

// Skips a case that needs sealed sessions when the transport is built without them.
#define VLS_SKIP_WITHOUT_ENCRYPTION(needed) \
    if ((needed) && !VLS_ENCRYPTION) GTEST_SKIP() << "the transport is built without encryption"

namespace vls_test {

// A datagram whose content encodes (tag, index) so a reader can tell which one it got.
inline std::vector<char> payload(uint32_t tag, uint32_t index, int len = 64) {
    std::vector<char> d(static_cast<size_t>(len), static_cast<char>(index * 7 + tag));
    std::memcpy(d.data(), &tag, 4);
    std::memcpy(d.data() + 4, &index, 4);
    return d;
}
inline uint32_t tag_of(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint32_t index_of(const char* p) {
    uint32_t v;
    std::memcpy(&v, p + 4, 4);
    return v;
}

inline int write_dg(int sid, const std::vector<char>& d, unsigned char ch) {
    return NEBU_Session_Write(sid, d.data(), static_cast<int>(d.size()), ch);
}

// Both ends of an in-process pair, closed at scope exit (closing twice is harmless).
struct Pair {
    int a = -1, b = -1;
    Pair() { EXPECT_EQ(vls_pair_create(&a, &b), 0); }
    ~Pair() {
        vls_close(a);
        vls_close(b);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

inline vls_stats stats_of(int sid) {
    vls_stats s{};
    EXPECT_EQ(vls_get_stats(sid, &s), 0);
    return s;
}

}  // namespace vls_test
