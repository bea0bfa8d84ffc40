// Lifting and restoring the SIGCHLD settings under which the kernel would
// collect children on its own, for the helpers that wait for their child.
#include "proc/child_status.h"

namespace qlibc {

ChildStatusLift KeepChildStatus() {
    ChildStatusLift lift;
    struct sigaction act {};
    if (sigaction(SIGCHLD, nullptr, &act) != 0)
        return lift;
    bool usesHandler = (act.sa_flags & SA_SIGINFO) != 0;
    if (!usesHandler && act.sa_handler == SIG_IGN) {
        act.sa_handler = SIG_DFL;
        lift.ignored = true;
    }
    if (act.sa_flags & SA_NOCLDWAIT) {
        act.sa_flags &= ~SA_NOCLDWAIT;
        lift.noCldWait = true;
    }
    if (lift.Any() && sigaction(SIGCHLD, &act, nullptr) != 0)
        lift = ChildStatusLift{};
    return lift;
}

void RestoreChildStatus(const ChildStatusLift &lift) {
    struct sigaction act {};
    if (!lift.Any() || sigaction(SIGCHLD, nullptr, &act) != 0)
        return;
    if (lift.ignored && (act.sa_flags & SA_SIGINFO) == 0 && act.sa_handler == SIG_DFL)
        act.sa_handler = SIG_IGN;
    if (lift.noCldWait)
        act.sa_flags |= SA_NOCLDWAIT;
    sigaction(SIGCHLD, &act, nullptr);
}

} // namespace qlibc
