/* Minimal viewer: logs in to a camera over UDP and receives its video frames,
 * waiting for each instead of polling. */
#include <stdio.h>
#include <stdlib.h>

#include <vidlane/vidlane.h>
#include <vidlane/vidlane_session.h>
#include <vidlane/vidlane_wait.h>

int main(int argc, char** argv) {
    const char* password = getenv("CAMERA_PASSWORD");
    unsigned short port = argc > 1 ? (unsigned short)atoi(argv[1]) : 7000;
    static char frame[200000];
    char info[64];
    unsigned int frmNo, servTag = 0;
    int sid, av, rc, frames = 0, lost = 0;
    if (password == NULL || vls_udp_connect("127.0.0.1", port, 5000, &sid) != 0) {
        fprintf(stderr, "set CAMERA_PASSWORD and start the camera first\n");
        return 1;
    }
    avInitialize(1);
    av = avClientStart(sid, "viewer", password, 10, &servTag, 0);
    if (av < 0) {
        fprintf(stderr, "login: %s\n", vidlane_strerror(av));
        return 1;
    }
    printf("logged in, camera tag %u\n", servTag);
    for (;;) {
        rc = avRecvFrameData(av, frame, (int)sizeof frame, info, sizeof info, &frmNo);
        if (rc >= 0) {
            ++frames;
        } else if (rc == AV_ER_FRAME_LOST || rc == AV_ER_INCOMPLETE_FRAME) {
            ++lost;
        } else if (rc == AV_ER_NO_DATA_YET) {
            /* Sleeps until a frame is ready or the channel closes; stops after 2 s
             * without video. */
            rc = avWaitEvents(av, AV_EVENT_FRAME, 2000);
            if (rc == AV_ER_WAIT_TIMEOUT || (rc > 0 && (rc & AV_EVENT_CLOSED) != 0)) break;
        } else {
            fprintf(stderr, "receive: %s\n", vidlane_strerror(rc));
            break;
        }
    }
    printf("%d frames received, %d lost or incomplete\n", frames, lost);
    avClientStop(av);
    avDeInitialize();
    vls_close(sid);
    return 0;
}
