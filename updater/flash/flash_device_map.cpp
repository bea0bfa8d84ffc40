// Which MTD device holds which flash partition, and finding a partition's directory record.
#include <strings.h>

#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/log.h"

// The default rows, ended by a null row. The lookups below read gPartDevMap, not this table.
const PART_DEV_MAP gDefPartDevMap[UPDT_PART_DEV_MAP_ROWS] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},  {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

PART_DEV_MAP gPartDevMap[UPDT_PART_DEV_MAP_ROWS];
char gszDevMtdPartition[64];

// The match ignores case, so "redboot" finds the "RedBoot" row. The first match wins, and the walk
// stops at a null name or after the last row.
extern "C" const char *SzUPDTGetDeviceByName(const char *szName) {
    if (szName == nullptr) {
        QLOG_FN(LOG_ERR, "parameter error");
        return nullptr;
    }
    for (const PART_DEV_MAP *p = gPartDevMap; p < gPartDevMap + UPDT_PART_DEV_MAP_ROWS; ++p) {
        if (p->szName == nullptr)
            break;
        if (::strcasecmp(p->szName, szName) == 0)
            return p->szDev;
    }
    QLOG_FN(LOG_ERR, "unknown partition name [%s]", szName);
    return nullptr;
}

// Returns the index of the first record whose name matches szName, ignoring case. A null pEntries
// with nEntries 0 is accepted: it finds nothing, logs, and returns -1.
extern "C" int GetIdxByName(const char *szName, const FIS_ENTRY *pEntries, int nEntries) {
    if (szName == nullptr || (pEntries == nullptr && nEntries > 0)) {
        QLOG_FN(LOG_ERR, "parameter error");
        return -1;
    }
    for (int i = 0; i < nEntries; ++i) {
        if (::strcasecmp(updt::FisName(pEntries[i]).data(), szName) == 0)
            return i;
    }
    QLOG_FN(LOG_ERR, "unknown partition name [%s]", szName);
    return -1;
}
