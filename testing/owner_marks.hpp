// Owner marks made and judged from outside the marking process, for the tests of what a killed
// process leaves behind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/posix/owner_mark.hpp"
#include "base/posix/unique_fd.hpp"

namespace kestrane::testing {

inline bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Judged through a fresh open file description, so that its lock is told apart from the maker's.
inline bool owner_gone(const std::string& path) {
  base::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && base::posix::owner_is_gone(fd.get());
}

// Marks `path` (a file or a directory) in a child process, which then exits (`lives` false; -1 is
// returned once it has) or waits to be killed (its pid is returned once the mark is set). Fork only
// while the test process has one thread.
inline pid_t mark_in_child(const std::string& path, bool lives) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !base::posix::mark_owned(fd)) ::_exit(2);
    if (!lives) ::_exit(0);
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  const bool marked = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (lives) return marked ? pid : -1;
  int status = 0;
  EXPECT_EQ(pid > 0 ? ::waitpid(pid, &status, 0) : -1, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
  return -1;
}

}  // namespace kestrane::testing
