// Finding the state file of a stand-in device: a device is emulated when its
// descriptor is a regular file and the stand-in's state file lies beside its
// path. Shared by the flash and BIOS stand-ins. Internal.
#ifndef PLATFORM_STATE_FILE_HPP
#define PLATFORM_STATE_FILE_HPP

#include <string>
#include <sys/stat.h>

namespace platform {

struct StateFileBeside {
    std::string stateDir;  // the folder of the device path
    std::string statePath; // <stateDir>/<state file name>
    std::string name;      // base name of the device path, e.g. "mtd1"
};

// Whether fd (opened from szDev) is a regular file with a regular file named
// szStateName beside it; fills out on the way.
inline bool FindStateFile(int fd, const char *szDev, const char *szStateName,
                          StateFileBeside &out) {
    if (szDev == nullptr || fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::string path(szDev);
    std::string::size_type slash = path.rfind('/');
    out.stateDir = (slash == std::string::npos) ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    out.name = (slash == std::string::npos) ? path : path.substr(slash + 1);
    out.statePath = out.stateDir + "/" + szStateName;
    struct stat sst;
    return ::stat(out.statePath.c_str(), &sst) == 0 && S_ISREG(sst.st_mode);
}

} // namespace platform

#endif
