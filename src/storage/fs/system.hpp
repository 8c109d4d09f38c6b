// The system calls the artifact writers use, behind one replaceable interface so that tests can inject
// failures (EPERM, EINTR, ENOSPC, EXDEV, failed syncs) and crashes at any step, also when run as root.
// Every call returns its result or -errno; callers go through the wrappers in fs/ops.hpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrane::storage::fs {

class System {
 public:
  virtual ~System() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int lstat(const char* path, struct stat* st) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int rename_noreplace(const char* from, const char* to) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int rmdir(const char* path) = 0;
  virtual int flock(int fd, int operation) = 0;
  virtual int realpath(const char* path, std::string* out) = 0;
  // Names in a directory, without "." and "..".
  virtual int list_dir(const char* path, std::vector<std::string>* names) = 0;
};

// The process-wide implementation in use (the real system unless a test installed another).
System& system();
System& real_system();

// Installs `replacement` for its lifetime (tests only; not thread-safe against concurrent calls).
class ScopedSystem {
 public:
  explicit ScopedSystem(System& replacement);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System* previous_;
};

}  // namespace kestrane::storage::fs
