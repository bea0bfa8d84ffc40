/* Hardware controller and BIOS commands: the records and requests of the BIOS
 * driver /dev/quorbios, the command sender (BIOS driver, or the controller on
 * the second serial port where the platform has one) and the weekly power-on
 * schedule.
 *
 * On a machine without the BIOS driver, /dev/quorbios may be a regular file
 * with a state file "quorbios.sim" beside it: the requests are then answered
 * from that state (see docs/bios-stand-in.md). */
#ifndef QUOR_HW_H
#define QUOR_HW_H

#include <stdint.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_BIOS_DEVICE "/dev/quorbios"
#define QUOR_UART2_DEVICE "/dev/ttyS1"

#define AUTO_POWERON_MAX_ENTRIES 100
#define BIOS_COMMAND_DATA_SIZE 128

/* Weekday bits of a power-on entry: bit 0 Sunday ... bit 6 Saturday. */
#define AUTO_POWERON_EVERY_DAY 0x7F

/* One power-on time, three bytes packed. */
typedef struct {
    unsigned char ucMinute;      /* 0-59 */
    unsigned char ucHour;        /* 0-23 */
    unsigned char ucWeekdayMask; /* bit 0 Sunday ... bit 6 Saturday */
} AUTO_POWERON_ENTRY;

/* Argument of BIOS_IOC_AUTO_POWERON_SET (308 bytes). */
typedef struct {
    int32_t nCount;    /* entries in use, at most 100 */
    int32_t blEnabled; /* 0 schedule off, otherwise on */
    AUTO_POWERON_ENTRY rgEntry[AUTO_POWERON_MAX_ENTRIES];
} AUTO_POWERON_SCHEDULE;

/* Argument of BIOS_IOC_COMMAND (136 bytes). */
typedef struct {
    uint32_t ulCode; /* command code */
    int32_t nLength; /* data length as the caller gave it */
    char szData[BIOS_COMMAND_DATA_SIZE];
} BIOS_COMMAND;

/* Result of BIOS_IOC_RTC_GET (7 bytes), plain unsigned numbers. */
typedef struct {
    unsigned char ucSecond;
    unsigned char ucMinute;
    unsigned char ucHour;
    unsigned char rgOther[4]; /* further clock fields, not read here */
} BIOS_RTC_TIME;

#define BIOS_IOC_COMMAND _IOWR('K', 1, BIOS_COMMAND)
#define BIOS_IOC_RTC_GET _IOWR('K', 5, BIOS_RTC_TIME)
#define BIOS_IOC_AUTO_POWERON_SET _IOWR('K', 0x13, AUTO_POWERON_SCHEDULE)

#ifdef __cplusplus
#define QUOR_HW_STATIC_ASSERT static_assert
#else
#define QUOR_HW_STATIC_ASSERT _Static_assert
#endif
QUOR_HW_STATIC_ASSERT(sizeof(AUTO_POWERON_ENTRY) == 3, "power-on entry is 3 bytes");
QUOR_HW_STATIC_ASSERT(sizeof(AUTO_POWERON_SCHEDULE) == 308, "power-on schedule is 308 bytes");
QUOR_HW_STATIC_ASSERT(sizeof(BIOS_COMMAND) == 136, "BIOS command is 136 bytes");
QUOR_HW_STATIC_ASSERT(sizeof(BIOS_RTC_TIME) == 7, "BIOS clock is 7 bytes");
QUOR_HW_STATIC_ASSERT(BIOS_IOC_COMMAND == 0xC0884B01u, "BIOS command request");
QUOR_HW_STATIC_ASSERT(BIOS_IOC_RTC_GET == 0xC0074B05u, "BIOS clock request");
QUOR_HW_STATIC_ASSERT(BIOS_IOC_AUTO_POWERON_SET == 0xC1344B13u, "BIOS power-on request");
#undef QUOR_HW_STATIC_ASSERT

/* Command codes that switch the power-on schedule on and off. */
#define QUOR_HW_CMD_SCHEDULE_ON 0x5700
#define QUOR_HW_CMD_SCHEDULE_OFF 0x5701

/* /dev/quorbios opened read-write, or -1. */
int QUORBiosOpen(void);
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
