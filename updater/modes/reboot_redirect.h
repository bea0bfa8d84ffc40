/* The reboot redirect: the updater can stand in for /sbin/reboot so that the
 * next reboot becomes a power cycle (power-off with a power-on scheduled a
 * minute or two later). No step of the update run uses it. */
#ifndef UPDATER_REBOOT_REDIRECT_H
#define UPDATER_REBOOT_REDIRECT_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_REBOOT_BIN "/sbin/reboot"
#define UPDT_POWEROFF_BIN "/sbin/poweroff"
#define UPDT_HALT_BIN "/sbin/halt"
#define UPDT_HWMOND_PID_FILE "/var/run/hwmond.pid"
#define UPDT_HWMOND_NAME "hwmond"

/* 1 when the program name (argv[0]) is not "reboot" after its last "/": the
 * caller goes on as the updater. 0 when it is: the power-on is scheduled and,
 * if that worked, the appliance is powered off; the caller ends. -1 for NULL. */
int UPDTHandleRebootInvocation(const char *szArgv0);
/* Waits for the hardware daemon to end (killing it after five seconds) and
 * schedules a power-on one or two minutes from now. 0, or -1. */
int UPDTSetNextPowerOn(void);
/* Puts the updater of the current directory in the place of /sbin/reboot,
 * keeping the original as /sbin/reboot.bak (and, with /initrd, poweroff and
 * halt as copies of it). 0; -1 when a file operation fails or a saved copy is
 * already there; the exit code of a copy command that fails. On failure
 * /sbin/reboot is put back. */
int UPDTReplaceRebootBinary(void);
/* Undoes the replacement. 0; -1 when a file operation fails; the exit code of
 * a link command that fails. */
int UPDTRestoreRebootBinary(void);

#ifdef __cplusplus
}
#endif

#endif
