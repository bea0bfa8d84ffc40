// Test-only driver: runs one boot-image branch of the update run with the run
// state that the run would give it, so that the fake appliance can exercise
// the branch with the real library code before the whole run exists.
//
//   boot-branch-driver [-v VOL] [-r VOL] [-g] boot|emmc|emmc-rollback
//
// Like the updater, it works in the directory that holds it (the update
// directory). It prints "result=<n> next=<step>" and exits with the result.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "boot/boot_images.h"
#include "flash/flash.h"
#include "boot/boot_branch.h"
#include "qlibc/cxx.hpp"
#include "common/updater.h"
#include "uboot/uboot.h"

int main(int argc, char *argv[]) {
    int blSmall = 0;
    qlibc::copy_cut(gszVolume, sizeof gszVolume, "/volume1");
    int opt;
    while ((opt = ::getopt(argc, argv, "v:r:g")) != -1) {
        switch (opt) {
        case 'v':
            qlibc::copy_cut(gszVolume, sizeof gszVolume, optarg);
            break;
        case 'r':
            blSmall = 1;
            qlibc::copy_cut(gszVolume, sizeof gszVolume, optarg);
            break;
        case 'g':
            gblGroupUpdate = 1;
            break;
        default:
            return 100;
        }
    }
    if (optind >= argc)
        return 100;
    std::string mode = argv[optind];
    gblNetInstall = ::access("/initrd", F_OK) != 0;

    std::string dir = argv[0];
    dir = dir.substr(0, dir.rfind('/'));
    if (::chdir(dir.c_str()) != 0 || ::getcwd(gszUpdaterDir, sizeof gszUpdaterDir) == nullptr)
        return 101;

    int result = 0;
    UPDT_NEXT_STEP next = UPDT_NEXT_COMMON_END;
    if (mode == "boot") {
        std::memcpy(gPatchInfo, gDefBootDevPatchInfo, sizeof(PATCH_INFO) * UPDT_BOOTDEV_PATCH_ROWS);
        gPatchInfoCount = UPDT_BOOTDEV_PATCH_ROWS;
        result = UPDTBootDeviceBranch(blSmall, &next);
        // The boot loader's copy that the branch let go stays until the end
        // of the run, which this driver stands for.
        updt::RemoveReleasedBootLoaderCopy();
    } else if (mode == "emmc" || mode == "emmc-rollback") {
        std::memcpy(gEmmcPatchInfo, gDefBootDevPatchInfo,
                    sizeof(PATCH_INFO) * UPDT_BOOTDEV_PATCH_ROWS);
        gEmmcPatchInfoCount = UPDT_BOOTDEV_PATCH_ROWS;
        result = UPDTEmmcBranch(blSmall);
        if (mode == "emmc-rollback")
            UPDTEmmcRollBack();
    } else {
        return 100;
    }
    std::printf("result=%d next=%d\n", result, static_cast<int>(next));
    return result;
}
