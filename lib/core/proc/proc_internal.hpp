// Steps shared by the process functions: waiting for a child and turning a
// NULL-terminated argument list into an argument vector. Internal.
#ifndef QLIBC_PROC_INTERNAL_HPP
#define QLIBC_PROC_INTERNAL_HPP

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>

namespace qlibc::proc {

// waitpid(pid, &iStatus, 0), started again when a signal interrupts it.
// Answers waitpid's answer, errno as it left it.
inline pid_t WaitChild(pid_t pid, int &iStatus) {
    pid_t r;
    do {
        r = ::waitpid(pid, &iStatus, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The vector {szPath, the arguments up to their NULL, NULL} in memory from
// malloc (free it with std::free), or nullptr when it cannot be had. Takes
// the arguments from args.
inline char **ArgvFromList(const char *szPath, va_list args) {
    va_list count;
    va_copy(count, args);
    size_t n = 0;
    while (va_arg(count, const char *) != nullptr)
        ++n;
    va_end(count);

    auto **argv = static_cast<char **>(std::malloc((n + 2) * sizeof(char *)));
    if (argv == nullptr)
        return nullptr;
    argv[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i <= n; ++i)
        argv[i] = const_cast<char *>(va_arg(args, const char *));
    argv[n + 1] = nullptr;
    return argv;
}

} // namespace qlibc::proc

#endif
