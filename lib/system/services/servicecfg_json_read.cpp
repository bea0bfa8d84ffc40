// Reading a layer file as JSON, with a bound on its size.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "servicecfg_internal.hpp"

namespace quor::servicecfg {

json_read JsonFromFile(const char *szPath, json_ref &obj) {
    obj.reset();
    // O_NONBLOCK: a FIFO planted at the name must not hold the reader.
    qlibc::unique_fd fd(::open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return json_read::unusable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return json_read::unusable;
    // Real layers hold a few KiB; parsing a huge one would take the memory
    // and the time of the whole run.
    if (st.st_size > kMaxLayerBytes) {
        QLOG_ERR("[%s] is too large to be a service configuration (%lld bytes)", szPath,
                 static_cast<long long>(st.st_size));
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_RANGE);
        return json_read::too_large;
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return json_read::unusable;
    obj.reset(json_object_from_fd(fd.get()));
    return obj ? json_read::parsed : json_read::unusable;
}

} // namespace quor::servicecfg
