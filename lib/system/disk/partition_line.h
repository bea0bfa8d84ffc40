// Reading one line of the partition-table tool's listing. Internal.
#ifndef QUOR_DISK_PARTITION_LINE_H
#define QUOR_DISK_PARTITION_LINE_H

#include <cstdint>

namespace quor {

// Parses "device start end sectors id name": the start sector and the type
// id (hexadecimal) go to the outputs, the size in sectors is returned; -1
// (outputs untouched) when the line does not have that shape.
int64_t ParsePartitionLine(const char *szLine, uint64_t *pullStart, uint32_t *puiType);

} // namespace quor

#endif
