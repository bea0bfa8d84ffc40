// The one system-log catcher of the tests: a datagram socket bound where the
// code under test sends its syslog lines (/dev/log as the sandbox's child
// sees it), drained by the sandbox's parent while the child runs, with every
// line kept in order and parsed into its priority and text.
#ifndef QTEST_SYSLOG_CATCHER_HPP
#define QTEST_SYSLOG_CATCHER_HPP

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace qtest {

// One message caught: its priority value as sent (facility and level), the
// level alone, the text after the program name, and the whole datagram.
struct LogLine {
    int priority = -1; // LOG_AUTH | LOG_ERR...
    int prio = -1;     // LOG_ERR, LOG_DEBUG...
    std::string text;
    std::string raw;
};

// "<PRI>Mmm dd hh:mm:ss TAG: text" as the C library sends it.
inline LogLine ParseLogLine(const std::string &msg) {
    LogLine line;
    line.raw = msg;
    line.text = msg;
    if (msg.size() > 1 && msg[0] == '<') {
        std::size_t close = msg.find('>');
        if (close != std::string::npos) {
            line.priority = std::atoi(msg.c_str() + 1);
            line.prio = line.priority & 7;
            std::size_t body = close + 1 + 16; // the time stamp and a blank
            std::size_t colon = msg.find(": ", body < msg.size() ? body : msg.size());
            if (colon != std::string::npos)
                line.text = msg.substr(colon + 2);
        }
    }
    return line;
}

// Lines in a test's failure message, "<priority> text" one per row.
inline std::string DumpLines(const std::vector<LogLine> &lines) {
    std::string s;
    for (const auto &l : lines) {
        s += '<';
        s += std::to_string(l.priority);
        s += "> ";
        s += l.text;
        s += '\n';
    }
    return s;
}

// The marker a sandboxed child sends to ask for the lines caught so far:
// datagrams from one sender arrive in order, so every line it logged before
// is read before the marker.
constexpr const char *kSyslogSyncMarker = "\x01qtest-syslog-sync\x01";

class SyslogCatcher {
  public:
    // Binds the socket at the path (an old socket file there is replaced).
    // ok() tells whether that worked.
    explicit SyslogCatcher(const std::string &path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof addr.sun_path)
            return;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              ::chmod(path.c_str(), 0666) == 0;
    }
    ~SyslogCatcher() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SyslogCatcher(const SyslogCatcher &) = delete;
    SyslogCatcher &operator=(const SyslogCatcher &) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }

    // Reads every queued message without waiting; answers how many sync
    // markers were among them.
    int Drain() {
        int nMarkers = 0;
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return nMarkers;
            std::string msg(buf.data(), static_cast<std::size_t>(n));
            if (msg == kSyslogSyncMarker)
                ++nMarkers;
            else
                lines_.push_back(ParseLogLine(msg));
        }
    }

    const std::vector<LogLine> &Lines() const { return lines_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<LogLine> lines_;
};

} // namespace qtest

#endif
