// The pre-update check (-p): judges whether the package may be installed on
// this system and leaves the verdict for the management interface in
// /tmp/customized_reason, with texts from the package's own text table.
#include "modes/pre_update_check.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlibc.h"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "quor.h"
#include "analysis/analyze.h"
#include "common/updater.h"
#include "common/version.h"
#include "modes/modes.h"

namespace updt::precheck {

std::string ReadText(const char *szTable, const char *szKey) {
    int cb = QLIBCFileGetKeyValue(szTable, szKey, nullptr, 0, 0);
    if (cb >= 1) {
        std::string value(static_cast<std::size_t>(cb), '\0');
        if (QLIBCFileGetKeyValue(szTable, szKey, value.data(), cb, 0) == cb) {
            value.resize(static_cast<std::size_t>(cb) - 1);
            return value;
        }
    }
    QLOG_ERR("Failed to find key " QLIBC_ERRFMT, QLIBC_ERRARGS);
    return {};
}

std::string FillTemplate(std::string_view tmpl, std::string_view value) {
    std::size_t pos = tmpl.find("%s");
    if (pos == std::string_view::npos)
        return std::string(tmpl);
    std::string out;
    out.reserve(tmpl.size() + value.size());
    out.append(tmpl.substr(0, pos));
    out.append(value);
    out.append(tmpl.substr(pos + 2));
    return out;
}

std::string BoundReason(std::string reason) {
    if (reason.size() <= kReasonLimit)
        return reason;
    // The cut falls on the start of a character: continuation bytes of a
    // UTF-8 sequence (10xxxxxx) at the cut go with the character they end.
    std::size_t cut = kReasonLimit;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80)
        --cut;
    reason.resize(cut);
    std::size_t lt = reason.rfind('<');
    if (lt != std::string::npos && reason.find('>', lt) == std::string::npos)
        reason.resize(lt);
    return reason;
}

} // namespace updt::precheck

