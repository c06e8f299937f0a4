/* Built against an installed Vidlane: every header compiles in a C program and
 * both libraries load and work together. */
#include <stdio.h>

#include <vidlane/vidlane.h>
#include <vidlane/vidlane_session.h>
#include <vidlane/vidlane_stats.h>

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
    printf("%s\n", vidlane_strerror(AV_ER_WAIT_TIMEOUT));
    return 0;
}
