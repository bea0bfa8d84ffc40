/* Keeping a child's exit status collectable whatever SIGCHLD action the
 * process inherited. Internal. */
#ifndef QLIBC_PROC_CHILD_STATUS_H
#define QLIBC_PROC_CHILD_STATUS_H

#include <csignal>

namespace qlibc {

// What was lifted from the SIGCHLD action, so that it can be put back.
struct ChildStatusLift {
    bool ignored = false;   // the action was SIG_IGN, now SIG_DFL
    bool noCldWait = false; // SA_NOCLDWAIT was set, now cleared
    bool Any() const { return ignored || noCldWait; }
};

// An ignored SIGCHLD or SA_NOCLDWAIT lets the kernel discard a child's status
// before anyone waits for it: lift both for the caller.
ChildStatusLift KeepChildStatus();
// Puts back what KeepChildStatus lifted, onto the action as it is now.
void RestoreChildStatus(const ChildStatusLift &lift);

} // namespace qlibc

#endif
