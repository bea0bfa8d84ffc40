/* High-availability state of this machine. */
#ifndef QUOR_HA_H
#define QUOR_HA_H

#ifdef __cplusplus
extern "C" {
#endif

#define HA_RUNNING_MARKER "/tmp/.ha.running"
#define HA_NOT_RUNNING_MARKER "/tmp/.ha.not.running"
#define HA_ACTIVE_ROLE_MARKER "/tmp/ha_role_active"

/* 1 when high availability runs, else 0; a negative answer is kept in
 * HA_NOT_RUNNING_MARKER. */
int QUORHAIsRunning(void);
/* 1 when high availability runs and this node has the active role. */
int QUORHAIsActiveRole(void);

#ifdef __cplusplus
}
#endif

#endif
