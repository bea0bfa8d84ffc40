// The reboot redirect: standing in for /sbin/reboot, turning the next reboot
// into a power-off with a scheduled power-on, and undoing the replacement.
#include "modes/reboot_redirect.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "qlibc/proc.h"
#include "quor/hw.h"

namespace {

constexpr const char kRebootBak[] = UPDT_REBOOT_BIN ".bak";
constexpr const char kInitrd[] = "/initrd";
constexpr int kWaits = 5;

bool HaveInitrd() {
    return qlibc::entry_exists(kInitrd, true);
}

// Formats a command line and runs it with the shell; its exit code (255 when
// it could not be run at all).
[[gnu::format(printf, 1, 2)]] int Run(const char *szFormat, ...) {
    char szCmd[4096];
    va_list args;
    va_start(args, szFormat);
    int n = std::vsnprintf(szCmd, sizeof szCmd, szFormat, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof szCmd)
        return 255;
    int status = std::system(szCmd);
    return (status >> 8) & 0xFF;
}

// The process name of a pid from /proc, or empty when it cannot be read.
std::string ProcessName(int pid) {
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/%d/comm", pid);
    qlibc::unique_fd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {};
    char buf[64] = {};
    ssize_t n = QLIBCProcRead(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string name(buf, static_cast<std::size_t>(n));
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

enum class PidState { Gone, Daemon, Other };

// What the pid of the pid file is now. One answer serves the waits and the
// kill: a live pid whose name cannot be read (no /proc) counts as the daemon,
// one whose name is another program's as a pid reused after the daemon ended.
PidState Identify(int pid) {
    if (!QLIBCProcAlive(pid))
        return PidState::Gone;
    std::string name = ProcessName(pid);
    return name.empty() || name == UPDT_HWMOND_NAME ? PidState::Daemon : PidState::Other;
}

void WaitForDaemon() {
    int pid = QLIBCProcReadPidFile(UPDT_HWMOND_PID_FILE);
    if (pid <= 0)
        return;
    for (int left = kWaits; left >= 1; --left) {
        if (Identify(pid) != PidState::Daemon)
            return;
        QLOG_ERR("Waiting for hwmond terminatation --- %d", left);
        ::sleep(1);
    }
    // Only the daemon itself is killed, never a process that took its pid.
    switch (Identify(pid)) {
    case PidState::Gone:
        return;
    case PidState::Other:
        QLOG_ERR("pid %d is not hwmond any more, not killed", pid);
        return;
    case PidState::Daemon:
        break;
    }
    QLOG_ERR("Send SIGKILL to Hwmond");
    ::kill(pid, SIGKILL);
    ::sleep(3);
}

// Seconds, minutes and hours of now, and the lead in minutes.
bool CurrentTime(int &iSec, int &iMin, int &iHour, int &iLead) {
    if (HaveInitrd()) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        iSec = local.tm_sec;
        iMin = local.tm_min;
        iHour = local.tm_hour;
        iLead = 2;
        return true;
    }
    qlibc::unique_fd fd(QUORBiosOpen());
    if (!fd) {
        QLOG_ERR("Failed to get device.");
        return false;
    }
    BIOS_RTC_TIME rtc;
    std::memset(&rtc, 0, sizeof rtc);
    if (QUORBiosGetClock(fd.get(), &rtc) != 0) {
        QLOG_ERR("Failed to get current time.");
        return false;
    }
    iSec = rtc.ucSecond;
    iMin = rtc.ucMinute;
    iHour = rtc.ucHour;
    iLead = 1;
    return true;
}

// After a failed replacement: /sbin/reboot back from its saved copy, and
// poweroff and halt (with /initrd) back as links to it where they are gone.
void PutBack(bool blInitrd) {
    if (::unlink(UPDT_REBOOT_BIN) != 0 && errno != ENOENT)
        QLOG_ERR("failed to remove new reboot.");
    if (::rename(kRebootBak, UPDT_REBOOT_BIN) != 0) {
        QLOG_ERR("failed to restore reboot binary.");
        return;
    }
    if (!blInitrd)
        return;
    for (const char *szLink : {UPDT_POWEROFF_BIN, UPDT_HALT_BIN})
        if (!qlibc::entry_exists(szLink) && ::symlink(UPDT_REBOOT_BIN, szLink) != 0)
            QLOG_ERR("failed to restore %s.", szLink);
}

} // namespace

extern "C" int UPDTHandleRebootInvocation(const char *szArgv0) {
    if (szArgv0 == nullptr) {
        QLOG_ERR("Invalid parameter.");
        return -1;
    }
    const char *szSlash = std::strrchr(szArgv0, '/');
    const char *szName = szSlash != nullptr ? szSlash + 1 : szArgv0;
    if (std::strcmp(szName, "reboot") != 0)
        return 1;
    if (UPDTSetNextPowerOn() != 0)
        return 0;
    (void)!std::system(UPDT_POWEROFF_BIN);
    return 0;
}

extern "C" int UPDTSetNextPowerOn(void) {
    WaitForDaemon();
    int iSec = 0, iMin = 0, iHour = 0, iLead = 0;
    if (!CurrentTime(iSec, iMin, iHour, iLead))
        return -1;
    int iMinute = iMin + iLead + (iSec > 29 ? 1 : 0);
    if (iMinute > 59) {
        iMinute -= 60;
        ++iHour;
    }
    if (iHour > 23)
        iHour -= 24;
    AUTO_POWERON_SCHEDULE schedule;
    std::memset(&schedule, 0, sizeof schedule);
    schedule.nCount = 1;
    schedule.blEnabled = 1;
    schedule.rgEntry[0].ucMinute = static_cast<unsigned char>(iMinute);
    schedule.rgEntry[0].ucHour = static_cast<unsigned char>(iHour);
    schedule.rgEntry[0].ucWeekdayMask = AUTO_POWERON_EVERY_DAY;
    // A clock beyond 23:59 gives an entry that the schedule refuses.
    if (QUORExternalAutoPowerOnHwSet(&schedule) != 0) {
        QLOG_ERR("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

extern "C" int UPDTReplaceRebootBinary(void) {
    // A second replacement would put the updater over the only copy of the
    // real command.
    if (qlibc::entry_exists(kRebootBak)) {
        QLOG_ERR("%s already exists, reboot is replaced already.", kRebootBak);
        return -1;
    }
    if (::rename(UPDT_REBOOT_BIN, kRebootBak) != 0) {
        QLOG_ERR("failed to backup reboot binary.");
        return -1;
    }
    const bool blInitrd = HaveInitrd();
    if (blInitrd) {
        if (::unlink(UPDT_POWEROFF_BIN) != 0) {
            QLOG_ERR("failed to remove original poweroff.");
            PutBack(blInitrd);
            return -1;
        }
        if (::unlink(UPDT_HALT_BIN) != 0) {
            QLOG_ERR("failed to remove original halt.");
            PutBack(blInitrd);
            return -1;
        }
        if (int rc = Run("/bin/cp -af %s.bak %s", UPDT_REBOOT_BIN, UPDT_POWEROFF_BIN); rc != 0) {
            QLOG_ERR("failed to create new poweroff.");
            PutBack(blInitrd);
            return rc;
        }
        if (int rc = Run("/bin/cp -af %s.bak %s", UPDT_REBOOT_BIN, UPDT_HALT_BIN); rc != 0) {
            QLOG_ERR("failed to create new halt.");
            PutBack(blInitrd);
            return rc;
        }
    }
    if (int rc = Run("/bin/cp -af updater %s", UPDT_REBOOT_BIN); rc != 0) {
        QLOG_ERR("failed to create new reboot.");
        PutBack(blInitrd);
        return rc;
    }
    return 0;
}

extern "C" int UPDTRestoreRebootBinary(void) {
    if (!qlibc::entry_exists(kRebootBak)) {
        QLOG_ERR("backup file does not exist.");
        return -1;
    }
    // The saved command goes back by rename alone, which replaces
    // /sbin/reboot in one step and moves a link as a link (the usual
    // /sbin/reboot is a link to a multi-call program). A directory cannot
    // stand in the command's place: it is refused before /sbin/reboot is
    // touched. A rename that fails leaves /sbin/reboot as it was.
    struct stat st;
    if (::lstat(kRebootBak, &st) == 0 && S_ISDIR(st.st_mode)) {
        QLOG_ERR("%s is a directory, not restored.", kRebootBak);
        QLOG_ERR("failed to restore reboot binary.");
        return -1;
    }
    if (::rename(kRebootBak, UPDT_REBOOT_BIN) != 0) {
        // A directory in the command's place is what cannot be removed.
        if (errno == EISDIR)
            QLOG_ERR("failed to remove replaced reboot.");
        else
            QLOG_ERR("failed to restore reboot binary.");
        return -1;
    }
    if (!HaveInitrd())
        return 0;
    if (::unlink(UPDT_POWEROFF_BIN) != 0) {
        QLOG_ERR("failed to remove replaced poweroff.");
        return -1;
    }
    if (::unlink(UPDT_HALT_BIN) != 0) {
        QLOG_ERR("failed to remove replaced halt.");
        return -1;
    }
    if (int rc = Run("/bin/ln -s %s %s", UPDT_REBOOT_BIN, UPDT_POWEROFF_BIN); rc != 0) {
        QLOG_ERR("failed to restore poweroff.");
        return rc;
    }
    if (int rc = Run("/bin/ln -s %s %s", UPDT_REBOOT_BIN, UPDT_HALT_BIN); rc != 0) {
        QLOG_ERR("failed to restore halt.");
        return rc;
    }
    return 0;
}
