// The program's entry point.
#include "common/updater.h"

int main(int argc, char *argv[]) {
    return UPDTMain(argc, argv);
}
