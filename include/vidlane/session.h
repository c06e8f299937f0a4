/* The six session-transport functions Vidlane calls. Vidlane never defines them:
 * an application links a transport library beside libvidlane that does (ours is
 * vidlane_session; see vidlane_session.h), or its own implementation giving the
 * results below. */
#ifndef VIDLANE_SESSION_H
#define VIDLANE_SESSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results Vidlane relies on. */
#define NEBU_ER_TIMEOUT (-13)           /* a read found nothing within its time-out */
#define NEBU_ER_INVALID_SID (-14)       /* unknown or closed session */
#define NEBU_ER_CLOSED_BY_REMOTE (-22)  /* the remote side closed the session */
#define NEBU_ER_REMOTE_TIMEOUT (-23)    /* the remote side fell silent */

/* Second argument of every RT call: a fixed value agreed between Vidlane and
 * the transport, so that a transport can tell Vidlane's calls apart. */
#define NEBU_RT_GUARD 0x564C5254u

/* Writes one datagram of len bytes on (SID, channel). >= 0: sent; -22, -23, -14 as
 * above; any other negative result is treated by Vidlane as sent (and lost). */
int NEBU_Session_Write(int SID, const char* buf, int len, unsigned char channel);

/* Reads one datagram into buf (capacity cap), waiting at most timeoutMs. Returns the
 * byte count, -13 when nothing arrived in time, or -22, -23, -14. */
int NEBU_Session_Read(int SID, char* buf, int cap, int timeoutMs, unsigned char channel);

/* As NEBU_Session_Read; also reports the datagram's serial number (*pPacketSN) and
 * sets *pLost to 1 when datagrams before this one were lost on the channel. */
int NEBU_Session_Read_Check_Lost(int SID, char* buf, int cap, int timeoutMs, int* pPacketSN,
                                 unsigned char* pLost, unsigned char channel);

/* Switch a channel of a session off (discarding what is buffered) and on. */
int NEBU_Session_Channel_ON(int SID, unsigned char channel);
int NEBU_Session_Channel_OFF(int SID, unsigned char channel);

/* The session's round-trip estimate in milliseconds; 0 when there is none. */
unsigned int RT(int SID, unsigned int guard);

#ifdef __cplusplus
}
#endif

#endif /* VIDLANE_SESSION_H */
