/* Records and request numbers of the BIOS driver /dev/quorbios, as the kernel
 * takes them. Shared by the hardware code and the BIOS stand-in. */
#ifndef ABI_BIOS_H
#define ABI_BIOS_H

#include <stdint.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_BIOS_DEVICE "/dev/quorbios"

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
#define ABI_BIOS_STATIC_ASSERT static_assert
#else
#define ABI_BIOS_STATIC_ASSERT _Static_assert
#endif
ABI_BIOS_STATIC_ASSERT(sizeof(AUTO_POWERON_ENTRY) == 3, "power-on entry is 3 bytes");
ABI_BIOS_STATIC_ASSERT(sizeof(AUTO_POWERON_SCHEDULE) == 308, "power-on schedule is 308 bytes");
ABI_BIOS_STATIC_ASSERT(sizeof(BIOS_COMMAND) == 136, "BIOS command is 136 bytes");
ABI_BIOS_STATIC_ASSERT(sizeof(BIOS_RTC_TIME) == 7, "BIOS clock is 7 bytes");
ABI_BIOS_STATIC_ASSERT(BIOS_IOC_COMMAND == 0xC0884B01u, "BIOS command request");
ABI_BIOS_STATIC_ASSERT(BIOS_IOC_RTC_GET == 0xC0074B05u, "BIOS clock request");
ABI_BIOS_STATIC_ASSERT(BIOS_IOC_AUTO_POWERON_SET == 0xC1344B13u, "BIOS power-on request");
#undef ABI_BIOS_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif
