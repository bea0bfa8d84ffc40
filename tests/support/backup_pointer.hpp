// The backup pointer of the unit tests' own process.
#pragma once

namespace qtest {

// The update steps that the unit tests run name their marked backups in a
// pointer file. It must never be this machine's own /etc file, and parallel
// test processes must not see each other's: each test process has one of its
// own under /tmp (a sandbox with a private /tmp keeps its own copy there).
const char *BackupPointerOfThisProcess();

} // namespace qtest
