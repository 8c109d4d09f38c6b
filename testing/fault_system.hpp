// Test double: forwards to the real system and injects failures, records the calls, and offers a hook
// before every call (the crash tests _exit there). Header-only; only tests include it.
#pragma once

#include <fcntl.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storage/fs/system.hpp"

namespace kestrane::testing {

class FaultSystem final : public storage::fs::System {
 public:
  enum class Op {
    Open,
    Close,
    Read,
    Write,
    Lseek,
    Fsync,
    Fstat,
    Lstat,
    Rename,
    RenameNoreplace,
    Link,
    Unlink,
    Mkdir,
    Rmdir,
    Flock,
    Realpath,
    ListDir
  };

  struct Rule {
    Op op;
    std::string path_part;  // matches when the call's path (or the descriptor's path) contains it
    int error;              // errno to answer; 0 makes read/write report that nothing was transferred
    int skip = 0;           // matching calls let through before the rule fires
    int times = 1;          // how often it fires (-1: always)
  };

  static const char* name(Op op) {
    static const char* const kNames[] = {
        "open", "close",  "read",  "write", "lseek", "fsync",    "fstat",   "lstat", "rename", "rename_noreplace",
        "link", "unlink", "mkdir", "rmdir", "flock", "realpath", "list_dir"};
    return kNames[static_cast<int>(op)];
  }

  // Fails calls of `op` whose path contains `path_part` with `error`.
  FaultSystem& fail(Op op, std::string path_part, int error, int skip = 0, int times = 1) {
    rules_.push_back({op, std::move(path_part), error, skip, times});
    return *this;
  }

  // Answers fsync with success without flushing (a crashed process loses nothing the kernel holds).
  bool skip_sync = false;
  // Called before each call with the operation and its path ("" when unknown).
  std::function<void(Op, const std::string&)> before;
  // "op path[ -> path2]" for every call except read, write, close, lseek, fstat and lstat.
  std::vector<std::string> log;

  std::vector<std::string> calls(Op op) const {
    std::vector<std::string> out;
    std::string prefix = std::string(name(op)) + " ";
    for (const auto& l : log)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }

  int open(const char* path, int flags, mode_t mode) override {
    if (int e = enter(Op::Open, path)) return -e;
    int fd = real().open(path, flags, mode);
    if (fd >= 0) fds_[fd] = path;
    return fd;
  }
  int close(int fd) override {
    enter(Op::Close, fd_path(fd));
    fds_.erase(fd);
    return real().close(fd);
  }
  ssize_t read(int fd, void* buf, std::size_t n) override {
    if (int e = enter(Op::Read, fd_path(fd))) return e == kZero ? 0 : -e;
    return real().read(fd, buf, n);
  }
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    if (int e = enter(Op::Write, fd_path(fd))) return e == kZero ? 0 : -e;
    return real().write(fd, buf, n);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    if (int e = enter(Op::Lseek, fd_path(fd))) return -e;
    return real().lseek(fd, offset, whence);
  }
  int fsync(int fd) override {
    if (int e = enter(Op::Fsync, fd_path(fd))) return -e;
    return skip_sync ? 0 : real().fsync(fd);
  }
  int fstat(int fd, struct stat* st) override {
    if (int e = enter(Op::Fstat, fd_path(fd))) return -e;
    return real().fstat(fd, st);
  }
  int lstat(const char* path, struct stat* st) override {
    if (int e = enter(Op::Lstat, path)) return -e;
    return real().lstat(path, st);
  }
  int rename(const char* from, const char* to) override {
    if (int e = enter(Op::Rename, from, to)) return -e;
    return real().rename(from, to);
  }
  int rename_noreplace(const char* from, const char* to) override {
    if (int e = enter(Op::RenameNoreplace, from, to)) return -e;
    return real().rename_noreplace(from, to);
  }
  int link(const char* from, const char* to) override {
    if (int e = enter(Op::Link, from, to)) return -e;
    return real().link(from, to);
  }
  int unlink(const char* path) override {
    if (int e = enter(Op::Unlink, path)) return -e;
    return real().unlink(path);
  }
  int mkdir(const char* path, mode_t mode) override {
    if (int e = enter(Op::Mkdir, path)) return -e;
    return real().mkdir(path, mode);
  }
  int rmdir(const char* path) override {
    if (int e = enter(Op::Rmdir, path)) return -e;
    return real().rmdir(path);
  }
  int flock(int fd, int operation) override {
    if (int e = enter(Op::Flock, fd_path(fd))) return -e;
    return real().flock(fd, operation);
  }
  int realpath(const char* path, std::string* out) override {
    if (int e = enter(Op::Realpath, path)) return -e;
    return real().realpath(path, out);
  }
  int list_dir(const char* path, std::vector<std::string>* names) override {
    if (int e = enter(Op::ListDir, path)) return -e;
    return real().list_dir(path, names);
  }

  static constexpr int kZero = -1;  // `error` value for "transferred nothing"

 private:
  static storage::fs::System& real() { return storage::fs::real_system(); }

  std::string fd_path(int fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::string() : it->second;
  }

  // Returns the errno to inject (kZero for a zero transfer), or 0 to let the call through.
  int enter(Op op, const std::string& path, const std::string& path2 = {}) {
    if (before) before(op, path);
    switch (op) {
      case Op::Read:
      case Op::Write:
      case Op::Close:
      case Op::Lseek:
      case Op::Fstat:
      case Op::Lstat: break;
      default: log.push_back(std::string(name(op)) + " " + path + (path2.empty() ? "" : " -> " + path2));
    }
    for (auto& r : rules_) {
      if (r.op != op || r.times == 0) continue;
      if (!r.path_part.empty() && path.find(r.path_part) == std::string::npos &&
          path2.find(r.path_part) == std::string::npos)
        continue;
      if (r.skip > 0) {
        --r.skip;
        continue;
      }
      if (r.times > 0) --r.times;
      return r.error == 0 ? kZero : r.error;
    }
    return 0;
  }

  std::vector<Rule> rules_;
  std::map<int, std::string> fds_;
};

}  // namespace kestrane::testing
