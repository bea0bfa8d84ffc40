// Points the backup pointer of every unit test at a file of this process.
#include "backup_pointer.hpp"

#include <string>
#include <unistd.h>

#include "common/backup_mark.h"

namespace {

struct PointerOfThisProcess {
    std::string path = "/tmp/quorupdate.unfinished." + std::to_string(::getpid());
    PointerOfThisProcess() { UPDTSetBackupPointerPath(path.c_str()); }
    ~PointerOfThisProcess() {
        ::unlink(path.c_str());
        ::unlink((path + ".tmp").c_str());
    }
};

PointerOfThisProcess &Pointer() {
    static PointerOfThisProcess p;
    return p;
}

// Set before any test runs.
const bool kSet = (Pointer(), true);

} // namespace

namespace qtest {

const char *BackupPointerOfThisProcess() {
    return Pointer().path.c_str();
}

} // namespace qtest
