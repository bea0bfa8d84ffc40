// A mount point of the boot partition that cannot be used, told to the user,
// and the boot device's mount that tells it.
#include <cerrno>
#include <string>

#include "boot/boot_images_internal.hpp"
#include "common/message_text.hpp"
#include "common/progress.h"
#include "quor/boot.h"

void updt::TellBootMountPointRefused(int iReady) {
    const std::string at = "[" + updt::MessagePath(UPDT_BOOT_MOUNT_POINT) + "]";
    std::string text;
    if (iReady == QUOR_MOUNT_POINT_HELD)
        text = "The boot partition cannot be mounted: what stands at " + at +
               " is not the system's own directory and cannot be removed (most often, something "
               "is mounted on it). Unmount it, remove it, and run the update again.";
    else if (iReady == QUOR_MOUNT_POINT_COMES_BACK)
        text = "The boot partition cannot be mounted: what stands at " + at +
               " came back each time it was removed. Stop the program that puts it there, "
               "remove it, and run the update again.";
    else
        return;
    UPDTWriteExtraMessage(text.c_str());
}

int updt::MountBootDevice() {
    if (QUORBootMount() == 0)
        return 0;
    // A refused mount point has errno answers of its own (quor/boot.h).
    const int e = errno;
    TellBootMountPointRefused(e == EEXIST   ? QUOR_MOUNT_POINT_HELD
                              : e == EAGAIN ? QUOR_MOUNT_POINT_COMES_BACK
                                            : QUOR_MOUNT_POINT_FAILED);
    return -1;
}