namespace {

using namespace updt::precheck;

constexpr int kLastBuildNeedingIntermediate = 7320;
constexpr int kLastBuildWithLdapCheck = 15016;
constexpr unsigned long long kFullVolumeBytes = 104857600;

struct PackageRow {
    const char *szId;   // the package's folder under /var/packages
    const char *szName; // the name shown to the user
};

// Packages that do not work with the new version.
const PackageRow gIncompatiblePackages[] = {
    {"PhotoFrame", "Photo Frame"},
    {"WebDAVLegacy", "WebDAV Legacy Server"},
    {"AudioCast", "Audio Cast"},
    {nullptr, nullptr},
};

// Packages that the new version no longer supports.
const PackageRow gNeverSupportPackages[] = {
    {"VideoRecorder", "Video Recorder"},
    {"DownloadBox", "Download Box"},
    {"LegacyDirectory", "Legacy Directory Server"},
    {"MediaIndexer", "Media Indexer"},
    {"CloudRelay", "Cloud Relay"},
    {nullptr, nullptr},
};

// How many times the verdict file is made again after an entry that someone
// else put at its name was cleared.
constexpr int kVerdictTries = 3;

// Makes the verdict file new at its name and writes text into it through the
// one descriptor: nobody else's file is ever adopted, and nothing at the name
// is followed. An entry found there (made after the name was cleared, or the
// verdict of an earlier check of this run) is cleared and the file made
// again, a few times at most. False with errno set.
bool CreateVerdict(const std::string &text) {
    for (int i = 0; i < kVerdictTries; ++i) {
        qlibc::unique_fd fd(
            ::open(kVerdictPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            if (errno != EEXIST || !qlibc::clear_name(kVerdictPath))
                return false;
            continue;
        }
        return qlibc::settle_own_mode(fd.get(), 0644) &&
               qlibc::write_all(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
    }
    errno = EEXIST;
    return false;
}

// Writes both keys, in the file's key=value lines. A failure is logged with
// the path and does not change what the check answers: the exit status
// carries the verdict as well.
void WriteVerdict(const char *szCanContinue, const std::string &reason) {
    const std::string text =
        std::string("can_continue=") + szCanContinue + "\nreason=" + BoundReason(reason) + "\n";
    if (CreateVerdict(text))
        return;
    QLOG_ERR("Failed to make %s [%m]", kVerdictPath);
    QLIBC_ERROR(QLIBC_ERR_WRITE_FAILED);
    QLOG_ERR("Failed to set key value " QLIBC_ERRFMT, QLIBC_ERRARGS);
    QLOG_ERR("Failed to write the verdict to %s", kVerdictPath);
}

// Removes the old verdict. The name is read by the management interface, so
// it stays fixed: whatever stands there (a link, a FIFO, a directory with all
// it holds) goes, never followed. Logged when something stays in the way; the
// check goes on.
void RemoveOldVerdict() {
    if (qlibc::clear_name(kVerdictPath))
        return;
    QLOG_ERR("Failed to remove %s (%m)", kVerdictPath);
}

// The directory part of the program path, as the text table and the
// package record need it.
std::string ProgramDir() {
    return qlibc::parent_dir(gszArgv0);
}

const char *UpgradeVersionText(const SYS_VERSION_INFO &sys) {
    if (sys.nVersion <= 200)
        return "2.1";
    if (sys.nVersion <= 402)
        return "4.3";
    if (sys.nVersion <= 499)
        return "5.0";
    if (sys.nBuildNumber <= 5564)
        return "5.2-5565";
    return "6.0-7321";
}

// True when the LUN table names at least one LUN ([section] line). The table
// lies on a volume that others may write: it is opened once, never through a
// link and never waiting on a FIFO, and read through that descriptor.
bool HasLuns(const char *szTable) {
    qlibc::unique_fd fd = qlibc::open_regular(szTable);
    if (!fd)
        return false;
    qlibc::unique_file f(::fdopen(fd.get(), "r"));
    if (!f)
        return false;
    fd.release();
    QLIBCSZLIST *pList = QLIBCSzListAlloc(1024);
    if (pList == nullptr)
        return false;
    bool blLuns = QLIBCFileEnumSectionStream(f.get(), &pList) > 0;
    QLIBCSzListFree(pList);
    return blLuns;
}

bool VolumeHoldsLuns(const char *szVolume) {
    char szPath[4096];
    if (qlibc::format_to(szPath, sizeof szPath, "%s/@iSCSITrg/iscsi_lun.conf", szVolume) &&
        HasLuns(szPath))
        return true;
    return qlibc::format_to(szPath, sizeof szPath, "%s/@iSCSI/LUN/iscsi_lun.conf", szVolume) &&
           HasLuns(szPath);
}

// The installed package rows of a table, as list items.
std::vector<std::string> EnabledItems(const PackageRow *pRows) {
    std::vector<std::string> items;
    for (; pRows->szId != nullptr; ++pRows) {
        char szFlag[1024];
        if (!qlibc::format_to(szFlag, sizeof szFlag, "/var/packages/%s/enabled", pRows->szId) ||
            !QLIBCFileExist(szFlag))
            continue;
        items.push_back(std::string("<li style=\"list-style-position: inside;\">") + pRows->szName +
                        "</li>");
    }
    return items;
}

std::string Join(const std::vector<std::string> &items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += items[i];
    }
    return out;
}

// Hard check of the upgrade path: 62 when it blocks, 0 to go on, -1 when the
// installed system cannot be read.
int CheckUpgradePath(const char *szTable) {
    SYS_VERSION_INFO sys{};
    int iErr = -1;
    if (UPDTGetSystemInfo("/", &sys, &iErr) != 0) {
        QLOG_ERR("Failed to get system info, errorNum = %d", iErr);
        QLOG_ERR("Failed to parse version to update");
        return -1;
    }
    std::string reason;
    if (sys.nBuildNumber <= kLastBuildNeedingIntermediate) {
        QLOG_ERR("orgQOMVersion=%d", sys.nVersion);
        std::string tmpl = ReadText(szTable, "not_enough_version");
        char szVersion[128];
        qlibc::format_to(szVersion, sizeof szVersion, "%s %s", sys.szOsName,
                         UpgradeVersionText(sys));
        reason = FillTemplate(tmpl, szVersion);
        WriteVerdict("no", reason);
    }
    if (!reason.empty()) {
        QLOG_ERR("Version not enough");
        return UPDT_PRECHECK_INFORM;
    }
    return 0;
}

// Hard check of iSCSI LUNs on full volumes: 62 when it blocks or fails.
int CheckIscsiVolumes(const char *szTable) {
    QLIBCSZLIST *pList = QLIBCSzListAlloc(1024);
    if (pList == nullptr) {
        QLOG_ERR("Failed to allocate memory for list. " QLIBC_ERRFMT, QLIBC_ERRARGS);
        return UPDT_PRECHECK_INFORM;
    }
    qlibc::scope_exit freeList([&] { QLIBCSzListFree(pList); });
    FS_PATH_FILTER filter{"/volume", FS_PATH_FILTER_RW};
    if (QUORFSPathEnum(&filter, &pList) < 0) {
        QLOG_ERR("Failed to enumerate file system path. " QLIBC_ERRFMT, QLIBC_ERRARGS);
        return UPDT_PRECHECK_INFORM;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szVolume = QLIBCSzListGet(pList, i);
        if (szVolume == nullptr || QUORFSGetFSAvailSize(szVolume) > kFullVolumeBytes ||
            !VolumeHoldsLuns(szVolume))
            continue;
        QLOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", szVolume);
        std::string reason = ReadText(szTable, "full_volume_desc") + "<br>[" + szVolume + "]";
        WriteVerdict("no", reason);
        QLOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return UPDT_PRECHECK_INFORM;
    }
    return 0;
}

// Hard check of the LDAP server on a high-availability system.
int CheckLdapServer(const char *szTable) {
    if (QUORHAIsRunning() != 1)
        return 0;
    SYS_VERSION_INFO sys{};
    int iErr = -1;
    if (UPDTGetSystemInfo("/", &sys, &iErr) != 0) {
        QLOG_ERR("Failed to get system info, errorNum = %d", iErr);
    } else {
        if (sys.nBuildNumber > kLastBuildWithLdapCheck || QUORServiceIsEnabled("ldap-server") != 1)
            return 0;
        WriteVerdict("no", ReadText(szTable, "ldap_with_sha_desc") + "<br>");
    }
    QLOG_ERR("Failed to check ldap server enable state.");
    return UPDT_PRECHECK_INFORM;
}

// Soft check of the enabled packages: the text naming them, empty when none.
std::string PackageText(const char *szTable) {
    std::vector<std::string> incompatible = EnabledItems(gIncompatiblePackages);
    std::vector<std::string> neverSupport = EnabledItems(gNeverSupportPackages);
    if (incompatible.empty() && neverSupport.empty())
        return {};
    std::string incompatibleDesc = ReadText(szTable, "incompatible_desc");
    std::string neverSupportDesc = ReadText(szTable, "never_support_desc");
    std::string text;
    if (!incompatible.empty())
        text += incompatibleDesc + Join(incompatible) + "<br>";
    if (!neverSupport.empty())
        text += neverSupportDesc + Join(neverSupport) + "<br>";
    return text;
}

// Soft check of the room for the packages: 1 when it passes, 0 when it
// fails, -1 when the package record cannot be read.
int PackageRoomPasses() {
    std::string dir = ProgramDir();
    if (dir.empty())
        return -1;
    PATCH_VERSION_INFO patch{};
    int iErr = -1;
    if (UPDTGetPatchInfo(dir.c_str(), &patch, &iErr) != 0) {
        QLOG_ERR("Failed to get patch info, errorNum = %d", iErr);
        return -1;
    }
    return UPDTCheckPackageSizeAs(&patch, "CheckPackageSizeFullVolume", 0) == 0 ? 1 : 0;
}

} // namespace

extern "C" int UPDTPreUpdateCheck(void) {
    if (QUORHAIsRunning() == 1 && QUORHAIsActiveRole() == 0)
        return 0;

    std::string dir = ProgramDir();
    if (dir.empty())
        return UPDT_PRECHECK_INFORM;
    char szTable[1024] = "";
    bool blFits =
        qlibc::format_to(szTable, sizeof szTable, "%s/texts/%s/strings", dir.c_str(), gszLang);
    // The old verdict goes first.
    RemoveOldVerdict();
    // The language names a folder of the package's texts, never a path
    // elsewhere; the line names the path it was refused for.
    if (std::strchr(gszLang, '/') != nullptr) {
        QLOG_ERR("Failed to get strings! %s: the language [%s] is no folder name", szTable,
                 gszLang);
        return UPDT_PRECHECK_INFORM;
    }
    if (!blFits || !QLIBCFileExist(szTable)) {
        QLOG_ERR("Failed to get strings! %s" QLIBC_ERRFMT, szTable, QLIBC_ERRARGS);
        return UPDT_PRECHECK_INFORM;
    }
    // Real text tables hold a few KiB; one far larger is refused rather than
    // read key by key into memory.
    struct stat st {};
    if (::stat(szTable, &st) != 0) {
        QLOG_ERR("Failed to get strings! %s (%m)", szTable);
        return UPDT_PRECHECK_INFORM;
    }
    if (st.st_size > kMaxTextTableBytes) {
        QLOG_ERR("Failed to get strings! %s is %lld bytes, larger than %lld bytes", szTable,
                 static_cast<long long>(st.st_size), static_cast<long long>(kMaxTextTableBytes));
        return UPDT_PRECHECK_INFORM;
    }

    int iRet = CheckUpgradePath(szTable);
    if (iRet != 0)
        return UPDT_PRECHECK_INFORM;
    if (CheckIscsiVolumes(szTable) != 0 || CheckLdapServer(szTable) != 0)
        return UPDT_PRECHECK_INFORM;

    std::string packageText = PackageText(szTable);
    int iRoom = PackageRoomPasses();
    if (iRoom < 0) {
        QLOG_ERR("soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    std::string fullVolumeText;
    if (iRoom == 0)
        fullVolumeText = ReadText(szTable, "full_volume_desc") + "<br>";

    std::string reason = packageText + fullVolumeText;
    WriteVerdict("yes", reason);
    if (reason.empty())
        return 0;
    QLOG_ERR("Inform user or block update flow");
    return UPDT_PRECHECK_INFORM;
}
