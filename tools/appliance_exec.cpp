// Starts a program inside a fake appliance root: chroot, working directory,
// a chosen program path as argv[0], and optionally a seccomp filter that makes
// the appliance kernel's system call 405 answer a chosen errno (this machine's
// kernel answers ENOSYS).
//
//   appliance-exec --root DIR [--cwd DIR] [--argv0 PATH]
//                  [--sc405-reserve ERRNO] [--sc405-release ERRNO]
//                  -- PROGRAM [ARGS...]
//
// "--sc405-reserve" applies to the call with argument 1, "--sc405-release"
// to the call with argument 0.
//
// Whatever it starts runs without CAP_SYS_TIME (dropped from the bounding,
// inheritable and ambient sets before the exec), so that nothing in the
// appliance can set this machine's clock. That matters for the target build
// run under qemu-ppc: there the guest's call 405 is clock_adjtime64, which
// the emulator passes on to this machine's clock_adjtime whenever its second
// argument points at readable memory; the filter above sees only this
// machine's call numbers, and the options above do not apply to that call.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kApplianceSyscall = 405;

[[noreturn]] void Die(const char *what) {
    std::fprintf(stderr, "appliance-exec: %s: %s\n", what, std::strerror(errno));
    std::exit(127);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: appliance-exec --root DIR [--cwd DIR] [--argv0 PATH] "
                         "[--sc405-reserve ERRNO] [--sc405-release ERRNO] -- PROGRAM [ARGS...]\n");
    std::exit(127);
}

int ParseErrno(const char *s) {
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v <= 0 || v > 4095)
        Usage();
    return static_cast<int>(v);
}

void InstallFilter(int iReserveErrno, int iReleaseErrno) {
    std::vector<sock_filter> prog;
    auto stmt = [&](unsigned short code, unsigned k) { prog.push_back(BPF_STMT(code, k)); };
    auto jump = [&](unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
        prog.push_back(BPF_JUMP(code, k, jt, jf));
    };
    const unsigned kAllow = SECCOMP_RET_ALLOW;
    auto answer = [](int e) {
        return e > 0 ? SECCOMP_RET_ERRNO | (static_cast<unsigned>(e) & SECCOMP_RET_DATA)
                     : SECCOMP_RET_ALLOW;
    };
    // 0: architecture
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    stmt(BPF_RET | BPF_K, kAllow);
    // 3: system call number
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    jump(BPF_JMP | BPF_JEQ | BPF_K, kApplianceSyscall, 1, 0);
    stmt(BPF_RET | BPF_K, kAllow);
    // 6: first argument, low word (little endian)
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
    jump(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1);
    stmt(BPF_RET | BPF_K, answer(iReserveErrno));
    jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1);
    stmt(BPF_RET | BPF_K, answer(iReleaseErrno));
    stmt(BPF_RET | BPF_K, kAllow);

    sock_fprog fprog{};
    fprog.len = static_cast<unsigned short>(prog.size());
    fprog.filter = prog.data();
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        Die("prctl(PR_SET_NO_NEW_PRIVS)");
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)
        Die("seccomp");
}

// Takes CAP_SYS_TIME out of every set a program started from here could get
// it from: the bounding set (root's exec grants what it holds), the
// inheritable and ambient sets, and this process's own sets.
void DropClockCapability() {
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0)
        Die("prctl(PR_CAPBSET_DROP, CAP_SYS_TIME)");
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_TIME, 0, 0) != 0 && errno != EINVAL)
        Die("prctl(PR_CAP_AMBIENT_LOWER, CAP_SYS_TIME)");
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        Die("capget");
    const unsigned bit = 1u << (CAP_SYS_TIME % 32);
    auto &word = data[CAP_SYS_TIME / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0)
        Die("capset");
}

} // namespace

int main(int argc, char *argv[]) {
    const char *szRoot = nullptr;
    const char *szCwd = "/";
    const char *szArgv0 = nullptr;
    int iReserveErrno = 0, iReleaseErrno = 0;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc)
            Usage();
        if (a == "--root")
            szRoot = argv[++i];
        else if (a == "--cwd")
            szCwd = argv[++i];
        else if (a == "--argv0")
            szArgv0 = argv[++i];
        else if (a == "--sc405-reserve")
            iReserveErrno = ParseErrno(argv[++i]);
        else if (a == "--sc405-release")
            iReleaseErrno = ParseErrno(argv[++i]);
        else
            Usage();
    }
    if (szRoot == nullptr || i >= argc)
        Usage();

    std::vector<char *> args(argv + i, argv + argc);
    args.push_back(nullptr);
    const char *szProgram = args[0];
    if (szArgv0 != nullptr)
        args[0] = const_cast<char *>(szArgv0);

    if (::chroot(szRoot) != 0)
        Die("chroot");
    if (::chdir(szCwd) != 0)
        Die("chdir");
    DropClockCapability();
    if (iReserveErrno != 0 || iReleaseErrno != 0)
        InstallFilter(iReserveErrno, iReleaseErrno);
    ::execv(szProgram, args.data());
    Die("execv");
}
