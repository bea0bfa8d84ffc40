/* Hardware controller and BIOS commands (the BIOS driver's records and
 * requests are those of abi/bios.h): the command sender (BIOS driver, or the controller on
 * the second serial port where the platform has one) and the weekly power-on
 * schedule.
 *
 * On a machine without the BIOS driver, /dev/quorbios may be a regular file
 * with a state file "quorbios.sim" beside it: the requests are then answered
 * from that state (see docs/bios-stand-in.md). */
#ifndef QUOR_HW_H
#define QUOR_HW_H

#include "abi/bios.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_UART2_DEVICE "/dev/ttyS1"

/* Command codes that switch the power-on schedule on and off. */
#define QUOR_HW_CMD_SCHEDULE_ON 0x5700
#define QUOR_HW_CMD_SCHEDULE_OFF 0x5701

/* /dev/quorbios opened read-write, or -1. */
int QUORBiosOpen(void);
/* Reads the BIOS clock through fd (QUORBiosOpen). Logs nothing: 0, or -1
 * with errno set, as ioctl(2) answers. */
int QUORBiosGetClock(int fd, BIOS_RTC_TIME *pTime);
/* Sends one command: over the controller on /dev/ttyS1 where the platform's
 * supportuart2 is yes, else as BIOS_IOC_COMMAND. iLength bytes of pData (NULL
 * only with iLength 0) go with a BIOS command; the serial line gets the
 * command's bytes alone. 0 when sent, -1 on failure (a negative length, a
 * short write to the controller or a failed request included). */
int QUORHWCommandSend(int iCode, int iLength, const void *pData);
/* Hands the weekly schedule to the BIOS driver, an enabled one converted from
 * local time to UTC, then switches the schedule on or off. A count above 100
 * is taken as 100; an enabled entry with an hour above 23 or a minute above 59
 * is refused. 0 when the driver took it, -1 otherwise. */
int QUORExternalAutoPowerOnHwSet(const AUTO_POWERON_SCHEDULE *pSchedule);

#ifdef __cplusplus
}
#endif

#endif
