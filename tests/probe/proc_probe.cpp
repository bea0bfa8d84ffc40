// A child process that reports what it can observe of itself, for the tests
// of the process helpers. Arguments are actions, done in order:
//   report FILE   write the report to FILE (atomically, through FILE.tmp)
//   out TEXT      write TEXT to standard output
//   err TEXT      write TEXT to standard error
//   stdin FILE    copy standard input to FILE until end of file
//   alarm SECS    end by SIGALRM after SECS seconds whatever happens
//   exit CODE     exit with CODE
//   kill SIG      send itself SIG
// The report is "key=value" lines: arg0, cwd, pid, ppid, pgid, sid, nice, uid and
// gid (real,effective,saved), groups (sorted), regain (whether the effective
// user id could be set back to 0), env (one line per variable) and fd.N (the
// target of each open descriptor).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char *gArg0 = "";

std::string Link(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    if (n < 0)
        return "?";
    return std::string(buf, static_cast<size_t>(n));
}

std::string Report() {
    std::string r;
    auto line = [&r](const std::string &key, const std::string &value) {
        r += key + "=" + value + "\n";
    };
    line("arg0", gArg0);
    char cwd[4096];
    line("cwd", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
    line("pid", std::to_string(getpid()));
    line("ppid", std::to_string(getppid()));
    line("pgid", std::to_string(getpgrp()));
    line("sid", std::to_string(getsid(0)));
    errno = 0;
    line("nice", std::to_string(getpriority(PRIO_PROCESS, 0)));
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    line("uid", std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su));
    line("gid", std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg));
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    std::sort(groups.begin(), groups.end());
    std::string list;
    for (gid_t g : groups) {
        if (!list.empty())
            list += ',';
        list += std::to_string(g);
    }
    line("groups", list);
    for (char **e = environ; *e != nullptr; ++e)
        line("env", *e);

    std::vector<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *ent = readdir(d)) {
            if (ent->d_name[0] == '.')
                continue;
            int fd = std::atoi(ent->d_name);
            if (fd != dirfd(d))
                fds.push_back(fd);
        }
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    for (int fd : fds)
        line("fd." + std::to_string(fd), Link("/proc/self/fd/" + std::to_string(fd)));

    // Last, as it may change the ids it reports on.
    line("regain", eu != 0 && setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0
                       ? "1"
                       : (eu == 0 ? "root" : "0"));
    return r;
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteFile(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text);
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char *argv[]) {
    gArg0 = argv[0];

    for (int i = 1; i + 1 < argc; i += 2) {
        std::string action = argv[i];
        const char *arg = argv[i + 1];
        if (action == "report") {
            if (!WriteFile(arg, Report()))
                return 120;
        } else if (action == "out") {
            WriteAll(1, arg);
        } else if (action == "err") {
            WriteAll(2, arg);
        } else if (action == "stdin") {
            std::string data;
            char buf[4096];
            ssize_t n;
            while ((n = read(0, buf, sizeof(buf))) != 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return 121;
                data.append(buf, static_cast<size_t>(n));
            }
            if (!WriteFile(arg, data))
                return 122;
        } else if (action == "alarm") {
            alarm(static_cast<unsigned>(std::atoi(arg)));
        } else if (action == "exit") {
            return std::atoi(arg);
        } else if (action == "kill") {
            kill(getpid(), std::atoi(arg));
        } else {
            std::fprintf(stderr, "proc_probe: unknown action %s\n", action.c_str());
            return 123;
        }
    }
    return 0;
}
