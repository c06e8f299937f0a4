/* Built against an installed Vidlane: every header compiles in a C program and
 * both libraries load and work together. */
#include <stdio.h>
#include <vidlane/vidlane.h>
#include <vidlane/vidlane_session.h>
#include <vidlane/vidlane_stats.h>

#ifndef VIDLANE_EXPECT_ENCRYPTION
#error "VIDLANE_EXPECT_ENCRYPTION: 1 when the transport was built with encryption, else 0"
#endif

#define CHECK(cond)                                       \
    do {                                                  \
        if (!(cond)) {                                    \
            fprintf(stderr, "check failed: %s\n", #cond); \
            return 1;                                     \
        }                                                 \
    } while (0)

int main(void) {
    int a = -1, b = -1;
    AVChannelStats stats;
    CHECK(avGetAVApiVer() == VIDLANE_API_VERSION);
    CHECK(avInitialize(2) == 2);
    CHECK(vls_pair_create(&a, &b) == 0);
    /* No viewer logs in: the server start gives up after its one-second wait,
     * having run its receive thread over the transport. */
    CHECK(avServStart(a, NULL, NULL, 1, 7, 0) == AV_ER_WAIT_TIMEOUT);
    stats.size = sizeof stats;
    CHECK(avGetChannelStats(0, &stats) == AV_ER_INVALID_ARG);
    CHECK(avDeInitialize() == 0);
    CHECK(vls_close(a) == 0 && vls_close(b) == 0);
    {
        /* Without encryption built in, a passphrase is refused: no listener opens. */
        vls_udp_options o;
        int listener = -1, r;
        vls_udp_options_init(&o);
        o.passphrase = "a passphrase for the install check";
        o.kdf_ops = 1;
        o.kdf_mem_kib = 8;
        r = vls_udp_listener_open_opts("127.0.0.1", 0, &o, &listener, NULL);
#if VIDLANE_EXPECT_ENCRYPTION
        CHECK(r == 0 && vls_udp_listener_close(listener) == 0);
#else
        CHECK(r == VLS_ER_NO_ENCRYPTION && listener == -1);
#endif
        printf("passphrase: %s; ", r == 0 ? "sealed listener opened" : vls_strerror(r));
    }
    printf("%s\n", vidlane_strerror(AV_ER_WAIT_TIMEOUT));
    return 0;
}
