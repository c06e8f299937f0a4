/* Drives the public C interface exactly as a C application would: the header
 * alone, the shared library and the transport beside it. */
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_stats.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_wait.h"

/* Takes one server channel and one client channel through their whole life: constants and error
   names, initialising, login over a session pair, recovery and statistics settings, one frame
   waited for by descriptor and by call, then teardown. The server start runs on a helper thread
   and main plays the client. A failed check only adds to this counter, so the later steps still
   run, and the final count decides the exit status. The waiting checks depend on their order: the
   queue must be empty before the send, and the single read must empty it again. */
static int failures = 0;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,     \
                    __LINE__, #cond);                                  \
            ++failures;                                                \
        }                                                              \
    } while (0)

struct server_args {
    int sid;
    int result;
};

/* Needs its own thread because the start waits for a login that main performs meanwhile. The
   result comes back through the struct, which main reads only after the join. */
static void* run_server(void* p) {
    struct server_args* a = (struct server_args*)p;
    a->result = avServStart(a->sid, "viewer", "s3cret", 5, 0xC0FFEEu, 7);
    return NULL;
}

int main(void) {
    int serverSid = -1;
    int clientSid = -1;
    struct server_args args;
    pthread_t server;
    uint32_t servTag = 0;
    int client;
    char frame[3000];
    char got[4096];
    uint32_t frmNo = 0;
    struct pollfd pfd;

    CHECK(avGetAVApiVer() == 16974080);
    CHECK(AV_ER_INVALID_ARG == -20000 && AV_ER_IOCTRL_ABORTED == -20022);
    CHECK(strcmp(vidlane_result_name(AV_ER_FRAME_LOST), "AV_ER_FRAME_LOST") == 0);
    /* A transport result the library hands on has a name and a message too. */
    CHECK(strcmp(vidlane_result_name(NEBU_ER_CLOSED_BY_REMOTE), "NEBU_ER_CLOSED_BY_REMOTE") == 0);
    CHECK(strcmp(vidlane_strerror(NEBU_ER_CLOSED_BY_REMOTE), "unknown result") != 0);
    CHECK(avDeInitialize() == AV_ER_NOT_INITIALIZED);
    CHECK(avInitialize(2) == 2);

    CHECK(vls_pair_create(&serverSid, &clientSid) == 0);
    args.sid = serverSid;
    args.result = -1;
    CHECK(pthread_create(&server, NULL, run_server, &args) == 0);
    client = avClientStart(clientSid, "viewer", "s3cret", 5, &servTag, 7);
    pthread_join(server, NULL);
    CHECK(client >= 0);
    CHECK(args.result >= 0);
    CHECK(servTag == 0xC0FFEEu);
    {
        int enabled = -1;
        int agreed = -1;
        unsigned int budget = 0;
        AVChannelStats st;
        CHECK(avGetChannelRecovery(client, &enabled, &agreed) == 0);
        CHECK(enabled == 1 && agreed == 1);
        CHECK(avSetLatencyBudget(client, 80) == 0);
        CHECK(avGetLatencyBudget(client, &budget) == 0 && budget == 80);
        CHECK(avSetLatencyBudget(client, 2001) == AV_ER_INVALID_ARG);
        CHECK(avSetChannelRecovery(client, 2) == AV_ER_INVALID_ARG);
        CHECK(avGetChannelRecovery(-1, NULL, NULL) == AV_ER_INVALID_ARG);
        CHECK(avPresetChannelRecovery(-1, 0, 0) == AV_ER_INVALID_ARG);
        CHECK(avPresetChannelRecovery(clientSid, 9, 2) == AV_ER_INVALID_ARG);
        CHECK(avPresetChannelRecovery(clientSid, 9, 0) == 0);
        CHECK(avPresetChannelRecovery(clientSid, 9, -1) == 0);
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        CHECK(avGetChannelStats(client, &st) == 0 && st.size == sizeof st);
        CHECK(st.version == VIDLANE_STATS_VERSION && st.chunksRequested == 0);
    }

    /* A paced frame wakes a viewer waiting on the descriptor and in the call. */
    CHECK(avServSetSendRate(args.result, 1250000u, 0) == 0);
    CHECK(avWaitEvents(client, AV_EVENT_FRAME, 0) == AV_ER_WAIT_TIMEOUT);
    pfd.fd = avGetEventFd(client, AV_EVENT_FRAME);
    pfd.events = POLLIN;
    CHECK(pfd.fd >= 0);
    memset(frame, 0x5A, sizeof frame);
    CHECK(avSendFrameData(args.result, frame, (int)sizeof frame, NULL, 0) == 0);
    CHECK(poll(&pfd, 1, 10000) == 1);
    CHECK((avWaitEvents(client, AV_EVENT_FRAME | AV_EVENT_AUDIO, 10000) & AV_EVENT_FRAME) != 0);
    CHECK(avRecvFrameData(client, got, (int)sizeof got, NULL, 0, &frmNo) == (int)sizeof frame);
    CHECK(avWaitEvents(client, AV_EVENT_FRAME, 0) == AV_ER_WAIT_TIMEOUT);
    CHECK(poll(&pfd, 1, 0) == 0);
    CHECK(avWaitEvents(client, 0x40u, 0) == AV_ER_INVALID_ARG);

    avClientStop(client);
    avServStop(args.result);
    CHECK(avDeInitialize() == 0);
    vls_close(serverSid);
    vls_close(clientSid);

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("c_api: all checks passed\n");
    return 0;
}
