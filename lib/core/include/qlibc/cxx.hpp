/* Small RAII and formatting kit for the project's own C++ code. Internal. */
#ifndef QLIBC_CXX_HPP
#define QLIBC_CXX_HPP

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <utility>

#include "qlibc/proc.h"

namespace qlibc {

// Owns a file descriptor; closes it on destruction.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Owns a stdio stream; closes it on destruction.
class unique_file {
  public:
    unique_file() = default;
    explicit unique_file(FILE *f) : f_(f) {}
    unique_file(const unique_file &) = delete;
    unique_file &operator=(const unique_file &) = delete;
    unique_file(unique_file &&o) noexcept : f_(o.release()) {}
    unique_file &operator=(unique_file &&o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~unique_file() { reset(); }
    FILE *get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE *release() { return std::exchange(f_, nullptr); }
    // Closes now and reports whether the close succeeded.
    bool close() { return f_ == nullptr || ::fclose(std::exchange(f_, nullptr)) == 0; }
    void reset(FILE *f = nullptr) {
        if (f_ != nullptr)
            ::fclose(f_);
        f_ = f;
    }

  private:
    FILE *f_ = nullptr;
};

// Owns a pipe stream to a program; closing it waits for the program. Closer
// is the close call that matches how the stream was opened.
template <class Closer> class basic_pipe {
  public:
    basic_pipe() = default;
    explicit basic_pipe(FILE *f) : f_(f) {}
    basic_pipe(const basic_pipe &) = delete;
    basic_pipe &operator=(const basic_pipe &) = delete;
    basic_pipe(basic_pipe &&o) noexcept : f_(o.release()) {}
    basic_pipe &operator=(basic_pipe &&o) noexcept {
        if (this != &o) {
            close();
            f_ = o.release();
        }
        return *this;
    }
    ~basic_pipe() { close(); }
    FILE *get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE *release() { return std::exchange(f_, nullptr); }
    // Closes now: the program's raw wait status as the close call answers
    // it (-1 on failure, also when no stream is held).
    int close() { return f_ == nullptr ? -1 : Closer{}(std::exchange(f_, nullptr)); }

  private:
    FILE *f_ = nullptr;
};

struct popen_closer {
    int operator()(FILE *f) const { return ::pclose(f); }
};
struct proc_popen_closer {
    int operator()(FILE *f) const { return QLIBCProcPclose(f); }
};
// A stream of popen(3).
using unique_popen = basic_pipe<popen_closer>;
// A stream of QLIBCProcPopen / QLIBCProcPopenv.
using unique_proc_pipe = basic_pipe<proc_popen_closer>;

// Owns a directory stream; closes it on destruction.
struct dir_closer {
    void operator()(DIR *d) const { ::closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// Owns a block of malloc, calloc or realloc; frees it on destruction.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T> using unique_malloc = std::unique_ptr<T, free_deleter>;

// A line read with getline(3) or getdelim(3), in a buffer that grows as
// needed and is freed on destruction.
class line_buffer {
  public:
    // Reads the next line, delim included when there is one; the answer of
    // getdelim (-1 at the end or on an error).
    ssize_t read(FILE *f, int delim = '\n') {
        char *p = buf_.release();
        ssize_t n = ::getdelim(&p, &cap_, delim, f);
        buf_.reset(p);
        return n;
    }
    char *get() const { return buf_.get(); }

  private:
    unique_malloc<char> buf_;
    std::size_t cap_ = 0;
};

// Runs a callable when the scope ends, unless dismissed.
template <class F> class scope_exit {
  public:
    explicit scope_exit(F f) : f_(std::move(f)) {}
    scope_exit(const scope_exit &) = delete;
    scope_exit &operator=(const scope_exit &) = delete;
    ~scope_exit() {
        if (active_)
            f_();
    }
    void dismiss() { active_ = false; }

  private:
    F f_;
    bool active_ = true;
};

// Formats into a fixed buffer. Returns false when the text does not fit or the
// format fails: the caller must then not use the buffer as a command line or
// a path (it holds a cut text).
[[gnu::format(printf, 3, 4)]] inline bool format_to(char *buf, std::size_t size, const char *fmt,
                                                    ...) {
    if (buf == nullptr || size == 0)
        return false;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Copies a text into a fixed buffer, cutting it to fit (for values that the
// program deliberately cuts, such as option arguments).
inline void copy_cut(char *dst, std::size_t size, const char *src) {
    if (size == 0)
        return;
    std::size_t i = 0;
    if (src != nullptr)
        for (; i + 1 < size && src[i] != '\0'; ++i)
            dst[i] = src[i];
    dst[i] = '\0';
}

// Reads up to len bytes through read(p, n) (a call that answers as read(2)
// does), again after a signal or a short read: fewer only at the end. The
// count read, or -1 with errno set.
template <class Read> ssize_t read_full_from(Read &&read, void *data, std::size_t len) {
    char *p = static_cast<char *>(data);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = read(p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// read_full_from on a descriptor with read(2).
inline ssize_t read_full(int fd, void *data, std::size_t len) {
    return read_full_from([fd](void *p, std::size_t n) { return ::read(fd, p, n); }, data, len);
}

// Writes all len bytes, again after a signal or a short write. False with
// errno set when a write fails (0 bytes written counts as a failure).
inline bool write_all(int fd, const void *data, std::size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace qlibc

#endif
