// The check of the flash image directory that comes before anything is
// erased: a directory whose records overlap, lie outside the flash or out of
// the order that the re-layout takes for the order on the flash, or a
// re-layout that would grow a partition over one that does not move, would
// have the rewrite destroy data that it has just written or never touched.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <vector>

#include "flash/flash.h"
#include "flash/flash_internal.hpp"
#include "qlibc/log.h"

namespace {

struct Place {
    std::array<char, sizeof(FIS_ENTRY::name) + 1> name;
    std::uint64_t start;
    std::uint64_t end;
};

// Logs and answers false when two of the places overlap or one lies outside
// [ullLow, ullHigh).
bool Disjoint(std::vector<Place> places, std::uint64_t ullLow, std::uint64_t ullHigh,
              const char *szWhat) {
    for (const Place &p : places) {
        if (p.start < ullLow || p.end > ullHigh || p.end < p.start) {
            QLOG_ERR("%s: [%s] 0x%08llX - 0x%08llX lies outside the flash 0x%08llX - 0x%08llX",
                     szWhat, p.name.data(), static_cast<unsigned long long>(p.start),
                     static_cast<unsigned long long>(p.end),
                     static_cast<unsigned long long>(ullLow),
                     static_cast<unsigned long long>(ullHigh));
            return false;
        }
    }
    std::sort(places.begin(), places.end(),
              [](const Place &a, const Place &b) { return a.start < b.start; });
    for (std::size_t i = 1; i < places.size(); ++i) {
        if (places[i].start < places[i - 1].end) {
            QLOG_ERR("%s: [%s] 0x%08llX - 0x%08llX overlaps [%s] 0x%08llX - 0x%08llX", szWhat,
                     places[i].name.data(), static_cast<unsigned long long>(places[i].start),
                     static_cast<unsigned long long>(places[i].end), places[i - 1].name.data(),
                     static_cast<unsigned long long>(places[i - 1].start),
                     static_cast<unsigned long long>(places[i - 1].end));
            return false;
        }
    }
    return true;
}

Place PlaceOf(const FIS_ENTRY &e) {
    return Place{updt::FisName(e), e.flash_base, std::uint64_t{e.flash_base} + e.size};
}

} // namespace

extern "C" int UPDTCheckDirectoryRecords(const FIS_ENTRY *pEntries, int nEntries,
                                         const char *szWhat) {
    if (pEntries == nullptr || nEntries <= 0 || szWhat == nullptr)
        return -1;
    // The flash spans from the boot loader to the end of the directory, as
    // the patch table takes it.
    int iBoot = GetIdxByName("RedBoot", pEntries, nEntries);
    int iDir = GetIdxByName("FIS Directory", pEntries, nEntries);
    if (iBoot < 0 || iDir < 0)
        return -1;
    const std::uint64_t ullLow = pEntries[iBoot].flash_base;
    const std::uint64_t ullHigh = std::uint64_t{pEntries[iDir].flash_base} + pEntries[iDir].size;

    std::vector<Place> places;
    for (int i = 0; i < nEntries; ++i)
        places.push_back(PlaceOf(pEntries[i]));
    if (!Disjoint(places, ullLow, ullHigh, szWhat))
        return -1;

    // The re-layout takes the order of the table for the order on the flash.
    std::uint64_t ullPrev = 0;
    const char *szPrev = nullptr;
    for (int k = 0; k < gPatchInfoCount; ++k) {
        int idx = GetIdxByName(gPatchInfo[k].szPartName, pEntries, nEntries);
        if (idx < 0)
            return -1;
        if (szPrev != nullptr && pEntries[idx].flash_base < ullPrev) {
            QLOG_ERR("%s: [%s] lies before [%s] on the flash", szWhat, gPatchInfo[k].szPartName,
                     szPrev);
            return -1;
        }
        ullPrev = pEntries[idx].flash_base;
        szPrev = gPatchInfo[k].szPartName;
    }
    return 0;
}

extern "C" int UPDTCheckFlashLayout(const FIS_ENTRY *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries <= 0 || gEraseBlockSize == 0)
        return -1;
    if (UPDTCheckDirectoryRecords(pEntries, nEntries, "flash image directory") != 0)
        return -1;
    int iBoot = GetIdxByName("RedBoot", pEntries, nEntries);
    int iDir = GetIdxByName("FIS Directory", pEntries, nEntries);
    const std::uint64_t ullLow = pEntries[iBoot].flash_base;
    const std::uint64_t ullHigh = std::uint64_t{pEntries[iDir].flash_base} + pEntries[iDir].size;
    std::vector<Place> places;
    for (int i = 0; i < nEntries; ++i)
        places.push_back(PlaceOf(pEntries[i]));

    // The re-layout, worked out on a copy: its result must fit as well.
    bool blResize = false;
    for (int k = 0; k < gPatchInfoCount; ++k)
        blResize = blResize || gPatchInfo[k].iBalance < 0;
    if (!blResize)
        return 0;
    std::vector<PATCH_INFO> table(gPatchInfo, gPatchInfo + UPDT_PATCH_INFO_MAX);
    if (ErrUPDTAdjustPartitionSize(table.data(), gPatchInfoCount) != 0)
        return 0; // the rewrite meets the same failure before it erases anything
    for (const PATCH_INFO &row : table) {
        if (row.szPartName == nullptr)
            break;
        int idx = GetIdxByName(row.szPartName, pEntries, nEntries);
        if (idx < 0)
            return -1;
        places[static_cast<std::size_t>(idx)].start = row.ulStart;
        places[static_cast<std::size_t>(idx)].end = std::uint64_t{row.ulStart} + row.ulSize;
    }
    if (!Disjoint(places, ullLow, ullHigh, "partitions after the re-layout"))
        return -1;
    return 0;
}
