/*
 * Implements the replaceable system-call interface with the real POSIX calls and holds the
 * process-wide pointer to the implementation in use. Each method turns a failing call into -errno,
 * so callers read one signed result instead of checking errno. system() loads the atomic pointer
 * that ScopedSystem swaps in its constructor and restores in its destructor, so nested scopes have
 * to end in the reverse order of their creation.
 */
#include "storage/fs/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace kestrane::storage::fs {

namespace {

// errno is read right after the failing call, before anything else can overwrite it; a
// non-negative result passes through unchanged.
int ret(int r) { return r < 0 ? -errno : r; }

class RealSystem final : public System {
 public:
  // O_CLOEXEC is added to every open so that no descriptor stays open across an exec in a forked
  // child.
  int open(const char* path, int flags, mode_t mode) override { return ret(::open(path, flags | O_CLOEXEC, mode)); }
  int close(int fd) override { return ret(::close(fd)); }
  ssize_t read(int fd, void* buf, std::size_t n) override {
    ssize_t r = ::read(fd, buf, n);
    return r < 0 ? -errno : r;
  }
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    ssize_t r = ::write(fd, buf, n);
    return r < 0 ? -errno : r;
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    off_t r = ::lseek(fd, offset, whence);
    return r < 0 ? -errno : r;
  }
  int fsync(int fd) override { return ret(::fsync(fd)); }
  int fstat(int fd, struct stat* st) override { return ret(::fstat(fd, st)); }
  int lstat(const char* path, struct stat* st) override { return ret(::lstat(path, st)); }
  int rename(const char* from, const char* to) override { return ret(::rename(from, to)); }
  int rename_noreplace(const char* from, const char* to) override {
    return ret(::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
  }
  int link(const char* from, const char* to) override { return ret(::link(from, to)); }
  int unlink(const char* path) override { return ret(::unlink(path)); }
  int mkdir(const char* path, mode_t mode) override { return ret(::mkdir(path, mode)); }
  int rmdir(const char* path) override { return ret(::rmdir(path)); }
  int flock(int fd, int operation) override { return ret(::flock(fd, operation)); }
  int realpath(const char* path, std::string* out) override {
    // With a null buffer realpath allocates the result; the unique_ptr frees it with free whether
    // the copy below runs or the error path returns.
    std::unique_ptr<char, decltype(&::free)> p(::realpath(path, nullptr), &::free);
    if (!p) return -errno;
    *out = p.get();
    return 0;
  }
  int list_dir(const char* path, std::vector<std::string>* names) override {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = ::fdopendir(fd);
    // On success fdopendir owns fd and closedir later closes it; when it fails, the descriptor is
    // still ours and is closed here.
    if (!dir) {
      int e = errno;
      ::close(fd);
      return -e;
    }
    names->clear();
    for (;;) {
      // Cleared before each readdir because a null result means either the end of the directory or
      // an error, and only errno tells them apart.
      errno = 0;
      dirent* ent = ::readdir(dir);
      if (!ent) break;
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      names->emplace_back(name);
    }
    // Saved before closedir, which may change errno; on an error the names read so far stay in the
    // vector.
    int e = errno;
    ::closedir(dir);
    return e ? -e : 0;
  }
};

RealSystem g_real;
// Starts at the real implementation, so system() works before any test installs a replacement.
std::atomic<System*> g_current{&g_real};

}  // namespace

System& system() { return *g_current.load(std::memory_order_acquire); }
System& real_system() { return g_real; }

// exchange returns the implementation that was in use, which the destructor stores back.
ScopedSystem::ScopedSystem(System& replacement) : previous_(g_current.exchange(&replacement)) {}
ScopedSystem::~ScopedSystem() { g_current.store(previous_); }

}  // namespace kestrane::storage::fs
