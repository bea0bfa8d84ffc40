// The program's entry point.
#include "run/update_run.h"

int main(int argc, char *argv[]) {
    return UPDTMain(argc, argv);
}
