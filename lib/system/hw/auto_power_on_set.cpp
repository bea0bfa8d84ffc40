// The weekly power-on schedule: converted from local time to UTC and handed
// to the BIOS driver, then switched on or off with a command.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <syslog.h>

#include "platform/bios_sim.h"
#include "qlibc/cxx.hpp"
#include "qlibc/error.h"
#include "qlibc/log.h"
#include "quor/hw.h"

namespace {

// Index (day shift + i) gives the mask of weekday bit i moved by the shift:
// 0 to the day before, 1 the same day, 2 the day after.
constexpr unsigned char kDayRotation[9] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01};

// Seconds to add to local time to get UTC, daylight saving included.
long UtcOffset() {
    ::tzset();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    long lAdjust = 0;
    if (local.tm_isdst == 1) {
        std::tm standard = local;
        standard.tm_isdst = 0;
        lAdjust = static_cast<long>(std::mktime(&standard) - now);
    }
    return static_cast<long>(::timezone) - lAdjust;
}

// False when the zone's offset would move the entry by more than a day.
bool ToUtc(const AUTO_POWERON_ENTRY &e, long lOffset, AUTO_POWERON_ENTRY &out) {
    const int iHours = static_cast<int>(lOffset / 3600);
    const int iMinutes = static_cast<int>((lOffset - 3600L * iHours) / 60);
    const int m = e.ucMinute + iMinutes;
    const int iCarry = m < 0 ? -1 : (m >= 60 ? 1 : 0);
    const int t = e.ucHour + iCarry + iHours + 24;
    const int iShift = t / 24;
    if (t < 0 || iShift > 2)
        return false;
    out = AUTO_POWERON_ENTRY{};
    out.ucMinute = static_cast<unsigned char>((m + 60) % 60);
    out.ucHour = static_cast<unsigned char>(t % 24);
    for (int i = 0; i < 7; ++i)
        if (e.ucWeekdayMask & (1u << i))
            out.ucWeekdayMask |= kDayRotation[iShift + i];
    return true;
}

} // namespace

extern "C" int QUORExternalAutoPowerOnHwSet(const AUTO_POWERON_SCHEDULE *pSchedule) {
    if (pSchedule == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The record holds 100 entries: a larger count is taken as 100, and an
    // entry outside the clock is refused rather than rotated past the table.
    const int nEntries = std::clamp<int>(pSchedule->nCount, 0, AUTO_POWERON_MAX_ENTRIES);
    if (pSchedule->blEnabled != 0) {
        for (int i = 0; i < nEntries; ++i) {
            const AUTO_POWERON_ENTRY &e = pSchedule->rgEntry[i];
            if (e.ucHour > 23 || e.ucMinute > 59) {
                syslog(LOG_ERR, "invalid power-on entry %d (%u:%u)", i,
                       static_cast<unsigned>(e.ucHour), static_cast<unsigned>(e.ucMinute));
                return -1;
            }
        }
    }
    qlibc::unique_fd fd(QUORBiosOpen());
    if (!fd)
        return -1;
    AUTO_POWERON_SCHEDULE sent;
    if (pSchedule->blEnabled == 0) {
        std::memcpy(&sent, pSchedule, sizeof sent);
    } else {
        std::memset(&sent, 0, sizeof sent);
        sent.blEnabled = pSchedule->blEnabled;
        const long lOffset = UtcOffset();
        for (int i = 0; i < nEntries; ++i)
            if (!ToUtc(pSchedule->rgEntry[i], lOffset, sent.rgEntry[i])) {
                syslog(LOG_ERR, "time zone offset %ld out of range", lOffset);
                return -1;
            }
    }
    sent.nCount = std::min<int>(pSchedule->nCount, AUTO_POWERON_MAX_ENTRIES);
    if (quor::biossim::Ioctl(fd.get(), QUOR_BIOS_DEVICE, BIOS_IOC_AUTO_POWERON_SET, &sent) != 0)
        return -1;
    (void)QUORHWCommandSend(
        pSchedule->blEnabled == 0 ? QUOR_HW_CMD_SCHEDULE_OFF : QUOR_HW_CMD_SCHEDULE_ON, 0, nullptr);
    return 0;
}
