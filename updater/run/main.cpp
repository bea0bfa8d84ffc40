// The program's entry point.
#include "run/updater.h"

int main(int argc, char *argv[]) {
    return UPDTMain(argc, argv);
}
