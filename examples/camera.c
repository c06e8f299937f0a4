/* Minimal camera: serves one viewer over UDP and sends 100 video frames. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vidlane/vidlane.h>
#include <vidlane/vidlane_session.h>

int main(int argc, char** argv) {
    const char* password = getenv("CAMERA_PASSWORD"); /* never built in */
    /* The first argument replaces the default port. The cast keeps the low 16 bits, so 8000 stays
       as it is. */
    unsigned short port = argc > 1 ? (unsigned short)atoi(argv[1]) : 7000;
    int listener, sid, av, i, rc;
    unsigned short bound;
    /* Static storage keeps the 50000 bytes off the stack. */
    static char frame[50000];
    if (password == NULL) {
        fprintf(stderr, "set CAMERA_PASSWORD\n");
        return 2;
    }
    /* The || runs the accept only after the listener has opened, so listener is set before it is
       read. */
    if (vls_udp_listener_open("127.0.0.1", port, &listener, &bound) != 0 ||
        vls_udp_accept(listener, 30000, &sid) != 0) {
        fprintf(stderr, "no viewer on port %u\n", port);
        return 1;
    }
    avInitialize(1);
    av = avServStart(sid, "viewer", password, 30, 42, 0);
    if (av < 0) {
        fprintf(stderr, "login: %s\n", vidlane_strerror(av));
        return 1;
    }
    for (i = 0; i < 100; ++i) {
        /* The letter follows the frame number: 0 gives 'A', 25 gives 'Z' and 26 gives 'A' again. */
        memset(frame, 'A' + i % 26, sizeof frame);
        rc = avSendFrameData(av, frame, (int)sizeof frame, &i, (int)sizeof i);
        /* AV_ER_EXCEED_MAX_ALARM alone does not end the stream; the loop moves on to the next
           frame. */
        if (rc < 0 && rc != AV_ER_EXCEED_MAX_ALARM) {
            fprintf(stderr, "frame %d: %s\n", i, vidlane_strerror(rc));
            break;
        }
        usleep(33000); /* about 30 frames a second */
    }
    sleep(1); /* let the send thread drain its queue */
    avServStop(av);
    avDeInitialize();
    vls_close(sid);
    vls_udp_listener_close(listener);
    return 0;
}
