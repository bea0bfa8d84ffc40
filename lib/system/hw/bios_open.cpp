// Opening the BIOS driver.
#include <fcntl.h>

#include "quor/hw.h"

extern "C" int QUORBiosOpen(void) {
    return ::open(QUOR_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
}
