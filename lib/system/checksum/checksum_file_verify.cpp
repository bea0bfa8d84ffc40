// Checks the files of a directory against its checksum file, line by line, and the optional totals
// line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum/checksum_fields.h"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "qlibc/error.h"
#include "qlibc/proc.h"
#include "quor/checksum.h"

namespace {

using quor::cksum::Add32;
using quor::cksum::NextField;
using quor::cksum::ToInt32;

constexpr size_t kPathSize = 256;

// The five fields of a data line.
struct DataLine {
    char crc[16];
    char size[16];
    char name[256];
    char position[16];
    char sum[16];
};

bool ParseDataLine(const char *line, DataLine &d) {
    const char *p = line;
    return NextField(p, d.crc, 15) && NextField(p, d.size, 15) && NextField(p, d.name, 255) &&
           NextField(p, d.position, 15) && NextField(p, d.sum, 15);
}

// Copies the output of "cksum -o 3 -- <path>" into the scratch file.
int CopyCksumOutput(const char *szPath, FILE *scratch) {
    qlibc::unique_proc_pipe pipe(QLIBCProcPopen(QUOR_CKSUM_PROGRAM, "r", "-o", "3", "--", szPath,
                                                static_cast<const char *>(nullptr)));
    if (!pipe)
        return QLIBC_ERR_SYSTEM_FAILED;
    qlibc::line_buffer line;
    ssize_t n;
    while ((n = line.read(pipe.get())) > 0) {
        if (std::fwrite(line.get(), 1, static_cast<size_t>(n), scratch) != static_cast<size_t>(n))
            return QLIBC_ERR_WRITE_FAILED;
    }
    if (pipe.close() != 0)
        return QLIBC_ERR_SYSTEM_FAILED;
    return 0;
}

// Writes what cksum is expected to print for the file into the scratch file.
int PrepareReference(const char *szPath) {
    struct stat st;
    if (::lstat(szPath, &st) != 0)
        return QLIBC_ERR_STAT_FAILED;
    // A fixed name in a world-writable directory, read by name by
    // QUORCksumResultCompare: whatever stands there goes (a link, a file, a
    // FIFO, a directory with all it holds), never followed, and the file is
    // created afresh, never through a link. What cannot be removed is the
    // one failure logged here, with the path, since no caller could tell it
    // from a mismatch.
    if (!qlibc::clear_name(QUOR_CKSUM_SCRATCH)) {
        QLOG_ERR("cannot remove %s (%m)", QUOR_CKSUM_SCRATCH);
        return QLIBC_ERR_SYSTEM_FAILED;
    }
    qlibc::unique_fd fd(::open(
        QUOR_CKSUM_SCRATCH, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd) {
        QLOG_ERR("cannot create %s (%m)", QUOR_CKSUM_SCRATCH);
        return QLIBC_ERR_SYSTEM_FAILED;
    }
    qlibc::unique_file scratch(::fdopen(fd.get(), "w"));
    if (!scratch)
        return QLIBC_ERR_SYSTEM_FAILED;
    fd.release();

    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
        if (std::fputs("0 0\n", scratch.get()) < 0 || !scratch.close())
            return QLIBC_ERR_SYSTEM_FAILED;
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        const long size = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
        if (std::fprintf(scratch.get(), "0 %ld\n", size) < 0 || !scratch.close())
            return QLIBC_ERR_SYSTEM_FAILED;
        return 0;
    }
    int rc = CopyCksumOutput(szPath, scratch.get());
    if (rc != 0)
        return rc;
    if (!scratch.close())
        return QLIBC_ERR_WRITE_FAILED;
    return 0;
}

struct Totals {
    int32_t sizes = 0;
    int32_t positions = 0;
    int32_t sums = 0;
    int verified = 0;
};

int CheckDataLine(const char *szDir, const char *line, Totals &t) {
    DataLine d;
    if (!ParseDataLine(line, d))
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    char path[kPathSize];
    if (!qlibc::format_to(path, sizeof path, "%s/%s", szDir, d.name))
        return QLIBC_ERR_STAT_FAILED; // no file can be named by a cut path
    int rc = PrepareReference(path);
    if (rc != 0)
        return rc;

    int position = ToInt32(d.position);
    t.positions = Add32(t.positions, position);
    int sum = 0, size = 0;
    rc = QUORFileSampleSumGet(path, &position, &sum, &size);
    if (rc != 0)
        return rc;
    if (sum != ToInt32(d.sum) || size != ToInt32(d.size))
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    t.sums = Add32(t.sums, sum);
    rc = QUORCksumResultCompare(d.crc, d.size);
    if (rc != 0)
        return rc;
    t.sizes = Add32(t.sizes, size);
    ++t.verified;
    return 0;
}

int CheckTotalsLine(const char *line, const Totals &t) {
    const char *p = line + 1; // past "#"
    char word[16], sizes[16], positions[16], sums[16];
    if (!NextField(p, word, 15) || !NextField(p, sizes, 15) || !NextField(p, positions, 15) ||
        !NextField(p, sums, 15))
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    if (std::strcmp(word, QUOR_CKSUM_TOTALS_WORD) != 0 || ToInt32(sizes) != t.sizes ||
        ToInt32(positions) != t.positions || ToInt32(sums) != t.sums)
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    return t.verified > 0 ? 0 : QLIBC_ERR_CHECKSUM_MISMATCH;
}

} // namespace

extern "C" int QUORChecksumFileVerifyEx(const char *szDir, int blStrict) {
    if (szDir == nullptr)
        return QLIBC_ERR_BAD_PATH;
    char path[kPathSize];
    if (!qlibc::format_to(path, sizeof path, "%s/%s", szDir, QUOR_CHECKSUM_FILE))
        return QLIBC_ERR_OPEN_FAILED;
    qlibc::unique_file f(std::fopen(path, "re"));
    if (!f)
        return QLIBC_ERR_OPEN_FAILED;

    Totals totals;
    char line[512];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        if (line[0] == '\n')
            return QLIBC_ERR_CHECKSUM_MISMATCH;
        if (line[0] == '#')
            return CheckTotalsLine(line, totals);
        int rc = CheckDataLine(szDir, line, totals);
        if (rc != 0)
            return rc;
    }
    if (blStrict)
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    return totals.verified > 0 ? 0 : QLIBC_ERR_CHECKSUM_MISMATCH;
}

extern "C" int QUORChecksumFileVerify(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0')
        return QLIBC_ERR_BAD_PATH;
    return QUORChecksumFileVerifyEx(szDir, 0);
}
