/* The system-service library: every public header in one. */
#ifndef QUOR_H
#define QUOR_H

#include "qlibc.h"
#include "quor/boot.h"
#include "quor/checksum.h"
#include "quor/manutil.h"
#include "quor/hw.h"
#include "quor/mtd.h"
#include "quor/volume.h"
#include "quor/disk.h"
#include "quor/servicecfg.h"
#include "quor/service.h"
#include "quor/ha.h"

#endif
