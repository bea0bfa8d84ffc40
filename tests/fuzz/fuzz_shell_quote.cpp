// Fuzz target: the shell quoting helper. Property: the quoted word, read back
// by sh, is exactly the input text, and nothing in it runs as a command.
#include <cstdint>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fuzz_support.hpp"
#include "qlibc/shell.h"

namespace {

using fuzz::Check;

// Runs sh -c on the line with a PATH that finds nothing and returns its
// standard output and exit status. Spawned, not forked: a sanitized process
// is slow to fork.
std::string RunShell(const std::string &line, int &status) {
    int fds[2];
    Check(::pipe(fds) == 0);
    posix_spawn_file_actions_t actions;
    Check(posix_spawn_file_actions_init(&actions) == 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const char *argv[] = {"sh", "-c", line.c_str(), nullptr};
    const char *env[] = {"PATH=/nonexistent", nullptr};
    pid_t pid = -1;
    Check(posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char *const *>(argv),
                      const_cast<char *const *>(env)) == 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0)
            continue;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    Check(::waitpid(pid, &status, 0) == pid);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    std::string text = fuzz::CText(std::string(reinterpret_cast<const char *>(pData), cbData));
    if (text.size() > 2048)
        text.resize(2048);

    // A buffer one byte short of the word fails and holds no cut word.
    std::vector<char> word(4 * text.size() + 3);
    int n = QLIBCShellQuote(text.c_str(), word.data(), word.size());
    Check(n >= 2 && static_cast<size_t>(n) == std::strlen(word.data()));
    std::vector<char> small(static_cast<size_t>(n), 'x');
    Check(QLIBCShellQuote(text.c_str(), small.data(), small.size()) == -1);
    Check(small.empty() || small[0] == '\0');

    // printf is built into sh: with PATH empty, any other command would fail
    // and change the status, and any expansion would change the output.
    int status = -1;
    std::string out = RunShell(std::string("printf '%s' ") + word.data(), status);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Check(out == text);
    return 0;
}
