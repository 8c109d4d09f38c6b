// An owned file descriptor, closed when its owner goes away.
#pragma once

namespace kestrane::base::posix {

// Closes `fd` as close(2) does: 0, or -1 with errno set.
using CloseFunction = int (*)(int fd);
int system_close(int fd);

// Thread safety: one owner at a time; moving hands the descriptor over.
class UniqueFd {
 public:
  UniqueFd() = default;
  // `close` lets a layer that routes its system calls through a replaceable interface (a test's fault
  // injector) close its descriptors through it too.
  explicit UniqueFd(int fd, CloseFunction close = system_close) : fd_(fd), close_(close) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()), close_(other.close_) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor, if any. close(2) is not retried on EINTR: on Linux the descriptor is
  // released whatever it answers, and a retry could close one another thread just opened.
  void reset();

 private:
  int fd_ = -1;
  CloseFunction close_ = system_close;
};

}  // namespace kestrane::base::posix
