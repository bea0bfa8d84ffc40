// The mount-table reader behind QUORFSPathEnum, with the table's path as an
// argument. Internal.
#ifndef QUOR_VOLUME_FS_PATH_ENUM_H
#define QUOR_VOLUME_FS_PATH_ENUM_H

#include "quor/volume.h"

namespace quor {

// QUORFSPathEnum over the mount table at szTable.
int FSPathEnumFrom(const char *szTable, const FS_PATH_FILTER *pFilter, QLIBCSZLIST **ppList);

} // namespace quor

#endif
